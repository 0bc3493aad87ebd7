// Turning the URL path of a request into its parameters. Clients put their
// parameters into the path itself, as name=value pairs joined by "&" right
// after the leading "/", for example "/type=put&name=test&data=testdata".
//
// Texts are GBK byte strings: a byte of 0x80 or above and the byte after it
// form one character, so a separator byte right after such a byte is part of
// that character and separates nothing (support/gbk.h). Nothing is
// percent-decoded, "+" stays "+", nothing is trimmed.
#pragma once

#include <string_view>

#include "support/gbk_text.h"  // SplitText and ReplaceText, for this module's callers
#include "support/key_value_table.h"

namespace qs {

// Stores the well-formed name=value pairs of `path` into `params` with
// StoreText, in order (a later pair overwrites an earlier one of the same
// name). Only from the first piece's name is every "/" removed. Pieces that
// are not exactly one name and one value are dropped. A name beginning with
// "//" is taken by StoreText as a path key. Cannot fail.
void ParsePathParams(std::string_view path, KeyValueTable& params);

}  // namespace qs
