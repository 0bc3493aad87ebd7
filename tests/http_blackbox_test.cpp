// The HTTP behaviour of the real program, seen from a socket: exact response
// bytes, the echo line, request bodies on kept-alive connections, bad and
// oversized requests, timeouts, connection churn, and how the process starts
// and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http/dispatcher.h"
#include "raw_http_client.h"
#include "server_process.h"
#include "support/clock.h"
#include "support/defaults.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The size check runs first because text.size() - ending.size() would wrap around for a shorter
// text and compare() would then throw; for example "ab" against "abc" returns false without
// comparing, and an empty ending always matches.
bool EndsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Builds the exact head a served request must carry, with the reason phrase "ok" in lower case, so
// a whole-head comparison fails on any header the server adds. For example, OkHead(12,
// "Connection: close\r\n") gives "HTTP/1.1 200 ok\r\nContent-Length: 12\r\nConnection:
// close\r\n\r\n".
std::string OkHead(std::size_t length, const std::string& extraHeaders = "") {
  return "HTTP/1.1 200 ok\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         extraHeaders + "\r\n";
}

// Compared against every byte read up to the close, so nothing may follow these bytes on the
// connection.
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Compared whole against all bytes received before the close, the same way as kBadRequest.
const std::string kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// A fresh server over a fresh directory for each test.
class HttpBlackboxTest : public ::testing::Test {
 protected:
  // A failed start ends the test here, before its body runs, and prints what the server wrote to
  // stderr.
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.Stderr(); }

  uint16_t Port() const { return server_.Port(); }

  // gtest makes a new fixture object for each test, so each test gets its own process.
  ServerProcess server_;
};

// Every method, even an unknown one, is served with the echo; only the Connection header and the
// connection's fate differ between cases.
TEST_F(HttpBlackboxTest, ResponsesCarryOnlyTheStatusLineAndFraming) {
  struct Case {
    std::string request;
    std::string extraHeaders;  // expected besides Content-Length
    bool keepsConnection;
  };
  // Under HTTP/1.0 the connection closes unless keep-alive is asked for, and then the answer
  // repeats that header.
  const std::vector<Case> cases = {
      {MakeRequest("GET", "/a"), "", true},
      {MakeRequest("POST", "/a", "Content-Length: 0\r\n"), "", true},
      {MakeRequest("PUT", "/a"), "", true},
      {MakeRequest("DELETE", "/a"), "", true},
      {MakeRequest("BREW", "/a"), "", true},
      {MakeRequest("GET", "/a", "Connection: close\r\n"), "Connection: close\r\n", false},
      {"GET /a HTTP/1.0\r\n\r\n", "Connection: close\r\n", false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Connection: keep-alive\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A fresh connection for each case, so a closed one cannot spoil the next case.
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(Port()));
    ASSERT_TRUE(connection.Send(c.request));
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->head, OkHead(response->body.size(), c.extraHeaders));
    EXPECT_TRUE(EndsWith(response->body, "|/a"));
    // A second request on the same socket proves the connection is still usable, not just left
    // open.
    if (c.keepsConnection) {
      ASSERT_TRUE(connection.Send(MakeRequest("GET", "/next")));
      const auto next = connection.ReadResponse();
      ASSERT_TRUE(next);
      EXPECT_TRUE(EndsWith(next->body, "|/next"));
    } else {
      // With a close expected, the server must end the connection itself within 2 s.
      EXPECT_TRUE(connection.WaitForClose(2s));
    }
  }
}

TEST_F(HttpBlackboxTest, HeadGetsTheHeadersOfGetWithoutABody) {
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(Port()));
  ASSERT_TRUE(connection.Send(MakeRequest("HEAD", "/h")));
  // headOnly makes the reader stop after the blank line, so any body bytes would stay unread in
  // the socket.
  const auto head = connection.ReadResponse(/*headOnly=*/true);
  ASSERT_TRUE(head);
  const std::string length = head->Header("Content-Length");
  ASSERT_FALSE(length.empty());
  // The length must be nonzero and the head must match a GET head with that same length.
  EXPECT_GT(std::stoul(length), 3u);  // the echo line "...|1|/h"
  EXPECT_EQ(head->head, OkHead(std::stoul(length)));
  // Had a body been sent, it would stand where the next status line should.
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/after")));
  // The count 2 in the next echo shows that the HEAD was counted as request 1 on this server.
  const auto next = connection.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusLine, "HTTP/1.1 200 ok");
  EXPECT_TRUE(EndsWith(next->body, "|2|/after"));
}

TEST_F(HttpBlackboxTest, EchoLineShowsTimeCountAndPath) {
  // The time is read before and after the request because the clock may tick over between them, so
  // either formatted time is accepted.
  const LocalTime before = ReadLocalTime();
  const std::string first = FetchBody(Port(), "/");
  const LocalTime after = ReadLocalTime();
  EXPECT_TRUE(first == FormatEchoDateTime(before) + "|1|/" ||
              first == FormatEchoDateTime(after) + "|1|/")
      << first;

  // The query is cut from the echoed path. Keys or values in another case are not recognised, so
  // those requests still get a plain echo and a count of 3 and then 4.
  EXPECT_TRUE(EndsWith(FetchBody(Port(), "/?type=put&name=test&data=x"), "|2|/"));
  EXPECT_TRUE(EndsWith(FetchBody(Port(), "/TYPE=put&name=q"), "|3|/TYPE=put&name=q"));
  EXPECT_TRUE(EndsWith(FetchBody(Port(), "/type=PUT&name=q"), "|4|/type=PUT&name=q"));
}

// One connection carries every case, so it also checks that each target form leaves the connection
// kept alive. Query and fragment are cut, an absolute form keeps only its path, and the authority
// and asterisk forms echo an empty path.
TEST_F(HttpBlackboxTest, EchoShowsTheRawPathOfEveryTargetForm) {
  struct Case {
    std::string method;
    std::string target;
    std::string path;  // what the echo line ends with, after "|"
  };
  const std::vector<Case> cases = {
      {"GET", "/hello", "/hello"},
      {"GET", "/%74ype=get&name=q", "/%74ype=get&name=q"},  // not decoded
      {"GET", "/type=g%65t&name=q", "/type=g%65t&name=q"},
      {"GET", "/type=get+&name=q", "/type=get+&name=q"},
      {"GET", "/type==get&name=q", "/type==get&name=q"},
      {"GET", "/x=1&/type=get&name=q", "/x=1&/type=get&name=q"},
      {"GET", "/a/b/type=get&name=q", "/a/b/type=get&name=q"},
      // The "&" after a byte of 0x80 or above belongs to that character, so
      // "type" never becomes a parameter of its own.
      {"GET", "/x=\x81&type=get&name=q", "/x=\x81&type=get&name=q"},
      {"GET", "/\xB6\xD3\xC1\xD0", "/\xB6\xD3\xC1\xD0"},
      {"GET", "/hello?type=get&name=q", "/hello"},
      {"GET", "/hello#type=get", "/hello"},
      {"GET", "http://example.com:1/hello?type=get&name=q", "/hello"},
      {"GET", "http://example.com", ""},
      {"OPTIONS", "*", ""},
      {"CONNECT", "example.com:443", ""},
  };
  // All requests go over one socket; one response that is mis-framed would shift every later
  // check.
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(Port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ASSERT_TRUE(connection.Send(MakeRequest(c.method, c.target)));
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_TRUE(EndsWith(response->body, "|" + c.path)) << response->body;
  }
}

// Four requests go in a single Send, so the server must skip exactly 11 bytes of the first body
// and the chunked body (5 + 6 bytes, then the 0 chunk and an empty trailer) to find the next
// request line.
TEST_F(HttpBlackboxTest, RequestBodiesAreReadPastOnTheSameConnection) {
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(Port()));
  // A body with a length and a chunked one, each followed at once by the
  // next request.
  ASSERT_TRUE(connection.Send(MakeRequest("POST", "/a", "Content-Length: 11\r\n") +
                              "hello world" + MakeRequest("GET", "/b") +
                              MakeRequest("POST", "/c", "Transfer-Encoding: chunked\r\n") +
                              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" +
                              MakeRequest("GET", "/d")));
  // Responses must come back in request order, and no Connection header means each one kept the
  // connection open.
  for (const std::string path : {"/a", "/b", "/c", "/d"}) {
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response) << path;
    EXPECT_TRUE(EndsWith(response->body, "|" + path)) << response->body;
    EXPECT_EQ(response->Header("Connection"), "") << path;
  }

  // The answer comes right after the headers, before any of the body.
  ASSERT_TRUE(connection.Send(MakeRequest("POST", "/e", "Content-Length: 70000\r\n")));
  const auto early = connection.ReadResponse();
  ASSERT_TRUE(early);
  EXPECT_TRUE(EndsWith(early->body, "|/e"));
  // Exactly 70000 bytes have to be discarded before "/f" is parsed; a miscount would make the
  // server read the next request from inside the body.
  ASSERT_TRUE(connection.Send(std::string(70000, 'x') + MakeRequest("GET", "/f")));
  const auto next = connection.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_TRUE(EndsWith(next->body, "|/f"));
}

// The declared 2,000,000 bytes are still answered, but the answer says close, and the server then
// ends the connection instead of reading everything.
TEST_F(HttpBlackboxTest, AHugeBodyEndsTheConnectionAfterTheAnswer) {
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(Port()));
  ASSERT_TRUE(connection.Send(MakeRequest("POST", "/big", "Content-Length: 2000000\r\n")));
  const auto response = connection.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_TRUE(EndsWith(response->body, "|/big"));
  EXPECT_EQ(response->Header("Connection"), "close");
  // The results of Send are not asserted because the server may already be closing; ShutdownSend
  // gives it an EOF as well.
  connection.Send(std::string(100000, 'x'));
  connection.ShutdownSend();
  EXPECT_TRUE(connection.WaitForClose(3s));

  // A chunked body has no length to judge by; it is read until it grows
  // past the limit.
  RawConnection chunked;
  ASSERT_TRUE(chunked.Connect(Port()));
  ASSERT_TRUE(chunked.Send(MakeRequest("POST", "/chunked", "Transfer-Encoding: chunked\r\n")));
  const auto answer = chunked.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(EndsWith(answer->body, "|/chunked"));
  // The chunk size line "10000" is hexadecimal for the 0x10000 = 65536 bytes that follow.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  // Up to 24 chunks (1,572,864 bytes) are sent; the loop stops at the first failed Send, since the
  // server may close partway through.
  for (int i = 0; i < 24 && chunked.Send(chunk); ++i) {
  }
  EXPECT_TRUE(chunked.WaitForClose(3s));
}

TEST_F(HttpBlackboxTest, ExpectContinueGetsTheFinalAnswerAtOnce) {
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(Port()));
  ASSERT_TRUE(connection.Send(
      MakeRequest("POST", "/x", "Content-Length: 10\r\nExpect: 100-continue\r\n")));
  // A 2 s bound on the read. The exact head check below also rules out an interim 100 answer
  // before the 200.
  const auto response = connection.ReadResponse(false, 2s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head, OkHead(response->body.size(), "Connection: close\r\n"));
  EXPECT_TRUE(EndsWith(response->body, "|/x"));
  // Whether or not the client sends its body now, the connection ends.
  connection.Send("0123456789");
  connection.ShutdownSend();
  EXPECT_TRUE(connection.WaitForClose(2s));
}

TEST_F(HttpBlackboxTest, OversizedHeaderBlockGets431AndClose) {
  {
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(Port()));
    // 60000 bytes of header still fit under the default limit, and 70000 do not, so the limit lies
    // between the two.
    ASSERT_TRUE(connection.Send(
        MakeRequest("GET", "/fits", "X-Big: " + std::string(60000, 'a') + "\r\n")));
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_TRUE(EndsWith(response->body, "|/fits"));
  }
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(Port()));
  // Send is left unchecked because the server may answer and close while the header is still being
  // written.
  connection.Send(MakeRequest("GET", "/big", "X-Big: " + std::string(70000, 'a') + "\r\n"));
  std::string received;
  // received collects everything up to the close, so the comparison also proves nothing else was
  // sent.
  EXPECT_TRUE(connection.WaitForClose(3s, &received));
  EXPECT_EQ(received, kHeaderTooLarge);
}

TEST(HttpBlackboxLimitsTest, MaxHeaderBytesFlagSetsTheLimit) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--max-header-bytes", "8192"})) << server.Stderr();
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  // 10000 header bytes are over the 8192 set by the flag, though far below the default that passed
  // 60000.
  connection.Send(MakeRequest("GET", "/", "X-Big: " + std::string(10000, 'a') + "\r\n"));
  std::string received;
  EXPECT_TRUE(connection.WaitForClose(3s, &received));
  EXPECT_EQ(received, kHeaderTooLarge);
}

TEST(HttpBlackboxLimitsTest, MaxConnectionsFlagSetsTheCap) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--max-connections", "1"})) << server.Stderr();
  RawConnection first;
  ASSERT_TRUE(first.Connect(server.Port()));
  ASSERT_TRUE(first.Send(MakeRequest("GET", "/1")));
  ASSERT_TRUE(first.ReadResponse());
  RawConnection second;
  // The connect succeeds even though the cap is full; the request simply is not served.
  ASSERT_TRUE(second.Connect(server.Port()));
  ASSERT_TRUE(second.Send(MakeRequest("GET", "/2")));
  // No answer within 300 ms while the one slot is held by the first connection.
  EXPECT_FALSE(second.ReadResponse(false, 300ms));
  // Freeing the slot lets the waiting connection be served with no new connect.
  first.Close();
  const auto answer = second.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(EndsWith(answer->body, "|/2"));
}

TEST(HttpBlackboxLimitsTest, DefaultLimitsDeriveFromTheDescriptorLimitGiven) {
  constexpr rlim_t kLimit = 200;
  // The test computes the expected cap with the same function the server uses, so the help text
  // must print that same number.
  const DescriptorShares shares = DefaultDescriptorShares(kLimit, DefaultServerThreads());
  std::string out;
  // The last argument runs the process with a descriptor limit of 200, the same value
  // SetDescriptorLimit gives the server below.
  const ExitStatus help = RunServerToEnd({"--help"}, &out, nullptr, 10s, kLimit);
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.code, 0);
  const std::string connections = std::to_string(shares.maxConnections);
  const std::string limit = std::to_string(kLimit);
  EXPECT_NE(out.find("to be accepted (default " + connections + ")"), std::string::npos) << out;
  // The help text must show both the derived connection cap and the limit in force.
  EXPECT_NE(out.find("(" + limit + " here)"), std::string::npos) << out;

  ServerProcess server;
  server.SetDescriptorLimit(kLimit);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_TRUE(EndsWith(FetchBody(server.Port(), "/low"), "|/low"));
}

// The threads a running process has now.
std::size_t ThreadsOf(pid_t pid) {
  // Each entry under /proc/<pid>/task is one thread. On any error, such as the process having
  // gone, counting stops and the count so far is returned, possibly 0.
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

TEST(HttpBlackboxLimitsTest, ThreadsFlagSetsTheRequestThreads) {
  std::map<int, std::size_t> threadsOfProcess;
  for (const int threads : {1, 5}) {
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--threads", std::to_string(threads)})) << server.Stderr();
    // A request is served before counting, and the count is taken while the process is still in
    // scope and running.
    EXPECT_TRUE(EndsWith(FetchBody(server.Port(), "/t"), "|/t"));
    threadsOfProcess[threads] = ThreadsOf(server.Pid());
  }
  // Every other thread is the same in both runs, so the difference of 4 comes from asking for 5
  // request threads instead of 1.
  EXPECT_EQ(threadsOfProcess[5] - threadsOfProcess[1], 4u);
}

// The descriptors kept for the server grow with the request threads asked
// for, and the derived connection cap shrinks with them: 200 descriptors and
// 40 threads keep 168, which leaves the least cap, 16 connections.
TEST(HttpBlackboxLimitsTest, TheDescriptorShareFollowsTheThreadsFlag) {
  constexpr rlim_t kLimit = 200;
  constexpr unsigned kThreads = 40;
  const DescriptorShares shares = DefaultDescriptorShares(kLimit, kThreads);
  // The rest of the test relies on this arithmetic: 16 connections are served and the 17th waits.
  ASSERT_EQ(shares.maxConnections, 16u);
  std::string out;
  const ExitStatus help =
      RunServerToEnd({"--threads", std::to_string(kThreads), "--help"}, &out, nullptr, 10s, kLimit);
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(out.find("to be accepted (default 16)"), std::string::npos) << out;
  // The help text must name the descriptors kept for 40 threads, as the shared function computes
  // them.
  EXPECT_NE(out.find(std::to_string(ReservedDescriptors(kThreads)) + " kept"), std::string::npos)
      << out;

  ServerProcess server;
  server.SetDescriptorLimit(kLimit);
  ASSERT_TRUE(server.Start({"--threads", std::to_string(kThreads)})) << server.Stderr();
  // Each connection is served before the next one opens, so all 16 slots are held at once.
  std::vector<RawConnection> served(shares.maxConnections);
  for (std::size_t i = 0; i < served.size(); ++i) {
    ASSERT_TRUE(served[i].Connect(server.Port()));
    ASSERT_TRUE(served[i].Send(MakeRequest("GET", "/" + std::to_string(i))));
    ASSERT_TRUE(served[i].ReadResponse()) << i;
  }
  RawConnection waiting;
  ASSERT_TRUE(waiting.Connect(server.Port()));
  ASSERT_TRUE(waiting.Send(MakeRequest("GET", "/last")));
  // The 17th connection gets no answer while the 16 slots are held.
  EXPECT_FALSE(waiting.ReadResponse(false, 300ms));
  served.front().Close();
  const auto answer = waiting.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(EndsWith(answer->body, "|/last"));
}

// A header line with no colon, a doubled space, a bad version digit, a wrong protocol name, a
// control byte in the target, a non-token character in the method, a non-numeric length, two
// differing lengths, and a line of binary bytes: each must get exactly a 400 and a close.
TEST_F(HttpBlackboxTest, MalformedRequestsGet400AndClose) {
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET / HTTP/x.1\r\n\r\n",
      "GET / FTP/1.1\r\n\r\n",
      "GET /a\x01" "b HTTP/1.1\r\n\r\n",
      "G(ET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(Port()));
    // Send is not asserted; the server may refuse and close before all the bytes are written.
    connection.Send(request);
    std::string received;
    EXPECT_TRUE(connection.WaitForClose(3s, &received));
    EXPECT_EQ(received, kBadRequest);
  }
  // A bad chunk after a good header: the answer is out already; the
  // connection just ends.
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(Port()));
  // The 200 goes out right after the header, as the 70000-byte case shows, so the bad chunk size
  // "zz" can only end the connection; no 400 follows.
  connection.Send(MakeRequest("POST", "/c", "Transfer-Encoding: chunked\r\n") + "zz\r\n");
  const auto response = connection.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_TRUE(EndsWith(response->body, "|/c"));
  EXPECT_TRUE(connection.WaitForClose(3s));
  // A new connection is still served after the broken one.
  EXPECT_TRUE(EndsWith(FetchBody(Port(), "/still"), "|/still"));
}

// The time until the server closes `connection` while `feed` is called
// every 200 ms (feed may send a byte); 10 s when it does not close.
template <typename Feed>
Clock::duration TimeUntilClosed(RawConnection& connection, Feed feed) {
  // Each round feeds once and then waits up to 200 ms for the close, so the result is accurate to
  // about 200 ms and is capped at about 10 s.
  const auto start = Clock::now();
  while (Clock::now() - start < 10s) {
    feed();
    if (connection.WaitForClose(200ms)) break;
  }
  return Clock::now() - start;
}

TEST(HttpBlackboxTimeoutTest, IdleAndTricklingConnectionsAreClosed) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--idle-timeout", "1"})) << server.Stderr();

  RawConnection silent;
  ASSERT_TRUE(silent.Connect(server.Port()));
  // With a one-second timeout, 800 ms leaves slack for scheduling, and 3 s shows the close really
  // came from the timeout.
  const auto silentFor = TimeUntilClosed(silent, [] {});
  EXPECT_GE(silentFor, 800ms);
  EXPECT_LT(silentFor, 3s);

  RawConnection keptAlive;
  ASSERT_TRUE(keptAlive.Connect(server.Port()));
  ASSERT_TRUE(keptAlive.Send(MakeRequest("GET", "/")));
  ASSERT_TRUE(keptAlive.ReadResponse());
  // A connection that was served and then left idle is closed too.
  EXPECT_LT(TimeUntilClosed(keptAlive, [] {}), 3s);

  // A header sent a byte at a time never completes in time.
  RawConnection trickler;
  ASSERT_TRUE(trickler.Connect(server.Port()));
  trickler.Send("GET / HTTP/1.1\r\n");
  // A byte every 200 ms does not keep the header alive: the close still comes within 3 s.
  EXPECT_LT(TimeUntilClosed(trickler, [&] { trickler.Send("X"); }), 3s);

  // Nor does a body sent a byte at a time, after its answer.
  RawConnection slowBody;
  ASSERT_TRUE(slowBody.Connect(server.Port()));
  // At one byte every 200 ms, the 1000-byte body would take 200 s, so a close within 3 s shows the
  // body is timed as well.
  ASSERT_TRUE(slowBody.Send(MakeRequest("POST", "/", "Content-Length: 1000\r\n")));
  ASSERT_TRUE(slowBody.ReadResponse());
  EXPECT_LT(TimeUntilClosed(slowBody, [&] { slowBody.Send("x"); }), 3s);

  // The timeouts end single connections and leave the server serving.
  EXPECT_TRUE(EndsWith(FetchBody(server.Port(), "/alive"), "|/alive"));
}

TEST_F(HttpBlackboxTest, ThousandsOfDroppedConnectionsLeaveTheServerAnswering) {
  constexpr int kBatches = 20;
  constexpr int kPerBatch = 100;
  // 20 batches of 100 make 2000 connections. Each third of them sends nothing, half a header, or a
  // full request whose answer is never read.
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<RawConnection> connections(kPerBatch);
    for (int i = 0; i < kPerBatch; ++i) {
      // A failed connect is skipped rather than failed, since only the server's later answer is
      // under test.
      if (!connections[i].Connect(Port())) continue;
      if (i % 3 == 1) connections[i].Send("GET /half HTTP/1.1\r\nHo");
      if (i % 3 == 2) connections[i].Send(MakeRequest("GET", "/unread"));
    }
    // Even-numbered connections close with reset and odd ones close normally. The vector is
    // destroyed at the end of each batch.
    for (int i = 0; i < kPerBatch; ++i) connections[i].Close(/*reset=*/i % 2 == 0);
  }
  const auto response = Fetch(Port(), "/after");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusLine, "HTTP/1.1 200 ok");
  EXPECT_TRUE(EndsWith(response->body, "|/after"));
}

TEST_F(HttpBlackboxTest, SigtermEndsTheProcessWithStatusZero) {
  RawConnection idle;
  ASSERT_TRUE(idle.Connect(Port()));
  ASSERT_TRUE(idle.Send(MakeRequest("GET", "/")));
  ASSERT_TRUE(idle.ReadResponse());

  const auto start = Clock::now();
  // Terminate is bounded at 10 s, and the clock around it measures how fast the process ends.
  const ExitStatus status = server_.Terminate(10s);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_LT(Clock::now() - start, 3s);  // the idle connection does not hold it
  // The process exit also ends the connection that was left open.
  EXPECT_TRUE(idle.WaitForClose(1s));
}

TEST_F(HttpBlackboxTest, SigintEndsTheProcessWithStatusZero) {
  ASSERT_TRUE(server_.Signal(SIGINT));
  const ExitStatus status = server_.Wait(10s);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

TEST_F(HttpBlackboxTest, ASecondInstanceOnTheSameDirectoryIsRefused) {
  // The second server uses the first one's directory, and its start must fail.
  ServerProcess second(server_.Dir());
  EXPECT_FALSE(second.Start());
  const ExitStatus status = second.Wait();
  EXPECT_TRUE(status.exited);
  // Refusal exits with 1 and a message, and the first server goes on serving.
  EXPECT_EQ(status.code, 1);
  EXPECT_FALSE(second.Stderr().empty());
  EXPECT_TRUE(EndsWith(FetchBody(Port(), "/first"), "|/first"));
}

TEST_F(HttpBlackboxTest, ATakenPortIsRefused) {
  ServerProcess other;
  // Starting on the port the fixture's server already holds must fail.
  EXPECT_FALSE(other.Start({"--port", std::to_string(Port())}));
  const ExitStatus status = other.Wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  // The message names the address and port that could not be taken.
  EXPECT_NE(other.Stderr().find("cannot listen on 127.0.0.1:" + std::to_string(Port()) + ": "),
            std::string::npos)
      << other.Stderr();
}

TEST(HttpBlackboxCommandLineTest, ExitStatusOfEachKindOfRun) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string inStdout;
    std::string inStderr;
  };
  // Usage errors exit with 2, --help and --version exit with 0. 70000 is beyond the port range,
  // and a zero idle timeout or zero connection cap is refused.
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "", "--bogus"},
      {{"--headless", "--port", "70000"}, 2, "", "--port"},
      {{"--headless", "--idle-timeout", "0"}, 2, "", "--idle-timeout"},
      {{"--headless", "--max-connections", "0"}, 2, "", "--max-connections"},
      {{"--headless", "--max-open-files", "x"}, 2, "", "--max-open-files"},
      {{"--help"}, 0, "--headless", ""},
      {{"--version"}, 0, "queueserver ", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string err;
    const ExitStatus status = RunServerToEnd(c.args, &out, &err);
    SCOPED_TRACE(c.args.front());
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, c.code);
    // find("") always returns 0, so an empty expected string means that stream is not checked.
    EXPECT_NE(out.find(c.inStdout), std::string::npos) << out;
    EXPECT_NE(err.find(c.inStderr), std::string::npos) << err;
    // A failing run must print nothing to stdout.
    if (c.code != 0) {
      EXPECT_EQ(out, "");
    }
  }
}

// Compared whole against the bytes received before the close, so every refusal must look the same.
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// Writes `content` to `path` with that mode (whatever the umask).
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  // The temporary stream is flushed and closed at the end of this statement, before the chmod.
  // chmod sets the mode bits directly, so the umask does not apply.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// Every file and directory under `dir` with its size, to tell whether
// anything was written.
std::map<std::string, uintmax_t> Listing(const std::string& dir) {
  std::map<std::string, uintmax_t> listing;
  std::error_code ec;
  // Keys are full path strings. Directories and other non-regular entries count as size 0, so only
  // file sizes and the set of names can differ.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    listing[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return listing;
}

// Listing(dir) once the server's start-up writes (the first state file)
// are over: two looks 200 ms apart agree and no temporary file is left.
std::map<std::string, uintmax_t> SettledListing(const std::string& dir) {
  // At most 15 rounds of 200 ms, about 3 s. If the directory never settles, the last listing is
  // returned.
  auto listing = Listing(dir);
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(200ms);
    auto again = Listing(dir);
    bool temporary = false;
    // Any path ending in ".tmp" means a write is still in progress.
    for (const auto& [path, size] : again) temporary = temporary || EndsWith(path, ".tmp");
    if (again == listing && !temporary) break;
    listing = std::move(again);
  }
  return listing;
}

// The response to one request on a connection of its own; the client ends
// its sending side at once, so a refused request's connection closes fast.
std::string Exchange(uint16_t port, const std::string& request) {
  RawConnection connection;
  // The marker string can never equal an expected response, so a failed send shows up as a
  // mismatch.
  if (!connection.Connect(port) || !connection.Send(request)) return "<not sent>";
  // The server sees EOF at once. WaitForClose's result is ignored; whatever arrived within 3 s is
  // returned.
  connection.ShutdownSend();
  std::string received;
  connection.WaitForClose(3s, &received);
  return received;
}

TEST(HttpBlackboxAccessTest, OnlyRequestsThatShowTheSecretAreServedAndNothingElseIsTouched) {
  const std::string secrets = MakeTempDir();
  ASSERT_FALSE(secrets.empty());
  const std::string tokenFile = secrets + "/token";
  // Mode 0600, because looser modes stop the start, as the next test shows.
  WriteFile(tokenFile, "s3cret\n", 0600);
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--auth-token-file", tokenFile})) << server.Stderr();

  // The empty operation stands for a plain echo request, so refusal is checked for it as well as
  // for each queue operation.
  const std::vector<std::string> operations = {"type=put&name=q&data=x", "type=get&name=q",
                                               "type=see&name=q", "type=del&name=q", ""};
  struct Credential {
    std::string pathPair;  // joined to the path by "&"
    std::string headers;
  };
  // A wrong token, one with an extra character, one in another case, the token under another
  // scheme, a wrong or shortened path pair, and a percent-encoded line end must all be refused.
  const std::vector<Credential> refused = {
      {"", ""},
      {"", "Authorization: Bearer wrong\r\n"},
      {"", "Authorization: Bearer s3cretx\r\n"},
      {"", "Authorization: Bearer S3CRET\r\n"},
      {"", "Authorization: Basic s3cret\r\n"},
      {"auth=wrong", ""},
      {"auth=s3cre", ""},
      {"auth=s3cret%0A", ""},  // nothing is decoded, and no line end belongs to the secret
  };
  // Taken after start-up writes are done, so any difference later can only come from a refused
  // request.
  const auto before = SettledListing(server.Dir());
  for (const std::string& operation : operations) {
    for (const Credential& credential : refused) {
      std::string path = "/" + operation;
      if (!credential.pathPair.empty()) {
        // For example, "type=get&name=q" with "auth=wrong" gives "/type=get&name=q&auth=wrong"; an
        // empty operation gives "/auth=wrong" with no "&".
        path += (operation.empty() ? "" : "&") + credential.pathPair;
      }
      SCOPED_TRACE(path + " " + credential.headers);
      EXPECT_EQ(Exchange(server.Port(), MakeRequest("GET", path, credential.headers)),
                kUnauthorized);
    }
  }
  // No refused request created, removed or resized any file.
  EXPECT_EQ(Listing(server.Dir()), before);

  // Nothing was counted either: the first request served is number 1. The
  // pair is gone from the echoed path.
  EXPECT_TRUE(EndsWith(FetchBody(server.Port(), "/auth=s3cret"), "|1|/"));
  const std::string bearer = "Authorization: Bearer s3cret\r\n";
  // Reads one response on a new connection and returns its body, or a marker that no check looks
  // for.
  const auto ask = [&](const std::string& path, const std::string& headers) {
    RawConnection connection;
    if (!connection.Connect(server.Port()) || !connection.Send(MakeRequest("GET", path, headers))) {
      return std::string("<not sent>");
    }
    const auto response = connection.ReadResponse();
    return response ? response->body : std::string("<no response>");
  };
  // The token is accepted as a pair in the middle of the path.
  EXPECT_NE(ask("/type=put&name=q&auth=s3cret&data=x", "").find("\"state\":1"), std::string::npos);
  // The header is then sent with the name and scheme in lower case and is accepted; the token
  // itself must match exactly, as the refused case above shows.
  EXPECT_NE(ask("/type=see&name=q", bearer).find("\"putpos\":1"), std::string::npos);
  // The pair never ends up in a message.
  EXPECT_NE(ask("/type=get&name=q", "authorization: bearer s3cret\r\n").find("\"data\":\"x|0\""),
            std::string::npos);
  // The token pair is accepted first in the path, too.
  EXPECT_NE(ask("/auth=s3cret&type=del&name=q", "").find("\"state\":1"), std::string::npos);
  // The count of 6 covers only the requests served since the refused round: the echo, put, see,
  // get, del and this one.
  EXPECT_TRUE(EndsWith(ask("/echo", bearer), "|6|/echo"));
  std::error_code ignored;
  std::filesystem::remove_all(secrets, ignored);
}

TEST(HttpBlackboxAccessTest, AnUnfitTokenFileRefusesTheStartBeforeAnythingIsWritten) {
  const std::string secrets = MakeTempDir();
  ASSERT_FALSE(secrets.empty());
  struct Case {
    std::string what;
    std::string content;  // "-": no file at all
    mode_t mode;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", "-", 0600, "No such file"},
      {"empty", "", 0600, "empty"},
      {"only a line end", "\n", 0600, "empty"},
      {"group-readable", "s3cret\n", 0640, "mode 0640"},
      {"other-readable", "s3cret\n", 0604, "mode 0604"},
      {"group-writable", "s3cret\n", 0620, "mode 0620"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own file, named by its index in the vector ("0" to "5"). The missing
    // case, index 0, is never written.
    const std::string tokenFile = secrets + "/" + std::to_string(&c - cases.data());
    if (c.content != "-") WriteFile(tokenFile, c.content, c.mode);
    const std::string runDir = MakeTempDir();
    ASSERT_FALSE(runDir.empty());
    std::string out;
    std::string err;
    // Each run gets a fresh directory, so Listing can show whether anything was written before the
    // refusal.
    const ExitStatus status =
        RunServerToEnd({"--headless", "--bind", "127.0.0.1", "--port", "0", "--dir", runDir,
                        "--auth-token-file", tokenFile},
                       &out, &err);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("--auth-token-file " + tokenFile + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // The error text must never contain the token's contents.
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    // The empty directory shows the refusal comes before any write.
    EXPECT_TRUE(Listing(runDir).empty());
    std::error_code ignored;
    std::filesystem::remove_all(runDir, ignored);
  }
  std::error_code ignored;
  std::filesystem::remove_all(secrets, ignored);
}

// A HEAD asks for headers only: it stores, takes and deletes nothing,
// whatever else the request carries (a secret, a body the server reads), and
// the connection goes on with the next request.
TEST(HttpBlackboxHeadTest, AHeadOfAQueueOperationChangesNothing) {
  const std::string secrets = MakeTempDir();
  ASSERT_FALSE(secrets.empty());
  const std::string tokenFile = secrets + "/token";
  WriteFile(tokenFile, "s3cret\n", 0600);
  struct Setup {
    std::vector<std::string> flags;
    std::string pathPair;  // joined to every path by "&"
    std::string headBody;  // sent with each HEAD, with its Content-Length
  };
  // Three setups: a plain server, a token sent as a path pair, and body data with a small body
  // sent along with each HEAD.
  const std::vector<Setup> setups = {
      {{}, "", ""},
      {{"--auth-token-file", tokenFile}, "auth=s3cret", ""},
      {{"--body-data"}, "", "body"},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.flags.empty() ? "plain" : setup.flags.front());
    ServerProcess server;
    ASSERT_TRUE(server.Start(setup.flags)) << server.Stderr();
    const auto path = [&](const std::string& pairs) {
      // For example, pairs "type=get&name=q" under the token setup give "/type=get&name=q&auth="
      // followed by the token.
      return setup.pathPair.empty() ? "/" + pairs : "/" + pairs + "&" + setup.pathPair;
    };
    RawConnection connection;
    ASSERT_TRUE(connection.Connect(server.Port()));
    // One message goes in first, so the HEADs below have a message they could take or delete.
    ASSERT_TRUE(connection.Send(MakeRequest("GET", path("type=put&name=q&data=m"))));
    const auto put = connection.ReadResponse();
    ASSERT_TRUE(put);
    ASSERT_NE(put->body.find("\"state\":1"), std::string::npos) << put->body;
    for (const std::string pairs : {"type=put&name=q&data=h", "type=get&name=q",
                                    "type=get&name=q&wait=1", "type=get&name=q&lease=30",
                                    "type=del&name=q",
                                    "type=see&name=q", "type=put&name=new&data=h"}) {
      SCOPED_TRACE(pairs);
      const std::string body = setup.headBody;
      // The length header is added only when there is a body, and the body follows the head at
      // once.
      const std::string length =
          body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
      ASSERT_TRUE(connection.Send(MakeRequest("HEAD", path(pairs), length) + body));
      const auto head = connection.ReadResponse(/*headOnly=*/true);
      ASSERT_TRUE(head);
      // The length of a GET's answer is not known without doing the
      // request, so none is announced.
      EXPECT_EQ(head->head, "HTTP/1.1 200 ok\r\n\r\n");
    }
    // The same connection goes on, which shows each HEAD's body, if any, was read past.
    ASSERT_TRUE(connection.Send(MakeRequest("GET", path("type=see&name=q"))));
    const auto see = connection.ReadResponse();
    ASSERT_TRUE(see);
    // The positions 1 and 0 show that no HEAD stored or took a message.
    EXPECT_NE(see->body.find("\"putpos\":1,\"getpos\":0"), std::string::npos) << see->body;
    ASSERT_TRUE(connection.Send(MakeRequest("GET", path("type=get&name=q"))));
    const auto get = connection.ReadResponse();
    ASSERT_TRUE(get);
    // The first message is still the one returned, so neither the get nor the del of a HEAD took
    // effect.
    EXPECT_NE(get->body.find("\"data\":\"m|0\""), std::string::npos) << get->body;
    // The HEAD put to "new" left no file for that queue under data.
    EXPECT_FALSE(std::filesystem::exists(server.Dir() + "/data/new"));
  }
  std::error_code ignored;
  std::filesystem::remove_all(secrets, ignored);
}

TEST(HttpBlackboxBodyTest, APutStoresItsBodyAndATooLargeBodyStoresNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--body-data", "--max-body-bytes", "8"})) << server.Stderr();
  RawConnection connection;
  ASSERT_TRUE(connection.Connect(server.Port()));
  // With --body-data the 8-byte body is stored, and the data pair in the path is not.
  ASSERT_TRUE(connection.Send(
      MakeRequest("POST", "/type=put&name=b&data=ignored", "Content-Length: 8\r\n") + "12345678"));
  const auto stored = connection.ReadResponse();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->body.find("\"state\":1"), std::string::npos) << stored->body;

  // 9 bytes are over the 8 allowed, and the refusal is exact and closes the connection.
  EXPECT_EQ(Exchange(server.Port(),
                     MakeRequest("POST", "/type=put&name=b", "Content-Length: 9\r\n") + "123456789"),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // putpos is still 1, so the refused put stored nothing.
  EXPECT_NE(FetchBody(server.Port(), "/type=see&name=b").find("\"putpos\":1"), std::string::npos);
  const std::string taken = FetchBody(server.Port(), "/type=get&name=b");
  // The stored message is the body, not the path's data value.
  EXPECT_NE(taken.find("12345678"), std::string::npos) << taken;
  EXPECT_EQ(taken.find("ignored"), std::string::npos) << taken;
}

}  // namespace
}  // namespace qs::test
