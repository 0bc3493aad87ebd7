// The HTTP server inside the test process, with handlers the test controls:
// start failures, restart, and what Stop does to connections in each state.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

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

std::string EchoPath(std::string_view path) { return "path:" + std::string(path); }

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
      [&](std::string_view path) -> std::string {
        if (path != "/slow") return "fast";
        entered.set_value();
        released.wait();
        return "slow done";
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

TEST(HttpServerTest, AHandlerThatThrowsCostsOnlyItsOwnConnection) {
  HttpServer server;
  ASSERT_TRUE(server.Start(
      Loopback(),
      [](std::string_view path) -> std::string {
        if (path == "/throw") throw std::runtime_error("handler failure");
        return "fine";
      },
      nullptr));
  RawConnection victim;
  ASSERT_TRUE(victim.Connect(server.Port()));
  ASSERT_TRUE(victim.Send(test::MakeRequest("GET", "/throw")));
  std::string received;
  EXPECT_TRUE(victim.WaitForClose(2s, &received));
  EXPECT_EQ(received, "");
  EXPECT_EQ(test::FetchBody(server.Port(), "/other"), "fine");
}

TEST(HttpServerTest, ServesManyConnectionsAtOnce) {
  std::atomic<int> calls{0};
  HttpServer server;
  ServerOptions options = Loopback();
  options.threads = 4;
  ASSERT_TRUE(server.Start(
      options,
      [&](std::string_view path) {
        ++calls;
        return std::string(path);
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
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
  EXPECT_EQ(calls.load(), kClients * kRequestsEach);
}

}  // namespace
}  // namespace qs
