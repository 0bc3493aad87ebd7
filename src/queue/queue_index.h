// Every queue of the run, one record each, found by one hash lookup. The
// record holds all the bookkeeping of its queue (positions, open files, the
// reader's place in its segment, the lock); the state file is only a
// snapshot of the records' positions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "queue/layout.h"
#include "queue/leases.h"
#include "queue/position_ranges.h"
#include "support/files.h"
#include "support/reply.h"
#include "support/spin_then_wait_mutex.h"

namespace qs {

// A request for a queue that waits while the queue's reader looks for its
// place in a segment off the request threads.
struct ParkedRequest {
  enum class Kind { kGet, kDelete } kind;
  Reply reply;
  int leaseSeconds = 0;  // a get under a lease
  int count = 0;         // a get of up to this many messages (0: of one)
};

struct QueueRecord : std::enable_shared_from_this<QueueRecord> {
  QueueRecord(QueueName queueName, std::string queueDirectory, int64_t put, int64_t get)
      : name(std::move(queueName)),
        directory(std::move(queueDirectory)),
        putPosition(put),
        getPosition(get) {}

  const QueueName name;
  const std::string directory;  // RUN/data/NAME

  // Serialises all position, file and reader work of the queue. Held only
  // for short steps (one write, one read, an open): long work runs without
  // it while `searching` parks the requests that need it.
  SpinThenWaitMutex mutex;

  // Written under `mutex`; read without it by see and the state writer.
  // putPosition: the position the next message gets; getPosition: the next
  // one to hand out.
  std::atomic<int64_t> putPosition;
  std::atomic<int64_t> getPosition;
  // Positions handed out whose answers have not gone out yet (ascending, as
  // handed out; one at most per connection, or a batch get's run), and the lowest of them (-1:
  // none): the state file saves that as the next get position, so a crash
  // before the answer is out hands the message out again rather than
  // losing it. `inFlight` is guarded by `mutex`.
  std::vector<int64_t> inFlight;
  std::atomic<int64_t> lowestInFlight{-1};
  // Positions answered while a lower one is still in flight: the state file
  // does not show them taken yet, so each state write carries them into the
  // new journal file. Kept as runs, so a slow client holding the lowest
  // costs one run, not one entry per later answer. Guarded by `mutex`.
  PositionRanges answeredAhead;
  // Positions at or after getPosition whose answers went out before a crash
  // (from the journal): the reader passes over them. Guarded by `mutex`.
  PositionRanges answeredBeforeRestart;
  // Under the sync policy "always": the positions below this are on disk,
  // and only they are handed out. -1: every written line may be handed out.
  std::atomic<int64_t> durablePosition{-1};
  // Positions a put may use and answer without waiting: a durable record
  // (the journal, or the state file) says that every position below it may
  // have been given out, so start-up never gives one of them to another
  // message. Only positions below it are handed out. -1: not known yet (the
  // next put takes the put position, which the state file or the journal
  // holds); unused where nothing is synced.
  std::atomic<int64_t> reservedDurable{-1};
  // The highest such bound recorded in the journal, durable or on its way
  // (-1: none past the put position); the state file saves it.
  std::atomic<int64_t> reserved{-1};
  // How far the next renewal reaches past its put. Guarded by `mutex`.
  int64_t reserveStep = 0;
  // Ranges [first, second) of positions the reader passes over without a
  // word, line or no line: puts answered as failed after their line was
  // written, and positions start-up skipped because they may have been
  // given out before a power cut took their lines. Never adjacent (adjacent
  // ranges are joined). Guarded by `mutex`.
  std::map<int64_t, int64_t> passedOver;
  // Directory entries a put depended on (the queue's own in data/, a new
  // segment's in the queue's directory) and not yet known durable, each
  // with the position of the latest put that made one in it: every put
  // waits for them until a sync of them has worked. Under "always"; guarded
  // by `mutex`.
  std::vector<std::pair<std::string, int64_t>> unsyncedDirectories;

  // Everything below is guarded by `mutex`.
  // Messages handed out under a lease and not settled yet; null until the
  // first leased get, so a queue without leases pays nothing.
  std::unique_ptr<Leases> leases;
  // Set (for good) once `leases` is made, so that see looks at them, under
  // the lock, only for queues that use leases.
  std::atomic<bool> leasesUsed{false};
  bool removed = false;       // deleted: look the name up again
  FileHandle writeHandle = 0;  // segment writeSegment, open for appending
  int32_t writeSegment = 0;
  FileHandle readHandle = 0;   // segment readSegment, open for reading
  // Byte offset in segment readSegment where reading for getPosition goes
  // on; -1 while unknown (after a restart, until looked up). Kept while the
  // file is closed, so reopening costs one open, not a pass over the lines.
  int32_t readSegment = 0;
  int64_t readOffset = -1;
  bool searching = false;  // the reader's place is being looked up
  // Segments written since the last periodic sync; `syncNoted` once the
  // record is on the sync's list.
  std::vector<int32_t> unsyncedSegments;
  bool syncNoted = false;
  std::vector<ParkedRequest> parked;

  // Links of the open-files list, guarded by that list's own lock.
  QueueRecord* newer = nullptr;
  QueueRecord* older = nullptr;
  bool listed = false;
  // Set by every use of the queue's files, cleared by the open-files sweep.
  std::atomic<bool> usedSinceSweep{false};
};

// Adds [from, to) to the record's positions passed over, joined with the
// ranges it touches. Call with the record's lock held (or before anyone
// else sees the record).
inline void PassOver(QueueRecord& record, int64_t from, int64_t to) {
  if (from >= to) return;
  auto& ranges = record.passedOver;
  auto next = ranges.upper_bound(from);
  if (next != ranges.begin()) {
    auto before = std::prev(next);
    if (before->second >= from) {
      from = before->first;
      to = std::max(to, before->second);
      ranges.erase(before);
    }
  }
  while (next != ranges.end() && next->first <= to) {
    to = std::max(to, next->second);
    next = ranges.erase(next);
  }
  ranges.emplace(from, to);
}

class QueueIndex {
 public:
  // The queue's record, or null when there is none. Cannot fail.
  std::shared_ptr<QueueRecord> Find(std::string_view name) const;

  // The queue's record, made (with the given positions and the directory
  // path formed once) when there is none yet. Null when the name would
  // overlap another queue's keys in the state file: "a" while "a.b" is a
  // queue, or "a.b" while "a" is. *created tells whether it was made here.
  std::shared_ptr<QueueRecord> FindOrCreate(const QueueName& name, const std::string& runDir,
                                            int64_t put, int64_t get, bool* created);

  // Whether a queue of this name could exist beside the others (no overlap
  // as above). Cannot fail.
  bool Fits(std::string_view name) const;

  // Forgets the record, if the index still holds this very one.
  void Remove(const QueueRecord& record);

  // Every record, for the state writer and start-up; the caller reads their
  // atomics. Cannot fail (an allocation failure aside).
  std::vector<std::shared_ptr<QueueRecord>> All() const;

  size_t Size() const;

  // Marks a change that the state file must show (a position moved, a
  // queue made or removed). Called after the change is made; a flag rather
  // than a counter, so that while it stands a request only reads it and
  // the threads do not pass its cache line to and fro.
  //
  // Sequentially consistent, as the positions are: a request that finds
  // the flag still set comes before the writer's TakeChanged, so the
  // snapshot the writer takes next shows its change.
  void NoteChange() {
    if (!changed_.load()) changed_.store(true);
  }
  // Whether anything changed since the last call; clears the mark. The
  // state writer calls it before it takes its snapshot.
  bool TakeChanged() const { return changed_.exchange(false); }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  bool FitsLocked(std::string_view name) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<QueueRecord>, NameHash, std::equal_to<>> records_;
  // For each dotted prefix of a queue name, how many queues nest below it.
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> nested_;
  mutable std::atomic<bool> changed_{false};
};

}  // namespace qs
