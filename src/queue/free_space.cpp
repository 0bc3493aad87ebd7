#include "queue/free_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "support/log.h"

namespace qs {
namespace {

constexpr int64_t kLookEvery = 1'000'000'000;         // ns, far from the threshold
constexpr int64_t kLookEveryNearLine = 100'000'000;   // ns, near it or below it
constexpr uint64_t kDefaultCap = 1ull << 30;          // 1 GiB
// "Near the threshold": within a quarter of it, and never less than this.
constexpr int64_t kNearLineAtLeast = 64ll << 20;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Look(const std::string& directory, struct statvfs* info) {
  int result;
  do {
    result = ::statvfs(directory.c_str(), info);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

uint64_t FreeOf(const struct statvfs& info) {
  // f_bavail: what an unprivileged user may still write (the root reserve
  // left out), which is what the server can count on.
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string Mib(uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB (" + std::to_string(bytes) + " bytes)";
}

}  // namespace

FreeSpaceGuard::FreeSpaceGuard(std::string directory, MinFreeDisk wanted)
    : directory_(std::move(directory)) {
  if (wanted.kind == MinFreeDisk::Kind::kBytes && wanted.amount == 0) return;  // off
  struct statvfs info;
  if (!Look(directory_, &info)) {
    Log(LogLevel::kWarning, "cannot read the free space of " + directory_ + ": " +
                                std::strerror(errno) + "; puts are not held back when it runs low");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
  switch (wanted.kind) {
    case MinFreeDisk::Kind::kDefault:
      threshold_ = std::min<uint64_t>(size / 100, kDefaultCap);
      break;
    case MinFreeDisk::Kind::kBytes:
      threshold_ = wanted.amount;
      break;
    case MinFreeDisk::Kind::kPercent:
      threshold_ = static_cast<uint64_t>(static_cast<long double>(size) * wanted.amount / 100'000'000);
      break;
  }
  threshold_ = std::min<uint64_t>(threshold_, INT64_MAX / 2);
  base_.store(static_cast<int64_t>(std::min<uint64_t>(FreeOf(info), INT64_MAX / 2)));
  lastLook_.store(NowNanos());
}

int64_t FreeSpaceGuard::EstimatedFree() const {
  return base_.load(std::memory_order_relaxed) - written_.load(std::memory_order_relaxed);
}

void FreeSpaceGuard::Refresh(int64_t nowNanos) {
  std::unique_lock<std::mutex> lock(looking_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is looking: its figure will do
  // Read before the look: puts admitted before this count whether or not
  // their bytes reached the file system in time to show in the figure. A
  // write still under way then shows in neither, which over-estimates the
  // free space by at most the lines being written at this moment; the next
  // look sees them.
  const int64_t written = written_.load();
  struct statvfs info;
  if (!Look(directory_, &info)) {
    // Keep the estimate, which goes on counting the puts down.
    LogLimited(LogLevel::kWarning, "free-space-look",
               "cannot read the free space of " + directory_ + ": " + std::strerror(errno));
    lastLook_.store(nowNanos);
    return;
  }
  const int64_t free = static_cast<int64_t>(std::min<uint64_t>(FreeOf(info), INT64_MAX / 2));
  base_.store(free + written);
  lastLook_.store(nowNanos);
}

bool FreeSpaceGuard::Admit(uint64_t bytes) {
  if (threshold_ == 0) return true;
  const int64_t threshold = static_cast<int64_t>(threshold_);
  const int64_t now = NowNanos();
  const int64_t since = now - lastLook_.load(std::memory_order_relaxed);
  if (since >= kLookEveryNearLine) {
    const int64_t nearLine = threshold + std::max(threshold / 4, kNearLineAtLeast);
    if (since >= kLookEvery || EstimatedFree() < nearLine) Refresh(now);
  }
  // The bytes are counted before the comparison, in one step, so puts on
  // other threads see them at once: of the puts that pass, only the one
  // that crosses the threshold writes below it, by at most its own lines
  // (one line of 64 MiB at most, or a batch's, which --max-body-bytes
  // bounds, with their "|position"s and line ends). The default
  // threshold of up to 1 GiB leaves far more room than that; a threshold
  // set below one line's size may let a put reach a full disk, whose write
  // then fails as any failed write does (no partial line is left, no
  // position used up).
  const int64_t amount = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX / 4));
  const int64_t before = written_.fetch_add(amount);
  const int64_t free = base_.load() - before;
  if (free >= threshold) {
    if (refusing_.load(std::memory_order_relaxed)) NoteRefusing(false, free);
    return true;
  }
  written_.fetch_sub(amount);
  refused_.fetch_add(1, std::memory_order_relaxed);
  if (!refusing_.load(std::memory_order_relaxed)) NoteRefusing(true, free);
  return false;
}

void FreeSpaceGuard::NoteRefusing(bool refusing, int64_t freeBytes) {
  if (refusing_.exchange(refusing) == refusing) return;  // another thread said it
  const uint64_t shown = static_cast<uint64_t>(std::max<int64_t>(freeBytes, 0));
  if (refusing) {
    LogLimited(LogLevel::kError, "free-space-low",
               "puts are refused: the file system of " + directory_ + " has " + Mib(shown) +
                   " free, less than the " + Mib(threshold_) +
                   " of --min-free-disk; gets and dels go on");
  } else {
    LogLimited(LogLevel::kInfo, "free-space-back",
               "puts are taken again: the file system of " + directory_ + " has " + Mib(shown) +
                   " free");
  }
}

FreeSpaceGuard::Figures FreeSpaceGuard::Snapshot() {
  Figures figures;
  figures.thresholdBytes = threshold_;
  figures.refusedPuts = refused_.load(std::memory_order_relaxed);
  figures.refusing = refusing_.load(std::memory_order_relaxed);
  if (threshold_ == 0) {
    struct statvfs info;
    if (Look(directory_, &info)) figures.freeBytes = FreeOf(info);
    return figures;
  }
  const int64_t now = NowNanos();
  if (now - lastLook_.load() >= kLookEvery) Refresh(now);
  const int64_t free = EstimatedFree();
  // Space may have come back while no put came to notice it.
  if (figures.refusing && free >= static_cast<int64_t>(threshold_)) {
    NoteRefusing(false, free);
    figures.refusing = false;
  }
  figures.freeBytes = static_cast<uint64_t>(std::max<int64_t>(free, 0));
  return figures;
}

}  // namespace qs
