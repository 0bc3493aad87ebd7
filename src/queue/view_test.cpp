// Views of positions a restart passes over, within a segment and across
// segments: the view skips them as a get would, and takes nothing.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "queue/engine.h"
#include "queue/layout.h"
#include "queue/test_util.h"
#include "support/files.h"
#include "support/reply_capture.h"
#include "support/texts.h"

namespace qs {
namespace {

QueueName Q(std::string_view name) { return *QueueName::Check(name); }

class ViewTest : public ::testing::Test {
 protected:
  ViewTest() : engine_(dir_.path(), index_) { MakeDirectory(DataDirectory(dir_.path())); }
  // Lines "m<p>|<p>" in segment k, and the queue as a restart finds it.
  void WriteLines(int64_t k, const std::vector<int64_t>& positions) {
    MakeDirectoryTree(QueueDirectory(dir_.path(), Q("c")));
    std::string lines;
    for (int64_t p : positions) lines += "m" + std::to_string(p) + "|" + std::to_string(p) + "\r\n";
    ASSERT_TRUE(WriteWholeFile(SegmentPath(dir_.path(), Q("c"), k), lines));
  }
  std::string View(int64_t position, int count) {
    return AnswerOf([&](Reply reply) { engine_.View("c", position, count, std::move(reply)); });
  }
  // The positions and data a range view shows, "p=data" each.
  std::vector<std::string> Shown(int64_t position, int count, int64_t* next) {
    const std::string answer = View(position, count);
    rapidjson::Document d;
    d.Parse(answer.c_str(), answer.size());
    std::vector<std::string> shown;
    if (!d.IsObject() || !d.HasMember("messages")) return {"<" + answer + ">"};
    for (const auto& m : d["messages"].GetArray()) {
      shown.push_back(std::to_string(m["pos"].GetInt64()) + "=" + m["data"].GetString());
    }
    *next = d["next"].GetInt64();
    return shown;
  }

  testing::TempRunDir dir_;
  QueueIndex index_;
  QueueEngine engine_;
};

TEST_F(ViewTest, PositionsPassedOverAreNoMessagesToShow) {
  WriteLines(0, {0, 1, 2, 7, 8});
  WriteLines(1, {100002, 100003});
  bool created = false;
  auto record = index_.FindOrCreate(Q("c"), dir_.path(), 100004, 0, &created);
  ASSERT_TRUE(record);
  PassOver(*record, 3, 7);
  PassOver(*record, 9, 100002);
  record->answeredBeforeRestart = PositionRanges{1, 8};

  int64_t next = -1;
  EXPECT_EQ(Shown(0, 1000, &next),
            (std::vector<std::string>{"0=m0|0", "2=m2|2", "7=m7|7", "100002=m100002|100002",
                                      "100003=m100003|100003"}));
  EXPECT_EQ(next, 100004);
  // A count counts messages shown, not positions passed.
  EXPECT_EQ(Shown(1, 2, &next), (std::vector<std::string>{"2=m2|2", "7=m7|7"}));
  EXPECT_EQ(next, 8);
  EXPECT_EQ(Shown(8, 1, &next), (std::vector<std::string>{"100002=m100002|100002"}));
  EXPECT_EQ(next, 100003);

  for (int64_t position : {1, 3, 6, 8, 9, 50000, 100001}) {
    EXPECT_NE(View(position, 0).find("\"state\":6,\"pos\":" + std::to_string(position)),
              std::string::npos)
        << position;
  }
  EXPECT_NE(View(100003, 0).find("\"data\":\"m100003|100003\""), std::string::npos);
  // Nothing taken, nothing forgotten: a get still passes over the same.
  EXPECT_EQ(record->getPosition.load(), 0);
  EXPECT_EQ(record->passedOver.size(), 2u);
  EXPECT_EQ(record->answeredBeforeRestart, (PositionRanges{1, 8}));
  EXPECT_NE(engine_.DequeueNow("c").find("\"data\":\"m0|0\""), std::string::npos);
  EXPECT_NE(engine_.DequeueNow("c").find("\"data\":\"m2|2\""), std::string::npos);
}

TEST_F(ViewTest, AMissingLineIsTheSourceErrorAsForAGet) {
  WriteLines(0, {0, 2});
  bool created = false;
  ASSERT_TRUE(index_.FindOrCreate(Q("c"), dir_.path(), 3, 0, &created));
  EXPECT_NE(View(1, 0).find("\"state\":2,\"pos\":1,\"data\":\"\",\"msg\":\"" +
                            std::string(texts::kGetSourceError)),
            std::string::npos);
  // A range shows what comes before the gap and stops there.
  int64_t next = -1;
  EXPECT_EQ(Shown(0, 5, &next), (std::vector<std::string>{"0=m0|0"}));
  EXPECT_EQ(next, 1);
}

}  // namespace
}  // namespace qs
