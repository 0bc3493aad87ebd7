// The queues of the real program, seen over HTTP: the answers byte for byte,
// the files they leave, names that must not reach outside the data
// directory, and what survives a graceful stop and a crash.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "raw_http_client.h"
#include "server_process.h"
#include "support/texts.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

std::string S(std::string_view v) { return std::string(v); }

std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state file keeps a UTF-8 name (readable in a terminal); its content
// is GBK.
std::string StateFile(const std::string& dir) {
  return FileContent(dir + "/conf/队列记忆.txt");
}

// The positions of queue q as the state file holds them, in GBK.
std::string SavedPositions(int put, int get) {
  return "{\"" + S(texts::kKindPutPosition) + "\":{\"q\":" + std::to_string(put) + "},\"" +
         S(texts::kKindGetPosition) + "\":{\"q\":" + std::to_string(get) + "}}";
}

// The body with its 13-digit "time" value replaced by T.
std::string WithoutTime(const std::string& body) {
  static const std::regex time(R"re("time":"\d{13}")re");
  return std::regex_replace(body, time, R"("time":"T")");
}

struct Taken {
  int state = -1;
  int64_t pos = -1;
  std::string data;
};

Taken Get(uint16_t port, const std::string& queue) {
  std::string body = FetchBody(port, "/type=get&name=" + queue);
  rapidjson::Document d;
  d.Parse(body.c_str(), body.size());
  Taken t;
  if (!d.IsObject()) return t;
  t.state = d["state"].GetInt();
  t.pos = d["pos"].GetInt();
  t.data = d["data"].GetString();
  return t;
}

int64_t PutPosition(uint16_t port, const std::string& queue, const std::string& data) {
  std::string body = FetchBody(port, "/type=put&name=" + queue + "&data=" + data);
  rapidjson::Document d;
  d.Parse(body.c_str(), body.size());
  if (!d.IsObject() || d["state"].GetInt64() != 1) return -1;
  return d["putpos"].GetInt64();
}

TEST(QueueBlackbox, AnswersOfEveryOperationByteForByte) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const uint16_t port = server.Port();

  auto put = Fetch(port, "/type=put&name=test&data=testdata");
  ASSERT_TRUE(put);
  const std::string putBody =
      R"({"time":"T","putpos":0,"state":1,"File":2,"msg":")" + S(texts::kPutOk) + R"("})";
  EXPECT_EQ(WithoutTime(put->body), putBody);
  EXPECT_EQ(put->head,
            "HTTP/1.1 200 ok\r\nContent-Length: " + std::to_string(put->body.size()) + "\r\n\r\n");
  EXPECT_EQ(FileContent(server.Dir() + "/data/test/0.txt"), "testdata|0\r\n");

  EXPECT_EQ(WithoutTime(FetchBody(port, "/type=see&name=test")),
            R"({"putpos":1,"getpos":0,"time":"T"})");
  EXPECT_EQ(WithoutTime(FetchBody(port, "/type=get&name=test")),
            R"({"time":"T","state":1,"pos":0,"Filenumber":0,"data":"testdata|0","msg":")" +
                S(texts::kGetOk) + R"(0","File":4})");
  EXPECT_EQ(FetchBody(port, "/type=get&name=test"),
            R"({"state":0,"pos":1,"Filenumber":0,"data":"","msg":")" + S(texts::kGetEmpty) +
                R"("})");
  EXPECT_EQ(WithoutTime(FetchBody(port, "/type=del&name=test")),
            R"({"File":2,"File2":4,"time":"T","state":1,"msg":")" + S(texts::kDeleteOk) + R"("})");
  EXPECT_FALSE(fs::exists(server.Dir() + "/data/test"));
  EXPECT_EQ(PutPosition(port, "test", "again"), 0) << "a deleted queue starts again at 0";
  EXPECT_EQ(FileContent(server.Dir() + "/data/test/0.txt"), "again|0\r\n");
}

// With a cap on waiting messages, a put past it is refused and stores
// nothing; once gets make room, puts are taken again.
TEST(QueueBlackbox, APutPastTheCapIsRefusedUntilGetsMakeRoom) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--max-queue-messages", "3"})) << server.Stderr();
  for (int i = 0; i < 3; ++i) {
    const std::string put = FetchBody(server.Port(), "/type=put&name=cap&data=m" + std::to_string(i));
    EXPECT_NE(put.find(R"("state":1)"), std::string::npos) << put;
  }
  const std::string segment = server.Dir() + "/data/cap/0.txt";
  const std::string stored = FileContent(segment);
  const std::string refused = FetchBody(server.Port(), "/type=put&name=cap&data=m3");
  EXPECT_NE(refused.find(R"("putpos":3,"state":0,"File":0,"msg":")" + S(texts::kQueueFull) + "\"}"),
            std::string::npos)
      << refused;
  EXPECT_EQ(FileContent(segment), stored);
  EXPECT_NE(FetchBody(server.Port(), "/type=see&name=cap").find(R"({"putpos":3,"getpos":0,)"),
            std::string::npos);
  EXPECT_NE(FetchBody(server.Port(), "/type=get&name=cap").find("m0|0"), std::string::npos);
  EXPECT_NE(FetchBody(server.Port(), "/type=put&name=cap&data=m3").find(R"("putpos":3,"state":1)"),
            std::string::npos);
  // Other queues have caps of their own.
  EXPECT_NE(FetchBody(server.Port(), "/type=put&name=other&data=x").find(R"("state":1)"),
            std::string::npos);
}

TEST(QueueBlackbox, NamesNeverReachOutsideTheDataDirectory) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const uint16_t port = server.Port();
  ASSERT_EQ(PutPosition(port, "keep", "x"), 0);
  const std::string refusedPut =
      R"({"time":"T","putpos":0,"state":0,"File":0,"msg":")" + S(texts::kPutFailed) + R"("})";
  const std::string refusedDel =
      R"({"File":0,"File2":0,"time":"T","state":0,"msg":")" + S(texts::kDeleteFailed) + R"("})";
  for (std::string name : {"", "..", ".", "../..", "../conf", "a/../../x", "..%2f"}) {
    SCOPED_TRACE("name: " + name);
    EXPECT_EQ(WithoutTime(FetchBody(port, "/type=put&name=" + name + "&data=x")), refusedPut);
    EXPECT_EQ(WithoutTime(FetchBody(port, "/type=del&name=" + name)), refusedDel);
    EXPECT_NE(FetchBody(port, "/type=see&name=" + name).find(S(texts::kBadQueueName)),
              std::string::npos);
  }
  // The request without any name is refused the same way.
  EXPECT_EQ(WithoutTime(FetchBody(port, "/type=del")), refusedDel);
  EXPECT_EQ(FileContent(server.Dir() + "/data/keep/0.txt"), "x|0\r\n");
  EXPECT_TRUE(fs::exists(server.Dir() + "/conf"));
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(server.Dir())) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"conf", "data"}));
  std::set<std::string> queues;
  for (auto& e : fs::directory_iterator(server.Dir() + "/data")) queues.insert(e.path().filename());
  EXPECT_EQ(queues, (std::set<std::string>{".lock", "keep"}));
}

TEST(QueueBlackbox, NeverUsedNamesLeaveNothingBehind) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ASSERT_EQ(PutPosition(server.Port(), "q", "kept"), 0);
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "n" + std::to_string(random()) + (i % 2 ? ".x" : "");
    const char* type = i % 3 == 0 ? "get" : i % 3 == 1 ? "see" : "del";
    ASSERT_TRUE(connection.Send(
        MakeRequest("GET", "/type=" + std::string(type) + "&name=" + name)));
    auto response = connection.ReadResponse();
    ASSERT_TRUE(response) << i;
    ASSERT_EQ(response->body.find("state\":0,\"msg\":\"" + S(texts::kBadQueueName)),
              std::string::npos) << response->body;
  }
  connection.Close();
  server.Terminate();
  EXPECT_EQ(StateFile(server.Dir()), SavedPositions(1, 0));
  std::set<std::string> queues;
  for (auto& e : fs::directory_iterator(server.Dir() + "/data")) queues.insert(e.path().filename());
  EXPECT_EQ(queues, (std::set<std::string>{".lock", "q"}));
}

TEST(QueueBlackbox, AGracefulStopLosesNothingAndReplaysNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(PutPosition(server.Port(), "q", "m" + std::to_string(i)), i);
  EXPECT_EQ(Get(server.Port(), "q").data, "m0|0");
  EXPECT_EQ(Get(server.Port(), "q").data, "m1|1");
  ExitStatus status = server.Terminate();
  ASSERT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);

  // Written at the stop, not up to a second before it; in GBK, unescaped.
  EXPECT_EQ(StateFile(server.Dir()), SavedPositions(5, 2));

  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_EQ(WithoutTime(FetchBody(server.Port(), "/type=see&name=q")),
            R"({"putpos":5,"getpos":2,"time":"T"})");
  EXPECT_EQ(Get(server.Port(), "q").data, "m2|2");
  EXPECT_EQ(PutPosition(server.Port(), "q", "m5"), 5);
  server.Terminate();
  EXPECT_EQ(StateFile(server.Dir()), SavedPositions(6, 3));
}

TEST(QueueBlackbox, AQueueDeletedAndMadeAnewBeforeACrashKeepsItsNewMessages) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(PutPosition(server.Port(), "q", "old"), i);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Get(server.Port(), "q").state, 1);
  // Let the state file show 10 put and 10 taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_NE(FetchBody(server.Port(), "/type=del&name=q").find(S(texts::kDeleteOk)),
            std::string::npos);
  ASSERT_EQ(PutPosition(server.Port(), "q", "x"), 0);
  ASSERT_TRUE(server.Kill().signaled);

  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_EQ(Get(server.Port(), "q").data, "x|0");
  EXPECT_EQ(PutPosition(server.Port(), "q", "y"), 1);
  EXPECT_EQ(Get(server.Port(), "q").data, "y|1");
}

TEST(QueueBlackbox, AStateFileUnderItsOlderGbkNameIsTakenOver) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  fs::create_directories(dir + "/conf");
  fs::create_directories(dir + "/data/q");
  std::ofstream(dir + "/data/q/0.txt", std::ios::binary) << "a|0\r\nb|1\r\nc|2\r\n";
  // Handles and locks of the process that wrote it are dropped.
  std::ofstream(dir + "/conf/" + S(texts::kStateFileName), std::ios::binary)
      << "{\"" + S(texts::kKindLock) + "\":{\"q\":7}," + SavedPositions(3, 1).substr(1);
  {
    ServerProcess server(dir);
    ASSERT_TRUE(server.Start()) << server.Stderr();
    EXPECT_EQ(Get(server.Port(), "q").data, "b|1");
    server.Terminate();
  }
  EXPECT_FALSE(fs::exists(dir + "/conf/" + S(texts::kStateFileName)));
  EXPECT_EQ(StateFile(dir), SavedPositions(3, 2));
  fs::remove_all(dir);
}

TEST(QueueBlackbox, AfterACrashNothingIsSkippedAndNoPositionIsReused) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // All within the first second, so the saved state lags behind the files.
  const int kStored = 20;
  for (int i = 0; i < kStored; ++i) {
    ASSERT_EQ(PutPosition(server.Port(), "q", "m" + std::to_string(i)), i);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(server.Port(), "q").pos, i);
  ExitStatus status = server.Kill();
  ASSERT_TRUE(status.signaled);

  ASSERT_TRUE(server.Start()) << server.Stderr();
  // A new message never takes the position of a stored one.
  EXPECT_EQ(PutPosition(server.Port(), "q", "new"), kStored);
  // Every message not taken before the crash still comes, in order, each
  // with its own position; some taken ones may come again.
  std::vector<std::string> after;
  for (;;) {
    Taken t = Get(server.Port(), "q");
    ASSERT_NE(t.state, 2) << "no gap may appear";
    if (t.state != 1) break;
    EXPECT_EQ(t.data.substr(t.data.rfind('|') + 1), std::to_string(t.pos)) << t.data;
    after.push_back(t.data);
  }
  ASSERT_FALSE(after.empty());
  ASSERT_GE(after.size(), static_cast<size_t>(kStored - 5 + 1));
  // What was answered before the kill is not handed out again; at most the
  // last answer, whose record may not have been made when the kill came.
  const size_t replayed = after.size() - (kStored - 5 + 1);
  EXPECT_LE(replayed, 1u);
  for (size_t i = 0; i < after.size() - 1; ++i) {
    const int m = static_cast<int>(5 - replayed + i);
    EXPECT_EQ(after[i], "m" + std::to_string(m) + "|" + std::to_string(m));
  }
  EXPECT_EQ(after.back(), "new|" + std::to_string(kStored));
}

}  // namespace
}  // namespace qs::test

namespace qs::test {
namespace {

TEST(QueueBlackbox, WithoutADisplayTheWindowRunTouchesNothing) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  ::unsetenv("DISPLAY");
  std::string out, err;
  ExitStatus status = RunServerToEnd({"--dir", dir}, &out, &err);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(err.find("--headless"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qs::test

namespace qs::test {
namespace {

// Far more queues than descriptors, and idle connections holding some of
// them: files are opened on demand and closed again, and no message is lost
// or handed out twice when descriptors are short.
TEST(QueueBlackbox, ThousandsOfQueuesUnderALowDescriptorLimit) {
  ServerProcess server;
  server.SetDescriptorLimit(256);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(idle.back()->Connect(server.Port()));
  }
  constexpr int kQueues = 2000;
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  auto ask = [&](const std::string& target) {
    EXPECT_TRUE(connection.Send(MakeRequest("GET", target)));
    auto response = connection.ReadResponse();
    return response ? response->body : std::string("<no response>");
  };
  for (int round = 0; round < 2; ++round) {
    for (int q = 0; q < kQueues; ++q) {
      const std::string body = ask("/type=put&name=low" + std::to_string(q) + "&data=m" +
                                   std::to_string(round));
      ASSERT_NE(body.find(R"("putpos":)" + std::to_string(round) + R"(,"state":1)"),
                std::string::npos) << q << ": " << body;
    }
  }
  for (int q = 0; q < kQueues; ++q) {
    for (int round = 0; round < 2; ++round) {
      const std::string body = ask("/type=get&name=low" + std::to_string(q));
      ASSERT_NE(body.find("\"data\":\"m" + std::to_string(round) + "|" + std::to_string(round)),
                std::string::npos) << q << ": " << body;
    }
    ASSERT_NE(ask("/type=get&name=low" + std::to_string(q)).find(R"("state":0)"),
              std::string::npos);
  }
  // The idle connections are still served.
  for (auto& c : idle) {
    ASSERT_TRUE(c->Send(MakeRequest("GET", "/type=see&name=low0")));
    auto response = c->ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find(R"("putpos":2,"getpos":2)"), std::string::npos);
  }
  EXPECT_EQ(server.Terminate().code, 0);
}

}  // namespace
}  // namespace qs::test
