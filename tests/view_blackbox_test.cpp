// The view request on the real program: a look at queued messages that
// takes nothing, answers each position that cannot be shown with a state of
// its own, and leaves every file and position as it was.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_client.h"
#include "server_process.h"
#include "support/texts.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

std::string WithoutTime(const std::string& body) {
  static const std::regex time(R"re("time":"\d{13}",?)re");
  return std::regex_replace(body, time, "");
}

std::string Put(RawConnection& connection, const std::string& target, const std::string& body) {
  std::string request = body.empty() ? MakeRequest("GET", target)
                                     : MakeRequest("PUT", target,
                                                   "Content-Length: " +
                                                       std::to_string(body.size()) + "\r\n") +
                                           body;
  EXPECT_TRUE(connection.Send(request));
  auto response = connection.ReadResponse(false, std::chrono::seconds(10));
  return response ? response->body : "<no response>";
}

// Every file under the run directory with its size and content, and the
// directories: what a view must leave exactly as it was.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().string().substr(dir.size());
    if (entry.is_directory()) {
      files[name] = "<dir>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      files[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

TEST(ViewBlackbox, ShowsWithoutTakingAndNamesWhatItCannotShow) {
  ServerProcess server;
  // --fsync no: no journal bounds move while the test looks, so the files
  // stay byte for byte what the puts and the get left.
  ASSERT_TRUE(server.Start({"--body-data", "--fsync", "no"})) << server.Stderr();
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  for (const std::string data : {"m0", "m1", "m2"}) {
    ASSERT_NE(Put(connection, "/type=put&name=q&data=" + data, "").find("\"state\":1"),
              std::string::npos);
  }
  // A body, kept byte for byte: the view gives it back as a get would.
  const std::string body = std::string("a\r\nb\"<script>\\\x01\xFF", 13);
  ASSERT_NE(Put(connection, "/type=put&name=q", body).find("\"state\":1"), std::string::npos);
  ASSERT_NE(Put(connection, "/type=get&name=q", "").find("\"pos\":0"), std::string::npos);

  const std::string taken = std::string(texts::kViewTaken);
  const std::string notPut = std::string(texts::kViewNotPut);
  const std::string ok = std::string(texts::kViewOk);
  const std::string bad = std::string(texts::kViewBadRequest);
  auto json = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\r') { out += "\\r"; continue; }
      if (c == '\n') { out += "\\n"; continue; }
      if (c == '\x01') { out += "\\u0001"; continue; }
      out += c;
    }
    return out;
  };
  struct Case {
    std::string target;
    std::string answer;  // without its "time"
  };
  const std::vector<Case> cases = {
      {"/type=view&name=q&pos=1", "{\"state\":1,\"pos\":1,\"data\":\"m1|1\",\"msg\":\"" + ok + "\"}"},
      {"/type=view&name=q&pos=2", "{\"state\":1,\"pos\":2,\"data\":\"m2|2\",\"msg\":\"" + ok + "\"}"},
      {"/type=view&name=q&pos=3",
       "{\"state\":1,\"pos\":3,\"data\":\"" + json(body) + "|3\",\"msg\":\"" + ok + "\"}"},
      {"/type=view&name=q&pos=0", "{\"state\":3,\"pos\":0,\"data\":\"\",\"msg\":\"" + taken + "\"}"},
      {"/type=view&name=q&pos=4", "{\"state\":4,\"pos\":4,\"data\":\"\",\"msg\":\"" + notPut + "\"}"},
      {"/type=view&name=q&pos=99999999",
       "{\"state\":4,\"pos\":99999999,\"data\":\"\",\"msg\":\"" + notPut + "\"}"},
      {"/type=view&name=q&pos=x", "{\"state\":5,\"pos\":0,\"data\":\"\",\"msg\":\"" + bad + "\"}"},
      {"/type=view&name=q&pos=1&count=1001",
       "{\"state\":5,\"pos\":1,\"data\":\"\",\"msg\":\"" + bad + "\"}"},
      {"/type=view&name=q&pos=1&count=2",
       "{\"state\":1,\"messages\":[{\"pos\":1,\"data\":\"m1|1\"},{\"pos\":2,\"data\":\"m2|2\"}],"
       "\"next\":3,\"msg\":\"" + ok + "\"}"},
      // A range past the end: what there is, and where the next put goes.
      {"/type=view&name=q&pos=2&count=1000",
       "{\"state\":1,\"messages\":[{\"pos\":2,\"data\":\"m2|2\"},{\"pos\":3,\"data\":\"" +
           json(body) + "|3\"}],\"next\":4,\"msg\":\"" + ok + "\"}"},
      {"/type=view&name=q&pos=4&count=5",
       "{\"state\":4,\"pos\":4,\"data\":\"\",\"msg\":\"" + notPut + "\"}"},
      {"/type=view&name=q&pos=0&count=5",
       "{\"state\":3,\"pos\":0,\"data\":\"\",\"msg\":\"" + taken + "\"}"},
      // A name that is not a queue answers as a get of it does.
      {"/type=view&name=nosuch&pos=0", WithoutTime(FetchBody(server.Port(), "/type=get&name=nosuch"))},
      {"/type=view&name=..&pos=0", WithoutTime(FetchBody(server.Port(), "/type=get&name=.."))},
  };

  const std::string see = FetchBody(server.Port(), "/type=see&name=q");
  // The state file takes the get within a second or so; from then on the
  // files stay as they are while nothing changes.
  auto before = Snapshot(server.Dir());
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto now = Snapshot(server.Dir());
    if (now == before) break;
    before = std::move(now);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutTime(FetchBody(server.Port(), c.target)), c.answer) << c.target;
  }
  // Nothing moved, nothing was made (no directory for "nosuch"), no byte
  // of any file changed.
  EXPECT_EQ(WithoutTime(FetchBody(server.Port(), "/type=see&name=q")), WithoutTime(see));
  EXPECT_EQ(Snapshot(server.Dir()), before);
  EXPECT_NE(FetchBody(server.Port(), "/type=get&name=q").find("\"data\":\"m1|1\""),
            std::string::npos);
}

}  // namespace
}  // namespace qs::test
