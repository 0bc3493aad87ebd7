#include "support/clock.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <chrono>
#include <cmath>
#include <thread>

namespace qs {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), valid
// for any year an int can hold.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The longest single sleep; a wait longer than this is made of several, so
// no deadline arithmetic inside the standard library can overflow.
constexpr int64_t kLongestSleepMs = 24LL * 3600 * 1000;

// The "forever" of a wait with no arguments: 18000000 steps of 18000000 ms.
constexpr double kForeverMs = 18000000.0 * 18000000.0;

// Milliseconds per step of a wait unit code.
double MillisecondsPerStep(int64_t unit) {
  switch (unit) {
    case 0: return 1.0;
    case 1: return 1000.0;
    case 2: return 60000.0;
    case 3: return 3600000.0;
    default: return static_cast<double>(unit);
  }
}

}  // namespace

LocalTime ReadLocalTime() { return ReadLocalTimeIn(0); }

LocalTime ReadLocalTimeIn(int64_t milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nanoseconds = now.tv_nsec + (milliseconds % 1000) * 1000000;
  now.tv_sec += static_cast<time_t>(milliseconds / 1000 + nanoseconds / 1000000000);
  now.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  // Every queue answer reads the clock; the local calendar fields of a
  // second are worked out once per thread and second (a time_t's local
  // reading does not change while the process runs).
  thread_local time_t cachedSecond = 0;
  thread_local tm cachedLocal{};
  thread_local bool cached = false;
  LocalTime t;
  if (!cached || cachedSecond != now.tv_sec) {
    if (localtime_r(&now.tv_sec, &cachedLocal) == nullptr) {
      cached = false;
      return t;
    }
    cachedSecond = now.tv_sec;
    cached = true;
  }
  const tm& local = cachedLocal;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return t;
}

int64_t TruncateToInt64(double v) {
  // 2^63 is exactly representable; every double below it and at or above
  // -2^63 converts without overflow, and the conversion always truncates.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwoTo63) return INT64_MAX;
  if (v < -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(v);
}

std::string MakeTimestampAt(const LocalTime& t, bool shortForm) {
  // Wall-clock seconds since local 1970-01-01 08:00:00, no time-zone
  // conversion: on a UTC+8 machine this is the Unix time.
  const int64_t seconds = DaysFromCivil(t.year, t.month, t.day) * 86400 +
                          int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 +
                          t.second - 8 * 3600;
  // Built in one buffer: every queue answer carries one.
  char digits[48];
  char* end = std::to_chars(digits, digits + 24, seconds).ptr;
  char millis[16];
  char* millisEnd = std::to_chars(millis, millis + sizeof millis, t.millisecond).ptr;
  for (std::ptrdiff_t pad = 3 - (millisEnd - millis); pad > 0; --pad) *end++ = '0';
  end = std::copy(millis, millisEnd, end);
  std::string text(digits, end);
  const size_t width = shortForm ? 10 : 13;
  if (shortForm && text.size() > width) text.resize(width);
  // Padding goes at the end: a short seconds count stays a shorter number
  // followed by zeros, as clients have always received it.
  if (text.size() < width) text.append(width - text.size(), '0');
  return text;
}

std::string MakeTimestamp(bool shortForm) {
  return MakeTimestampAt(ReadLocalTime(), shortForm);
}

void StopSignal::Trigger() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    triggered_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Triggered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return triggered_;
}

bool StopSignal::WaitFor(int64_t ms) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (triggered_) return false;
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (elapsed >= ms) return true;
    const int64_t slice = std::min(ms - elapsed, kLongestSleepMs);
    cv_.wait_for(lock, std::chrono::milliseconds(slice));
  }
}

bool WaitMilliseconds(std::optional<int32_t> amount, std::optional<int64_t> unit,
                      const StopSignal* stop) {
  double totalMs = 0;
  if (!amount.has_value() && unit.value_or(0) == 0) {
    totalMs = kForeverMs;
  } else {
    totalMs = static_cast<double>(amount.value_or(0)) * MillisecondsPerStep(unit.value_or(0));
  }
  // A negative or NaN total waits not at all; a huge one is capped far
  // beyond any real run.
  if (!(totalMs > 0)) return stop == nullptr || !stop->Triggered();
  const int64_t ms = TruncateToInt64(std::min(totalMs, kForeverMs));
  if (stop != nullptr) return stop->WaitFor(ms);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (elapsed >= ms) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms - elapsed, kLongestSleepMs)));
  }
}

}  // namespace qs
