// The number a user typed into the port box.
#pragma once

#include <cstdint>
#include <string_view>

namespace qs {

// Reads a signed decimal number at the start of GBK text, the way a user's
// typing is meant: full-width ASCII characters (A3 A1 .. A3 FE) count as
// their ASCII twins and the ideographic space (A1 A1) as a blank. Leading
// white space is skipped, one "+" or "-" is taken, then the digits up to the
// first non-digit; anything after them is ignored. The value wraps around in
// 32 bits (two's complement) and is negated after "-". Returns 0 when no
// digit follows. Cannot fail.
int32_t TextToInt(std::string_view gbk);

}  // namespace qs
