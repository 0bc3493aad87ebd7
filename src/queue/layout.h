// Where a queue's files lie, how positions map onto segment files, and the
// state-table keys that hold a queue's positions, open files and lock. All
// path and file-name rules of the queue engine live here.
//
// A queue named N lives in RUN/data/N/ as segment files 0.txt, 1.txt, ...
// of SEGMENT_CAPACITY lines each; the message at position p is line
// SegmentOffset(p) of file SegmentIndex(p). Each line is the message, "|",
// its position in decimal, CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "support/gbk.h"

namespace qs {

inline constexpr int64_t SEGMENT_CAPACITY = 100000;

// The position after p. Exact integer arithmetic (a floating-point step
// would stop advancing past 2^53 and hand one position out twice); stays at
// the largest value instead of wrapping.
int64_t AdvancePosition(int64_t p);

// p / SEGMENT_CAPACITY truncated toward zero, low 32 bits; and the remainder,
// with the sign of p. Segment changes are decided by these alone.
int32_t SegmentIndex(int64_t p);
int32_t SegmentOffset(int64_t p);

// Whether a queue name can be used at all: it must stay inside its own
// directory under data/ and form clean keys in the state file. Refused: the
// empty name, names longer than 255 bytes, names starting or ending with "."
// or holding "..", any "/" byte, control bytes (below 0x20, and 0x7F), and
// the characters "[" and "]" (a byte of 0x80 or above and the one after it
// are one double-byte character and never count as these).
bool IsUsableQueueName(std::string_view name);

// A queue name that IsUsableQueueName accepted. Paths are formed only from
// these, so no unchecked text can reach the file system.
class QueueName {
 public:
  // The checked name, or nothing when the text is refused.
  static std::optional<QueueName> Check(std::string_view text);
  const std::string& Text() const { return text_; }

 private:
  explicit QueueName(std::string_view text) : text_(text) {}
  std::string text_;
};

// Calls fn(prefix) for every proper prefix of the name that ends before one
// of its separating dots ("a" and "a.b" for "a.b.c"): the queues whose keys
// would nest above this one in the state file. A "." that is the second
// byte of a double-byte character separates nothing.
template <typename Fn>
void ForEachDottedPrefix(std::string_view name, Fn&& fn) {
  for (size_t i = 0; i < name.size(); i += CharLengthAt(name, i)) {
    if (name[i] == '.') fn(name.substr(0, i));
  }
}

// Paths, all beginning with the run directory (no trailing "/").
std::string DataDirectory(const std::string& runDir);   // RUN/data
std::string ConfDirectory(const std::string& runDir);   // RUN/conf
std::string QueueDirectory(const std::string& runDir, const QueueName& name);
// Where a deleted queue's directory is moved before it is emptied:
// RUN/data/.removing-N. A queue name never begins with ".", so no queue can
// be made there.
std::string RemovalDirectory(const std::string& runDir, uint64_t n);
inline constexpr std::string_view kRemovalPrefix = ".removing-";
std::string SegmentPath(const std::string& runDir, const QueueName& name, int64_t index);
// The segment file `index` inside a queue directory.
std::string SegmentPathIn(const std::string& queueDir, int64_t index);
// RUN/conf/队列记忆.txt, the file name in UTF-8 so that it reads correctly
// in a terminal; the content is GBK.
std::string StateFilePath(const std::string& runDir);
// The same file under its GBK-encoded name, as earlier versions wrote it;
// taken over at start-up when it is the only one there.
std::string LegacyStateFilePath(const std::string& runDir);
std::string DataLockPath(const std::string& runDir);    // RUN/data/.lock

// "k.txt" for a segment index k.
std::string SegmentFileName(int64_t index);

// Reads a segment file name back: "0.txt", "17.txt" give their index;
// leading zeros, signs, other endings and out-of-range numbers give false.
bool ParseSegmentFileName(std::string_view fileName, int32_t* index);

// The five kinds of entry a queue has in the state file's layout: the two
// positions, and three kinds that named a process's own locks and open files
// (earlier versions wrote them; they are dropped when a file is loaded).
enum class StateKind { kLock, kPutPosition, kGetPosition, kWriteHandle, kReadHandle };

// The top-level key of a kind ("入队位置" and so on, GBK bytes).
std::string_view StateKindName(StateKind kind);

}  // namespace qs
