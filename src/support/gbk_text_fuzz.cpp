// SplitText and ReplaceText on any bytes: the pieces put back together give
// the text again, the two functions agree on where matches are, and a
// replacement never cuts a double-byte character apart.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fuzz_check.h"
#include "support/gbk.h"
#include "support/gbk_text.h"

namespace {

using qs::CharLengthAt;

std::string Join(const std::vector<std::string>& pieces, const std::string& glue) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += glue;
    out += pieces[i];
  }
  return out;
}

// The double-byte characters of the text, in order.
std::vector<std::string> DoubleByteChars(const std::string& text) {
  std::vector<std::string> chars;
  for (std::size_t at = 0; at < text.size(); at += CharLengthAt(text, at)) {
    if (CharLengthAt(text, at) == 2) chars.push_back(text.substr(at, 2));
  }
  return chars;
}

bool EndsWithLoneLeadByte(const std::string& text) {
  std::size_t at = 0;
  std::size_t last = 0;
  for (; at < text.size(); at += CharLengthAt(text, at)) last = at;
  return !text.empty() && CharLengthAt(text, last) == 1 && qs::IsLeadByte(text[last]);
}

std::string ToAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(c & 0x7F);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string delimiter = input.ConsumeRandomLengthString(16);
  const std::string replacement = input.ConsumeRandomLengthString(16);
  const std::string text = input.ConsumeRemainingBytesAsString();

  // The two codings of the rule agree on where the last character ends.
  const auto never = [](char) { return false; };
  QS_FUZZ_CHECK(qs::FindSingleByteChar(text, 0, never) ==
                text.size() + (EndsWithLoneLeadByte(text) ? 1 : 0));

  const std::vector<std::string> pieces = qs::SplitText(text, delimiter);
  if (!delimiter.empty()) {
    const std::string joined = Join(pieces, delimiter);
    // Only a trailing delimiter is lost.
    QS_FUZZ_CHECK(joined == text || joined + delimiter == text);
    for (const std::string& piece : pieces) {
      QS_FUZZ_CHECK(qs::FindAtCharStart(piece, delimiter) == std::string::npos);
    }

    // Replacing finds the same matches splitting does; it keeps a trailing
    // one, and a one-byte search drops a lone lead byte at the very end.
    const std::string replaced = qs::ReplaceText(text, delimiter, replacement);
    const std::string rejoined = Join(pieces, replacement);
    const bool droppedLastByte = delimiter.size() == 1 && !rejoined.empty() &&
                                 qs::IsLeadByte(rejoined.back()) &&
                                 replaced == rejoined.substr(0, rejoined.size() - 1);
    QS_FUZZ_CHECK(replaced == rejoined || replaced == rejoined + replacement || droppedLastByte);
  }

  // With ASCII search and replacement texts every double-byte character
  // comes through whole.
  const std::string asciiSearch = ToAscii(delimiter);
  if (!asciiSearch.empty()) {
    const std::string replaced = qs::ReplaceText(text, asciiSearch, ToAscii(replacement));
    QS_FUZZ_CHECK(DoubleByteChars(replaced) == DoubleByteChars(text));
  }

  // How message data is stored: one line, no CR LF left.
  const std::string line = qs::ReplaceText(text, "\r\n", "<br />");
  QS_FUZZ_CHECK(qs::FindAtCharStart(line, "\r\n") == std::string::npos);
  QS_FUZZ_CHECK(DoubleByteChars(line) == DoubleByteChars(text));
  return 0;
}
