// A reply sink that keeps the answer as a value, for tests and tools that
// call an operation and want its answer text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "support/reply.h"

namespace qs {

class CapturedReply : public ReplySink {
 public:
  // A fresh capture and a Reply that delivers into it.
  static std::pair<std::shared_ptr<CapturedReply>, Reply> Make() {
    auto capture = std::make_shared<CapturedReply>();
    return {capture, Reply(capture)};
  }

  void Deliver(std::string body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(body);
    done_ = delivered_ = true;
    changed_.notify_all();
  }
  void Abandon() override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  // Waits up to `timeout` for the answer; the body, or "" when it was
  // abandoned or did not come in time.
  std::string Await(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return done_; });
    return text_;
  }
  bool Delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool done_ = false;
  bool delivered_ = false;
};

// Runs `call` with a fresh Reply and waits for its answer.
template <typename Call>
std::string AnswerOf(Call&& call) {
  auto [capture, reply] = CapturedReply::Make();
  call(std::move(reply));
  return capture->Await();
}

}  // namespace qs
