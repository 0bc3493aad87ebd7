/*
 * Tests the clock helpers with GoogleTest: timestamp text from fixed LocalTime readings and from
 * the live clock, the truncation and clamping of TruncateToInt64, and WaitMilliseconds with and
 * without a StopSignal. The timing checks measure elapsed steady_clock milliseconds and allow
 * slack above each minimum for scheduling delay.
 */
#include "support/clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace qs {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The seconds count from local 1970-01-01 08:00, so 1999-01-01 00:00:05 gives the nine-digit
// 915120005; adding "042" makes twelve characters, one "0" is appended, and the short form keeps
// the first ten.
TEST(Timestamp, FormatsWallClockSecondsAndMilliseconds) {
  struct Case {
    LocalTime time;
    const char* standard;
    const char* shortForm;
  } const cases[] = {
      {{2019, 12, 10, 15, 30, 47, 123}, "1575963047123", "1575963047"},
      {{2019, 12, 10, 15, 30, 47, 7}, "1575963047007", "1575963047"},
      // Twelve characters: the padding zero goes at the end, not in front.
      {{1999, 1, 1, 0, 0, 5, 42}, "9151200050420", "9151200050"},
      {{1970, 1, 1, 8, 0, 1, 0}, "1000000000000", "1000000000"},
      // Past 2038 the seconds keep counting instead of wrapping.
      {{2040, 1, 1, 0, 0, 0, 999}, "2208960000999", "2208960000"},
      {{2000, 2, 29, 23, 59, 59, 500}, "9518399995000", "9518399995"},
  };
  // The 08:00:01 case gives seconds = 1, so "1" plus "000" is padded with zeros to 13 characters,
  // or to 10 in the short form.
  for (const Case& c : cases) {
    EXPECT_EQ(MakeTimestampAt(c.time), c.standard);
    EXPECT_EQ(MakeTimestampAt(c.time, true), c.shortForm);
  }
}

TEST(Timestamp, NowMatchesTheLocalClock) {
  const time_t before = time(nullptr);
  const std::string stamp = MakeTimestamp();
  ASSERT_EQ(stamp.size(), 13u);
  for (char c : stamp) ASSERT_TRUE(c >= '0' && c <= '9') << stamp;
  tm local{};
  localtime_r(&before, &local);
  // Wall-clock seconds from local 08:00 on 1970-01-01.
  const int64_t expected = int64_t{before} + local.tm_gmtoff - 8 * 3600;
  // tm_gmtoff turns the Unix seconds into local wall-clock seconds; the 2-second slack covers a
  // second boundary between time() and MakeTimestamp.
  const int64_t seconds = std::stoll(stamp.substr(0, 10));
  EXPECT_LE(std::llabs(seconds - expected), 2) << stamp;

  const LocalTime now = ReadLocalTime();
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
  EXPECT_GE(now.year, 2020);
}

// -2^63 itself converts exactly, while 2^63 and infinity clamp to the maximum; 2^53 passes through
// unchanged.
TEST(Timestamp, TruncateToInt64GoesTowardZeroAndClamps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t out;
  } const cases[] = {
      {2.9, 2},     {-2.9, -2},        {0.0, 0},        {-0.5, 0},
      {1e300, kMax}, {-1e300, kMin},   {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin}, {9007199254740992.0, 9007199254740992},
      {std::numeric_limits<double>::infinity(), kMax}, {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateToInt64(c.in), c.out) << c.in;
}

TEST(Wait, WaitsAmountTimesUnit) {
  struct Case {
    std::optional<int32_t> amount;
    std::optional<int64_t> unit;
    int64_t minMs;
  } const cases[] = {
      {3, 7, 21},             // a unit code beyond 3 is milliseconds per step
      {25, std::nullopt, 25}, // unit omitted: milliseconds
      {30, 0, 30},
      {1, 1, 1000},           // seconds
  };
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(WaitMilliseconds(c.amount, c.unit));
    const int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LT(elapsed, c.minMs + 500);
  }
}

TEST(Wait, NothingToWaitReturnsAtOnce) {
  const Clock::time_point start = Clock::now();
  // Every total here is zero or less: 0 x 1000, -5 x 1000, 0 x 9 (an omitted amount means forever
  // only with unit 0) and INT32_MIN hours.
  EXPECT_TRUE(WaitMilliseconds(0, 1));
  EXPECT_TRUE(WaitMilliseconds(-5, 1));
  EXPECT_TRUE(WaitMilliseconds(std::nullopt, 9));  // amount omitted counts as 0
  EXPECT_TRUE(WaitMilliseconds(std::numeric_limits<int32_t>::min(), 3));
  EXPECT_LT(ElapsedMs(start), 100);
}

TEST(Wait, StopSignalCutsALongWaitShort) {
  struct Case {
    std::optional<int32_t> amount;
    std::optional<int64_t> unit;
  } const cases[] = {
      {1, 3},                         // an hour
      {std::nullopt, std::nullopt},   // "forever"
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::max()},
  };
  // INT32_MAX steps of INT64_MAX ms is about 2e28 ms, capped at 18000000 x 18000000; WaitFor
  // sleeps at most a day per slice, and the trigger after 30 ms wakes it.
  for (const Case& c : cases) {
    StopSignal stop;
    std::thread trigger([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stop.Trigger();
    });
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(WaitMilliseconds(c.amount, c.unit, &stop));
    EXPECT_LT(ElapsedMs(start), 2000);
    trigger.join();
    EXPECT_TRUE(stop.Triggered());
    // Once triggered, every later wait returns at once.
    EXPECT_FALSE(WaitMilliseconds(1, 1, &stop));
  }
}

TEST(Wait, UntriggeredStopSignalWaitsTheFullTime) {
  StopSignal stop;
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(WaitMilliseconds(40, 0, &stop));
  EXPECT_GE(ElapsedMs(start), 40);
  EXPECT_FALSE(stop.Triggered());
}

}  // namespace
}  // namespace qs
