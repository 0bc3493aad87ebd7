/*
 * Writes one tab-separated line per queue event to the current conf/journal-N.log, each in a
 * single write under a shared lock, so appends from many threads go on together while Open and
 * Rotate take the lock exclusively to switch descriptors. Atomic flags record whether the current
 * file holds anything, a delete or a bound; Rotate and SyncIfHoldsDelete read them to decide
 * whether the file and the conf directory must be synced before moving on. Replay reads every
 * file, lowest number first, and applies each complete line to the QueueIndex. It then moves each
 * queue's get position over the answered positions that follow it without a gap.
 */
#include "queue/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <mutex>
#include <vector>

#include "queue/disk_sync.h"
#include "queue/layout.h"
#include "queue/queue_index.h"
#include "support/files.h"

namespace qs {
namespace {

// Only names of the form journal-N.log count, N being a whole decimal number; other files in the
// directory are ignored.
constexpr std::string_view kPrefix = "journal-";
constexpr std::string_view kSuffix = ".log";

// The numbers of the journal files in the directory, ascending.
std::vector<uint64_t> JournalNumbers(const std::string& dir) {
  std::vector<uint64_t> numbers;
  DIR* d = ::opendir(dir.c_str());
  // An unreadable directory gives no numbers: Open then starts at 1 and Replay applies nothing.
  if (d == nullptr) return numbers;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    name.remove_prefix(kPrefix.size());
    name.remove_suffix(kSuffix.size());
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // from_chars must consume the whole middle, so a name such as journal-7x.log or journal-.log
    // is skipped.
    if (ec == std::errc() && end == name.data() + name.size()) numbers.push_back(n);
  }
  ::closedir(d);
  // readdir gives no order; sorting lets Open take the last as the highest and Replay apply files
  // oldest first.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// A position in decimal, nothing else. False when it is not one.
bool ParsePosition(std::string_view digits, int64_t* position) {
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *position);
  // Fails on overflow, trailing bytes or a minus sign, so any position returned is non-negative.
  return ec == std::errc() && end == digits.data() + digits.size() && *position >= 0;
}

// The field after the last tab of `*rest`, which is cut before that tab;
// nothing when there is no tab.
std::optional<std::string_view> TakeLastField(std::string_view* rest) {
  // Fields are peeled from the right and the name is whatever remains: "q\t7\t1\t0000000f" gives
  // the tag, then "1", then "7", leaving "q".
  const std::size_t tab = rest->rfind('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest->substr(tab + 1);
  *rest = rest->substr(0, tab);
  return field;
}

// A lease ("L": name, position, deliveries, tag) or its settling ("K":
// name, position) over the index: a message leased and not settled is due
// again after the restart, its delivery count kept; the reader passes over
// its position (it is not new). False when the line says nothing.
bool ReplayLease(char kind, std::string_view rest, const std::string& runDir, QueueIndex& index) {
  uint32_t deliveries = 0;
  uint32_t tag = 0;
  if (kind == 'L') {
    const auto tagText = TakeLastField(&rest);
    // The tag must be exactly eight hex digits, as Leased writes it with %08x.
    if (!tagText || tagText->size() != 8) return false;
    auto [tagEnd, tagError] = std::from_chars(tagText->data(), tagText->data() + 8, tag, 16);
    if (tagError != std::errc() || tagEnd != tagText->data() + 8) return false;
    const auto count = TakeLastField(&rest);
    if (!count) return false;
    auto [end, ec] = std::from_chars(count->data(), count->data() + count->size(), deliveries);
    // A delivery count of 0 is refused: a lease line always records at least the first delivery.
    if (ec != std::errc() || end != count->data() + count->size() || deliveries == 0) return false;
  }
  const auto positionText = TakeLastField(&rest);
  int64_t position = 0;
  if (!positionText || !ParsePosition(*positionText, &position)) return false;
  const std::optional<QueueName> name = QueueName::Check(rest);
  if (!name) return false;
  if (kind == 'K') {
    auto record = index.Find(name->Text());
    // A settling for an unknown queue, or one holding no leases, changes nothing and is not
    // counted.
    if (!record || !record->leases) return false;
    record->leases->Settle(position, /*acknowledged=*/true);
    return true;
  }
  bool created = false;
  // A queue first seen here is made with put and get positions 0.
  auto record = index.FindOrCreate(*name, runDir, 0, 0, &created);
  if (!record) return false;
  if (!record->leases) {
    record->leases = std::make_unique<Leases>();
    record->leasesUsed.store(true);
  }
  record->leases->Restore(position, deliveries, tag);
  // Only leases at or past the saved get position are marked answered: with get 4, a lease at 4 is
  // marked and the final pass moves get to 5, while a lease at 1 stays only as a due lease.
  if (position >= record->getPosition.load()) record->answeredBeforeRestart.Add(position);
  return true;
}

}  // namespace

Journal::Journal(std::string confDir, SyncOnRotate syncOnRotate)
    : confDir_(std::move(confDir)), syncOnRotate_(syncOnRotate) {}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Journal::PathOf(uint64_t number) const {
  return confDir_ + "/" + std::string(kPrefix) + std::to_string(number) + std::string(kSuffix);
}

bool Journal::Open() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const std::vector<uint64_t> present = JournalNumbers(confDir_);
  // A new file is always one above the highest present, so lines of this run never land in a file
  // an earlier run wrote.
  number_ = present.empty() ? 1 : present.back() + 1;
  // O_APPEND puts each write at the end, so concurrent appends never overwrite one another.
  fd_ = ::open(PathOf(number_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  written_.store(false, std::memory_order_relaxed);
  // The new file's name is not yet durable, so the next SyncWhole syncs the directory too.
  nameSynced_.store(false);
  return fd_ >= 0;
}

bool Journal::Append(const std::string& line) {
  // Shared: appends run together, and the exclusive lock of Rotate keeps fd_ from being closed
  // under a write.
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (fd_ < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  written_.store(true, std::memory_order_relaxed);
  // A short write counts as a failure.
  return n == static_cast<ssize_t>(line.size());
}

void Journal::Taken(std::string_view name, int64_t position) {
  std::string line;
  line.reserve(name.size() + 24);
  line += "T\t";
  line += name;
  line += '\t';
  line += std::to_string(position);
  line += '\n';
  Append(line);
}

void Journal::Taken(std::string_view name, int64_t first, int64_t last) {
  // A run of one position is written as a "T" line.
  if (first == last) return Taken(name, first);
  std::string line;
  line.reserve(name.size() + 48);
  line += "A\t";
  line += name;
  line += '\t';
  line += std::to_string(first);
  line += '\t';
  line += std::to_string(last);
  line += '\n';
  Append(line);
}

void Journal::Leased(std::string_view name, int64_t position, uint32_t deliveries,
                     uint32_t tag) {
  // The numbers take at most about 42 bytes: tabs, up to 20 digits of position, 10 of deliveries,
  // 8 hex digits and the newline.
  char numbers[64];
  const int n = std::snprintf(numbers, sizeof numbers, "\t%lld\t%u\t%08x\n",
                              static_cast<long long>(position), deliveries, tag);
  std::string line;
  line.reserve(name.size() + 2 + static_cast<size_t>(n));
  line += "L\t";
  line += name;
  line.append(numbers, static_cast<size_t>(n));
  Append(line);
}

void Journal::Settled(std::string_view name, int64_t position) {
  std::string line;
  line.reserve(name.size() + 24);
  line += "K\t";
  line += name;
  line += '\t';
  line += std::to_string(position);
  line += '\n';
  Append(line);
}

void Journal::Deleted(std::string_view name) {
  std::string line;
  line.reserve(name.size() + 3);
  line += "D\t";
  line += name;
  line += '\n';
  Append(line);
  // Set after the append, so the sync it calls for covers the line.
  deleteWritten_.store(true);
}

bool Journal::Reserve(std::string_view name, int64_t bound) {
  std::string line;
  line.reserve(name.size() + 24);
  line += "M\t";
  line += name;
  line += '\t';
  line += std::to_string(bound);
  line += '\n';
  const bool ok = Append(line);
  // Makes the next Rotate sync this file whatever SyncOnRotate says.
  reserveWritten_.store(true);
  return ok;
}

bool Journal::PassOver(std::string_view name, int64_t from, int64_t to) {
  std::string line;
  line.reserve(name.size() + 44);
  line += "S\t";
  line += name;
  line += '\t';
  line += std::to_string(from);
  line += '\t';
  line += std::to_string(to);
  line += '\n';
  return Append(line);
}

bool Journal::SyncWhole() {
  // Shared, like the appends: they go on while the disk works.
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (fd_ < 0) return false;
  // Once this file's name is durable, its data alone needs syncing.
  if (nameSynced_.load()) return ::fdatasync(fd_) == 0;
  const bool ok = SyncCurrentFile();
  // Left false on failure, so the next call syncs the directory again.
  if (ok) nameSynced_.store(true);
  return ok;
}

bool Journal::Sync() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return fd_ >= 0 && ::fdatasync(fd_) == 0;
}

// The current file's bytes and its name in conf/ (a state write that failed
// may have left the name unsynced). False on failure. Call with mutex_ held.
bool Journal::SyncCurrentFile() {
  // The directory is synced even when the data sync fails; false if either failed.
  const bool data = ::fdatasync(fd_) == 0;
  return SyncDirectory(confDir_) && data;
}

void Journal::SyncIfHoldsDelete() {
  // The flag is cleared before the sync; a failed sync sets it again below.
  if (syncOnRotate_ != SyncOnRotate::kDeletes || !deleteWritten_.exchange(false)) return;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (fd_ >= 0 && !SyncCurrentFile()) deleteWritten_.store(true);  // tried again next pass
}

uint64_t Journal::Rotate() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (fd_ < 0) return number_;
  // An empty file is kept and only the files before it are reported covered: opened as 1, this
  // returns 0, and RemoveUpTo(0) removes nothing.
  if (!written_.load(std::memory_order_relaxed)) return number_ - 1;  // the current file is empty: keep it
  const int fd = ::open(PathOf(number_ + 1).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The current file stays in use, so it is reported as not covered: events after the snapshot may
  // still go into it.
  if (fd < 0) return number_ - 1;  // keep writing the current one
  const bool holdsDelete = deleteWritten_.exchange(false);
  const bool holdsBound = reserveWritten_.exchange(false);
  if (syncOnRotate_ == SyncOnRotate::kAlways ||
      (syncOnRotate_ == SyncOnRotate::kDeletes && holdsDelete) || holdsBound) {
    SyncCurrentFile();
  }
  ::close(fd_);
  fd_ = fd;
  written_.store(false, std::memory_order_relaxed);
  nameSynced_.store(false);
  // Returns the number of the file just left, then moves on to the new one.
  return number_++;
}

void Journal::RemoveUpTo(uint64_t last) {
  for (uint64_t n : JournalNumbers(confDir_)) {
    // Files earlier runs left are removed too; a failed unlink is not reported.
    if (n <= last) ::unlink(PathOf(n).c_str());
  }
}

std::size_t Journal::Replay(const std::string& confDir, const std::string& runDir,
                            QueueIndex& index) {
  std::size_t applied = 0;
  // Used only for PathOf: it never opens a file.
  Journal paths(confDir);
  for (uint64_t n : JournalNumbers(confDir)) {
    const std::string bytes = ReadWholeFile(paths.PathOf(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = bytes.find('\n', start);
      if (end == std::string::npos) break;  // a torn last line says nothing
      const std::string_view line(bytes.data() + start, end - start);
      start = end + 1;
      // An event needs its kind letter, a tab and at least one byte more; anything else is
      // skipped.
      if (line.size() < 3 || line[1] != '\t') continue;
      std::string_view rest = line.substr(2);
      if (line[0] == 'D') {
        if (auto record = index.Find(rest)) {
          index.Remove(*record);
          ++applied;
        }
        continue;
      }
      if (line[0] == 'L' || line[0] == 'K') {
        if (ReplayLease(line[0], rest, runDir, index)) ++applied;
        continue;
      }
      if (line[0] != 'T' && line[0] != 'R' && line[0] != 'M' && line[0] != 'S' && line[0] != 'A') {
        continue;
      }
      // For "T", "R" and "M" the last field is the position; for "S" and "A" it is the end of the
      // range.
      std::size_t tab = rest.rfind('\t');
      if (tab == std::string_view::npos) continue;
      int64_t position = 0;
      if (!ParsePosition(rest.substr(tab + 1), &position)) continue;
      int64_t from = position;  // of "S" and "A": the first number
      if (line[0] == 'S' || line[0] == 'A') {
        rest = rest.substr(0, tab);
        tab = rest.rfind('\t');
        if (tab == std::string_view::npos || !ParsePosition(rest.substr(tab + 1), &from)) continue;
        // A range whose first number is past its last is skipped.
        if (from > position) continue;
      }
      const std::optional<QueueName> name = QueueName::Check(rest.substr(0, tab));
      if (!name) continue;
      if (line[0] == 'M' || line[0] == 'S') {
        bool created = false;
        auto record = index.FindOrCreate(*name, runDir, 0, 0, &created);
        if (!record) continue;
        if (line[0] == 'M') {
          // Bounds only ever raise `reserved`, so their order among themselves does not matter.
          if (record->reserved.load() < position) record->reserved.store(position);
        } else {
          if (record->putPosition.load() < position) record->putPosition.store(position);
          // A range reaching the get position moves it to the range's end: get 5 with "S q 3 8"
          // gives get 8; a range beyond the get position is left for the reader.
          if (record->getPosition.load() >= from) {
            if (record->getPosition.load() < position) record->getPosition.store(position);
          } else {
            qs::PassOver(*record, from, position);
          }
        }
        ++applied;
        continue;
      }
      if (line[0] == 'R') {
        if (auto record = index.Find(name->Text())) {
          // Forgets the answers recorded for this position and every later one.
          record->answeredBeforeRestart.EraseFrom(position);
          ++applied;
        }
        continue;
      }
      bool created = false;
      auto record = index.FindOrCreate(*name, runDir, 0, 0, &created);
      if (!record) continue;
      // Answers below the saved get position are already counted: with get 3, "A q 1 5" adds 3 to
      // 5.
      record->answeredBeforeRestart.Add(std::max(from, record->getPosition.load()), position);
      ++applied;
    }
  }
  // Answered positions right after the saved get position move it on.
  for (const auto& record : index.All()) {
    auto& answered = record->answeredBeforeRestart;
    int64_t get = record->getPosition.load();
    // With saved get 3 and answered {3, 4, 7, 9-11}, the run 3-4 moves get to 5 and is erased; 7
    // lies past a gap, so get stays 5.
    while (!answered.empty() && answered.Lowest() <= get) {
      const int64_t last = answered.Runs().front().last;
      // A run lying wholly below the get position is erased without lowering it.
      if (last >= get) get = last + 1;
      answered.EraseBelow(last + 1);
    }
    record->getPosition.store(get);
    // Positions below the get position are used up, on disk or not.
    if (record->putPosition.load() < get) record->putPosition.store(get);
    // Passed-over runs ending at or below the new get position are dropped.
    auto& passed = record->passedOver;
    while (!passed.empty() && passed.begin()->second <= get) passed.erase(passed.begin());
  }
  // The index is marked changed only when some event was applied.
  if (applied > 0) index.NoteChange();
  return applied;
}

}  // namespace qs
