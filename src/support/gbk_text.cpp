/*
 * SplitText copies each view that ForEachPiece yields. ReplaceText moves through the text one
 * character at a time, so a match is tried only where a character begins.
 */
#include "support/gbk_text.h"

namespace qs {

std::vector<std::string> SplitText(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  ForEachPiece(text, delimiter, [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::string ReplaceText(std::string_view text, std::string_view search,
                        std::string_view replacement) {
  if (text.empty() || search.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The remaining bytes are copied as they are, so in "ab\x81" with search "/x" the lone lead
    // byte is kept.
    if (text.size() - pos < search.size()) {
      out.append(text.substr(pos));
      break;
    }
    if (text.compare(pos, search.size(), search) == 0) {
      out.append(replacement);
      pos += search.size();
      continue;
    }
    // For "\x81/x" this step is 2 and covers the "/", so the "/" is never compared as a match.
    const std::size_t length = CharLengthAt(text, pos);
    // A lead byte without its trail byte is dropped.
    if (length == 2 || !IsLeadByte(text[pos])) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

}  // namespace qs
