/*
 * Tests WaitingGets through a fixture whose end-of-wait callback records each name and sends
 * "ended" to the reply, while Sink counts the bodies each reply delivers. One test checks that
 * TakeFirst leaves no deadline behind. The other checks that a waiter put back keeps its own
 * deadline and its place at the front of its line.
 */
#include "queue/waiting_gets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qs {
namespace {

class Sink : public ReplySink {
 public:
  void Deliver(std::string body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(body));
  }
  void Abandon() override {}
  std::size_t Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> answers_;
};

struct Ended {
  std::mutex mutex;
  std::vector<std::string> names;
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return names.size();
  }
};

class WaitingGetsTest : public ::testing::Test {
 protected:
  // ended_ is declared before waiting_, so it outlives it: waiting_'s destructor runs Stop, whose
  // callback still writes to ended_.
  WaitingGetsTest()
      : waiting_([this](const std::string& name, int /*count*/, Reply reply) {
          {
            std::lock_guard<std::mutex> lock(ended_.mutex);
            ended_.names.push_back(name);
          }
          reply.Send("ended");
        }) {}

  std::shared_ptr<Sink> Add(const std::string& name, int seconds) {
    auto sink = std::make_shared<Sink>();
    Reply reply(sink);
    EXPECT_EQ(waiting_.Add(name, seconds, reply), WaitingGets::Added::kWaiting);
    return sink;
  }

  Ended ended_;
  WaitingGets waiting_;
};

TEST_F(WaitingGetsTest, AServedWaiterLeavesNoDeadlineBehind) {
  for (int i = 0; i < 3; ++i) Add("q", 60);
  Add("other", 60);
  // Three waiters on q and one on other, one deadline each.
  EXPECT_EQ(waiting_.DeadlineCount(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(waiting_.TakeFirst("q").reply);
  // With q's line used up, TakeFirst gives an empty Held; only other's waiter and deadline remain.
  EXPECT_FALSE(waiting_.TakeFirst("q").reply);
  EXPECT_EQ(waiting_.Count(), 1u);
  EXPECT_EQ(waiting_.DeadlineCount(), 1u);
}

TEST_F(WaitingGetsTest, AWaiterPutBackKeepsItsPlaceAndItsDeadline) {
  auto first = Add("q", 1);
  auto second = Add("q", 60);
  WaitingGets::Held held = waiting_.TakeFirst("q");
  ASSERT_TRUE(held.reply);
  // Its deadline passes while it is out of the line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // While taken out, the waiter has no entry in the deadline set, so Loop cannot end it even
  // though its second has passed.
  EXPECT_EQ(ended_.Count(), 0u);
  waiting_.PutBackFirst("q", std::move(held));
  // Polls for up to about a second for Loop to end the returned wait, whose deadline is already
  // past.
  for (int i = 0; i < 100 && first->Answers() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(first->Answers(), 1u) << "the wait ends at its own deadline, not never";
  EXPECT_EQ(second->Answers(), 0u);
  EXPECT_EQ(waiting_.Count(), 1u);

  // Put back before its deadline, it is the first in line again.
  auto third = Add("q", 60);
  WaitingGets::Held again = waiting_.TakeFirst("q");
  // Put back at the front, second is taken again ahead of third, so the message reaches second
  // only.
  waiting_.PutBackFirst("q", std::move(again));
  WaitingGets::Held next = waiting_.TakeFirst("q");
  next.reply.Send("message");
  EXPECT_EQ(second->Answers(), 1u);
  EXPECT_EQ(third->Answers(), 0u);
}

}  // namespace
}  // namespace qs
