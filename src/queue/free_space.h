// The free-disk guard: puts are refused while the file system holding the
// queues has less free space than a threshold, so that the disk never fills
// up under the server (a full disk fails writes of every kind: the state
// file, the journal, other programs). Gets, dels and acks go on, so
// consumers can drain the queues and make room; puts are taken again on
// their own once the space is back.
//
// No statvfs per put: the guard keeps the last figure the file system gave
// and counts down the bytes the puts write after it, and asks the file
// system again every second, or every 100 ms once the estimate is near the
// threshold (where writes of other programs and space freed by gets and
// dels matter).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qs {

// How much free space a --min-free-disk value asks for.
struct MinFreeDisk {
  enum class Kind {
    kDefault,  // 1% of the file system or 1 GiB, whichever is smaller
    kBytes,    // `amount` bytes; 0 turns the guard off
    kPercent,  // `amount` millionths of a percent of the file system's size
  };
  Kind kind = Kind::kDefault;
  uint64_t amount = 0;
};

class FreeSpaceGuard {
 public:
  // Watches the file system holding `directory` (which must exist). The
  // threshold is settled here, from the file system's size; when that
  // cannot be read the guard is off (and says so in the log).
  FreeSpaceGuard(std::string directory, MinFreeDisk wanted);
  FreeSpaceGuard(const FreeSpaceGuard&) = delete;
  FreeSpaceGuard& operator=(const FreeSpaceGuard&) = delete;

  // Whether a put about to write `bytes` may go ahead: true while the free
  // space (as estimated) is at least the threshold, and then those bytes
  // are counted as written. False: the put must write nothing. Cheap: no
  // system call but a read of the clock, except on the one call that takes
  // a fresh figure. Safe from any thread.
  bool Admit(uint64_t bytes);

  // For the metrics: the estimate of free bytes (fresh within a second),
  // the threshold (0: off), whether puts are being refused, and how many
  // were refused so far.
  struct Figures {
    uint64_t freeBytes = 0;
    uint64_t thresholdBytes = 0;
    bool refusing = false;
    uint64_t refusedPuts = 0;
  };
  Figures Snapshot();

  uint64_t Threshold() const { return threshold_; }

 private:
  // Takes a fresh figure from the file system, unless another thread is
  // doing so right now.
  void Refresh(int64_t nowNanos);
  int64_t EstimatedFree() const;
  void NoteRefusing(bool refusing, int64_t freeBytes);

  const std::string directory_;
  uint64_t threshold_ = 0;  // 0: off
  // Bytes admitted so far, and the free bytes plus the count of admitted
  // bytes at the last look: their difference is the estimate. One atomic
  // each, so a reader never sees half an update.
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> base_{0};
  std::atomic<int64_t> lastLook_{0};  // steady clock, nanoseconds
  std::mutex looking_;                // one statvfs at a time
  std::atomic<bool> refusing_{false};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace qs
