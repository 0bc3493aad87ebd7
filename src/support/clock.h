// Wall-clock readings, the millisecond timestamp of every queue answer, and
// the timed wait of the persistence thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qs {

// One reading of the machine's local wall clock.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // 0-999
};

// The local clock now, read once. Cannot fail.
LocalTime ReadLocalTime();
// What the local clock will show `milliseconds` (0 or more) from now.
LocalTime ReadLocalTimeIn(int64_t milliseconds);

// The signed 64-bit integer part of v, truncated toward zero (2.9 -> 2,
// -2.9 -> -2). Values outside the 64-bit range give the nearest limit.
int64_t TruncateToInt64(double v);

// Timestamp text: the seconds from local 1970-01-01 08:00:00 to `t`, both as
// wall-clock readings, followed by the three millisecond digits; the
// standard form is padded with "0" at the end to 13 characters, the short
// form cut or padded to 10. MakeTimestamp reads the clock itself.
std::string MakeTimestampAt(const LocalTime& t, bool shortForm = false);
std::string MakeTimestamp(bool shortForm = false);

// Lets a waiting thread be woken early, for shutdown. Thread-safe.
class StopSignal {
 public:
  void Trigger();
  bool Triggered() const;
  // Waits up to `ms` milliseconds; returns true when the time passed, false
  // when Trigger came first (or had come already).
  bool WaitFor(int64_t ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool triggered_ = false;
};

// Waits amount x unit: unit code 0 milliseconds, 1 seconds, 2 minutes,
// 3 hours, any other value that many milliseconds per step; an omitted
// argument counts as 0. With the amount omitted and unit 0 it waits "forever"
// (18000000 x 18000000 ms, about ten thousand years). A total of zero or less
// returns at once. Returns true once the time has passed, false when `stop`
// cut it short (or had been triggered already); a null `stop` just sleeps.
bool WaitMilliseconds(std::optional<int32_t> amount = std::nullopt,
                      std::optional<int64_t> unit = std::nullopt,
                      const StopSignal* stop = nullptr);

}  // namespace qs
