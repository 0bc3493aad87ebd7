// The admin listener of the real program: metrics that count the traffic
// sent, the list of queues page by page, and health that turns bad when
// the state file cannot be written and good again when it can.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "http/admin_server.h"
#include "raw_http_client.h"
#include "server_process.h"
#include "support/defaults.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

// The samples of a text exposition: "name{labels}" -> value. Comment lines
// must be HELP or TYPE; any other line that does not parse fails the test.
std::map<std::string, double> ParseExposition(const std::string& text) {
  std::map<std::string, double> samples;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      EXPECT_TRUE(line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) << line;
      continue;
    }
    const std::size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    EXPECT_EQ(key.find(' '), std::string::npos) << line;
    samples[key] = std::stod(line.substr(space + 1));
  }
  return samples;
}

TEST(AdminBlackbox, MetricsCountTheTrafficAndQueuesPage) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--admin", "127.0.0.1:0"})) << server.Stderr();
  const uint16_t admin = server.AdminPort();
  ASSERT_NE(admin, 0) << server.Stdout();
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    FetchBody(server.Port(), std::string("/type=put&name=") + name + "&data=x");
  }
  FetchBody(server.Port(), "/type=put&name=a&data=y");
  FetchBody(server.Port(), "/type=get&name=a");
  FetchBody(server.Port(), "/type=get&name=never");
  FetchBody(server.Port(), "/type=see&name=b");
  FetchBody(server.Port(), "/type=del&name=e");
  FetchBody(server.Port(), "/type=put&name=../x&data=z");

  auto metrics = Fetch(admin, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->head.find("200"), std::string::npos);
  const auto samples = ParseExposition(metrics->body);
  struct Expect { const char* key; double value; };
  const Expect expected[] = {
      {R"(queueserver_requests_total{op="put",outcome="ok"})", 6},
      {R"(queueserver_requests_total{op="put",outcome="refused"})", 1},
      {R"(queueserver_requests_total{op="get",outcome="ok"})", 1},
      {R"(queueserver_requests_total{op="get",outcome="empty"})", 1},
      {R"(queueserver_requests_total{op="see",outcome="ok"})", 1},
      {R"(queueserver_requests_total{op="del",outcome="ok"})", 1},
      {"queueserver_queues", 4},
      {"queueserver_messages_waiting", 4},
      {"queueserver_segment_bytes", 4 * 5 + 5},
      {"queueserver_waiting_gets", 0},
      {R"(queueserver_build_info{version="0.1.0"})", 1},
  };
  for (const Expect& e : expected) {
    auto it = samples.find(e.key);
    ASSERT_NE(it, samples.end()) << e.key;
    EXPECT_EQ(it->second, e.value) << e.key;
  }
  EXPECT_GT(samples.at("queueserver_open_segment_files_cap"), 0);

  // Two at a time, each page going on after the last name of the one before.
  std::string after;
  std::string names;
  int pages = 0;
  for (int page = 0; page < 4; ++page) {
    ++pages;
    const std::string body = FetchBody(admin, "/queues?limit=2&after=" + after);
    std::size_t at = 0;
    while ((at = body.find("\"name\":\"", at)) != std::string::npos) {
      at += 8;
      names += body.substr(at, body.find('"', at) - at);
    }
    const std::size_t next = body.find("\"next\":\"");
    ASSERT_NE(next, std::string::npos) << body;
    after = body.substr(next + 8, body.find('"', next + 8) - next - 8);
    if (page == 0) {
      EXPECT_NE(body.find(R"({"name":"a","put":2,"get":1,"depth":1,"bytes":10})"),
                std::string::npos)
          << body;
    }
    if (after.empty()) break;
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(names, "abcd");
  EXPECT_EQ(after, "");
  EXPECT_NE(Fetch(admin, "/queues?limit=0")->head.find("400"), std::string::npos);
  EXPECT_NE(Fetch(admin, "/nothing")->head.find("404"), std::string::npos);
}

// What the console asks of the admin port: names as hex (a browser cannot
// send GBK bytes as they are), one queue, a view that takes nothing, a
// delete only by POST with the console's header, and the history.
TEST(AdminBlackbox, ConsoleEndpoints) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--admin", "127.0.0.1:0"})) << server.Stderr();
  const uint16_t admin = server.AdminPort();
  ASSERT_NE(admin, 0) << server.Stdout();
  for (const char* name : {"a", "ab", "ab", "b", "\xB6\xD3"}) {
    FetchBody(server.Port(), std::string("/type=put&name=") + name + "&data=x");
  }
  auto names = [&](const std::string& target) {
    const std::string body = FetchBody(admin, target);
    std::string listed;
    for (std::size_t at = 0; (at = body.find("\"name\":\"", at)) != std::string::npos;) {
      at += 8;
      listed += body.substr(at, body.find('"', at) - at) + ",";
    }
    return listed;
  };
  EXPECT_EQ(names("/queues"), "a,ab,b,\xB6\xD3,");
  EXPECT_EQ(names("/queues?prefix=a"), "a,ab,");
  EXPECT_EQ(names("/queues?prefix_hex=6162"), "ab,");
  EXPECT_EQ(names("/queues?prefix_hex=B6"), "\xB6\xD3,");
  EXPECT_EQ(names("/queues?after_hex=61&limit=2"), "ab,b,");
  EXPECT_NE(Fetch(admin, "/queues?prefix_hex=6")->statusLine.find("400"), std::string::npos);

  EXPECT_EQ(FetchBody(admin, "/queue?name_hex=6162"),
            R"({"name":"ab","put":2,"get":0,"depth":2,"segments":[{"index":0,"bytes":10}],)"
            R"("bytes":10})");
  const std::string view = FetchBody(admin, "/view?name_hex=6162&pos=0&count=5");
  EXPECT_NE(view.find(R"("messages":[{"pos":0,"data":"x|0"},{"pos":1,"data":"x|1"}],"next":2)"),
            std::string::npos)
      << view;
  EXPECT_NE(FetchBody(server.Port(), "/type=see&name=ab").find(R"("getpos":0)"),
            std::string::npos);

  const std::string queueDir = server.Dir() + "/data/ab";
  struct Case {
    std::string method;
    std::string headers;
    std::string status;
  };
  const std::vector<Case> deletes = {
      {"GET", "X-Queue-Console: 1\r\n", "405"},
      {"POST", "Content-Length: 0\r\n", "403"},
      {"POST", "X-Queue-Console: 1\r\nContent-Length: 0\r\n", "200"},
  };
  for (const Case& c : deletes) {
    SCOPED_TRACE(c.method + " " + c.headers);
    EXPECT_TRUE(fs::exists(queueDir));  // the refused ones changed nothing
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(admin));
    ASSERT_TRUE(connection.Send(MakeRequest(c.method, "/del?name_hex=6162", c.headers)));
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine.substr(9, 3), c.status) << response->statusLine;
  }
  EXPECT_FALSE(fs::exists(queueDir));
  EXPECT_EQ(names("/queues"), "a,b,\xB6\xD3,");

  // One sample a second from the start, each series as long as the others.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  rapidjson::Document history;
  const std::string text = FetchBody(admin, "/history");
  history.Parse(text.c_str(), text.size());
  ASSERT_TRUE(history.IsObject()) << text;
  std::string series;
  for (const auto& s : history["series"].GetArray()) {
    series += std::string(s["name"].GetString()) + ",";
    EXPECT_EQ(s["values"].Size(), history["series"][0]["values"].Size());
    EXPECT_GE(s["values"].Size(), 1u);
  }
  EXPECT_EQ(series, "put,get,waiting,queues,requests,acknowledged,redelivered,in flight,");
}

TEST(AdminBlackbox, HealthTurnsBadWhileTheStateFileCannotBeWritten) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--admin", "127.0.0.1:0"})) << server.Stderr();
  const uint16_t admin = server.AdminPort();
  ASSERT_NE(admin, 0);
  EXPECT_NE(Fetch(admin, "/healthz")->head.find("200"), std::string::npos);
  // A directory where the state file's temporary twin must go. The server
  // may be writing that twin at this very moment: try again once it is gone.
  const std::string blocker = server.Dir() + "/conf/队列记忆.txt.tmp";
  for (int i = 0; i < 100 && !fs::is_directory(blocker); ++i) {
    std::error_code ec;
    if (!fs::create_directory(blocker, ec) && ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(fs::is_directory(blocker));
  FetchBody(server.Port(), "/type=put&name=q&data=x");
  auto waitFor = [&](const char* status) {
    for (int i = 0; i < 40; ++i) {
      auto response = Fetch(admin, "/healthz");
      if (response && response->head.find(status) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(waitFor("503"));
  EXPECT_NE(server.Stderr().find("cannot write the state file"), std::string::npos);
  fs::remove(blocker);
  EXPECT_TRUE(waitFor("200"));
  EXPECT_NE(server.Stderr().find("the state file is written again"), std::string::npos);
}

// With a secret, every admin endpoint takes it the same two ways: the
// Bearer header, or an auth= parameter of the query (percent-decoded like
// any query parameter). The path is never searched for it.
TEST(AdminBlackbox, TheSecretIsTakenAlikeByEveryEndpoint) {
  ServerProcess server;
  const std::string tokenFile = server.Dir() + "/token";
  std::ofstream(tokenFile) << "s3cret\n";
  ::chmod(tokenFile.c_str(), 0600);
  ASSERT_TRUE(server.Start({"--admin", "127.0.0.1:0", "--auth-token-file", tokenFile}))
      << server.Stderr();
  const uint16_t admin = server.AdminPort();
  ASSERT_NE(admin, 0) << server.Stdout();
  struct Case {
    std::string target;
    std::string headers;
    std::string status;
  };
  const std::string bearer = "Authorization: Bearer s3cret\r\n";
  const std::vector<Case> cases = {
      {"/metrics", "", "401"},
      {"/metrics?auth=s3cret", "", "200"},
      {"/metrics", bearer, "200"},
      {"/metrics", "authorization: bearer s3cret\r\n", "200"},
      {"/healthz?auth=s3cret", "", "200"},
      {"/healthz", bearer, "200"},
      {"/queues?auth=s3cret", "", "200"},
      {"/queues?limit=1&auth=s3cret", "", "200"},
      {"/queues?auth=s3cret&limit=1", "", "200"},
      {"/queues?limit=0&auth=s3cret", "", "400"},
      {"/nothing?auth=s3cret", "", "404"},
      {"/metrics?auth=%73%33cret", "", "200"},
      {"/metrics?auth=wrong&auth=s3cret", "", "200"},
      {"/metrics?auth=wrong", bearer, "200"},
      {"/metrics?auth=wrong", "", "401"},
      {"/metrics?auth=s3cre", "", "401"},
      {"/metrics?auth=s3cret%0A", "", "401"},
      {"/metrics?auth=S3CRET", "", "401"},
      {"/metrics?xauth=s3cret", "", "401"},
      {"/metrics?auth", "", "401"},
      {"/metrics", "Authorization: Bearer wrong\r\n", "401"},
      {"/metrics&auth=s3cret", "", "401"},
      {"/auth=s3cret", "", "401"},
      {"/metrics#?auth=s3cret", "", "401"},
      // The console's own files hold no data: the page loads, then asks.
      {"/", "", "200"},
      {"/console.js", "", "200"},
      {"/chart.min.js", "", "200"},
      {"/session", "", "200"},
      {"/overview", "", "401"},
      {"/history", "", "401"},
      {"/queue?name_hex=71", "", "401"},
      {"/view?name_hex=71&pos=0", "", "401"},
      {"/overview", bearer, "200"},
      {"/history?auth=s3cret", "", "200"},
      {"/queue?name_hex=71", bearer, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(admin));
    ASSERT_TRUE(connection.Send(MakeRequest("GET", c.target, c.headers)));
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine.substr(9, 3), c.status) << response->statusLine;
  }
}

// Connections beyond the admin listener's own cap wait in the backlog until
// one ends, as on the queue port, so its descriptors can be counted.
TEST(AdminBlackbox, TheAdminListenerServesAtMostItsCapAtOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--admin", "127.0.0.1:0"})) << server.Stderr();
  const uint16_t admin = server.AdminPort();
  ASSERT_NE(admin, 0) << server.Stdout();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kAdminMaxConnections; ++i) {
    held.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(held.back()->Connect(admin));
    ASSERT_TRUE(held.back()->Send(MakeRequest("GET", "/healthz")));
    ASSERT_TRUE(held.back()->ReadResponse()) << i;
  }
  RawConnection over;
  ASSERT_TRUE(over.Connect(admin));
  ASSERT_TRUE(over.Send(MakeRequest("GET", "/healthz")));
  EXPECT_FALSE(over.ReadResponse(false, std::chrono::milliseconds(300)));
  held.front()->Close();
  const auto answer = over.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
}

// The admin listener's descriptors are kept back before the rest is shared
// between connections and open files.
TEST(AdminBlackbox, TheAdminListenerIsCountedInTheDescriptorShares) {
  constexpr rlim_t kLimit = 200;
  ServerProcess server;
  server.SetDescriptorLimit(kLimit);
  ASSERT_TRUE(server.Start({"--admin", "127.0.0.1:0"})) << server.Stderr();
  const uint16_t admin = server.AdminPort();
  ASSERT_NE(admin, 0) << server.Stdout();
  const DescriptorShares shares =
      DefaultDescriptorShares(kLimit - kAdminDescriptors, DefaultServerThreads());
  const auto samples = ParseExposition(FetchBody(admin, "/metrics"));
  ASSERT_TRUE(samples.contains("queueserver_open_segment_files_cap"));
  EXPECT_EQ(samples.at("queueserver_open_segment_files_cap"),
            static_cast<double>(shares.maxOpenFiles));
}

// CPU time (user + system) the process has used so far, in seconds; -1 when
// it cannot be read.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 onwards; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Out of descriptors, a connection waiting on the admin port cannot be
// accepted: the listener tries again after a pause instead of at once,
// which would keep a core busy for as long as it lasts.
TEST(AdminBlackbox, OutOfDescriptorsTheAdminListenerDoesNotSpin) {
  ServerProcess server;
  server.SetDescriptorLimit(64);
  ASSERT_TRUE(server.Start({"--admin", "127.0.0.1:0", "--max-connections", "1000"}))
      << server.Stderr();
  const uint16_t admin = server.AdminPort();
  ASSERT_NE(admin, 0) << server.Stdout();
  // Connections to the queue port take every descriptor the server has left.
  std::vector<std::unique_ptr<RawConnection>> filling;
  for (int i = 0; i < 80; ++i) {
    filling.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(filling.back()->Connect(server.Port()));
  }
  for (int i = 0; i < 100 && server.Stderr().find("cannot accept") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(server.Stderr().find("cannot accept"), std::string::npos) << server.Stderr();
  RawConnection waiting;
  ASSERT_TRUE(waiting.Connect(admin));
  ASSERT_TRUE(waiting.Send(MakeRequest("GET", "/healthz")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = CpuSeconds(server.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used = CpuSeconds(server.Pid()) - before;
  ASSERT_GE(before, 0);
  // Idle but for the retries, the server uses next to nothing; a retry at
  // once takes a core, or its share of a busy machine.
  EXPECT_LT(used, 0.2) << "CPU seconds used over 2 s";
  // Once descriptors are free again, the waiting request is served.
  filling.clear();
  const auto answer = waiting.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace qs::test
