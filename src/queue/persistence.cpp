#include "queue/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <unordered_set>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "queue/disk_sync.h"
#include "queue/journal.h"
#include "queue/layout.h"
#include "support/files.h"
#include "support/log.h"
#include "queue/queue_index.h"
#include "queue/state_file.h"

namespace qs {

namespace {

// What start-up reads of a segment file at once, going backwards from its end.
constexpr off_t kBackwardBlock = 64 * 1024;

// Reads exactly `size` bytes at `offset`; false on an error or an early end.
bool ReadFullyAt(int fd, char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, data, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// A byte found going backwards through a file.
struct FoundByte {
  off_t at = -1;  // -1: none before the start; -2: a read failed
  char byte = 0;
};

// The last LF (and, with `orBar`, "|") before offset `end`. Each block is
// read once into `block` and searched there: the cost is linear in the
// bytes passed over, however long the line.
FoundByte FindBackwards(int fd, off_t end, bool orBar, char* block) {
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - kBackwardBlock);
    const auto size = static_cast<size_t>(end - start);
    if (!ReadFullyAt(fd, block, size, start)) return {-2, 0};
    const void* lf = ::memrchr(block, '\n', size);
    const void* bar = orBar ? ::memrchr(block, '|', size) : nullptr;
    const void* found = lf == nullptr || (bar != nullptr && bar > lf) ? bar : lf;
    if (found != nullptr) {
      const auto index = static_cast<const char*>(found) - block;
      return {start + index, block[index]};
    }
    end = start;
  }
  return {};
}

// The position written at the end of the last whole line of a segment file,
// cutting off a torn last line (one that a crash left without its line
// end). Empty when the file holds no whole line or its last line carries no
// readable position. Only the end of the file is read: back to the last
// line end, then back to the last "|" of that line; the digits after it are
// read once.
std::optional<int64_t> LastLinePosition(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const off_t size = st.st_size;
  const auto block = std::make_unique<char[]>(static_cast<size_t>(kBackwardBlock));
  const FoundByte lastLf = FindBackwards(fd, size, /*orBar=*/false, block.get());
  FoundByte bar;  // the last "|" of the last line, if it has one
  std::string digits;
  if (lastLf.at >= 0) {
    bar = FindBackwards(fd, lastLf.at, /*orBar=*/true, block.get());
    if (bar.at >= 0 && bar.byte == '|') {
      digits.resize(static_cast<size_t>(lastLf.at - bar.at - 1));
      if (!ReadFullyAt(fd, digits.data(), digits.size(), bar.at + 1)) bar.at = -2;
    }
  }
  if (lastLf.at == -2 || bar.at == -2) {
    ::close(fd);
    return std::nullopt;
  }
  if (lastLf.at < 0) {
    // Not one whole line: whatever is there is torn.
    if (size > 0) (void)::ftruncate(fd, 0);
    ::close(fd);
    return std::nullopt;
  }
  if (lastLf.at + 1 != size) (void)::ftruncate(fd, lastLf.at + 1);
  ::close(fd);

  if (bar.at < 0 || bar.byte != '|') return std::nullopt;
  if (!digits.empty() && digits.back() == '\r') digits.pop_back();
  int64_t pos = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pos);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pos;
}

std::vector<std::string> ListEntries(const std::string& dir, bool directories) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    std::string path = dir + "/" + e->d_name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return names;
}

// Whether the page cache of the run before this one is still there (it
// ended by a crash or a stop, not by a power cut): a file in conf/ that is
// never synced holds the boot id of the run that wrote it, and is rewritten
// for this run. A power cut changes the boot id, and may take the file too;
// either way, or when it cannot be told, the answer is no.
bool PageCacheSurvived(const std::string& runDir) {
  const std::string directory = ConfDirectory(runDir) + "/.unsynced";
  const std::string path = directory + "/boot-id";
  const std::string boot = ReadWholeFile("/proc/sys/kernel/random/boot_id");
  const bool survived = !boot.empty() && ReadWholeFile(path) == boot;
  // Never synced, nor is the directory that names it.
  if (!survived && !boot.empty() && MakeDirectoryTree(directory)) WriteWholeFile(path, boot);
  return survived;
}

}  // namespace

int RemoveLeftoversOfDeletes(const std::string& runDir) {
  const std::string data = DataDirectory(runDir);
  std::vector<std::string> leftovers;
  if (DIR* d = ::opendir(data.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(kRemovalPrefix)) {
        leftovers.push_back(data + "/" + e->d_name);
      }
    }
    ::closedir(d);
  }
  int failed = 0;
  for (const std::string& path : leftovers) {
    if (!RemoveDirectoryTree(path)) {
      ++failed;
      Log(LogLevel::kWarning, "cannot remove " + path + ", left by a delete: " + std::strerror(errno));
    }
  }
  return failed;
}

int ReconcileWithSegments(const std::string& runDir, QueueIndex& index) {
  int changed = 0;
  // Every position given out has its line on disk unless a power cut took
  // it: only then do the bounds of positions given out count.
  if (PageCacheSurvived(runDir)) {
    for (const auto& record : index.All()) record->reserved.store(-1);
  }
  std::unordered_set<std::string> withDirectory;
  for (const std::string& dirName : ListEntries(DataDirectory(runDir), true)) {
    const std::optional<QueueName> name = QueueName::Check(dirName);
    if (!name || !index.Fits(name->Text())) continue;
    const std::string dir = QueueDirectory(runDir, *name);
    std::vector<int32_t> segments;
    for (const std::string& file : ListEntries(dir, false)) {
      int32_t segment = 0;
      if (ParseSegmentFileName(file, &segment)) segments.push_back(segment);
    }
    std::sort(segments.begin(), segments.end());
    std::shared_ptr<QueueRecord> record = index.Find(name->Text());
    if (!record) {
      if (segments.empty()) continue;  // an empty directory is no queue
      bool created = false;
      record = index.FindOrCreate(*name, runDir, 0, 0, &created);
      if (!record) continue;
    }
    withDirectory.insert(name->Text());

    const int64_t savedPut = record->putPosition.load();
    const int64_t savedGet = record->getPosition.load();
    int64_t put = savedPut;
    int64_t get = savedGet;
    if (segments.empty()) {
      // Nothing stored: nothing can be waiting.
      get = put = std::max(put, get);
    } else {
      std::optional<int64_t> last;
      for (auto it = segments.rbegin(); it != segments.rend() && !last; ++it) {
        last = LastLinePosition(SegmentPathIn(dir, *it));
      }
      if (last) put = std::max(put, AdvancePosition(*last));
      get = std::max(get, int64_t{segments.front()} * SEGMENT_CAPACITY);
      put = std::max(put, get);
    }
    if (put != savedPut || get != savedGet) {
      record->putPosition.store(put);
      record->getPosition.store(get);
      ++changed;
    }
  }
  // Saved positions whose directory is gone: only a delete removes a
  // queue's directory, so the queue is gone; unless positions past what
  // was saved may have been given out: then a power cut took the directory
  // of a queue made just before, and the queue stays, with nothing waiting,
  // so that those positions are not given again.
  bool made = false;
  for (const auto& record : index.All()) {
    if (withDirectory.count(record->name.Text()) != 0) continue;
    if (record->reserved.load() > record->putPosition.load() &&
        MakeDirectoryTree(record->directory)) {
      record->getPosition.store(record->putPosition.load());
      made = true;
      continue;
    }
    index.Remove(*record);
    ++changed;
  }
  if (made) SyncDirectory(DataDirectory(runDir));
  if (changed > 0) index.NoteChange();
  return changed;
}

int SettleAnswersOfLostLines(QueueIndex& index, Journal* journal) {
  int settled = 0;
  bool recorded = true;
  for (const auto& record : index.All()) {
    auto& answered = record->answeredBeforeRestart;
    const int64_t get = record->getPosition.load();
    answered.EraseBelow(get);
    const int64_t put = record->putPosition.load();
    // Everything below the bound may have been given out; so may an
    // answered position the disk does not hold.
    int64_t after = std::max(put, record->reserved.load());
    if (!answered.empty() && answered.Highest() >= put) {
      after = std::max(after, AdvancePosition(answered.Highest()));
    }
    record->reserved.store(-1);
    // Answers of positions the reader passes over need no keeping.
    for (const auto& [from, to] : record->passedOver) {
      answered.Erase(from, to - 1);
    }
    if (after <= put) continue;
    answered.EraseFrom(put);
    // With nothing waiting, the get position moves along; else the reader
    // passes over the gap when it comes to it.
    if (get >= put) {
      record->getPosition.store(after);
    } else {
      PassOver(*record, put, after);
    }
    record->putPosition.store(after);
    // Durable before any put: a later start must not give them either.
    if (journal == nullptr || !journal->PassOver(record->name.Text(), put, after)) recorded = false;
    ++settled;
  }
  if (settled == 0) return 0;
  if (!recorded || !journal->SyncWhole()) {
    // Without a journal there is no error of its own to tell.
    const std::string why = journal != nullptr ? std::strerror(errno) : "no journal is open";
    Log(LogLevel::kWarning,
        "cannot record in the journal the positions passed over after lines were lost: " + why +
            " (a second crash before the next state file may answer them as missing)");
  }
  index.NoteChange();
  return settled;
}

StatePersister::StatePersister(std::string runDir, const QueueIndex& index, DiskSync* sync,
                               Journal* journal)
    : runDir_(std::move(runDir)), index_(index), sync_(sync), journal_(journal) {}

StatePersister::~StatePersister() { Stop(); }

void StatePersister::Start() {
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { Loop(); });
}

void StatePersister::WriteIfChanged(bool force, bool final) {
  // Taken before the snapshot: a change made while it is taken is written
  // again next time. A pass whose write failed is tried again even with
  // nothing new.
  const bool changed = index_.TakeChanged() || unwritten_;
  if (!force && everWritten_ && !changed) return;
  unwritten_ = true;
  // Journal events from now on go to a new file; the older files hold
  // only what the snapshot below shows.
  const uint64_t covered = journal_ != nullptr ? journal_->Rotate() : 0;
  bool passing = false;  // positions to pass over went into the new file
  bool leasing = false;  // messages under a lease went into it
  if (journal_ != nullptr) {
    // Answers that went out while a lower position was still in flight are
    // not shown by the snapshot (it saves the lowest in flight as the next
    // to hand out): they go on in the new file, as the older files holding
    // them are removed once the snapshot is written.
    for (const auto& record : index_.All()) {
      std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
      for (const PositionRanges::Range& run : record->answeredAhead.Runs()) {
        journal_->Taken(record->name.Text(), run.first, run.last);
      }
      // And those a crash left to be passed over, while they wait for it.
      for (const PositionRanges::Range& run : record->answeredBeforeRestart.Runs()) {
        journal_->Taken(record->name.Text(), run.first, run.last);
      }
      // And the messages under a lease, which the state file does not show
      // (its get position is past them): a restart makes them due again.
      if (record->leases) {
        for (const auto& [position, entry] : record->leases->Entries()) {
          journal_->Leased(record->name.Text(), position, entry.deliveries, entry.tag);
          leasing = true;
        }
      }
      // And the positions the reader is to pass over (the state file saves
      // the put position past them, not the gap).
      for (const auto& [from, to] : record->passedOver) {
        journal_->PassOver(record->name.Text(), from, to);
        passing = true;
      }
    }
  }
  // A graceful stop's file needs no bounds: every position given out is
  // below its put positions, and the lines are all on disk.
  const std::string text = StateTextOf(index_, /*withBounds=*/!final);
  // Every line the snapshot counts was written before it was taken: synced
  // now, it is on disk before the file that claims it.
  const auto start = std::chrono::steady_clock::now();
  // A message under a lease lies below the get position the snapshot
  // saves: the journal's word for it must reach the disk first, or a power
  // cut could keep the snapshot and lose the message.
  const bool syncLeases = leasing && sync_ != nullptr && sync_->Policy() != FsyncPolicy::kNo;
  const bool leasesKept = !syncLeases || journal_->SyncWhole();
  const bool synced =
      leasesKept && (sync_ == nullptr || sync_->SyncNoted([this] {
                       if (journal_ != nullptr) journal_->SyncIfHoldsDelete();
                     }));
  const int syncError = errno;
  const bool written = synced && ReplaceFileAtomically(StateFilePath(runDir_), text);
  const int writeError = errno;
  writes_.fetch_add(1);
  writeMicroseconds_.fetch_add(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
          .count()));
  // The log line goes out before the health flag turns, so whoever sees the
  // flag change also finds the line that explains it.
  if (written) {
    unwritten_ = false;
    everWritten_ = true;
    // The older files go only once the new one holds what they held.
    if (journal_ != nullptr && (!passing || syncLeases || journal_->SyncWhole())) {
      journal_->RemoveUpTo(covered);
    }
    if (failing_) Log(LogLevel::kInfo, "the state file is written again");
    failing_ = false;
  } else {
    failures_.fetch_add(1);
    if (!failing_) {
      failing_ = true;
      Log(LogLevel::kError,
          std::string("cannot ") +
              (synced ? "write the state file " + StateFilePath(runDir_) : "sync the segment files") +
              ": " + std::strerror(synced ? writeError : syncError) + " (retrying every second)");
    }
  }
  failingNow_.store(!written);
}

void StatePersister::Loop() {
  do {
    WriteIfChanged(false);
  } while (WaitMilliseconds(1000, std::nullopt, &stop_));
}

void StatePersister::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.Trigger();
  if (thread_.joinable()) thread_.join();
  // Written again when a bound is all that changes: a start after a
  // graceful stop gives the next put the next position.
  bool bounded = false;
  for (const auto& record : index_.All()) {
    bounded = bounded || record->reserved.load() > record->putPosition.load();
  }
  WriteIfChanged(bounded, /*final=*/true);
}

}  // namespace qs
