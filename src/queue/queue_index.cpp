/*
 * Maps queue names to shared records and keeps a count of the queues under each dotted prefix, so
 * a name that would nest with another queue is refused. Lookups take the shared lock and creation
 * and removal take the exclusive one, and every change raises the change flag for the state
 * writer.
 */
#include "queue/queue_index.h"

namespace qs {

std::shared_ptr<QueueRecord> QueueIndex::Find(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : it->second;
}

bool QueueIndex::FitsLocked(std::string_view name) const {
  // A name is refused when it is already a prefix of some queue, or when one of its prefixes is
  // itself a queue.
  if (nested_.find(name) != nested_.end()) return false;
  bool fits = true;
  ForEachDottedPrefix(name, [&](std::string_view prefix) {
    if (fits && records_.find(prefix) != records_.end()) fits = false;
  });
  return fits;
}

bool QueueIndex::Fits(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  // A queue that already exists always fits.
  return records_.find(name) != records_.end() || FitsLocked(name);
}

std::shared_ptr<QueueRecord> QueueIndex::FindOrCreate(const QueueName& name,
                                                      const std::string& runDir, int64_t put,
                                                      int64_t get, bool* created) {
  *created = false;
  // Tries a lookup under the shared lock first, so the common case never takes the exclusive lock.
  if (auto found = Find(name.Text())) return found;
  // Builds the record before the exclusive lock is taken, so its path building does not block
  // readers.
  auto record = std::make_shared<QueueRecord>(name, QueueDirectory(runDir, name), put, get);
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = records_.find(name.Text());
  // Another thread may have created the queue between the lookup and the lock; its record wins and
  // ours is dropped.
  if (it != records_.end()) return it->second;
  if (!FitsLocked(name.Text())) return nullptr;
  records_.emplace(name.Text(), record);
  ForEachDottedPrefix(name.Text(), [&](std::string_view prefix) {
    auto [entry, inserted] = nested_.try_emplace(std::string(prefix), 0);
    ++entry->second;
  });
  *created = true;
  NoteChange();
  return record;
}

void QueueIndex::Remove(const QueueRecord& record) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = records_.find(record.name.Text());
  // A stale record, for example one deleted and then re-created under the same name, must not
  // evict the newer record.
  if (it == records_.end() || it->second.get() != &record) return;
  records_.erase(it);
  ForEachDottedPrefix(record.name.Text(), [&](std::string_view prefix) {
    auto entry = nested_.find(prefix);
    // Entries at zero are erased, so `nested_` holds only prefixes that live queues still use.
    if (entry != nested_.end() && --entry->second == 0) nested_.erase(entry);
  });
  NoteChange();
}

std::vector<std::shared_ptr<QueueRecord>> QueueIndex::All() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::vector<std::shared_ptr<QueueRecord>> all;
  all.reserve(records_.size());
  // Returns copies of the shared pointers, so the records stay valid after the lock is released,
  // even if they are removed from the index.
  for (const auto& [name, record] : records_) all.push_back(record);
  return all;
}

size_t QueueIndex::Size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return records_.size();
}

}  // namespace qs
