/*
 * Tests PositionRanges against a plain std::set model. The first test adds spans in different
 * orders and checks that touching or overlapping spans merge into the expected runs. The second
 * test checks how the erase methods and TakeLowest cut runs at their boundaries.
 */
#include "queue/position_ranges.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qs {
namespace {

using Runs = std::vector<PositionRanges::Range>;

TEST(PositionRanges, RunsMergeWhereTheyTouchOrOverlap) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> added;
    Runs runs;
  };
  // Each case lists the spans in the order they are added, then the runs expected afterwards; the
  // last case shows that a reversed span adds nothing.
  const Case cases[] = {
      {{{5, 5}, {6, 6}, {7, 7}}, {{5, 7}}},
      {{{7, 7}, {5, 5}, {6, 6}}, {{5, 7}}},
      {{{1, 2}, {10, 12}, {5, 6}}, {{1, 2}, {5, 6}, {10, 12}}},
      {{{1, 2}, {10, 12}, {3, 9}}, {{1, 12}}},
      {{{1, 2}, {5, 6}, {10, 12}, {0, 20}}, {{0, 20}}},
      {{{10, 12}, {4, 4}, {8, 9}}, {{4, 4}, {8, 12}}},
      {{{3, 8}, {4, 5}}, {{3, 8}}},
      {{{3, 2}}, {}},
  };
  for (const Case& c : cases) {
    PositionRanges ranges;
    for (auto [first, last] : c.added) ranges.Add(first, last);
    EXPECT_EQ(ranges.Runs(), c.runs) << ranges;
    // The same set as one position at a time would give.
    std::set<int64_t> each;
    for (auto [first, last] : c.added) {
      for (int64_t p = first; p <= last; ++p) each.insert(p);
    }
    // Probing -1 to 21 covers one position past each end of every span in the cases, so an
    // off-by-one merge would show up.
    for (int64_t p = -1; p <= 21; ++p) EXPECT_EQ(ranges.Contains(p), each.count(p) == 1) << p;
  }
}

TEST(PositionRanges, ErasingCutsRunsAtThePosition) {
  PositionRanges ranges;
  ranges.Add(1, 3);
  ranges.Add(6, 9);
  PositionRanges below = ranges;
  below.EraseBelow(7);
  EXPECT_EQ(below.Runs(), (Runs{{7, 9}}));
  below.EraseBelow(100);
  EXPECT_TRUE(below.empty());
  PositionRanges from = ranges;
  from.EraseFrom(2);
  EXPECT_EQ(from.Runs(), (Runs{{1, 1}}));
  PositionRanges cut = ranges;
  cut.Erase(2, 7);
  EXPECT_EQ(cut.Runs(), (Runs{{1, 1}, {8, 9}}));
  // 2 is held but is not the lowest, so it is refused; taking 1 then leaves {2-3},{6-9}.
  EXPECT_FALSE(ranges.TakeLowest(2));
  EXPECT_TRUE(ranges.TakeLowest(1));
  // The initializer list goes through Add one position at a time, so equal runs confirm that
  // single adds merge too.
  EXPECT_EQ(ranges, PositionRanges({2, 3, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace qs
