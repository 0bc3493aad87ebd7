// A get of many messages at once (count=N) on the real program: the same
// messages, positions and bytes as single gets give, its bounds, a wait, leases
// and the in-flight cap, and what a crash leaves of what it handed out.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raw_http_client.h"
#include "server_process.h"
#include "support/texts.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

std::string S(std::string_view v) { return std::string(v); }

// One answer of a batch get, its members readable by name.
struct Batch {
  std::string text;
  rapidjson::Document json;
  explicit Batch(std::string body) : text(std::move(body)) {
    json.Parse(text.c_str(), text.size());
  }
  bool Shaped() const {
    return json.IsObject() && json.HasMember("time") && json.HasMember("state") &&
           json.HasMember("count") && json.HasMember("messages") && json["messages"].IsArray() &&
           json.HasMember("msg");
  }
  int State() const { return Shaped() ? json["state"].GetInt() : -1; }
  int Count() const { return Shaped() ? json["count"].GetInt() : -1; }
  std::string Msg() const { return Shaped() ? Text(json["msg"]) : ""; }
  const rapidjson::Value& Message(rapidjson::SizeType i) const { return json["messages"][i]; }
  int64_t Pos(rapidjson::SizeType i) const { return Message(i)["pos"].GetInt64(); }
  std::string Data(rapidjson::SizeType i) const { return Text(Message(i)["data"]); }
  std::string Receipt(rapidjson::SizeType i) const { return Text(Message(i)["receipt"]); }
  int Deliveries(rapidjson::SizeType i) const { return Message(i)["deliveries"].GetInt(); }
  static std::string Text(const rapidjson::Value& v) {
    return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : "<not a string>";
  }
};

std::string Positions(const Batch& b) {
  std::string out;
  if (!b.Shaped()) return "<" + b.text + ">";
  for (rapidjson::SizeType i = 0; i < b.json["messages"].Size(); ++i) {
    out += (i > 0 ? "," : "") + std::to_string(b.Pos(i));
  }
  return out;
}

class Client {
 public:
  explicit Client(const ServerProcess& server) : port_(server.Port()) {}
  std::string Call(const std::string& target) const { return FetchBody(port_, target); }
  Batch Take(const std::string& q, const std::string& count, const std::string& more = "") const {
    return Batch(Call("/type=get&name=" + q + "&count=" + count + more));
  }
  std::string Put(const std::string& q, const std::string& data) const {
    return Call("/type=put&name=" + q + "&data=" + data);
  }
  std::string See(const std::string& q) const {
    rapidjson::Document see;
    const std::string text = Call("/type=see&name=" + q);
    see.Parse(text.c_str(), text.size());
    if (!see.IsObject()) return "<" + text + ">";
    return std::to_string(see["putpos"].GetInt64()) + "/" + std::to_string(see["getpos"].GetInt64());
  }

 private:
  uint16_t port_;
};

// The raw JSON member "data":"..." of a single get's answer, escapes and all.
std::string RawDataMember(const std::string& answer) {
  const size_t from = answer.find("\"data\":");
  const size_t to = answer.find(",\"msg\":", from);
  return from == std::string::npos || to == std::string::npos ? "<none>"
                                                               : answer.substr(from, to - from);
}

TEST(BatchGetBlackbox, HandsOutWhatSingleGetsWouldByteForByteInOrder) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--body-data"})) << server.Stderr();
  Client c(server);
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  // Each message goes to two queues alike: single gets drain one, one batch
  // get the other, and both must hand out the same positions and bytes.
  struct Message {
    std::string data;  // by path
    std::string body;  // by body (when not empty)
  };
  const std::vector<Message> messages = {
      {"plain", ""},
      {"", ""},  // the empty message
      {"\xB6\xD3\xC1\xD0", ""},  // GBK text
      {"quote\"back\\slash", ""},
      {"", everyByte},
      {"", "a\r\nb\nc\r"},
      {"", std::string("nul\0in", 6)},
      {"", "\"|\\x41"},
      {"last", ""},
  };
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  for (const std::string q : {"single", "batch"}) {
    for (const Message& m : messages) {
      const std::string target = "/type=put&name=" + q + (m.data.empty() ? "" : "&data=" + m.data);
      ASSERT_TRUE(connection.Send(
          m.body.empty() ? MakeRequest("GET", target)
                         : MakeRequest("PUT", target,
                                       "Content-Length: " + std::to_string(m.body.size()) +
                                           "\r\n") +
                               m.body));
      const auto put = connection.ReadResponse();
      ASSERT_TRUE(put);
      ASSERT_NE(put->body.find("\"state\":1"), std::string::npos) << put->body;
    }
  }
  const Batch batch = c.Take("batch", "100");
  ASSERT_TRUE(batch.Shaped()) << batch.text;
  EXPECT_EQ(batch.State(), 1);
  EXPECT_EQ(batch.Msg(), S(texts::kGetOk) + "0");
  ASSERT_EQ(batch.Count(), static_cast<int>(messages.size())) << batch.text;
  ASSERT_EQ(batch.json["messages"].Size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string single = c.Call("/type=get&name=single");
    const auto k = static_cast<rapidjson::SizeType>(i);
    EXPECT_EQ(batch.Pos(k), static_cast<int64_t>(i));
    const std::string sent = messages[i].body.empty() ? messages[i].data : messages[i].body;
    EXPECT_EQ(batch.Data(k), sent + "|" + std::to_string(i)) << i;
    // The very bytes a single get writes, escapes included.
    EXPECT_NE(batch.text.find("{\"pos\":" + std::to_string(i) + "," + RawDataMember(single) + "}"),
              std::string::npos)
        << i << ": " << RawDataMember(single);
  }
  EXPECT_EQ(c.See("batch"), "9/9");
  const Batch empty = c.Take("batch", "10");
  EXPECT_EQ(empty.State(), 0);
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.Msg(), S(texts::kGetEmpty));
  EXPECT_EQ(empty.json["messages"].Size(), 0u) << empty.text;
}

TEST(BatchGetBlackbox, CountIsOneToAThousandPlainDigitsAndARefusalTakesNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client c(server);
  for (int i = 0; i < 5; ++i) c.Put("q", "m" + std::to_string(i));
  struct Case {
    std::string count;
    std::string positions;  // handed out; "" for a refusal
  };
  const Case cases[] = {
      {"0", ""}, {"1001", ""}, {"abc", ""}, {"=", ""}, {"-1", ""}, {"+2", ""}, {"02", ""},
      {"1", "0"}, {"2", "1,2"}, {"1000", "3,4"},  // more than there is: what there is
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("count=" + k.count);
    const std::string before = c.See("q");
    const Batch b = c.Take("q", k.count);
    ASSERT_TRUE(b.Shaped()) << b.text;
    EXPECT_EQ(Positions(b), k.positions);
    if (k.positions.empty()) {
      EXPECT_EQ(b.State(), 0);
      EXPECT_EQ(b.Msg(), S(texts::kBadCount));
      EXPECT_EQ(b.Count(), 0);
      EXPECT_EQ(c.See("q"), before) << "a refused count takes nothing";
    } else {
      EXPECT_EQ(b.State(), 1);
      EXPECT_EQ(b.Count(), static_cast<int>(b.json["messages"].Size()));
    }
  }
  // "count=" with nothing after it is no count, as for every member: a get
  // of one, answered as ever.
  const std::string single = c.Call("/type=get&name=q&count=");
  EXPECT_EQ(single.find("\"messages\""), std::string::npos) << single;
  EXPECT_NE(single.find("\"Filenumber\":0,\"data\":\"\""), std::string::npos) << single;
  // A refused name in the batch's shape; a name that is no queue is empty.
  const Batch badName = c.Take("a..b", "5");
  EXPECT_EQ(badName.State(), 0);
  EXPECT_EQ(badName.Msg(), S(texts::kBadQueueName));
  EXPECT_EQ(c.Take("nothing", "5").Msg(), S(texts::kGetEmpty));
  // A HEAD of a batch get takes nothing.
  c.Put("q", "kept");
  RawConnection head;
  ASSERT_TRUE(head.Connect(server.Port()));
  ASSERT_TRUE(head.Send(MakeRequest("HEAD", "/type=get&name=q&count=10")));
  ASSERT_TRUE(head.ReadResponse(/*headOnly=*/true));
  EXPECT_EQ(c.See("q"), "6/5");
}

TEST(BatchGetBlackbox, AWaitingBatchGetIsAnsweredOnceAMessageIsPut) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client c(server);
  std::string waited;
  std::thread getter([&] { waited = c.Call("/type=get&name=w&count=50&wait=10"); });
  std::this_thread::sleep_for(300ms);
  c.Put("w", "first");
  getter.join();
  const Batch b(waited);
  ASSERT_TRUE(b.Shaped()) << b.text;
  EXPECT_EQ(b.State(), 1);
  EXPECT_EQ(Positions(b), "0");
  EXPECT_EQ(b.Data(0), "first|0");
  // A wait that ends without a message answers in the batch's shape.
  const Batch none = c.Take("w", "5", "&wait=1");
  EXPECT_EQ(none.State(), 0);
  EXPECT_EQ(none.Msg(), S(texts::kGetEmpty));
  EXPECT_EQ(none.Count(), 0);
}

TEST(BatchGetBlackbox, LeasedBatchesAckRedeliverAndKeepToTheInFlightCap) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--max-in-flight", "5"})) << server.Stderr();
  Client c(server);
  for (int i = 0; i < 8; ++i) c.Put("l", "m" + std::to_string(i));
  const Batch first = c.Take("l", "3", "&lease=1");
  ASSERT_EQ(Positions(first), "0,1,2");
  for (rapidjson::SizeType i = 0; i < 3; ++i) {
    EXPECT_EQ(first.Deliveries(i), 1);
    EXPECT_EQ(Batch::Text(first.Message(i)["deadline"]).size(), 13u);
  }
  EXPECT_NE(first.Receipt(0), first.Receipt(1));
  EXPECT_NE(c.Call("/type=ack&name=l&receipt=" + first.Receipt(0)).find("\"state\":1"),
            std::string::npos);
  std::this_thread::sleep_for(1500ms);  // the other two leases run out
  // Due again first, then new ones up to the cap of 5 in flight.
  const Batch second = c.Take("l", "100", "&lease=30");
  EXPECT_EQ(Positions(second), "1,2,3,4,5");
  EXPECT_EQ(second.Deliveries(0), 2);
  EXPECT_EQ(second.Deliveries(2), 1);
  EXPECT_NE(c.Call("/type=ack&name=l&receipt=" + first.Receipt(1)).find(S(texts::kStaleReceipt)),
            std::string::npos);
  // The cap is reached: the leased get's answer for it; plain gets go on.
  const Batch full = c.Take("l", "10", "&lease=30");
  EXPECT_EQ(full.State(), 0);
  EXPECT_EQ(full.Msg(), S(texts::kInFlightFull));
  EXPECT_EQ(full.Count(), 0);
  // With a wait, a leased batch is answered once a lease settles... here by
  // an ack making room and a message still waiting.
  EXPECT_NE(c.Call("/type=ack&name=l&receipt=" + second.Receipt(0)).find("\"state\":1"),
            std::string::npos);
  const Batch room = c.Take("l", "10", "&lease=30&wait=2");
  EXPECT_EQ(Positions(room), "6");
  EXPECT_EQ(Positions(c.Take("l", "10")), "7");
  // Bad lease: refused in the batch's shape, nothing taken.
  c.Put("l", "m8");
  const Batch badLease = c.Take("l", "10", "&lease=0");
  EXPECT_EQ(badLease.Msg(), S(texts::kBadLease));
  EXPECT_EQ(c.See("l").substr(0, 2), "9/");
  EXPECT_EQ(Positions(c.Take("l", "10")), "8");
}

TEST(BatchGetBlackbox, AfterKillMessagesABatchAnsweredAreNotHandedOutAgainNorOthersLost) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  int64_t put = 0;
  std::vector<int64_t> seen;
  for (int round = 0; round < 3; ++round) {
    Client c(server);
    for (int i = 0; i < 20; ++i) c.Put("k", "m" + std::to_string(put++));
    const Batch b = c.Take("k", "7");
    ASSERT_EQ(b.Count(), 7) << b.text;
    for (rapidjson::SizeType i = 0; i < 7; ++i) seen.push_back(b.Pos(i));
    // Killed soon after, most often before the state file shows the batch
    // (it is written once a second): only the journal can tell. Not at
    // once: the batch is journaled once its answer's write has completed,
    // a moment after the client may have read it (as for a single get).
    std::this_thread::sleep_for(100ms);
    server.Kill();
    ASSERT_TRUE(server.Start()) << server.Stderr();
    Client again(server);
    const Batch rest = again.Take("k", "1000");
    for (rapidjson::SizeType i = 0; i < rest.json["messages"].Size(); ++i) {
      seen.push_back(rest.Pos(i));
    }
  }
  std::string all;
  for (int64_t p : seen) all += std::to_string(p) + ",";
  ASSERT_EQ(seen.size(), static_cast<size_t>(put)) << all;
  for (int64_t p = 0; p < put; ++p) EXPECT_EQ(seen[static_cast<size_t>(p)], p);
}

}  // namespace
}  // namespace qs::test
