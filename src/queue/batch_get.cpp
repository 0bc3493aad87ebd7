// A get of many messages at once: the steps of single gets taken one after
// another under one hold of the queue's lock (the reader goes on through
// its block, so lines that share one cost no further read), one answer for
// them all, and one journal record for each run of positions handed out.
#include <algorithm>
#include <charconv>
#include <utility>

#include "queue/answers.h"
#include "queue/engine.h"
#include "queue/journal.h"
#include "queue/view.h"
#include "support/clock.h"
#include "support/texts.h"

namespace qs {

std::string QueueEngine::BatchAnswer(int state, const std::vector<Taken::Item>& items,
                                     std::string_view msg, int leaseSeconds) {
  AnswerWriter answer;
  answer.Text("time", MakeTimestamp())
      .Number("state", state)
      .Number("count", static_cast<int64_t>(items.size()));
  std::string& text = answer.Member("messages");
  std::size_t bytes = 0;
  for (const auto& item : items) bytes += item.data.size() + 32;
  text.reserve(text.size() + bytes + items.size() * (leaseSeconds > 0 ? 80 : 0) + 96);
  // Every lease of the batch runs as long: its end is written once.
  const std::string deadline = leaseSeconds > 0 ? DeadlineIn(leaseSeconds) : std::string();
  text.push_back('[');
  char digits[24];
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    text += i == 0 ? "{\"pos\":" : ",{\"pos\":";
    text.append(digits, std::to_chars(digits, digits + sizeof digits, item.position).ptr);
    text += ",\"data\":";
    AppendJsonString(text, item.data);
    if (item.receipt) {
      text += ",\"receipt\":";
      AppendJsonString(text, FormatReceipt(*item.receipt));
      text += ",\"deliveries\":";
      text.append(digits,
                  std::to_chars(digits, digits + sizeof digits, item.receipt->deliveries).ptr);
      text += ",\"deadline\":";
      AppendJsonString(text, deadline);
    }
    text.push_back('}');
  }
  text.push_back(']');
  return answer.Text("msg", msg).Finish();
}

std::string QueueEngine::NothingFor(int count, int64_t getPosition, std::string_view msg) {
  if (count <= 0) return NothingHandedOut(getPosition, msg);
  return BatchAnswer(0, {}, msg, 0);
}

void QueueEngine::DequeueBatch(std::string_view name, int count, int leaseSeconds,
                               int waitSeconds, Reply reply) {
  if (count < 1 || count > kMaxBatchCount) {
    Count(kGet, kRefused);
    return reply.Send(BatchAnswer(0, {}, texts::kBadCount, 0));
  }
  if (leaseSeconds < 0 || leaseSeconds > kMaxLeaseSeconds) {
    Count(kGet, kRefused);
    return reply.Send(BatchAnswer(0, {}, texts::kBadLease, 0));
  }
  WaitFor(name, waitSeconds, leaseSeconds, std::move(reply), count);
}

QueueEngine::Taken QueueEngine::TakeBatchLocked(QueueRecord& record, int leaseSeconds,
                                                int count) {
  Taken batch;
  batch.batch = true;
  batch.leaseSeconds = leaseSeconds;
  batch.items.reserve(static_cast<std::size_t>(std::min(count, 64)));
  std::size_t bytes = 0;
  while (batch.items.size() < static_cast<std::size_t>(count) && bytes < kMaxViewRangeBytes) {
    const Step step = batch.items.empty() ? Step::kFirstOfBatch : Step::kRestOfBatch;
    Taken taken = TakeLocked(record, leaseSeconds, step);
    if (taken.position < 0) {
      // The first step tells what the answer is when nothing came.
      if (batch.items.empty()) {
        batch.usedUp = taken.usedUp;
        batch.nothingDue = taken.nothingDue;
        batch.inFlightFull = taken.inFlightFull;
      }
      break;
    }
    bytes += taken.data.size();
    batch.items.push_back(
        {taken.position, std::move(taken.data), std::move(taken.receipt), taken.recorded});
  }
  if (!batch.items.empty()) batch.position = batch.items.front().position;
  return batch;
}

void QueueEngine::SendBatch(const std::shared_ptr<QueueRecord>& record, Taken batch,
                            Reply reply) {
  std::string answer;
  if (!batch.items.empty()) {
    Count(kGet, kOk, batch.items.size());
    std::string msg(texts::kGetOk);
    msg += '0';  // contact number, as a single get's
    answer = BatchAnswer(1, batch.items, msg, batch.leaseSeconds);
  } else if (batch.nothingDue) {
    Count(kGet, kEmpty);
    answer = BatchAnswer(0, {}, batch.inFlightFull ? texts::kInFlightFull : texts::kGetEmpty, 0);
  } else {
    Count(kGet, batch.usedUp ? kMissing : kFailed);
    answer = BatchAnswer(2, {}, texts::kGetSourceError, 0);
  }
  // The positions in flight until the answer is out, as runs (most often
  // one): those under a lease, or taken again, are recorded already.
  PositionRanges runs;
  for (const auto& item : batch.items) {
    if (!item.recorded) runs.Add(item.position);
  }
  if (journal_ == nullptr || runs.empty()) return reply.Send(std::move(answer));
  reply.SendThen(std::move(answer), [journal = journal_, record,
                                     runs = std::move(runs)](bool written) {
    SettleAnswered(*record, *journal, runs.Runs(), written);
  });
}

}  // namespace qs
