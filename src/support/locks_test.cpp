/*
 * Tests the lock registry through its public calls: handles grow from one call to the next, a
 * holder may enter again, other threads wait until every entry is left, counting under a lock
 * stays exact while new locks are made, and unknown handles are ignored.
 */
#include "support/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qs {
namespace {

TEST(Locks, HandlesArePositiveAndNeverRepeat) {
  const LockHandle a = CreateLock();
  const LockHandle b = CreateLock();
  EXPECT_GT(a, 0);
  EXPECT_GT(b, a);
}

TEST(Locks, HolderMayEnterAgainAndOthersWaitUntilFullyLeft) {
  const LockHandle h = CreateLock();
  EnterLock(h);
  EnterLock(h);  // reentrant: must not deadlock
  std::atomic<bool> otherHasIt{false};
  std::thread other([&] {
    EnterLock(h);
    otherHasIt = true;
    LeaveLock(h);
  });
  // Two entries were made, so after one LeaveLock the other thread must still be blocked; the 50
  // ms sleep gives it time to wrongly take the lock if the entries were not counted.
  LeaveLock(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherHasIt.load()) << "one entry is still held";
  LeaveLock(h);
  other.join();
  EXPECT_TRUE(otherHasIt.load());
}

TEST(Locks, SerialisesWorkOnSharedData) {
  const LockHandle h = CreateLock();
  int64_t counter = 0;  // guarded by h only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterLock(h);
        // Reading and writing in two steps means any unguarded overlap would lose updates and
        // leave the count below 80000.
        const int64_t seen = counter;
        counter = seen + 1;
        LeaveLock(h);
      }
    });
  }
  // Locks made while others are taken must not disturb them.
  for (int i = 0; i < 100; ++i) CreateLock();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
}

TEST(Locks, UnknownHandlesAreIgnored) {
  // Find turns away 0 and -1 before any lookup, and 2147483647 is a positive handle not made in
  // this run, so every call here, even the unmatched LeaveLock, does nothing.
  for (LockHandle h : {0, -1, 2147483647}) {
    EnterLock(h);
    LeaveLock(h);
    LeaveLock(h);
  }
}

}  // namespace
}  // namespace qs
