// One line per event on stderr: an ISO-8601 time (UTC, milliseconds), a
// level, and the message, written with one write so lines from several
// threads never mix. Lines below the level set are dropped. A line that
// would fire continuously is kept to one a second per kind (LogLimited),
// saying how many were held back.
#pragma once

#include <string>
#include <string_view>

namespace qs {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// "error", "warning", "info" or "debug"; false for anything else.
bool ParseLogLevel(std::string_view text, LogLevel* level);

// The level from which lines are written (default info). Any thread.
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);

// Writes the line when its level is enabled. Cannot fail.
void Log(LogLevel level, std::string_view message);

// Log, at most once a second for each `kind` (a fixed text naming the
// event); the next line of that kind says how many were held back.
void LogLimited(LogLevel level, std::string_view kind, std::string_view message);

// "2026-12-12T18:30:01.123Z error message", without the line end; for
// tests. Cannot fail.
std::string FormatLogLine(long long unixMilliseconds, LogLevel level, std::string_view message);

}  // namespace qs
