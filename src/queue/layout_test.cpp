/*
 * Checks the layout rules from both directions. The tests cover segment arithmetic with exact
 * expected numbers, saturation of AdvancePosition, round trips of segment file names, which queue
 * names are usable, dotted prefixes under the double-byte rule, and QueueIndex refusing names that
 * would nest into an existing queue.
 */
#include "queue/layout.h"

#include <gtest/gtest.h>

#include "queue/queue_index.h"

namespace qs {
namespace {

TEST(SegmentArithmetic, PositionsMapOntoSegmentsByCapacity) {
  struct Case { int64_t p; int32_t index; int32_t offset; };
  // For example, 250250 is 2 * 100000 + 50250. The last case's quotient, 90071992547, overflows 32
  // bits.
  const Case cases[] = {
      {0, 0, 0},           {1, 0, 1},           {99999, 0, 99999},
      {100000, 1, 0},      {100001, 1, 1},      {250250, 2, 50250},
      {(int64_t{1} << 53) + 1, -122320669, 40993},  // low 32 bits of the index
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SegmentIndex(c.p), c.index) << c.p;
    EXPECT_EQ(SegmentOffset(c.p), c.offset) << c.p;
  }
}

TEST(SegmentArithmetic, AdvancePositionStaysExactBeyondDoublePrecision) {
  EXPECT_EQ(AdvancePosition(0), 1);
  const int64_t big = int64_t{1} << 53;
  // 2^53 + 1 cannot be held by a double, so only integer stepping produces it.
  EXPECT_EQ(AdvancePosition(big), big + 1);
  // The largest position saturates instead of wrapping.
  EXPECT_EQ(AdvancePosition(INT64_MAX), INT64_MAX);
}

TEST(SegmentFileNames, FormatAndParseAgree) {
  EXPECT_EQ(SegmentPath("/r", *QueueName::Check("q"), 0), "/r/data/q/0.txt");
  EXPECT_EQ(SegmentPath("/r", *QueueName::Check("a.b"), 12), "/r/data/a.b/12.txt");
  // 2147483647 is the largest int32_t and still parses back to itself.
  for (int32_t k : {0, 1, 9, 10, 123456, 2147483647}) {
    int32_t back = -1;
    ASSERT_TRUE(ParseSegmentFileName(SegmentFileName(k), &back)) << k;
    EXPECT_EQ(back, k);
  }
  // These are a bare suffix, a leading zero, signs, wrong or extra endings, non-digits, one past
  // the int32_t maximum, and a space before the suffix.
  for (const char* bad : {"", ".txt", "01.txt", "-1.txt", "+1.txt", "1.tx", "1.txt.tmp",
                          "a.txt", "2147483648.txt", "1 .txt"}) {
    int32_t back = -1;
    EXPECT_FALSE(ParseSegmentFileName(bad, &back)) << bad;
  }
}

TEST(QueueNames, OnlyNamesThatStayInTheirDirectoryAreUsable) {
  struct Case { std::string name; bool usable; };
  // A backslash is an ordinary byte here and is accepted. A "[" after 0x81 is that character's
  // trail byte, while "/" after 0x81 is refused whatever its role.
  const Case cases[] = {
      {"test", true},
      {"a.b", true},
      {"orders-2026_x", true},
      {"\xB6\xD3\xC1\xD0", true},       // 队列
      {"\x81[", true},                  // "[" as the trail byte of a character
      {"a\\b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/abs", false},
      {".hidden", false},
      {"a.", false},
      {"a..b", false},
      {"a[1]", false},
      {"a]", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\x7F", false},
      {"\x81/", false},                 // the file system splits at any "/"
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUsableQueueName(c.name), c.usable) << "name: " << c.name;
    EXPECT_EQ(QueueName::Check(c.name).has_value(), c.usable) << "name: " << c.name;
  }
}

TEST(QueueNames, DottedPrefixesFollowTheDoubleByteRule) {
  struct Case { std::string name; std::vector<std::string> prefixes; };
  // In "\x81.x" the dot is the trail of 0x81, so nothing separates. In "\x81\x81.x" the first two
  // bytes form one character, so the dot that follows does separate.
  const Case cases[] = {
      {"plain", {}},
      {"a.b.c", {"a", "a.b"}},
      {"\x81.x", {}},             // "." as the trail byte of a character
      {"\x81\x81.x", {"\x81\x81"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    ForEachDottedPrefix(c.name, [&](std::string_view p) { found.emplace_back(p); });
    EXPECT_EQ(found, c.prefixes) << c.name;
  }
}

TEST(QueueNames, OverlappingNamesCannotBothBeQueues) {
  QueueIndex index;
  bool created = false;
  ASSERT_TRUE(index.FindOrCreate(*QueueName::Check("a.b"), "/r", 0, 0, &created));
  ASSERT_TRUE(index.FindOrCreate(*QueueName::Check("x"), "/r", 0, 0, &created));
  // With "a.b" and "x" present, a name that is a dotted prefix of an existing queue does not fit,
  // and neither does a name that extends an existing queue with a dot. Existing names and
  // unrelated siblings still fit.
  EXPECT_FALSE(index.Fits("a"));      // would hold a.b's object
  EXPECT_FALSE(index.Fits("x.y"));    // would run through x's number
  EXPECT_TRUE(index.Fits("a.c"));
  EXPECT_TRUE(index.Fits("a.b"));
  EXPECT_TRUE(index.Fits("x"));
  EXPECT_TRUE(index.Fits("new"));
  EXPECT_FALSE(index.FindOrCreate(*QueueName::Check("a"), "/r", 0, 0, &created));
  // Once "a.b" is gone, nothing nests under "a" any more.
  index.Remove(*index.Find("a.b"));
  EXPECT_TRUE(index.Fits("a"));
}

}  // namespace
}  // namespace qs
