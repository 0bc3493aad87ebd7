// The HTTP server inside the test process, with handlers the test controls:
// start failures, restart, what Stop does to connections in each state, and
// answers that come later, from other threads, or never.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.h"
#include "raw_http_client.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

ServerOptions Loopback(uint16_t port = 0) {
  ServerOptions options;
  options.bind = "127.0.0.1";
  options.port = port;
  options.timeout = 5s;
  return options;
}

// Answers every request with "path:" followed by its path, so a test can tell which request an
// answer belongs to. For example, "/b" is answered with "path:/b".
void EchoPath(const HttpRequest& request, Reply reply) {
  reply.Send("path:" + std::string(request.path));
}

// Sends `body` through `reply` from a thread of its own.
void SendFromAnotherThread(Reply reply, std::string body) {
  // The lambda captures `reply` and `body` by reference, so they must live until the thread ends.
  // The join guarantees this, and the Send still runs on a thread the server did not create.
  std::thread([&] { reply.Send(std::move(body)); }).join();
}

// Replies a handler hands over to the test, which answers or drops them
// later, from whatever thread it likes.
class HeldReplies {
 public:
  // Keeps the path next to its Reply so a test can check which request it is about to answer or
  // drop.
  struct Held {
    std::string path;
    Reply reply;
  };

  // A handler that holds every request's Reply.
  RequestHandler Handler() {
    // The lambda captures `this`, so the HeldReplies must outlive any server that runs this
    // handler.
    return [this](const HttpRequest& request, Reply reply) {
      Put(std::string(request.path), std::move(reply));
    };
  }

  // Appends under the lock and wakes every waiting Take. Handlers that hold only some requests
  // call this directly instead of using Handler().
  void Put(std::string path, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back({std::move(path), std::move(reply)});
    added_.notify_all();
  }

  // The oldest Reply not taken yet, waiting up to `timeout` for one.
  std::optional<Held> Take(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form copes with spurious wakeups and with a Reply put before Take began. It
    // returns false only if the deque is still empty when the timeout runs out.
    if (!added_.wait_for(lock, timeout, [&] { return !held_.empty(); })) return std::nullopt;
    // Moving the front out before pop_front hands the Reply's ownership to the caller. The deque
    // keeps first-in order, so replies come back in the order the handlers put them.
    Held first = std::move(held_.front());
    held_.pop_front();
    return first;
  }

 private:
  // Guards held_. added_ is signalled on each Put.
  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<Held> held_;
};

// Connections are refused once the listener is closed; that happens on a
// server thread shortly after Stop begins.
bool RefusesConnectionsWithin(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh probe connects on each round. A successful connect means the listener still accepts,
    // so the loop sleeps 10 ms and tries again. The result is true at the first refusal, and false
    // if every attempt within `limit` connected.
    RawConnection probe;
    if (!probe.Connect(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HttpServerTest, StartFailuresNameTheAddressAndLeaveTheServerStartable) {
  HttpServer first;
  std::string error;
  ASSERT_TRUE(first.Start(Loopback(), EchoPath, &error)) << error;
  // The first server keeps this port bound for the whole test, so the second server's bind to it
  // must fail.
  const uint16_t taken = first.Port();
  ASSERT_NE(taken, 0);

  HttpServer second;
  EXPECT_FALSE(second.Start(Loopback(taken), EchoPath, &error));
  EXPECT_EQ(error.rfind("127.0.0.1:" + std::to_string(taken) + ": ", 0), 0u) << error;
  // After a failed Start the server reports no port.
  EXPECT_EQ(second.Port(), 0);

  ServerOptions badAddress = Loopback();
  badAddress.bind = "no-such-address";
  EXPECT_FALSE(second.Start(badAddress, EchoPath, &error));
  // An address that does not resolve fails too, and the message names the port as it was asked
  // for, 0 here.
  EXPECT_EQ(error.rfind("no-such-address:0: ", 0), 0u) << error;

  // Two failed starts leave the same object able to start normally.
  ASSERT_TRUE(second.Start(Loopback(), EchoPath, &error)) << error;
  EXPECT_EQ(test::FetchBody(second.Port(), "/b"), "path:/b");
  EXPECT_FALSE(second.Start(Loopback(), EchoPath, &error));
  EXPECT_EQ(test::FetchBody(first.Port(), "/a"), "path:/a");
}

TEST(HttpServerTest, StopIsSafeWithoutStartAndTwice) {
  HttpServer never;
  // Stop on a server that never started must return at once, both times.
  never.Stop(100ms);
  never.Stop(100ms);

  HttpServer server;
  ASSERT_TRUE(server.Start(Loopback(), EchoPath, nullptr));
  const uint16_t port = server.Port();
  server.Stop(1s);
  server.Stop(1s);
  EXPECT_EQ(server.Port(), 0);
  // Stop has returned, so the listener is already closed. A 10 ms limit allows roughly one probe,
  // which must be refused.
  EXPECT_TRUE(RefusesConnectionsWithin(port, 10ms));

  // A stopped server can start again, on a new port.
  ASSERT_TRUE(server.Start(Loopback(), EchoPath, nullptr));
  EXPECT_EQ(test::FetchBody(server.Port(), "/again"), "path:/again");
}

TEST(HttpServerTest, StopClosesIdleConnectionsAndFinishesRequestsInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  // The slow handler blocks on this until the test calls release.set_value(), which keeps /slow in
  // progress for as long as the test needs.
  std::shared_future<void> released = release.get_future().share();
  HttpServer server;
  ASSERT_TRUE(server.Start(
      Loopback(),
      [&](const HttpRequest& request, Reply reply) {
        // Returns the void result of Send, so only /slow goes on to the blocking path below.
        if (request.path != "/slow") return reply.Send("fast");
        entered.set_value();
        released.wait();
        reply.Send("slow done");
      },
      nullptr));
  const uint16_t port = server.Port();

  RawConnection idle;
  ASSERT_TRUE(idle.Connect(port));
  ASSERT_TRUE(idle.Send(test::MakeRequest("GET", "/fast")));
  ASSERT_TRUE(idle.ReadResponse());  // kept alive, now waiting

  RawConnection busy;
  ASSERT_TRUE(busy.Connect(port));
  ASSERT_TRUE(busy.Send(test::MakeRequest("GET", "/slow")));
  // Waiting until the handler is entered makes /slow count as in progress, not idle, when Stop
  // begins.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  // Stop runs on its own thread because it blocks until /slow finishes or the 10 s grace passes.
  std::thread stopper([&] { server.Stop(10s); });
  // The idle connection must close while /slow is still held, so Stop does not wait for idle
  // connections.
  EXPECT_TRUE(idle.WaitForClose(2s));
  EXPECT_TRUE(RefusesConnectionsWithin(port, 2s));

  // Only now can the slow handler answer. Since the server is stopping, its answer carries
  // "Connection: close".
  release.set_value();
  const auto answer = busy.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "slow done");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitForClose(2s));
  // The clock starts after the last connection has closed. The check that follows therefore shows
  // Stop returns soon after that, well short of its 10 s grace.
  const auto stopBegan = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopBegan, 2s);
}

TEST(HttpServerTest, StopWaitsNoLongerThanTheGraceForAHalfSentRequest) {
  HttpServer server;
  ASSERT_TRUE(server.Start(Loopback(), EchoPath, nullptr));
  RawConnection trickler;
  ASSERT_TRUE(trickler.Connect(server.Port()));
  // A header cut off mid-line, so the server holds a request it can never finish parsing.
  ASSERT_TRUE(trickler.Send("GET / HTTP/1.1\r\nHost: te"));
  std::this_thread::sleep_for(100ms);  // let the server take the bytes in

  const auto before = std::chrono::steady_clock::now();
  server.Stop(300ms);
  const auto took = std::chrono::steady_clock::now() - before;
  // Stop must wait out about the 300 ms grace for the half-sent request, with 50 ms allowed for
  // timing, but not much longer.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(trickler.WaitForClose(1s));
}

TEST(HttpServerTest, AnswersSentLaterFromAnotherThreadGoOutInRequestOrder) {
  HeldReplies held;
  std::atomic<int> calls{0};
  HttpServer server;
  ServerOptions options = Loopback();
  options.timeout = 1s;  // shorter than the wait for the first answer below
  ASSERT_TRUE(server.Start(
      options,
      [&](const HttpRequest& request, Reply reply) {
        ++calls;
        // Requests under /later are held for the test to answer. All others are answered inside
        // the handler.
        if (request.path.starts_with("/later")) {
          return held.Put(std::string(request.path), std::move(reply));
        }
        reply.Send("now:" + std::string(request.path));
      },
      nullptr));
  const std::vector<std::string> paths = {"/later/1", "/now/2", "/later/3", "/now/4"};
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  std::string pipelined;
  // All four requests go out in one Send, pipelined on a single connection.
  for (const std::string& path : paths) pipelined += test::MakeRequest("GET", path);
  ASSERT_TRUE(connection.Send(pipelined));

  auto first = held.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/later/1");
  // Longer than the timeout: none runs while the server is the one awaited,
  // and the pipelined requests wait unread meanwhile.
  std::this_thread::sleep_for(1500ms);
  // Only /later/1 has reached the handler. /now/2 stays unread until its predecessor's answer is
  // sent, even after 1.5 s, which is longer than the 1 s timeout.
  EXPECT_EQ(calls.load(), 1);
  // Answering from another thread releases the queue. /now/2 runs and is answered at once, and
  // then /later/3 is held in turn.
  SendFromAnotherThread(std::move(first->reply), "later:/later/1");

  auto third = held.Take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->path, "/later/3");
  // Three calls so far: /later/1, /now/2 and /later/3. /now/4 waits for the answer to /later/3.
  EXPECT_EQ(calls.load(), 3);
  SendFromAnotherThread(std::move(third->reply), "later:/later/3");

  const std::vector<std::string> expected = {"later:/later/1", "now:/now/2", "later:/later/3",
                                             "now:/now/4"};
  for (const std::string& body : expected) {
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response) << body;
    EXPECT_EQ(response->body, body);
    // An empty Connection header means none of these answers closes the connection.
    EXPECT_EQ(response->Header("Connection"), "");
  }
}

TEST(HttpServerTest, ARequestLeftUnansweredCostsOnlyItsOwnConnection) {
  HeldReplies held;
  HttpServer server;
  ASSERT_TRUE(server.Start(
      Loopback(),
      [&](const HttpRequest& request, Reply reply) {
        // Returning without sending destroys the Reply unsent.
        if (request.path == "/drop") return;  // the Reply goes unsent
        if (request.path == "/throw") throw std::runtime_error("handler failure");
        if (request.path == "/send-then-throw") {
          // The test expects nothing at all on this connection, so this answer, sent just before
          // the throw, is not received.
          reply.Send("lost");
          throw std::runtime_error("handler failure");
        }
        if (request.path == "/hold") return held.Put(std::string(request.path), std::move(reply));
        reply.Send("fine");
      },
      nullptr));
  // Each case uses a fresh connection, and each must close without a byte while the server keeps
  // serving others.
  for (const std::string path : {"/drop", "/throw", "/send-then-throw", "/hold"}) {
    SCOPED_TRACE(path);
    RawConnection victim;
    ASSERT_TRUE(victim.Connect(server.Port()));
    // The pipelined request behind it is never answered either.
    ASSERT_TRUE(victim.Send(test::MakeRequest("GET", path) + test::MakeRequest("GET", "/next")));
    if (path == "/hold") {
      auto taken = held.Take();
      ASSERT_TRUE(taken);
      // While the held Reply is alive, its connection stays open.
      EXPECT_FALSE(victim.WaitForClose(100ms));  // still waiting for its answer
      // The Reply is moved into a lambda that does nothing. It is destroyed unsent when that
      // thread ends, on a thread the server did not create.
      std::thread([dropped = std::move(taken->reply)] {}).join();
    }
    std::string received;
    EXPECT_TRUE(victim.WaitForClose(2s, &received));
    // Nothing arrives, not even an answer to the pipelined /next.
    EXPECT_EQ(received, "");
    // Another connection is still served normally after each failure.
    EXPECT_EQ(test::FetchBody(server.Port(), "/other"), "fine");
  }
}

TEST(HttpServerTest, StopWithAnAnswerPendingNeitherHangsNorMindsALateAnswer) {
  // When the held answer arrives: during Stop's grace, after Stop returns, after the server is
  // destroyed, or never, with the Reply dropped after destruction.
  enum class Late { kWithinGrace, kAfterStop, kAfterDestruction, kDroppedAfterDestruction };
  for (const Late late : {Late::kWithinGrace, Late::kAfterStop, Late::kAfterDestruction,
                          Late::kDroppedAfterDestruction}) {
    SCOPED_TRACE(static_cast<int>(late));
    HeldReplies held;
    auto server = std::make_unique<HttpServer>();
    // `held` is declared before `server`, so it outlives each run's server and its Reply can be
    // used after the server is gone.
    ASSERT_TRUE(server->Start(Loopback(), held.Handler(), nullptr));
    RawConnection waiting;
    ASSERT_TRUE(waiting.Connect(server->Port()));
    ASSERT_TRUE(waiting.Send(test::MakeRequest("GET", "/pending")));
    auto pending = held.Take();
    ASSERT_TRUE(pending);

    constexpr auto kGrace = 500ms;
    const auto stopBegan = std::chrono::steady_clock::now();
    // Stop runs on its own thread so the test can answer while Stop waits.
    std::thread stopper([&] { server->Stop(kGrace); });
    if (late == Late::kWithinGrace) {
      std::this_thread::sleep_for(100ms);
      // The answer comes 100 ms into the 500 ms grace. It goes out with "Connection: close", and
      // Stop returns before the grace ends.
      SendFromAnotherThread(std::move(pending->reply), "in time");
      const auto answer = waiting.ReadResponse();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "in time");
      EXPECT_EQ(answer->Header("Connection"), "close");
      stopper.join();
      EXPECT_LT(std::chrono::steady_clock::now() - stopBegan, kGrace);
      continue;
    }
    stopper.join();
    // With no answer, Stop waits out the whole grace, less 50 ms allowed for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - stopBegan, kGrace - 50ms);
    std::string received;
    // The waiting client gets no answer, only the close.
    EXPECT_TRUE(waiting.WaitForClose(1s, &received));
    EXPECT_EQ(received, "");
    if (late == Late::kAfterStop) {
      // An answer on a Reply from a run that has already stopped.
      SendFromAnotherThread(std::move(pending->reply), "too late");
      // The server starts again, untouched by the old run's answer.
      ASSERT_TRUE(server->Start(Loopback(), EchoPath, nullptr));
      EXPECT_EQ(test::FetchBody(server->Port(), "/again"), "path:/again");
    }
    // Destroys the server while the test still owns the old run's Reply.
    server.reset();
    if (late == Late::kAfterDestruction) {
      SendFromAnotherThread(std::move(pending->reply), "too late");
    } else {
      // The Reply is destroyed unsent after the server is gone.
      pending.reset();  // drops the Reply unsent
    }
  }
}

TEST(HttpServerTest, AtTheConnectionCapTheNextConnectionWaitsUntilOneEnds) {
  HttpServer server;
  ServerOptions options = Loopback();
  // At most two connections are served at once.
  options.maxConnections = 2;
  ASSERT_TRUE(server.Start(options, EchoPath, nullptr));
  // Returns the answer's body, "<not sent>" if the request could not be written, or "<no answer>"
  // if none came within the timeout.
  auto ask = [](RawConnection& connection, const std::string& path,
                std::chrono::milliseconds timeout = 2s) -> std::string {
    if (!connection.Send(test::MakeRequest("GET", path))) return "<not sent>";
    const auto response = connection.ReadResponse(false, timeout);
    return response ? response->body : "<no answer>";
  };
  RawConnection first, second, third, fourth;
  ASSERT_TRUE(first.Connect(server.Port()));
  ASSERT_TRUE(second.Connect(server.Port()));
  EXPECT_EQ(ask(first, "/1"), "path:/1");
  EXPECT_EQ(ask(second, "/2"), "path:/2");

  // The kernel completes the connection, but the server does not take it.
  ASSERT_TRUE(third.Connect(server.Port()));
  // The third connection is accepted by the kernel but not served, so its request gets no answer
  // within 300 ms.
  EXPECT_EQ(ask(third, "/3", 300ms), "<no answer>");
  EXPECT_EQ(ask(first, "/1b"), "path:/1b");  // the ones served go on

  // Closing a served connection frees a place. The third connection is then taken, and the request
  // it already sent is answered.
  second.Close();
  const auto answer = third.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "path:/3");

  // The cap holds again, and a connection the server itself ends (here by
  // "Connection: close") frees a place too.
  ASSERT_TRUE(fourth.Connect(server.Port()));
  EXPECT_EQ(ask(fourth, "/4", 300ms), "<no answer>");
  // The server answers and then ends this connection because of "Connection: close", which admits
  // the fourth connection.
  ASSERT_TRUE(first.Send(test::MakeRequest("GET", "/bye", "Connection: close\r\n")));
  ASSERT_TRUE(first.ReadResponse());
  const auto fourthAnswer = fourth.ReadResponse();
  ASSERT_TRUE(fourthAnswer);
  EXPECT_EQ(fourthAnswer->body, "path:/4");
}

TEST(HttpServerTest, ServesManyConnectionsAtOnceWithAnswersFromAnyThread) {
  std::atomic<int> calls{0};
  HeldReplies held;
  std::atomic<bool> done{false};
  // Answers every other request from a thread of its own.
  std::thread worker([&] {
    while (!done.load()) {
      // The 10 ms Take keeps the loop checking `done` often. Each taken Reply is answered with its
      // own path from this worker thread.
      if (auto taken = held.Take(10ms)) taken->reply.Send(std::move(taken->path));
    }
  });
  HttpServer server;
  ServerOptions options = Loopback();
  // Four server threads run handlers for the eight client connections.
  options.threads = 4;
  ASSERT_TRUE(server.Start(
      options,
      [&](const HttpRequest& request, Reply reply) {
        // Every second call, by count across all connections, is held for the worker. The others
        // are answered inside the handler, so answers come from both threads.
        if (++calls % 2 == 0) return held.Put(std::string(request.path), std::move(reply));
        reply.Send(std::string(request.path));
      },
      nullptr));
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 200;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int c = 0; c < kClients; ++c) {
    // Each client has its own connection and sends one request at a time, reading each answer
    // before it sends the next.
    clients.emplace_back([&, c] {
      RawConnection connection;
      if (!connection.Connect(server.Port())) return;
      for (int i = 0; i < kRequestsEach; ++i) {
        const std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
        if (!connection.Send(test::MakeRequest("GET", path))) return;
        const auto response = connection.ReadResponse();
        // Only an answer whose body equals its own request's path counts. This catches answers
        // that arrive crossed or out of order.
        if (response && response->body == path) ++good;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // Every held request has already been answered, since each client waited for all its answers
  // before its thread ended. This makes it safe to stop the worker here.
  done.store(true);
  worker.join();
  // 8 clients × 200 requests = 1600 matched answers, and exactly 1600 handler calls.
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
  EXPECT_EQ(calls.load(), kClients * kRequestsEach);
}

// Remembers the path and body of every request the handler saw, and
// answers each at once with "path:P body:B".
class Recorder {
 public:
  RequestHandler Handler() {
    return [this](const HttpRequest& request, Reply reply) {
      // The body is shown as the handler received it, so an unread or skipped body appears as
      // "body:" with nothing after it.
      std::string seen = "path:" + std::string(request.path) + " body:" + std::string(request.body);
      {
        // The lock is scoped so Send runs after the mutex is released.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
      }
      reply.Send(std::move(seen));
    };
  }

  // The number of requests the handler has seen, read under the same lock the handler uses.
  std::size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The exact bytes the server is expected to send before closing on a refused request. Tests
// compare everything received against them.
const std::string kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether `condition` holds within `limit`, looking every 10 ms.
template <typename Condition>
bool BecomesTrue(Condition condition, std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before any sleep, so if it already holds this returns true at once. A
  // false result only follows a failed check made at or after the deadline.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(HttpServerBodyTest, BodiesAreReadWholeUpToTheLimitBeforeTheHandlerRuns) {
  constexpr std::size_t kLimit = 16;
  struct Case {
    std::string what;
    std::string request;
    std::vector<std::string> answers;  // bodies of the "200 ok" answers, in order
    std::string thenReceived;          // what comes before the server closes; "-": stays open
  };
  // The explicit length 8 keeps the embedded NUL byte, which the C-string constructor would stop
  // at.
  const std::string binary("\0\r\n\xB6\xD3&=%", 8);
  // Chunk sizes are hexadecimal. "a" is 10, so 10 + 6 = 16 bytes sits exactly at the limit, and 10
  // + 7 = 17 is one byte over. The 99999999999-byte case is refused on its header alone. "zz" is
  // no valid size, so that case gets 400.
  const std::vector<Case> cases = {
      {"no body", test::MakeRequest("GET", "/a"), {"path:/a body:"}, "-"},
      {"an empty body", test::MakeRequest("POST", "/a", "Content-Length: 0\r\n"), {"path:/a body:"},
       "-"},
      {"Content-Length", test::MakeRequest("POST", "/a", "Content-Length: 5\r\n") + "hello",
       {"path:/a body:hello"}, "-"},
      {"any bytes", test::MakeRequest("PUT", "/b", "Content-Length: 8\r\n") + binary,
       {"path:/b body:" + binary}, "-"},
      {"chunked", test::MakeRequest("POST", "/c", "Transfer-Encoding: chunked\r\n") +
                      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       {"path:/c body:hello world"}, "-"},
      {"exactly the limit", test::MakeRequest("POST", "/d", "Content-Length: 16\r\n") +
                                std::string(kLimit, 'x'),
       {"path:/d body:" + std::string(kLimit, 'x')}, "-"},
      {"exactly the limit, chunked",
       test::MakeRequest("POST", "/d", "Transfer-Encoding: chunked\r\n") + "a\r\n" +
           std::string(10, 'y') + "\r\n6\r\n" + std::string(6, 'z') + "\r\n0\r\n\r\n",
       {"path:/d body:" + std::string(10, 'y') + std::string(6, 'z')}, "-"},
      {"one byte over the limit", test::MakeRequest("POST", "/e", "Content-Length: 17\r\n") +
                                      std::string(kLimit + 1, 'x'),
       {}, kPayloadTooLarge},
      {"one byte over the limit, chunked",
       test::MakeRequest("POST", "/e", "Transfer-Encoding: chunked\r\n") + "a\r\n" +
           std::string(10, 'y') + "\r\n7\r\n" + std::string(7, 'z') + "\r\n0\r\n\r\n",
       {}, kPayloadTooLarge},
      {"far over the limit, body not sent",
       test::MakeRequest("POST", "/e", "Content-Length: 99999999999\r\n"), {}, kPayloadTooLarge},
      {"a bad chunk", test::MakeRequest("POST", "/f", "Transfer-Encoding: chunked\r\n") + "zz\r\n",
       {}, kBadRequest},
      {"the next request right behind the body",
       test::MakeRequest("POST", "/g", "Content-Length: 3\r\n") + "abc" +
           test::MakeRequest("POST", "/h", "Transfer-Encoding: chunked\r\n") +
           "2\r\nde\r\n0\r\n\r\n" + test::MakeRequest("GET", "/i"),
       {"path:/g body:abc", "path:/h body:de", "path:/i body:"}, "-"},
  };
  Recorder recorder;
  HttpServer server;
  ServerOptions options = Loopback();
  // Bodies are read before the handler runs, and anything over 16 bytes is refused.
  options.readBodies = true;
  options.maxBodyBytes = kLimit;
  ASSERT_TRUE(server.Start(options, recorder.Handler(), nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Calls are counted per case, so each case checks only its own handler runs.
    const std::size_t callsBefore = recorder.Calls();
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(server.Port()));
    ASSERT_TRUE(connection.Send(c.request));
    for (const std::string& body : c.answers) {
      const auto response = connection.ReadResponse();
      ASSERT_TRUE(response);
      // The exact head of an ordinary answer: status line "200 ok" and Content-Length, with no
      // Connection header.
      EXPECT_EQ(response->head, "HTTP/1.1 200 ok\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n");
      EXPECT_EQ(response->body, body);
    }
    if (c.thenReceived == "-") {
      // "-" means the connection must stay open after the answers.
      EXPECT_FALSE(connection.WaitForClose(100ms));
    } else {
      // Ending the sending side first, then collecting everything received until the server
      // closes, captures the refusal bytes exactly.
      connection.ShutdownSend();
      std::string received;
      EXPECT_TRUE(connection.WaitForClose(2s, &received));
      EXPECT_EQ(received, c.thenReceived);
    }
    EXPECT_EQ(recorder.Calls() - callsBefore, c.answers.size());  // never for a refused body
  }
}

TEST(HttpServerBodyTest, ExpectContinueGetsAnInterimAnswerBeforeTheBodyIsRead) {
  Recorder recorder;
  HttpServer server;
  ServerOptions options = Loopback();
  options.readBodies = true;
  options.maxBodyBytes = 16;
  ASSERT_TRUE(server.Start(options, recorder.Handler(), nullptr));

  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  ASSERT_TRUE(connection.Send(
      test::MakeRequest("POST", "/x", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
  // The interim "100 Continue" is read like an answer, and it arrives before any body byte is
  // sent.
  const auto interim = connection.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->Raw(), kContinue);
  EXPECT_EQ(recorder.Calls(), 0u);
  ASSERT_TRUE(connection.Send("hello"));
  const auto answer = connection.ReadResponse();
  ASSERT_TRUE(answer);
  // Content-Length 18 is "path:/x" (7) plus " body:" (6) plus "hello" (5).
  EXPECT_EQ(answer->Raw(), "HTTP/1.1 200 ok\r\nContent-Length: 18\r\n\r\npath:/x body:hello");
  // The connection goes on, and a request without a body gets no interim
  // answer.
  ASSERT_TRUE(connection.Send(
      test::MakeRequest("POST", "/y", "Content-Length: 0\r\nExpect: 100-continue\r\n")));
  const auto noBody = connection.ReadResponse();
  ASSERT_TRUE(noBody);
  EXPECT_EQ(noBody->body, "path:/y body:");

  // Too long by its declared length: refused before the client sends it.
  RawConnection tooLong;
  ASSERT_TRUE(tooLong.Connect(server.Port()));
  ASSERT_TRUE(tooLong.Send(
      test::MakeRequest("POST", "/z", "Content-Length: 17\r\nExpect: 100-continue\r\n")));
  // The 17-byte body is never sent. The refusal comes from the declared length alone.
  tooLong.ShutdownSend();
  std::string received;
  EXPECT_TRUE(tooLong.WaitForClose(2s, &received));
  EXPECT_EQ(received, kPayloadTooLarge);

  // HTTP/1.0 has no interim answers: the body is simply read.
  RawConnection old;
  ASSERT_TRUE(old.Connect(server.Port()));
  ASSERT_TRUE(old.Send("POST /old HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok"));
  const auto oldAnswer = old.ReadResponse();
  ASSERT_TRUE(oldAnswer);
  // The answer to an HTTP/1.0 request still carries an HTTP/1.1 status line.
  EXPECT_EQ(oldAnswer->statusLine, "HTTP/1.1 200 ok");
  EXPECT_EQ(oldAnswer->body, "path:/old body:ok");
  // Three handler runs: /x, /y and /old. The refused /z never reached the handler.
  EXPECT_EQ(recorder.Calls(), 3u);
}

TEST(HttpServerBodyTest, ABodyThatNeverCompletesIsCutOffAtTheTimeout) {
  Recorder recorder;
  HttpServer server;
  ServerOptions options = Loopback();
  options.readBodies = true;
  options.timeout = 1s;
  ASSERT_TRUE(server.Start(options, recorder.Handler(), nullptr));
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  // 100 bytes are declared but only 3 are sent, so the body can never complete.
  ASSERT_TRUE(connection.Send(test::MakeRequest("POST", "/slow", "Content-Length: 100\r\n") + "abc"));
  // A byte now and then does not extend the one deadline of the body.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // Left alone, the loop would send a byte every 200 ms for about 4 s. A close within 3 s shows
  // the 1 s timeout cut the body off.
  for (int i = 0; i < 20 && !closed; ++i) {
    connection.Send("x");
    closed = connection.WaitForClose(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The handler never ran for the unfinished body.
  EXPECT_EQ(recorder.Calls(), 0u);
}

TEST(HttpServerBodyTest, WithoutReadingBodiesTheBodyIsReadPastAndNotHandedOver) {
  Recorder recorder;
  HttpServer server;
  ASSERT_TRUE(server.Start(Loopback(), recorder.Handler(), nullptr));
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  ASSERT_TRUE(connection.Send(test::MakeRequest("POST", "/a", "Content-Length: 5\r\n") + "hello" +
                              test::MakeRequest("GET", "/b")));
  // readBodies is off, so the handler sees an empty body. The 5 body bytes are skipped, and /b
  // right behind them is still parsed.
  for (const std::string body : {"path:/a body:", "path:/b body:"}) {
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, body);
  }
  // No interim answer either: the final one comes at once, and ends the
  // connection.
  ASSERT_TRUE(connection.Send(
      test::MakeRequest("POST", "/c", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
  const auto answer = connection.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 ok");
  // The announced body is never sent and not waited for. The answer comes at once and closes the
  // connection.
  EXPECT_EQ(answer->Header("Connection"), "close");
}

TEST(HttpServerAccessTest, OnlyRequestsThatShowTheSecretReachTheHandler) {
  struct Case {
    std::string target;
    std::string headers;
    std::string seenPath;  // what the handler sees; empty: refused with 401
  };
  const std::string put = "/type=put&name=q&data=x";
  // The table expects the following. The header name and the "Bearer" word match in any case, and
  // spaces around the token are ignored, but the token itself must match exactly and in case. One
  // matching header among several admits the request. An auth pair anywhere in the path also
  // admits, and the handler sees the path without it, so "/auth=<token>" leaves "/".
  const std::vector<Case> cases = {
      {put, "", ""},
      {put, "Authorization: Bearer s3cret\r\n", put},
      {put, "authorization: bearer s3cret\r\n", put},
      {put, "Authorization: BEARER s3cret\r\n", put},
      {put, "Authorization: Bearer  s3cret  \r\n", put},
      {put, "Authorization: Bearer wrong\r\n", ""},
      {put, "Authorization: Bearer s3cretx\r\n", ""},
      {put, "Authorization: Bearer s3cre\r\n", ""},
      {put, "Authorization: Bearer S3CRET\r\n", ""},
      {put, "Authorization: Basic s3cret\r\n", ""},
      {put, "Authorization: s3cret\r\n", ""},
      {put, "X-Authorization: Bearer s3cret\r\n", ""},
      {put, "Authorization: Bearer wrong\r\nAuthorization: Bearer s3cret\r\n", put},
      {"/auth=s3cret&type=put&name=q&data=x", "", put},
      {"/type=put&name=q&data=x&auth=s3cret", "", put},
      {"/type=put&auth=s3cret&name=q&data=x", "", put},
      {"/type=put&auth=S3CRET&name=q&data=x", "", ""},
      {"/type=put&auth=s3cretx&name=q&data=x", "", ""},
      {"/type=put&auth=&name=q&data=x", "", ""},
      {"/type=get&name=q&auth=s3cret", "", "/type=get&name=q"},
      {"/type=see&name=q&auth=s3cret", "", "/type=see&name=q"},
      {"/type=del&name=q&auth=s3cret", "", "/type=del&name=q"},
      {"/auth=s3cret", "", "/"},
      {"/", "", ""},
      {"/", "Authorization: Bearer s3cret\r\n", "/"},
      // A pair in the query is no pair of the path.
      {"/type=get&name=q?auth=s3cret", "", ""},
      // The "&" after a lead byte belongs to its character: no pair.
      {"/type=put&name=q&data=\x81&auth=s3cret", "", ""},
      // Wrong pairs are taken out as well when the header admits.
      {"/auth=wrong&type=get&name=q", "Authorization: Bearer s3cret\r\n", "/type=get&name=q"},
      {"/type=get&name=q&auth=s3cret", "Authorization: Bearer wrong\r\n", "/type=get&name=q"},
  };
  Recorder recorder;
  HttpServer server;
  ServerOptions options = Loopback();
  // The server gets the token through a shared pointer to a const AccessToken.
  options.accessToken = std::make_shared<const AccessToken>("s3cret");
  ASSERT_TRUE(server.Start(options, recorder.Handler(), nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    const std::size_t callsBefore = recorder.Calls();
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(server.Port()));
    ASSERT_TRUE(connection.Send(test::MakeRequest("GET", c.target, c.headers)));
    // An empty seenPath means an exact 401 answer followed by a close, with no handler call.
    if (c.seenPath.empty()) {
      connection.ShutdownSend();
      std::string received;
      EXPECT_TRUE(connection.WaitForClose(2s, &received));
      EXPECT_EQ(received, kUnauthorized);
      EXPECT_EQ(recorder.Calls(), callsBefore);
    } else {
      const auto response = connection.ReadResponse();
      ASSERT_TRUE(response);
      // The handler sees the path with every auth pair removed, whether it was right or wrong.
      EXPECT_EQ(response->body, "path:" + c.seenPath + " body:");
      EXPECT_EQ(recorder.Calls(), callsBefore + 1);
    }
  }
}

TEST(HttpServerAccessTest, TheSecretIsCheckedBeforeAnyBodyIsRead) {
  Recorder recorder;
  HttpServer server;
  ServerOptions options = Loopback();
  options.accessToken = std::make_shared<const AccessToken>("s3cret");
  options.readBodies = true;
  options.maxBodyBytes = 16;
  ASSERT_TRUE(server.Start(options, recorder.Handler(), nullptr));
  struct Case {
    std::string request;
    std::string received;  // before the server closes
  };
  const std::vector<Case> cases = {
      // No interim answer and no word of the limit for a client without
      // the secret.
      {test::MakeRequest("POST", "/a", "Content-Length: 5\r\nExpect: 100-continue\r\n"),
       kUnauthorized},
      {test::MakeRequest("POST", "/a", "Content-Length: 17\r\n"), kUnauthorized},
      {test::MakeRequest("POST", "/a", "Content-Length: 5\r\n") + "hello", kUnauthorized},
      // With it, the limit applies.
      {test::MakeRequest("POST", "/auth=s3cret", "Content-Length: 17\r\n"), kPayloadTooLarge},
      {test::MakeRequest("POST", "/a",
                      "Authorization: Bearer s3cret\r\nContent-Length: 5\r\n"
                      "Expect: 100-continue\r\nConnection: close\r\n") +
           "hello",
       kContinue + "HTTP/1.1 200 ok\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
                   "path:/a body:hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(server.Port()));
    ASSERT_TRUE(connection.Send(c.request));
    // Every case ends sending at once. Each is expected to close after its answer: by refusal, or,
    // in the last case, by its own "Connection: close".
    connection.ShutdownSend();
    std::string received;
    EXPECT_TRUE(connection.WaitForClose(2s, &received));
    EXPECT_EQ(received, c.received);
  }
  // Only the last case, which is admitted and within the limit, reaches the handler.
  EXPECT_EQ(recorder.Calls(), 1u);
}

TEST(HttpServerGoneTest, AClientThatLeavesWhileItsRequestWaitsIsGone) {
  enum class Leaves { kCloses, kResets, kEndsSending, kSendsMoreAndEndsSending };
  HeldReplies held;
  HttpServer server;
  ServerOptions options = Loopback();
  options.readBodies = true;
  // Bodies are read, so the 2-byte body "ab" is consumed before the handler holds the request.
  ASSERT_TRUE(server.Start(options, held.Handler(), nullptr));
  for (const Leaves leaves : {Leaves::kCloses, Leaves::kResets, Leaves::kEndsSending,
                              Leaves::kSendsMoreAndEndsSending}) {
    SCOPED_TRACE(static_cast<int>(leaves));
    RawConnection client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.Send(test::MakeRequest("POST", "/wait", "Content-Length: 2\r\n") + "ab"));
    auto waiting = held.Take();
    ASSERT_TRUE(waiting);
    std::this_thread::sleep_for(50ms);
    // A connected, silent client does not count as gone.
    EXPECT_FALSE(waiting->reply.Gone());
    if (leaves == Leaves::kSendsMoreAndEndsSending) {
      ASSERT_TRUE(client.Send(test::MakeRequest("GET", "/more")));
      client.ShutdownSend();
    } else if (leaves == Leaves::kEndsSending) {
      client.ShutdownSend();
    } else {
      // A reset close or a normal close, depending on the case.
      client.Close(/*reset=*/leaves == Leaves::kResets);
    }
    // Each of the four ways of leaving, half-closing included, makes Gone() true within 2 s.
    EXPECT_TRUE(BecomesTrue([&] { return waiting->reply.Gone(); }));
    // Sending on a Reply whose client is gone is still allowed.
    SendFromAnotherThread(std::move(waiting->reply), "late");
    if (leaves == Leaves::kEndsSending || leaves == Leaves::kSendsMoreAndEndsSending) {
      // Gone or not, the answer is written, and one who still listens
      // receives it, and the answers to what it sent before it ended.
      const auto answer = client.ReadResponse();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "late");
      if (leaves == Leaves::kSendsMoreAndEndsSending) {
        // /more, sent before the client ended sending, reaches the handler only after the first
        // answer has gone out.
        auto more = held.Take();
        ASSERT_TRUE(more);
        EXPECT_EQ(more->path, "/more");
        SendFromAnotherThread(std::move(more->reply), "more");
        const auto moreAnswer = client.ReadResponse();
        ASSERT_TRUE(moreAnswer);
        EXPECT_EQ(moreAnswer->body, "more");
      }
      // The client has ended sending and every answer is out, so the server closes the connection.
      EXPECT_TRUE(client.WaitForClose(2s));
    }
  }
}

TEST(HttpServerGoneTest, AClientThatPipelinesWhileItsRequestWaitsIsNotGone) {
  HeldReplies held;
  HttpServer server;
  ASSERT_TRUE(server.Start(
      Loopback(),
      [&](const HttpRequest& request, Reply reply) {
        if (request.path == "/wait") return held.Put(std::string(request.path), std::move(reply));
        reply.Send(std::string(request.path));
      },
      nullptr));
  // More pipelined bytes than the server takes in while it waits: the rest
  // stays in the socket until the answer has gone out.
  constexpr int kPipelined = 1000;
  std::string requests = test::MakeRequest("GET", "/wait");
  for (int i = 0; i < kPipelined; ++i) {
    requests += test::MakeRequest("GET", "/p/" + std::to_string(i));
  }
  // Checks the batch really is over 32 KiB, so the premise of the comment above holds.
  ASSERT_GT(requests.size(), 32u * 1024u);
  RawConnection client;
  ASSERT_TRUE(client.Connect(server.Port()));
  // The send runs on its own thread because it can block while the server leaves the rest unread.
  std::thread sender([&] { client.Send(requests); });
  auto waiting = held.Take();
  ASSERT_TRUE(waiting);
  std::this_thread::sleep_for(200ms);
  // Pipelined bytes still arriving, or waiting unread, do not make the client count as gone.
  EXPECT_FALSE(waiting->reply.Gone());
  SendFromAnotherThread(std::move(waiting->reply), "/wait");
  const auto first = client.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/wait");
  int inOrder = 0;
  // Counts answers that match their request in order. A missing answer ends the count early.
  for (int i = 0; i < kPipelined; ++i) {
    const auto response = client.ReadResponse();
    if (!response) break;
    if (response->body == "/p/" + std::to_string(i)) ++inOrder;
  }
  // The sender can only finish once the server has read the whole batch, which happens while the
  // answers are being read above.
  sender.join();
  EXPECT_EQ(inOrder, kPipelined);
}

}  // namespace
}  // namespace qs
