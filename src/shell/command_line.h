// The program's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qs {

struct CommandLine {
  bool headless = false;  // serve at once, without the window
  std::string bind = "0.0.0.0";
  uint16_t port = 801;
  std::string dir;  // empty: the directory holding the executable
  std::size_t maxHeaderBytes = 65536;  // request line + headers
  int idleTimeoutSeconds = 30;
  bool help = false;
  bool version = false;
  std::string error;  // one line; empty when the command line is good
};

// Reads the flags --headless, --port N, --bind ADDR, --dir DIR,
// --max-header-bytes N, --idle-timeout SECONDS, --help and --version; a flag
// that takes a value accepts it as the next argument or after "=". Returns
// the settings; on an unknown flag, a missing value or a bad number the
// result's `error` holds a one-line reason (the other fields are then not to
// be used). Cannot fail otherwise.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text --help prints, several lines ending in a newline.
std::string CommandLineUsage();

}  // namespace qs
