/*
 * Tests HandleRequest, HandleHeadRequest and the echo line through a fake QueueOperations that
 * records each call and answers with that same record, so one captured answer shows both which
 * operation ran and with what arguments. Handle turns the Reply into a string through AnswerOf.
 * RequestCounter is process-wide state that every HandleRequest call increments, so each test that
 * reads it first stores its own starting value.
 */
#include "http/dispatcher.h"

#include <gtest/gtest.h>

#include "support/reply_capture.h"

#include <climits>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qs {
namespace {

// Records each call as "op(name,data)" and answers with that record.
class RecordingOperations : public QueueOperations {
 public:
  // Each override builds its record from its arguments in declaration order, with numbers through
  // std::to_string, so a value refused by a parser shows as -1 in the answer.
  void Enqueue(std::string_view name, std::string_view data, Reply reply) override {
    reply.Send(Record("put(" + std::string(name) + "," + std::string(data) + ")"));
  }
  void Dequeue(std::string_view name, Reply reply) override {
    reply.Send(Record("get(" + std::string(name) + ")"));
  }
  void QueueStatus(std::string_view name, Reply reply) override {
    reply.Send(Record("see(" + std::string(name) + ")"));
  }
  void DeleteQueue(std::string_view name, Reply reply) override {
    reply.Send(Record("del(" + std::string(name) + ")"));
  }
  void EnqueueBody(std::string_view name, std::string_view body, Reply reply) override {
    reply.Send(Record("putbody(" + std::string(name) + "," + std::string(body) + ")"));
  }
  void EnqueueBatch(std::string_view name, std::string_view body, Reply reply) override {
    reply.Send(Record("putbatch(" + std::string(name) + "," + std::string(body) + ")"));
  }
  void DequeueWaiting(std::string_view name, int seconds, Reply reply) override {
    reply.Send(Record("wait(" + std::string(name) + "," + std::to_string(seconds) + ")"));
  }
  void DequeueLeased(std::string_view name, int lease, int wait, Reply reply) override {
    reply.Send(Record("lease(" + std::string(name) + "," + std::to_string(lease) + "," +
                      std::to_string(wait) + ")"));
  }
  void DequeueBatch(std::string_view name, int count, int lease, int wait, Reply reply) override {
    reply.Send(Record("batch(" + std::string(name) + "," + std::to_string(count) + "," +
                      std::to_string(lease) + "," + std::to_string(wait) + ")"));
  }
  void Acknowledge(std::string_view name, std::string_view receipt, Reply reply) override {
    reply.Send(Record("ack(" + std::string(name) + "," + std::string(receipt) + ")"));
  }
  void Release(std::string_view name, std::string_view receipt, int delay, Reply reply) override {
    reply.Send(Record("release(" + std::string(name) + "," + std::string(receipt) + "," +
                      std::to_string(delay) + ")"));
  }
  void Touch(std::string_view name, std::string_view receipt, int lease, Reply reply) override {
    reply.Send(Record("touch(" + std::string(name) + "," + std::string(receipt) + "," +
                      std::to_string(lease) + ")"));
  }
  void View(std::string_view name, int64_t position, int count, Reply reply) override {
    reply.Send(Record("view(" + std::string(name) + "," + std::to_string(position) + "," +
                      std::to_string(count) + ")"));
  }

  // Every record in call order; a test can check it holds exactly one entry, proving the
  // dispatcher made only one call, or none for the echo line.
  std::vector<std::string> calls;

 private:
  // The mutex lets one instance be shared across threads, as HandleRequest allows whenever ops is;
  // the record is returned so each override can send it as its answer.
  std::string Record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(call);
    return call;
  }
  std::mutex mutex_;
};

// The answer HandleRequest sends for the path.
std::string Handle(std::string_view path, QueueOperations& ops) {
  // This goes through the overload without a body, so in these cases a body can never change the
  // route.
  return AnswerOf([&](Reply reply) { HandleRequest(path, ops, std::move(reply)); });
}

// A fixed date (2019, month 12, day 10) with the given clock time; the millisecond is non-zero,
// and the expected lines show it is never printed.
LocalTime At(int hour, int minute, int second) {
  LocalTime t;
  t.year = 2019;
  t.month = 12;
  t.day = 10;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = 456;
  return t;
}

// A fresh RecordingOperations per case keeps calls to that path's call alone. The cases show that
// parameter order does not matter, a missing data goes as empty text, extra parameters are
// ignored, and values pass undecoded ("a%20b" stays as it is), high bytes included.
TEST(DispatcherTest, CallsTheOperationNamedByType) {
  struct Case {
    std::string path;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"/type=put&name=test&data=testdata", "put(test,testdata)"},
      {"/name=q&type=get", "get(q)"},
      {"/type=see&name=q", "see(q)"},
      {"/type=del&name=q", "del(q)"},
      {"/type=put&name=q", "put(q,)"},
      {"/type=see", "see()"},
      {"/type=get&name=q&data=x", "get(q)"},
      {"/type=put&name=q&data=a%20b", "put(q,a%20b)"},
      {"/type=put&name=\xB6\xD3&data=\xC1\xD0", "put(\xB6\xD3,\xC1\xD0)"},
  };
  for (const Case& c : cases) {
    RecordingOperations ops;
    EXPECT_EQ(Handle(c.path, ops), c.call) << c.path;
    EXPECT_EQ(ops.calls, std::vector<std::string>{c.call}) << c.path;
  }
}

TEST(DispatcherTest, BodiesWaitsAndLeasesGoToTheirOwnOperations) {
  struct Case {
    std::string path;
    std::string body;
    std::string call;
  };
  // Worked case: for count=7&lease=0&wait=61, count 7 is in range, lease 0 is out of range and
  // arrives as -1, and wait 61 is past 60 so it is ignored and arrives as 0, giving
  // batch(q,7,-1,0). An absent lease or wait likewise reaches the operation as 0.
  const std::vector<Case> cases = {
      {"/type=put&name=q&data=x", "B\r\nC", "putbody(q,B\r\nC)"},
      {"/type=put&name=q&data=x", "", "put(q,x)"},
      // Batches only with "batch=1": without a body the batch gets nothing to
      // store (and refuses), never the path's data.
      {"/type=put&name=q&batch=1", "1:a,", "putbatch(q,1:a,)"},
      {"/type=put&name=q&data=x&batch=1", "", "putbatch(q,)"},
      {"/type=put&batch=1&name=q", "", "putbatch(q,)"},
      {"/type=put&name=q&data=x&batch=0", "1:a,", "putbody(q,1:a,)"},
      {"/type=put&name=q&data=x&batch=true", "", "put(q,x)"},
      {"/type=put&name=q&data=x&batch=", "", "put(q,x)"},
      {"/type=get&name=q&batch=1", "1:a,", "get(q)"},
      {"/type=get&name=q", "ignored", "get(q)"},
      {"/type=get&name=q&wait=5", "", "wait(q,5)"},
      {"/type=get&name=q&wait=0", "", "wait(q,0)"},
      {"/type=get&name=q&wait=60", "", "wait(q,60)"},
      {"/type=get&name=q&wait=61", "", "get(q)"},
      {"/type=get&name=q&wait=-1", "", "get(q)"},
      {"/type=get&name=q&wait=5s", "", "get(q)"},
      {"/type=get&name=q&wait=", "", "get(q)"},
      {"/type=get&name=q&wait=005", "", "get(q)"},
      {"/type=see&name=q&wait=5", "", "see(q)"},
      // Leases: a value out of range reaches the operation as -1, which
      // refuses it; a wait goes with the lease.
      {"/type=get&name=q&lease=30", "", "lease(q,30,0)"},
      {"/type=get&name=q&lease=30&wait=5", "", "lease(q,30,5)"},
      {"/type=get&name=q&lease=43200", "", "lease(q,43200,0)"},
      {"/type=get&name=q&lease=43201", "", "lease(q,-1,0)"},
      {"/type=get&name=q&lease=0", "", "lease(q,-1,0)"},
      {"/type=get&name=q&lease=1x", "", "lease(q,-1,0)"},
      {"/type=get&name=q&lease=", "", "get(q)"},
      {"/type=ack&name=q&receipt=5-1-0000abcd", "", "ack(q,5-1-0000abcd)"},
      {"/type=release&name=q&receipt=r", "", "release(q,r,0)"},
      {"/type=release&name=q&receipt=r&delay=10", "", "release(q,r,10)"},
      {"/type=release&name=q&receipt=r&delay=-1", "", "release(q,r,-1)"},
      {"/type=touch&name=q&receipt=r&lease=60", "", "touch(q,r,60)"},
      {"/type=touch&name=q&receipt=r", "", "touch(q,r,-1)"},
      // A get with count= takes many at once; a count that is not 1 to
      // 1000 in plain digits reaches it as -1. "count=" alone is no member.
      {"/type=get&name=q&count=10", "", "batch(q,10,0,0)"},
      {"/type=get&name=q&count=1000&lease=30&wait=5", "", "batch(q,1000,30,5)"},
      {"/type=get&name=q&count=7&lease=0&wait=61", "", "batch(q,7,-1,0)"},
      {"/type=get&name=q&count=7&lease=", "", "batch(q,7,0,0)"},
      {"/type=get&name=q&count=", "", "get(q)"},
      {"/type=get&name=q&count==", "", "batch(q,-1,0,0)"},
      {"/type=get&name=q&count=0", "", "batch(q,-1,0,0)"},
      {"/type=get&name=q&count=1001", "", "batch(q,-1,0,0)"},
      {"/type=get&name=q&count", "", "get(q)"},
      {"/type=see&name=q&count=5", "", "see(q)"},
  };
  // The four-argument HandleRequest passes the body, which only a put uses; a get with a body
  // still becomes get(q).
  for (const Case& c : cases) {
    RecordingOperations ops;
    const std::string answer =
        AnswerOf([&](Reply reply) { HandleRequest(c.path, c.body, ops, std::move(reply)); });
    EXPECT_EQ(answer, c.call) << c.path;
  }
}

// A missing pos reaches View as -1, like a malformed one, while a missing or empty count reaches
// it as 0. The largest int64 value still parses, but a 19-digit value above it gives -1, as does a
// 20-digit one.
TEST(DispatcherTest, ViewGetsItsPositionAndCount) {
  struct Case {
    std::string path;
    std::string call;
  };
  // -1: not usable (the view refuses it); count 0: none given.
  const std::vector<Case> cases = {
      {"/type=view&name=q&pos=0", "view(q,0,0)"},
      {"/type=view&name=q&pos=123456", "view(q,123456,0)"},
      {"/type=view&name=q&pos=9223372036854775807", "view(q,9223372036854775807,0)"},
      {"/type=view&name=q&pos=9999999999999999999", "view(q,-1,0)"},
      {"/type=view&name=q&pos=12345678901234567890", "view(q,-1,0)"},
      {"/type=view&name=q", "view(q,-1,0)"},
      {"/type=view&name=q&pos=-1", "view(q,-1,0)"},
      {"/type=view&name=q&pos=007", "view(q,-1,0)"},
      {"/type=view&name=q&pos=1x", "view(q,-1,0)"},
      {"/type=view&name=q&pos=5&count=1", "view(q,5,1)"},
      {"/type=view&name=q&pos=5&count=1000", "view(q,5,1000)"},
      {"/type=view&name=q&pos=5&count=1001", "view(q,5,-1)"},
      {"/type=view&name=q&pos=5&count=0", "view(q,5,-1)"},
      {"/type=view&name=q&pos=5&count=010", "view(q,5,-1)"},
      {"/type=view&name=q&pos=5&count=+3", "view(q,5,-1)"},
      {"/type=view&name=q&pos=5&count=", "view(q,5,0)"},
  };
  for (const Case& c : cases) {
    RecordingOperations ops;
    EXPECT_EQ(Handle(c.path, ops), c.call) << c.path;
  }
  // A HEAD runs no operation for a view either.
  EXPECT_EQ(AnswerOf([](Reply reply) { HandleHeadRequest("/type=view&name=q&pos=0", std::move(reply)); }),
            "");
}

// The cases show that type is matched as exact, case-sensitive bytes, that a piece with two "=" is
// dropped, and that a "/" starting a later piece makes its name "/type" rather than type.
TEST(DispatcherTest, AnythingButAnExactTypeGetsTheEchoLine) {
  const std::vector<std::string> paths = {
      "/TYPE=put&name=q", "/type=PUT&name=q", "/type=puts&name=q", "/type=pu&name=q",
      "/type= get&name=q", "/type=&name=q", "/type=get=x&name=q", "/x=1&/type=get",
      "/hello", "/", "",
  };
  for (const std::string& path : paths) {
    RecordingOperations ops;
    const std::string answer = Handle(path, ops);
    EXPECT_TRUE(ops.calls.empty()) << path;
    const std::string ending = "|" + path;
    // Stops the case before the subtraction below could wrap around on an answer shorter than the
    // expected ending.
    ASSERT_GE(answer.size(), ending.size()) << path;
    EXPECT_EQ(answer.substr(answer.size() - ending.size()), ending) << path;
  }
}

// EchoResponseAt is called directly and counts nothing, so after storing 7 every line ends in
// "|7|" followed by the path. The clock part stops at the last non-zero field: 8:05:00 shows hour
// and minute, 0:00:07 still shows the zero hour and minute because the second is set, and midnight
// shows the date alone.
TEST(DispatcherTest, EchoLineForTheFixedTimes) {
  struct Case {
    LocalTime time;
    std::string body;
  };
  // 年 C4EA, 月 D4C2, 日 C8D5, 时 CAB1, 分 B7D6, 秒 C3EB in GBK.
  const std::string day = "2019\xC4\xEA" "12\xD4\xC2" "10\xC8\xD5";
  const std::vector<Case> cases = {
      {At(8, 5, 3), day + "8\xCA\xB1" "5\xB7\xD6" "3\xC3\xEB|7|/"},
      {At(8, 5, 0), day + "8\xCA\xB1" "5\xB7\xD6|7|/"},
      {At(8, 0, 0), day + "8\xCA\xB1|7|/"},
      {At(0, 0, 7), day + "0\xCA\xB1" "0\xB7\xD6" "7\xC3\xEB|7|/"},
      {At(0, 5, 0), day + "0\xCA\xB1" "5\xB7\xD6|7|/"},
      {At(0, 0, 0), day + "|7|/"},
      {At(23, 59, 59), day + "23\xCA\xB1" "59\xB7\xD6" "59\xC3\xEB|7|/"},
  };
  RequestCounter.store(7);
  for (const Case& c : cases) {
    EXPECT_EQ(EchoResponseAt(c.time, "/"), c.body)
        << c.time.hour << ":" << c.time.minute << ":" << c.time.second;
  }
  // The expected text requires a default LocalTime to read as month 1, day 1 at midnight once only
  // the year is set.
  LocalTime newYear;  // 1 January, single-digit month and day
  newYear.year = 2021;
  EXPECT_EQ(EchoResponseAt(newYear, ""), "2021\xC4\xEA" "1\xD4\xC2" "1\xC8\xD5|7|");
}

// After storing 0, the second request answers with 2, so the count includes the request being
// answered. From INT32_MAX - 1 the next request shows 2147483647, and the two after it show the
// wrap to -2147483648 and the count going on upward.
TEST(DispatcherTest, CounterCountsEveryRequestAndWrapsAround) {
  RecordingOperations ops;
  RequestCounter.store(0);
  Handle("/type=get&name=q", ops);
  const std::string second = Handle("/", ops);
  EXPECT_NE(second.find("|2|/"), std::string::npos) << second;

  RequestCounter.store(INT32_MAX - 1);
  EXPECT_NE(Handle("/", ops).find("|2147483647|/"), std::string::npos);
  EXPECT_NE(Handle("/", ops).find("|-2147483648|/"), std::string::npos);
  EXPECT_NE(Handle("/", ops).find("|-2147483647|/"), std::string::npos);
}

// Four threads send 2000 echo requests each ("/x" runs no operation), so the counter must end at
// exactly 8000; any increment lost between threads would show here.
TEST(DispatcherTest, ConcurrentRequestsLoseNoCounts) {
  RecordingOperations ops;
  RequestCounter.store(0);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) Handle("/x", ops);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(RequestCounter.load(), kThreads * kEach);
}

}  // namespace
}  // namespace qs
