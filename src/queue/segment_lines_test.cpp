#include "queue/segment_lines.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(SegmentLines, APositionIsThePlainNumberAfterTheLastBar) {
  struct Case { const char* line; std::optional<int64_t> position; };
  const Case cases[] = {
      {"a|0", 0},           {"a|b|17", 17},     {"|3", 3},
      {"x|9223372036854775807", INT64_MAX},
      {"x|9223372036854775808", std::nullopt},  // past 63 bits
      {"x", std::nullopt},  {"x|", std::nullopt}, {"x|07", std::nullopt},
      {"x|-0", std::nullopt}, {"x|+1", std::nullopt}, {"x|1 ", std::nullopt},
      {"x|1a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLinePosition(c.line), c.position) << c.line;
}

TEST(SegmentLines, BodiesAreStoredAsOneEscapedLineAndReadBack) {
  struct Case { std::string body; std::string stored; };
  const Case cases[] = {
      {"plain", "=plain"},
      {"a\r\nb", "=a\\r\\nb"},
      {std::string("\0\x1F\x7F", 3), "=\\x00\\x1F\\x7F"},
      {"back\\slash|bar", "=back\\\\slash|bar"},
      {"\xB6\xD3\x81", "=\xB6\xD3\x81"},  // GBK and a lone lead byte as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBodyLine(c.body), c.stored);
    EXPECT_EQ(DecodeStoredLine(c.stored + "|5"), c.body + "|5");
  }
  // Lines that are not stored bodies come back as they are, and so does an
  // escape that is none of the above.
  for (const char* line : {"data|1", "|2", "=no bar", "=\\q|3", "=\\x4|4"}) {
    const std::string expected =
        std::string(line) == "=\\q|3" ? "\\q|3" : std::string(line) == "=\\x4|4" ? "\\x4|4" : line;
    EXPECT_EQ(DecodeStoredLine(line), expected) << line;
  }
}

TEST(SegmentLines, ABodyLineLongerThanItsLimitIsNotMade) {
  struct Case { std::string body; size_t maxBytes; std::string stored; };
  const Case cases[] = {
      {"ab", 3, "=ab"},          {"ab", 2, ""},
      {"\nb", 4, "=\\nb"},       {"\nb", 3, ""},
      {"a\x01", 6, "=a\\x01"},  {"a\x01", 5, ""},
      {"\x01" "bcdefghijk", 15, "=\\x01" "bcdefghijk"},  // the plain bytes after it decide
      {"\x01" "bcdefghijk", 14, ""},
      {"", 0, ""},               {"", 1, "="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBodyLine(c.body, c.maxBytes), c.stored) << c.body << " " << c.maxBytes;
  }
}

// Bodies are scanned eight bytes at a time: every byte value, at every place
// within and across those words, must come out as the one-byte-at-a-time
// rule says and decode back.
TEST(SegmentLines, EveryByteIsEscapedWhereverItStands) {
  const auto expected = [](unsigned char c) -> std::string {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (c == '\\') return "\\\\";
    if (c == '\r') return "\\r";
    if (c == '\n') return "\\n";
    if (c < 0x20 || c == 0x7F) return {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    return std::string(1, static_cast<char>(c));
  };
  for (int value = 0; value < 256; ++value) {
    for (size_t at = 0; at < 20; ++at) {
      std::string body(20, 'a');
      body[at] = static_cast<char>(value);
      const std::string stored = "=" + body.substr(0, at) +
                                 expected(static_cast<unsigned char>(value)) + body.substr(at + 1);
      ASSERT_EQ(EncodeBodyLine(body), stored) << value << " at " << at;
      ASSERT_EQ(DecodeStoredLine(stored + "|1"), body + "|1") << value << " at " << at;
    }
  }
}

}  // namespace
}  // namespace qs
