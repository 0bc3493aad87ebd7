#include "support/locks.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qs {
namespace {

// The registry only grows: a lock is never destroyed while the process runs,
// so a pointer taken under the shared lock stays valid after it is released.
struct LockRegistry {
  std::shared_mutex mutex;  // guards locks
  std::unordered_map<LockHandle, std::unique_ptr<std::recursive_mutex>> locks;
  std::atomic<int64_t> nextHandle{1};
};

// Deliberately never freed: worker threads may still hold or wait for a lock
// while the process exits, and must not find it destroyed under them.
LockRegistry& Registry() {
  static LockRegistry* registry = new LockRegistry;
  return *registry;
}

std::recursive_mutex* Find(LockHandle h) {
  if (h <= 0) return nullptr;
  LockRegistry& registry = Registry();
  std::shared_lock<std::shared_mutex> lock(registry.mutex);
  auto it = registry.locks.find(h);
  return it == registry.locks.end() ? nullptr : it->second.get();
}

}  // namespace

LockHandle CreateLock() {
  LockRegistry& registry = Registry();
  const int64_t h = registry.nextHandle.fetch_add(1);
  if (h > INT32_MAX) return 0;  // handles are never reused
  auto made = std::make_unique<std::recursive_mutex>();
  std::unique_lock<std::shared_mutex> lock(registry.mutex);
  registry.locks.emplace(static_cast<LockHandle>(h), std::move(made));
  return static_cast<LockHandle>(h);
}

void EnterLock(LockHandle h) {
  if (std::recursive_mutex* m = Find(h)) m->lock();
}

void LeaveLock(LockHandle h) {
  if (std::recursive_mutex* m = Find(h)) m->unlock();
}

}  // namespace qs
