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
#include <string_view>

namespace qs {

class KeyValueTable;

inline constexpr int64_t SEGMENT_CAPACITY = 100000;

// The position after p. Exact integer arithmetic (a floating-point step
// would stop advancing past 2^53 and hand one position out twice); stays at
// the largest value instead of wrapping.
int64_t AdvancePosition(int64_t p);

// p / SEGMENT_CAPACITY truncated toward zero, low 32 bits; and the remainder,
// with the sign of p. Segment changes are decided by these alone.
int32_t SegmentIndex(int64_t p);
int32_t SegmentOffset(int64_t p);

// Paths, all beginning with the run directory (no trailing "/").
std::string DataDirectory(const std::string& runDir);   // RUN/data
std::string ConfDirectory(const std::string& runDir);   // RUN/conf
std::string QueueDirectory(const std::string& runDir, std::string_view name);
std::string SegmentPath(const std::string& runDir, std::string_view name,
                        int64_t index);
std::string StateFilePath(const std::string& runDir);   // RUN/conf/队列记忆.txt
std::string DataLockPath(const std::string& runDir);    // RUN/data/.lock

// "k.txt" for a segment index k.
std::string SegmentFileName(int64_t index);

// Reads a segment file name back: "0.txt", "17.txt" give their index;
// leading zeros, signs, other endings and out-of-range numbers give false.
bool ParseSegmentFileName(std::string_view fileName, int32_t* index);

// The five kinds of state entry a queue has.
enum class StateKind { kLock, kPutPosition, kGetPosition, kWriteHandle, kReadHandle };
inline constexpr StateKind kAllStateKinds[] = {
    StateKind::kLock, StateKind::kPutPosition, StateKind::kGetPosition,
    StateKind::kWriteHandle, StateKind::kReadHandle};

// The top-level key of a kind ("入队位置" and so on, GBK bytes).
std::string_view StateKindName(StateKind kind);

// "//" + kind + "." + name: the path key of a queue's entry.
std::string StateKey(StateKind kind, std::string_view name);

// Whether a queue name can be used at all: it must stay inside its own
// directory under data/ and form clean key paths. Refused: the empty name,
// names longer than 255 bytes, names starting or ending with "." or holding
// "..", any "/" byte, control bytes (below 0x20, and 0x7F), and the
// characters "[" and "]" (a byte of 0x80 or above and the one after it are
// one double-byte character and never count as these).
bool IsUsableQueueName(std::string_view name);

// Whether the name's five key paths fit the state table as it is now: none
// of them may run through a number stored for a shorter name ("a.b" when
// "a" is a queue) or land on the object of longer names ("a" when "a.b" is
// a queue). Safe to call without any lock.
bool NameFitsStateTable(const KeyValueTable& state, std::string_view name);

}  // namespace qs
