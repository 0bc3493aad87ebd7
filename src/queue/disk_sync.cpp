#include "queue/disk_sync.h"

#include <fcntl.h>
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

bool SyncPath(const std::string& path, bool directory) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  } while (fd < 0 && errno == EINTR);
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

}  // namespace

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
  if (policy_ == FsyncPolicy::kAlways) thread_ = std::thread([this] { Loop(); });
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
  for (const auto& [record, segment] : files) {
    syncs_.fetch_add(1, std::memory_order_relaxed);
    if (SyncFileData(SegmentPathIn(record->directory, segment))) continue;
    ok = false;
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    NoteSegmentWritten(record, segment);
  }
  std::unique_lock<std::shared_mutex> noDeleteUnderWay(deletes_);
  if (beforeDirectories) beforeDirectories();
  for (const std::string& directory : directories) {
    syncs_.fetch_add(1, std::memory_order_relaxed);
    if (!SyncDirectory(directory)) {
      ok = false;
      NoteDirectory(directory);
    }
  }
  return ok;
}

void DiskSync::SyncThen(std::vector<std::string> files, std::vector<std::string> directories,
                        std::function<void(bool ok)> then) {
  if (policy_ == FsyncPolicy::kAlways) {
    std::unique_lock<std::mutex> lock(jobsMutex_);
    if (!stopping_) {
      jobs_.push_back(Job{std::move(files), std::move(directories), std::move(then)});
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
    lock.unlock();

    // One sync per path for the whole batch: files first, then the
    // directories that name them.
    std::set<std::string> files;
    std::set<std::string> directories;
    for (const Job& job : batch) {
      files.insert(job.files.begin(), job.files.end());
      directories.insert(job.directories.begin(), job.directories.end());
    }
    std::set<std::string> failed;
    for (const std::string& file : files) {
      syncs_.fetch_add(1, std::memory_order_relaxed);
      if (!SyncFileData(file)) failed.insert(file);
    }
    for (const std::string& directory : directories) {
      syncs_.fetch_add(1, std::memory_order_relaxed);
      if (!SyncDirectory(directory)) failed.insert(directory);
    }
    for (Job& job : batch) {
      bool ok = true;
      for (const std::string& path : job.files) ok = ok && failed.count(path) == 0;
      for (const std::string& path : job.directories) ok = ok && failed.count(path) == 0;
      job.then(ok);
    }
    lock.lock();
  }
}

uint64_t DiskSync::SyncCount() const { return syncs_.load(std::memory_order_relaxed); }

void DiskSync::Stop() {
  {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    stopping_ = true;
  }
  jobsReady_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qs
