// The HTTP server inside the test process, with handlers the test controls:
// start failures, restart, what Stop does to connections in each state, and
// answers that come later, from other threads, or never.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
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

void EchoPath(const HttpRequest& request, Reply reply) {
  reply.Send("path:" + std::string(request.path));
}

// Sends `body` through `reply` from a thread of its own.
void SendFromAnotherThread(Reply reply, std::string body) {
  std::thread([&] { reply.Send(std::move(body)); }).join();
}

// Replies a handler hands over to the test, which answers or drops them
// later, from whatever thread it likes.
class HeldReplies {
 public:
  struct Held {
    std::string path;
    Reply reply;
  };

  // A handler that holds every request's Reply.
  RequestHandler Handler() {
    return [this](const HttpRequest& request, Reply reply) {
      Put(std::string(request.path), std::move(reply));
    };
  }

  void Put(std::string path, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back({std::move(path), std::move(reply)});
    added_.notify_all();
  }

  // The oldest Reply not taken yet, waiting up to `timeout` for one.
  std::optional<Held> Take(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!added_.wait_for(lock, timeout, [&] { return !held_.empty(); })) return std::nullopt;
    Held first = std::move(held_.front());
    held_.pop_front();
    return first;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<Held> held_;
};

// Connections are refused once the listener is closed; that happens on a
// server thread shortly after Stop begins.
bool RefusesConnectionsWithin(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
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
  const uint16_t taken = first.Port();
  ASSERT_NE(taken, 0);

  HttpServer second;
  EXPECT_FALSE(second.Start(Loopback(taken), EchoPath, &error));
  EXPECT_EQ(error.rfind("127.0.0.1:" + std::to_string(taken) + ": ", 0), 0u) << error;
  EXPECT_EQ(second.Port(), 0);

  ServerOptions badAddress = Loopback();
  badAddress.bind = "no-such-address";
  EXPECT_FALSE(second.Start(badAddress, EchoPath, &error));
  EXPECT_EQ(error.rfind("no-such-address:0: ", 0), 0u) << error;

  ASSERT_TRUE(second.Start(Loopback(), EchoPath, &error)) << error;
  EXPECT_EQ(test::FetchBody(second.Port(), "/b"), "path:/b");
  EXPECT_FALSE(second.Start(Loopback(), EchoPath, &error));
  EXPECT_EQ(test::FetchBody(first.Port(), "/a"), "path:/a");
}

TEST(HttpServerTest, StopIsSafeWithoutStartAndTwice) {
  HttpServer never;
  never.Stop(100ms);
  never.Stop(100ms);

  HttpServer server;
  ASSERT_TRUE(server.Start(Loopback(), EchoPath, nullptr));
  const uint16_t port = server.Port();
  server.Stop(1s);
  server.Stop(1s);
  EXPECT_EQ(server.Port(), 0);
  EXPECT_TRUE(RefusesConnectionsWithin(port, 10ms));

  ASSERT_TRUE(server.Start(Loopback(), EchoPath, nullptr));
  EXPECT_EQ(test::FetchBody(server.Port(), "/again"), "path:/again");
}

TEST(HttpServerTest, StopClosesIdleConnectionsAndFinishesRequestsInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpServer server;
  ASSERT_TRUE(server.Start(
      Loopback(),
      [&](const HttpRequest& request, Reply reply) {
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
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  std::thread stopper([&] { server.Stop(10s); });
  EXPECT_TRUE(idle.WaitForClose(2s));
  EXPECT_TRUE(RefusesConnectionsWithin(port, 2s));

  release.set_value();
  const auto answer = busy.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "slow done");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitForClose(2s));
  const auto stopBegan = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopBegan, 2s);
}

TEST(HttpServerTest, StopWaitsNoLongerThanTheGraceForAHalfSentRequest) {
  HttpServer server;
  ASSERT_TRUE(server.Start(Loopback(), EchoPath, nullptr));
  RawConnection trickler;
  ASSERT_TRUE(trickler.Connect(server.Port()));
  ASSERT_TRUE(trickler.Send("GET / HTTP/1.1\r\nHost: te"));
  std::this_thread::sleep_for(100ms);  // let the server take the bytes in

  const auto before = std::chrono::steady_clock::now();
  server.Stop(300ms);
  const auto took = std::chrono::steady_clock::now() - before;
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
  for (const std::string& path : paths) pipelined += test::MakeRequest("GET", path);
  ASSERT_TRUE(connection.Send(pipelined));

  auto first = held.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/later/1");
  // Longer than the timeout: none runs while the server is the one awaited,
  // and the pipelined requests wait unread meanwhile.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls.load(), 1);
  SendFromAnotherThread(std::move(first->reply), "later:/later/1");

  auto third = held.Take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->path, "/later/3");
  EXPECT_EQ(calls.load(), 3);
  SendFromAnotherThread(std::move(third->reply), "later:/later/3");

  const std::vector<std::string> expected = {"later:/later/1", "now:/now/2", "later:/later/3",
                                             "now:/now/4"};
  for (const std::string& body : expected) {
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response) << body;
    EXPECT_EQ(response->body, body);
    EXPECT_EQ(response->Header("Connection"), "");
  }
}

TEST(HttpServerTest, ARequestLeftUnansweredCostsOnlyItsOwnConnection) {
  HeldReplies held;
  HttpServer server;
  ASSERT_TRUE(server.Start(
      Loopback(),
      [&](const HttpRequest& request, Reply reply) {
        if (request.path == "/drop") return;  // the Reply goes unsent
        if (request.path == "/throw") throw std::runtime_error("handler failure");
        if (request.path == "/send-then-throw") {
          reply.Send("lost");
          throw std::runtime_error("handler failure");
        }
        if (request.path == "/hold") return held.Put(std::string(request.path), std::move(reply));
        reply.Send("fine");
      },
      nullptr));
  for (const std::string path : {"/drop", "/throw", "/send-then-throw", "/hold"}) {
    SCOPED_TRACE(path);
    RawConnection victim;
    ASSERT_TRUE(victim.Connect(server.Port()));
    // The pipelined request behind it is never answered either.
    ASSERT_TRUE(victim.Send(test::MakeRequest("GET", path) + test::MakeRequest("GET", "/next")));
    if (path == "/hold") {
      auto taken = held.Take();
      ASSERT_TRUE(taken);
      EXPECT_FALSE(victim.WaitForClose(100ms));  // still waiting for its answer
      std::thread([dropped = std::move(taken->reply)] {}).join();
    }
    std::string received;
    EXPECT_TRUE(victim.WaitForClose(2s, &received));
    EXPECT_EQ(received, "");
    EXPECT_EQ(test::FetchBody(server.Port(), "/other"), "fine");
  }
}

TEST(HttpServerTest, StopWithAnAnswerPendingNeitherHangsNorMindsALateAnswer) {
  enum class Late { kWithinGrace, kAfterStop, kAfterDestruction, kDroppedAfterDestruction };
  for (const Late late : {Late::kWithinGrace, Late::kAfterStop, Late::kAfterDestruction,
                          Late::kDroppedAfterDestruction}) {
    SCOPED_TRACE(static_cast<int>(late));
    HeldReplies held;
    auto server = std::make_unique<HttpServer>();
    ASSERT_TRUE(server->Start(Loopback(), held.Handler(), nullptr));
    RawConnection waiting;
    ASSERT_TRUE(waiting.Connect(server->Port()));
    ASSERT_TRUE(waiting.Send(test::MakeRequest("GET", "/pending")));
    auto pending = held.Take();
    ASSERT_TRUE(pending);

    constexpr auto kGrace = 500ms;
    const auto stopBegan = std::chrono::steady_clock::now();
    std::thread stopper([&] { server->Stop(kGrace); });
    if (late == Late::kWithinGrace) {
      std::this_thread::sleep_for(100ms);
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
    EXPECT_GE(std::chrono::steady_clock::now() - stopBegan, kGrace - 50ms);
    std::string received;
    EXPECT_TRUE(waiting.WaitForClose(1s, &received));
    EXPECT_EQ(received, "");
    if (late == Late::kAfterStop) {
      SendFromAnotherThread(std::move(pending->reply), "too late");
      // The server starts again, untouched by the old run's answer.
      ASSERT_TRUE(server->Start(Loopback(), EchoPath, nullptr));
      EXPECT_EQ(test::FetchBody(server->Port(), "/again"), "path:/again");
    }
    server.reset();
    if (late == Late::kAfterDestruction) {
      SendFromAnotherThread(std::move(pending->reply), "too late");
    } else {
      pending.reset();  // drops the Reply unsent
    }
  }
}

TEST(HttpServerTest, AtTheConnectionCapTheNextConnectionWaitsUntilOneEnds) {
  HttpServer server;
  ServerOptions options = Loopback();
  options.maxConnections = 2;
  ASSERT_TRUE(server.Start(options, EchoPath, nullptr));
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
  EXPECT_EQ(ask(third, "/3", 300ms), "<no answer>");
  EXPECT_EQ(ask(first, "/1b"), "path:/1b");  // the ones served go on

  second.Close();
  const auto answer = third.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "path:/3");

  // The cap holds again, and a connection the server itself ends (here by
  // "Connection: close") frees a place too.
  ASSERT_TRUE(fourth.Connect(server.Port()));
  EXPECT_EQ(ask(fourth, "/4", 300ms), "<no answer>");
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
      if (auto taken = held.Take(10ms)) taken->reply.Send(std::move(taken->path));
    }
  });
  HttpServer server;
  ServerOptions options = Loopback();
  options.threads = 4;
  ASSERT_TRUE(server.Start(
      options,
      [&](const HttpRequest& request, Reply reply) {
        if (++calls % 2 == 0) return held.Put(std::string(request.path), std::move(reply));
        reply.Send(std::string(request.path));
      },
      nullptr));
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 200;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawConnection connection;
      if (!connection.Connect(server.Port())) return;
      for (int i = 0; i < kRequestsEach; ++i) {
        const std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
        if (!connection.Send(test::MakeRequest("GET", path))) return;
        const auto response = connection.ReadResponse();
        if (response && response->body == path) ++good;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  done.store(true);
  worker.join();
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
  EXPECT_EQ(calls.load(), kClients * kRequestsEach);
}

}  // namespace
}  // namespace qs
