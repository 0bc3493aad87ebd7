// Keeps the number of open segment files (descriptors: a queue's reader and
// writer on the same segment share one) under a cap. Queues open their
// segment files on demand; when the cap is reached, the files of a queue
// not used for a while (whose lock is free at that moment) are closed: the
// open queues form a ring swept from its oldest end, and a queue used since
// the sweep last passed it is given another round (the "clock" scheme, so
// that marking a queue as used costs no shared lock). A
// queue keeps its reader's byte offset while its files are closed, so
// opening again later costs one open.
#pragma once

#include <cstddef>
#include <mutex>

#include "queue/queue_index.h"

namespace qs {

class OpenSegments {
 public:
  explicit OpenSegments(std::size_t cap) : cap_(cap < 2 ? 2 : cap) {}

  // All calls below are made with `record.mutex` held by the caller.

  // Makes room for one more open file: closes the files of queues not used
  // since the sweep last passed them, never the caller's own, until the
  // count is below the cap or no other queue can give any up right now
  // (its lock is busy).
  void MakeRoom(QueueRecord& record);

  // Counts a file the record opened (when it took a descriptor of its own
  // rather than sharing one), and marks the record as used now.
  void Opened(QueueRecord& record, bool newDescriptor);

  // Closes a handle the record opened but does not keep, and counts it.
  void Discard(QueueRecord& record, FileHandle handle);

  // Marks the record as used since the last sweep, so that it keeps its
  // files through the next one.
  void Touch(QueueRecord& record);

  // Closes the record's writer / reader / both, if open, and counts them.
  void CloseWriter(QueueRecord& record);
  void CloseReader(QueueRecord& record);
  void CloseAll(QueueRecord& record);

  std::size_t OpenCount() const;
  std::size_t Cap() const { return cap_; }

 private:
  void Unlink(QueueRecord& record);       // mutex_ held
  void LinkNewest(QueueRecord& record);   // mutex_ held
  // Closes one of the record's handles and counts it; mutex_ not held.
  void Close(QueueRecord& record, FileHandle QueueRecord::*handle);

  const std::size_t cap_;
  mutable std::mutex mutex_;  // guards everything below and the records' links
  std::size_t open_ = 0;
  std::size_t listed_ = 0;  // records on the list
  QueueRecord* newest_ = nullptr;
  QueueRecord* oldest_ = nullptr;
};

}  // namespace qs
