// The state file: the compact JSON of every queue's positions, under the
// top-level keys "入队位置" (put positions) and "出队位置" (get positions),
// each an object keyed by queue name, where the dots of a name nest
// ("a.b" is member b of member a), and, for the queues that have one, under
// "预留位置" the bound below which positions may have been given out (see
// QueueRecord::reserved; a reader that knows only the first two keys loses
// nothing else). Content in GBK; no line end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_index.h"

namespace qs {

// One queue as a state file saved it.
struct SavedQueue {
  std::string name;
  int64_t put = 0;
  int64_t get = 0;
  int64_t reserved = -1;  // -1: none past the put position
};

// Reads the positions out of state-file text (up to its first NUL byte).
// False, with *queues empty, when the text is not one JSON object. Entries
// that are not whole numbers are skipped; negative positions read as 0; the
// kinds that named a process's own locks and open files are ignored.
// Cannot fail otherwise.
bool ParseStateText(std::string_view text, std::vector<SavedQueue>* queues);

// The state-file text of the given queues (any order; each name usable and
// none overlapping another). Cannot fail.
std::string StateText(std::vector<SavedQueue> queues);

// The state-file text of the index's queues now; without their bounds
// (for a graceful stop, when no put can come before the file is written).
// Cannot fail.
std::string StateTextOf(const QueueIndex& index, bool withBounds = true);

// Loads the state file into the index, making a record for every usable
// name that fits beside those before it. A missing, empty, unreadable or
// malformed file counts as no saved state. When only the file under its
// older GBK-encoded name exists, it is renamed to the current name first.
// Returns the number of queues loaded.
std::size_t LoadStateFile(const std::string& runDir, QueueIndex& index);

// Replaces the state file with the index's positions now, atomically (a
// crash leaves the old or the new file whole). False on failure; the old
// file then stays.
bool WriteStateFile(const std::string& runDir, const QueueIndex& index);

}  // namespace qs
