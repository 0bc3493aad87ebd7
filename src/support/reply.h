// The way back from the code that answers a request to the connection that
// asked. An answer may be ready at once (the common case: one write or one
// read under a queue's lock) or later (after disk work that must not hold up
// a network thread), and may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace qs {

// Implemented by whatever waits for an answer (an HTTP connection, a test).
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // The answer body. Called at most once per request, on any thread.
  virtual void Deliver(std::string body) = 0;
  // The same, and afterwards `written(true)` once the body has been handed
  // to the connection in full (or `written(false)` when it could not be),
  // on any thread. A sink that writes nowhere counts it written at once.
  virtual void DeliverThen(std::string body, std::function<void(bool written)> written) {
    Deliver(std::move(body));
    written(true);
  }
  // Whether the one waiting for the answer has gone away (a client that
  // closed its connection while its request waited), so that an answer
  // would reach no one. A sink that cannot tell says false. Any thread.
  virtual bool Gone() const { return false; }
  // Asks the sink to call `gone`, once, when the asker goes away before
  // its answer, so that whoever holds the request (a get waiting for a
  // message) can answer it or let it go at once rather than at its
  // deadline. Called while the request's handler runs; `gone`
  // runs on the thread that serves the asker. A sink that cannot tell
  // never calls it.
  virtual void NotifyWhenGone(std::function<void()> gone) { (void)gone; }
  // The request will never be answered (its Reply was dropped without an
  // answer): the waiter must not hang; a connection closes. On any thread.
  virtual void Abandon() = 0;
};

// The answer channel of one request: move-only; Send it exactly once. A
// Reply destroyed unsent abandons its request, so a forgotten answer closes
// a connection instead of leaving it hanging. Cannot fail.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      Drop();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { Drop(); }

  // Hands the answer over; later calls do nothing.
  void Send(std::string body) {
    if (auto sink = std::move(sink_)) sink->Deliver(std::move(body));
  }

  // Send, and `written` is told whether the body reached the connection:
  // for work that must follow the answer, never precede it (a get records
  // its message as taken only once the answer is on its way). Without a
  // sink, `written(false)` at once.
  void SendThen(std::string body, std::function<void(bool written)> written) {
    if (auto sink = std::move(sink_)) {
      sink->DeliverThen(std::move(body), std::move(written));
    } else {
      written(false);
    }
  }

  // Whether the asker is known to have gone away (see ReplySink::Gone);
  // true without a sink.
  bool Gone() const { return sink_ == nullptr || sink_->Gone(); }

  // See ReplySink::NotifyWhenGone; does nothing without a sink.
  void NotifyWhenGone(std::function<void()> gone) {
    if (sink_) sink_->NotifyWhenGone(std::move(gone));
  }

  // Whether Send would still reach someone.
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  void Drop() {
    if (auto sink = std::move(sink_)) sink->Abandon();
  }

  std::shared_ptr<ReplySink> sink_;
};

}  // namespace qs
