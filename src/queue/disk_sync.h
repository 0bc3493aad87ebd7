// Makes queue data durable as the chosen policy says:
//   always    a put is answered only after its line is on disk, a del only
//             after its removal is; concurrent requests share each sync
//             (group commit) on a thread of their own, so no request thread
//             waits for the disk;
//   everysec  written segment files and changed directories are synced once
//             a second, just before the state file is replaced, so the state
//             file never claims a line that is not on disk;
//   no        the page cache decides (the state file is still replaced
//             atomically).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qs {

struct QueueRecord;

enum class FsyncPolicy { kAlways, kEverySecond, kNo };

// "always", "everysec" or "no"; false for anything else.
bool ParseFsyncPolicy(std::string_view text, FsyncPolicy* policy);
std::string_view FsyncPolicyName(FsyncPolicy policy);

// fdatasync of the file / fsync of the directory at `path`, opened for the
// purpose (a sync reaches every write to the file, whatever descriptor made
// it). A path that no longer exists counts as synced: what it held is gone
// either way. False on any other failure.
bool SyncFileData(const std::string& path);
bool SyncDirectory(const std::string& path);

// For tests: while set, a sync of a path for which `fails` returns true
// fails without touching the disk (as a disk that loses a write would make
// it fail). Null ends it. Not for use while syncs run on other threads.
void SetSyncFailureForTesting(std::function<bool(const std::string& path)> fails);

// SyncFileData for many files, cheaper than one by one; returns the
// indexes, in order, of the paths that failed.
std::vector<std::size_t> SyncFilesData(const std::vector<std::string>& paths);

// A few threads that sync many paths at once, for a round of "always" that
// covers several queues: file systems commit syncs that wait together in
// one journal commit, where syncs one after another pay a commit (and a
// cache flush) each. The caller's thread takes its share too.
class ParallelSyncs {
 public:
  explicit ParallelSyncs(std::size_t helpers);
  ~ParallelSyncs();  // ends the helpers (after the round under way, if any)
  ParallelSyncs(const ParallelSyncs&) = delete;
  ParallelSyncs& operator=(const ParallelSyncs&) = delete;

  // Syncs every path as SyncFileData does, or as SyncDirectory where
  // `directory[i]` is set, and returns whether each worked. One caller at
  // a time.
  std::vector<char> Run(const std::vector<std::string>& paths, const std::vector<char>& directory);

 private:
  void Help();
  // Takes the next path of the round and syncs it; false when none is left.
  bool SyncOne(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  const std::vector<std::string>* paths_ = nullptr;
  const std::vector<char>* directory_ = nullptr;
  std::vector<char> results_;
  std::size_t next_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How long syncs took: counts in buckets of upper bounds kSyncBuckets
// (seconds; the last bucket is everything above), with their sum. Every
// sync this process makes is counted. Safe from any thread.
inline constexpr double kSyncBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                          0.025,  0.05,  0.1,    0.25,  1.0};
inline constexpr std::size_t kSyncBucketCount = std::size(kSyncBuckets) + 1;
struct SyncLatencies {
  uint64_t buckets[kSyncBucketCount];  // not cumulative
  uint64_t count;
  double sumSeconds;
};
SyncLatencies SyncLatencySnapshot();

class DiskSync {
 public:
  explicit DiskSync(FsyncPolicy policy);
  ~DiskSync();  // Stop()
  DiskSync(const DiskSync&) = delete;
  DiskSync& operator=(const DiskSync&) = delete;

  FsyncPolicy Policy() const { return policy_; }

  // Notes, for the next SyncNoted, a segment the record wrote to (call with
  // the record's lock held) / a directory whose entries changed. Does
  // nothing under the policy "no".
  void NoteSegmentWritten(const std::shared_ptr<QueueRecord>& record, int32_t segment);
  void NoteDirectory(const std::string& path);

  // Syncs everything noted before the call. False when a sync failed (what
  // failed is noted again for the next call). `beforeDirectories`, when
  // set, runs with no delete under way (see DeleteGuard) right before the
  // directories are synced, and also before the whole file system is
  // synced, when that is how many files are synced at once.
  bool SyncNoted(const std::function<void()>& beforeDirectories = nullptr);

  // Held by a delete while it removes a queue's files and records the
  // delete: the directory syncs wait for it, so a removal never reaches
  // the disk by a directory sync that ran before the delete was recorded
  // (and made durable by `beforeDirectories`).
  std::shared_lock<std::shared_mutex> DeleteGuard() {
    return std::shared_lock<std::shared_mutex>(deletes_);
  }

  // Under "always" and "everysec", until Stop: queues a job for the sync
  // thread and returns true. The thread syncs the files' data, then the
  // directories' entries, then (with `journal`) the journal through the
  // function given to SyncJournalWith, and runs `then(ok)`; ok is false when
  // a sync the job asked for failed. Jobs queued together share one sync of
  // each path, and their `then` run in the order the jobs were queued, so a
  // caller that queues under a lock gets its answers in that lock's order.
  // Otherwise false, with the arguments left as they were (see SyncNow).
  bool SyncLater(std::vector<std::string>& files, std::vector<std::string>& directories,
                 bool journal, std::function<void(bool ok)>& then);
  // The same syncs on the caller's thread, then `then(ok)` there.
  void SyncNow(const std::vector<std::string>& files, const std::vector<std::string>& directories,
               bool journal, const std::function<void(bool ok)>& then);
  // How a job that asks for it makes the journal durable; set before the
  // first such job. True when it is.
  void SyncJournalWith(std::function<bool()> syncJournal);

  // Under "always": runs `then(ok)` on the sync thread once the files' data
  // and the directories' entries are on disk; ok is false when a sync
  // failed. Requests waiting together share one sync of each path. Under
  // the other policies, or after Stop, `then(true)` runs at once on the
  // caller's thread.
  void SyncThen(std::vector<std::string> files, std::vector<std::string> directories,
                std::function<void(bool ok)> then);

  // Finishes the waiting requests and ends the sync thread. Safe to call
  // more than once.
  void Stop();

 private:
  struct Job {
    std::vector<std::string> files;
    std::vector<std::string> directories;
    bool journal = false;
    std::function<void(bool ok)> then;
  };
  void Loop();

  const FsyncPolicy policy_;

  std::shared_mutex deletes_;
  std::mutex notedMutex_;  // guards the two below
  std::vector<std::weak_ptr<QueueRecord>> notedRecords_;
  std::set<std::string> notedDirectories_;

  std::mutex jobsMutex_;
  std::condition_variable jobsReady_;
  std::vector<Job> jobs_;
  bool stopping_ = false;
  std::function<bool()> syncJournal_;
  std::unique_ptr<ParallelSyncs> parallel_;  // under "always": the sync thread's helpers
  std::thread thread_;
};

}  // namespace qs
