#include "queue/segment_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qs {

std::optional<int64_t> ParseLinePosition(std::string_view line) {
  const size_t bar = line.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view digits = line.substr(bar + 1);
  // Plain digits only: from_chars would also take a sign ("-0").
  if (digits.empty() || digits[0] < '0' || digits[0] > '9' ||
      (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  int64_t position = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
  if (ec != std::errc() || end != digits.data() + digits.size() || position < 0) {
    return std::nullopt;
  }
  return position;
}

std::string EncodeBodyLine(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(body.size() + 16);
  line += '=';
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xF];
    } else {
      line += ch;
    }
  }
  return line;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string DecodeStoredLine(std::string_view line) {
  const size_t bar = line.rfind('|');
  if (line.empty() || line[0] != '=' || bar == std::string_view::npos) return std::string(line);
  std::string data;
  data.reserve(line.size());
  for (size_t i = 1; i < bar; ++i) {
    const char c = line[i];
    if (c != '\\' || i + 1 >= bar) {
      data += c;
      continue;
    }
    const char next = line[i + 1];
    if (next == '\\') {
      data += '\\';
      ++i;
    } else if (next == 'r') {
      data += '\r';
      ++i;
    } else if (next == 'n') {
      data += '\n';
      ++i;
    } else if (next == 'x' && i + 3 < bar && HexValue(line[i + 2]) >= 0 &&
               HexValue(line[i + 3]) >= 0) {
      data += static_cast<char>(HexValue(line[i + 2]) * 16 + HexValue(line[i + 3]));
      i += 3;
    } else {
      data += c;
    }
  }
  data.append(line.substr(bar));
  return data;
}

namespace {

// Below this many bytes between the bounds the search stops: reading that
// far forward costs no more than a few more probes would.
constexpr int64_t kLinearWindow = 64 * 1024;
// One probe reads this much: enough to find the next line start and hold
// that whole line in the common case.
constexpr size_t kProbeBytes = 16 * 1024;

ssize_t ReadAt(int fd, char* data, size_t size, int64_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, data, size, offset);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The first line start at or after `from` (just after an LF at from - 1 or
// later) and the position its line carries. False when no whole line starts
// and ends within one probe, or on a read error (*failed set).
bool ProbeLine(int fd, int64_t from, char* block, int64_t* start,
               std::optional<int64_t>* position, bool* failed) {
  const int64_t at = from > 0 ? from - 1 : 0;
  const ssize_t got = ReadAt(fd, block, kProbeBytes, at);
  if (got < 0) {
    *failed = true;
    return false;
  }
  const char* data = block;
  size_t size = static_cast<size_t>(got);
  size_t begin = 0;
  if (from > 0) {
    const void* lf = std::memchr(data, '\n', size);
    if (lf == nullptr) return false;
    begin = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
  }
  const void* end = std::memchr(data + begin, '\n', size - begin);
  if (end == nullptr) return false;
  std::string_view line(data + begin, static_cast<size_t>(static_cast<const char*>(end) - data) - begin);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  *start = at + static_cast<int64_t>(begin);
  *position = ParseLinePosition(line);
  return true;
}

}  // namespace

int64_t FindReadStart(const std::string& path, int64_t position) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  // lo is always a line start whose line is older than `position` (or the
  // start of the file), so the wanted line lies at or after it.
  int64_t lo = 0;
  int64_t hi = st.st_size;
  char block[kProbeBytes];
  bool failed = false;
  while (hi - lo > kLinearWindow && !failed) {
    const int64_t mid = lo + (hi - lo) / 2;
    int64_t start = 0;
    std::optional<int64_t> found;
    if (ProbeLine(fd, mid, block, &start, &found, &failed) && start < hi && found &&
        *found < position) {
      lo = start;
    } else {
      hi = mid;
    }
  }
  ::close(fd);
  return failed ? -1 : lo;
}

}  // namespace qs
