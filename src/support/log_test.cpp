/*
 * Checks the exact text FormatLogLine builds, and that ParseLogLevel and the level threshold agree
 * on the four names.
 */
#include "support/log.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(LogTest, LinesCarryAnIsoTimeAndALevel) {
  // 2026-12-12 18:30:01.007 UTC
  EXPECT_EQ(FormatLogLine(1797100201007LL, LogLevel::kError, "state file failing"),
            "2026-12-12T18:30:01.007Z error state file failing");
  // Time zero gives the epoch stamp with a zero-padded fraction, and an empty message still keeps
  // the space after the level.
  EXPECT_EQ(FormatLogLine(0, LogLevel::kInfo, ""), "1970-01-01T00:00:00.000Z info ");
}

TEST(LogTest, LevelsParseAndFilter) {
  struct Case { const char* text; bool known; LogLevel level; };
  const Case cases[] = {
      {"error", true, LogLevel::kError}, {"warning", true, LogLevel::kWarning},
      {"info", true, LogLevel::kInfo},   {"debug", true, LogLevel::kDebug},
      {"INFO", false, LogLevel::kInfo},  {"", false, LogLevel::kInfo},
  };
  for (const Case& c : cases) {
    LogLevel level = LogLevel::kInfo;
    // Names match exactly and by case, so "INFO" and "" are refused.
    EXPECT_EQ(ParseLogLevel(c.text, &level), c.known) << c.text;
    if (c.known) {
      EXPECT_EQ(level, c.level) << c.text;
    }
  }
  SetLogLevel(LogLevel::kWarning);
  EXPECT_TRUE(LogEnabled(LogLevel::kError));
  EXPECT_TRUE(LogEnabled(LogLevel::kWarning));
  EXPECT_FALSE(LogEnabled(LogLevel::kInfo));
  // The threshold is shared by the whole process, so it is set back to info for later tests.
  SetLogLevel(LogLevel::kInfo);
}

}  // namespace
}  // namespace qs
