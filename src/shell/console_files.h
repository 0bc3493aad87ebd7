// The console's files (its page, style, script and the chart library),
// embedded in the program when it is built (src/shell/console/embed.cmake).
#pragma once

#include <cstddef>
#include <span>

namespace qs {

struct ConsoleFile {
  const char* path;         // as requested: "/", "/console.js", ...
  const char* contentType;
  const unsigned char* bytes;
  std::size_t size;
};

std::span<const ConsoleFile> ConsoleFiles();

}  // namespace qs
