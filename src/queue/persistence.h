// Keeps the queues' positions on disk so they survive a restart: start-up
// repair against the segment files, and the thread that rewrites the state
// file once a second (when anything changed) and once more at a graceful
// stop.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "support/clock.h"

namespace qs {

class DiskSync;
class Journal;
class QueueIndex;

// Start-up repair after a crash, when the saved positions may lag the
// segment files by up to a second. For every queue directory under data/:
// a torn last line (no line end) is cut off; the put position is raised to
// one past the position in the last line of the newest segment, so no
// position is handed out twice; the get position is raised to the first
// position of the oldest segment still on disk, so it never points into a
// removed file; with no segment at all, nothing is waiting. Positions only
// ever move forward. Returns the number of queues whose positions changed.
// A directory with segments but no saved positions becomes a queue. A saved
// queue without a directory was deleted: it is forgotten, unless, after a
// power cut, positions past those saved may have been given out
// (QueueRecord::reserved): then its directory is made again, nothing
// waiting. (A queue deleted and made anew after the state was saved is known
// from the journal, which start-up replays first.) The bounds of positions
// given out are dropped when no power cut came since the run before: its
// lines are all on disk then.
int ReconcileWithSegments(const std::string& runDir, QueueIndex& index);

// Removes what deletes left half-removed: the directories a delete moved
// aside before it emptied them (a power cut, a crash or an error stopped
// it). Their queues are gone already. Returns how many could not be
// removed; each is logged.
int RemoveLeftoversOfDeletes(const std::string& runDir);

// After ReconcileWithSegments and Journal::Open: settles the positions that
// may have been given out (by a put's answer or a get's) but whose lines
// are not on disk, because a power cut took them: those below the bound
// the state file or the journal holds (QueueRecord::reserved), and those
// the journal recorded answers for. None of them is given to a new
// message: the put position moves past them, and the reader passes over
// them without a word (the get position moves along when nothing waits
// before them). `journal` records that durably before any put; the bounds
// are used up. Returns the number of queues concerned.
int SettleAnswersOfLostLines(QueueIndex& index, Journal* journal);

// The persistence thread: writes the state file at once and then once a
// second until stopped, skipping a pass when no position has moved since
// the last good write. A failed write is reported on stderr and tried again
// the next second.
class StatePersister {
 public:
  // With `sync`, the segment files and directories it noted are synced
  // after each snapshot and before the file that shows it is written; with
  // `journal`, each write rotates it and removes the files it covers. Both
  // may be null and must outlive the persister.
  StatePersister(std::string runDir, const QueueIndex& index, DiskSync* sync = nullptr,
                 Journal* journal = nullptr);
  ~StatePersister();  // Stop()
  StatePersister(const StatePersister&) = delete;
  StatePersister& operator=(const StatePersister&) = delete;

  // Starts the thread. Does nothing if it runs already.
  void Start();

  // State-file writes tried and failed, their total time, and whether the
  // latest one failed (with its reason). Safe from any thread.
  uint64_t Writes() const { return writes_.load(); }
  uint64_t Failures() const { return failures_.load(); }
  double WriteSeconds() const { return static_cast<double>(writeMicroseconds_.load()) / 1e6; }
  bool Failing() const { return failingNow_.load(); }

  // Ends the thread, waits for it, and writes the file one last time (also
  // when it was never started). Safe to call more than once; only the first
  // call writes.
  void Stop();

 private:
  void Loop();
  // Writes the file when anything changed since the last good write (or
  // always, with `force`); the `final` one, at a graceful stop, without the
  // bounds of positions given out.
  void WriteIfChanged(bool force, bool final = false);

  const std::string runDir_;
  const QueueIndex& index_;
  DiskSync* const sync_;
  Journal* const journal_;
  bool unwritten_ = false;  // a change taken from the index is not in the file yet
  bool everWritten_ = false;
  bool failing_ = false;
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> writeMicroseconds_{0};
  std::atomic<bool> failingNow_{false};
  StopSignal stop_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace qs
