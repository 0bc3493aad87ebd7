// The program's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/free_space.h"
#include "support/defaults.h"

namespace qs {

// Unsettled leased messages per queue unless --max-in-flight says otherwise.
inline constexpr std::size_t kDefaultMaxInFlight = 10000;

// The most request threads --threads accepts.
inline constexpr unsigned kMaxServerThreads = 256;

struct CommandLine {
  bool headless = false;  // serve at once, without the window
  std::string bind{kDefaultBind};
  uint16_t port = kDefaultPort;
  std::string dir;  // empty: the directory holding the executable
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;  // request line + headers
  int idleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
  // Request threads of the queue port; 0 when not given: one per hardware
  // thread (DefaultServerThreads).
  unsigned threads = 0;
  // 0 when not given: derived from the descriptor limit (DefaultDescriptorShares).
  std::size_t maxConnections = 0;
  std::size_t maxOpenFiles = 0;
  std::string fsync = "everysec";  // always, everysec or no
  std::string logLevel = "info";   // error, warning, info or debug
  bool logRequests = false;        // one log line per request
  std::string admin;               // "ADDR:PORT" of the admin listener; empty: none
  // Read request bodies and let a put store its body (--body-data), up to
  // maxBodyBytes each (--max-body-bytes, only together with --body-data).
  bool bodyData = false;
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  // Leased gets: a message delivered this often moves to its dead-letter
  // queue when due again (0: never); unsettled leased messages per queue.
  uint32_t maxDeliveries = 0;
  std::size_t maxInFlight = kDefaultMaxInFlight;
  // Messages waiting per queue at most (0: no cap).
  uint64_t maxQueueMessages = 0;
  // Puts are refused while the data's file system has less free space.
  MinFreeDisk minFreeDisk;
  // The file holding the secret every request must show; empty: none.
  std::string authTokenFile;
  bool help = false;
  bool version = false;
  std::string error;  // one line; empty when the command line is good
};

// Reads the flags --headless, --port N, --bind ADDR, --dir DIR,
// --max-header-bytes N, --idle-timeout SECONDS, --threads N, --max-connections N,
// --max-open-files N, --fsync MODE, --body-data, --max-body-bytes N,
// --auth-token-file FILE, --max-deliveries N, --max-in-flight N,
// --max-queue-messages N, --min-free-disk SIZE,
// --admin ADDR:PORT, --log-level LEVEL,
// --log-requests, --help and --version; a flag that takes a value
// accepts it as the next argument or after "=". Returns the settings; on an
// unknown flag, a missing value or a bad number the result's `error` holds a
// one-line reason (the other fields are then not to be used). Cannot fail
// otherwise.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// A --min-free-disk value: "0" (off), a number of bytes with an optional
// K, M, G or T (powers of 1024), or a percentage of the file system from
// 0 to 100 with up to six decimals ("5%", "0.5%"; "0%" is off too). False
// for anything else, or past 2^62 bytes.
bool ParseMinFreeDisk(std::string_view text, MinFreeDisk* value);

// The text --help prints, several lines ending in a newline. It shows the
// defaults of --max-connections and --max-open-files as derived from
// `descriptorLimit` (the soft RLIMIT_NOFILE in effect) for `serverThreads`
// server threads.
std::string CommandLineUsage(uint64_t descriptorLimit, unsigned serverThreads);

}  // namespace qs
