// ReadSegmentLine over any file content, read as it grows: the bytes are
// written in two parts, with the reader run to the end of the first before
// the second is appended, and may start just before the edge of the
// reader's 4 KiB block. Every line is what a single scan of the whole file
// finds (up to each LF, one CR before it dropped), with its start and end,
// and the reader stops at kEnd before bytes no LF has ended yet, without
// moving, within as many reads as the file has bytes.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/fuzz_check.h"

namespace {

// What ReadSegmentLine reads at once (files.cpp).
constexpr std::size_t kReaderBlock = 4096;

// Writes the bytes to a new temporary file; returns its path, or "" when the
// file could not be made.
std::string WriteTemporaryFile(const std::string& bytes) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                     "/qs-read-segment-line-fuzz-XXXXXX";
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

bool Append(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return written;
}

// Reads from `h` until kEnd, checking each line against `file` (the bytes
// on disk now); `at` is where the next line begins, and moves on.
void ReadToTheEnd(qs::FileHandle h, std::string_view file, std::size_t* at) {
  for (std::size_t reads = 0;; ++reads) {
    QS_FUZZ_CHECK(reads <= file.size());
    std::string line;
    int64_t start = -1;
    int64_t next = -1;
    const qs::LineRead got = qs::ReadSegmentLine(h, &line, &start, &next);
    const std::size_t lf = file.find('\n', *at);
    if (lf == std::string_view::npos) {
      QS_FUZZ_CHECK(got == qs::LineRead::kEnd);
      QS_FUZZ_CHECK(qs::Tell(h) == static_cast<int64_t>(*at));
      return;
    }
    QS_FUZZ_CHECK(got == qs::LineRead::kLine);
    std::string_view expected = file.substr(*at, lf - *at);
    if (!expected.empty() && expected.back() == '\r') expected.remove_suffix(1);
    QS_FUZZ_CHECK(line == expected);
    QS_FUZZ_CHECK(start == static_cast<int64_t>(*at));
    QS_FUZZ_CHECK(next == static_cast<int64_t>(lf + 1));
    QS_FUZZ_CHECK(qs::Tell(h) == next);
    *at = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Optionally one long line first, so the fuzzed bytes straddle the edge of
  // the reader's first block.
  std::string bytes;
  if (input.ConsumeBool()) {
    const std::size_t before = input.ConsumeIntegralInRange<std::size_t>(1, 64);
    bytes.assign(kReaderBlock - before, 'p');
    bytes.back() = '\n';
  }
  const auto split = input.ConsumeIntegral<uint16_t>();
  bytes += input.ConsumeRemainingBytesAsString();
  const std::size_t firstPart = split % (bytes.size() + 1);

  const std::string path = WriteTemporaryFile(bytes.substr(0, firstPart));
  if (path.empty()) return 0;
  const qs::FileHandle h = qs::OpenFile(path);
  QS_FUZZ_CHECK(h > 0);
  std::size_t at = 0;
  ReadToTheEnd(h, std::string_view(bytes).substr(0, firstPart), &at);
  if (Append(path, std::string_view(bytes).substr(firstPart))) ReadToTheEnd(h, bytes, &at);

  qs::CloseFile(h);
  unlink(path.c_str());
  return 0;
}
