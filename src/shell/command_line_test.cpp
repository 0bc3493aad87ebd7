/*
 * Checks ParseCommandLine, the --min-free-disk forms and CommandLineUsage against one another.
 * Each test builds an argv through Parse and checks either the parsed fields or that a one-line
 * error is set. The usage tests check the printed defaults, the line width and the final newline.
 * They also check that the flags named in the synopsis, the flags explained in the list and the
 * flags the parser knows form one set.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qs {
namespace {

// The vector is taken by value so its strings outlive the call; argv holds pointers into them,
// with "queueserver" first because the parser starts at index 1.
CommandLine Parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"queueserver"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The literals pin the default constants, so changing a default in the headers means changing
// these expectations.
TEST(CommandLineTest, DefaultsWithoutArguments) {
  const CommandLine line = Parse({});
  EXPECT_EQ(line.error, "");
  EXPECT_FALSE(line.headless);
  EXPECT_EQ(line.bind, "0.0.0.0");
  EXPECT_EQ(line.port, 801);
  EXPECT_EQ(line.dir, "");
  EXPECT_EQ(line.maxHeaderBytes, 65536u);
  EXPECT_EQ(line.idleTimeoutSeconds, 30);
  EXPECT_EQ(line.threads, 0u);  // one per hardware thread
  EXPECT_EQ(line.maxConnections, 0u);  // derived later
  EXPECT_EQ(line.maxOpenFiles, 0u);
  EXPECT_EQ(line.fsync, "everysec");
  EXPECT_FALSE(line.bodyData);
  EXPECT_EQ(line.maxBodyBytes, 1048576u);
  EXPECT_EQ(line.authTokenFile, "");
  EXPECT_FALSE(line.help);
  EXPECT_FALSE(line.version);
}

// Both forms must give the same settings; --help and --version here also show that parsing goes on
// after them.
TEST(CommandLineTest, AcceptsEveryFlagInBothForms) {
  const CommandLine spaced =
      Parse({"--headless", "--port", "8080", "--bind", "127.0.0.1", "--dir", "/tmp/q",
             "--max-header-bytes", "8192", "--idle-timeout", "2", "--threads", "3",
             "--max-connections", "7",
             "--max-open-files", "9", "--fsync", "always", "--body-data", "--max-body-bytes", "10",
             "--auth-token-file", "/etc/qs/token", "--help", "--version"});
  const CommandLine joined = Parse(
      {"--headless", "--port=8080", "--bind=127.0.0.1", "--dir=/tmp/q", "--max-header-bytes=8192",
       "--idle-timeout=2", "--threads=3", "--max-connections=7", "--max-open-files=9", "--fsync=always",
       "--body-data", "--max-body-bytes=10", "--auth-token-file=/etc/qs/token", "--help",
       "--version"});
  for (const CommandLine& line : {spaced, joined}) {
    EXPECT_EQ(line.error, "");
    EXPECT_TRUE(line.headless);
    EXPECT_EQ(line.port, 8080);
    EXPECT_EQ(line.bind, "127.0.0.1");
    EXPECT_EQ(line.dir, "/tmp/q");
    EXPECT_EQ(line.maxHeaderBytes, 8192u);
    EXPECT_EQ(line.idleTimeoutSeconds, 2);
    EXPECT_EQ(line.threads, 3u);
    EXPECT_EQ(line.maxConnections, 7u);
    EXPECT_EQ(line.maxOpenFiles, 9u);
    EXPECT_EQ(line.fsync, "always");
    EXPECT_TRUE(line.bodyData);
    EXPECT_EQ(line.maxBodyBytes, 10u);
    EXPECT_EQ(line.authTokenFile, "/etc/qs/token");
    EXPECT_TRUE(line.help);
    EXPECT_TRUE(line.version);
  }
}

TEST(CommandLineTest, NumbersAtTheirLimits) {
  EXPECT_EQ(Parse({"--port", "0"}).port, 0);
  EXPECT_EQ(Parse({"--port", "65535"}).port, 65535);
  EXPECT_EQ(Parse({"--idle-timeout", "1"}).idleTimeoutSeconds, 1);
  EXPECT_EQ(Parse({"--idle-timeout", "3600"}).idleTimeoutSeconds, 3600);
  EXPECT_EQ(Parse({"--threads", "1"}).threads, 1u);
  EXPECT_EQ(Parse({"--threads", "256"}).threads, 256u);
  EXPECT_EQ(Parse({"--max-header-bytes", "1048576"}).maxHeaderBytes, 1048576u);
  EXPECT_EQ(Parse({"--max-connections", "1"}).maxConnections, 1u);
  EXPECT_EQ(Parse({"--max-connections", "4294967295"}).maxConnections, 4294967295u);
  EXPECT_EQ(Parse({"--max-open-files", "1"}).maxOpenFiles, 1u);
  EXPECT_EQ(Parse({"--max-open-files", "4294967295"}).maxOpenFiles, 4294967295u);
  EXPECT_EQ(Parse({"--fsync", "no"}).fsync, "no");
  EXPECT_EQ(Parse({"--log-level", "debug"}).logLevel, "debug");
  EXPECT_TRUE(Parse({"--log-requests"}).logRequests);
  EXPECT_EQ(Parse({"--body-data", "--max-body-bytes", "1"}).maxBodyBytes, 1u);
  // --max-body-bytes may come before --body-data because the pairing is checked after the whole
  // line is read.
  EXPECT_EQ(Parse({"--max-body-bytes", "1073741824", "--body-data"}).maxBodyBytes, 1073741824u);
  // A value may itself contain "=".
  EXPECT_EQ(Parse({"--dir=/tmp/a=b"}).dir, "/tmp/a=b");
}

TEST(CommandLineTest, RejectsBadArguments) {
  // The cases cover values from_chars would read only in part ("80x", "0x50"), signs and blanks,
  // and empty values in both forms. They also cover numbers one past each bound, switches given a
  // value, and a 23-digit number that the 19-digit cap refuses.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"headless"},
      {"-p", "80"},
      {"--port"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "+80"},
      {"--port", "80x"},
      {"--port", " 80"},
      {"--port", "0x50"},
      {"--port", ""},
      {"--port="},
      {"--port", "99999999999999999999999"},
      {"--bind"},
      {"--bind="},
      {"--dir", ""},
      {"--max-header-bytes", "8191"},
      {"--max-header-bytes", "4294967296"},
      {"--idle-timeout", "0"},
      {"--idle-timeout", "3601"},
      {"--threads"},
      {"--threads", "0"},
      {"--threads", "257"},
      {"--threads", "-1"},
      {"--threads="},
      {"--max-connections"},
      {"--max-connections", "0"},
      {"--max-connections", "4294967296"},
      {"--max-connections", "-5"},
      {"--max-open-files", "0"},
      {"--max-open-files", "ten"},
      {"--max-open-files="},
      {"--fsync"},
      {"--fsync", "sometimes"},
      {"--fsync", "Always"},
      {"--log-level", "verbose"},
      {"--log-requests=1"},
      {"--headless=1"},
      {"--help=yes"},
      {"--body-data=yes"},
      {"--body-data", "--max-body-bytes", "0"},
      {"--body-data", "--max-body-bytes", "1073741825"},
      {"--body-data", "--max-body-bytes", "1M"},
      {"--body-data", "--max-body-bytes"},
      {"--max-body-bytes", "100"},  // without --body-data it would do nothing
      {"--auth-token-file"},
      {"--auth-token-file", ""},
      {"--auth-token-file="},
  };
  for (const auto& args : cases) {
    const CommandLine line = Parse(args);
    std::string shown;
    for (const std::string& a : args) shown += "[" + a + "]";
    EXPECT_NE(line.error, "") << shown;
    // The error must stay on one line, as the header promises for `error`.
    EXPECT_EQ(line.error.find('\n'), std::string::npos) << shown;
  }
}

// Percent amounts are in millionths of a percent, so "5%" is 5000000; "0%" and "0" both give 0
// bytes, while no flag at all leaves kind kDefault.
TEST(CommandLineTest, MinFreeDiskSizesAndPercentages) {
  using Kind = MinFreeDisk::Kind;
  EXPECT_EQ(Parse({}).minFreeDisk.kind, Kind::kDefault);
  const struct {
    const char* text;
    Kind kind;
    uint64_t amount;
  } good[] = {
      {"0", Kind::kBytes, 0},
      {"0%", Kind::kBytes, 0},
      {"1", Kind::kBytes, 1},
      {"4096", Kind::kBytes, 4096},
      {"512K", Kind::kBytes, 512ull << 10},
      {"512k", Kind::kBytes, 512ull << 10},
      {"100M", Kind::kBytes, 100ull << 20},
      {"2G", Kind::kBytes, 2ull << 30},
      {"1T", Kind::kBytes, 1ull << 40},
      {"4194304T", Kind::kBytes, 1ull << 62},
      {"5%", Kind::kPercent, 5000000},
      {"0.5%", Kind::kPercent, 500000},
      {"12.000001%", Kind::kPercent, 12000001},
      {"100%", Kind::kPercent, 100000000},
      {"100.0%", Kind::kPercent, 100000000},
  };
  for (const auto& c : good) {
    const CommandLine line = Parse({"--min-free-disk", c.text});
    EXPECT_EQ(line.error, "") << c.text;
    EXPECT_EQ(line.minFreeDisk.kind, c.kind) << c.text;
    EXPECT_EQ(line.minFreeDisk.amount, c.amount) << c.text;
  }
  // "1.5" has a dot without '%', "5.%" and ".5%" lack a side, and "1.0000001%" has seven decimals.
  // "4194305T" passes 2^62 bytes, and the 20-digit number hits the length cap.
  for (const char* bad : {"", "-1", "+5", "1.5", "1.5G", "5 %", "%", "5%%", "101%", "100.1%",
                          "5.%", ".5%", "1.0000001%", "-1%", "1KB", "1P", "K", "0x10",
                          "4194305T", "18446744073709551616", " 5"}) {
    const CommandLine line = Parse({"--min-free-disk", bad});
    EXPECT_NE(line.error, "") << "[" << bad << "]";
    EXPECT_EQ(line.error.find('\n'), std::string::npos) << bad;
  }
  EXPECT_NE(Parse({"--min-free-disk"}).error, "");
  // The "=" form reaches ParseMinFreeDisk the same way: 10% is 10000000 millionths.
  EXPECT_EQ(Parse({"--min-free-disk=10%"}).minFreeDisk.amount, 10000000u);
}

// The expected figures follow from DefaultDescriptorShares and ReservedDescriptors for these
// inputs and change if that split changes.
TEST(CommandLineTest, UsageShowsTheLimitsDerivedFromTheDescriptorLimit) {
  // 1024 descriptors, 2 threads: 54 kept, 242 connections, 728 files.
  const std::string usage = CommandLineUsage(1024, 2);
  for (const std::string part :
       {"--max-connections N", "--max-open-files N", "(default 801;", "(default 0.0.0.0)",
        "(default 65536)", "(default 30)", "(default 242)", "(default 728)", "1024 here", "54 kept",
        "(default everysec)", "--body-data", "--max-body-bytes N", "(default 1048576)",
        "--auth-token-file FILE"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  // A smaller limit must change the printed default, showing the figure is computed from the
  // argument rather than fixed.
  EXPECT_NE(CommandLineUsage(200, 2).find("(default 110)"), std::string::npos);
  std::size_t lineStart = 0;
  // Each line is measured from its start to its newline, not counting the newline, and must be at
  // most 80 characters.
  for (std::size_t end; (end = usage.find('\n', lineStart)) != std::string::npos;
       lineStart = end + 1) {
    EXPECT_LE(end - lineStart, 80u) << usage.substr(lineStart, end - lineStart);
  }
  EXPECT_EQ(lineStart, usage.size());  // ends with a newline
}

// The flags in `text`: each "--name" that is not part of a longer name.
std::set<std::string> FlagsIn(const std::string& text) {
  std::set<std::string> flags;
  // A name is "--" followed by lowercase letters and hyphens; a bare "--" adds nothing, and `at =
  // end` moves past the scanned text so the search always advances.
  for (std::size_t at = 0; (at = text.find("--", at)) != std::string::npos;) {
    std::size_t end = at + 2;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '-')) ++end;
    if (end > at + 2) flags.insert(text.substr(at, end - at));
    at = end;
  }
  return flags;
}

// The synopsis at the top of --help names the same flags as the list that
// explains them, and the parser takes each of them.
TEST(CommandLineTest, TheSynopsisNamesEveryExplainedFlag) {
  const std::string usage = CommandLineUsage(1024, 2);
  // The first "\n  --" starts the list: continuation lines are indented further and the synopsis
  // lines start with more spaces, so neither matches.
  const std::size_t listStart = usage.find("\n  --");
  ASSERT_NE(listStart, std::string::npos) << usage;
  const std::set<std::string> synopsis = FlagsIn(usage.substr(0, listStart));
  std::set<std::string> explained;
  for (std::size_t at = listStart; (at = usage.find("\n  --", at)) != std::string::npos; ++at) {
    // The name ends at the next space; for "--max-queue-messages", alone on its line, that space
    // lies on the next line, but FlagsIn stops at the newline.
    const std::size_t nameEnd = usage.find(' ', at + 3);
    const std::set<std::string> named = FlagsIn(usage.substr(at + 3, nameEnd - at - 3));
    explained.insert(named.begin(), named.end());
  }
  EXPECT_EQ(synopsis, explained);
  // "=1" is a bad value for some flags and no value for others, but the
  // parser knows each.
  for (const std::string& flag : explained) {
    // A switch answers "takes no value" and a value flag may refuse "1" as out of range, but
    // neither may be unknown.
    EXPECT_EQ(Parse({flag + "=1"}).error.find("unknown argument"), std::string::npos) << flag;
  }
  // The message does contain "unknown argument" for a flag the parser lacks, so the loop above
  // cannot pass merely because the wording is never produced.
  EXPECT_NE(Parse({"--no-such-flag=1"}).error.find("unknown argument"), std::string::npos);
}

}  // namespace
}  // namespace qs
