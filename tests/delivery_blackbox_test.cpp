// Acknowledged delivery on the real program: leased gets, acks, releases,
// extensions, redelivery order, dead letters, bad input, and what a crash
// leaves of it all.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_client.h"
#include "server_process.h"
#include "support/texts.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

// One answer, its members readable by name.
struct Answer {
  std::string text;
  rapidjson::Document json;
  int State() const { return json.IsObject() && json.HasMember("state") ? json["state"].GetInt() : -1; }
  int64_t Pos() const { return json["pos"].GetInt64(); }
  std::string Text(const char* key) const {
    if (!json.IsObject() || !json.HasMember(key) || !json[key].IsString()) return "";
    return std::string(json[key].GetString(), json[key].GetStringLength());
  }
  std::string Data() const { return Text("data"); }
  std::string Receipt() const { return Text("receipt"); }
  std::string Msg() const { return Text("msg"); }
  int Deliveries() const { return json.HasMember("deliveries") ? json["deliveries"].GetInt() : 0; }
};

// A server, and the requests of the protocol on queue names.
class Client {
 public:
  explicit Client(const ServerProcess& server) : server_(server) {}
  Answer Call(const std::string& target) const {
    Answer answer;
    answer.text = FetchBody(server_.Port(), target);
    answer.json.Parse(answer.text.c_str(), answer.text.size());
    return answer;
  }
  Answer Put(const std::string& q, const std::string& data) const {
    return Call("/type=put&name=" + q + "&data=" + data);
  }
  Answer Get(const std::string& q) const { return Call("/type=get&name=" + q); }
  Answer Lease(const std::string& q, int seconds, int wait = 0) const {
    return Call("/type=get&name=" + q + "&lease=" + std::to_string(seconds) +
                (wait > 0 ? "&wait=" + std::to_string(wait) : ""));
  }
  Answer Ack(const std::string& q, const std::string& receipt) const {
    return Call("/type=ack&name=" + q + "&receipt=" + receipt);
  }
  Answer Release(const std::string& q, const std::string& receipt, int delay = -1) const {
    return Call("/type=release&name=" + q + "&receipt=" + receipt +
                (delay >= 0 ? "&delay=" + std::to_string(delay) : ""));
  }
  Answer Touch(const std::string& q, const std::string& receipt, int seconds) const {
    return Call("/type=touch&name=" + q + "&receipt=" + receipt +
                "&lease=" + std::to_string(seconds));
  }
  // The positions a see shows (its time left out).
  std::string See(const std::string& q) const {
    const Answer see = Call("/type=see&name=" + q);
    return std::to_string(see.json["putpos"].GetInt64()) + "/" +
           std::to_string(see.json["getpos"].GetInt64());
  }

 private:
  const ServerProcess& server_;
};

std::string S(std::string_view v) { return std::string(v); }

TEST(DeliveryBlackbox, EachReceiptActionDoesWhatItSaysAndOnlyForItsOwnDelivery) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client c(server);
  // Each case: a queue with one message, leased once, then the steps.
  struct Case {
    const char* name;
    std::function<void(const Client&, const std::string& q, const Answer& first)> steps;
  };
  const Case cases[] = {
      {"ack: done for good, and again", [](const Client& c, const std::string& q, const Answer& a) {
         EXPECT_EQ(c.Ack(q, a.Receipt()).State(), 1);
         EXPECT_EQ(c.Ack(q, a.Receipt()).State(), 1) << "acknowledging twice answers success";
         EXPECT_EQ(c.Get(q).State(), 0) << "an acknowledged message never comes back";
         EXPECT_EQ(c.Release(q, a.Receipt()).Msg(), S(texts::kAlreadyAcknowledged));
         EXPECT_EQ(c.Touch(q, a.Receipt(), 30).Msg(), S(texts::kAlreadyAcknowledged));
       }},
      {"release: due at once, a new delivery, the old receipt stale",
       [](const Client& c, const std::string& q, const Answer& a) {
         EXPECT_EQ(c.Release(q, a.Receipt()).State(), 1);
         const Answer again = c.Lease(q, 30);
         EXPECT_EQ(again.Pos(), a.Pos());
         EXPECT_EQ(again.Data(), a.Data());
         EXPECT_EQ(again.Deliveries(), 2);
         EXPECT_NE(again.Receipt(), a.Receipt());
         const Answer stale = c.Ack(q, a.Receipt());
         EXPECT_EQ(stale.State(), 0);
         EXPECT_EQ(stale.Msg(), S(texts::kStaleReceipt));
         EXPECT_EQ(c.Ack(q, again.Receipt()).State(), 1);
       }},
      {"release with a delay: due only after it", [](const Client& c, const std::string& q, const Answer& a) {
         EXPECT_EQ(c.Release(q, a.Receipt(), 1).State(), 1);
         EXPECT_EQ(c.Get(q).State(), 0);
         std::this_thread::sleep_for(1300ms);
         EXPECT_EQ(c.Get(q).Data(), a.Data()) << "a plain get takes it for good";
         EXPECT_EQ(c.Get(q).State(), 0);
         EXPECT_EQ(c.Ack(q, a.Receipt()).Msg(), S(texts::kMessageSettled));
       }},
      {"a lease that runs out: due again, counted", [](const Client& c, const std::string& q, const Answer& a) {
         std::this_thread::sleep_for(1300ms);
         const Answer again = c.Lease(q, 30);
         EXPECT_EQ(again.Deliveries(), 2);
         EXPECT_EQ(c.Ack(q, a.Receipt()).Msg(), S(texts::kStaleReceipt));
         EXPECT_EQ(c.Ack(q, again.Receipt()).State(), 1);
       }},
      {"touch: the lease goes on", [](const Client& c, const std::string& q, const Answer& a) {
         const Answer touched = c.Touch(q, a.Receipt(), 60);
         EXPECT_EQ(touched.State(), 1);
         EXPECT_EQ(touched.Text("deadline").size(), 13u);
         std::this_thread::sleep_for(1300ms);  // past the first lease of 1 s
         EXPECT_EQ(c.Get(q).State(), 0) << "still leased";
         EXPECT_EQ(c.Ack(q, a.Receipt()).State(), 1);
       }},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string q = "life" + std::to_string(n++);
    ASSERT_EQ(c.Put(q, "m").State(), 1);
    const Answer first = c.Lease(q, 1);
    ASSERT_EQ(first.State(), 1) << first.text;
    EXPECT_EQ(first.Deliveries(), 1);
    EXPECT_EQ(first.Data(), "m|0");
    EXPECT_EQ(first.Text("deadline").size(), 13u);
    // The members of a plain get's answer come first, in their order.
    EXPECT_EQ(first.text.find(R"({"time":)"), 0u);
    EXPECT_LT(first.text.find(R"("File":)"), first.text.find(R"("receipt":)"));
    k.steps(c, q, first);
  }
}

TEST(DeliveryBlackbox, MessagesDueAgainComeFirstLowestPositionFirst) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client c(server);
  for (const char* m : {"m0", "m1", "m2", "m3"}) ASSERT_EQ(c.Put("o", m).State(), 1);
  std::vector<Answer> leased;
  for (int i = 0; i < 3; ++i) leased.push_back(c.Lease("o", 60));
  // See tells how many are held under a lease; a queue that never used one
  // answers as always.
  EXPECT_NE(c.Call("/type=see&name=o").text.find(R"("time":")"), std::string::npos);
  EXPECT_EQ(c.Call("/type=see&name=o").json["inflight"].GetInt(), 3);
  ASSERT_EQ(c.Put("plain", "x").State(), 1);
  EXPECT_FALSE(c.Call("/type=see&name=plain").json.HasMember("inflight"));
  EXPECT_EQ(c.Release("o", leased[2].Receipt()).State(), 1);
  EXPECT_EQ(c.Release("o", leased[0].Receipt()).State(), 1);
  // Due again before m3, which was never handed out; m1 is still leased.
  EXPECT_EQ(c.Get("o").Data(), "m0|0");
  EXPECT_EQ(c.Lease("o", 60).Data(), "m2|2");
  EXPECT_EQ(c.Get("o").Data(), "m3|3");
  EXPECT_EQ(c.Get("o").State(), 0);
  // A leased get waiting on an empty queue takes a message released meanwhile.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    c.Release("o", leased[1].Receipt());
  });
  const Answer waited = c.Lease("o", 60, 5);
  release.join();
  EXPECT_EQ(waited.Data(), "m1|1");
  EXPECT_EQ(waited.Deliveries(), 2);
}

TEST(DeliveryBlackbox, AMessageHandedOutItsMostTimesMovesToTheDeadLetterQueue) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--max-deliveries", "2", "--max-in-flight", "3"})) << server.Stderr();
  Client c(server);
  ASSERT_EQ(c.Put("p", "poison").State(), 1);
  ASSERT_EQ(c.Put("p", "fine").State(), 1);
  EXPECT_EQ(c.Lease("p", 1).Deliveries(), 1);
  std::this_thread::sleep_for(1300ms);
  const Answer second = c.Lease("p", 1);
  EXPECT_EQ(second.Data(), "poison|0");
  EXPECT_EQ(second.Deliveries(), 2);
  std::this_thread::sleep_for(1500ms);
  // Not handed out a third time: the next is the other message.
  EXPECT_EQ(c.Get("p").Data(), "fine|1");
  const Answer dead = c.Get("p:dead");
  EXPECT_EQ(dead.State(), 1) << dead.text;
  EXPECT_EQ(dead.Data(), "poison|0");
  // Only the server puts there; the cap on messages in flight holds.
  EXPECT_EQ(c.Put("p:dead", "x").State(), 0);
  for (const char* m : {"a", "b", "c", "d"}) c.Put("cap", m);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Lease("cap", 60).State(), 1);
  const Answer full = c.Lease("cap", 60);
  EXPECT_EQ(full.State(), 0);
  EXPECT_EQ(full.Msg(), S(texts::kInFlightFull));
  EXPECT_EQ(c.Get("cap").Data(), "d|3") << "plain gets go on past the cap";
}

TEST(DeliveryBlackbox, BadInputGetsItsReasonAndChangesNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client c(server);
  ASSERT_EQ(c.Put("b", "m").State(), 1);
  const Answer leased = c.Lease("b", 60);
  ASSERT_EQ(leased.State(), 1);
  ASSERT_EQ(c.Put("other", "m").State(), 1);
  const std::string before = c.See("b") + c.See("other");
  struct Case {
    std::string target;
    std::string_view msg;
  };
  const std::string r = leased.Receipt();
  const std::vector<Case> cases = {
      {"/type=get&name=b&lease=0", texts::kBadLease},
      {"/type=get&name=b&lease=43201", texts::kBadLease},
      {"/type=get&name=b&lease=x", texts::kBadLease},
      {"/type=ack&name=b&receipt=garbage", texts::kBadReceipt},
      {"/type=ack&name=b", texts::kBadReceipt},
      {"/type=ack&name=b&receipt=0-1-00000000", texts::kStaleReceipt},  // its tag is another
      {"/type=ack&name=b&receipt=9-1-00000000", texts::kBadReceipt},   // never handed out
      {"/type=ack&name=other&receipt=" + r, texts::kBadReceipt},       // another queue's
      {"/type=ack&name=nothere&receipt=" + r, texts::kNoSuchQueue},
      {"/type=ack&name=..&receipt=" + r, texts::kBadQueueName},
      {"/type=touch&name=b&receipt=" + r, texts::kBadLease},
      {"/type=touch&name=b&receipt=" + r + "&lease=0", texts::kBadLease},
      {"/type=release&name=b&receipt=" + r + "&delay=-1", texts::kBadDelay},
      {"/type=release&name=b&receipt=" + r + "&delay=43201", texts::kBadDelay},
  };
  for (const Case& k : cases) {
    const Answer answer = c.Call(k.target);
    EXPECT_EQ(answer.State(), 0) << k.target << " " << answer.text;
    EXPECT_EQ(answer.Msg(), S(k.msg)) << k.target;
  }
  EXPECT_EQ(c.See("b") + c.See("other"), before);
  EXPECT_EQ(c.Ack("b", r).State(), 1) << "the lease is untouched by all that";
}

TEST(DeliveryBlackbox, AfterACrashUnsettledMessagesAreDueAgainAndAcknowledgedOnesNeverCome) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client c(server);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(c.Put("k", "m" + std::to_string(i)).State(), 1);
  const Answer a0 = c.Lease("k", 600);
  const Answer a1 = c.Lease("k", 600);
  const Answer a2 = c.Lease("k", 600);
  ASSERT_EQ(c.Ack("k", a1.Receipt()).State(), 1);
  ASSERT_EQ(c.Release("k", a2.Receipt()).State(), 1);
  EXPECT_EQ(c.Lease("k", 600).Deliveries(), 2);  // m2 again, then the crash
  // One round with a state write between, one right after the leases.
  std::this_thread::sleep_for(1200ms);
  const Answer a3 = c.Lease("k", 600);
  ASSERT_EQ(a3.Data(), "m3|3");
  server.Kill();
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // m0, m2 and m3 come again, lowest first, with their counts kept; m1 was
  // acknowledged; then the ones never handed out.
  const Answer b0 = c.Lease("k", 600);
  EXPECT_EQ(b0.Data(), "m0|0");
  EXPECT_EQ(b0.Deliveries(), 2);
  EXPECT_EQ(c.Ack("k", a0.Receipt()).State(), 0) << "the receipt of before is stale now";
  const Answer b2 = c.Lease("k", 600);
  EXPECT_EQ(b2.Data(), "m2|2");
  EXPECT_EQ(b2.Deliveries(), 3);
  EXPECT_EQ(c.Get("k").Data(), "m3|3");
  EXPECT_EQ(c.Get("k").Data(), "m4|4");
  EXPECT_EQ(c.Ack("k", b0.Receipt()).State(), 1);
  // A graceful stop keeps what is in flight too.
  ASSERT_TRUE(server.Terminate().exited);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const Answer d2 = c.Lease("k", 600);
  EXPECT_EQ(d2.Data(), "m2|2");
  EXPECT_EQ(d2.Deliveries(), 4);
  EXPECT_EQ(c.Get("k").Data(), "m5|5");
  EXPECT_EQ(c.Get("k").State(), 0);
}

}  // namespace
}  // namespace qs::test

namespace qs::test {
namespace {

// Producers' messages, consumers that take them under a lease and ack most,
// consumers that die holding theirs (a thread that drops its receipt, a
// process killed -9), and the server killed -9 round after round: in the
// end every message was acknowledged exactly once or sits in the
// dead-letter queue, none is lost, and none came back after its ack.
TEST(DeliveryCrashLoop, EveryMessageIsAcknowledgedOnceOrDeadLetteredThroughKills) {
  ServerProcess server;
  const std::vector<std::string> flags = {"--max-deliveries", "3"};
  ASSERT_TRUE(server.Start(flags)) << server.Stderr();
  Client c(server);
  constexpr int kMessages = 150;
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(c.Put("w", "m" + std::to_string(i)).State(), 1);

  std::mutex mutex;
  std::map<std::string, int> acked;   // answered 1
  std::set<std::string> unanswered;   // an ack the kill cut off: done or not
  std::vector<std::string> violations;
  std::mt19937 random(7);
  auto consume = [&](std::atomic<bool>& stop, unsigned seed, double dropRate) {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      const Answer a = c.Lease("w", 1);
      if (a.State() != 1) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const std::string data = a.Data().substr(0, a.Data().rfind('|'));
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (acked.count(data) != 0) violations.push_back("delivered again after its ack: " + data);
      }
      if (std::uniform_real_distribution<>(0, 1)(rng) < dropRate) continue;  // dies holding it
      const Answer ack = c.Ack("w", a.Receipt());
      std::lock_guard<std::mutex> lock(mutex);
      if (ack.State() == 1) {
        ++acked[data];
      } else if (ack.State() == -1) {
        unanswered.insert(data);
      }
    }
  };
  for (int round = 0; round < 4; ++round) {
    // A consumer process that leases and never acks, killed -9.
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) Client(server).Lease("w", 1);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> consumers;
    for (unsigned t = 0; t < 2; ++t) {
      consumers.emplace_back(consume, std::ref(stop), random(), 0.3);
    }
    std::this_thread::sleep_for(300ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600 + 200 * round));
    server.Kill();
    stop = true;
    for (auto& t : consumers) t.join();
    ASSERT_TRUE(server.Start(flags)) << server.Stderr();
  }
  // Drain: everything still in the queue, acked for sure.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int emptyInARow = 0;
  while (emptyInARow < 30 && std::chrono::steady_clock::now() < deadline) {
    const Answer a = c.Lease("w", 5);
    if (a.State() != 1) {
      ++emptyInARow;
      std::this_thread::sleep_for(100ms);  // leases of 1 s run out meanwhile
      continue;
    }
    emptyInARow = 0;
    const std::string data = a.Data().substr(0, a.Data().rfind('|'));
    if (acked.count(data) != 0) violations.push_back("delivered again after its ack: " + data);
    ASSERT_EQ(c.Ack("w", a.Receipt()).State(), 1);
    ++acked[data];
  }
  std::map<std::string, int> dead;
  for (Answer a = c.Get("w:dead"); a.State() == 1; a = c.Get("w:dead")) {
    ++dead[a.Data().substr(0, a.Data().rfind('|'))];
  }
  for (const std::string& v : violations) ADD_FAILURE() << v;
  int deadCount = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::string data = "m" + std::to_string(i);
    const int times = acked.count(data) != 0 ? acked[data] : 0;
    const bool isDead = dead.count(data) != 0;
    deadCount += isDead;
    if (times == 0 && !isDead && unanswered.count(data) != 0) continue;  // its ack went through
    EXPECT_TRUE((times == 1) != isDead) << data << ": acked " << times << " times, dead " << isDead;
  }
  // The drops make some messages spend their deliveries.
  EXPECT_GT(deadCount, 0);
}

}  // namespace
}  // namespace qs::test
