// Keeps a copy of the state table on disk so queue positions survive a
// restart: the state file conf/队列记忆.txt holds the compact JSON of the
// whole table, rewritten once a second and once more at a graceful stop.
#pragma once

#include <string>
#include <thread>

#include "support/clock.h"

namespace qs {

class KeyValueTable;

// Loads the state file into `state` (text up to the first NUL byte). A
// missing, empty, unreadable or non-object file counts as no saved state
// and leaves the table empty. Then drops the entries that name locks and
// open files of the process that wrote it, keeping the positions.
void LoadStateFile(const std::string& runDir, KeyValueTable& state);

// Replaces the state file with the table's JSON so that a crash at any
// moment leaves either the old or the new file whole. False on failure (the
// old file stays).
bool WriteStateFile(const std::string& runDir, const KeyValueTable& state);

// Start-up repair after a crash, when the saved positions may lag the
// segment files by up to a second. For every queue directory under data/:
// a torn last line (no line end) is cut off; the put position is raised to
// one past the position in the last line of the newest segment, so no
// position is handed out twice; the get position is raised to the first
// position of the oldest segment still on disk, so it never points into a
// removed file; with no segment at all, nothing is waiting. Positions only
// ever move forward. Returns the number of queues whose positions changed.
int ReconcileWithSegments(const std::string& runDir, KeyValueTable& state);

// The persistence thread: writes the state file at once and then once a
// second until stopped.
class StatePersister {
 public:
  StatePersister(std::string runDir, const KeyValueTable& state);
  ~StatePersister();  // Stop()
  StatePersister(const StatePersister&) = delete;
  StatePersister& operator=(const StatePersister&) = delete;

  // Starts the thread. Does nothing if it runs already.
  void Start();

  // Ends the thread, waits for it, and writes the file one last time (also
  // when it was never started). Safe to call more than once; only the first
  // call writes.
  void Stop();

 private:
  void Loop();

  const std::string runDir_;
  const KeyValueTable& state_;
  StopSignal stop_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace qs
