// Batch puts through the real program: a body of netstrings is stored as
// one message each, byte for byte, at consecutive positions, across a
// segment's end and a restart; anything else is refused whole and stores
// nothing; waiting gets are served by a batch's messages.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_client.h"
#include "server_process.h"

namespace qs::test {
namespace {

// GBK texts of the answers.
const std::string kPutOk = "\xC8\xEB\xB6\xD3\xB3\xC9\xB9\xA6";                  // 入队成功
const std::string kPutFailed = "\xC8\xEB\xB6\xD3\xCA\xA7\xB0\xDC";              // 入队失败
const std::string kQueueFull = "\xB6\xD3\xC1\xD0\xD2\xD1\xC2\xFA";              // 队列已满
const std::string kBatchEmpty = "\xC5\xFA\xC1\xBF\xCF\xFB\xCF\xA2\xCE\xAA\xBF\xD5";  // 批量消息为空
const std::string kBatchMalformed =
    "\xC5\xFA\xC1\xBF\xCF\xFB\xCF\xA2\xB8\xF1\xCA\xBD\xB4\xED\xCE\xF3";  // 批量消息格式错误
const std::string kBatchTooMany = "\xC5\xFA\xC1\xBF\xCF\xFB\xCF\xA2\xB9\xFD\xB6\xE0";  // 批量消息过多

// Frames each message as its byte count in decimal, a colon, the bytes and a comma, so {"ab", ""}
// gives "2:ab,0:,". The length is the byte size, so NUL, CR or LF inside a message pass unchanged.
std::string Netstrings(const std::vector<std::string>& messages) {
  std::string body;
  for (const std::string& m : messages) body += std::to_string(m.size()) + ":" + m + ",";
  return body;
}

// "m<p>" for each position from `first`, `count` of them.
std::vector<std::string> Numbered(int64_t first, int64_t count) {
  std::vector<std::string> messages;
  // Numbered(5, 3) gives m5, m6, m7, so a message's text names the position it is expected to land
  // at.
  for (int64_t p = first; p < first + count; ++p) messages.push_back("m" + std::to_string(p));
  return messages;
}

// Keeps the raw body beside its parse, so failures can print it and checks can search its exact
// bytes. A body that is not JSON leaves json not an object.
struct Answer {
  std::string raw;
  rapidjson::Document json;
  int State() const { return Int("state"); }
  int Int(const char* key) const {
    // Gives -1 for a non-object, a missing member or one of another type, so an absent state fails
    // a comparison with 0 or 1 instead of crashing.
    return json.IsObject() && json.HasMember(key) && json[key].IsInt() ? json[key].GetInt() : -1;
  }
  int64_t Int64(const char* key) const {
    return json.IsObject() && json.HasMember(key) && json[key].IsInt64() ? json[key].GetInt64()
                                                                          : -1;
  }
  std::string Text(const char* key) const {
    if (!json.IsObject() || !json.HasMember(key) || !json[key].IsString()) return "<none>";
    return std::string(json[key].GetString(), json[key].GetStringLength());
  }
};

// Holds one connection for its whole life and reads each answer before sending the next request,
// so its calls run one after another on that connection.
class Client {
 public:
  explicit Client(uint16_t port) { EXPECT_TRUE(connection_.Connect(port)); }
  // A request with the body, if any, as Content-Length bytes.
  Answer Ask(const std::string& target, const std::string* body = nullptr) {
    // Without a body this sends a GET. With one it sends a PUT, passing Content-Length with the
    // body's byte size as an extra header and appending the body after the request head.
    std::string request =
        body == nullptr
            ? MakeRequest("GET", target)
            : MakeRequest("PUT", target, "Content-Length: " + std::to_string(body->size()) + "\r\n") +
                  *body;
    Answer answer;
    if (!connection_.Send(request)) return answer;
    auto response = connection_.ReadResponse(false, std::chrono::seconds(30));
    if (!response) return answer;
    answer.raw = response->body;
    answer.json.Parse(answer.raw.c_str(), answer.raw.size());
    return answer;
  }
  Answer Batch(const std::string& queue, const std::string& body) {
    // The queue name is pasted into the target unescaped, so callers pass plain names.
    return Ask("/type=put&name=" + queue + "&batch=1", &body);
  }
  int64_t PutPosition(const std::string& queue) {
    return Ask("/type=see&name=" + queue).Int64("putpos");
  }
  // The server appends "|" and the position to the data, as in "a|0".
  std::string Get(const std::string& queue) { return Ask("/type=get&name=" + queue).Text("data"); }

 private:
  RawConnection connection_;
};

std::string FileContent(const std::string& path) {
  // Reads the file's bytes unchanged; a file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BatchBlackbox, EveryMessageComesBackByteForByteAtConsecutivePositions) {
  ServerProcess server;
  // Raises the body limit to 20,000,000 bytes so the request of 16 << 20 = 16,777,216 bytes plus
  // framing below is let in and judged as a batch.
  ASSERT_TRUE(server.Start({"--body-data", "--max-body-bytes", "20000000"})) << server.Stderr();
  Client client(server.Port());
  std::string everyByte;
  // Every byte value from 0 to 255, including NUL, CR, LF, '|' and '\'.
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  // Payloads that look like the store's own framing: the '|' separator, '=' prefixes, escape
  // sequences, a netstring inside a netstring, an empty message and an embedded NUL.
  const std::vector<std::string> payloads = {
      everyByte, "", "\r\n", "a\r\nb", "|", "|7", "=", "=x|3", "\\x41\\n", "5:hello,",
      std::string("nul\0in", 6), "plain",
  };
  // A path message first, so the batch starts past position 0.
  ASSERT_EQ(client.Ask("/type=put&name=q&data=path").State(), 1);
  // The path put took position 0, so the 12 payloads go to 1 through 12: putpos 1, lastpos 12,
  // count 12.
  const Answer answer = client.Batch("q", Netstrings(payloads));
  ASSERT_EQ(answer.State(), 1) << answer.raw;
  EXPECT_EQ(answer.Int64("putpos"), 1);
  EXPECT_EQ(answer.Int64("lastpos"), static_cast<int64_t>(payloads.size()));
  EXPECT_EQ(answer.Int64("count"), static_cast<int64_t>(payloads.size()));
  EXPECT_EQ(answer.Text("msg"), kPutOk);
  // The put's answer, with the two members added at its end.
  const std::string keys = R"("time":")";
  // rfind with start 0 is a starts-with check: the answer begins with {"time":".
  EXPECT_EQ(answer.raw.rfind("{" + keys, 0), 0u) << answer.raw;
  // These exact byte runs fix the member order: putpos comes before state and File, and lastpos
  // and count close the object.
  EXPECT_NE(answer.raw.find(R"(","putpos":1,"state":1,"File":)"), std::string::npos) << answer.raw;
  EXPECT_NE(answer.raw.find(R"(","lastpos":12,"count":12})"), std::string::npos) << answer.raw;

  // A message whose stored line would be longer than a get reads back
  // (0x7F is escaped to four bytes) spoils its whole batch.
  const Answer tooLong = client.Batch("q", Netstrings({"fits", std::string(16 << 20, '\x7F')}));
  // Only the first 200 bytes are printed, since the answer may echo a large body.
  EXPECT_EQ(tooLong.State(), 0) << tooLong.raw.substr(0, 200);
  EXPECT_EQ(tooLong.Text("msg"), kPutFailed);
  EXPECT_EQ(tooLong.Int64("count"), 0);
  // The path put landing at 13 shows that "fits" took no position either.
  ASSERT_EQ(client.Ask("/type=put&name=q&data=after").Int64("putpos"), 13);

  EXPECT_EQ(client.Get("q"), "path|0");
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(client.Get("q"), payloads[i] + "|" + std::to_string(i + 1)) << i;
  }
  EXPECT_EQ(client.Get("q"), "after|13");
  // State 0 means the queue is empty: no thirteenth payload or leftover of the refused batch is
  // there.
  EXPECT_EQ(client.Ask("/type=get&name=q").State(), 0);
}

TEST(BatchBlackbox, AnythingButASequenceOfNetstringsIsRefusedWholeAndStoresNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--body-data"})) << server.Stderr();
  Client client(server.Port());
  // Stores a and b at 0 and 1, so every refusal below must leave putpos at 2.
  ASSERT_EQ(client.Batch("q", Netstrings({"a", "b"})).State(), 1);
  struct Case {
    std::string body;
    std::string msg;
  };
  std::string tooMany;
  // 10001 empty netstrings, one more than a batch may carry.
  for (int i = 0; i < 10001; ++i) tooMany += "0:,";
  // Cases: a leading zero in a length, a missing comma, bytes after the last comma, a truncated
  // second netstring, a length too long or too short for its bytes, no length, a negative length,
  // a length past any integer, and a stray CR LF after a complete netstring.
  const std::vector<Case> cases = {
      {"05:hello,", kBatchMalformed},   {"5:hello", kBatchMalformed},
      {"5:hello,x", kBatchMalformed},   {"1:a,5:hello", kBatchMalformed},
      {"1:a,9:hello,", kBatchMalformed}, {"1:a,3:hello,", kBatchMalformed},
      {"hello", kBatchMalformed},       {"1:a,-1:,", kBatchMalformed},
      {"99999999999999999999:a,", kBatchMalformed}, {"1:a,\r\n", kBatchMalformed},
      {tooMany, kBatchTooMany},
  };
  for (const Case& c : cases) {
    const Answer answer = client.Batch("q", c.body);
    EXPECT_EQ(answer.State(), 0) << c.body.substr(0, 40) << ": " << answer.raw;
    EXPECT_EQ(answer.Text("msg"), c.msg) << c.body.substr(0, 40);
    EXPECT_EQ(answer.Int64("count"), 0) << c.body.substr(0, 40);
    // putpos staying at 2 shows that even the valid netstrings before a flaw were not stored.
    EXPECT_EQ(client.PutPosition("q"), 2) << c.body.substr(0, 40);
  }
  // No body: refused, the path's data is never taken for a message.
  for (const std::string target : {"/type=put&name=q&batch=1", "/type=put&name=q&batch=1&data=x"}) {
    // Sent as a GET with no body at all.
    const Answer answer = client.Ask(target);
    EXPECT_EQ(answer.State(), 0) << target;
    EXPECT_EQ(answer.Text("msg"), kBatchEmpty) << target;
  }
  // The most messages a batch may carry are taken.
  const Answer most = client.Batch("q", tooMany.substr(3));
  EXPECT_EQ(most.State(), 1) << most.raw;
  EXPECT_EQ(most.Int64("count"), 10000);
  EXPECT_EQ(client.PutPosition("q"), 10002);
  // A refused batch on a name that is no queue makes none.
  EXPECT_EQ(client.Batch("fresh", "x").State(), 0);
  EXPECT_FALSE(std::filesystem::exists(server.Dir() + "/data/fresh"));
  EXPECT_EQ(client.Get("q"), "a|0");
  EXPECT_EQ(client.Get("q"), "b|1");
  // The first of the empty messages comes back as an empty text followed by "|2".
  EXPECT_EQ(client.Get("q"), "|2");
}

TEST(BatchBlackbox, WithoutBodyDataABatchIsRefusedAndNothingIsStored) {
  ServerProcess server;
  // Started without --body-data, the body is never read as netstrings, so both targets get the
  // empty-batch answer.
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client client(server.Port());
  const std::string body = Netstrings({"a", "b"});
  for (const std::string target : {"/type=put&name=q&batch=1", "/type=put&name=q&batch=1&data=x"}) {
    const Answer answer = client.Ask(target, &body);
    EXPECT_EQ(answer.State(), 0) << answer.raw;
    EXPECT_EQ(answer.Text("msg"), kBatchEmpty);
  }
  EXPECT_EQ(client.PutPosition("q"), 0);
  EXPECT_FALSE(std::filesystem::exists(server.Dir() + "/data/q"));
  // A put without batch= is as it always was.
  EXPECT_EQ(client.Ask("/type=put&name=q&data=x&batch=0", &body).State(), 1);
  EXPECT_EQ(client.Get("q"), "x|0");
}

TEST(BatchBlackbox, ABatchAcrossASegmentsEndKeepsOrderAndPositionsAfterRestarts) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--body-data"})) << server.Stderr();
  {
    Client client(server.Port());
    // 5,000 and then ten batches of 10,000: the last one runs from 95,000
    // into segment 1.
    int64_t next = 0;
    // 5,000 plus nine batches of 10,000 puts the last batch at 95,000, and the total is 105,000.
    for (int64_t size : {5000, 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000,
                         10000}) {
      const Answer answer = client.Batch("q", Netstrings(Numbered(next, size)));
      ASSERT_EQ(answer.State(), 1) << answer.raw;
      ASSERT_EQ(answer.Int64("putpos"), next);
      ASSERT_EQ(answer.Int64("lastpos"), next + size - 1);
      next += size;
    }
    EXPECT_EQ(client.PutPosition("q"), 105000);
  }
  const std::string segment0 = FileContent(server.Dir() + "/data/q/0.txt");
  const std::string segment1 = FileContent(server.Dir() + "/data/q/1.txt");
  // Stored lines read "=<data>|<pos>\r\n", so the last line of segment 0 is 1 + 6 + 1 + 5 + 2 = 15
  // bytes.
  EXPECT_EQ(segment0.substr(segment0.size() - 15), "=m99999|99999\r\n");
  EXPECT_EQ(segment1.rfind("=m100000|100000\r\n", 0), 0u) << segment1.substr(0, 40);
  // 5000 line ends in segment 1 stand for positions 100000 to 104999.
  EXPECT_EQ(std::count(segment1.begin(), segment1.end(), '\n'), 5000);

  // Around the segments' end, as a get would hand them out.
  auto checkAround = [&](const char* when) {
    Client client(server.Port());
    // Positions 99995 to 100004 take five lines from each segment. The view takes nothing: later
    // gets still return m0.
    const Answer view = client.Ask("/type=view&name=q&pos=99995&count=10");
    ASSERT_EQ(view.State(), 1) << when << ": " << view.raw;
    const auto& list = view.json["messages"];
    ASSERT_EQ(list.Size(), 10u) << when;
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
      const int64_t p = 99995 + i;
      EXPECT_EQ(list[i]["pos"].GetInt64(), p) << when;
      EXPECT_EQ(std::string(list[i]["data"].GetString()),
                "m" + std::to_string(p) + "|" + std::to_string(p))
          << when;
    }
    EXPECT_EQ(client.PutPosition("q"), 105000) << when;
  };
  checkAround("before the restart");
  // Exit code 0 means an orderly stop, as opposed to the kill further down.
  ASSERT_EQ(server.Terminate().code, 0);
  ASSERT_TRUE(server.Start({"--body-data"})) << server.Stderr();
  checkAround("after a graceful restart");
  {
    Client client(server.Port());
    // Moving getpos to 2 checks that the view around 99995 does not depend on how far gets have
    // read.
    EXPECT_EQ(client.Get("q"), "m0|0");
    EXPECT_EQ(client.Get("q"), "m1|1");
  }
  // SIGKILL allows no shutdown work, so the restart must rebuild positions from the files alone.
  server.Kill();
  ASSERT_TRUE(server.Start({"--body-data"})) << server.Stderr();
  checkAround("after kill -9");
  Client client(server.Port());
  const Answer more = client.Batch("q", Netstrings({"x", "y"}));
  // After both restarts the next batch starts exactly at 105000: no position is reused or skipped.
  EXPECT_EQ(more.Int64("putpos"), 105000) << more.raw;
  EXPECT_EQ(more.Int64("lastpos"), 105001) << more.raw;
}

TEST(BatchBlackbox, ABatchPastTheQueuesCapIsRefusedWhole) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--body-data", "--max-queue-messages", "5"})) << server.Stderr();
  Client client(server.Port());
  ASSERT_EQ(client.Batch("q", Netstrings({"a", "b", "c"})).State(), 1);
  // 3 stored plus 3 more is 6, over the cap of 5, so none of d, e, f is taken.
  const Answer full = client.Batch("q", Netstrings({"d", "e", "f"}));
  EXPECT_EQ(full.State(), 0) << full.raw;
  EXPECT_EQ(full.Text("msg"), kQueueFull);
  EXPECT_EQ(full.Int64("count"), 0);
  EXPECT_EQ(client.PutPosition("q"), 3);
  // Exactly up to the cap.
  const Answer fits = client.Batch("q", Netstrings({"d", "e"}));
  EXPECT_EQ(fits.State(), 1) << fits.raw;
  EXPECT_EQ(fits.Int64("putpos"), 3);
  // A batch larger than the cap makes no queue.
  const Answer never = client.Batch("other", Netstrings(Numbered(0, 6)));
  EXPECT_EQ(never.Text("msg"), kQueueFull) << never.raw;
  EXPECT_FALSE(std::filesystem::exists(server.Dir() + "/data/other"));
  // Once gets made room, a batch that fits is taken.
  EXPECT_EQ(client.Get("q"), "a|0");
  // One get leaves 4, so one more fits and lands at position 5.
  EXPECT_EQ(client.Batch("q", Netstrings({"g"})).Int64("putpos"), 5);
  for (const std::string want : {"b|1", "c|2", "d|3", "e|4", "g|5"}) EXPECT_EQ(client.Get("q"), want);
}

TEST(BatchBlackbox, WaitingGetsAreServedByTheMessagesOfABatch) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--body-data"})) << server.Stderr();
  std::vector<std::unique_ptr<RawConnection>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(waiters.back()->Connect(server.Port()));
    // Each waiter sends its get on its own connection and reads nothing yet; the answers are read
    // after the batch is put.
    ASSERT_TRUE(waiters.back()->Send(MakeRequest("GET", "/type=get&name=q&wait=20")));
    // In this order: waiting gets are served oldest first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Client client(server.Port());
  // The three waiters take positions 0 to 2 in the order they arrived, and d stays at 3.
  ASSERT_EQ(client.Batch("q", Netstrings({"a", "b", "c", "d"})).State(), 1);
  const std::vector<std::string> expected = {"a|0", "b|1", "c|2"};
  for (int i = 0; i < 3; ++i) {
    auto response = waiters[i]->ReadResponse(false, std::chrono::seconds(10));
    ASSERT_TRUE(response) << i;
    rapidjson::Document d;
    d.Parse(response->body.c_str());
    ASSERT_TRUE(d.IsObject() && d.HasMember("data")) << response->body;
    EXPECT_EQ(std::string(d["data"].GetString()), expected[i]);
  }
  EXPECT_EQ(client.Get("q"), "d|3");
}

TEST(BatchBlackbox, UnderFsyncAlwaysABatchIsAnsweredOnceStored) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--body-data", "--fsync", "always"})) << server.Stderr();
  Client client(server.Port());
  // The same queue twice, so the second batch takes positions 100 to 199.
  for (const std::string queue : {"q", "q"}) {
    const Answer answer = client.Batch(queue, Netstrings(Numbered(0, 100)));
    EXPECT_EQ(answer.State(), 1) << answer.raw;
    EXPECT_EQ(answer.Int64("count"), 100);
  }
  EXPECT_EQ(client.PutPosition("q"), 200);
  // A kill straight after both answers, with putpos still 200 afterwards, shows that a batch was
  // on disk by the time it was answered.
  server.Kill();
  ASSERT_TRUE(server.Start({"--body-data", "--fsync", "always"})) << server.Stderr();
  Client again(server.Port());
  EXPECT_EQ(again.PutPosition("q"), 200);
  EXPECT_EQ(again.Get("q"), "m0|0");
}

}  // namespace
}  // namespace qs::test
