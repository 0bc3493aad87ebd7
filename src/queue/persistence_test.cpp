#include "queue/persistence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "queue/layout.h"
#include "queue/test_util.h"
#include "support/files.h"
#include "support/key_value_table.h"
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
    MakeDirectoryTree(QueueDirectory(dir_.path(), name));
    std::string lines;
    for (int64_t p = from; p < to; ++p) {
      lines += "m" + std::to_string(p) + "|" + std::to_string(p) + "\r\n";
    }
    lines += tail;
    ASSERT_TRUE(WriteWholeFile(SegmentPath(dir_.path(), name, k), lines));
  }
  void SetPositions(std::string_view name, int64_t put, int64_t get) {
    state_.StoreInt64(StateKey(StateKind::kPutPosition, name), put);
    state_.StoreInt64(StateKey(StateKind::kGetPosition, name), get);
  }
  std::pair<int64_t, int64_t> Positions(std::string_view name) {
    return {state_.ReadInt64(StateKey(StateKind::kPutPosition, name)),
            state_.ReadInt64(StateKey(StateKind::kGetPosition, name))};
  }

  TempRunDir dir_;
  KeyValueTable state_;
};

TEST_F(PersistenceTest, UnusableStateFilesCountAsNoSavedState) {
  const std::string put = S(texts::kKindPutPosition);
  struct Case { std::string bytes; std::string loaded; };
  const Case cases[] = {
      {"", "{}"},
      {"[1,2]", "{}"},
      {"not json", "{}"},
      {"{\"" + put + "\":{\"q\":5}", "{}"},               // cut off
      {std::string("{\"") + put + "\"\0:{}}", "{}"},       // cut by a NUL byte
      {"{\"" + put + "\":{\"q\":5}}" + std::string("\0junk", 5),
       "{\"" + put + "\":{\"q\":5}}"},
  };
  for (const Case& c : cases) {
    KeyValueTable state;
    WriteState(c.bytes);
    LoadStateFile(dir_.path(), state);
    EXPECT_EQ(state.ToJsonText(), c.loaded) << c.bytes;
  }
  KeyValueTable state;
  std::filesystem::remove(StateFilePath(dir_.path()));
  LoadStateFile(dir_.path(), state);
  EXPECT_EQ(state.ToJsonText(), "{}");
}

TEST_F(PersistenceTest, LoadKeepsPositionsAndDropsLocksAndHandles) {
  const std::string saved =
      "{\"" + S(texts::kKindLock) + "\":{\"q\":1},\"" + S(texts::kKindPutPosition) +
      "\":{\"q\":9007199254740993,\"a\":{\"b\":2}},\"" + S(texts::kKindWriteHandle) +
      "\":{\"q\":3},\"" + S(texts::kKindGetPosition) + "\":{\"q\":4},\"" +
      S(texts::kKindReadHandle) + "\":{\"q\":5}}";
  WriteState(saved);
  LoadStateFile(dir_.path(), state_);
  EXPECT_EQ(state_.ToJsonText(),
            "{\"" + S(texts::kKindPutPosition) +
                "\":{\"q\":9007199254740993,\"a\":{\"b\":2}},\"" + S(texts::kKindGetPosition) +
                "\":{\"q\":4}}");
}

TEST_F(PersistenceTest, StateFileIsReplacedWholeAndNamedInGbk) {
  SetPositions("q", 3, 1);
  ASSERT_TRUE(WriteStateFile(dir_.path(), state_));
  const std::string path = dir_.path() + "/conf/\xB6\xD3\xC1\xD0\xBC\xC7\xD2\xE4.txt";
  EXPECT_EQ(ReadWholeFile(path), state_.ToJsonText());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(PersistenceTest, PersisterWritesAtOnceEverySecondAndAtStop) {
  StatePersister persister(dir_.path(), state_);
  SetPositions("q", 1, 0);
  persister.Start();
  const std::string path = StateFilePath(dir_.path());
  auto waitFor = [&](const std::string& content) {
    for (int i = 0; i < 40 && ReadWholeFile(path) != content; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadWholeFile(path) == content;
  };
  EXPECT_TRUE(waitFor(state_.ToJsonText()));
  SetPositions("q", 2, 1);
  EXPECT_TRUE(waitFor(state_.ToJsonText())) << "rewritten within about a second";
  SetPositions("q", 3, 2);
  auto before = std::chrono::steady_clock::now();
  persister.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500))
      << "stop cuts the wait short";
  EXPECT_EQ(ReadWholeFile(path), state_.ToJsonText()) << "the last change is saved at stop";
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
  MakeDirectoryTree(QueueDirectory(dir_.path(), "empty"));
  SetPositions("empty", 7, 3);
  // The newest segment is still empty; the one before tells.
  WriteSegment("fresh", 1, 100000, 100003);
  WriteSegment("fresh", 2, 0, 0);
  // A clean stop: nothing to change.
  WriteSegment("clean", 0, 0, 10);
  SetPositions("clean", 10, 4);

  EXPECT_EQ(ReconcileWithSegments(dir_.path(), state_), 5);
  EXPECT_EQ(Positions("lagging"), std::make_pair(int64_t{10}, int64_t{2}));
  EXPECT_EQ(Positions("entered"), std::make_pair(int64_t{100005}, int64_t{100000}));
  EXPECT_EQ(Positions("torn"), std::make_pair(int64_t{2}, int64_t{0}));
  EXPECT_EQ(ReadWholeFile(SegmentPath(dir_.path(), "torn", 0)), "m0|0\r\nm1|1\r\n");
  EXPECT_EQ(Positions("empty"), std::make_pair(int64_t{7}, int64_t{7}));
  EXPECT_EQ(Positions("fresh"), std::make_pair(int64_t{100003}, int64_t{100000}));
  EXPECT_EQ(Positions("clean"), std::make_pair(int64_t{10}, int64_t{4}));
}

TEST_F(PersistenceTest, ReconcilingReadsLastLinesLongerThanABlock) {
  const std::string big(200 * 1024, 'x');
  MakeDirectoryTree(QueueDirectory(dir_.path(), "q"));
  ASSERT_TRUE(WriteWholeFile(SegmentPath(dir_.path(), "q", 0),
                             big + "|0\r\n" + big + "|1\r\n" + big + "|41"));
  ReconcileWithSegments(dir_.path(), state_);
  EXPECT_EQ(Positions("q"), std::make_pair(int64_t{2}, int64_t{0}));
  EXPECT_EQ(ReadWholeFile(SegmentPath(dir_.path(), "q", 0)).size(), 2 * (big.size() + 4));
}

}  // namespace
}  // namespace qs
