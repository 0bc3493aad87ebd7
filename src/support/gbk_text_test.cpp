#include "support/gbk_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

struct SplitCase {
  std::string text;
  std::string delimiter;
  std::vector<std::string> pieces;
};

TEST(SplitTextTest, Table) {
  const std::vector<SplitCase> cases = {
      {"", "&", {}},
      {"abc", "", {"abc"}},
      {"a&b", "&", {"a", "b"}},
      {"&a&&b&", "&", {"", "a", "", "b"}},  // a trailing delimiter adds nothing
      {"&", "&", {""}},
      {"data=", "=", {"data"}},
      {"=v", "=", {"", "v"}},
      {"a==b", "=", {"a", "", "b"}},
      {"a<br />b<br />", "<br />", {"a", "b"}},
      {"ab", "abc", {"ab"}},
      // A delimiter byte right after a byte of 0x80 or above is the second
      // byte of a double-byte character.
      {"\x81&b", "&", {"\x81&b"}},
      {"\x81\x81&b", "&", {"\x81\x81", "b"}},
      {"a\x81", "&", {"a\x81"}},  // a lone lead byte at the end stays
      {"a&\x81", "&", {"a", "\x81"}},
      {"\xB6\xD3=\xC1\xD0", "=", {"\xB6\xD3", "\xC1\xD0"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitText(c.text, c.delimiter), c.pieces)
        << "text [" << c.text << "] delimiter [" << c.delimiter << "]";
  }
}

struct ReplaceCase {
  std::string text;
  std::string search;
  std::string replacement;
  std::string result;
};

TEST(ReplaceTextTest, Table) {
  const std::vector<ReplaceCase> cases = {
      {"", "/", "x", ""},
      {"a/b", "", "x", "a/b"},
      {"/a/b/", "/", "", "ab"},
      {"a\r\nb\r\n", "\r\n", "<br />", "a<br />b<br />"},
      {"\r\n\r\n", "\r\n", "<br />", "<br /><br />"},
      {"a\rb\n", "\r\n", "<br />", "a\rb\n"},
      {"aaa", "aa", "a", "aa"},     // the replacement is not scanned again
      {"a/b", "/", "//", "a//b"},
      {"\x81/x", "/", "", "\x81/x"},  // no match inside a double-byte character
      {"\x81\x81/x", "/", "", "\x81\x81x"},
      {"ab\x81", "/", "", "ab"},      // a lone lead byte at the very end is dropped
      {"ab\x81", "/x", "", "ab\x81"},  // fewer bytes left than the search text
      {"\xB6\xD3\r\n", "\r\n", "<br />", "\xB6\xD3<br />"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(ReplaceText(c.text, c.search, c.replacement), c.result)
        << "text [" << c.text << "] search [" << c.search << "]";
  }
}

}  // namespace
}  // namespace qs
