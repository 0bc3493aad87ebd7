#include "http/path_params.h"

namespace qs {
namespace {

bool IsLeadByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Calls fn(piece) for each piece of SplitText(text, delimiter), as views into
// `text`, so the request path can be taken apart without copying it.
template <typename Fn>
void ForEachPiece(std::string_view text, std::string_view delimiter, Fn&& fn) {
  if (text.empty()) return;
  if (delimiter.empty()) {
    fn(text);
    return;
  }
  std::size_t start = 0;
  std::size_t pos = 0;
  while (text.size() - pos >= delimiter.size()) {
    if (text.compare(pos, delimiter.size(), delimiter) == 0) {
      fn(text.substr(start, pos - start));
      pos += delimiter.size();
      start = pos;
    } else if (!IsLeadByte(text[pos])) {
      ++pos;
    } else if (pos + 1 < text.size()) {
      pos += 2;  // the trail byte is never a delimiter of its own
    } else {
      break;  // a lone lead byte at the end
    }
  }
  if (start < text.size()) fn(text.substr(start));
}

}  // namespace

std::vector<std::string> SplitText(std::string_view text,
                                   std::string_view delimiter) {
  std::vector<std::string> pieces;
  ForEachPiece(text, delimiter,
               [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::string ReplaceText(std::string_view text, std::string_view search,
                        std::string_view replacement) {
  if (text.empty() || search.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.size() - pos < search.size()) {
      out.append(text.substr(pos));
      break;
    }
    if (text.compare(pos, search.size(), search) == 0) {
      out.append(replacement);
      pos += search.size();
    } else if (!IsLeadByte(text[pos])) {
      out.push_back(text[pos]);
      ++pos;
    } else if (pos + 1 < text.size()) {
      out.append(text.substr(pos, 2));
      pos += 2;
    } else {
      ++pos;  // a lead byte without its trail byte is dropped
    }
  }
  return out;
}

void ParsePathParams(std::string_view path, KeyValueTable& params) {
  int index = 0;
  ForEachPiece(path, "&", [&](std::string_view piece) {
    ++index;
    std::string_view parts[2];
    int count = 0;
    ForEachPiece(piece, "=", [&](std::string_view part) {
      if (count < 2) parts[count] = part;
      ++count;
    });
    if (count != 2) return;
    if (index == 1) {
      // The leading "/" of the path belongs to the first name.
      params.StoreText(ReplaceText(parts[0], "/", ""), parts[1]);
    } else {
      params.StoreText(parts[0], parts[1]);
    }
  });
}

}  // namespace qs
