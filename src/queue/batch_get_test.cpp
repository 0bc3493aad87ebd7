// A batch get where the outside cannot reach quickly: across a segment's
// end, before a missing line, and what it leaves in the journal.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "queue/engine.h"
#include "queue/journal.h"
#include "queue/layout.h"
#include "queue/test_util.h"
#include "support/files.h"
#include "support/reply_capture.h"
#include "support/texts.h"

namespace qs {
namespace {

using testing::TempRunDir;

// Dereferences Check's result unchecked, so only names it accepts may be used here.
QueueName Q(std::string_view name) { return *QueueName::Check(name); }

// The positions and data of a batch's answer, "pos:data" each, or its
// state and msg when it has none.
std::vector<std::string> Listed(const std::string& answer) {
  rapidjson::Document json;
  json.Parse(answer.c_str(), answer.size());
  // A parse failure, or an answer without "messages" (a single-get answer), comes back whole in
  // angle brackets so that a mismatch shows its text.
  if (!json.IsObject() || !json.HasMember("messages")) return {"<" + answer + ">"};
  std::vector<std::string> out;
  for (const auto& m : json["messages"].GetArray()) {
    out.push_back(std::to_string(m["pos"].GetInt64()) + ":" + m["data"].GetString());
  }
  // A batch answer with an empty array is listed by its state and msg instead, such as "state 0"
  // with the empty-queue text.
  if (out.empty()) {
    out.push_back("state " + std::to_string(json["state"].GetInt()) + " " +
                  json["msg"].GetString());
  }
  return out;
}

class BatchGetTest : public ::testing::Test {
 protected:
  BatchGetTest() { MakeDirectory(DataDirectory(dir_.path())); }
  std::string Batch(QueueEngine& engine, std::string_view name, int count) {
    return AnswerOf(
        [&](Reply reply) { engine.DequeueBatch(name, count, 0, 0, std::move(reply)); });
  }
  // A queue as a restart finds it: positions loaded, nothing open yet.
  void Restarted(std::string_view name, int64_t put, int64_t get) {
    bool created = false;
    ASSERT_TRUE(index_.FindOrCreate(Q(name), dir_.path(), put, get, &created));
    MakeDirectoryTree(QueueDirectory(dir_.path(), Q(name)));
  }
  std::string Segment(std::string_view name, int64_t k) {
    return SegmentPath(dir_.path(), Q(name), k);
  }

  TempRunDir dir_;
  QueueIndex index_;
};

TEST_F(BatchGetTest, GoesOnInOrderAcrossTheEndOfASegment) {
  QueueEngine engine(dir_.path(), index_);
  // Six puts from capacity minus 3 fill positions cap-3 to cap+2: three in segment 0 and three in
  // segment 1. Each stored line reads back as "m<p>|<p>".
  const int64_t first = SEGMENT_CAPACITY - 3;
  Restarted("r", first, first);
  std::vector<std::string> expected;
  for (int64_t p = first; p < first + 6; ++p) {
    engine.EnqueueNow("r", "m" + std::to_string(p));
    expected.push_back(std::to_string(p) + ":m" + std::to_string(p) + "|" + std::to_string(p));
  }
  ASSERT_TRUE(std::filesystem::exists(Segment("r", 1)));
  EXPECT_EQ(Listed(Batch(engine, "r", 100)), expected);
  // Reading past segment 0's last position removes that segment.
  EXPECT_FALSE(std::filesystem::exists(Segment("r", 0))) << "the finished segment goes";
}

TEST_F(BatchGetTest, StopsBeforeAMissingLineWhichTheNextGetAnswersFor) {
  QueueEngine engine(dir_.path(), index_);
  // Put 6 and get 0: positions 0 to 5 are expected, and the file written next lacks 2.
  Restarted("g", 6, 0);
  // Position 2 has no line.
  ASSERT_TRUE(WriteWholeFile(Segment("g", 0), "m0|0\r\nm1|1\r\nm3|3\r\nm4|4\r\nm5|5\r\n"));
  const std::string sourceError = "state 2 " + std::string(texts::kGetSourceError);
  struct Step {
    int count;
    std::vector<std::string> listed;
  };
  // The first batch stops before 2; the next one meets 2 on its first step and answers state 2 as
  // a single get would, which uses 2 up, so a get of one gives 3, then 4 and 5 come, then the
  // queue is empty.
  const Step steps[] = {
      {10, {"0:m0|0", "1:m1|1"}},
      {10, {sourceError}},  // the first of a batch: as a single get, used up
      {1, {"3:m3|3"}},
      {10, {"4:m4|4", "5:m5|5"}},
      {10, {"state 0 " + std::string(texts::kGetEmpty)}},
  };
  for (const Step& step : steps) EXPECT_EQ(Listed(Batch(engine, "g", step.count)), step.listed);
}

TEST_F(BatchGetTest, ARunOfPositionsIsOneJournalRecord) {
  const std::string conf = ConfDirectory(dir_.path());
  MakeDirectory(conf);
  auto journal = std::make_shared<Journal>(conf);
  ASSERT_TRUE(journal->Open());
  EngineOptions options;
  options.journal = journal;
  QueueEngine engine(dir_.path(), index_, options);
  // EnqueueNow creates queue "j", so Restarted is not needed here.
  for (int i = 0; i < 5; ++i) engine.EnqueueNow("j", "m" + std::to_string(i));
  EXPECT_EQ(Listed(Batch(engine, "j", 100)).size(), 5u);
  std::string lines;
  for (const auto& entry : std::filesystem::directory_iterator(conf)) {
    std::ifstream in(entry.path(), std::ios::binary);
    lines += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Positions 0 to 4 form one run and so one journal line, not five.
  EXPECT_EQ(lines, "A\tj\t0\t4\n");
  // Once the answer is written, the run is settled and nothing stays in flight.
  EXPECT_TRUE(index_.Find("j")->inFlight.empty());
}

}  // namespace
}  // namespace qs
