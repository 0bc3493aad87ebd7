#include "queue/segment_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes in `word` is zero.
constexpr bool HasZeroByte(uint64_t word) { return ((word - kOnes) & ~word & kHighBits) != 0; }

// Whether any of the eight bytes in `word` must be escaped in a body line:
// a control byte (below 0x20), 0x7F or "\\".
constexpr bool HasEscapedByte(uint64_t word) {
  return ((word - kOnes * 0x20) & ~word & kHighBits) != 0 || HasZeroByte(word ^ (kOnes * 0x7F)) ||
         HasZeroByte(word ^ (kOnes * '\\'));
}

constexpr bool IsEscaped(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; }

// How many bytes from `from` on need no escape. Tests eight bytes at a time:
// a body is mostly plain text, and a byte at a time would make encoding the
// larger part of a put.
size_t PlainRun(const char* from, const char* end) {
  const char* p = from;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (HasEscapedByte(word)) break;
    p += 8;
  }
  while (p < end && !IsEscaped(static_cast<unsigned char>(*p))) ++p;
  return static_cast<size_t>(p - from);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool AppendBodyLine(std::string* out, std::string_view body, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The line is "=" and at least every byte of the body.
  if (body.size() >= maxBytes) return false;
  std::string& line = *out;
  const size_t from = line.size();
  // Many lines in one buffer grow it as appends do.
  if (from == 0) line.reserve(std::min(body.size() + 16, maxBytes));
  line += '=';
  const char* p = body.data();
  const char* const end = p + body.size();
  for (;;) {
    const size_t run = PlainRun(p, end);
    line.append(p, run);
    p += run;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      line.append(escape, sizeof escape);
    }
    // Every byte still to come adds at least one.
    if (line.size() - from + static_cast<size_t>(end - p) > maxBytes) {
      line.resize(from);
      return false;
    }
  }
  return true;
}

std::string EncodeBodyLine(std::string_view body, size_t maxBytes) {
  std::string line;
  if (!AppendBodyLine(&line, body, maxBytes)) return std::string();
  return line;
}

std::string DecodeStoredLine(std::string_view line) {
  const size_t bar = line.rfind('|');
  if (line.empty() || line[0] != '=' || bar == std::string_view::npos) return std::string(line);
  std::string data;
  data.reserve(line.size());
  size_t i = 1;
  while (i < bar) {
    const void* found = std::memchr(line.data() + i, '\\', bar - i);
    const size_t escape =
        found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - line.data()) : bar;
    data.append(line.data() + i, escape - i);
    i = escape;
    if (i >= bar) break;
    if (i + 1 >= bar) {  // a lone "\\" at the end stays as it is
      data += '\\';
      ++i;
      continue;
    }
    const char next = line[i + 1];
    if (next == '\\') {
      data += '\\';
      i += 2;
    } else if (next == 'r') {
      data += '\r';
      i += 2;
    } else if (next == 'n') {
      data += '\n';
      i += 2;
    } else if (next == 'x' && i + 3 < bar && HexValue(line[i + 2]) >= 0 &&
               HexValue(line[i + 3]) >= 0) {
      data += static_cast<char>(HexValue(line[i + 2]) * 16 + HexValue(line[i + 3]));
      i += 4;
    } else {
      data += '\\';
      ++i;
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

LineLookup ReadLineOfPosition(const std::string& path, int64_t position, int64_t hint,
                              std::string* line, int64_t* start) {
  const int64_t from = hint >= 0 ? hint : FindReadStart(path, position);
  if (from < 0) return errno == ENOENT ? LineLookup::kMissing : LineLookup::kError;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LineLookup::kMissing : LineLookup::kError;
  LineLookup result = LineLookup::kMissing;
  std::string pending;  // a line begun in an earlier block
  int64_t pendingStart = from;
  int64_t offset = from;
  char block[64 * 1024];
  for (bool done = false; !done;) {
    const ssize_t n = ::pread(fd, block, sizeof block, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = LineLookup::kError;
      break;
    }
    if (n == 0) break;  // the end: no whole line of that position
    std::string_view rest(block, static_cast<size_t>(n));
    int64_t restStart = offset;
    offset += n;
    while (!done) {
      const size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        if (pending.size() + rest.size() > kMaxSegmentLineBytes) {
          result = LineLookup::kError;
          done = true;
          break;
        }
        pending.append(rest);
        break;
      }
      pending.append(rest.substr(0, lf));
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      const std::optional<int64_t> carried = ParseLinePosition(pending);
      if (carried && *carried == position) {
        *line = std::move(pending);
        *start = pendingStart;
        result = LineLookup::kFound;
        done = true;
      } else if (carried && *carried > position) {
        done = true;  // past it: the line is not there
      }
      pending.clear();
      restStart += static_cast<int64_t>(lf) + 1;
      pendingStart = restStart;
      rest.remove_prefix(lf + 1);
    }
  }
  ::close(fd);
  // A hint that led past the line (the file was written anew): look again.
  if (result == LineLookup::kMissing && hint > 0) {
    return ReadLineOfPosition(path, position, -1, line, start);
  }
  return result;
}

}  // namespace qs
