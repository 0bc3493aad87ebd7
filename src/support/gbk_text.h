// Splitting and replacing inside GBK text (see gbk.h): a delimiter or search
// text only ever matches at the start of a character, so the trail byte of a
// double-byte character is never cut off from its lead byte. The request path
// is taken apart with these, and message data has its CR LF pairs replaced
// with them before it is stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/gbk.h"

namespace qs {

// Calls visit(piece) for each piece of SplitText(text, delimiter), in order,
// as views into `text`, so a caller can take a text apart without copying it.
// Cannot fail.
template <typename Visit>
void ForEachPiece(std::string_view text, std::string_view delimiter, Visit&& visit) {
  if (text.empty()) return;
  if (delimiter.empty()) {
    visit(text);
    return;
  }
  std::size_t start = 0;
  std::size_t hit = FindAtCharStart(text, delimiter, start);
  while (hit != std::string_view::npos) {
    visit(text.substr(start, hit - start));
    start = hit + delimiter.size();
    hit = FindAtCharStart(text, delimiter, start);
  }
  if (start < text.size()) visit(text.substr(start));
}

// Splits `text` at every occurrence of `delimiter`. Leading and doubled
// delimiters give empty pieces; a trailing delimiter gives no empty last
// piece. An empty text gives no pieces; an empty delimiter gives the whole
// text as the only piece. Cannot fail.
std::vector<std::string> SplitText(std::string_view text, std::string_view delimiter);

// Returns `text` with every occurrence of `search` replaced by `replacement`,
// scanning from the first byte; the replacement is not scanned again. No
// match starts inside a double-byte character, and a lead byte (0x80 or
// above) met as the very last byte is dropped. An empty text or an empty
// search text gives the text unchanged. Cannot fail.
std::string ReplaceText(std::string_view text, std::string_view search,
                        std::string_view replacement);

}  // namespace qs
