#include "queue/disk_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "queue/test_util.h"

namespace qs {
namespace {

using qs::testing::TempRunDir;

// Under "always", one round covers the files of every queue that waits and
// syncs them together, not one after another: each sync here waits (up to
// a while) for all the others to have begun, which only happens when they
// run at the same time. A path that fails fails its job alone.
TEST(DiskSyncTest, AlwaysSyncsTheFilesOfManyQueuesTogether) {
  TempRunDir dir;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  for (int q = 0; q < 8; ++q) {
    const std::string queue = dir.path() + "/q" + std::to_string(q);
    std::filesystem::create_directory(queue);
    files.push_back(queue + "/0.txt");
    std::ofstream(files.back()) << "line|0\r\n";
    directories.push_back(queue);
  }
  const std::size_t total = files.size() + directories.size();
  std::mutex mutex;
  std::condition_variable arrivedAll;
  std::size_t arrived = 0;
  std::size_t inside = 0;
  std::size_t most = 0;
  SetSyncFailureForTesting([&](const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    most = std::max(most, ++inside);
    arrivedAll.notify_all();
    arrivedAll.wait_for(lock, std::chrono::milliseconds(300), [&] { return arrived >= total; });
    --inside;
    return path == files[3];
  });
  {
    DiskSync sync(FsyncPolicy::kAlways);
    std::promise<bool> done;
    std::vector<std::string> jobFiles = files;
    std::vector<std::string> jobDirectories = directories;
    std::function<void(bool)> then = [&](bool ok) { done.set_value(ok); };
    ASSERT_TRUE(sync.SyncLater(jobFiles, jobDirectories, false, then));
    EXPECT_FALSE(done.get_future().get());  // files[3] failed

    // Without failures, every job of the round is answered ok.
    std::promise<bool> again;
    std::vector<std::string> otherFiles = {files[0], files[7]};
    std::vector<std::string> none;
    std::function<void(bool)> thenAgain = [&](bool ok) { again.set_value(ok); };
    SetSyncFailureForTesting(nullptr);
    ASSERT_TRUE(sync.SyncLater(otherFiles, none, false, thenAgain));
    EXPECT_TRUE(again.get_future().get());
  }
  SetSyncFailureForTesting(nullptr);
  EXPECT_EQ(most, total) << "syncs ran one after another";
}

}  // namespace
}  // namespace qs
