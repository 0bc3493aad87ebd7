#include "queue/engine.h"

#include <sys/stat.h>

#include <cerrno>

#include <utility>

#include "http/path_params.h"
#include "queue/layout.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/key_value_table.h"
#include "support/texts.h"

namespace qs {

QueueEngine::QueueEngine(std::string runDirectory, KeyValueTable& state)
    : runDirectory_(std::move(runDirectory)),
      state_(state),
      globalLock_(CreateLock()) {}

LockHandle QueueEngine::LookUpQueueLock(std::string_view name, const std::string& lockKey,
                                        bool makeDirectory) {
  auto it = queueLocks_.find(name);
  LockHandle h = it == queueLocks_.end() ? 0 : it->second;
  // A lock entry naming our lock means the name was checked and is in use;
  // anything else (first use in this run, or the queue was deleted since)
  // checks the name against the table before the queue comes into being.
  if (h != 0 && state_.ReadInt32(lockKey) == h) return h;
  if (!NameFitsStateTable(state_, name)) return 0;
  if (h == 0) {
    h = CreateLock();
    queueLocks_.emplace(std::string(name), h);
  }
  state_.StoreInt32(lockKey, h);
  if (makeDirectory) MakeDirectoryTree(QueueDirectory(runDirectory_, name));
  return h;
}

LockHandle QueueEngine::AcquireQueueLock(std::string_view name, bool makeDirectory) {
  if (!IsUsableQueueName(name)) return 0;
  const std::string lockKey = StateKey(StateKind::kLock, name);
  for (;;) {
    EnterLock(globalLock_);
    LockHandle h = LookUpQueueLock(name, lockKey, makeDirectory);
    LeaveLock(globalLock_);
    if (h == 0) return 0;
    EnterLock(h);
    // A deletion that ran while we waited removed the queue's entries; look
    // again, so the name is checked anew before the queue is made again.
    if (state_.ReadInt32(lockKey) == h) return h;
    LeaveLock(h);
  }
}

namespace {

// Opens segment `index` of the queue and places the handle: at the end for
// the writer, at the start for the reader.
FileHandle OpenSegment(const std::string& runDir, std::string_view name,
                       int64_t index, bool atEnd) {
  FileHandle h = OpenFile(SegmentPath(runDir, name, index));
  if (atEnd) {
    SeekToEnd(h);
  } else {
    SeekToStart(h);
  }
  return h;
}

}  // namespace

std::string QueueEngine::EnqueueNow(std::string_view name, std::string_view data) {
  const std::string line = ReplaceText(data, "\r\n", "<br />");
  int64_t p = 0;
  FileHandle w = 0;
  bool ok = false;

  LockHandle q = AcquireQueueLock(name, /*makeDirectory=*/true);
  if (q != 0) {
    const std::string putKey = StateKey(StateKind::kPutPosition, name);
    const std::string writeKey = StateKey(StateKind::kWriteHandle, name);
    p = state_.ReadInt64(putKey);
    state_.StoreInt64(putKey, AdvancePosition(p));
    w = state_.ReadInt32(writeKey);
    if (w == 0) {
      MakeDirectoryTree(QueueDirectory(runDirectory_, name));
      w = OpenSegment(runDirectory_, name, SegmentIndex(p), /*atEnd=*/true);
      state_.StoreInt32(writeKey, w);
    }
    if (SegmentOffset(p) == 0) {
      if (w > 0) CloseFile(w);
      w = OpenSegment(runDirectory_, name, SegmentIndex(p), /*atEnd=*/true);
      state_.StoreInt32(writeKey, w);
    }
    std::string stored = line;
    stored += '|';
    stored += std::to_string(p);
    ok = InsertLine(w, stored);
    // A line that was not written must not use up its position: otherwise
    // every later line of the segment would be read one position early.
    if (!ok) state_.StoreInt64(putKey, p);
    LeaveLock(q);
  }

  KeyValueTable answer;
  answer.StoreText("time", MakeTimestamp());
  answer.StoreInt64("putpos", p);
  answer.StoreInt64("state", ok ? 1 : 0);
  answer.StoreInt32("File", w);
  answer.StoreText("msg", ok ? texts::kPutOk : texts::kPutFailed);
  return answer.ToJsonText();
}

namespace {

// The answer of a get that hands out nothing: no "time", no "File".
std::string NothingHandedOut(int64_t getPosition, std::string_view msg) {
  KeyValueTable answer;
  answer.StoreInt32("state", 0);
  answer.StoreInt32("pos", static_cast<int32_t>(getPosition));
  answer.StoreInt32("Filenumber", 0);
  answer.StoreText("data", "");
  answer.StoreText("msg", msg);
  return answer.ToJsonText();
}

}  // namespace

std::string QueueEngine::DequeueNow(std::string_view name) {
  LockHandle q = AcquireQueueLock(name, /*makeDirectory=*/false);
  if (q == 0) return NothingHandedOut(0, texts::kBadQueueName);

  const std::string getKey = StateKey(StateKind::kGetPosition, name);
  const int64_t putPos = state_.ReadInt64(StateKey(StateKind::kPutPosition, name));
  const int64_t g = state_.ReadInt64(getKey);
  if (putPos <= g) {
    LeaveLock(q);
    return NothingHandedOut(g, texts::kGetEmpty);
  }

  state_.StoreInt64(getKey, AdvancePosition(g));
  const std::string readKey = StateKey(StateKind::kReadHandle, name);
  int32_t m = 0;
  FileHandle r = state_.ReadInt32(readKey);
  if (r == 0) {
    // First read of this run: reopen where the reader stood.
    MakeDirectoryTree(QueueDirectory(runDirectory_, name));
    m = SegmentIndex(g);
    r = OpenSegment(runDirectory_, name, m, /*atEnd=*/false);
    for (int32_t i = 0; i < SegmentOffset(g); ++i) ReadLine(r);
    state_.StoreInt32(readKey, r);
  }
  if (SegmentOffset(g) == 0) {
    // Entering a new segment: the previous one is finished and goes.
    m = SegmentIndex(g);
    if (r > 0) {
      CloseFile(r);
      if (m > 0) RemoveFile(SegmentPath(runDirectory_, name, int64_t{m} - 1));
    }
    r = OpenSegment(runDirectory_, name, m, /*atEnd=*/false);
    state_.StoreInt32(readKey, r);
  }
  std::string line = ReadLine(r);
  LeaveLock(q);

  const bool missing = line.empty();
  KeyValueTable answer;
  answer.StoreText("time", MakeTimestamp());
  answer.StoreInt32("state", missing ? 2 : 1);
  answer.StoreInt32("pos", static_cast<int32_t>(g));
  answer.StoreInt32("Filenumber", m);
  answer.StoreText("data", line);
  if (missing) {
    answer.StoreText("msg", texts::kGetSourceError);
  } else {
    std::string msg(texts::kGetOk);
    msg += '0';  // contact number: a neutral placeholder
    answer.StoreText("msg", msg);
  }
  answer.StoreInt32("File", r);
  return answer.ToJsonText();
}

std::string QueueEngine::QueueStatusNow(std::string_view name) {
  KeyValueTable answer;
  int64_t putPos = 0;
  int64_t getPos = 0;
  bool usable = IsUsableQueueName(name);
  if (usable) {
    putPos = state_.ReadInt64(StateKey(StateKind::kPutPosition, name));
    getPos = state_.ReadInt64(StateKey(StateKind::kGetPosition, name));
    // A position stored under the name shows it is a queue of its own; only
    // a name with none can be one that overlaps another queue's keys.
    if (putPos == 0 && getPos == 0) usable = NameFitsStateTable(state_, name);
  }
  answer.StoreInt64("putpos", putPos);
  answer.StoreInt64("getpos", getPos);
  answer.StoreText("time", MakeTimestamp());
  if (!usable) {
    answer.StoreInt32("state", 0);
    answer.StoreText("msg", texts::kBadQueueName);
  }
  return answer.ToJsonText();
}

std::string QueueEngine::DeleteQueueNow(std::string_view name) {
  FileHandle w = 0;
  FileHandle r = 0;
  bool ok = false;
  LockHandle h = AcquireQueueLock(name, /*makeDirectory=*/true);
  if (h != 0) {
    const std::string writeKey = StateKey(StateKind::kWriteHandle, name);
    const std::string readKey = StateKey(StateKind::kReadHandle, name);
    w = state_.ReadInt32(writeKey);
    r = state_.ReadInt32(readKey);
    CloseFile(w);
    CloseFile(r);
    // A directory that is not there (a name only ever read from) counts as
    // removed: the queue is gone either way.
    const std::string dir = QueueDirectory(runDirectory_, name);
    struct stat st;
    ok = RemoveDirectoryTree(dir) || (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT);
    if (ok) {
      // Removed before the lock is left, so an operation waiting on it
      // starts from a clean queue and can leave no file open that no entry
      // names.
      state_.RemoveKey(writeKey);
      state_.RemoveKey(readKey);
      state_.RemoveKey(StateKey(StateKind::kGetPosition, name));
      state_.RemoveKey(StateKey(StateKind::kPutPosition, name));
      state_.RemoveKey(StateKey(StateKind::kLock, name));
    } else {
      // The handles are closed: forget them, so the next put or get opens
      // its file again instead of failing on a closed handle.
      state_.RemoveKey(writeKey);
      state_.RemoveKey(readKey);
    }
    LeaveLock(h);
  }

  KeyValueTable answer;
  answer.StoreInt32("File", w);
  answer.StoreInt32("File2", r);
  answer.StoreText("time", MakeTimestamp());
  answer.StoreInt32("state", ok ? 1 : 0);
  answer.StoreText("msg", ok ? texts::kDeleteOk : texts::kDeleteFailed);
  return answer.ToJsonText();
}

}  // namespace qs
