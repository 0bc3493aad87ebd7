/*
 * Writes levelled log lines to stderr. One atomic holds the threshold that LogEnabled reads, so
 * any thread may change it. FormatLogLine builds the text, Log stamps it with the current time and
 * writes it, and LogLimited keeps a record per kind under a mutex to throttle repeats before
 * handing off to Log.
 */
#include "support/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

namespace qs {
namespace {

// Stored as an int so LogEnabled compares by the enum's numbers, where error is 0 and lower means
// more severe.
std::atomic<int> gLevel{static_cast<int>(LogLevel::kInfo)};

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an int.
  return "info";
}

long long NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ParseLogLevel(std::string_view text, LogLevel* level) {
  for (LogLevel l : {LogLevel::kError, LogLevel::kWarning, LogLevel::kInfo, LogLevel::kDebug}) {
    if (text == LevelName(l)) {
      *level = l;
      return true;
    }
  }
  return false;
}

void SetLogLevel(LogLevel level) { gLevel.store(static_cast<int>(level)); }

// With the threshold at warning (1), error 0 and warning 1 pass while info 2 is dropped.
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= gLevel.load(); }

std::string FormatLogLine(long long unixMilliseconds, LogLevel level, std::string_view message) {
  // Whole seconds go to strftime and the remainder becomes the three-digit fraction, so 1007 ms
  // gives second 1 and ".007Z ".
  const std::time_t seconds = static_cast<std::time_t>(unixMilliseconds / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string line(stamp, n);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ ", static_cast<int>(unixMilliseconds % 1000));
  line += millis;
  line += LevelName(level);
  line += ' ';
  line += message;
  return line;
}

void Log(LogLevel level, std::string_view message) {
  if (!LogEnabled(level)) return;
  std::string line = FormatLogLine(NowMilliseconds(), level, message);
  // The line end is added before the single write so it cannot be split from its line.
  line += '\n';
  // One write: lines from several threads never interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void LogLimited(LogLevel level, std::string_view kind, std::string_view message) {
  if (!LogEnabled(level)) return;
  struct Seen {
    long long lastMilliseconds = 0;
    long long heldBack = 0;
  };
  static std::mutex mutex;
  // Function-local statics are shared by all callers and made on first use; std::less<> lets find
  // take the string_view without building a string.
  static std::map<std::string, Seen, std::less<>> seen;
  const long long now = NowMilliseconds();
  long long heldBack = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = seen.find(kind);
    if (it == seen.end()) it = seen.emplace(std::string(kind), Seen{}).first;
    // A zero time marks a kind not yet written. Lines within 1000 ms of the last written one are
    // only counted and do not move the window, so a kind logged every 100 ms gives one line a
    // second reporting 9 held back.
    if (it->second.lastMilliseconds != 0 && now - it->second.lastMilliseconds < 1000) {
      ++it->second.heldBack;
      return;
    }
    heldBack = it->second.heldBack;
    // The record is reset under the lock, but the write happens after it is released so a slow
    // stderr does not hold up other kinds.
    it->second = Seen{now, 0};
  }
  if (heldBack == 0) return Log(level, message);
  Log(level, std::string(message) + " (" + std::to_string(heldBack) + " more like it held back)");
}

}  // namespace qs
