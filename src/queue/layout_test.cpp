#include "queue/layout.h"

#include <gtest/gtest.h>

#include "support/key_value_table.h"

namespace qs {
namespace {

TEST(SegmentArithmetic, PositionsMapOntoSegmentsByCapacity) {
  struct Case { int64_t p; int32_t index; int32_t offset; };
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
  EXPECT_EQ(AdvancePosition(big), big + 1);
  EXPECT_EQ(AdvancePosition(INT64_MAX), INT64_MAX);
}

TEST(SegmentFileNames, FormatAndParseAgree) {
  EXPECT_EQ(SegmentPath("/r", "q", 0), "/r/data/q/0.txt");
  EXPECT_EQ(SegmentPath("/r", "a.b", 12), "/r/data/a.b/12.txt");
  for (int32_t k : {0, 1, 9, 10, 123456, 2147483647}) {
    int32_t back = -1;
    ASSERT_TRUE(ParseSegmentFileName(SegmentFileName(k), &back)) << k;
    EXPECT_EQ(back, k);
  }
  for (const char* bad : {"", ".txt", "01.txt", "-1.txt", "+1.txt", "1.tx", "1.txt.tmp",
                          "a.txt", "2147483648.txt", "1 .txt"}) {
    int32_t back = -1;
    EXPECT_FALSE(ParseSegmentFileName(bad, &back)) << bad;
  }
}

TEST(StateKeys, JoinKindAndName) {
  EXPECT_EQ(StateKey(StateKind::kPutPosition, "test"),
            "//\xC8\xEB\xB6\xD3\xCE\xBB\xD6\xC3.test");  // //入队位置.test
  EXPECT_EQ(StateKey(StateKind::kLock, "a.b"), "//\xD0\xED\xBF\xC9\xD6\xA4.a.b");
}

TEST(QueueNames, OnlyNamesThatStayInTheirDirectoryAreUsable) {
  struct Case { std::string name; bool usable; };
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
  }
}

TEST(QueueNames, DottedNamesMustNotCollideInTheStateTable) {
  KeyValueTable state;
  state.StoreInt64(StateKey(StateKind::kPutPosition, "a.b"), 3);
  state.StoreInt64(StateKey(StateKind::kPutPosition, "x"), 1);
  EXPECT_FALSE(NameFitsStateTable(state, "a"));     // would land on a.b's object
  EXPECT_FALSE(NameFitsStateTable(state, "x.y"));   // would run through x's number
  EXPECT_TRUE(NameFitsStateTable(state, "a.c"));
  EXPECT_TRUE(NameFitsStateTable(state, "a.b"));
  EXPECT_TRUE(NameFitsStateTable(state, "x"));
  EXPECT_TRUE(NameFitsStateTable(state, "new"));
}

}  // namespace
}  // namespace qs
