/*
 * Checks the descriptor split against a table of limits and thread counts, and that raising the
 * descriptor limit moves the soft limit up to the hard one while leaving the hard limit alone.
 */
#include "support/defaults.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "support/descriptor_limit.h"

namespace qs {
namespace {

TEST(DefaultsTest, DescriptorSharesSplitWhatTheReserveLeaves) {
  struct Case {
    uint64_t limit;
    unsigned threads;
    uint64_t connections;
    uint64_t openFiles;
  };
  // With 2 threads the reserve is 48 + 2 * 3 = 54.
  const std::vector<Case> cases = {
      {1024, 2, 242, 728},
      {1025, 2, 242, 729},  // what does not divide goes to the files
      {1048576, 2, 262130, 786392},
      {1024, 16, 232, 696},  // 48 + 16 * 3 = 96 kept
      {118, 2, 16, 48},
      {54 + 20, 2, 16, 16},  // below the minimums
      {54, 2, 16, 16},
      {10, 2, 16, 16},  // less than the reserve itself
      {0, 1, 16, 16},
  };
  // For {1024, 2}, 1024 - 54 leaves 970, a quarter is 242 connections and the other 728 go to
  // files; for {74, 2}, the 20 left split 5 and 15, and both are raised to 16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const DescriptorShares shares = DefaultDescriptorShares(c.limit, c.threads);
    EXPECT_EQ(shares.maxConnections, c.connections);
    EXPECT_EQ(shares.maxOpenFiles, c.openFiles);
  }
  EXPECT_GE(DefaultServerThreads(), 1u);
}

TEST(DefaultsTest, RaiseDescriptorLimitReachesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const uint64_t raised = RaiseDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(raised, after.rlim_cur);
  EXPECT_EQ(CurrentDescriptorLimit(), after.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // An unlimited hard limit is never set as the soft limit, so only a finite one must be reached.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
}

}  // namespace
}  // namespace qs
