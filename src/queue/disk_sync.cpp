#include "queue/disk_sync.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <utility>

#include "queue/layout.h"
#include "queue/queue_index.h"

namespace qs {
namespace {

std::atomic<uint64_t> gSyncBuckets[kSyncBucketCount] = {};
std::atomic<uint64_t> gSyncMicroseconds{0};

void CountSync(std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < std::size(kSyncBuckets) && seconds > kSyncBuckets[bucket]) ++bucket;
  gSyncBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
  gSyncMicroseconds.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
      std::memory_order_relaxed);
}

int OpenForSync(const std::string& path, int flags = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::atomic<bool> gSyncFailureSet{false};
std::function<bool(const std::string&)> gSyncFailure;

bool SyncPath(const std::string& path, bool directory) {
  if (gSyncFailureSet.load(std::memory_order_acquire) && gSyncFailure(path)) return false;
  const int fd = OpenForSync(path, directory ? O_DIRECTORY : 0);
  if (fd < 0) return errno == ENOENT;
  int result;
  const auto start = std::chrono::steady_clock::now();
  do {
    result = directory ? ::fsync(fd) : ::fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  CountSync(std::chrono::steady_clock::now() - start);
  const bool ok = result == 0;
  ::close(fd);
  return ok;
}

// Above this many files, one syncfs is cheaper than an fdatasync each.
constexpr std::size_t kFilesSyncedOneByOne = 32;
// Under "always", files synced together in parallel: up to this many a
// parallel round beats one syncfs (measured on an ext4 virtual disk, 16
// threads: 32 files 360 rounds/s against 240 for syncfs, 200 files 70
// against 240), and it leaves other programs' writes on the file system
// out of the round.
constexpr std::size_t kFilesSyncedInParallel = 48;
// Threads that sync beside the sync thread under "always".
constexpr std::size_t kParallelSyncHelpers = 15;

// Whether syncfs on the file system holding `fd` makes every file on it
// durable, as an fdatasync of each would: true for the local file systems
// known to do so. Elsewhere (FUSE, network file systems) syncfs may do
// nothing at all, and each file is synced by itself.
bool SyncfsCoversFiles(int fd) {
  struct statfs info;
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Syncs the whole file system that holds `paths[0]`, for many files at
// once: one pass of writeback and one journal commit, where an fdatasync
// per file costs a cache flush each (about 100 µs of CPU apiece on a
// virtual disk; 10,000 queues written in a second took over a second to
// sync one by one). The segment files all live under the data directory,
// which is one file system. True when done; false when this file system
// cannot be trusted with it or the sync failed (the caller then syncs file
// by file, which also tells which ones failed). `before`, when set, runs
// right before the syncfs.
bool SyncWholeFileSystem(const std::vector<std::string>& paths,
                         const std::function<void()>& before = nullptr) {
  for (const std::string& path : paths) {
    const int fd = OpenForSync(path);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // deleted: try the next one
      return false;
    }
    bool ok = SyncfsCoversFiles(fd);
    if (ok) {
      if (before) before();
      const auto start = std::chrono::steady_clock::now();
      int result;
      do {
        result = ::syncfs(fd);
      } while (result != 0 && errno == EINTR);
      CountSync(std::chrono::steady_clock::now() - start);
      ok = result == 0;
    }
    ::close(fd);
    return ok;
  }
  return true;  // nothing left to sync
}

// Returns the indexes, in order, of the paths that failed.
std::vector<std::size_t> SyncEachFile(const std::vector<std::string>& paths) {
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!SyncPath(paths[i], false)) failed.push_back(i);
  }
  return failed;
}

}  // namespace

ParallelSyncs::ParallelSyncs(std::size_t helpers) {
  threads_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { Help(); });
}

ParallelSyncs::~ParallelSyncs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ParallelSyncs::SyncOne(std::unique_lock<std::mutex>& lock) {
  if (paths_ == nullptr || next_ >= paths_->size()) return false;
  const std::size_t index = next_++;
  const std::string& path = (*paths_)[index];
  const bool directory = (*directory_)[index] != 0;
  lock.unlock();
  const bool ok = SyncPath(path, directory);
  lock.lock();
  results_[index] = ok ? 1 : 0;
  if (--pending_ == 0) finished_.notify_all();
  return true;
}

void ParallelSyncs::Help() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] {
      return stopping_ || (paths_ != nullptr && next_ < paths_->size());
    });
    if (stopping_) return;
    while (SyncOne(lock)) {
    }
  }
}

std::vector<char> ParallelSyncs::Run(const std::vector<std::string>& paths,
                                     const std::vector<char>& directory) {
  std::vector<char> results(paths.size(), 0);
  if (paths.size() <= 1 || threads_.empty()) {
    for (std::size_t i = 0; i < paths.size(); ++i) results[i] = SyncPath(paths[i], directory[i] != 0);
    return results;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  paths_ = &paths;
  directory_ = &directory;
  results_.assign(paths.size(), 0);
  next_ = 0;
  pending_ = paths.size();
  // As many helpers as there are paths beside the one this thread takes:
  // waking every helper for a few paths costs more switches than syncs.
  const std::size_t wake = std::min(paths.size() - 1, threads_.size());
  for (std::size_t i = 0; i < wake; ++i) work_.notify_one();
  while (SyncOne(lock)) {
  }
  finished_.wait(lock, [this] { return pending_ == 0; });
  paths_ = nullptr;
  directory_ = nullptr;
  results.swap(results_);
  return results;
}

void SetSyncFailureForTesting(std::function<bool(const std::string& path)> fails) {
  gSyncFailureSet.store(false);
  gSyncFailure = std::move(fails);
  gSyncFailureSet.store(gSyncFailure != nullptr, std::memory_order_release);
}

std::vector<std::size_t> SyncFilesData(const std::vector<std::string>& paths) {
  if (paths.size() > kFilesSyncedOneByOne && SyncWholeFileSystem(paths)) return {};
  return SyncEachFile(paths);
}

SyncLatencies SyncLatencySnapshot() {
  SyncLatencies snapshot{};
  for (std::size_t i = 0; i < kSyncBucketCount; ++i) {
    snapshot.buckets[i] = gSyncBuckets[i].load(std::memory_order_relaxed);
    snapshot.count += snapshot.buckets[i];
  }
  snapshot.sumSeconds = static_cast<double>(gSyncMicroseconds.load()) / 1e6;
  return snapshot;
}

bool ParseFsyncPolicy(std::string_view text, FsyncPolicy* policy) {
  if (text == "always") {
    *policy = FsyncPolicy::kAlways;
  } else if (text == "everysec") {
    *policy = FsyncPolicy::kEverySecond;
  } else if (text == "no") {
    *policy = FsyncPolicy::kNo;
  } else {
    return false;
  }
  return true;
}

std::string_view FsyncPolicyName(FsyncPolicy policy) {
  switch (policy) {
    case FsyncPolicy::kAlways: return "always";
    case FsyncPolicy::kEverySecond: return "everysec";
    case FsyncPolicy::kNo: return "no";
  }
  return "";
}

bool SyncFileData(const std::string& path) { return SyncPath(path, false); }
bool SyncDirectory(const std::string& path) { return SyncPath(path, true); }

DiskSync::DiskSync(FsyncPolicy policy) : policy_(policy) {
  if (policy_ == FsyncPolicy::kAlways) {
    parallel_ = std::make_unique<ParallelSyncs>(kParallelSyncHelpers);
  }
  if (policy_ != FsyncPolicy::kNo) thread_ = std::thread([this] { Loop(); });
}

DiskSync::~DiskSync() { Stop(); }

void DiskSync::NoteSegmentWritten(const std::shared_ptr<QueueRecord>& record, int32_t segment) {
  if (policy_ == FsyncPolicy::kNo) return;
  if (std::find(record->unsyncedSegments.begin(), record->unsyncedSegments.end(), segment) ==
      record->unsyncedSegments.end()) {
    record->unsyncedSegments.push_back(segment);
  }
  if (record->syncNoted) return;
  record->syncNoted = true;
  std::lock_guard<std::mutex> lock(notedMutex_);
  notedRecords_.push_back(record);
}

void DiskSync::NoteDirectory(const std::string& path) {
  if (policy_ == FsyncPolicy::kNo) return;
  std::lock_guard<std::mutex> lock(notedMutex_);
  notedDirectories_.insert(path);
}

bool DiskSync::SyncNoted(const std::function<void()>& beforeDirectories) {
  if (policy_ == FsyncPolicy::kNo) return true;
  std::vector<std::weak_ptr<QueueRecord>> records;
  std::set<std::string> directories;
  {
    std::lock_guard<std::mutex> lock(notedMutex_);
    records.swap(notedRecords_);
    directories.swap(notedDirectories_);
  }
  bool ok = true;
  std::vector<std::pair<std::shared_ptr<QueueRecord>, int32_t>> files;
  for (const std::weak_ptr<QueueRecord>& weak : records) {
    std::shared_ptr<QueueRecord> record = weak.lock();
    if (!record) continue;  // deleted: its files went with it
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    for (int32_t segment : record->unsyncedSegments) files.emplace_back(record, segment);
    record->unsyncedSegments.clear();
    record->syncNoted = false;
  }
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& [record, segment] : files) {
    paths.push_back(SegmentPathIn(record->directory, segment));
  }
  std::vector<std::size_t> failed;
  bool wholeFileSystem = false;
  if (paths.size() > kFilesSyncedOneByOne) {
    // A syncfs makes every change on the file system durable, the removals
    // of deletes among them: the journal that records the deletes made so
    // far goes first. The guard is not held across the syncfs itself, which
    // can take a while, so deletes do not wait for it; a delete made during
    // it may reach the disk ahead of its journal line, as it may by the file
    // system's own periodic commit at any time. Where each file is synced
    // by itself instead, the journal waits for the directories as usual:
    // synced ahead of the files, it could claim answers of lines that a
    // power cut then takes.
    wholeFileSystem = SyncWholeFileSystem(paths, [&] {
      std::unique_lock<std::shared_mutex> noDeleteUnderWay(deletes_);
      if (beforeDirectories) beforeDirectories();
    });
  }
  if (!wholeFileSystem) failed = SyncEachFile(paths);
  for (std::size_t index : failed) {
    ok = false;
    const auto& [record, segment] = files[index];
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    NoteSegmentWritten(record, segment);
  }
  // Taken after every queue lock is let go: a delete takes it while it
  // holds its queue's lock.
  std::unique_lock<std::shared_mutex> noDeleteUnderWay(deletes_);
  if (beforeDirectories) beforeDirectories();
  for (const std::string& directory : directories) {
    if (!SyncDirectory(directory)) {
      ok = false;
      NoteDirectory(directory);
    }
  }
  return ok;
}

void DiskSync::SyncJournalWith(std::function<bool()> syncJournal) {
  std::lock_guard<std::mutex> lock(jobsMutex_);
  syncJournal_ = std::move(syncJournal);
}

bool DiskSync::SyncLater(std::vector<std::string>& files, std::vector<std::string>& directories,
                         bool journal, std::function<void(bool ok)>& then) {
  if (policy_ == FsyncPolicy::kNo) return false;
  {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    if (stopping_) return false;
    jobs_.push_back(Job{std::move(files), std::move(directories), journal, std::move(then)});
  }
  jobsReady_.notify_one();
  return true;
}

void DiskSync::SyncNow(const std::vector<std::string>& files,
                       const std::vector<std::string>& directories, bool journal,
                       const std::function<void(bool ok)>& then) {
  bool ok = true;
  for (const std::string& file : files) ok = SyncFileData(file) && ok;
  for (const std::string& directory : directories) ok = SyncDirectory(directory) && ok;
  if (journal) {
    std::function<bool()> syncJournal;
    {
      std::lock_guard<std::mutex> lock(jobsMutex_);
      syncJournal = syncJournal_;
    }
    ok = (!syncJournal || syncJournal()) && ok;
  }
  then(ok);
}

void DiskSync::SyncThen(std::vector<std::string> files, std::vector<std::string> directories,
                        std::function<void(bool ok)> then) {
  if (policy_ == FsyncPolicy::kAlways) {
    std::unique_lock<std::mutex> lock(jobsMutex_);
    if (!stopping_) {
      jobs_.push_back(Job{std::move(files), std::move(directories), false, std::move(then)});
      lock.unlock();
      jobsReady_.notify_one();
      return;
    }
    // Stopped: sync here, on the caller's thread.
    lock.unlock();
    bool ok = true;
    for (const std::string& file : files) ok = SyncFileData(file) && ok;
    for (const std::string& directory : directories) ok = SyncDirectory(directory) && ok;
    return then(ok);
  }
  then(true);
}

void DiskSync::Loop() {
  std::unique_lock<std::mutex> lock(jobsMutex_);
  for (;;) {
    jobsReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::vector<Job> batch;
    batch.swap(jobs_);
    const std::function<bool()> syncJournal = syncJournal_;
    lock.unlock();

    // One sync per path for the whole batch: files first, then the
    // directories that name them.
    std::set<std::string> files;
    std::set<std::string> directories;
    bool journal = false;
    for (const Job& job : batch) {
      files.insert(job.files.begin(), job.files.end());
      directories.insert(job.directories.begin(), job.directories.end());
      journal = journal || job.journal;
    }
    std::set<std::string> failed;
    if (parallel_ != nullptr) {
      // Every file and directory of the round at once, whatever queues
      // they belong to: the syncs that wait together share the file
      // system's journal commits. (Nothing is answered before all are
      // done, so a directory may reach the disk before the file it names,
      // as writeback may make it do at any time.) Past a few dozen files,
      // one syncfs where it is honoured, then the directories.
      std::vector<std::string> paths;
      if (files.size() > kFilesSyncedInParallel) {
        const std::vector<std::string> filePaths(files.begin(), files.end());
        if (!SyncWholeFileSystem(filePaths)) paths = filePaths;
      } else {
        paths.assign(files.begin(), files.end());
      }
      std::vector<char> isDirectory(paths.size(), 0);
      paths.insert(paths.end(), directories.begin(), directories.end());
      isDirectory.resize(paths.size(), 1);
      const std::vector<char> synced = parallel_->Run(paths, isDirectory);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!synced[i]) failed.insert(paths[i]);
      }
    } else {
      const std::vector<std::string> filePaths(files.begin(), files.end());
      for (std::size_t index : SyncFilesData(filePaths)) failed.insert(filePaths[index]);
      for (const std::string& directory : directories) {
        if (!SyncDirectory(directory)) failed.insert(directory);
      }
    }
    // Last: what the journal records may count on the lines synced above.
    const bool journalSynced = !journal || !syncJournal || syncJournal();
    for (Job& job : batch) {
      bool ok = journalSynced || !job.journal;
      for (const std::string& path : job.files) ok = ok && failed.count(path) == 0;
      for (const std::string& path : job.directories) ok = ok && failed.count(path) == 0;
      job.then(ok);
    }
    lock.lock();
  }
}

void DiskSync::Stop() {
  {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    stopping_ = true;
  }
  jobsReady_.notify_all();
  if (thread_.joinable()) thread_.join();
  parallel_.reset();
}

}  // namespace qs
