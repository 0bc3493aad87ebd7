#include "queue/persistence.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "queue/journal.h"
#include "queue/layout.h"
#include "queue/test_util.h"
#include "support/files.h"
#include "queue/queue_index.h"
#include "queue/state_file.h"
#include "support/texts.h"

namespace qs {
namespace {

using testing::TempRunDir;

std::string S(std::string_view v) { return std::string(v); }

class PersistenceTest : public ::testing::Test {
 protected:
  PersistenceTest() {
    MakeDirectory(DataDirectory(dir_.path()));
    MakeDirectory(ConfDirectory(dir_.path()));
  }
  void WriteState(std::string_view bytes) {
    ASSERT_TRUE(WriteWholeFile(StateFilePath(dir_.path()), bytes));
  }
  // Lines "m<p>|<p>" for positions [from, to).
  void WriteSegment(std::string_view name, int64_t k, int64_t from, int64_t to,
                    std::string_view tail = "") {
    MakeDirectoryTree(QueueDirectory(dir_.path(), Q(name)));
    std::string lines;
    for (int64_t p = from; p < to; ++p) {
      lines += "m" + std::to_string(p) + "|" + std::to_string(p) + "\r\n";
    }
    lines += tail;
    ASSERT_TRUE(WriteWholeFile(SegmentPath(dir_.path(), Q(name), k), lines));
  }
  std::string Conf() const { return ConfDirectory(dir_.path()); }
  void SetPositions(std::string_view name, int64_t put, int64_t get) {
    SetPositionsIn(index_, name, put, get);
  }
  void SetPositionsIn(QueueIndex& index, std::string_view name, int64_t put, int64_t get) {
    bool created = false;
    auto record = index.FindOrCreate(Q(name), dir_.path(), put, get, &created);
    record->putPosition.store(put);
    record->getPosition.store(get);
    index.NoteChange();
  }
  std::pair<int64_t, int64_t> Positions(std::string_view name) {
    auto record = index_.Find(name);
    if (!record) return {-1, -1};
    return {record->putPosition.load(), record->getPosition.load()};
  }
  static QueueName Q(std::string_view name) { return *QueueName::Check(name); }

  TempRunDir dir_;
  QueueIndex index_;
};

// The state text of queue q alone.
std::string Saved(int64_t put, int64_t get) {
  return "{\"" + S(texts::kKindPutPosition) + "\":{\"q\":" + std::to_string(put) + "},\"" +
         S(texts::kKindGetPosition) + "\":{\"q\":" + std::to_string(get) + "}}";
}

TEST_F(PersistenceTest, UnusableStateFilesCountAsNoSavedState) {
  const std::string put = S(texts::kKindPutPosition);
  struct Case { std::string bytes; std::string loaded; };
  const Case cases[] = {
      {"", "{}"},
      {"[1,2]", "{}"},
      {"not json", "{}"},
      {"{\"" + put + "\":{\"q\":5}", "{}"},               // cut off
      {std::string("{\"") + put + "\"\0:{}}", "{}"},       // cut by a NUL byte
      {"{\"" + put + "\":{\"q\":5}} junk", "{}"},       // trailing text
      {"{\"" + put + "\":{\"q\":5}}" + std::string("\0junk", 5), Saved(5, 0)},
      {"{\"" + put + "\":{\"q\":-3,\"..\":1,\"r\":\"7\",\"s\":2}}", "{\"" + put + "\":{\"s\":2},\"" + S(texts::kKindGetPosition) + "\":{\"s\":0}}"},  // only sound names and numbers; 0 and 0 needs no entry
  };
  for (const Case& c : cases) {
    QueueIndex index;
    WriteState(c.bytes);
    LoadStateFile(dir_.path(), index);
    EXPECT_EQ(StateTextOf(index), c.loaded) << c.bytes;
  }
  QueueIndex index;
  std::filesystem::remove(StateFilePath(dir_.path()));
  LoadStateFile(dir_.path(), index);
  EXPECT_EQ(StateTextOf(index), "{}");
}

TEST_F(PersistenceTest, LoadKeepsPositionsAndDropsLocksAndHandles) {
  const std::string saved =
      "{\"" + S(texts::kKindLock) + "\":{\"q\":1},\"" + S(texts::kKindPutPosition) +
      "\":{\"q\":9007199254740993,\"a\":{\"b\":2}},\"" + S(texts::kKindWriteHandle) +
      "\":{\"q\":3},\"" + S(texts::kKindGetPosition) + "\":{\"q\":4},\"" +
      S(texts::kKindReadHandle) + "\":{\"q\":5}}";
  WriteState(saved);
  EXPECT_EQ(LoadStateFile(dir_.path(), index_), 2u);
  EXPECT_EQ(StateTextOf(index_),
            "{\"" + S(texts::kKindPutPosition) +
                "\":{\"a\":{\"b\":2},\"q\":9007199254740993},\"" + S(texts::kKindGetPosition) +
                "\":{\"a\":{\"b\":0},\"q\":4}}");
}

TEST(StateTextTest, PositionsOutOfRangeReadAsTheNearestOneThatIsNot) {
  struct Case {
    std::string written;
    int64_t read;
  };
  const std::vector<Case> cases = {
      {"-6.66667e100", 0}, {"-8", 0},      {"-0.5", 0},  {"2.75", 2},
      {"1e300", INT64_MAX}, {"18446744073709551615", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::vector<SavedQueue> queues;
    ASSERT_TRUE(ParseStateText("{\"" + S(texts::kKindPutPosition) + "\":{\"q\":" + c.written +
                                   "}}",
                               &queues));
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].put, c.read);
  }
}

TEST_F(PersistenceTest, DottedNamesNestAndOverlappingOnesAreNotLoaded) {
  const std::string put = S(texts::kKindPutPosition);
  const std::string get = S(texts::kKindGetPosition);
  // "x" holds a number among the puts and an object among the gets: only
  // one of the queues "x" and "x.y" can exist.
  WriteState("{\"" + put + "\":{\"x\":1,\"a\":{\"b\":{\"c\":3},\"d\":4}},\"" + get +
             "\":{\"x\":{\"y\":1}}}");
  EXPECT_EQ(LoadStateFile(dir_.path(), index_), 3u);
  EXPECT_EQ(Positions("x"), std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(Positions("a.b.c"), std::make_pair(int64_t{3}, int64_t{0}));
  EXPECT_EQ(Positions("x.y"), std::make_pair(int64_t{-1}, int64_t{-1}));
  EXPECT_EQ(StateTextOf(index_), "{\"" + put + "\":{\"a\":{\"b\":{\"c\":3},\"d\":4},\"x\":1},\"" +
                                     get + "\":{\"a\":{\"b\":{\"c\":0},\"d\":0},\"x\":0}}");
  std::vector<SavedQueue> back;
  ASSERT_TRUE(ParseStateText(StateTextOf(index_), &back));
  EXPECT_EQ(back.size(), 3u);
}

TEST_F(PersistenceTest, StateFileIsReplacedWholeAndNamedInUtf8) {
  SetPositions("q", 3, 1);
  ASSERT_TRUE(WriteStateFile(dir_.path(), index_));
  const std::string path = dir_.path() + "/conf/队列记忆.txt";
  EXPECT_EQ(ReadWholeFile(path), Saved(3, 1));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(PersistenceTest, PersisterWritesAtOnceEverySecondAndAtStop) {
  StatePersister persister(dir_.path(), index_);
  SetPositions("q", 1, 0);
  persister.Start();
  const std::string path = StateFilePath(dir_.path());
  auto waitFor = [&](const std::string& content) {
    for (int i = 0; i < 40 && ReadWholeFile(path) != content; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadWholeFile(path) == content;
  };
  EXPECT_TRUE(waitFor(Saved(1, 0)));
  SetPositions("q", 2, 1);
  EXPECT_TRUE(waitFor(Saved(2, 1))) << "rewritten within about a second";
  SetPositions("q", 3, 2);
  auto before = std::chrono::steady_clock::now();
  persister.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500))
      << "stop cuts the wait short";
  EXPECT_EQ(ReadWholeFile(path), Saved(3, 2)) << "the last change is saved at stop";
}

ssize_t FailingPwrite(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(PersistenceTest, AFailedWriteIsTriedAgainWithoutAFurtherChange) {
  SetPositions("q", 1, 0);
  SetPwriteForTesting(&FailingPwrite);
  StatePersister persister(dir_.path(), index_);
  persister.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string path = StateFilePath(dir_.path());
  EXPECT_FALSE(std::filesystem::exists(path));
  SetPwriteForTesting(nullptr);
  for (int i = 0; i < 40 && ReadWholeFile(path) != Saved(1, 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadWholeFile(path), Saved(1, 0));
}

TEST_F(PersistenceTest, ReconcilingMovesPositionsForwardToMatchTheSegments) {
  // State saved a moment before a crash; the files went on without it.
  WriteSegment("lagging", 0, 0, 10);
  SetPositions("lagging", 5, 2);
  // The reader entered segment 1 (removing 0.txt) after the last save.
  WriteSegment("entered", 1, 100000, 100005);
  SetPositions("entered", 100000, 99998);
  // A crash in the middle of a write left a torn last line.
  WriteSegment("torn", 0, 0, 2, "c|");
  // Files lost: nothing is waiting any more.
  MakeDirectoryTree(QueueDirectory(dir_.path(), Q("empty")));
  SetPositions("empty", 7, 3);
  // The newest segment is still empty; the one before tells.
  WriteSegment("fresh", 1, 100000, 100003);
  WriteSegment("fresh", 2, 0, 0);
  // A clean stop: nothing to change.
  WriteSegment("clean", 0, 0, 10);
  SetPositions("clean", 10, 4);
  // Saved, but its directory is gone: it was deleted.
  SetPositions("gone", 9, 6);
  // Segments but no saved positions (the state file was lost).
  WriteSegment("unsaved", 0, 0, 3);
  // An empty directory without saved positions is no queue.
  MakeDirectoryTree(QueueDirectory(dir_.path(), Q("bare")));

  EXPECT_EQ(ReconcileWithSegments(dir_.path(), index_), 7);
  EXPECT_EQ(Positions("lagging"), std::make_pair(int64_t{10}, int64_t{2}));
  EXPECT_EQ(Positions("entered"), std::make_pair(int64_t{100005}, int64_t{100000}));
  EXPECT_EQ(Positions("torn"), std::make_pair(int64_t{2}, int64_t{0}));
  EXPECT_EQ(ReadWholeFile(SegmentPath(dir_.path(), Q("torn"), 0)), "m0|0\r\nm1|1\r\n");
  EXPECT_EQ(Positions("empty"), std::make_pair(int64_t{7}, int64_t{7}));
  EXPECT_EQ(Positions("fresh"), std::make_pair(int64_t{100003}, int64_t{100000}));
  EXPECT_EQ(Positions("clean"), std::make_pair(int64_t{10}, int64_t{4}));
  EXPECT_EQ(Positions("gone"), std::make_pair(int64_t{-1}, int64_t{-1}));
  EXPECT_EQ(Positions("unsaved"), std::make_pair(int64_t{3}, int64_t{0}));
  EXPECT_EQ(Positions("bare"), std::make_pair(int64_t{-1}, int64_t{-1}));
}

TEST_F(PersistenceTest, ADeleteCutShortLeavesNoQueueBehind) {
  // A delete moved the queue's directory aside and was stopped while it
  // emptied it: the state file still shows the queue, some files remain.
  SetPositions("cut", 6, 2);
  WriteSegment("cut", 0, 2, 6);
  ASSERT_EQ(::rename(QueueDirectory(dir_.path(), Q("cut")).c_str(),
                     RemovalDirectory(dir_.path(), 0).c_str()),
            0);
  // One that cannot be removed (hidden entries stay) is counted and left.
  const std::string stuck = RemovalDirectory(dir_.path(), 1);
  ASSERT_TRUE(MakeDirectoryTree(stuck));
  ASSERT_TRUE(WriteWholeFile(stuck + "/.keep", "x"));

  EXPECT_EQ(RemoveLeftoversOfDeletes(dir_.path()), 1);
  EXPECT_FALSE(std::filesystem::exists(RemovalDirectory(dir_.path(), 0)));
  ReconcileWithSegments(dir_.path(), index_);
  EXPECT_EQ(Positions("cut"), std::make_pair(int64_t{-1}, int64_t{-1}));
}

// A power cut took lines 10 and up of a queue whose segment holds 0 to 9;
// the journal (or the state file) on disk tells what may have been given
// out past them: answers, and a bound of positions answered to puts.
TEST_F(PersistenceTest, PositionsThatMayHaveBeenGivenOutAreNeverGivenAgain) {
  struct Case {
    const char* what;
    std::vector<int64_t> answered;  // recorded in the journal
    int64_t bound;                  // -1: none
    int64_t get;                    // saved
    int64_t put, getAfter;          // after start-up
    std::map<int64_t, int64_t> passedOver;
  };
  const Case cases[] = {
      {"answers of lost lines", {5, 10, 12}, -1, 3, 13, 3, {{10, 13}}},
      {"a bound past them", {5, 10, 12}, 20, 3, 20, 3, {{10, 20}}},
      {"nothing waiting before the gap", {}, 20, 10, 20, 20, {}},
      {"nothing past the disk", {5}, 10, 3, 10, 3, {}},
  };
  WriteSegment("q", 0, 0, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Conf());
    MakeDirectory(Conf());
    {
      Journal journal(Conf());
      ASSERT_TRUE(journal.Open());
      for (int64_t position : c.answered) journal.Taken("q", position);
      if (c.bound >= 0) journal.Reserve("q", c.bound);
    }
    auto start = [&](QueueIndex& index) {
      SetPositionsIn(index, "q", 8, c.get);
      Journal::Replay(Conf(), dir_.path(), index);
      ReconcileWithSegments(dir_.path(), index);
      Journal journal(Conf());
      ASSERT_TRUE(journal.Open());
      SettleAnswersOfLostLines(index, &journal);
    };
    // And again: the journal's record of the gap is read by the next start.
    for (int round = 0; round < 2; ++round) {
      QueueIndex index;
      start(index);
      const auto record = index.Find("q");
      EXPECT_EQ(record->putPosition.load(), c.put) << round;
      EXPECT_EQ(record->getPosition.load(), c.getAfter) << round;
      EXPECT_EQ(record->passedOver, c.passedOver) << round;
      PositionRanges kept;  // answers of lines on disk, past the get position
      for (int64_t position : c.answered) {
        if (position >= c.get && position < 10) kept.Add(position);
      }
      EXPECT_EQ(record->answeredBeforeRestart, kept) << round;
    }
  }
  // A bound counts only after a power cut: after a crash alone the page
  // cache kept every line given out. Without a journal to record them, the
  // positions are passed over all the same.
  for (const bool powerCut : {false, true}) {
    SCOPED_TRACE(powerCut);
    if (powerCut) std::filesystem::remove_all(Conf() + "/.unsynced");
    QueueIndex index;
    SetPositionsIn(index, "q", 8, 3);
    index.Find("q")->reserved.store(30);
    ReconcileWithSegments(dir_.path(), index);
    EXPECT_EQ(SettleAnswersOfLostLines(index, nullptr), powerCut ? 1 : 0);
    EXPECT_EQ(index.Find("q")->putPosition.load(), powerCut ? 30 : 10);
    EXPECT_EQ(index.Find("q")->passedOver,
              powerCut ? (std::map<int64_t, int64_t>{{10, 30}}) : (std::map<int64_t, int64_t>{}));
  }
}

TEST_F(PersistenceTest, ReconcilingReadsLastLinesLongerThanABlock) {
  const std::string big(200 * 1024, 'x');
  MakeDirectoryTree(QueueDirectory(dir_.path(), Q("q")));
  ASSERT_TRUE(WriteWholeFile(SegmentPath(dir_.path(), Q("q"), 0),
                             big + "|0\r\n" + big + "|1\r\n" + big + "|41"));
  ReconcileWithSegments(dir_.path(), index_);
  EXPECT_EQ(Positions("q"), std::make_pair(int64_t{2}, int64_t{0}));
  EXPECT_EQ(ReadWholeFile(SegmentPath(dir_.path(), Q("q"), 0)).size(), 2 * (big.size() + 4));
}

TEST_F(PersistenceTest, ReconcilingFindsTheLastLineWhereverTheBlocksOfTheScanEnd) {
  // Start-up reads a segment backwards in 64 KiB blocks. Each file: a first
  // line, then a last line of `fill` bytes before "|<position>\r\n", then a
  // torn tail of `torn` bytes; the LFs, the "|" and the digits fall on
  // either side of block edges.
  constexpr size_t kBlock = 64 * 1024;
  struct Case {
    size_t fill;
    size_t torn;
    bool withFirstLine = true;
    bool withPosition = true;  // without: the first line's must not be taken
  };
  std::vector<Case> cases;
  for (size_t blocks : {1, 2, 3}) {
    for (size_t fill = blocks * kBlock - 12; fill <= blocks * kBlock + 2; ++fill) {
      cases.push_back({fill, 0});
    }
  }
  for (size_t torn : {size_t{1}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 3}) {
    cases.push_back({kBlock - 9, torn});
    cases.push_back({10, torn});
  }
  for (size_t fill : {size_t{0}, kBlock - 7, kBlock - 6, 2 * kBlock}) {
    cases.push_back({fill, 0, false});
    cases.push_back({fill, kBlock, false});
  }
  for (size_t fill : {kBlock - 2, kBlock - 1, kBlock, kBlock + 1}) {
    cases.push_back({fill, 0, true, false});
    cases.push_back({fill, kBlock, true, false});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "q" + std::to_string(i);
    const std::string ending = c.withPosition ? "|" + std::to_string(123456789 + i) : "";
    const std::string whole =
        (c.withFirstLine ? "m0|0\r\n" : "") + std::string(c.fill, 'x') + ending + "\r\n";
    MakeDirectoryTree(QueueDirectory(dir_.path(), Q(name)));
    ASSERT_TRUE(WriteWholeFile(SegmentPath(dir_.path(), Q(name), 0), whole + std::string(c.torn, 'y')));
  }
  ReconcileWithSegments(dir_.path(), index_);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "fill " << c.fill << ", torn " << c.torn
                                      << (c.withFirstLine ? "" : ", one line")
                                      << (c.withPosition ? "" : ", no position"));
    const std::string name = "q" + std::to_string(i);
    const int64_t put = c.withPosition ? 123456790 + static_cast<int64_t>(i) : 0;
    EXPECT_EQ(Positions(name), std::make_pair(put, int64_t{0}));
    const size_t ending = c.withPosition ? 1 + std::to_string(123456789 + i).size() : 0;
    EXPECT_EQ(std::filesystem::file_size(SegmentPath(dir_.path(), Q(name), 0)),
              (c.withFirstLine ? 6 : 0) + c.fill + ending + 2);
  }
}

}  // namespace
}  // namespace qs
