#include "queue/open_segments.h"

namespace qs {

void OpenSegments::Unlink(QueueRecord& record) {
  if (!record.listed) return;
  if (record.newer != nullptr) {
    record.newer->older = record.older;
  } else {
    newest_ = record.older;
  }
  if (record.older != nullptr) {
    record.older->newer = record.newer;
  } else {
    oldest_ = record.newer;
  }
  record.newer = record.older = nullptr;
  record.listed = false;
  --listed_;
}

void OpenSegments::LinkNewest(QueueRecord& record) {
  record.older = newest_;
  record.newer = nullptr;
  if (newest_ != nullptr) newest_->newer = &record;
  newest_ = &record;
  if (oldest_ == nullptr) oldest_ = &record;
  record.listed = true;
  ++listed_;
}

void OpenSegments::Touch(QueueRecord& record) {
  // Only a mark on the record itself: a request takes no lock shared by
  // all queues and touches no other queue's record. The list is put in
  // order when room is made.
  if (!record.usedSinceSweep.load(std::memory_order_relaxed)) {
    record.usedSinceSweep.store(true, std::memory_order_relaxed);
  }
}

void OpenSegments::Opened(QueueRecord& record, bool newDescriptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (newDescriptor) ++open_;
  if (newest_ != &record) {
    Unlink(record);
    LinkNewest(record);
  }
}

void OpenSegments::MakeRoom(QueueRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // From the oldest end: a queue used since the sweep last passed it loses
  // its mark and goes to the newest end (a second chance); the first one
  // without a mark gives up its files. Records moved on come round again,
  // so the walk is bounded: a queue in use all the time cannot keep it
  // going for ever.
  std::size_t steps = 2 * listed_ + 1;
  QueueRecord* victim = oldest_;
  while (open_ >= cap_ && victim != nullptr && steps-- > 0) {
    QueueRecord* next = victim->newer;
    if (victim == &record) {
      victim = next;
      continue;
    }
    if (victim->usedSinceSweep.exchange(false, std::memory_order_relaxed)) {
      Unlink(*victim);
      LinkNewest(*victim);
      if (next == nullptr) next = victim;  // it was the only one left to try
      victim = next;
      continue;
    }
    // try_lock only: the caller holds its own record's lock, and waiting
    // for another one here could deadlock with a thread doing the same.
    if (victim->mutex.try_lock()) {
      for (FileHandle QueueRecord::*handle : {&QueueRecord::writeHandle, &QueueRecord::readHandle}) {
        if (victim->*handle != 0) {
          if (CloseFile(victim->*handle)) --open_;
          victim->*handle = 0;
        }
      }
      Unlink(*victim);
      victim->mutex.unlock();
    }
    victim = next;
  }
}

void OpenSegments::Discard(QueueRecord&, FileHandle handle) {
  if (!CloseFile(handle)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  --open_;
}

void OpenSegments::Close(QueueRecord& record, FileHandle QueueRecord::*handle) {
  if (record.*handle == 0) return;
  const bool closed = CloseFile(record.*handle);
  record.*handle = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed) --open_;
  if (record.writeHandle == 0 && record.readHandle == 0) Unlink(record);
}

void OpenSegments::CloseWriter(QueueRecord& record) { Close(record, &QueueRecord::writeHandle); }
void OpenSegments::CloseReader(QueueRecord& record) { Close(record, &QueueRecord::readHandle); }
void OpenSegments::CloseAll(QueueRecord& record) {
  CloseWriter(record);
  CloseReader(record);
}

std::size_t OpenSegments::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

}  // namespace qs
