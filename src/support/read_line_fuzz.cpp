// ReadLine over any file content, the bytes placed anywhere around the edge
// of the read-ahead block: every line is what a single scan of the whole
// file finds, no line holds an LF, and reading stops advancing within as many
// reads as the file has bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/files.h"
#include "support/fuzz_check.h"
#include "support/gbk.h"

namespace {

bool IsStopByte(char c) { return c == '\0' || c == '\x1A'; }

// Writes the bytes to a new temporary file; returns its path, or "" when the
// file could not be made.
std::string WriteTemporaryFile(const std::string& bytes) {
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qs-read-line-fuzz-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return std::string();
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  if (!written) {
    unlink(path.c_str());
    return std::string();
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Optionally one long line first, so the fuzzed bytes straddle the edge of
  // the first read-ahead block.
  std::string bytes;
  if (input.ConsumeBool()) {
    const std::size_t before = input.ConsumeIntegralInRange<std::size_t>(1, 64);
    bytes.assign(qs::kReadAheadBytes - before, 'p');
    bytes.back() = '\n';
  }
  bytes += input.ConsumeRemainingBytesAsString();

  const std::string path = WriteTemporaryFile(bytes);
  if (path.empty()) return 0;
  const qs::FileHandle h = qs::OpenFile(path);
  QS_FUZZ_CHECK(h > 0);

  const std::string_view file(bytes);
  std::size_t at = 0;  // where the next line begins
  bool stopped = false;
  for (std::size_t reads = 0; !stopped; ++reads) {
    QS_FUZZ_CHECK(reads <= file.size());
    const std::string line = qs::ReadLine(h);
    QS_FUZZ_CHECK(line.find('\n') == std::string::npos);

    // A single scan: the line runs to the first LF, or to the first NUL or
    // 0x1A that begins a character, or to the end of the file.
    const std::string_view rest = file.substr(at);
    const std::size_t lf = rest.find('\n');
    const std::string_view upToLf = rest.substr(0, lf);
    const std::size_t stop = qs::FindSingleByteChar(upToLf, 0, IsStopByte);
    std::string_view expected = upToLf.substr(0, stop);
    if (!expected.empty() && expected.back() == '\r') expected.remove_suffix(1);
    QS_FUZZ_CHECK(line == expected);

    if (stop >= upToLf.size() && lf != std::string_view::npos) {
      at += lf + 1;
    } else {
      stopped = true;
    }
  }
  // Stopped for good: the position stays on the NUL, 0x1A or end of file.
  QS_FUZZ_CHECK(qs::ReadLine(h).empty());
  QS_FUZZ_CHECK(qs::ReadLine(h).empty());

  qs::CloseFile(h);
  unlink(path.c_str());
  return 0;
}
