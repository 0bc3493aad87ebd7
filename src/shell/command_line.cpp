/*
 * Turns the program's arguments into a CommandLine and writes the --help text. ParseCommandLine
 * walks argv once, taking each value from after "=" or from the next argument. It checks each
 * value with ParseNumber, ParseMinFreeDisk or a fixed word list, and stops at the first error,
 * which becomes the one-line `error`. CommandLineUsage builds the help from the same default
 * constants and limits that the parser and server use, so the printed defaults and ranges follow
 * them. ParseMinFreeDisk reads the one value that has two forms, a byte size or a percentage.
 */
#include "shell/command_line.h"

#include <charconv>
#include <string>
#include <string_view>

#include "http/admin_server.h"
#include "queue/segment_lines.h"

namespace qs {
namespace {

// A whole decimal number from `low` to `high`; no sign, blanks or suffix.
bool ParseNumber(std::string_view text, uint64_t low, uint64_t high, uint64_t* value) {
  // At most 19 digits, so every accepted text fits in uint64_t before the range check; a 20-digit
  // text such as 18446744073709551616 is refused here without parsing. Empty text fails too, so
  // "--port=" is an error.
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  // from_chars on an unsigned type takes no sign and skips no blanks, so "-1", "+80" and " 80"
  // fail; leading zeros are accepted ("007" is 7).
  auto result = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed: "80x" or "0x50" parses only a prefix and stops early, which
  // is refused here.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  // `value` is written only on success, so a failed parse leaves the caller's field as it was.
  if (n < low || n > high) return false;
  *value = n;
  return true;
}

// The highest --max-body-bytes: a body is held in memory whole.
constexpr uint64_t kMaxMaxBodyBytes = 1024 * 1024 * 1024;

}  // namespace

bool ParseMinFreeDisk(std::string_view text, MinFreeDisk* value) {
  if (text.empty()) return false;
  // A trailing '%' selects the percentage form, kept in millionths of a percent so up to six
  // decimals stay exact: "0.5%" splits into whole "0" and fraction "5", which is padded to 500000,
  // giving amount 500000.
  if (text.back() == '%') {
    text.remove_suffix(1);
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == text.npos ? std::string_view() : text.substr(dot + 1);
    if (dot != text.npos && fraction.empty()) return false;  // "5.%"
    // More than six decimals cannot be held in millionths, so "1.0000001%" is refused rather than
    // rounded.
    if (fraction.size() > 6) return false;
    uint64_t percent = 0;
    uint64_t millionths = 0;
    // An empty whole part fails, so ".5%" is refused; a second dot stays in the fraction and fails
    // its own parse below.
    if (!ParseNumber(whole, 0, 100, &percent)) return false;
    if (!fraction.empty()) {
      if (!ParseNumber(fraction, 0, 999999, &millionths)) return false;
      // Scales the fraction by its missing places: "5" (one digit) is multiplied by 10 five times
      // to 500000, while "000001" already has six digits and stays 1.
      for (std::size_t i = fraction.size(); i < 6; ++i) millionths *= 10;
    }
    const uint64_t amount = percent * 1000000 + millionths;
    // The check is on the sum, so "100%" and "100.0%" (100000000) pass but "100.1%" (100100000)
    // does not; a zero total becomes the 0-byte form, so "0%" is stored like "0".
    if (amount > 100000000) return false;
    *value = amount == 0 ? MinFreeDisk{MinFreeDisk::Kind::kBytes, 0}
                         : MinFreeDisk{MinFreeDisk::Kind::kPercent, amount};
    return true;
  }
  // Without '%', the last character may be a binary size suffix; any other last character leaves
  // shift at 0 and is left to ParseNumber, which refuses "1KB" or "1P" because letters remain.
  unsigned shift = 0;
  switch (text.back()) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: break;
  }
  // Only a recognized suffix is removed; a bare "K" leaves empty text, which ParseNumber refuses.
  if (shift != 0) text.remove_suffix(1);
  constexpr uint64_t kMost = uint64_t{1} << 62;
  uint64_t number = 0;
  // The limit shrinks by the suffix so the shift below cannot overflow: with T the most is 2^62 >>
  // 40 = 4194304, so 4194304T is exactly 2^62 bytes while 4194305T is refused.
  if (!ParseNumber(text, 0, kMost >> shift, &number)) return false;
  *value = MinFreeDisk{MinFreeDisk::Kind::kBytes, number << shift};
  return true;
}

// Only the connection and open-file defaults depend on the arguments; every other figure comes
// from a constant. Every line ends in a newline and the tests hold each line to 80 columns, so
// wording changes must keep that width.
std::string CommandLineUsage(uint64_t descriptorLimit, unsigned serverThreads) {
  // Computed here only to print them; ParseCommandLine leaves maxConnections and maxOpenFiles at 0
  // when they are not given.
  const DescriptorShares shares = DefaultDescriptorShares(descriptorLimit, serverThreads);
  const auto number = [](uint64_t n) { return std::to_string(n); };
  std::string usage =
      "usage: queueserver [--headless] [--port N] [--bind ADDR] [--dir DIR]\n"
      "                   [--max-header-bytes N] [--idle-timeout SECONDS] [--threads N]\n"
      "                   [--max-connections N] [--max-open-files N] [--fsync MODE]\n"
      "                   [--body-data [--max-body-bytes N]] [--auth-token-file FILE]\n"
      "                   [--max-deliveries N] [--max-in-flight N]\n"
      "                   [--max-queue-messages N] [--min-free-disk SIZE]\n"
      "                   [--admin ADDR:PORT] [--log-level LEVEL] [--log-requests]\n"
      "       queueserver --help | --version\n"
      "  --headless            serve at once, without the window\n";
  usage += "  --port N              TCP port, 0-65535 (default " + number(kDefaultPort);
  usage += "; 0 picks a free port)\n";
  usage += "  --bind ADDR           address to listen on (default ";
  usage += kDefaultBind;
  usage += ")\n";
  usage +=
      "  --dir DIR             directory of data/ and conf/ (default: the\n"
      "                        directory holding the program)\n"
      "  --max-header-bytes N  limit of request line + headers, at least 8192\n";
  usage += "                        (default " + number(kDefaultMaxHeaderBytes) + ")\n";
  usage += "  --idle-timeout S      close connections idle for S seconds, 1-3600\n";
  usage += "                        (default " + number(kDefaultIdleTimeoutSeconds) + ")\n";
  // The range printed comes from kMaxServerThreads, the same limit ParseCommandLine checks.
  usage += "  --threads N           request threads, 1-" + number(kMaxServerThreads);
  usage += " (default: one per\n";
  usage += "                        hardware thread)\n";
  usage += "  --max-connections N   connections served at once, at least 1; more wait\n";
  usage += "                        to be accepted (default " + number(shares.maxConnections);
  usage += ")\n";
  usage += "  --max-open-files N    segment files kept open at once, at least 1\n";
  usage += "                        (default " + number(shares.maxOpenFiles) + ")\n";
  usage +=
      "  --fsync MODE          when data reaches the disk: always (a put or del is\n"
      "                        answered once it is on disk), everysec (synced once a\n"
      "                        second; a power cut loses at most about the last\n"
      "                        second), no (the page cache decides) (default everysec)\n"
      "  --body-data           read request bodies (Content-Length or chunked); a put\n"
      "                        with a body stores the body as its message\n"
      "  --max-body-bytes N    largest body read with --body-data, 1-1073741824;\n";
  usage += "                        a larger one gets 413 (default " +
           number(kDefaultMaxBodyBytes) + "). A put\n";
  usage +=
      "                        stores a body only if its stored line (\\, CR, LF and\n"
      "                        other control bytes escaped, each up to 4 bytes)\n";
  // The body figures come from queue/segment_lines.h, so the text tracks the stored line size
  // instead of repeating numbers.
  usage += "                        fits " + number(kMaxMessageLineBytes) +
           " bytes: every body up to " + number(kMaxBodyBytesAlwaysStored) + "\n";
  usage += "                        bytes does; one with nothing to escape, up to\n";
  usage += "                        " + number(kMaxMessageLineBytes - 1) +
           "; a longer one is refused (state 0)\n";
  usage +=
      "  --auth-token-file FILE\n"
      "                        serve only requests that show the secret held in FILE\n"
      "                        (one line, mode 600 or stricter) as \"Authorization:\n"
      "                        Bearer SECRET\" or as an auth=SECRET pair in the path\n"
      "  --max-deliveries N    a leased message handed out N times moves to the queue\n"
      "                        NAME:dead when due again, 0-1000000 (default 0: never)\n"
      "  --max-in-flight N     leased messages not yet settled per queue, at least 1\n";
  usage += "                        (default " + number(kDefaultMaxInFlight) + ")\n";
  usage +=
      "  --max-queue-messages N\n"
      "                        messages waiting per queue at most; a put past it is\n"
      "                        refused (state 0) and stores nothing (default 0: no cap)\n";
  usage +=
      "  --min-free-disk SIZE  refuse puts (state 0) while the data's file system has\n"
      "                        less free space: bytes with K, M, G or T (powers of\n"
      "                        1024), a percentage of the file system (5%), or 0 for\n"
      "                        off (default: 1% of it or 1G, whichever is smaller)\n";
  usage +=
      "  --admin ADDR:PORT     serve /metrics, /queues and /healthz there (off)\n"
      "  --log-level LEVEL     error, warning, info or debug: the least a line on\n"
      "                        stderr must be (default info)\n"
      "  --log-requests        one line on stderr for each request (off)\n"
      "  --help                show this text\n"
      "  --version             show the version\n"
      "The defaults of --max-connections and --max-open-files derive from the\n"
      "limit of open descriptors, raised to its hard limit at start (";
  usage += number(descriptorLimit) + " here):\n";
  // The sentence describes the split; the figures printed in it come from ReservedDescriptors and
  // kAdminDescriptors.
  usage += "a quarter of what remains after " + number(ReservedDescriptors(serverThreads));
  usage += " kept for the server itself\n(" + number(kAdminDescriptors);
  usage += " more with --admin) goes to connections, the rest to open files.\n";
  return usage;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  bool maxBodyBytesGiven = false;
  // The loop ends at the first error, so `error` holds the reason for the earliest bad argument
  // and later arguments are not looked at.
  for (int i = 1; i < argc && line.error.empty(); ++i) {
    // A null entry is read as an empty argument, which then fails as unknown.
    std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    // Only an argument starting with "--" is split, at its first '=', so "--dir=/tmp/a=b" gives
    // the value "/tmp/a=b"; "--port=" sets hasValue with an empty value, which each branch below
    // refuses.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // `flag` is the name without any "=value", so messages read "--port: ..." in both forms.
    const std::string flag(name);
    auto bad = [&](std::string_view why) { line.error = flag + ": " + std::string(why); };

    // Switches: any "=value" is an error rather than ignored, so "--headless=1" fails; --help and
    // --version only set a field, and parsing goes on.
    if (name == "--headless" || name == "--help" || name == "--version" ||
        name == "--log-requests" || name == "--body-data") {
      if (hasValue) {
        bad("takes no value");
      } else if (name == "--log-requests") {
        line.logRequests = true;
      } else if (name == "--headless") {
        line.headless = true;
      } else if (name == "--body-data") {
        line.bodyData = true;
      } else if (name == "--help") {
        line.help = true;
      } else {
        line.version = true;
      }
      continue;
    }
    // Every flag that takes a value must be listed here and also given a branch below; a name
    // listed here without its own branch falls through to the final else and sets `dir`.
    if (name != "--port" && name != "--bind" && name != "--dir" && name != "--max-header-bytes" &&
        name != "--idle-timeout" && name != "--threads" && name != "--max-connections" && name != "--max-open-files" &&
        name != "--fsync" && name != "--log-level" && name != "--admin" &&
        name != "--max-body-bytes" && name != "--auth-token-file" &&
        name != "--max-deliveries" && name != "--max-in-flight" &&
        name != "--max-queue-messages" && name != "--min-free-disk") {
      // The message shows the whole argument, value included; words without two dashes such as
      // "headless" or "-p" end here too.
      line.error = "unknown argument: " + std::string(arg);
      continue;
    }
    if (!hasValue) {
      // The next argument is taken as the value whatever it looks like, so "--dir --headless" sets
      // dir to "--headless".
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        bad("needs a value");
        continue;
      }
      // `++i` consumes the value so the loop does not read it again as a flag.
      value = argv[++i];
    }
    // Each value flag overwrites its field, so when a flag is repeated the last good value wins.
    uint64_t number = 0;
    if (name == "--port") {
      if (ParseNumber(value, 0, 65535, &number)) {
        // The range check makes these narrowing casts exact.
        line.port = static_cast<uint16_t>(number);
      } else {
        bad("not a port number (0-65535): " + std::string(value));
      }
    } else if (name == "--max-header-bytes") {
      if (ParseNumber(value, 8192, UINT32_MAX, &number)) {
        line.maxHeaderBytes = static_cast<std::size_t>(number);
      } else {
        bad("not a number from 8192 to 4294967295: " + std::string(value));
      }
    } else if (name == "--idle-timeout") {
      if (ParseNumber(value, 1, 3600, &number)) {
        line.idleTimeoutSeconds = static_cast<int>(number);
      } else {
        bad("not a number of seconds from 1 to 3600: " + std::string(value));
      }
    } else if (name == "--threads") {
      if (ParseNumber(value, 1, kMaxServerThreads, &number)) {
        line.threads = static_cast<unsigned>(number);
      } else {
        bad("not a number from 1 to " + std::to_string(kMaxServerThreads) + ": " +
            std::string(value));
      }
    } else if (name == "--max-connections" || name == "--max-open-files") {
      if (ParseNumber(value, 1, UINT32_MAX, &number)) {
        (name == "--max-connections" ? line.maxConnections : line.maxOpenFiles) =
            static_cast<std::size_t>(number);
      } else {
        bad("not a number from 1 to 4294967295: " + std::string(value));
      }
    } else if (name == "--max-deliveries") {
      if (ParseNumber(value, 0, 1000000, &number)) {
        line.maxDeliveries = static_cast<uint32_t>(number);
      } else {
        bad("not a number from 0 to 1000000: " + std::string(value));
      }
    } else if (name == "--max-in-flight") {
      if (ParseNumber(value, 1, 100000000, &number)) {
        line.maxInFlight = static_cast<std::size_t>(number);
      } else {
        bad("not a number from 1 to 100000000: " + std::string(value));
      }
    } else if (name == "--max-queue-messages") {
      if (ParseNumber(value, 0, 1000000000000000, &number)) {
        line.maxQueueMessages = number;
      } else {
        bad("not a number from 0 to 1000000000000000: " + std::string(value));
      }
    } else if (name == "--min-free-disk") {
      // On failure minFreeDisk keeps its default and `error` is set.
      if (!ParseMinFreeDisk(value, &line.minFreeDisk)) {
        bad("not 0, a size in bytes (with K, M, G or T) or a percentage (5%): " +
            std::string(value));
      }
    } else if (name == "--admin") {
      // Only emptiness is checked; ADDR:PORT is not split or validated here.
      if (value.empty()) {
        bad("needs a value");
      } else {
        line.admin = value;
      }
    } else if (name == "--log-level") {
      // Words match exactly, so "Always" or "INFO" are refused.
      if (value == "error" || value == "warning" || value == "info" || value == "debug") {
        line.logLevel = value;
      } else {
        bad("not error, warning, info or debug: " + std::string(value));
      }
    } else if (name == "--max-body-bytes") {
      if (ParseNumber(value, 1, kMaxMaxBodyBytes, &number)) {
        line.maxBodyBytes = static_cast<std::size_t>(number);
        // Remembered so the pairing with --body-data can be checked after the loop, whatever order
        // the two flags come in.
        maxBodyBytesGiven = true;
      } else {
        bad("not a number from 1 to " + std::to_string(kMaxMaxBodyBytes) + ": " +
            std::string(value));
      }
    } else if (name == "--fsync") {
      if (value == "always" || value == "everysec" || value == "no") {
        line.fsync = value;
      } else {
        bad("not always, everysec or no: " + std::string(value));
      }
    } else if (value.empty()) {
      bad("needs a value");
    } else if (name == "--bind") {
      line.bind = value;
    } else if (name == "--auth-token-file") {
      line.authTokenFile = value;
    } else {
      // By elimination this is --dir.
      line.dir = value;
    }
  }
  // A limit on bodies that are not read would silently do nothing.
  if (line.error.empty() && maxBodyBytesGiven && !line.bodyData) {
    // Set only when no earlier error exists, so the first reason is kept; being after the loop,
    // "--max-body-bytes N --body-data" is accepted.
    line.error = "--max-body-bytes: only together with --body-data";
  }
  return line;
}

}  // namespace qs
