// The program's defaults, each in one place: the command line, the app and
// the server options take them from here. The limits on connections and on
// open segment files derive from the process's descriptor limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qs {

inline constexpr uint16_t kDefaultPort = 801;
inline constexpr std::string_view kDefaultBind = "0.0.0.0";
inline constexpr std::size_t kDefaultMaxHeaderBytes = 64 * 1024;  // request line + headers
inline constexpr int kDefaultIdleTimeoutSeconds = 30;
// The largest request body read when bodies are read (--body-data).
inline constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;

// Descriptors kept back from connections and segment files for the
// process's own use. The fixed part covers stdio (3), the listener, the data
// directory's lock file, the state file's temporary twin and its directory
// sync, directory syncs and creation in the queue engine, the window's
// display connection, signal pipe and font files, and transient opens by
// the C library (character set converters, /proc): about 20 at the most,
// doubled and more so that they never fail under full load. Each server
// thread has its own io_context, which holds an epoll descriptor, an
// eventfd to wake it and a timerfd.
inline constexpr uint64_t kReservedDescriptors = 48;
inline constexpr uint64_t kReservedDescriptorsPerServerThread = 3;

// The derived limits never go below these, however low the descriptor
// limit: with fewer the server would hardly serve at all.
inline constexpr uint64_t kMinDefaultMaxConnections = 16;
inline constexpr uint64_t kMinDefaultMaxOpenFiles = 16;

// The number of server threads when none is asked for: one per hardware
// thread, at least 1. Cannot fail.
unsigned DefaultServerThreads();

// kReservedDescriptors plus kReservedDescriptorsPerServerThread for each of
// `serverThreads`. Cannot fail.
uint64_t ReservedDescriptors(unsigned serverThreads);

struct DescriptorShares {
  uint64_t maxConnections;  // connections served at once
  uint64_t maxOpenFiles;    // segment files the queue engine keeps open
};

// Splits the descriptors under `descriptorLimit` that ReservedDescriptors
// leaves: a quarter (rounded down) to connections, the rest to open files,
// each at least its minimum above. Cannot fail.
DescriptorShares DefaultDescriptorShares(uint64_t descriptorLimit, unsigned serverThreads);

}  // namespace qs
