#include "support/gbk.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qs {
namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(GbkTest, IsLeadByteFrom0x80Up) {
  EXPECT_FALSE(IsLeadByte('\0'));
  EXPECT_FALSE(IsLeadByte('\x7F'));
  EXPECT_TRUE(IsLeadByte('\x80'));
  EXPECT_TRUE(IsLeadByte('\xFF'));
}

struct LengthCase {
  std::string text;
  std::size_t at;
  std::size_t length;
};

TEST(GbkTest, CharLengthAt) {
  const std::vector<LengthCase> cases = {
      {"a", 0, 1},     {"\xB0\xA1", 0, 2},
      {"\x81&", 0, 2},  // any byte after a lead byte is its trail byte
      {"a\x81", 1, 1},  // a lone lead byte at the end
      {"ab", 2, 0},     // at the end
      {"ab", 7, 0},     // past it
  };
  for (const LengthCase& c : cases) {
    EXPECT_EQ(CharLengthAt(c.text, c.at), c.length)
        << testing::PrintToString(c.text) << " at " << c.at;
  }
}

struct FindByteCase {
  std::string text;
  std::size_t from;
  std::size_t found;  // for the bytes "." and "["
};

TEST(GbkTest, FindSingleByteCharSkipsTrailBytes) {
  const std::vector<FindByteCase> cases = {
      {"a.b", 0, 1},       {"ab[c", 0, 2}, {"\x81.b.", 0, 3},  // the first "." is a trail byte
      {"\x81\x81.", 0, 2},                                     // a lead byte as a trail byte
      {".x.", 1, 2},       {"abc", 0, 3},                      // none: the end
      {"ab\x81", 0, 4},                   // none, and the last character runs past the end
      {"\x81", 0, 2},      {".a", 1, 2},  // a scan picked up after a trail byte
      {"", 0, 0},          {"ab", 5, 5},
  };
  auto isSeparator = [](char c) { return c == '.' || c == '['; };
  for (const FindByteCase& c : cases) {
    EXPECT_EQ(FindSingleByteChar(c.text, c.from, isSeparator), c.found)
        << testing::PrintToString(c.text) << " from " << c.from;
  }
}

struct FindTextCase {
  std::string text;
  std::string pattern;
  std::size_t from;
  std::size_t found;
};

TEST(GbkTest, FindAtCharStartMatchesOnlyAtCharacterStarts) {
  const std::vector<FindTextCase> cases = {
      {"a&b", "&", 0, 1},
      {"\x81&b&", "&", 0, 3},  // "&" as a trail byte separates nothing
      {"a<br />", "<br />", 0, 1},
      {"\x81<br />", "<br />", 0, npos},  // "<" belongs to the character before it
      {"\xB0\xA1\xB0", "\xA1\xB0", 0, npos},
      {"ab\x81", "\x81", 0, 2},  // a lone lead byte is a character
      {"&&", "&", 1, 1},
      {"ab", "abc", 0, npos},
      {"ab", "", 0, npos},
      {"ab", "b", 2, npos},
      {"ab", "b", 3, npos},
  };
  for (const FindTextCase& c : cases) {
    EXPECT_EQ(FindAtCharStart(c.text, c.pattern, c.from), c.found)
        << testing::PrintToString(c.text) << " pattern " << testing::PrintToString(c.pattern)
        << " from " << c.from;
  }
}

}  // namespace
}  // namespace qs
