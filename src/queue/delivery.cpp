// Acknowledged delivery: gets under a lease, what a receipt can do (ack,
// release, touch), the lease clock that makes messages due again, and the
// move of a message that had its most deliveries to its dead-letter queue.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "queue/answers.h"
#include "queue/disk_sync.h"
#include "queue/engine.h"
#include "queue/journal.h"
#include "queue/layout.h"
#include "queue/segment_lines.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/reply_capture.h"
#include "support/texts.h"

namespace qs {
namespace {

// Suffix that turns a queue's name into its dead-letter queue's name: "orders" becomes
// "orders:dead".
constexpr std::string_view kDeadLetterSuffix = ":dead";

// A get's answer with the lease's members added at its end.
std::string WithLease(std::string answer, const Receipt& receipt, int leaseSeconds) {
  // Used only when a single get writes its own answer; batch steps carry the Receipt in Taken
  // instead and add no text here.
  return AnswerWriter(std::move(answer))
      .Text("receipt", FormatReceipt(receipt))
      .Number("deliveries", receipt.deliveries)
      .Text("deadline", DeadlineIn(leaseSeconds))
      .Finish();
}

// The answer of an ack, release or touch.
std::string ReceiptAnswer(bool done, int64_t position, std::string_view msg,
                          int leaseSeconds = 0) {
  // The state is 1 when the act was done and 0 when refused; a deadline appears only when
  // leaseSeconds is positive, which only a successful touch passes.
  AnswerWriter answer;
  answer.Text("time", MakeTimestamp()).Number("state", done ? 1 : 0).Number("pos", position);
  if (leaseSeconds > 0) answer.Text("deadline", DeadlineIn(leaseSeconds));
  return answer.Text("msg", msg).Finish();
}

// Segment s holds positions from SegmentStart(s) up to, but not including, SegmentStart(s + 1).
int64_t SegmentStart(int64_t segment) { return segment * SEGMENT_CAPACITY; }

}  // namespace

std::string QueueEngine::DeadLetterQueueName(std::string_view name) {
  return std::string(name) + std::string(kDeadLetterSuffix);
}

// Matches names ending in ":dead" and names with ":dead." inside, such as "orders:dead" and
// "orders:dead.x"; SetAsideIfSpent uses it so a dead-letter queue's messages are never moved on to
// "orders:dead:dead".
bool QueueEngine::IsDeadLetterQueueName(std::string_view name) {
  return name.ends_with(kDeadLetterSuffix) ||
         name.find(std::string(kDeadLetterSuffix) + ".") != std::string_view::npos;
}

// A message is there either as a position not yet read (Available past getPosition) or as a lease
// that came due.
bool QueueEngine::HasMessage(const QueueRecord& record) {
  return Available(record) > record.getPosition.load() ||
         (record.leases && record.leases->HasDue());
}

// A segment with no lease entry in its range has nothing left in flight; a queue that never leased
// has none anywhere.
bool QueueEngine::SegmentSettled(const QueueRecord& record, int64_t segment) {
  return !record.leases || !record.leases->AnyIn(SegmentStart(segment), SegmentStart(segment + 1));
}

// Deletes a segment file only once the reader has moved past it and no lease entry remains in it:
// with the reader in segment 5, a position of segment 3 whose last entry was just settled removes
// segment 3's file.
void QueueEngine::RemoveSettledSegment(QueueRecord& record, int64_t position) {
  const int64_t segment = SegmentIndex(position);
  // The reader's own segment, and those after it, are still to be read.
  if (segment >= SegmentIndex(record.getPosition.load())) return;
  if (!SegmentSettled(record, segment)) return;
  // Only an actual removal notes the directory, so the file's disappearance is synced along with
  // other changes.
  if (RemoveFile(SegmentPathIn(record.directory, segment)) && sync_ != nullptr) {
    sync_->NoteDirectory(record.directory);
  }
}

void QueueEngine::DequeueLeased(std::string_view name, int leaseSeconds, int waitSeconds,
                                Reply reply) {
  // A lease must last from 1 to kMaxLeaseSeconds; a refused get is counted and answered at
  // position 0.
  if (leaseSeconds < 1 || leaseSeconds > kMaxLeaseSeconds) {
    Count(kGet, kRefused);
    return reply.Send(NothingHandedOut(0, texts::kBadLease));
  }
  WaitFor(name, waitSeconds, leaseSeconds, std::move(reply));
}

// Order matters: due redeliveries first, then the in-flight cap, then a fresh read. A leaseSeconds
// of 0 means a plain get that takes the message for good.
QueueEngine::Taken QueueEngine::TakeLocked(QueueRecord& record, int leaseSeconds, Step step) {
  if (record.leases && record.leases->HasDue()) {
    Taken taken;
    if (TakeDueLocked(record, leaseSeconds, &taken, step)) return taken;
  }
  // The cap is checked only after due messages were tried, so it holds back only fresh reads.
  if (leaseSeconds > 0 && record.leases && record.leases->Count() >= maxInFlight_) {
    // Counted as an empty queue's answer; a waiting get waits on.
    Taken full{NothingHandedOut(record.getPosition.load(), texts::kInFlightFull), -1, false, true};
    full.inFlightFull = true;
    return full;
  }
  // The lease is recorded below only when a position was actually taken (position >= 0).
  Taken taken = DequeueLocked(record, leaseSeconds > 0, step);
  if (leaseSeconds > 0 && taken.position >= 0) {
    // Leases are made on first use; leasesUsed lets InFlightCount skip this queue without taking
    // its lock.
    if (!record.leases) {
      record.leases = std::make_unique<Leases>();
      record.leasesUsed.store(true);
    }
    // Deadlines are steady-clock milliseconds, widened to 64 bits before multiplying: a 30 s lease
    // at 1,000,000 ends at 1,030,000.
    const int64_t deadline = SteadyMilliseconds() + int64_t{leaseSeconds} * 1000;
    const Receipt receipt = record.leases->Lease(taken.position, deadline, taken.lineStart);
    if (journal_ != nullptr) {
      journal_->Leased(record.name.Text(), taken.position, receipt.deliveries, receipt.tag);
    }
    // Arms the clock so an unacknowledged lease comes due again at its deadline.
    WakeAt(record, deadline);
    if (step == Step::kSingle) {
      taken.answer = WithLease(std::move(taken.answer), receipt, leaseSeconds);
    } else {
      taken.receipt = receipt;
    }
    taken.recorded = true;
  }
  return taken;
}

// Walks due positions lowest first. True when *taken was filled (message, read error or end of
// batch); false when every due position was set aside instead.
bool QueueEngine::TakeDueLocked(QueueRecord& record, int leaseSeconds, Taken* taken,
                                Step step) {
  Leases& leases = *record.leases;
  while (leases.HasDue()) {
    const int64_t position = leases.LowestDue();
    // The continue relies on a set-aside position leaving the due set, or the loop would pick it
    // again.
    if (SetAsideIfSpent(record, position)) continue;
    const Leases::Entry entry = *leases.Find(position);
    std::string line;
    int64_t start = -1;
    // entry.offset tells where the line lies; start receives the line's start, kept as the new
    // lease's offset.
    const LineLookup got =
        ReadLineOfPosition(SegmentPathIn(record.directory, SegmentIndex(position)), position,
                           entry.offset, &line, &start);
    // The lease entry is left as it is, and position -1 marks nothing as taken.
    if (got == LineLookup::kError) {
      // It stays due: a retry hands it out.
      LogLimited(LogLevel::kError, "get-read",
                 "cannot read a segment of queue " + record.name.Text() + ": " +
                     std::strerror(errno));
      *taken = Taken{HandedOut(position, 0, nullptr, 0), -1, false};
      return true;
    }
    // An empty Taken ends the batch while the entry stays due, so the next get settles it.
    if (got == LineLookup::kMissing && step == Step::kRestOfBatch) {
      // A batch ends before it: the next get answers for it.
      *taken = Taken{};
      return true;
    }
    if (got == LineLookup::kMissing) {
      // Its line is gone: the position is used up, as a get's would be.
      leases.Settle(position, /*acknowledged=*/false);
      if (journal_ != nullptr) journal_->Settled(record.name.Text(), position);
      RemoveSettledSegment(record, position);
      index_.NoteChange();
      *taken = Taken{HandedOut(position, 0, nullptr, 0), -1, true};
      return true;
    }
    // Lines starting with '=' are stored encoded and are decoded before being handed out.
    if (!line.empty() && line[0] == '=') line = DecodeStoredLine(line);
    // Counts every handing out of a due message, leased or plain.
    redelivered_.fetch_add(1, std::memory_order_relaxed);
    std::string answer;
    std::optional<Receipt> leased;
    if (step == Step::kSingle) answer = HandedOut(position, 0, &line, 0);
    if (leaseSeconds > 0) {
      const int64_t deadline = SteadyMilliseconds() + int64_t{leaseSeconds} * 1000;
      const Receipt receipt = leases.Lease(position, deadline, start);
      if (journal_ != nullptr) {
        journal_->Leased(record.name.Text(), position, receipt.deliveries, receipt.tag);
      }
      WakeAt(record, deadline);
      if (step == Step::kSingle) {
        answer = WithLease(std::move(answer), receipt, leaseSeconds);
      } else {
        leased = receipt;
      }
    } else {
      // A plain get takes it for good.
      leases.Settle(position, /*acknowledged=*/false);
      if (journal_ != nullptr) journal_->Settled(record.name.Text(), position);
      RemoveSettledSegment(record, position);
    }
    index_.NoteChange();
    *taken = Taken{std::move(answer), position};
    taken->recorded = true;
    // Batch steps carry the raw line and receipt so their caller builds the answer.
    if (step != Step::kSingle) {
      taken->data = std::move(line);
      taken->receipt = leased;
    }
    return true;
  }
  return false;
}

// Returns false with no limit (maxDeliveries_ 0), no entry, too few deliveries, or a dead-letter
// queue. With a limit of 5, an entry at 4 deliveries is handed out again; one at 5 is set aside.
bool QueueEngine::SetAsideIfSpent(QueueRecord& record, int64_t position) {
  const Leases::Entry* entry = record.leases->Find(position);
  if (maxDeliveries_ == 0 || entry == nullptr || entry->deliveries < maxDeliveries_ ||
      IsDeadLetterQueueName(record.name.Text())) {
    return false;
  }
  // Marked under the queue's lock: receipts for it are refused from now on, and the move checks
  // the mark has not changed.
  record.leases->MarkMoving(position);
  // Keeps the queue record alive until the deferred move runs.
  std::shared_ptr<QueueRecord> self = record.shared_from_this();
  // When the engine stops first, the message stays set aside: a restart
  // makes it due again, and it is moved then.
  Defer([this, self, position] { MoveToDeadLetters(self, position); });
  return true;
}

// Three phases: take the offset under the lock, read and put without it, then settle or retry
// under the lock after checking nothing changed meanwhile.
void QueueEngine::MoveToDeadLetters(const std::shared_ptr<QueueRecord>& record,
                                    int64_t position) {
  int64_t offset = -1;
  {
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    const Leases::Entry* entry = record->leases ? record->leases->Find(position) : nullptr;
    if (record->removed || entry == nullptr || entry->state != Leases::State::kMoving) return;
    offset = entry->offset;
  }
  // Read and put without the queue's lock: an operation holds one queue's
  // lock at a time. The entry, set aside, keeps its segment in place.
  std::string line;
  int64_t start = -1;
  const LineLookup got =
      ReadLineOfPosition(SegmentPathIn(record->directory, SegmentIndex(position)), position,
                         offset, &line, &start);
  bool moved = false;
  // A vanished line is settled without counting as dead-lettered.
  bool settled = got == LineLookup::kMissing;  // nothing left to move
  if (got == LineLookup::kFound) {
    // The stored form, as it was put (its own position is cut off; the
    // dead-letter queue gives it one of its own).
    const std::string stored = line.substr(0, line.rfind('|'));
    // EnqueueLine's reply is captured as text, and success is read as "state":1 in it.
    const std::string answer = AnswerOf([&](Reply reply) {
      EnqueueLine(DeadLetterQueueName(record->name.Text()), stored, std::move(reply));
    });
    moved = answer.find(R"("state":1)") != std::string::npos;
    settled = moved;
    if (!moved) {
      LogLimited(LogLevel::kError, "dead-letter",
                 "cannot move a message of queue " + record->name.Text() + " to " +
                     DeadLetterQueueName(record->name.Text()) + " (tried again in a second)");
    }
  }
  std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
  const Leases::Entry* entry = record->leases ? record->leases->Find(position) : nullptr;
  // The lock was let go for the read and put, so the queue or entry may have changed since; then
  // the outcome is dropped.
  if (record->removed || entry == nullptr || entry->state != Leases::State::kMoving) return;
  if (settled) {
    record->leases->Settle(position, /*acknowledged=*/false);
    if (journal_ != nullptr) journal_->Settled(record->name.Text(), position);
    if (moved) deadLettered_.fetch_add(1, std::memory_order_relaxed);
    RemoveSettledSegment(*record, position);
    index_.NoteChange();
    return;
  }
  // Due again in a second, and set aside again then.
  const int64_t now = SteadyMilliseconds();
  // Due in a second; if still over the limit then, CatchUp sets it aside again and the move is
  // retried.
  record->leases->Release(position, now + 1000, now);
  WakeAt(*record, now + 1000);
}

// Keeps one armed wake-up per queue, at its earliest deadline. With wakeAt 5000, a deadline of
// 7000 arms nothing, as CatchUp at 5000 re-arms from NextDeadline; one of 3000 adds a new entry.
void QueueEngine::WakeAt(QueueRecord& record, int64_t when) {
  Leases& leases = *record.leases;
  // An earlier wake-up looks at every deadline and arms the next one.
  if (leases.wakeAt > 0 && leases.wakeAt <= when) return;
  leases.wakeAt = when;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    // ClockLoop is woken only for a new earliest entry; otherwise its current wait already ends
    // sooner.
    first = wakeups_.empty() || when < wakeups_.begin()->first;
    // A weak pointer, so a deleted queue is not kept alive by the clock.
    wakeups_.emplace(when, record.weak_from_this());
  }
  if (first) clockChanged_.notify_one();
}

// Sleeps until the earliest wake-up, collects every due queue, and runs CatchUp without
// clockMutex_, because CatchUp's WakeAt takes that mutex.
void QueueEngine::ClockLoop() {
  std::unique_lock<std::mutex> lock(clockMutex_);
  while (!clockStopping_) {
    if (wakeups_.empty()) {
      clockChanged_.wait(lock);
      continue;
    }
    const int64_t now = SteadyMilliseconds();
    const int64_t first = wakeups_.begin()->first;
    if (first > now) {
      // Timeouts, spurious wake-ups and earlier entries all loop back to look again.
      clockChanged_.wait_for(lock, std::chrono::milliseconds(first - now));
      continue;
    }
    std::vector<std::shared_ptr<QueueRecord>> due;
    while (!wakeups_.empty() && wakeups_.begin()->first <= now) {
      if (auto record = wakeups_.begin()->second.lock()) due.push_back(std::move(record));
      wakeups_.erase(wakeups_.begin());
    }
    lock.unlock();
    for (const auto& record : due) CatchUp(record);
    lock.lock();
  }
}

void QueueEngine::CatchUp(const std::shared_ptr<QueueRecord>& record) {
  bool due = false;
  {
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    if (record->removed || !record->leases) return;
    Leases& leases = *record->leases;
    // Cleared before re-arming, so WakeAt's guard does not see this wake-up as still pending.
    leases.wakeAt = 0;
    std::vector<int64_t> newlyDue;
    // Expired leases become due; their count goes to the expired total.
    expired_.fetch_add(leases.DueBy(SteadyMilliseconds(), &newlyDue), std::memory_order_relaxed);
    // Spent messages are set aside before any waiter can be served them.
    for (int64_t position : newlyDue) SetAsideIfSpent(*record, position);
    if (const int64_t next = leases.NextDeadline(); next >= 0) WakeAt(*record, next);
    due = leases.HasDue();
  }
  // Waiters are served after the queue's lock is let go.
  if (due && waiting_.Count() > 0) ServeWaiters(record);
}

void QueueEngine::Acknowledge(std::string_view name, std::string_view receipt, Reply reply) {
  OnReceipt(name, receipt, ReceiptAct::kAcknowledge, 0, std::move(reply));
}

void QueueEngine::Release(std::string_view name, std::string_view receipt, int delaySeconds,
                          Reply reply) {
  OnReceipt(name, receipt, ReceiptAct::kRelease, delaySeconds, std::move(reply));
}

void QueueEngine::Touch(std::string_view name, std::string_view receipt, int leaseSeconds,
                        Reply reply) {
  OnReceipt(name, receipt, ReceiptAct::kTouch, leaseSeconds, std::move(reply));
}

void QueueEngine::OnReceipt(std::string_view name, std::string_view text, ReceiptAct act,
                            int seconds, Reply reply) {
  // A touch takes 1 to kMaxLeaseSeconds; a release also takes 0, meaning due at once.
  if (act == ReceiptAct::kTouch && (seconds < 1 || seconds > kMaxLeaseSeconds)) {
    return reply.Send(ReceiptAnswer(false, 0, texts::kBadLease));
  }
  if (act == ReceiptAct::kRelease && (seconds < 0 || seconds > kMaxLeaseSeconds)) {
    return reply.Send(ReceiptAnswer(false, 0, texts::kBadDelay));
  }
  const std::optional<Receipt> receipt = ParseReceipt(text);
  if (!receipt) return reply.Send(ReceiptAnswer(false, 0, texts::kBadReceipt));
  const int64_t position = receipt->position;
  std::shared_ptr<QueueRecord> record = index_.Find(name);
  if (!record) {
    // Tells an unknown but valid queue name from an invalid one.
    return reply.Send(ReceiptAnswer(
        false, position, NameForNewQueue(name) ? texts::kNoSuchQueue : texts::kBadQueueName));
  }
  std::string answer;
  bool serve = false;
  bool acknowledged = false;
  {
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    Leases* leases = record->leases.get();
    const Leases::Entry* entry = leases != nullptr ? leases->Find(position) : nullptr;
    if (record->removed) {
      answer = ReceiptAnswer(false, position, texts::kNoSuchQueue);
    } else if (entry != nullptr && entry->deliveries == receipt->deliveries &&
               entry->tag == receipt->tag && entry->state != Leases::State::kMoving) {
      // Only a receipt with the entry's delivery count and tag, for an entry not being moved, gets
      // here; one from an earlier delivery falls to the branch below.
      const int64_t now = SteadyMilliseconds();
      switch (act) {
        case ReceiptAct::kAcknowledge:
          leases->Settle(position, /*acknowledged=*/true);
          if (journal_ != nullptr) journal_->Settled(record->name.Text(), position);
          acknowledged_.fetch_add(1, std::memory_order_relaxed);
          RemoveSettledSegment(*record, position);
          index_.NoteChange();
          acknowledged = true;
          answer = ReceiptAnswer(true, position, texts::kAckOk);
          break;
        case ReceiptAct::kRelease:
          // A release of 10 s makes it due at now + 10,000 and arms the clock; one of 0 makes it
          // due at once and serves waiters unless it is set aside as spent.
          leases->Release(position, now + int64_t{seconds} * 1000, now);
          if (seconds == 0) {
            serve = !SetAsideIfSpent(*record, position);
          } else {
            WakeAt(*record, now + int64_t{seconds} * 1000);
          }
          answer = ReceiptAnswer(true, position, texts::kReleaseOk);
          break;
        case ReceiptAct::kTouch:
          // The new deadline counts from now, not from the old deadline.
          leases->Extend(position, now + int64_t{seconds} * 1000);
          WakeAt(*record, now + int64_t{seconds} * 1000);
          answer = ReceiptAnswer(true, position, texts::kTouchOk, seconds);
          break;
      }
    } else if (entry != nullptr) {
      // Handed out again since, or on its way to the dead-letter queue.
      answer = ReceiptAnswer(false, position,
                             entry->state == Leases::State::kMoving ? texts::kMessageSettled
                                                                    : texts::kStaleReceipt);
    } else {
      bool wasAcknowledged = false;
      // No live entry: the past record of settled receipts decides the answer; a queue that never
      // leased knows none.
      switch (leases != nullptr ? leases->Settled(*receipt, &wasAcknowledged)
                                : Leases::Past::kUnknown) {
        case Leases::Past::kThisDelivery:
          if (!wasAcknowledged) {
            answer = ReceiptAnswer(false, position, texts::kMessageSettled);
          } else if (act == ReceiptAct::kAcknowledge) {
            // Again: done all the same, once the journal holds it (the
            // ack before may still wait for its sync, or have failed it).
            answer = ReceiptAnswer(true, position, texts::kAckOk);
            acknowledged = true;
          } else {
            answer = ReceiptAnswer(false, position, texts::kAlreadyAcknowledged);
          }
          break;
        case Leases::Past::kOtherDelivery:
          answer = ReceiptAnswer(false, position, texts::kStaleReceipt);
          break;
        case Leases::Past::kUnknown:
          answer = ReceiptAnswer(false, position, texts::kBadReceipt);
          break;
      }
    }
  }
  // Served outside the lock, after a release of 0 made the message due.
  if (serve && waiting_.Count() > 0) ServeWaiters(record);
  // Answered at once except for an acknowledgement under the "always" policy with a journal.
  if (!acknowledged || sync_ == nullptr || sync_->Policy() != FsyncPolicy::kAlways ||
      journal_ == nullptr) {
    return reply.Send(std::move(answer));
  }
  // Under "always" the acknowledgement is answered once the journal holds
  // it on disk: it never comes back after a power cut.
  std::vector<std::string> none;
  std::vector<std::string> noDirectories;
  // Holding the reply in a shared_ptr keeps the lambda copyable, as std::function requires.
  std::function<void(bool)> then = [answer, reply = std::make_shared<Reply>(std::move(reply)),
                                    position](bool synced) {
    reply->Send(synced ? answer : ReceiptAnswer(false, position, texts::kAckFailed));
  };
  // SyncLater moves from its reference arguments, hence named vectors; it returns false under
  // policy "no" or when stopping, and the sync then runs here.
  if (!sync_->SyncLater(none, noDirectories, /*journal=*/true, then)) {
    sync_->SyncNow({}, {}, /*journal=*/true, then);
  }
}

QueueEngine::DeliveryCounts QueueEngine::Deliveries() const {
  // Each counter is read on its own, so the four need not come from one moment.
  return {redelivered_.load(std::memory_order_relaxed), expired_.load(std::memory_order_relaxed),
          acknowledged_.load(std::memory_order_relaxed),
          deadLettered_.load(std::memory_order_relaxed)};
}

std::size_t QueueEngine::InFlightCount() const {
  std::size_t count = 0;
  for (const auto& record : index_.All()) {
    // Queues that never leased are skipped without taking their lock.
    if (!record->leasesUsed.load()) continue;  // no lock taken for queues without leases
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    if (record->leases) count += record->leases->LeasedCount();
  }
  return count;
}

}  // namespace qs
