/*
 * Checks TextToInt against a table of GBK inputs and the values they must give: blanks, signs,
 * full-width characters, stray double-byte characters and 32-bit wraparound. Each row carries a
 * name, so a failing row is named in the output.
 */
#include "shell/text_to_int.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

struct Case {
  const char* name;
  std::string text;  // GBK
  int32_t expected;
};

TEST(TextToInt, ReadsTheNumberAUserTyped) {
  // Wrap example: 4294968097 is 2^32 + 801, so it comes out as 801. -4294967297 wraps to 1 before
  // the sign is applied, giving -1.
  const Case cases[] = {
      {"plain", "801", 801},
      {"leading blank", " 8080", 8080},
      {"leading white space of every kind", "\t\n\v\f\r 42", 42},
      {"trailing letters ignored", "8080abc", 8080},
      {"full-width digits", "\xA3\xB8\xA3\xB0\xA3\xB8\xA3\xB0", 8080},
      {"full-width sign", "\xA3\xAD\xA3\xB5", -5},
      {"ideographic space before digits", "\xA1\xA1" "8080", 8080},
      {"empty", "", 0},
      {"letters only", "abc", 0},
      {"lone minus", "-", 0},
      {"minus one", "-1", -1},
      {"plus", "+5", 5},
      {"two signs", "+-5", 0},
      {"blank between sign and digits", "- 5", 0},
      {"blank after digits ends them", "80 80", 80},
      {"other double-byte character ends the digits", "80\xB6\xCB" "1", 80},
      {"its trail byte is never read as a digit", "\xB6\x31" "5", 0},
      {"lone lead byte at the end", "7\xA3", 7},
      {"int32 max", "2147483647", 2147483647},
      {"one past int32 max wraps", "2147483648", -2147483647 - 1},
      {"int32 min", "-2147483648", -2147483647 - 1},
      {"2^32 wraps to 0", "4294967296", 0},
      {"2^32 + 801 wraps to 801", "4294968097", 801},
      {"long digit string wraps", "12345678901234567890", -350287150},
      {"negated after wrap", "-4294967297", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToInt(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qs
