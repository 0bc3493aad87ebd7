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
}

void OpenSegments::LinkNewest(QueueRecord& record) {
  record.older = newest_;
  record.newer = nullptr;
  if (newest_ != nullptr) newest_->newer = &record;
  newest_ = &record;
  if (oldest_ == nullptr) oldest_ = &record;
  record.listed = true;
}

void OpenSegments::Touch(QueueRecord& record) {
  if (record.writeHandle == 0 && record.readHandle == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (newest_ == &record) return;
  Unlink(record);
  LinkNewest(record);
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
  QueueRecord* victim = oldest_;
  while (open_ >= cap_ && victim != nullptr) {
    QueueRecord* next = victim->newer;
    // try_lock only: the caller holds its own record's lock, and waiting
    // for another one here could deadlock with a thread doing the same.
    if (victim != &record && victim->mutex.try_lock()) {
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
