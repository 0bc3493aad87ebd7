// Gets that wait for a message: a line of waiters per queue name, oldest
// first, and one thread that ends the waits whose time is up. A waiter
// holds no thread and no queue record: it waits by name, so a name that is
// not a queue yet leaves nothing behind in the queue index, and the put
// that makes the queue finds its waiters by that name.
//
// It only keeps the waiters; handing them messages is the engine's work,
// done under the queue's lock: the engine takes the first waiter out, and
// puts it back (with its deadline) when the message was gone after all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/reply.h"

namespace qs {

class WaitingGets {
 public:
  using Clock = std::chrono::steady_clock;
  // Answers a wait that ended without a message: its time is up, or its
  // client left. `count`: the waiter's batch size (0 for a get of one), so
  // the answer takes its shape. Runs on the deadline thread or on a
  // connection's thread, with no lock of this class held.
  using EndWait = std::function<void(const std::string& name, int count, Reply reply)>;

  explicit WaitingGets(EndWait endWait);
  ~WaitingGets();  // Stop()
  WaitingGets(const WaitingGets&) = delete;
  WaitingGets& operator=(const WaitingGets&) = delete;

  enum class Added {
    kWaiting,    // the reply is kept (moved from) until a message or the deadline
    kReleasing,  // the server is stopping: answer at once (the reply is untouched)
    kRecheck,    // `stillValid` said no: look again (the reply is untouched)
  };
  // Puts a get at the end of the line for `name`, for `seconds`. The caller
  // holds the queue's lock when there is a queue, so that a put either
  // comes after and finds the waiter, or came before and left its message
  // to be seen. When there is none, `stillValid` is asked under this
  // class's lock whether there still is none: a put that makes the queue
  // and then serves waiters either comes after and finds this waiter, or
  // made its queue before, which the caller then finds.
  // `leaseSeconds`: the get's lease, 0 for a plain get; `count`: how many
  // messages it takes at most, 0 for a get of one.
  Added Add(const std::string& name, int seconds, Reply& reply,
            const std::function<bool()>& stillValid = nullptr, int leaseSeconds = 0,
            int count = 0);

  // A waiter taken out of its line.
  struct Held {
    uint64_t id = 0;
    Reply reply;  // empty: there was no waiter
    Clock::time_point deadline;
    int leaseSeconds = 0;
    int count = 0;
  };
  // The first waiter on `name` whose client is still there (those that
  // left are dropped on the way), out of the line; an empty Held when none.
  Held TakeFirst(const std::string& name);
  // Puts a waiter taken by TakeFirst back at the front of its line, with
  // its own deadline (ended at once if that has passed meanwhile).
  void PutBackFirst(const std::string& name, Held held);

  // Waiters right now. One atomic load; read after a queue's position moved
  // under its lock, a waiter added under that lock before is counted.
  std::size_t Count() const { return count_.load(); }

  // Ends every wait at once through `answer`, and every later Add answers
  // kReleasing; the deadline thread stops. Safe to call more than once.
  void ReleaseAll(const EndWait& answer);
  void Stop();

  // Deadlines kept right now (one per waiter), for tests.
  std::size_t DeadlineCount() const;

 private:
  struct Waiter {
    std::string name;
    Reply reply;
    Clock::time_point deadline;
    std::list<uint64_t>::iterator place;  // in lines_[name]
    int leaseSeconds;
    int count;
  };
  void Loop();
  // The client of waiter `id` left: out of the line, answered at once.
  void DropGone(uint64_t id);
  // Takes waiter `it` out of its line and the deadlines. mutex_ held.
  Reply RemoveLocked(std::unordered_map<uint64_t, Waiter>::iterator it);

  const EndWait endWait_;
  mutable std::mutex mutex_;  // guards the members below; taken inside a queue's lock
  std::unordered_map<uint64_t, Waiter> waiters_;
  std::unordered_map<std::string, std::list<uint64_t>> lines_;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  uint64_t nextId_ = 1;
  bool releasing_ = false;
  std::condition_variable deadlineChanged_;
  std::atomic<std::size_t> count_{0};
  std::thread thread_;
};

}  // namespace qs
