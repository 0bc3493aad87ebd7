// The real program killed with SIGKILL again and again while producers and
// consumers work on several queues: nothing acknowledged is lost, no
// position is given to two messages, nothing comes back corrupted, and
// almost nothing answered before a kill is handed out again.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_client.h"
#include "server_process.h"

namespace qs::test {
namespace {

constexpr int kQueues = 4;
constexpr int kProducers = 4;
constexpr int kConsumers = 2;
constexpr int kKills = 20;

// A port nobody listens on right now, for a server that must come back on
// the same one after every kill.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One keep-alive connection that comes back after the server does. Ask
// returns the parsed answer, or false when the exchange failed (the server
// was killed under it: the request may or may not have been carried out).
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {}
  bool Ask(const std::string& target, rapidjson::Document* answer) {
    if (!connection_.IsOpen() && !connection_.Connect(port_)) return false;
    if (!connection_.Send(MakeRequest("GET", target))) return Reset();
    auto response = connection_.ReadResponse(false, std::chrono::seconds(5));
    if (!response) return Reset();
    answer->Parse(response->body.c_str(), response->body.size());
    return answer->IsObject();
  }

 private:
  bool Reset() {
    connection_.Close();
    return false;
  }
  const uint16_t port_;
  RawConnection connection_;
};

struct Delivery {
  int64_t position;
  std::string data;
};

TEST(CrashLoop, KillNineUnderLoadLosesAndRepeatsNothingAnswered) {
  const uint16_t port = FreePort();
  ServerProcess server;
  const std::vector<std::string> args = {"--port", std::to_string(port)};
  ASSERT_TRUE(server.Start(args)) << server.Stderr();

  std::atomic<bool> producing{true};
  std::atomic<bool> consuming{true};
  std::mutex mutex;  // guards the two records below
  std::map<std::pair<int, int64_t>, std::string> acknowledged;  // (queue, position) -> data
  std::vector<std::vector<Delivery>> delivered(kQueues);
  std::atomic<int> missingAnswers{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      Client client(port);
      for (int i = 0; producing.load(); ++i) {
        const int queue = (t + i) % kQueues;
        const std::string data = "p" + std::to_string(t) + "-" + std::to_string(i);
        rapidjson::Document answer;
        if (!client.Ask("/type=put&name=crash" + std::to_string(queue) + "&data=" + data,
                        &answer)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        if (answer["state"].GetInt() != 1) continue;
        std::lock_guard<std::mutex> lock(mutex);
        acknowledged[{queue, answer["putpos"].GetInt64()}] = data;
      }
    });
  }
  auto consume = [&](int first, const std::atomic<bool>& going) {
    Client client(port);
    int idle = 0;
    for (int i = first; going.load() || idle < kQueues; ++i) {
      const int queue = i % kQueues;
      rapidjson::Document answer;
      if (!client.Ask("/type=get&name=crash" + std::to_string(queue), &answer)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const int state = answer["state"].GetInt();
      idle = state == 0 ? idle + 1 : 0;
      if (state == 2) ++missingAnswers;
      if (state != 1) continue;
      std::lock_guard<std::mutex> lock(mutex);
      delivered[queue].push_back({answer["pos"].GetInt64(), answer["data"].GetString()});
    }
  };
  for (int c = 0; c < kConsumers; ++c) threads.emplace_back(consume, c, std::cref(consuming));

  std::mt19937 random(42);
  for (int round = 0; round < kKills; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
    ASSERT_TRUE(server.Kill().signaled);
    ASSERT_TRUE(server.Start(args)) << "round " << round << ": " << server.Stderr();
  }
  producing = false;
  consuming = false;
  for (std::thread& t : threads) t.join();
  // Whatever is left, taken by one last consumer.
  std::atomic<bool> stopped{false};
  consume(0, stopped);

  EXPECT_EQ(missingAnswers.load(), 0) << "a stored message was reported missing";
  std::size_t total = 0;
  std::size_t repeated = 0;
  for (int queue = 0; queue < kQueues; ++queue) {
    std::map<int64_t, std::string> seen;
    for (const Delivery& d : delivered[queue]) {
      ++total;
      const std::size_t bar = d.data.rfind('|');
      ASSERT_NE(bar, std::string::npos) << d.data;
      EXPECT_EQ(d.data.substr(bar + 1), std::to_string(d.position)) << d.data;
      auto [it, first] = seen.emplace(d.position, d.data.substr(0, bar));
      if (!first) {
        ++repeated;
        EXPECT_EQ(it->second, d.data.substr(0, bar)) << "position " << d.position << " reused";
      }
    }
    for (const auto& [key, data] : acknowledged) {
      if (key.first != queue) continue;
      auto it = seen.find(key.second);
      if (it == seen.end()) {
        ADD_FAILURE() << "acknowledged put lost: queue " << queue << " position " << key.second;
      } else {
        EXPECT_EQ(it->second, data) << "queue " << queue << " position " << key.second;
      }
    }
  }
  RecordProperty("delivered", static_cast<int>(total));
  RecordProperty("repeated", static_cast<int>(repeated));
  EXPECT_GT(acknowledged.size(), 1000u) << "too little traffic to tell anything";
  EXPECT_LE(repeated * 1000, total) << repeated << " of " << total << " handed out twice";
}

}  // namespace
}  // namespace qs::test
