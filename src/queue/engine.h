// The queue engine: put, get, see and del on named queues stored as segment
// files, with positions, open files and locks kept in the shared state
// table.
//
// Locking: a global lock guards only the lookup and creation of a queue's
// lock; one reentrant lock per queue name (kept for the whole run, also
// across deletions) serialises all position, handle and file work of that
// queue. No thread ever holds the global lock and a queue lock together, and
// no operation holds two queue locks. Answers are built after the queue lock
// is left. QueueStatus takes no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "queue/queue_operations.h"
#include "support/locks.h"
#include "support/reply.h"

namespace qs {

class KeyValueTable;

class QueueEngine : public QueueOperations {
 public:
  // Makes the global lock. `state` must outlive the engine; `runDirectory`
  // has no trailing "/".
  QueueEngine(std::string runDirectory, KeyValueTable& state);

  // Appends data (CR LF pairs turned into "<br />") to the queue. Answer:
  // {"time","putpos","state","File","msg"}; "state" 1 and "入队成功" when the
  // line was written. A failed write leaves no partial line and does not use
  // up the position. A refused name answers "state" 0, "入队失败".
  std::string EnqueueNow(std::string_view name, std::string_view data);

  // Hands out the oldest message not yet taken. Answer with a message due:
  // {"time","state","pos","Filenumber","data","msg","File"}, "state" 1, or 2
  // with "源数据出错" when the stored line is missing. Nothing due:
  // {"state":0,"pos","Filenumber":0,"data":"","msg":"队列中没有数据了"}.
  // A refused name: the same shape with "msg" "队列名无效".
  std::string DequeueNow(std::string_view name);

  // {"putpos","getpos","time"}; touches nothing. A refused name adds
  // "state" 0 and "msg" "队列名无效" after those three, with both positions 0.
  std::string QueueStatusNow(std::string_view name);

  // Closes the queue's files, removes its directory and, when that worked,
  // its state entries. {"File","File2","time","state","msg"}; a refused name
  // answers "state" 0, "删除失败" and touches nothing.
  std::string DeleteQueueNow(std::string_view name);

  // The operations for the dispatcher: each sends the answer of its
  // ...Now counterpart.
  void Enqueue(std::string_view name, std::string_view data, Reply reply) override {
    reply.Send(EnqueueNow(name, data));
  }
  void Dequeue(std::string_view name, Reply reply) override { reply.Send(DequeueNow(name)); }
  void QueueStatus(std::string_view name, Reply reply) override {
    reply.Send(QueueStatusNow(name));
  }
  void DeleteQueue(std::string_view name, Reply reply) override {
    reply.Send(DeleteQueueNow(name));
  }

  // Finds or makes the queue's lock and enters it. With makeDirectory, a
  // queue whose lock entry is new gets its directory. Returns the held lock,
  // or 0 (nothing held, nothing touched) when the name is refused.
  LockHandle AcquireQueueLock(std::string_view name, bool makeDirectory);

 private:
  // Under the global lock: the queue's lock, its state entry (lockKey)
  // restored and the name checked when the entry is missing. 0 when refused.
  LockHandle LookUpQueueLock(std::string_view name, const std::string& lockKey,
                             bool makeDirectory);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  const std::string runDirectory_;
  KeyValueTable& state_;
  const LockHandle globalLock_;
  // One lock per name for the whole run; guarded by globalLock_.
  std::unordered_map<std::string, LockHandle, NameHash, std::equal_to<>> queueLocks_;
};

}  // namespace qs
