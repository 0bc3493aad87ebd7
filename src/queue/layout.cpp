/*
 * Builds every path the queue engine uses from a run directory, maps a message position onto a
 * segment file and a line in it, and reads segment file names back. The path helpers nest, so each
 * path starts with DataDirectory or ConfDirectory: SegmentPath calls QueueDirectory, which calls
 * DataDirectory. Names are checked byte by byte by IsUsableQueueName before a QueueName can exist,
 * so the queue path helpers only ever receive names that passed it.
 */
#include "queue/layout.h"

#include <charconv>
#include <limits>

#include "support/texts.h"

namespace qs {

int64_t AdvancePosition(int64_t p) {
  // Signed overflow is undefined, so the largest position is returned unchanged instead of
  // wrapping to a negative one.
  return p == std::numeric_limits<int64_t>::max() ? p : p + 1;
}

int32_t SegmentIndex(int64_t p) {
  // Going through uint32_t keeps the low 32 bits of the quotient. For example, 250250 gives 2,
  // while 2^53+1 gives 90071992547, which does not fit and reads back as -122320669.
  return static_cast<int32_t>(static_cast<uint32_t>(p / SEGMENT_CAPACITY));
}

int32_t SegmentOffset(int64_t p) {
  // C++ remainders take the sign of p. For example, 250250 gives 50250 and 99999 gives 99999.
  return static_cast<int32_t>(p % SEGMENT_CAPACITY);
}

std::string DataDirectory(const std::string& runDir) { return runDir + "/data"; }

std::string ConfDirectory(const std::string& runDir) { return runDir + "/conf"; }

std::string QueueDirectory(const std::string& runDir, const QueueName& name) {
  std::string path = DataDirectory(runDir);
  path += '/';
  path += name.Text();
  return path;
}

std::string RemovalDirectory(const std::string& runDir, uint64_t n) {
  std::string path = DataDirectory(runDir);
  path += '/';
  path += kRemovalPrefix;
  path += std::to_string(n);
  return path;
}

std::string SegmentFileName(int64_t index) {
  return std::to_string(index) + ".txt";
}

std::string SegmentPathIn(const std::string& queueDir, int64_t index) {
  std::string path = queueDir;
  path += '/';
  path += SegmentFileName(index);
  return path;
}

std::string SegmentPath(const std::string& runDir, const QueueName& name, int64_t index) {
  return SegmentPathIn(QueueDirectory(runDir, name), index);
}

std::string StateFilePath(const std::string& runDir) {
  return ConfDirectory(runDir) + "/队列记忆.txt";
}

std::string LegacyStateFilePath(const std::string& runDir) {
  std::string path = ConfDirectory(runDir);
  path += '/';
  path += texts::kStateFileName;
  return path;
}

std::string DataLockPath(const std::string& runDir) {
  return DataDirectory(runDir) + "/.lock";
}

bool ParseSegmentFileName(std::string_view fileName, int32_t* index) {
  constexpr std::string_view kSuffix = ".txt";
  // A bare ".txt" is refused by the size test, so the digits below are never empty.
  if (fileName.size() <= kSuffix.size() ||
      fileName.substr(fileName.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view digits = fileName.substr(0, fileName.size() - kSuffix.size());
  // With no leading zeros, each index has exactly one file name; "0.txt" itself passes because its
  // digits have length 1.
  if (digits.size() > 1 && digits[0] == '0') return false;
  int32_t value = 0;
  // from_chars refuses "+1" and out-of-range text such as "2147483648". It parses "-1", which the
  // value < 0 test then refuses. The end pointer check refuses trailing bytes, as in "1 ".
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0) {
    return false;
  }
  *index = value;
  // *index is written only on success.
  return true;
}

std::string_view StateKindName(StateKind kind) {
  switch (kind) {
    case StateKind::kLock: return texts::kKindLock;
    case StateKind::kPutPosition: return texts::kKindPutPosition;
    case StateKind::kGetPosition: return texts::kKindGetPosition;
    case StateKind::kWriteHandle: return texts::kKindWriteHandle;
    case StateKind::kReadHandle: return texts::kKindReadHandle;
  }
  // This line is reached only for a value outside the five enumerators, and gives an empty view.
  return {};
}

bool IsUsableQueueName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  // Together with the first and last byte tests, this leaves no empty piece between dots.
  if (name.find("..") != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // The file system splits at every "/" byte, whatever precedes it.
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
    // A lead byte and the next byte form one character. A "[" or "]" as that trail byte is
    // allowed, as in "\x81[", but a trail "/" or control byte is still refused.
    if (IsLeadByte(name[i])) {
      // A lead byte as the last byte has no trail, and the loop ends after the skip.
      if (i + 1 < name.size()) {
        auto trail = static_cast<unsigned char>(name[i + 1]);
        if (trail == '/' || trail < 0x20 || trail == 0x7F) return false;
      }
      ++i;  // the trail byte belongs to this character
      continue;
    }
    // Brackets are refused only when they stand alone, not when they are the trail byte of a
    // double-byte character.
    if (c == '[' || c == ']') return false;
  }
  return true;
}

std::optional<QueueName> QueueName::Check(std::string_view text) {
  // The constructor is private, so this check is the only way to get a QueueName.
  if (!IsUsableQueueName(text)) return std::nullopt;
  return QueueName(text);
}

}  // namespace qs
