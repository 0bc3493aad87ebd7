#include "queue/engine.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "queue/disk_sync.h"
#include "queue/journal.h"
#include "queue/layout.h"
#include "queue/persistence.h"
#include "queue/segment_lines.h"
#include "queue/test_util.h"
#include "support/files.h"
#include "queue/state_file.h"
#include "support/reply_capture.h"
#include "support/texts.h"

namespace qs {
namespace {

using testing::Normalized;
using testing::TempRunDir;
using testing::TreeListing;

std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string S(std::string_view v) { return std::string(v); }

EngineOptions WithCap(std::size_t maxOpenFiles) {
  EngineOptions options;
  options.maxOpenFiles = maxOpenFiles;
  return options;
}

QueueName Q(std::string_view name) { return *QueueName::Check(name); }

class QueueEngineTest : public ::testing::Test {
 protected:
  QueueEngineTest() : engine_(dir_.path(), index_, WithCap(64)) {
    MakeDirectory(DataDirectory(dir_.path()));
  }
  std::string Segment(std::string_view name, int64_t k) {
    return SegmentPath(dir_.path(), Q(name), k);
  }
  std::string State() const { return StateTextOf(index_); }
  // A queue as a restart finds it: positions loaded, nothing open yet.
  void Restarted(std::string_view name, int64_t put, int64_t get) {
    bool created = false;
    ASSERT_TRUE(index_.FindOrCreate(Q(name), dir_.path(), put, get, &created));
    ASSERT_TRUE(created);
  }
  // Lines "m<p>|<p>" for each position, in the order given.
  void WriteLines(std::string_view name, int64_t k, const std::vector<int64_t>& positions) {
    MakeDirectoryTree(QueueDirectory(dir_.path(), Q(name)));
    std::string lines;
    for (int64_t p : positions) lines += "m" + std::to_string(p) + "|" + std::to_string(p) + "\r\n";
    ASSERT_TRUE(WriteWholeFile(Segment(name, k), lines));
  }

  TempRunDir dir_;
  QueueIndex index_;
  QueueEngine engine_;
};

TEST_F(QueueEngineTest, AnswersOfEveryOperationOnANewQueue) {
  EXPECT_EQ(Normalized(engine_.EnqueueNow("test", "testdata")),
            R"({"time":"T","putpos":0,"state":1,"File":H,"msg":")" + S(texts::kPutOk) + R"("})");
  EXPECT_EQ(FileContent(Segment("test", 0)), "testdata|0\r\n");
  EXPECT_EQ(Normalized(engine_.QueueStatusNow("test")), R"({"putpos":1,"getpos":0,"time":"T"})");
  EXPECT_EQ(Normalized(engine_.DequeueNow("test")),
            R"({"time":"T","state":1,"pos":0,"Filenumber":0,"data":"testdata|0","msg":")" +
                S(texts::kGetOk) + R"(0","File":H})");
  const std::string empty = R"({"state":0,"pos":1,"Filenumber":0,"data":"","msg":")" +
                            S(texts::kGetEmpty) + R"("})";
  EXPECT_EQ(engine_.DequeueNow("test"), empty);
  EXPECT_EQ(engine_.DequeueNow("test"), empty) << "an empty queue stays where it is";
  EXPECT_EQ(Normalized(engine_.DeleteQueueNow("test")),
            R"({"File":H,"File2":H,"time":"T","state":1,"msg":")" + S(texts::kDeleteOk) + R"("})");
  EXPECT_FALSE(Exists(QueueDirectory(dir_.path(), Q("test"))));
  EXPECT_EQ(State().find("test"), std::string::npos) << State();
  EXPECT_EQ(Normalized(engine_.QueueStatusNow("test")), R"({"putpos":0,"getpos":0,"time":"T"})");

  // A deleted queue starts again from position 0 in a new 0.txt.
  EXPECT_NE(engine_.EnqueueNow("test", "again").find(R"("putpos":0,"state":1)"), std::string::npos);
  EXPECT_EQ(FileContent(Segment("test", 0)), "again|0\r\n");
}

TEST_F(QueueEngineTest, NeverUsedNamesLeaveNoTrace) {
  const std::string before = TreeListing(dir_.path());
  EXPECT_EQ(engine_.DequeueNow("ghost"), R"({"state":0,"pos":0,"Filenumber":0,"data":"","msg":")" +
                                          S(texts::kGetEmpty) + R"("})");
  EXPECT_EQ(Normalized(engine_.QueueStatusNow("ghost")), R"({"putpos":0,"getpos":0,"time":"T"})");
  EXPECT_EQ(Normalized(engine_.DeleteQueueNow("ghost")),
            R"({"File":0,"File2":0,"time":"T","state":1,"msg":")" + S(texts::kDeleteOk) + R"("})");
  EXPECT_EQ(TreeListing(dir_.path()), before);
  EXPECT_EQ(index_.Size(), 0u);
  EXPECT_EQ(State(), "{}");
}

TEST_F(QueueEngineTest, MessagesAreStoredOnOneLineAndReturnedWithTheirPosition) {
  struct Case { std::string data; std::string line; };
  const Case cases[] = {
      {"plain", "plain|0"},
      {"two\r\nlines\r\n", "two<br />lines<br />|1"},
      {"a|b|", "a|b||2"},
      {"", "|3"},
      {"\xB6\xD3\xC1\xD0", "\xB6\xD3\xC1\xD0|4"},  // 队列, raw GBK
      {"%41+b", "%41+b|5"},
  };
  std::string expectedFile;
  for (const Case& c : cases) {
    engine_.EnqueueNow("q", c.data);
    expectedFile += c.line + "\r\n";
  }
  EXPECT_EQ(FileContent(Segment("q", 0)), expectedFile);
  for (const Case& c : cases) {
    std::string answer = engine_.DequeueNow("q");
    EXPECT_NE(answer.find(R"("data":")" + c.line + "\""), std::string::npos) << answer;
  }
}

TEST_F(QueueEngineTest, SegmentsChangeByPositionAndFinishedOnesAreRemoved) {
  const int64_t total = SEGMENT_CAPACITY + 1;
  for (int64_t p = 0; p < total; ++p) engine_.EnqueueNow("big", "m" + std::to_string(p));
  std::string second = FileContent(Segment("big", 1));
  EXPECT_EQ(second, "m100000|100000\r\n");

  for (int64_t p = 0; p < total; ++p) {
    std::string answer = engine_.DequeueNow("big");
    const std::string line = "m" + std::to_string(p) + "|" + std::to_string(p);
    ASSERT_NE(answer.find(R"("data":")" + line + "\""), std::string::npos) << answer;
    const bool opened = p == 0 || p == SEGMENT_CAPACITY;
    const std::string filenumber = opened ? std::to_string(SegmentIndex(p)) : "0";
    ASSERT_NE(answer.find(R"("Filenumber":)" + filenumber + ","), std::string::npos)
        << p << ": " << answer;
    // The segment being read stays until the reader enters the next one.
    ASSERT_EQ(Exists(Segment("big", 0)), p < SEGMENT_CAPACITY) << p;
  }
  EXPECT_EQ(Normalized(engine_.QueueStatusNow("big")),
            R"({"putpos":100001,"getpos":100001,"time":"T"})");
}

TEST_F(QueueEngineTest, ReaderReopensMidSegmentAfterARestart) {
  std::vector<int64_t> positions;
  for (int64_t p = 100000; p < 100300; ++p) positions.push_back(p);
  WriteLines("r", 1, positions);
  const std::string lines = FileContent(Segment("r", 1));
  Restarted("r", 100300, 100250);

  std::string first = engine_.DequeueNow("r");
  EXPECT_NE(first.find(R"("pos":100250,"Filenumber":1,"data":"m100250|100250")"),
            std::string::npos) << first;
  std::string next = engine_.DequeueNow("r");
  EXPECT_NE(next.find(R"("pos":100251,"Filenumber":0,"data":"m100251|100251")"),
            std::string::npos) << next;
  // A writer reopening after the restart appends after the existing lines.
  engine_.EnqueueNow("r", "new");
  EXPECT_EQ(FileContent(Segment("r", 1)), lines + "new|100300\r\n");
}

TEST_F(QueueEngineTest, RefusedNamesTouchNothing) {
  engine_.EnqueueNow("a.b", "x");  // so that "a" collides with the queue a.b
  const std::string tree = TreeListing(dir_.path());
  const std::string table = State();
  const std::string refusedGet = R"({"state":0,"pos":0,"Filenumber":0,"data":"","msg":")" +
                                 S(texts::kBadQueueName) + R"("})";
  for (std::string name : {"", ".", "..", "../x", "../../etc", "a/b", ".hidden", "a..b", "a.",
                           "x[1]", "a", "a.b.c"}) {
    SCOPED_TRACE("name: " + name);
    EXPECT_EQ(Normalized(engine_.EnqueueNow(name, "d")),
              R"({"time":"T","putpos":0,"state":0,"File":0,"msg":")" + S(texts::kPutFailed) +
                  R"("})");
    EXPECT_EQ(engine_.DequeueNow(name), refusedGet);
    EXPECT_EQ(Normalized(engine_.QueueStatusNow(name)),
              R"({"putpos":0,"getpos":0,"time":"T","state":0,"msg":")" +
                  S(texts::kBadQueueName) + R"("})");
    EXPECT_EQ(Normalized(engine_.DeleteQueueNow(name)),
              R"({"File":0,"File2":0,"time":"T","state":0,"msg":")" + S(texts::kDeleteFailed) +
                  R"("})");
    EXPECT_EQ(TreeListing(dir_.path()), tree);
    EXPECT_EQ(State(), table);
  }
}

TEST_F(QueueEngineTest, DottedNamesNestInTheStateTableAndShareNothingOnDisk) {
  engine_.EnqueueNow("a.b", "x");
  engine_.EnqueueNow("a.c", "y");
  engine_.EnqueueNow("a.c", "z");
  std::string put = S(texts::kKindPutPosition);
  EXPECT_NE(State().find("\"" + put + R"(":{"a":{"b":1,"c":2}})"), std::string::npos) << State();
  EXPECT_EQ(FileContent(Segment("a.b", 0)), "x|0\r\n");
  EXPECT_EQ(FileContent(Segment("a.c", 0)), "y|0\r\nz|1\r\n");
}

ssize_t FailingPwrite(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(QueueEngineTest, AFailedAppendUsesUpNoPosition) {
  engine_.EnqueueNow("q", "one");
  SetPwriteForTesting(&FailingPwrite);
  std::string failed = engine_.EnqueueNow("q", "two");
  SetPwriteForTesting(nullptr);
  EXPECT_EQ(Normalized(failed), R"({"time":"T","putpos":1,"state":0,"File":H,"msg":")" +
                                    S(texts::kPutFailed) + R"("})");
  EXPECT_NE(engine_.EnqueueNow("q", "three").find(R"("putpos":1,"state":1)"), std::string::npos);
  EXPECT_EQ(FileContent(Segment("q", 0)), "one|0\r\nthree|1\r\n");
  EXPECT_NE(engine_.DequeueNow("q").find(R"("data":"one|0")"), std::string::npos);
  EXPECT_NE(engine_.DequeueNow("q").find(R"("data":"three|1")"), std::string::npos);
  EXPECT_NE(engine_.DequeueNow("q").find(R"("state":0)"), std::string::npos);
}

TEST_F(QueueEngineTest, AFailedDeleteKeepsPositionsAndTheQueueUsable) {
  engine_.EnqueueNow("q", "one");
  engine_.EnqueueNow("q", "two");
  engine_.DequeueNow("q");
  // A name starting with "." is never removed, so the directory stays.
  ASSERT_TRUE(WriteWholeFile(QueueDirectory(dir_.path(), Q("q")) + "/.keep", "x"));
  std::string answer = engine_.DeleteQueueNow("q");
  EXPECT_EQ(Normalized(answer), R"({"File":H,"File2":H,"time":"T","state":0,"msg":")" +
                                    S(texts::kDeleteFailed) + R"("})");
  EXPECT_EQ(Normalized(engine_.QueueStatusNow("q")), R"({"putpos":2,"getpos":1,"time":"T"})");
  // What could not be removed is back in the queue's directory.
  EXPECT_EQ(ReadWholeFile(QueueDirectory(dir_.path(), Q("q")) + "/.keep"), "x");
  // The closed handles were forgotten: put and get open their files again.
  EXPECT_NE(engine_.EnqueueNow("q", "three").find(R"("putpos":2,"state":1)"), std::string::npos);
}

TEST_F(QueueEngineTest, ALineIsHandedOutOnlyAsThePositionItCarries) {
  struct Case {
    const char* what;
    std::vector<int64_t> lines;  // the positions the segment's lines carry
    int64_t put;
    std::vector<int> states;     // the answers' states for positions 0, 1, ...
  };
  const Case cases[] = {
      {"in order", {0, 1, 2}, 3, {1, 1, 1}},
      {"a line missing", {0, 2, 3}, 4, {1, 2, 1, 1}},
      {"a line repeated", {0, 1, 1, 2}, 3, {1, 1, 1}},
      {"older lines first", {0, 1, 0, 1, 2}, 3, {1, 1, 1}},
      {"the segment ends early", {0, 1}, 3, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.DeleteQueueNow("s");
    WriteLines("s", 0, c.lines);
    Restarted("s", c.put, 0);
    for (size_t p = 0; p < c.states.size(); ++p) {
      std::string answer = engine_.DequeueNow("s");
      ASSERT_NE(answer.find(R"("state":)" + std::to_string(c.states[p]) + R"(,"pos":)" +
                            std::to_string(p) + ","),
                std::string::npos)
          << answer;
      if (c.states[p] == 1) {
        EXPECT_NE(answer.find("m" + std::to_string(p) + "|" + std::to_string(p)),
                  std::string::npos) << answer;
      }
    }
    EXPECT_NE(engine_.DequeueNow("s").find(R"("state":0)"), std::string::npos);
  }
}

TEST_F(QueueEngineTest, FirstGetAfterARestartFindsItsLineWithoutCounting) {
  // A full segment of uneven lines, and a reader halfway through it.
  MakeDirectoryTree(QueueDirectory(dir_.path(), Q("f")));
  std::string lines;
  for (int64_t p = 0; p < SEGMENT_CAPACITY; ++p) {
    lines += std::string(static_cast<size_t>(p % 37), 'x') + "|" + std::to_string(p) + "\r\n";
  }
  ASSERT_TRUE(WriteWholeFile(Segment("f", 0), lines));
  for (int64_t g : {int64_t{1}, int64_t{50000}, SEGMENT_CAPACITY - 1}) {
    SCOPED_TRACE(g);
    engine_.DeleteQueueNow("f");
    MakeDirectoryTree(QueueDirectory(dir_.path(), Q("f")));
    ASSERT_TRUE(WriteWholeFile(Segment("f", 0), lines));
    Restarted("f", SEGMENT_CAPACITY, g);
    const std::string line = std::string(static_cast<size_t>(g % 37), 'x') + "|" + std::to_string(g);
    std::string answer = engine_.DequeueNow("f");
    EXPECT_NE(answer.find(R"("data":")" + line + "\""), std::string::npos) << answer;
  }
}

TEST_F(QueueEngineTest, AReadThatFailsUsesUpNoPosition) {
  engine_.EnqueueNow("q", "one");
  engine_.EnqueueNow("q", "two");
  EXPECT_NE(engine_.DequeueNow("q").find(R"("data":"one|0")"), std::string::npos);
  // The segment cannot be opened (its directory became a file, and the
  // reader was closed), so the get answers a failure and keeps its place.
  const std::string dir = QueueDirectory(dir_.path(), Q("q"));
  const std::string moved = dir + ".away";
  {
    // Close the queue's files by filling the open-file cap with others,
    // twice over: the queue was just used, so the first sweep spares it.
    for (int i = 0; i < 140; ++i) engine_.EnqueueNow("fill" + std::to_string(i), "x");
  }
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(WriteWholeFile(dir, "not a directory"));
  std::string failed = engine_.DequeueNow("q");
  EXPECT_NE(failed.find(R"("state":2,"pos":1,)"), std::string::npos) << failed;
  EXPECT_NE(engine_.QueueStatusNow("q").find(R"("putpos":2,"getpos":1,)"), std::string::npos);
  ASSERT_EQ(::unlink(dir.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), dir.c_str()), 0);
  EXPECT_NE(engine_.DequeueNow("q").find(R"("data":"two|1")"), std::string::npos);
}

TEST_F(QueueEngineTest, OpenFilesStayUnderTheCapAcrossManyQueues) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      const std::string name = "many" + std::to_string(i);
      ASSERT_NE(engine_.EnqueueNow(name, "r" + std::to_string(round)).find(R"("state":1)"),
                std::string::npos);
      ASSERT_LE(engine_.OpenFileCount(), 64u);
    }
  }
  for (int i = 0; i < 200; ++i) {
    const std::string name = "many" + std::to_string(i);
    for (int round = 0; round < 2; ++round) {
      std::string answer = engine_.DequeueNow(name);
      ASSERT_NE(answer.find("r" + std::to_string(round) + "|" + std::to_string(round)),
                std::string::npos) << answer;
    }
    ASSERT_LE(engine_.OpenFileCount(), 64u);
  }
}

// A queue in use keeps its file while a stream of other queues comes and
// goes under a small cap: its writer is never closed and opened again, so
// every put it answers names the same handle.
TEST(OpenSegmentsCap, AQueueInUseKeepsItsFileWhileOthersComeAndGo) {
  TempRunDir dir;
  QueueIndex index;
  MakeDirectory(DataDirectory(dir.path()));
  QueueEngine engine(dir.path(), index, WithCap(3));
  auto handleOf = [](const std::string& answer) {
    const size_t at = answer.find(R"("File":)");
    return at == std::string::npos ? std::string() : answer.substr(at, answer.find('}', at) - at);
  };
  const std::string first = handleOf(engine.EnqueueNow("hot", "0"));
  ASSERT_FALSE(first.empty());
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(engine.EnqueueNow("passing" + std::to_string(i), "x").find(R"("state":1)"),
              std::string::npos);
    ASSERT_EQ(handleOf(engine.EnqueueNow("hot", std::to_string(i + 1))), first) << "round " << i;
    ASSERT_LE(engine.OpenFileCount(), 3u);
  }
  for (int i = 0; i <= 40; ++i) {
    EXPECT_NE(engine.DequeueNow("hot").find(R"("data":")" + std::to_string(i) + "|"),
              std::string::npos);
  }
}

// Several threads putting to one queue and to queues of their own while
// others take from the shared one and the table is serialised: every
// position is handed out exactly once, with the data put at that position.
TEST(ConcurrentQueueEngine, EveryPositionExactlyOnceWithItsData) {
  TempRunDir dir;
  QueueIndex index;
  MakeDirectory(DataDirectory(dir.path()));
  // Fewer open files than queues: files are closed and opened again
  // while other threads use their queues.
  QueueEngine engine(dir.path(), index, WithCap(3));

  constexpr int kProducers = 3;
  constexpr int kPerProducer = 1500;
  constexpr int kTotal = kProducers * kPerProducer;
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerProducer; ++i) {
        engine.EnqueueNow("shared", "p" + std::to_string(t) + "-" + std::to_string(i));
        engine.EnqueueNow("own" + std::to_string(t), std::to_string(i));
      }
    });
  }
  std::mutex takenMutex;
  std::vector<std::pair<int64_t, std::string>> taken;
  std::atomic<int> takenCount{0};
  // Taking ends once every message is taken, or once the queue answers
  // empty after the last put: a position lost on the way then shows as a
  // message missing below instead of a wait that never ends. The deadline
  // covers a get that keeps failing.
  std::atomic<bool> producersDone{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::atomic<bool> pastDeadline{false};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      while (takenCount.load() < kTotal) {
        if (std::chrono::steady_clock::now() > deadline) {
          pastDeadline = true;
          return;
        }
        const bool afterLastPut = producersDone.load();
        rapidjson::Document d;
        std::string answer = engine.DequeueNow("shared");
        d.Parse(answer.c_str(), answer.size());
        ASSERT_TRUE(d.IsObject()) << answer;
        if (d["state"].GetInt() == 0 && afterLastPut) return;
        if (d["state"].GetInt() != 1) continue;
        std::lock_guard<std::mutex> lock(takenMutex);
        taken.emplace_back(d["pos"].GetInt(), d["data"].GetString());
        ++takenCount;
      }
    });
  }
  std::thread serialiser([&] {
    while (!done.load()) {
      std::vector<SavedQueue> saved;
      EXPECT_TRUE(ParseStateText(StateTextOf(index), &saved));
      engine.QueueStatusNow("shared");
    }
  });
  for (auto& t : producers) t.join();
  producersDone = true;
  for (auto& t : consumers) t.join();
  done = true;
  serialiser.join();

  EXPECT_FALSE(pastDeadline.load()) << "gets kept failing: " << taken.size() << " of " << kTotal
                                    << " messages taken in 2 minutes";
  ASSERT_EQ(taken.size(), static_cast<size_t>(kTotal))
      << "messages put but never handed out (the queue answered empty)";
  std::set<int64_t> positions;
  std::set<std::string> data;
  for (auto& [pos, line] : taken) {
    EXPECT_TRUE(positions.insert(pos).second) << "position twice: " << pos;
    size_t bar = line.rfind('|');
    ASSERT_NE(bar, std::string::npos) << line;
    EXPECT_EQ(line.substr(bar + 1), std::to_string(pos)) << line;
    EXPECT_TRUE(data.insert(line.substr(0, bar)).second) << line;
  }
  EXPECT_EQ(*positions.begin(), 0);
  EXPECT_EQ(*positions.rbegin(), kTotal - 1);
  for (int t = 0; t < kProducers; ++t) {
    EXPECT_EQ(index.Find("own" + std::to_string(t))->putPosition.load(), kPerProducer);
  }
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

using testing::TempRunDir;

// The bytes of a get answer's "data", JSON-decoded.
std::string DataOf(const std::string& answer) {
  rapidjson::Document d;
  d.Parse(answer.c_str(), answer.size());
  if (!d.IsObject() || !d.HasMember("data")) return "<no data: " + answer + ">";
  return std::string(d["data"].GetString(), d["data"].GetStringLength());
}

TEST_F(QueueEngineTest, BodiesComeBackByteForByteBesidePathMessages) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  const std::vector<std::string> bodies = {
      everyByte,
      "line\r\nline\r\n",
      "lone\nfeed",
      std::string("nul\0inside", 10),
      "|\"\\|",
      "\x81",           // a lead byte with nothing after it
      "=looks|like|0",  // a body that itself looks stored
      "\\x41\\n",       // escapes that are only text
      std::string(1024 * 1024, 'b'),
  };
  // Bodies and path messages take turns in one queue.
  for (const std::string& body : bodies) {
    ASSERT_NE(AnswerOf([&](Reply r) { engine_.EnqueueBody("b", body, std::move(r)); })
                  .find(R"("state":1)"),
              std::string::npos);
    engine_.EnqueueNow("b", "path\r\ndata");
  }
  // One stored line per message.
  const std::string file = FileContent(Segment("b", 0));
  EXPECT_EQ(static_cast<size_t>(std::count(file.begin(), file.end(), '\n')), 2 * bodies.size());
  int64_t position = 0;
  for (const std::string& body : bodies) {
    EXPECT_EQ(DataOf(engine_.DequeueNow("b")), body + "|" + std::to_string(position++));
    EXPECT_EQ(DataOf(engine_.DequeueNow("b")), "path<br />data|" + std::to_string(position++));
  }
}

TEST_F(QueueEngineTest, APutStoresOnlyLinesAGetCanReadBack) {
  constexpr size_t kMax = kMaxMessageLineBytes;
  // The message: `plain` bytes 'p', then `escaped` bytes 0x7F, each stored
  // as four ("\x7F"). A body's line also holds its "=".
  struct Case {
    bool body;
    size_t plain;
    size_t escaped;
    bool stored;
  };
  const Case cases[] = {
      {false, kMax, 0, true},
      {false, kMax + 1, 0, false},
      {true, kMax - 1, 0, true},
      {true, kMax, 0, false},
      {true, kMax - 5, 1, true},  // its one escape just fits
      {true, kMax - 4, 1, false},
      {true, 0, kMaxBodyBytesAlwaysStored, true},
      {true, 0, kMaxBodyBytesAlwaysStored + 1, false},
  };
  // A refused put to a queue not yet made leaves nothing behind.
  const std::string before = TreeListing(dir_.path());
  EXPECT_NE(engine_.EnqueueNow("fresh", std::string(kMax + 1, 'p')).find(R"("state":0)"),
            std::string::npos);
  EXPECT_NE(AnswerOf([&](Reply r) {
              engine_.EnqueueBody("fresh", std::string(kMax, 'p'), std::move(r));
            }).find(R"("state":0)"),
            std::string::npos);
  EXPECT_EQ(TreeListing(dir_.path()), before);

  int64_t position = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.body << " " << c.plain << " " << c.escaped);
    const std::string message = std::string(c.plain, 'p') + std::string(c.escaped, '\x7F');
    const std::string answer =
        c.body ? AnswerOf([&](Reply r) { engine_.EnqueueBody("q", message, std::move(r)); })
               : engine_.EnqueueNow("q", message);
    const std::string expected = R"("putpos":)" + std::to_string(c.stored ? position : 0) +
                                 R"(,"state":)" + (c.stored ? "1" : "0");
    EXPECT_NE(answer.find(expected), std::string::npos) << answer;
    if (!c.stored) continue;
    // The next get hands it out whole: the queue never sticks.
    EXPECT_TRUE(DataOf(engine_.DequeueNow("q")) == message + "|" + std::to_string(position))
        << "not handed out whole";
    ++position;
  }
  // Nothing refused was stored: the next put takes the next position.
  EXPECT_NE(engine_.EnqueueNow("q", "next").find(R"("putpos":)" + std::to_string(position)),
            std::string::npos);
  const std::string next = DataOf(engine_.DequeueNow("q"));
  EXPECT_TRUE(next == "next|" + std::to_string(position)) << next.substr(0, 80);
}

TEST_F(QueueEngineTest, BodiesAndPathMessagesCrossASegmentBoundary) {
  // A queue whose writer and reader stand just before the end of segment 0.
  MakeDirectoryTree(QueueDirectory(dir_.path(), Q("x")));
  Restarted("x", SEGMENT_CAPACITY - 2, SEGMENT_CAPACITY - 2);
  // Body, path message, body, path message: the last two in segment 1.
  AnswerOf([&](Reply r) { engine_.EnqueueBody("x", "a\nb", std::move(r)); });
  engine_.EnqueueNow("x", "path");
  AnswerOf([&](Reply r) { engine_.EnqueueBody("x", std::string("c\0\r\n", 4), std::move(r)); });
  engine_.EnqueueNow("x", "d");
  EXPECT_TRUE(Exists(Segment("x", 1)));
  const std::vector<std::string> expected = {"a\nb|99998", "path|99999",
                                             std::string("c\0\r\n|100000", 11), "d|100001"};
  for (const std::string& want : expected) EXPECT_EQ(DataOf(engine_.DequeueNow("x")), want);
  EXPECT_FALSE(Exists(Segment("x", 0))) << "the finished segment goes";
}

// Writes go through until the write numbered gFailingWrite, which stores
// only half its bytes; the one after it finds the disk full.
std::atomic<int> gWritesBeforeFailure{0};
ssize_t HalfThenFullPwrite(int fd, const void* data, size_t size, off_t offset) {
  const int left = gWritesBeforeFailure.fetch_sub(1);
  if (left > 1) return ::pwrite(fd, data, size, offset);
  if (left == 1 && size > 1) return ::pwrite(fd, data, size / 2, offset);
  errno = ENOSPC;
  return -1;
}

TEST_F(QueueEngineTest, ABatchWhoseWriteFailsLeavesNothingOnEitherSideOfASegmentsEnd) {
  // The batch's lines go into segment 0 (one) and segment 1 (three): the
  // first or the second write fails half-way.
  for (int failing : {1, 2}) {
    const std::string name = "x" + std::to_string(failing);
    MakeDirectoryTree(QueueDirectory(dir_.path(), Q(name)));
    Restarted(name, SEGMENT_CAPACITY - 2, SEGMENT_CAPACITY - 2);
    engine_.EnqueueNow(name, "before");
    const std::string segment0 = FileContent(Segment(name, 0));
    gWritesBeforeFailure = failing;
    SetPwriteForTesting(&HalfThenFullPwrite);
    const std::string failed =
        AnswerOf([&](Reply r) { engine_.EnqueueBatch(name, "1:a,1:b,1:c,1:d,", std::move(r)); });
    SetPwriteForTesting(nullptr);
    EXPECT_EQ(Normalized(failed), R"({"time":"T","putpos":99999,"state":0,"File":H,"msg":")" +
                                      S(texts::kPutFailed) + R"(","lastpos":99999,"count":0})")
        << failing;
    EXPECT_EQ(FileContent(Segment(name, 0)), segment0) << failing;
    EXPECT_EQ(FileContent(Segment(name, 1)), "") << failing;
    EXPECT_EQ(engine_.QueueStatusNow(name).find(R"({"putpos":99999,)"), 0u) << failing;
    // The next batch takes the same positions, and gets see only it.
    const std::string stored =
        AnswerOf([&](Reply r) { engine_.EnqueueBatch(name, "1:e,1:f,", std::move(r)); });
    EXPECT_NE(stored.find(R"("putpos":99999,"state":1)"), std::string::npos) << stored;
    for (const std::string want : {"before|99998", "e|99999", "f|100000"}) {
      EXPECT_EQ(DataOf(engine_.DequeueNow(name)), want) << failing;
    }
    EXPECT_NE(engine_.DequeueNow(name).find(R"("state":0)"), std::string::npos) << failing;
  }
}

// A sink that records its answer and can claim its asker has gone.
class WaitingSink : public ReplySink {
 public:
  void Deliver(std::string body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(body));
  }
  void Abandon() override {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  bool Gone() const override { return gone_.load(); }
  void SetGone() { gone_ = true; }
  std::vector<std::string> Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  bool Abandoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> answers_;
  bool abandoned_ = false;
  std::atomic<bool> gone_{false};
};

std::shared_ptr<WaitingSink> Wait(QueueEngine& engine, const std::string& name, int seconds) {
  auto sink = std::make_shared<WaitingSink>();
  engine.DequeueWaiting(name, seconds, Reply(sink));
  return sink;
}

TEST_F(QueueEngineTest, WaitingGetsAreServedInOrderByLaterPuts) {
  auto first = Wait(engine_, "w", 30);
  auto gone = Wait(engine_, "w", 30);
  auto second = Wait(engine_, "w", 30);
  EXPECT_EQ(engine_.WaiterCount(), 3u);
  EXPECT_TRUE(first->Answers().empty());
  gone->SetGone();
  engine_.EnqueueNow("w", "one");
  ASSERT_EQ(first->Answers().size(), 1u);
  EXPECT_EQ(DataOf(first->Answers()[0]), "one|0");
  engine_.EnqueueNow("w", "two");
  EXPECT_TRUE(gone->Answers().empty()) << "a client that has gone takes nothing";
  EXPECT_TRUE(gone->Abandoned());
  ASSERT_EQ(second->Answers().size(), 1u);
  EXPECT_EQ(DataOf(second->Answers()[0]), "two|1");
  EXPECT_EQ(engine_.WaiterCount(), 0u);
  // With a message waiting, a waiting get takes it at once.
  engine_.EnqueueNow("w", "three");
  auto now = Wait(engine_, "w", 30);
  ASSERT_EQ(now->Answers().size(), 1u);
  EXPECT_EQ(DataOf(now->Answers()[0]), "three|2");
}

TEST_F(QueueEngineTest, AWaitEndsEmptyAndANameOnlyWaitedOnLeavesNothing) {
  const std::string before = TreeListing(dir_.path());
  auto waiter = Wait(engine_, "nobody", 1);
  auto refused = Wait(engine_, "../x", 1);
  ASSERT_EQ(refused->Answers().size(), 1u);
  EXPECT_NE(refused->Answers()[0].find(S(texts::kBadQueueName)), std::string::npos);
  for (int i = 0; i < 40 && waiter->Answers().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(waiter->Answers().size(), 1u);
  EXPECT_EQ(waiter->Answers()[0], R"({"state":0,"pos":0,"Filenumber":0,"data":"","msg":")" +
                                      S(texts::kGetEmpty) + R"("})");
  EXPECT_EQ(index_.Size(), 0u);
  EXPECT_EQ(TreeListing(dir_.path()), before);
  EXPECT_EQ(State(), "{}");
}

TEST_F(QueueEngineTest, ReleasingWaitersAnswersThemAtOnce) {
  std::vector<std::shared_ptr<WaitingSink>> waiting;
  for (int i = 0; i < 100; ++i) waiting.push_back(Wait(engine_, "r" + std::to_string(i % 7), 60));
  engine_.ReleaseWaiters();
  for (auto& w : waiting) {
    ASSERT_EQ(w->Answers().size(), 1u);
    EXPECT_NE(w->Answers()[0].find(S(texts::kGetEmpty)), std::string::npos);
  }
  // Later gets do not wait any more.
  auto late = Wait(engine_, "r0", 60);
  EXPECT_EQ(late->Answers().size(), 1u);
}

TEST_F(QueueEngineTest, ASegmentStaysWhileAMessageInItIsUnderALease) {
  Restarted("s", SEGMENT_CAPACITY - 1, SEGMENT_CAPACITY - 1);
  MakeDirectoryTree(QueueDirectory(dir_.path(), Q("s")));
  engine_.EnqueueNow("s", "last");   // the last line of segment 0
  engine_.EnqueueNow("s", "first");  // the first of segment 1
  const std::string leased =
      AnswerOf([&](Reply r) { engine_.DequeueLeased("s", 60, 0, std::move(r)); });
  EXPECT_EQ(DataOf(leased), "last|99999");
  EXPECT_EQ(DataOf(engine_.DequeueNow("s")), "first|100000");
  EXPECT_TRUE(Exists(Segment("s", 0))) << "the reader moved on, the leased line stays";
  rapidjson::Document d;
  d.Parse(leased.c_str());
  const std::string receipt = d["receipt"].GetString();
  EXPECT_NE(AnswerOf([&](Reply r) { engine_.Release("s", receipt, 0, std::move(r)); })
                .find(R"("state":1)"),
            std::string::npos);
  // Handed out again from its old segment, taken for good: the segment goes.
  EXPECT_EQ(DataOf(engine_.DequeueNow("s")), "last|99999");
  EXPECT_FALSE(Exists(Segment("s", 0)));
  EXPECT_TRUE(Exists(Segment("s", 1)));
}

// Waits until `sink` has an answer, up to `seconds`.
bool Answered(const std::shared_ptr<WaitingSink>& sink, double seconds = 5) {
  for (int i = 0; i < seconds * 100 && sink->Answers().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !sink->Answers().empty();
}

TEST_F(QueueEngineTest, NamesThatAreNoQueueKeepNoRecord) {
  // A get waiting on a name holds no record: it neither shows in the
  // state nor blocks a name that nests under it.
  auto waiter = Wait(engine_, "a", 30);
  EXPECT_EQ(index_.Size(), 0u);
  EXPECT_NE(engine_.EnqueueNow("a.b", "x").find(R"("state":1)"), std::string::npos);
  EXPECT_NE(State().find(R"({"a":{"b":1}})"), std::string::npos) << State();
  // A put whose queue cannot be made leaves no record either: here a file
  // stands where its directory would go.
  ASSERT_TRUE(WriteWholeFile(DataDirectory(dir_.path()) + "/blocked", "not a directory"));
  EXPECT_NE(engine_.EnqueueNow("blocked", "x").find(R"("state":0)"), std::string::npos);
  EXPECT_EQ(index_.Find("blocked"), nullptr);
  EXPECT_NE(engine_.EnqueueNow("blocked.inner", "x").find(R"("state":1)"), std::string::npos);
  engine_.ReleaseWaiters();
  ASSERT_EQ(waiter->Answers().size(), 1u);
}

TEST_F(QueueEngineTest, AWaiterIsServedByAPutOnANameThatWasNoQueue) {
  auto waiter = Wait(engine_, "fresh", 30);
  EXPECT_NE(engine_.EnqueueNow("fresh", "one").find(R"("putpos":0)"), std::string::npos);
  ASSERT_EQ(waiter->Answers().size(), 1u);
  EXPECT_EQ(DataOf(waiter->Answers()[0]), "one|0");
}

TEST_F(QueueEngineTest, PositionsPastThirtyOneBitsAreAnsweredWhole) {
  const int64_t p = (int64_t{1} << 31) + 5;
  Restarted("big", p, p);
  EXPECT_NE(engine_.EnqueueNow("big", "m").find(R"("putpos":2147483653)"), std::string::npos);
  const std::string got = engine_.DequeueNow("big");
  EXPECT_NE(got.find(R"("pos":2147483653,)"), std::string::npos) << got;
  EXPECT_EQ(DataOf(got), "m|2147483653");
  EXPECT_NE(engine_.DequeueNow("big").find(R"("state":0,"pos":2147483654,)"), std::string::npos);
}

// A waiter that waited while its queue's reader looked for its place after
// a restart is served the messages put meanwhile once the search ends.
TEST_F(QueueEngineTest, PutsDuringTheReadersSearchServeTheWaitersWhenItEnds) {
  // The worker thread is held in the search of another queue, whose
  // segment is a pipe: opening it blocks until the test opens its end.
  Restarted("blocker", 10, 5);
  MakeDirectoryTree(QueueDirectory(dir_.path(), Q("blocker")));
  const std::string pipe = Segment("blocker", 0);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto blocked = std::make_shared<WaitingSink>();
  engine_.Dequeue("blocker", Reply(blocked));

  std::vector<int64_t> older;
  for (int64_t p = 0; p < 50; ++p) older.push_back(p);
  WriteLines("s", 0, older);
  Restarted("s", 50, 50);
  auto waiter = Wait(engine_, "s", 30);
  // A put has written its line but not yet looked for waiters when a plain
  // get comes: the get's search of the reader's place waits behind the
  // blocked one, and the put that follows finds the queue searching.
  {
    std::ofstream(Segment("s", 0), std::ios::app) << "m50|50\r\n";
    std::lock_guard<SpinThenWaitMutex> lock(index_.Find("s")->mutex);
    index_.Find("s")->putPosition.store(51);
  }
  auto plain = std::make_shared<WaitingSink>();
  engine_.Dequeue("s", Reply(plain));
  engine_.EnqueueNow("s", "m51");
  EXPECT_TRUE(waiter->Answers().empty());

  { std::ofstream open(pipe); }  // lets the blocked search end
  ASSERT_TRUE(Answered(plain));
  EXPECT_EQ(DataOf(plain->Answers()[0]), "m50|50");
  ASSERT_TRUE(Answered(waiter)) << "the waiter sits idle while m51 is there";
  EXPECT_EQ(DataOf(waiter->Answers()[0]), "m51|51");
  ASSERT_TRUE(Answered(blocked));
}

// Waits and puts on names that are no queue yet, all at once, and then a
// wait that runs out: no queue may lose its positions (the next put must
// not start again at 0).
TEST(ConcurrentWaitingGets, NewNamesKeepTheirPositionsWhileWaitsComeAndGo) {
  TempRunDir dir;
  QueueIndex index;
  MakeDirectory(DataDirectory(dir.path()));
  QueueEngine engine(dir.path(), index, WithCap(16));
  constexpr int kNames = 500;
  auto name = [](int i) { return "n" + std::to_string(i); };
  std::vector<std::shared_ptr<WaitingSink>> waiters(kNames);
  // The two threads start on each name together.
  std::atomic<int> arrived{0};
  auto together = [&](int i) {
    arrived.fetch_add(1);
    while (arrived.load() < 2 * (i + 1)) {
    }
  };
  std::thread waiting([&] {
    for (int i = 0; i < kNames; ++i) {
      together(i);
      waiters[i] = Wait(engine, name(i), 1);
    }
  });
  std::thread putting([&] {
    for (int i = 0; i < kNames; ++i) {
      together(i);
      engine.EnqueueNow(name(i), "first");
    }
  });
  waiting.join();
  putting.join();
  // Every message was taken by its waiter or is still there: take the rest.
  for (int i = 0; i < kNames; ++i) {
    ASSERT_TRUE(Answered(waiters[i]));
    if (DataOf(waiters[i]->Answers()[0]) != "first|0") {
      EXPECT_EQ(DataOf(engine.DequeueNow(name(i))), "first|0") << name(i);
    }
  }
  // Waits on the now empty queues run out.
  std::vector<std::shared_ptr<WaitingSink>> idle;
  for (int i = 0; i < kNames; ++i) idle.push_back(Wait(engine, name(i), 1));
  for (auto& w : idle) ASSERT_TRUE(Answered(w));
  for (int i = 0; i < kNames; ++i) {
    const std::string put = engine.EnqueueNow(name(i), "second");
    EXPECT_NE(put.find(R"("putpos":1,)"), std::string::npos) << name(i) << ": " << put;
  }
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

TEST_F(QueueEngineTest, MessagesAnsweredBeforeACrashArePassedOver) {
  for (int i = 0; i < 5; ++i) engine_.EnqueueNow("c", "m" + std::to_string(i));
  // As a restart finds it: 1 and 3 were answered, 0, 2 and 4 were not.
  index_.Find("c")->answeredBeforeRestart = PositionRanges{1, 3};
  for (int expected : {0, 2, 4}) {
    EXPECT_EQ(DataOf(engine_.DequeueNow("c")), "m" + std::to_string(expected) + "|" +
                                                    std::to_string(expected));
  }
  EXPECT_NE(engine_.DequeueNow("c").find(R"("state":0,"pos":5)"), std::string::npos);
  EXPECT_TRUE(index_.Find("c")->answeredBeforeRestart.empty());
}


// Positions a restart passed over (their lines went with a power cut, after
// their positions were given out) are skipped without an answer of their
// own, within a segment and into the next one.
TEST_F(QueueEngineTest, PositionsPassedOverGetNoAnswerOfTheirOwn) {
  WriteLines("c", 0, {0, 1, 2, 7});
  WriteLines("c", 1, {100002, 100003});
  Restarted("c", 100004, 0);
  PassOver(*index_.Find("c"), 3, 7);
  PassOver(*index_.Find("c"), 8, 100002);
  std::vector<std::string> handed;
  for (int i = 0; i < 6; ++i) handed.push_back(DataOf(engine_.DequeueNow("c")));
  EXPECT_EQ(handed, (std::vector<std::string>{"m0|0", "m1|1", "m2|2", "m7|7", "m100002|100002",
                                              "m100003|100003"}));
  EXPECT_NE(engine_.DequeueNow("c").find(R"("state":0,"pos":100004)"), std::string::npos);
  EXPECT_FALSE(Exists(Segment("c", 0)));  // read to its end, as it were
  EXPECT_TRUE(index_.Find("c")->passedOver.empty());
}

// Under "always", with syncs that fail while the test says so.
class AlwaysSyncedEngineTest : public ::testing::Test {
 protected:
  AlwaysSyncedEngineTest() {
    MakeDirectory(DataDirectory(dir_.path()));
    MakeDirectory(ConfDirectory(dir_.path()));
    journal_->Open();
    Start();
  }
  ~AlwaysSyncedEngineTest() override { SetSyncFailureForTesting(nullptr); }
  void Start() {
    EngineOptions options;
    options.sync = &sync_;
    options.journal = journal_;
    engine_ = std::make_unique<QueueEngine>(dir_.path(), index_, options);
  }
  // Syncs of paths ending in `suffix` fail from now on ("" : none fails).
  static void FailSyncsOf(std::string suffix) {
    if (suffix.empty()) return SetSyncFailureForTesting(nullptr);
    SetSyncFailureForTesting(
        [suffix](const std::string& path) { return path.ends_with(suffix); });
  }
  static int StateOf(const std::string& answer) {
    rapidjson::Document doc;
    doc.Parse(answer.c_str());
    return doc.HasParseError() || !doc.HasMember("state") ? -1 : doc["state"].GetInt();
  }

  TempRunDir dir_;
  QueueIndex index_;
  DiskSync sync_{FsyncPolicy::kAlways};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>(ConfDirectory(dir_.path()));
  std::unique_ptr<QueueEngine> engine_;
};

// A put answered as failed is never handed out: not when a later put's sync
// makes its line durable, and not after a restart.
TEST_F(AlwaysSyncedEngineTest, APutAnsweredAsFailedIsNeverHandedOut) {
  ASSERT_EQ(StateOf(engine_->EnqueueNow("q", "kept0")), 1);
  FailSyncsOf("0.txt");
  EXPECT_EQ(StateOf(engine_->EnqueueNow("q", "refused1")), 0);
  EXPECT_EQ(StateOf(engine_->EnqueueNow("q", "refused2")), 0);
  FailSyncsOf("");
  ASSERT_EQ(StateOf(engine_->EnqueueNow("q", "kept3")), 1);
  auto drain = [](QueueEngine& engine) {
    std::vector<std::string> handed;
    for (int i = 0; i < 5; ++i) {
      const std::string answer = engine.DequeueNow("q");
      if (StateOf(answer) != 0) handed.push_back(DataOf(answer));
    }
    return handed;
  };
  const std::vector<std::string> kept = {"kept0|0", "kept3|3"};

  // After a crash now (the journal replayed over the last saved
  // positions) neither comes back either.
  QueueIndex restarted;
  bool created = false;
  restarted.FindOrCreate(Q("q"), dir_.path(), 4, 0, &created);
  Journal::Replay(ConfDirectory(dir_.path()), dir_.path(), restarted);
  {
    QueueEngine again(dir_.path(), restarted);
    EXPECT_EQ(drain(again), kept);
  }
  // Nor while the server runs on, though a later sync made the lines
  // durable.
  EXPECT_EQ(drain(*engine_), kept);
}

// An ack is answered as done only once the journal holds it on disk: when
// that sync fails the client is told to ask again, and asking again while
// the journal still cannot hold it must not be answered as done either
// (the first ask already settled the message in memory).
TEST_F(AlwaysSyncedEngineTest, AnAckAskedAgainWaitsForTheJournalToHoldIt) {
  std::atomic<bool> journalFails{false};
  sync_.SyncJournalWith([&] { return !journalFails.load() && journal_->SyncWhole(); });
  ASSERT_EQ(StateOf(engine_->EnqueueNow("q", "m0")), 1);
  rapidjson::Document leased;
  leased.Parse(AnswerOf([&](Reply r) { engine_->DequeueLeased("q", 60, 0, std::move(r)); })
                   .c_str());
  ASSERT_TRUE(leased.HasMember("receipt"));
  const std::string receipt = leased["receipt"].GetString();
  auto ack = [&] {
    return AnswerOf([&](Reply r) { engine_->Acknowledge("q", receipt, std::move(r)); });
  };
  journalFails = true;
  const std::string first = ack();
  EXPECT_EQ(StateOf(first), 0);
  EXPECT_NE(first.find(std::string(texts::kAckFailed)), std::string::npos) << first;
  const std::string again = ack();
  EXPECT_EQ(StateOf(again), 0) << "answered as done, the journal not holding it: " << again;
  journalFails = false;
  EXPECT_EQ(StateOf(ack()), 1);
  sync_.SyncJournalWith([journal = journal_] { return journal->SyncWhole(); });
}

// A put is answered only once everything its line depends on is durable:
// the directory entries that name a new queue and its new segment file too,
// though an earlier put made them and carried their syncs.
TEST_F(AlwaysSyncedEngineTest, APutWaitsForTheDirectoryEntriesItsLineNeeds) {
  const std::string data = "/" + std::string("data");
  FailSyncsOf(data);
  EXPECT_EQ(StateOf(engine_->EnqueueNow("q", "m0")), 0);  // made the queue
  EXPECT_EQ(StateOf(engine_->EnqueueNow("q", "m1")), 0);  // its name is still not durable
  FailSyncsOf("/q");
  EXPECT_EQ(StateOf(engine_->EnqueueNow("q", "m2")), 0);  // nor the segment's
  FailSyncsOf("");
  EXPECT_EQ(StateOf(engine_->EnqueueNow("q", "m3")), 1);
  EXPECT_EQ(StateOf(engine_->EnqueueNow("q", "m4")), 1);
  EXPECT_EQ(DataOf(engine_->DequeueNow("q")), "m3|3");
}

// Under "everysec" a put's position is answered only below a bound the
// journal holds durably; a put whose bound could not be made durable is
// answered as failed and never handed out.
TEST(EverySecondEngine, APutIsAnsweredOnlyBelowADurableBound) {
  TempRunDir dir;
  QueueIndex index;
  MakeDirectory(DataDirectory(dir.path()));
  MakeDirectory(ConfDirectory(dir.path()));
  DiskSync sync(FsyncPolicy::kEverySecond);
  auto journal = std::make_shared<Journal>(ConfDirectory(dir.path()));
  ASSERT_TRUE(journal->Open());
  EngineOptions options;
  options.sync = &sync;
  options.journal = journal;
  QueueEngine engine(dir.path(), index, options);
  SetSyncFailureForTesting([](const std::string& path) { return path.ends_with("/conf"); });
  EXPECT_NE(engine.EnqueueNow("q", "m0").find(R"("state":0)"), std::string::npos);
  SetSyncFailureForTesting(nullptr);
  EXPECT_NE(engine.EnqueueNow("q", "m1").find(R"("putpos":1,"state":1)"), std::string::npos);
  EXPECT_EQ(DataOf(engine.DequeueNow("q")), "m1|1");
  // The journal holds the bound; the state file keeps it once it is written.
  EXPECT_NE(FileContent(ConfDirectory(dir.path()) + "/journal-1.log").find("M\tq\t1024\n"),
            std::string::npos);
  EXPECT_NE(StateTextOf(index).find("\xD4\xA4\xC1\xF4\xCE\xBB\xD6\xC3\":{\"q\":1024}"),
            std::string::npos)
      << StateTextOf(index);
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// A sink whose answer stays on its way until the test lets it go, as with
// a client that stopped reading.
class HeldSink : public ReplySink {
 public:
  void Deliver(std::string) override {}
  void DeliverThen(std::string, std::function<void(bool)> written) override {
    written_ = std::move(written);
  }
  void Abandon() override {}
  void Release() { written_(true); }

 private:
  std::function<void(bool)> written_;
};

// One answer that does not go out while thousands after it do: what a
// state write carries over of them stays one entry, not one per answer.
TEST(SlowConsumer, AnswersBehindAStalledOneCostTheStateWriteOneEntry) {
  TempRunDir dir;
  QueueIndex index;
  MakeDirectory(DataDirectory(dir.path()));
  MakeDirectory(ConfDirectory(dir.path()));
  auto journal = std::make_shared<Journal>(ConfDirectory(dir.path()));
  ASSERT_TRUE(journal->Open());
  EngineOptions options;
  options.journal = journal;
  QueueEngine engine(dir.path(), index, options);
  constexpr int kAfter = 2000;
  for (int i = 0; i <= kAfter; ++i) engine.EnqueueNow("q", "m");
  auto held = std::make_shared<HeldSink>();
  engine.Dequeue("q", Reply(held));
  for (int i = 0; i < kAfter; ++i) ASSERT_NE(engine.DequeueNow("q").find(R"("state":1)"), std::string::npos);

  StatePersister persister(dir.path(), index, nullptr, journal.get());
  persister.Stop();  // one state write: it saves 0 as the get position
  std::size_t lines = 0;
  for (auto& e : std::filesystem::directory_iterator(ConfDirectory(dir.path()))) {
    if (e.path().filename().string().starts_with("journal-")) {
      const std::string text = FileContent(e.path().string());
      lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
  }
  EXPECT_LE(lines, 2u) << "the answers behind the stalled one, carried into the new journal file";

  // A crash now: the restart hands out the stalled message and none of the
  // ones answered after it.
  QueueIndex restarted;
  bool created = false;
  ASSERT_TRUE(restarted.FindOrCreate(Q("q"), dir.path(), kAfter + 1, 0, &created));
  Journal::Replay(ConfDirectory(dir.path()), dir.path(), restarted);
  EXPECT_EQ(restarted.Find("q")->getPosition.load(), 0);
  PositionRanges answeredAfter;
  answeredAfter.Add(1, kAfter);
  EXPECT_EQ(restarted.Find("q")->answeredBeforeRestart, answeredAfter);
  held->Release();
}

}  // namespace
}  // namespace qs
