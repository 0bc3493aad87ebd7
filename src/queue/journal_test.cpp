#include "queue/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "queue/layout.h"
#include "queue/queue_index.h"
#include "queue/test_util.h"
#include "support/files.h"

namespace qs {
namespace {

using testing::TempRunDir;

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { MakeDirectory(ConfDirectory(dir_.path())); }
  std::string Conf() const { return ConfDirectory(dir_.path()); }
  void Saved(std::string_view name, int64_t put, int64_t get) {
    bool created = false;
    ASSERT_TRUE(index_.FindOrCreate(*QueueName::Check(name), dir_.path(), put, get, &created));
  }
  std::pair<int64_t, int64_t> Positions(std::string_view name) {
    auto record = index_.Find(name);
    if (!record) return {-1, -1};
    return {record->putPosition.load(), record->getPosition.load()};
  }
  std::size_t Files() const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(Conf())) n += e.is_regular_file();
    return n;
  }

  TempRunDir dir_;
  QueueIndex index_;
};

TEST_F(JournalTest, ReplayTakesPositionsForwardAndForgetsDeletedQueues) {
  Saved("q", 10, 3);
  Saved("gone", 5, 5);
  Saved("again", 9, 9);
  {
    Journal journal(Conf());
    ASSERT_TRUE(journal.Open());
    journal.Taken("q", 4);  // answers may go out in any order
    journal.Taken("q", 3);
    journal.Taken("q", 2);  // below the saved get position: already counted
    journal.Taken("q", 7);  // 5 and 6 were still on their way at the crash
    journal.Taken("q", 9, 11);  // a run carried over by a state write
    journal.Deleted("gone");
    journal.Deleted("again");
    journal.Taken("again", 0);  // the queue made anew after its delete
    journal.Taken("new", 7);    // made after the state was saved
  }
  // A line cut short by a crash says nothing.
  ASSERT_TRUE(WriteWholeFile(Conf() + "/journal-9.log", "T\tq\t40\nT\tq\t9"));
  EXPECT_EQ(Journal::Replay(Conf(), dir_.path(), index_), 10u);
  // Get past 3 and 4, but not past 5, whose answer may never have gone out.
  // The put position stays: whether line 40 is on disk is for the segments
  // to tell.
  EXPECT_EQ(Positions("q"), std::make_pair(int64_t{10}, int64_t{5}));
  EXPECT_EQ(index_.Find("q")->answeredBeforeRestart, (PositionRanges{7, 9, 10, 11, 40}));
  EXPECT_EQ(Positions("gone"), std::make_pair(int64_t{-1}, int64_t{-1}));
  // A position taken is used up, whether or not its line is on disk.
  EXPECT_EQ(Positions("again"), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(Positions("new"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(index_.Find("new")->answeredBeforeRestart, (PositionRanges{7}));
}

// As an earlier version wrote it, when it gave such positions again.
TEST_F(JournalTest, PositionsGivenAgainForgetOnlyTheAnswersRecordedBeforeThem) {
  Saved("q", 10, 0);
  Saved("other", 20, 0);
  ASSERT_TRUE(WriteWholeFile(Conf() + "/journal-1.log",
                             "T\tq\t3\n"
                             "T\tq\t12\n"  // its line was lost
                             "T\tother\t12\n"
                             "R\tq\t10\nR\tunknown\t0\n"
                             "T\tq\t11\n"));  // a new message at a position given again
  Journal::Replay(Conf(), dir_.path(), index_);
  EXPECT_EQ(index_.Find("q")->answeredBeforeRestart, (PositionRanges{3, 11}));
  EXPECT_EQ(index_.Find("other")->answeredBeforeRestart, (PositionRanges{12}));
  EXPECT_EQ(index_.Find("unknown"), nullptr);
}

TEST_F(JournalTest, LeasesNotSettledComeBackDueWithTheirCounts) {
  Saved("q", 10, 4);  // saved after 0 to 3 were handed out
  {
    Journal journal(Conf());
    ASSERT_TRUE(journal.Open());
    journal.Leased("q", 1, 1, 0xa);
    journal.Leased("q", 2, 1, 0xb);
    journal.Leased("q", 1, 2, 0xc);  // handed out again
    journal.Settled("q", 2);
    journal.Leased("q", 4, 3, 0xd);  // past the saved get position
    journal.Leased("gone", 0, 1, 0xe);
    journal.Deleted("gone");
  }
  ASSERT_TRUE(WriteWholeFile(Conf() + "/journal-9.log", "L\tq\t7\t1\t0000000f\nL\tq\t8\t1"));
  Journal::Replay(Conf(), dir_.path(), index_);
  const auto record = index_.Find("q");
  ASSERT_TRUE(record && record->leases);
  EXPECT_EQ(record->leases->Count(), 3u);
  EXPECT_EQ(record->leases->Find(1)->deliveries, 2u);
  EXPECT_EQ(record->leases->Find(1)->tag, 0xcu);
  EXPECT_EQ(record->leases->Find(2), nullptr) << "settled";
  EXPECT_EQ(record->leases->Find(4)->deliveries, 3u);
  EXPECT_TRUE(record->leases->HasDue());
  EXPECT_EQ(record->leases->LowestDue(), 1);
  // The reader passes over the ones past the get position: they come as due.
  EXPECT_EQ(Positions("q"), std::make_pair(int64_t{10}, int64_t{5}));
  EXPECT_EQ(record->answeredBeforeRestart, (PositionRanges{7}));
  EXPECT_EQ(index_.Find("gone"), nullptr);
}

TEST_F(JournalTest, RotationKeepsWhatNoStateFileShowsYet) {
  Journal journal(Conf());
  ASSERT_TRUE(journal.Open());
  EXPECT_EQ(journal.Rotate(), 0u) << "an empty file is kept, nothing is covered";
  journal.Taken("q", 0);
  const uint64_t covered = journal.Rotate();
  journal.Taken("q", 1);  // after the snapshot: must survive the clean-up
  journal.RemoveUpTo(covered);
  EXPECT_EQ(Files(), 1u);
  Saved("q", 2, 1);  // the state file written when the first file was covered
  Journal::Replay(Conf(), dir_.path(), index_);
  EXPECT_EQ(Positions("q"), std::make_pair(int64_t{2}, int64_t{2}));
  // A restart goes on after the highest file there is.
  Journal next(Conf());
  ASSERT_TRUE(next.Open());
  next.Taken("q", 5);
  EXPECT_EQ(Files(), 2u);
}

}  // namespace
}  // namespace qs
