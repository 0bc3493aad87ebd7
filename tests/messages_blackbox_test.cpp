// Message bodies and gets that wait, through the real program: every byte of
// a body comes back, bodies and path messages share a queue, and waiting
// gets are served in order, end on time, take nothing once their client has
// gone and free its connection at once, are released by a graceful stop,
// and do not hold up other clients.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_client.h"
#include "server_process.h"

namespace qs::test {
namespace {

using Clock = std::chrono::steady_clock;

// The JSON-decoded "data" of a get answer ("<...>" when there is none).
std::string DataOf(const std::string& body) {
  rapidjson::Document d;
  d.Parse(body.c_str(), body.size());
  if (!d.IsObject() || !d.HasMember("data")) return "<" + body + ">";
  return std::string(d["data"].GetString(), d["data"].GetStringLength());
}

std::string PutBody(RawConnection& connection, const std::string& queue, const std::string& body) {
  EXPECT_TRUE(connection.Send(MakeRequest("PUT", "/type=put&name=" + queue,
                                          "Content-Length: " + std::to_string(body.size()) +
                                              "\r\n") +
                              body));
  auto response = connection.ReadResponse(false, std::chrono::seconds(10));
  return response ? response->head + response->body : "<no response>";
}

TEST(MessagesBlackbox, BodiesComeBackByteForByteBesidePathMessages) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--body-data"})) << server.Stderr();
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  const std::vector<std::string> bodies = {
      everyByte, "a\r\nb\r\n", "lone\nfeed", std::string("nul\0in", 6), "\"|\\",
      std::string(1024 * 1024, 'm'),  // exactly the default limit
  };
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  int64_t position = 0;
  std::vector<std::string> expected;
  for (const std::string& body : bodies) {
    ASSERT_NE(PutBody(connection, "bytes", body).find("\"state\":1"), std::string::npos);
    expected.push_back(body + "|" + std::to_string(position++));
    // A path message between the bodies, in the same queue.
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/type=put&name=bytes&data=path")));
    ASSERT_TRUE(connection.ReadResponse());
    expected.push_back("path|" + std::to_string(position++));
  }
  // One byte past the limit: refused, nothing stored.
  const std::string tooLarge = PutBody(connection, "bytes", std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(tooLarge.rfind("HTTP/1.1 413", 0), 0u) << tooLarge.substr(0, 40);
  RawConnection reader;
  ASSERT_TRUE(reader.Connect(server.Port()));
  for (const std::string& want : expected) {
    ASSERT_TRUE(reader.Send(MakeRequest("GET", "/type=get&name=bytes")));
    auto response = reader.ReadResponse(false, std::chrono::seconds(10));
    ASSERT_TRUE(response);
    EXPECT_EQ(DataOf(response->body), want);
  }
  ASSERT_TRUE(reader.Send(MakeRequest("GET", "/type=get&name=bytes")));
  EXPECT_NE(reader.ReadResponse()->body.find("\"state\":0"), std::string::npos);
}

TEST(MessagesBlackbox, ABodyTooLongToReadBackIsRefusedAndTheLargestComesBackAfterARestart) {
  ServerProcess server;
  const std::vector<std::string> flags = {"--body-data", "--max-body-bytes", "67108864"};
  ASSERT_TRUE(server.Start(flags)) << server.Stderr();
  // A body is stored as "=" and its bytes, 0x7F escaped to four ("\x7F"):
  // the first one's line would run past the 64 MiB a get reads back; the
  // second's, with "|", the longest position and CR, just fills it. (0x7F
  // goes into JSON as it is, so the answers stay the size of the body.)
  const std::string tooLong(16 << 20, '\x7F');
  const std::string largest = std::string((16 << 20) - 8, '\x7F') + std::string(10, 'p');
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/type=put&name=big&data=first")));
  ASSERT_TRUE(connection.ReadResponse());
  const std::string refused = PutBody(connection, "big", tooLong);
  EXPECT_NE(refused.find("\"state\":0"), std::string::npos) << refused.substr(0, 200);
  for (int i = 0; i < 2; ++i) {
    const std::string stored = PutBody(connection, "big", largest);
    EXPECT_NE(stored.find("\"state\":1"), std::string::npos) << stored.substr(0, 200);
  }
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/type=put&name=big&data=last")));
  ASSERT_TRUE(connection.ReadResponse());
  connection.Close();

  auto get = [&] {
    RawConnection reader;
    EXPECT_TRUE(reader.Connect(server.Port()));
    EXPECT_TRUE(reader.Send(MakeRequest("GET", "/type=get&name=big")));
    auto response = reader.ReadResponse(false, std::chrono::seconds(30));
    return response ? DataOf(response->body) : std::string("<no response>");
  };
  // Nothing of the refused body was stored: the queue goes on with the
  // next messages, the largest body byte for byte, also after a restart.
  EXPECT_EQ(get(), "first|0");
  EXPECT_TRUE(get() == largest + "|1") << "the largest body did not come back whole";
  ASSERT_TRUE(server.Terminate().exited);
  ASSERT_TRUE(server.Start(flags)) << server.Stderr();
  EXPECT_TRUE(get() == largest + "|2") << "the largest body did not come back whole";
  EXPECT_EQ(get(), "last|3");
}

// A get that waits, on a connection of its own.
std::unique_ptr<RawConnection> StartWaiting(uint16_t port, const std::string& queue, int seconds) {
  auto connection = std::make_unique<RawConnection>();
  EXPECT_TRUE(connection->Connect(port));
  EXPECT_TRUE(connection->Send(MakeRequest(
      "GET", "/type=get&name=" + queue + "&wait=" + std::to_string(seconds))));
  return connection;
}

TEST(MessagesBlackbox, WaitingGetsAreServedInOrderAndEndOnTime) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const uint16_t port = server.Port();
  auto first = StartWaiting(port, "w", 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto gone = StartWaiting(port, "w", 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = StartWaiting(port, "w", 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gone->Close();  // its client goes away while it waits
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto put = Clock::now();
  FetchBody(port, "/type=put&name=w&data=one");
  auto answer = first->ReadResponse(false, std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  EXPECT_EQ(DataOf(answer->body), "one|0");
  EXPECT_LT(Clock::now() - put, std::chrono::seconds(1));
  FetchBody(port, "/type=put&name=w&data=two");
  answer = second->ReadResponse(false, std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  EXPECT_EQ(DataOf(answer->body), "two|1") << "the client that left took nothing";

  // A wait that runs out gets the empty answer.
  const auto start = Clock::now();
  auto timed = StartWaiting(port, "w", 1);
  answer = timed->ReadResponse(false, std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("\"state\":0,\"pos\":2"), std::string::npos) << answer->body;
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
}

TEST(MessagesBlackbox, AWaiterWhoseClientLeftFreesItsConnectionAtOnce) {
  // One connection at a time: the next client is served only once the
  // server has let the departed waiter go, not at the end of its wait.
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--max-connections", "1"})) << server.Stderr();
  const uint16_t port = server.Port();
  for (int round = 0; round < 3; ++round) {
    auto waiter = StartWaiting(port, "left", 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    if (round == 0) {
      // A client that only stops sending gets the empty answer at once.
      waiter->ShutdownSend();
      auto empty = waiter->ReadResponse(false, std::chrono::seconds(5));
      ASSERT_TRUE(empty);
      EXPECT_NE(empty->body.find("\"state\":0,\"pos\":0"), std::string::npos) << empty->body;
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
    waiter->Close();
    RawConnection next;
    ASSERT_TRUE(next.Connect(port));
    ASSERT_TRUE(next.Send(MakeRequest("GET", "/type=put&name=left&data=m" + std::to_string(round))));
    auto response = next.ReadResponse(false, std::chrono::seconds(5));
    ASSERT_TRUE(response) << "round " << round;
    EXPECT_NE(response->body.find("\"state\":1"), std::string::npos) << response->body;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // The message waits for a get: the waiter that left took nothing.
    ASSERT_TRUE(next.Send(MakeRequest("GET", "/type=get&name=left")));
    response = next.ReadResponse(false, std::chrono::seconds(5));
    ASSERT_TRUE(response);
    EXPECT_EQ(DataOf(response->body), "m" + std::to_string(round) + "|" + std::to_string(round));
  }
}

TEST(MessagesBlackbox, ThousandsOfWaitersHoldNoOneUpAndAStopReleasesThem) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const uint16_t port = server.Port();
  // The test holds a descriptor per waiter: as many as this process may.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const int waiters = static_cast<int>(std::min<rlim_t>(2000, limit.rlim_cur / 3));
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < waiters; ++i) {
    waiting.push_back(StartWaiting(port, "idle" + std::to_string(i % 50), 60));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Other clients go on as usual meanwhile.
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(port));
  const auto start = Clock::now();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/type=put&name=busy&data=" + std::to_string(i))));
    ASSERT_TRUE(connection.ReadResponse());
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/type=get&name=busy")));
    auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    ASSERT_EQ(DataOf(response->body), std::to_string(i) + "|" + std::to_string(i));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // A graceful stop answers every waiter at once with the empty answer.
  const auto stop = Clock::now();
  ASSERT_TRUE(server.Signal(SIGTERM));
  for (auto& w : waiting) {
    auto response = w->ReadResponse(false, std::chrono::seconds(5));
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find("\"state\":0"), std::string::npos);
  }
  EXPECT_EQ(server.Wait().code, 0);
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(4));
}

}  // namespace
}  // namespace qs::test
