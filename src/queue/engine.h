// The queue engine: put, get, see and del on named queues stored as segment
// files. Each queue is one record in the QueueIndex; the record's lock
// serialises the queue's position, file and reader work and is held only for
// short steps, never across network I/O. Answers are built after it is left.
//
// Unknown names create nothing: a get, see or del of a name that is not a
// queue leaves no record, lock, entry or directory behind. Segment files are
// opened on demand under a cap (OpenSegments). A get or put that cannot do
// its file work answers its failure and uses up no position. A get hands
// out a line only as the position its "|position" suffix names.
//
// The one piece of long disk work, the reader finding its place in a
// segment after a restart, runs on the engine's own worker thread while the
// queue's other gets and dels wait parked; no request thread blocks on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "queue/open_segments.h"
#include "queue/queue_index.h"
#include "queue/queue_operations.h"
#include "queue/waiting_gets.h"

namespace qs {

class DiskSync;
class Journal;

struct EngineOptions {
  std::size_t maxOpenFiles = 256;  // segment files kept open at once
  DiskSync* sync = nullptr;        // null: nothing is synced
  // Null: taken positions are not journaled. Shared, because a get's answer
  // may go out (and be journaled) after the engine is gone.
  std::shared_ptr<Journal> journal;
};

class QueueEngine : public QueueOperations {
 public:
  // `index` and `options.sync` must outlive the engine;
  // `runDirectory` has no trailing "/".
  QueueEngine(std::string runDirectory, QueueIndex& index, EngineOptions options = {});
  ~QueueEngine() override;  // Shutdown(), then closes every open file.
  QueueEngine(const QueueEngine&) = delete;
  QueueEngine& operator=(const QueueEngine&) = delete;

  // Appends data (CR LF pairs turned into "<br />") to the queue. Answer:
  // {"time","putpos","state","File","msg"}; "state" 1 and "入队成功" when the
  // line was written (under the sync policy "always": and is on disk). A
  // refused name, or a failed write, answers "state" 0 and "入队失败", leaves
  // no partial line and uses up no position.
  void Enqueue(std::string_view name, std::string_view data, Reply reply) override;

  // Hands out the oldest message not yet taken. Answer with a message due:
  // {"time","state","pos","Filenumber","data","msg","File"}, "state" 1; or
  // "state" 2 with "源数据出错" and empty data when the line of that position
  // is missing (the position is used up), or when the segment could not be
  // opened or read (the position stays, so a retry hands out the message).
  // Nothing due: {"state":0,"pos","Filenumber":0,"data":"","msg":"队列中没有数据了"}.
  // A refused name: the same shape with "msg" "队列名无效".
  void Dequeue(std::string_view name, Reply reply) override;

  // A put whose message is a request body, kept byte for byte: stored as
  // one line, "=" followed by the bytes with "\\", CR, LF and the other
  // control bytes escaped ("\\\\", "\\r", "\\n", "\\xHH"), so it stays one
  // line and cannot be taken for a message from a path (whose data can
  // never begin with "="). A get gives back the bytes unescaped.
  void EnqueueBody(std::string_view name, std::string_view body, Reply reply) override;

  // A get that, on an empty queue, waits up to `waitSeconds` for a put
  // (oldest waiter first) before it answers as an empty queue. A waiter
  // holds no thread; one whose client has gone takes nothing.
  void DequeueWaiting(std::string_view name, int waitSeconds, Reply reply) override;

  // {"putpos","getpos","time"}; touches nothing. A refused name adds
  // "state" 0 and "msg" "队列名无效" after those three, with both positions 0.
  void QueueStatus(std::string_view name, Reply reply) override;

  // Closes the queue's files, removes its directory and, when that worked,
  // forgets the queue (under "always", answered once that is on disk). {"File","File2","time","state","msg"}; a refused name
  // answers "state" 0, "删除失败" and touches nothing.
  void DeleteQueue(std::string_view name, Reply reply) override;

  // A look at the message at `position`, or at up to `count` messages from
  // it on, without taking them: answers as queue/view.h says. Moves no
  // position, keeps no file open, writes nothing.
  void View(std::string_view name, int64_t position, int count, Reply reply) override;

  // The same operations, waiting for the answer (for tests and tools).
  std::string EnqueueNow(std::string_view name, std::string_view data);
  std::string DequeueNow(std::string_view name);
  std::string QueueStatusNow(std::string_view name);
  std::string DeleteQueueNow(std::string_view name);

  // Finishes the deferred work (parked requests are answered) and stops the
  // worker thread; later requests needing it are served on the caller's
  // thread. Safe to call more than once.
  void Shutdown();

  std::size_t OpenFileCount() const { return openSegments_.OpenCount(); }

  // Answers every waiting get at once with the empty answer, and every
  // later one without waiting (for a graceful stop). Safe to call more than
  // once.
  void ReleaseWaiters();

  // Gets waiting right now.
  std::size_t WaiterCount() const { return waiting_.Count(); }

  // Requests answered so far, by operation and outcome, for metrics.
  enum Operation { kPut, kGet, kSee, kDel, kOperations };
  enum Outcome {
    kOk,        // put stored, see answered, del done, get handed out a message
    kEmpty,     // get: nothing waiting
    kMissing,   // get: the line of the position is missing (state 2, used up)
    kFailed,    // put/del not done, get could not read (state 2, position kept)
    kRefused,   // a name that cannot be a queue
    kOutcomes
  };
  uint64_t Answered(Operation operation, Outcome outcome) const {
    return answered_[operation][outcome].load(std::memory_order_relaxed);
  }
  std::size_t OpenFileCap() const { return openSegments_.Cap(); }

 private:
  // The answer of a get, and the position it handed out (-1: none).
  struct Taken {
    std::string answer;
    int64_t position = -1;  // handed out
    bool usedUp = false;    // a missing line's position was used up
    bool nothingDue = false;  // the empty answer: no message to hand out
  };
  Taken DequeueLocked(QueueRecord& record);
  // Stores one line (the message in its stored form) and answers the put.
  void EnqueueLine(std::string_view name, const std::string& line, Reply reply);
  // Sends a get's answer; a message handed out is journaled once its
  // answer has gone out.
  void SendTaken(const std::shared_ptr<QueueRecord>& record, Taken taken, Reply reply);
  std::string DeleteLocked(QueueRecord& record, bool* removed);
  // Sends a del's answer, under "always" once the removal is on disk.
  void SendDeleted(std::string answer, bool removed, Reply reply);
  void DeleteUnknown(std::string_view name, Reply reply);
  // Opens segment `segment` (at `path`) for the record's writer or reader,
  // sharing the other's descriptor when it has the same segment open, and
  // counts it. 0 on failure.
  FileHandle OpenSegmentFile(QueueRecord& record, int32_t segment, const std::string& path,
                             bool forWriter);
  // The checked name of a queue that does not exist yet, or nothing when
  // the name is refused: unusable, or overlapping another queue's keys.
  std::optional<QueueName> NameForNewQueue(std::string_view name) const;
  // The reader's place for getPosition is unknown and lies inside a segment.
  bool NeedsSearch(const QueueRecord& record) const;
  void SearchThenServe(std::shared_ptr<QueueRecord> record, Reply reply);
  void Serve(QueueRecord& record, ParkedRequest request);
  // Hands messages of the record to its waiting gets, oldest first, while
  // there are both.
  void ServeWaiters(const std::shared_ptr<QueueRecord>& record);
  // Gives a waiter whose wait ended without a message the empty answer.
  void EndWait(const std::string& name, Reply reply);
  // The position below which the record's messages may be handed out.
  static int64_t Available(const QueueRecord& record);
  // Runs `work` on the worker thread; false when the engine is shut down.
  bool Defer(std::function<void()> work);
  void WorkerLoop();

  const std::string runDirectory_;
  QueueIndex& index_;
  OpenSegments openSegments_;
  DiskSync* const sync_;
  const std::shared_ptr<Journal> journal_;
  WaitingGets waiting_;

  void Count(Operation operation, Outcome outcome) {
    answered_[operation][outcome].fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> answered_[kOperations][kOutcomes] = {};

  std::mutex workMutex_;
  std::condition_variable workReady_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qs
