/*
 * Keeps gets that wait for a message, each under a numeric id, in three structures kept in step
 * under mutex_: waiters_ holds each waiter, lines_ orders the ids of each name, and deadlines_
 * orders them by deadline. Add appends a waiter, and TakeFirst and PutBackFirst let the engine
 * lend out the front one and return it. DropGone, the deadline thread in Loop and ReleaseAll end
 * waits through a callback that is called only after the lock is released. Removing one waiter
 * goes through RemoveLocked, which keeps the three structures and count_ matching; ReleaseAll
 * clears them all at once.
 */
#include "queue/waiting_gets.h"

#include <vector>

namespace qs {

WaitingGets::WaitingGets(EndWait endWait) : endWait_(std::move(endWait)) {
  // Started in the body, after every member is initialized, because Loop reads mutex_, deadlines_
  // and waiters_ at once.
  thread_ = std::thread([this] { Loop(); });
}

WaitingGets::~WaitingGets() { Stop(); }

WaitingGets::Added WaitingGets::Add(const std::string& name, int seconds, Reply& reply,
                                    const std::function<bool()>& stillValid, int leaseSeconds,
                                    int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (releasing_) return Added::kReleasing;
  if (stillValid && !stillValid()) return Added::kRecheck;
  const uint64_t id = nextId_++;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  std::list<uint64_t>& line = lines_[name];
  line.push_back(id);
  // A client that leaves frees its connection now, not at its deadline.
  reply.NotifyWhenGone([this, id] { DropGone(id); });
  // place points at the id just appended, so RemoveLocked can unlink it from the list without a
  // search.
  waiters_.emplace(id,
                   Waiter{name, std::move(reply), deadline, std::prev(line.end()), leaseSeconds,
                          count});
  // Only a deadline earlier than the current earliest needs to wake Loop; otherwise Loop keeps
  // sleeping until that earliest one.
  const bool first = deadlines_.empty() || deadline < deadlines_.begin()->first;
  deadlines_.emplace(deadline, id);
  count_.fetch_add(1);
  if (first) deadlineChanged_.notify_one();
  return Added::kWaiting;
}

Reply WaitingGets::RemoveLocked(std::unordered_map<uint64_t, Waiter>::iterator it) {
  Waiter& waiter = it->second;
  // The set is keyed by (deadline, id), so this exact pair removes just this waiter even when
  // several share a deadline.
  deadlines_.erase({waiter.deadline, it->first});
  auto line = lines_.find(waiter.name);
  line->second.erase(waiter.place);
  // No empty list is kept, so any name found in lines_ has a front(), which TakeFirst relies on.
  if (line->second.empty()) lines_.erase(line);
  Reply reply = std::move(waiter.reply);
  waiters_.erase(it);
  count_.fetch_sub(1);
  return reply;
}

WaitingGets::Held WaitingGets::TakeFirst(const std::string& name) {
  // Destroying a gone Reply closes its connection; keeping them here until return does that after
  // the lock is left.
  std::vector<Reply> left;  // clients gone: dropped once the lock is left
  Held held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
      auto line = lines_.find(name);
      if (line == lines_.end()) break;
      auto it = waiters_.find(line->second.front());
      const Clock::time_point deadline = it->second.deadline;
      const int leaseSeconds = it->second.leaseSeconds;
      const int count = it->second.count;
      const uint64_t id = it->first;
      Reply reply = RemoveLocked(it);
      // A waiter whose client has gone takes nothing (dropping its Reply
      // closes what is left of its connection).
      if (reply.Gone()) {
        left.push_back(std::move(reply));
        continue;
      }
      held = Held{id, std::move(reply), deadline, leaseSeconds, count};
      break;
    }
  }
  return held;
}

void WaitingGets::PutBackFirst(const std::string& name, Held held) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A waiter returned after release began, or whose client left while it was out, is answered at
  // once instead.
  if (releasing_ || held.reply.Gone()) {
    lock.unlock();
    return endWait_(name, held.count, std::move(held.reply));
  }
  std::list<uint64_t>& line = lines_[name];
  line.push_front(held.id);
  waiters_.emplace(held.id, Waiter{name, std::move(held.reply), held.deadline, line.begin(),
                                   held.leaseSeconds, held.count});
  deadlines_.emplace(held.deadline, held.id);
  count_.fetch_add(1);
  // Always woken, since the returned deadline may be the earliest or already past, in which case
  // Loop ends that wait at once.
  deadlineChanged_.notify_one();
}

void WaitingGets::DropGone(uint64_t id) {
  Reply reply;
  std::string name;
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;  // answered meanwhile
    name = it->second.name;
    count = it->second.count;
    reply = RemoveLocked(it);
  }
  // The empty answer at once: a client that only stopped sending still
  // gets a whole answer; for one that closed, the connection just ends.
  endWait_(name, count, std::move(reply));
}

void WaitingGets::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!releasing_) {
    if (deadlines_.empty()) {
      deadlineChanged_.wait(lock);
      continue;
    }
    const auto [when, id] = *deadlines_.begin();
    if (Clock::now() < when) {
      // wait_until may return early or be woken for a new earliest deadline; either way the loop
      // reads the set again.
      deadlineChanged_.wait_until(lock, when);
      continue;
    }
    // Under mutex_ every id in deadlines_ is also in waiters_, so this find succeeds.
    auto it = waiters_.find(id);
    std::string name = it->second.name;
    const int count = it->second.count;
    Reply reply = RemoveLocked(it);
    // endWait_ runs unlocked, so a callback that takes a queue's lock (which is taken around
    // mutex_) or enters this class cannot deadlock.
    lock.unlock();
    endWait_(name, count, std::move(reply));
    lock.lock();
  }
}

void WaitingGets::ReleaseAll(const EndWait& answer) {
  std::unordered_map<uint64_t, Waiter> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releasing_ = true;
    // Swapping the map out lets the answers go out after the lock is dropped; a second call finds
    // waiters_ empty and answers nobody.
    released.swap(waiters_);
    lines_.clear();
    deadlines_.clear();
    count_.store(0);
  }
  // Wakes Loop, which sees releasing_ and returns, so that Stop's join can finish.
  deadlineChanged_.notify_all();
  for (auto& [id, waiter] : released) answer(waiter.name, waiter.count, std::move(waiter.reply));
}

void WaitingGets::Stop() {
  ReleaseAll(endWait_);
  if (thread_.joinable()) thread_.join();
}

std::size_t WaitingGets::DeadlineCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deadlines_.size();
}

}  // namespace qs
