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
#include <map>
#include <unordered_map>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "queue/open_segments.h"
#include "queue/queue_index.h"
#include "queue/queue_operations.h"
#include "queue/waiting_gets.h"

namespace qs {

class DiskSync;
class FreeSpaceGuard;
class Journal;

// The longest lease (and release delay) a client may ask for: 12 hours.
inline constexpr int kMaxLeaseSeconds = 43200;

// The most messages one batch put may carry. Below a segment's capacity, so
// a batch touches at most two segment files.
inline constexpr std::size_t kMaxBatchMessages = 10000;

struct EngineOptions {
  std::size_t maxOpenFiles = 256;  // segment files kept open at once
  DiskSync* sync = nullptr;        // null: nothing is synced
  // Null: taken positions are not journaled. Shared, because a get's answer
  // may go out (and be journaled) after the engine is gone.
  std::shared_ptr<Journal> journal;
  // Leased deliveries: a message due again whose delivery count has reached
  // this moves to its queue's dead-letter queue (0: never).
  uint32_t maxDeliveries = 0;
  // Messages under a lease (or due again) per queue at most.
  std::size_t maxInFlight = 10000;
  // Messages waiting per queue at most: a put past it is refused with
  // "队列已满" and stores nothing (0: no cap).
  uint64_t maxQueueMessages = 0;
  // While the data's file system runs low on space, puts are refused with
  // "磁盘空间不足" and store nothing (null: never). Must outlive the engine.
  FreeSpaceGuard* freeSpace = nullptr;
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

  // A put of many messages at once: `body` is a sequence of netstrings, one
  // message each (at most kMaxBatchMessages), every message stored as
  // EnqueueBody stores it, at consecutive positions in the body's order, in
  // one write per segment file touched. All or nothing: a body that is not
  // exactly such a sequence ("批量消息格式错误"), an empty one ("批量消息为空"),
  // too many messages ("批量消息过多"), a message whose line would be too long
  // or a refused name ("入队失败"), a batch that would take the queue past
  // `maxQueueMessages` ("队列已满"), or a write that fails (what the batch
  // had written is cut back) stores nothing and uses up no position.
  // Answer: the put's, {"time","putpos","state","File","msg"}, with
  // "putpos" the first message's position, then "lastpos" (the last one's)
  // and "count"; a refusal has "state" 0, "count" 0 and "lastpos" equal to
  // "putpos". Under "always" answered once every line is on disk (one sync
  // for the whole batch).
  void EnqueueBatch(std::string_view name, std::string_view body, Reply reply) override;

  // A get that, on an empty queue, waits up to `waitSeconds` for a put
  // (oldest waiter first) before it answers as an empty queue. A waiter
  // holds no thread; one whose client has gone takes nothing.
  void DequeueWaiting(std::string_view name, int waitSeconds, Reply reply) override;

  // A get under a lease: the answer of a get with "receipt", "deliveries"
  // and "deadline" added at its end. A message due again (its lease ran
  // out, or it was released) comes before any never handed out, the lowest
  // position first. Past `maxInFlight` unsettled messages it answers as an
  // empty queue, with "在途消息已达上限".
  void DequeueLeased(std::string_view name, int leaseSeconds, int waitSeconds,
                     Reply reply) override;

  // A get of up to `count` messages in one step under the queue's lock, in
  // order, messages due again first: {"time","state","count","messages",
  // "msg"}, "messages" holding {"pos","data"} for each (with "receipt",
  // "deliveries" and "deadline" under a lease), "state" 1 and a single
  // get's "msg" when any came. It stops before a message a single get
  // would answer with "state" 2 (the next get answers for it); when that is
  // the first, the answer has "state" 2, "源数据出错" and no messages, and
  // the position is used up or kept as for a single get. Nothing due, a
  // refused name, count or lease, or the in-flight cap reached: "state" 0
  // with the reason and no messages. It stops early once the messages hold
  // kMaxViewRangeBytes of data (the first is always whole). A wait waits as
  // a single get's does, and takes up to `count` of what is there then.
  void DequeueBatch(std::string_view name, int count, int leaseSeconds, int waitSeconds,
                    Reply reply) override;
  static constexpr int kMaxBatchCount = 1000;
  // {"time","state","pos","msg"} ("deadline" too for Touch): "state" 1 when
  // done; 0 with the reason for a receipt that is malformed, unknown, of an
  // earlier delivery, or of a message settled otherwise, and for a queue
  // that does not exist. Acknowledging twice answers 1 both times. Under
  // "always" an acknowledgement is answered once it is on disk.
  void Acknowledge(std::string_view name, std::string_view receipt, Reply reply) override;
  void Release(std::string_view name, std::string_view receipt, int delaySeconds,
               Reply reply) override;
  void Touch(std::string_view name, std::string_view receipt, int leaseSeconds,
             Reply reply) override;

  // The queue that a queue's messages move to once they reached the most
  // deliveries: NAME:dead. Such names are refused to clients' puts while
  // dead letters are kept.
  static std::string DeadLetterQueueName(std::string_view name);
  static bool IsDeadLetterQueueName(std::string_view name);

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

  // Leased deliveries so far, for metrics.
  struct DeliveryCounts {
    uint64_t redelivered = 0;   // handed out again after a lease ran out or a release
    uint64_t expired = 0;       // leases that ran out
    uint64_t acknowledged = 0;
    uint64_t deadLettered = 0;  // moved to a dead-letter queue
  };
  DeliveryCounts Deliveries() const;
  // Messages under a lease right now, over every queue (locks each queue).
  std::size_t InFlightCount() const;

 private:
  // The answer of a get, and the position it handed out (-1: none).
  struct Taken {
    std::string answer;
    int64_t position = -1;  // handed out
    bool usedUp = false;    // a missing line's position was used up
    bool nothingDue = false;  // the empty answer: no message to hand out
    int64_t lineStart = -1;   // where the line handed out starts in its segment
    // Nothing is left to record once the answer is out (a leased delivery,
    // or a message taken again whose taking is journaled already).
    bool recorded = false;
    bool inFlightFull = false;  // nothing due: the in-flight cap is reached
    // A step of a batch: the data handed out (the answer stays empty), and
    // its lease.
    std::string data{};
    std::optional<Receipt> receipt{};
    // A batch get's messages, in order, as its steps gave them.
    struct Item {
      int64_t position;
      std::string data;
      std::optional<Receipt> receipt;
      bool recorded;
    };
    bool batch = false;
    int leaseSeconds = 0;
    std::vector<Item> items{};
  };
  // How a get's step hands out its message: as a single get's answer; as the
  // first of a batch (the data alone, any failure as for a single get); or
  // as a later one of a batch, which stops before a missing line instead of
  // using its position up.
  enum class Step { kSingle, kFirstOfBatch, kRestOfBatch };
  // `leased`: the message handed out goes under a lease, which keeps it,
  // instead of in flight until its answer is out.
  Taken DequeueLocked(QueueRecord& record, bool leased = false, Step step = Step::kSingle);
  // A get's work under the queue's lock: a message due again first, then
  // the next one (leaseSeconds 0: a plain get).
  Taken TakeLocked(QueueRecord& record, int leaseSeconds, Step step = Step::kSingle);
  // Hands out the lowest message due again, if any can be.
  bool TakeDueLocked(QueueRecord& record, int leaseSeconds, Taken* taken, Step step);
  // A batch get's work under the queue's lock: up to `count` steps.
  Taken TakeBatchLocked(QueueRecord& record, int leaseSeconds, int count);
  // A get's work for a get of one (count 0) or a batch.
  Taken TakeFor(QueueRecord& record, int leaseSeconds, int count) {
    return count > 0 ? TakeBatchLocked(record, leaseSeconds, count)
                     : TakeLocked(record, leaseSeconds);
  }
  // The answer of a get that hands out nothing, in the shape of a get of
  // one (count 0) or of a batch.
  static std::string NothingFor(int count, int64_t getPosition, std::string_view msg);
  // A batch get's answer: its messages, or none and `msg`.
  static std::string BatchAnswer(int state, const std::vector<Taken::Item>& items,
                                 std::string_view msg, int leaseSeconds);
  void Get(std::string_view name, int leaseSeconds, Reply reply, int count = 0);
  void WaitFor(std::string_view name, int waitSeconds, int leaseSeconds, Reply reply,
               int count = 0);
  // Whether a get of the record would find a message now.
  static bool HasMessage(const QueueRecord& record);
  // Whether segment `segment` may go: no unsettled message lies in it.
  static bool SegmentSettled(const QueueRecord& record, int64_t segment);
  // Removes a finished segment below the reader's once its last unsettled
  // message has settled.
  void RemoveSettledSegment(QueueRecord& record, int64_t position);
  // Wakes the lease clock at `when` for the record (its lock held).
  void WakeAt(QueueRecord& record, int64_t when);
  // A message due again that has had its most deliveries goes to the
  // dead-letter queue instead (its lock held). True when it was set aside.
  bool SetAsideIfSpent(QueueRecord& record, int64_t position);
  void ClockLoop();
  // Leases of the record that ran out, and delays that ended: due again.
  void CatchUp(const std::shared_ptr<QueueRecord>& record);
  // Moves the message at `position` to the dead-letter queue, off the
  // request threads.
  void MoveToDeadLetters(const std::shared_ptr<QueueRecord>& record, int64_t position);
  // The receipt work shared by ack, release and touch: finds the entry the
  // receipt names under the queue's lock and runs `act` on it, or answers
  // why not.
  enum class ReceiptAct { kAcknowledge, kRelease, kTouch };
  void OnReceipt(std::string_view name, std::string_view receipt, ReceiptAct act, int seconds,
                 Reply reply);
  // Whether the disk has room for a put that is about to write `bytes`
  // (every line of it, with their positions and line ends), by the
  // free-disk guard: false means refuse it with "磁盘空间不足" before
  // anything is written. Counts the bytes when it says yes.
  bool DiskHasRoomFor(uint64_t bytes);
  // Stores one line (the message in its stored form) and answers the put.
  void EnqueueLine(std::string_view name, const std::string& line, Reply reply);
  // Why `count` more messages may not go into the record now (its lock
  // held, `putPosition` its put position), or the empty text when they
  // may: every check a batch makes before anything is written.
  std::string_view BatchRefusalLocked(const QueueRecord& record, int64_t putPosition,
                                      int64_t count) const;
  // Stores lines (`encoded`, line i ending at ends[i]) at consecutive
  // positions, all or none, and answers the put: a single put's answer, or
  // with `batch` a batch's (with "lastpos" and "count").
  void EnqueueLines(std::string_view name, std::string_view encoded,
                    std::span<const std::size_t> ends, bool batch, Reply reply);
  // Sends a get's answer; a message handed out is journaled once its
  // answer has gone out.
  void SendTaken(const std::shared_ptr<QueueRecord>& record, Taken taken, Reply reply);
  // Once a get's answer has gone out (`written`) or could not: its
  // positions (`runs`) are no longer in flight, and those written are
  // journaled as taken. Takes the record's lock.
  static void SettleAnswered(QueueRecord& record, Journal& journal,
                             std::span<const PositionRanges::Range> runs, bool written);
  // The same for a batch: its messages are journaled as runs of positions.
  void SendBatch(const std::shared_ptr<QueueRecord>& record, Taken batch, Reply reply);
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
  void SearchThenServe(std::shared_ptr<QueueRecord> record, Reply reply, int leaseSeconds,
                       int count);
  void Serve(QueueRecord& record, ParkedRequest request);
  // Hands messages of the record to its waiting gets, oldest first, while
  // there are both.
  void ServeWaiters(const std::shared_ptr<QueueRecord>& record);
  // Gives a waiter whose wait ended without a message the empty answer.
  void EndWait(const std::string& name, int count, Reply reply);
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
  const uint32_t maxDeliveries_;
  const std::size_t maxInFlight_;
  const uint64_t maxQueueMessages_;
  FreeSpaceGuard* const freeSpace_;
  WaitingGets waiting_;

  // The lease clock: when to look at which queue's leases.
  std::mutex clockMutex_;
  std::condition_variable clockChanged_;
  std::multimap<int64_t, std::weak_ptr<QueueRecord>> wakeups_;
  bool clockStopping_ = false;
  std::thread clockThread_;
  std::atomic<uint64_t> redelivered_{0};
  std::atomic<uint64_t> expired_{0};
  std::atomic<uint64_t> acknowledged_{0};
  std::atomic<uint64_t> deadLettered_{0};

  void Count(Operation operation, Outcome outcome, uint64_t times = 1) {
    answered_[operation][outcome].fetch_add(times, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> answered_[kOperations][kOutcomes] = {};

  std::mutex workMutex_;
  std::condition_variable workReady_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qs
