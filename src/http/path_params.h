// Turning the URL path of a request into its parameters. Clients put their
// parameters into the path itself, as name=value pairs joined by "&" right
// after the leading "/", for example "/type=put&name=test&data=testdata".
//
// Texts are GBK byte strings: a byte of 0x80 or above and the byte after it
// form one character, so a separator byte right after such a byte is part of
// that character and separates nothing. Nothing is percent-decoded, "+" stays
// "+", nothing is trimmed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/key_value_table.h"

namespace qs {

// Splits `text` at every occurrence of `delimiter`. Leading and doubled
// delimiters give empty pieces; a trailing delimiter gives no empty last
// piece. An empty text gives no pieces; an empty delimiter gives the whole
// text as the only piece. Cannot fail.
std::vector<std::string> SplitText(std::string_view text,
                                   std::string_view delimiter);

// Returns `text` with every occurrence of `search` replaced by `replacement`,
// scanning from the first byte; the replacement is not scanned again. No
// match starts inside a double-byte character, and a lead byte (0x80 or
// above) met as the very last byte is dropped. An empty text or an empty
// search text gives the text unchanged. Cannot fail.
std::string ReplaceText(std::string_view text, std::string_view search,
                        std::string_view replacement);

// Stores the well-formed name=value pairs of `path` into `params` with
// StoreText, in order (a later pair overwrites an earlier one of the same
// name). Only from the first piece's name is every "/" removed. Pieces that
// are not exactly one name and one value are dropped. A name beginning with
// "//" is taken by StoreText as a path key. Cannot fail.
void ParsePathParams(std::string_view path, KeyValueTable& params);

}  // namespace qs
