#include "queue/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "support/gbk_text.h"
#include "queue/answers.h"
#include "queue/disk_sync.h"
#include "queue/free_space.h"
#include "queue/journal.h"
#include "queue/layout.h"
#include "queue/netstrings.h"
#include "queue/segment_lines.h"
#include "queue/view.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/log.h"
#include "support/reply_capture.h"
#include "support/texts.h"

namespace qs {
namespace {

// What a thread's buffer for the line of a put keeps between puts; a larger
// one, left by a large message, is given back.
constexpr size_t kKeptLineBufferBytes = 64 * 1024;

// A put whose stored line the segment reader could not give back: refused
// before anything is touched, since the line would leave its queue stuck.
void LogTooLongToStore(std::string_view what, size_t bytes) {
  LogLimited(LogLevel::kWarning, "put-too-long",
             "a put was refused: " + std::string(what) + " of " + std::to_string(bytes) +
                 " bytes would make a stored line longer than " +
                 std::to_string(kMaxMessageLineBytes) + " bytes");
}

std::string PutAnswer(int64_t position, bool ok, FileHandle writer,
                      std::string_view failed = texts::kPutFailed) {
  return AnswerWriter()
      .Text("time", MakeTimestamp())
      .Number("putpos", position)
      .Number("state", ok ? 1 : 0)
      .Number("File", writer)
      .Text("msg", ok ? texts::kPutOk : failed)
      .Finish();
}

// Moves a queue's directory aside, to a removal directory of its own, in one
// rename. Returns the new path, or "" if it was not moved (not a directory,
// or the rename failed).
std::string MoveAside(const std::string& runDir, const std::string& dir) {
  static std::atomic<uint64_t> next{0};
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string aside = RemovalDirectory(runDir, next.fetch_add(1));
    if (::rename(dir.c_str(), aside.c_str()) == 0) return aside;
    // A leftover that could not be removed holds that name: try the next.
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  return {};
}

std::string DeleteAnswer(FileHandle writer, FileHandle reader, bool ok) {
  return AnswerWriter()
      .Number("File", writer)
      .Number("File2", reader)
      .Text("time", MakeTimestamp())
      .Number("state", ok ? 1 : 0)
      .Text("msg", ok ? texts::kDeleteOk : texts::kDeleteFailed)
      .Finish();
}

bool IsMissing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

QueueEngine::QueueEngine(std::string runDirectory, QueueIndex& index, EngineOptions options)
    : runDirectory_(std::move(runDirectory)),
      index_(index),
      openSegments_(options.maxOpenFiles),
      sync_(options.sync),
      journal_(std::move(options.journal)),
      maxDeliveries_(options.maxDeliveries),
      maxInFlight_(options.maxInFlight),
      maxQueueMessages_(options.maxQueueMessages),
      freeSpace_(options.freeSpace),
      waiting_([this](const std::string& name, int count, Reply reply) {
        EndWait(name, count, std::move(reply));
      }) {
  // A put whose position needs a new bound waits for the journal to hold it.
  // A delete the journal holds reaches the disk no earlier than the removal
  // of its queue's directory: else a power cut could leave the journal's
  // word that the queue is gone beside its old directory, which start-up
  // would take for a queue (as "always" orders a delete's syncs too).
  if (sync_ != nullptr && journal_ != nullptr) {
    sync_->SyncJournalWith([journal = journal_, data = DataDirectory(runDirectory_)] {
      if (journal->HoldsDelete()) SyncDirectory(data);
      return journal->SyncWhole();
    });
  }
  worker_ = std::thread([this] { WorkerLoop(); });
  clockThread_ = std::thread([this] { ClockLoop(); });
}

QueueEngine::~QueueEngine() {
  Shutdown();
  for (const auto& record : index_.All()) {
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    openSegments_.CloseAll(*record);
  }
}

void QueueEngine::Shutdown() {
  ReleaseWaiters();
  waiting_.Stop();
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    clockStopping_ = true;
  }
  clockChanged_.notify_all();
  if (clockThread_.joinable()) clockThread_.join();
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool QueueEngine::Defer(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    if (stopping_) return false;
    work_.push_back(std::move(work));
  }
  workReady_.notify_one();
  return true;
}

void QueueEngine::WorkerLoop() {
  std::unique_lock<std::mutex> lock(workMutex_);
  for (;;) {
    workReady_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    if (work_.empty()) return;  // stopping, and everything queued is done
    std::function<void()> work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void QueueEngine::Enqueue(std::string_view name, std::string_view data, Reply reply) {
  if (maxDeliveries_ > 0 && IsDeadLetterQueueName(name)) {
    // Only the server puts into a dead-letter queue.
    Count(kPut, kRefused);
    return reply.Send(PutAnswer(0, false, 0));
  }
  EnqueueLine(name, ReplaceText(data, "\r\n", "<br />"), std::move(reply));
}

void QueueEngine::EnqueueBody(std::string_view name, std::string_view body, Reply reply) {
  if (maxDeliveries_ > 0 && IsDeadLetterQueueName(name)) {
    Count(kPut, kRefused);
    return reply.Send(PutAnswer(0, false, 0));
  }
  // Empty (a body line holds at least its "=") when the escapes would make
  // the line too long: encoding stopped at the limit.
  const std::string line = EncodeBodyLine(body, kMaxMessageLineBytes);
  if (line.empty()) {
    LogTooLongToStore("a body", body.size());
    Count(kPut, IsUsableQueueName(name) ? kFailed : kRefused);
    return reply.Send(PutAnswer(0, false, 0));
  }
  EnqueueLine(name, line, std::move(reply));
}

bool QueueEngine::DiskHasRoomFor(uint64_t bytes) {
  return freeSpace_ == nullptr || freeSpace_->Admit(bytes);
}

void QueueEngine::EnqueueLine(std::string_view name, const std::string& line, Reply reply) {
  if (line.size() > kMaxMessageLineBytes) {
    LogTooLongToStore("a message", line.size());
    Count(kPut, IsUsableQueueName(name) ? kFailed : kRefused);
    return reply.Send(PutAnswer(0, false, 0));
  }
  const std::size_t end = line.size();
  EnqueueLines(name, line, std::span<const std::size_t>(&end, 1), /*batch=*/false,
               std::move(reply));
}

std::string_view QueueEngine::BatchRefusalLocked(const QueueRecord& record, int64_t putPosition,
                                                 int64_t count) const {
  // Positions run out only after 2^63 messages; a batch is refused rather
  // than wrapped (a single put at the last position keeps it).
  if (count > 1 && putPosition > INT64_MAX - count) return texts::kPutFailed;
  if (maxQueueMessages_ > 0 &&
      putPosition - record.getPosition.load() + count > static_cast<int64_t>(maxQueueMessages_)) {
    return texts::kQueueFull;
  }
  return {};
}

namespace {

// The answer of a batch put: a put's, then the last position and the count.
std::string BatchPutAnswer(int64_t first, int64_t count, bool ok, FileHandle writer,
                        std::string_view msg) {
  return AnswerWriter()
      .Text("time", MakeTimestamp())
      .Number("putpos", first)
      .Number("state", ok ? 1 : 0)
      .Number("File", writer)
      .Text("msg", msg)
      .Number("lastpos", ok ? first + count - 1 : first)
      .Number("count", ok ? count : 0)
      .Finish();
}

}  // namespace

void QueueEngine::EnqueueBatch(std::string_view name, std::string_view body, Reply reply) {
  auto refuse = [&](std::string_view why, Outcome outcome) {
    Count(kPut, outcome);
    reply.Send(BatchPutAnswer(0, 0, false, 0, why));
  };
  if (maxDeliveries_ > 0 && IsDeadLetterQueueName(name)) {
    return refuse(texts::kPutFailed, kRefused);
  }
  if (body.empty()) return refuse(texts::kBatchEmpty, kFailed);
  // One set of buffers per thread: a batch allocates nothing for its
  // messages once they have grown; large ones are given back afterwards.
  thread_local std::vector<std::string_view> messages;
  thread_local std::string encoded;
  thread_local std::vector<std::size_t> ends;
  struct GiveBackLarge {
    ~GiveBackLarge() {
      messages.clear();
      if (encoded.capacity() > kKeptLineBufferBytes) std::string().swap(encoded);
    }
  } giveBack;
  switch (SplitNetstrings(body, kMaxBatchMessages, &messages)) {
    case NetstringsRead::kOk:
      break;
    case NetstringsRead::kMalformed:
      return refuse(texts::kBatchMalformed, kFailed);
    case NetstringsRead::kTooMany:
      return refuse(texts::kBatchTooMany, kFailed);
  }
  encoded.clear();
  ends.clear();
  for (std::string_view message : messages) {
    // Each line must stay one the segment reader gives back.
    if (!AppendBodyLine(&encoded, message, kMaxMessageLineBytes)) {
      LogTooLongToStore("a message of a batch", message.size());
      return refuse(texts::kPutFailed, IsUsableQueueName(name) ? kFailed : kRefused);
    }
    ends.push_back(encoded.size());
  }
  EnqueueLines(name, encoded, ends, /*batch=*/true, std::move(reply));
}

void QueueEngine::EnqueueLines(std::string_view name, std::string_view encoded,
                               std::span<const std::size_t> ends, bool batch, Reply reply) {
  static_assert(kMaxBatchMessages <= SEGMENT_CAPACITY, "a batch touches at most two segments");
  const auto n = static_cast<int64_t>(ends.size());
  // A single put's answer has no "lastpos" or "count".
  auto answer = [batch](int64_t first, int64_t count, bool ok, FileHandle writer,
                        std::string_view failed = texts::kPutFailed) {
    return batch ? BatchPutAnswer(first, count, ok, writer, ok ? texts::kPutOk : failed)
                 : PutAnswer(first, ok, writer, failed);
  };
  int64_t p = 0;
  std::shared_ptr<QueueRecord> written;  // the queue, once the lines are in it
  FileHandle w = 0;
  bool ok = false;
  std::string_view refusal;  // set: refused before anything was written
  const bool always = sync_ != nullptr && sync_->Policy() == FsyncPolicy::kAlways;
  // Whether a put may be answered only below a bound the journal holds
  // durably, so that no position a client saw is given again after a power
  // cut (not where nothing is synced, nor without a journal).
  const bool reserving =
      sync_ != nullptr && sync_->Policy() != FsyncPolicy::kNo && journal_ != nullptr;
  // What must reach the disk before the answer goes out, and what to do
  // then; `queued` once the sync thread has it.
  std::vector<std::string> syncFiles;
  std::vector<std::string> syncDirectories;
  bool syncJournal = false;
  std::function<void(bool)> then;  // set: the answer goes out once the sync is done
  bool answerLater = false;
  bool queued = false;
  // This put made the queue: gets may wait on its name without a record.
  bool made = false;
  // A batch larger than the cap never fits: refused before a queue is made.
  if (maxQueueMessages_ > 0 && static_cast<uint64_t>(n) > maxQueueMessages_) {
    refusal = texts::kQueueFull;
  }
  const std::optional<QueueName> checked =
      refusal.empty() ? QueueName::Check(name) : std::nullopt;
  // Beside the cap on waiting messages, but before the queue is looked up:
  // a refused put makes no queue either. The lines, their "|position"s and
  // their line ends.
  if (checked && !DiskHasRoomFor(encoded.size() + 23 * static_cast<uint64_t>(n))) {
    std::shared_ptr<QueueRecord> record = index_.Find(name);
    Count(kPut, kFailed);
    return reply.Send(
        answer(record ? record->putPosition.load() : 0, n, false, 0, texts::kDiskLow));
  }
  while (checked) {
    bool created = false;
    std::shared_ptr<QueueRecord> record =
        index_.FindOrCreate(*checked, runDirectory_, 0, 0, &created);
    if (!record) break;  // the name overlaps another queue's keys
    if (created) {
      MakeDirectoryTree(record->directory);
      if (sync_ != nullptr) sync_->NoteDirectory(DataDirectory(runDirectory_));
    }
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    if (record->removed) continue;  // deleted meanwhile: start over
    made = created;
    p = record->putPosition.load(std::memory_order_relaxed);
    const int64_t last = p + n - 1;  // once the refusal checks passed
    // The put position after these lines. A single put at the last position
    // there is keeps that position, as it always has.
    const int64_t next = n == 1 ? AdvancePosition(p) : p + n;
    // A queue this put made but could not store in is no queue: it leaves
    // nothing behind in memory (nor blocks names that overlap).
    auto forgetIfMade = [&] {
      if (!created) return;
      openSegments_.CloseAll(*record);
      record->removed = true;
      index_.Remove(*record);
    };
    refusal = BatchRefusalLocked(*record, p, n);
    if (!refusal.empty()) {
      forgetIfMade();
      break;
    }
    // A directory entry this put made: every put waits for it until it is
    // known durable (under "always").
    auto dependOn = [&](std::string directory) {
      if (!always) return;
      auto& unsynced = record->unsyncedDirectories;
      auto it = std::find_if(unsynced.begin(), unsynced.end(),
                             [&](const auto& entry) { return entry.first == directory; });
      if (it == unsynced.end()) {
        unsynced.emplace_back(std::move(directory), last);
      } else {
        it->second = last;
      }
    };
    if (created) dependOn(DataDirectory(runDirectory_));
    // One write per segment: the lines up to the segment's end, then the
    // rest into the next one. Each write that fails cuts itself back; what
    // the earlier one added is cut back here.
    struct Chunk {
      int32_t segment = 0;
      int64_t from = 0;  // the segment file's length before the write
    };
    Chunk chunks[2];
    int chunkCount = 0;
    thread_local std::string lines;
    struct GiveBackLarge {
      ~GiveBackLarge() {
        if (lines.capacity() > kKeptLineBufferBytes) std::string().swap(lines);
      }
    } giveBack;
    int64_t at = p;
    int64_t index = 0;
    while (index < n) {
      const int32_t segment = SegmentIndex(at);
      const bool hadWriter = record->writeHandle != 0;
      if (hadWriter && record->writeSegment != segment) openSegments_.CloseWriter(*record);
      if (record->writeHandle == 0) {
        // A segment's first writer used to open its file twice; the handle
        // numbers in answers run on as they did.
        if (!hadWriter && SegmentOffset(at) == 0) SkipHandleNumber();
        FileHandle h = OpenSegmentFile(*record, segment, SegmentPathIn(record->directory, segment),
                                       /*forWriter=*/true);
        if (h != 0 && !SeekToEnd(h)) {
          openSegments_.Discard(*record, h);
          h = 0;
        }
        if (h != 0) {
          record->writeHandle = h;
          record->writeSegment = segment;
          // The file may be new: its name must reach the disk too.
          if (sync_ != nullptr) sync_->NoteDirectory(record->directory);
          dependOn(record->directory);
        }
      } else {
        openSegments_.Touch(*record);
      }
      w = record->writeHandle;
      if (w == 0) {
        LogLimited(LogLevel::kError, "put-open",
                   "cannot open a segment of queue " + record->name.Text() + ": " +
                       std::strerror(errno));
        break;
      }
      const int64_t take = std::min<int64_t>(n - index, SEGMENT_CAPACITY - SegmentOffset(at));
      lines.clear();
      for (int64_t i = index; i < index + take; ++i) {
        const std::size_t begin = i == 0 ? 0 : ends[static_cast<std::size_t>(i - 1)];
        lines.append(encoded.substr(begin, ends[static_cast<std::size_t>(i)] - begin));
        char suffix[24];
        suffix[0] = '|';
        const auto end = std::to_chars(suffix + 1, suffix + sizeof suffix, at + (i - index)).ptr;
        lines.append(suffix, end);
        lines.append("\r\n");
      }
      const int64_t from = Tell(w);
      if (from < 0 || !AppendLines(w, lines)) {
        LogLimited(LogLevel::kError, "put-write",
                   "cannot write to queue " + record->name.Text() + ": " + std::strerror(errno));
        break;
      }
      chunks[chunkCount++] = {segment, from};
      index += take;
      at += take;
    }
    // Lines that were not written use up no position.
    ok = index == n;
    if (!ok) {
      // Nothing of a batch may remain: the lines written before the failed
      // write go too (that segment's writer is closed by now).
      for (int c = 0; c < chunkCount; ++c) {
        const std::string path = SegmentPathIn(record->directory, chunks[c].segment);
        if (!CutBackFile(path, chunks[c].from)) {
          LogLimited(LogLevel::kError, "put-cut-back",
                     "cannot cut back " + path + " after a failed batch put: " +
                         std::strerror(errno));
        }
      }
      forgetIfMade();
      break;
    }
    // Noted for the next sync before the position shows the lines: a state
    // snapshot that counts them finds them among what it syncs.
    if (sync_ != nullptr) {
      for (int c = 0; c < chunkCount; ++c) {
        sync_->NoteSegmentWritten(record, chunks[c].segment);
        if (always) syncFiles.push_back(SegmentPathIn(record->directory, chunks[c].segment));
      }
    }
    for (const auto& [directory, since] : record->unsyncedDirectories) {
      syncDirectories.push_back(directory);
    }
    // Under "always" a message is handed out only once it is on disk: the
    // lines before these are (they were put the same way, or before the
    // start).
    if (always && record->durablePosition.load() < 0) record->durablePosition.store(p);
    // Every position of the put may be answered once a durable bound lies
    // above it; the bound is renewed ahead, a longer way each time, so a
    // busy queue seldom waits for it.
    int64_t bound = -1;
    if (reserving) {
      if (record->reservedDurable.load() < 0) record->reservedDurable.store(p);
      if (last >= record->reservedDurable.load()) {
        if (last >= record->reserved.load()) {
          record->reserveStep =
              record->reserveStep == 0 ? 1024 : std::min<int64_t>(record->reserveStep * 2, 65536);
          const int64_t renewed =
              last > INT64_MAX - record->reserveStep ? INT64_MAX : last + record->reserveStep;
          if (journal_->Reserve(record->name.Text(), renewed)) {
            record->reserved.store(renewed);
          } else {
            // Without a journal to hold it, the put goes on as it did
            // before bounds were kept.
            LogLimited(LogLevel::kError, "put-reserve",
                       "cannot record the positions of queue " + record->name.Text() +
                           " in the journal: " + std::strerror(errno) +
                           " (a power cut may give them again)");
            record->reservedDurable.store(INT64_MAX);
          }
        }
        if (last >= record->reservedDurable.load()) {
          syncJournal = true;
          bound = record->reserved.load();
        }
      }
    }
    record->putPosition.store(next);
    index_.NoteChange();
    written = record;
    if (!always && !syncJournal) break;
    answerLater = true;
    then = [this, p, n, last, next, w, bound, made, record, answer, directories = syncDirectories,
            reply = std::make_shared<Reply>(std::move(reply))](bool synced) {
      bool removed = false;
      {
        std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
        removed = record->removed;
        if (synced) {
          // The directory entries are durable up to the puts queued before
          // this one; one made by a later put is still waited for.
          auto& unsynced = record->unsyncedDirectories;
          unsynced.erase(std::remove_if(unsynced.begin(), unsynced.end(),
                                        [&](const auto& entry) {
                                          return entry.second <= last &&
                                                 std::find(directories.begin(), directories.end(),
                                                           entry.first) != directories.end();
                                        }),
                         unsynced.end());
          // Answers come in the order of their positions, so every line
          // before these is settled too: durable, or passed over.
          if (record->durablePosition.load() >= 0 && record->durablePosition.load() < last + 1) {
            record->durablePosition.store(last + 1);
          }
          if (bound > record->reservedDurable.load()) record->reservedDurable.store(bound);
        } else {
          // Answered as failed, no message of the put is ever handed out,
          // not even when a later sync makes its lines durable, nor after a
          // restart.
          PassOver(*record, p, next);
          if (!removed && journal_ != nullptr) journal_->PassOver(record->name.Text(), p, next);
        }
      }
      if (!synced) {
        if (!removed && journal_ != nullptr) journal_->SyncWhole();
        Count(kPut, kFailed);
        return reply->Send(answer(p, n, false, w));
      }
      Count(kPut, kOk, static_cast<uint64_t>(n));
      reply->Send(answer(p, n, true, w));
      if (made || waiting_.Count() > 0) ServeWaiters(record);
    };
    // Queued under the queue's lock: the answers of its puts come in the
    // order of their positions, so a bound or a durable line is never
    // counted on before the puts ahead of it are settled.
    queued = sync_->SyncLater(syncFiles, syncDirectories, syncJournal, then);
    break;
  }
  if (!refusal.empty()) {
    Count(kPut, kFailed);
    return reply.Send(answer(p, n, false, 0, refusal));
  }
  if (!ok) Count(kPut, IsUsableQueueName(name) ? kFailed : kRefused);
  // (`then` itself may be empty now: the sync thread took it.)
  if (!answerLater) {
    if (ok) Count(kPut, kOk, static_cast<uint64_t>(n));
    reply.Send(answer(p, n, ok, w));
    // A waiter on a name that was no queue until now waits without the
    // queue's lock: the put that made it always looks.
    if (written && (made || waiting_.Count() > 0)) ServeWaiters(written);
    return;
  }
  // Stopped meanwhile: synced here.
  if (!queued) sync_->SyncNow(syncFiles, syncDirectories, syncJournal, then);
}

int64_t QueueEngine::Available(const QueueRecord& record) {
  int64_t put = record.putPosition.load();
  const int64_t durable = record.durablePosition.load();
  if (durable >= 0) put = std::min(put, durable);
  // A message whose position may not be answered yet is not handed out
  // either: its put may still fail.
  const int64_t reserved = record.reservedDurable.load();
  return reserved < 0 ? put : std::min(put, reserved);
}

FileHandle QueueEngine::OpenSegmentFile(QueueRecord& record, int32_t segment,
                                        const std::string& path, bool forWriter) {
  const FileHandle other =
      forWriter ? (record.readSegment == segment ? record.readHandle : 0)
                : (record.writeSegment == segment ? record.writeHandle : 0);
  if (other != 0) {
    if (const FileHandle h = ShareFile(other)) {
      openSegments_.Opened(record, /*newDescriptor=*/false);
      return h;
    }
  }
  openSegments_.MakeRoom(record);
  FileHandle h = OpenFile(path);
  // The directory may have gone behind the server's back: the writer makes
  // it again (the reader would only find an empty file there).
  if (h == 0 && forWriter && MakeDirectoryTree(record.directory)) h = OpenFile(path);
  if (h != 0) openSegments_.Opened(record, /*newDescriptor=*/true);
  return h;
}

std::optional<QueueName> QueueEngine::NameForNewQueue(std::string_view name) const {
  std::optional<QueueName> checked = QueueName::Check(name);
  if (checked && !index_.Fits(name)) checked.reset();
  return checked;
}

bool QueueEngine::NeedsSearch(const QueueRecord& record) const {
  const int64_t g = record.getPosition.load(std::memory_order_relaxed);
  if (Available(record) <= g) return false;
  if (SegmentOffset(g) == 0) return false;
  return record.readSegment != SegmentIndex(g) || record.readOffset < 0;
}

QueueEngine::Taken QueueEngine::DequeueLocked(QueueRecord& record, bool leased, Step step) {
  const int64_t put = Available(record);
  const int64_t g = record.getPosition.load(std::memory_order_relaxed);
  if (put <= g) return {NothingHandedOut(g, texts::kGetEmpty), -1, false, true};
  if (!record.passedOver.empty()) {
    auto range = record.passedOver.upper_bound(g);
    if (range != record.passedOver.begin() && (--range)->second > g) {
      // Positions with no message to hand out: on to the first after them.
      const int64_t after = range->second;
      record.passedOver.erase(range);
      if (SegmentIndex(after) != SegmentIndex(g)) {
        // The segments passed over are finished, as if read to their end.
        if (record.readHandle != 0) openSegments_.CloseReader(record);
        bool removed = false;
        for (int64_t k = SegmentIndex(g); k < SegmentIndex(after); ++k) {
          if (!SegmentSettled(record, k)) continue;  // it goes once they settle
          removed = RemoveFile(SegmentPathIn(record.directory, k)) || removed;
        }
        if (removed && sync_ != nullptr) sync_->NoteDirectory(record.directory);
        record.readOffset = -1;
      }
      record.getPosition.store(after);
      index_.NoteChange();
      return DequeueLocked(record, leased, step);
    }
  }

  const int32_t segment = SegmentIndex(g);
  int32_t opened = 0;  // the segment opened by this call, for "Filenumber"
  const bool hadReader = record.readHandle != 0;
  if (hadReader && record.readSegment != segment) openSegments_.CloseReader(record);
  if (record.readSegment != segment || record.readOffset < 0) {
    if (SegmentOffset(g) == 0) {
      // Entering a new segment: the previous one is finished and goes (once
      // no message under a lease lies in it).
      record.readOffset = 0;
      if (segment > 0 && SegmentSettled(record, int64_t{segment} - 1) &&
          RemoveFile(SegmentPathIn(record.directory, int64_t{segment} - 1)) && sync_ != nullptr) {
        sync_->NoteDirectory(record.directory);
      }
    } else {
      record.readOffset = FindReadStart(SegmentPathIn(record.directory, segment), g);
    }
    record.readSegment = segment;
  }
  // The segment cannot be read: answer so without using up the position.
  auto cannotRead = [&] {
    LogLimited(LogLevel::kError, "get-read",
               "cannot read a segment of queue " + record.name.Text() + ": " + std::strerror(errno));
    return Taken{HandedOut(g, opened, nullptr, record.readHandle), -1, false};
  };
  if (record.readOffset < 0) return cannotRead();
  if (record.readHandle == 0) {
    if (!hadReader && SegmentOffset(g) == 0) SkipHandleNumber();
    FileHandle h = OpenSegmentFile(record, segment, SegmentPathIn(record.directory, segment),
                                   /*forWriter=*/false);
    if (h != 0 && !SeekTo(h, record.readOffset)) {
      openSegments_.Discard(record, h);
      h = 0;
    }
    if (h == 0) return cannotRead();
    record.readHandle = h;
    opened = segment;
  } else {
    openSegments_.Touch(record);
  }

  const FileHandle r = record.readHandle;
  std::string line;
  for (;;) {
    int64_t lineStart = record.readOffset;
    int64_t next = -1;
    const LineRead got = ReadSegmentLine(r, &line, &lineStart, &next);
    if (got == LineRead::kError) {
      SeekTo(r, record.readOffset);
      return cannotRead();
    }
    std::optional<int64_t> carried;
    if (got == LineRead::kLine) {
      carried = ParseLinePosition(line);
      // An older line (or one that names no position) is not this message.
      if (!carried || *carried < g) {
        record.readOffset = next;
        continue;
      }
    }
    const bool handedOut = got == LineRead::kLine && *carried == g;
    if (!handedOut && step == Step::kRestOfBatch) {
      // A batch ends before a missing line: the next get answers for it.
      if (got == LineRead::kLine) SeekTo(r, lineStart);
      record.readOffset = lineStart;
      return {};
    }
    if (handedOut && !record.answeredBeforeRestart.empty() &&
        (record.answeredBeforeRestart.EraseBelow(g), record.answeredBeforeRestart.TakeLowest(g))) {
      // Its answer went out before a crash: it is not handed out again.
      record.getPosition.store(AdvancePosition(g));
      record.readOffset = next;
      index_.NoteChange();
      return DequeueLocked(record, leased, step);
    }
    if (handedOut && journal_ != nullptr && !leased) {
      // In flight until its answer is out: until then the state file keeps
      // this position as the next to hand out, so a crash cannot lose it.
      if (record.inFlight.empty()) record.lowestInFlight.store(g);
      record.inFlight.push_back(g);
    }
    record.getPosition.store(AdvancePosition(g));
    index_.NoteChange();
    if (handedOut) {
      record.readOffset = next;
      if (!line.empty() && line[0] == '=') line = DecodeStoredLine(line);
      Taken taken;
      if (step == Step::kSingle) {
        taken.answer = HandedOut(g, opened, &line, r);
      } else {
        taken.data = std::move(line);
      }
      taken.position = g;
      taken.lineStart = lineStart;
      return taken;
    }
    // The segment ends, or the next line belongs to a later position: the
    // line of this one is really missing. The later line stays unread.
    if (got == LineRead::kLine) SeekTo(r, lineStart);
    record.readOffset = lineStart;
    return {HandedOut(g, opened, nullptr, r), -1, true};
  }
}

void QueueEngine::Dequeue(std::string_view name, Reply reply) { Get(name, 0, std::move(reply)); }

void QueueEngine::Get(std::string_view name, int leaseSeconds, Reply reply, int count) {
  for (;;) {
    std::shared_ptr<QueueRecord> record = index_.Find(name);
    if (!record) {
      const bool refused = !NameForNewQueue(name);
      Count(kGet, refused ? kRefused : kEmpty);
      return reply.Send(NothingFor(count, 0, refused ? texts::kBadQueueName : texts::kGetEmpty));
    }
    std::unique_lock<SpinThenWaitMutex> lock(record->mutex);
    if (record->removed) continue;
    if (record->searching) {
      record->parked.push_back({ParkedRequest::Kind::kGet, std::move(reply), leaseSeconds, count});
      return;
    }
    // A message due again needs no reader.
    if (NeedsSearch(*record) && !(record->leases && record->leases->HasDue())) {
      record->searching = true;
      lock.unlock();
      auto pending = std::make_shared<Reply>(std::move(reply));
      if (!Defer([this, record, pending, leaseSeconds, count] {
            SearchThenServe(record, std::move(*pending), leaseSeconds, count);
          })) {
        SearchThenServe(record, std::move(*pending), leaseSeconds, count);
      }
      return;
    }
    Taken taken = TakeFor(*record, leaseSeconds, count);
    lock.unlock();
    return SendTaken(record, std::move(taken), std::move(reply));
  }
}

void QueueEngine::DequeueWaiting(std::string_view name, int waitSeconds, Reply reply) {
  WaitFor(name, waitSeconds, 0, std::move(reply));
}

void QueueEngine::WaitFor(std::string_view name, int waitSeconds, int leaseSeconds, Reply reply,
                          int count) {
  if (waitSeconds <= 0) return Get(name, leaseSeconds, std::move(reply), count);
  for (;;) {
    std::shared_ptr<QueueRecord> record = index_.Find(name);
    if (!record) {
      const std::optional<QueueName> checked = NameForNewQueue(name);
      if (!checked) {
        Count(kGet, kRefused);
        return reply.Send(NothingFor(count, 0, texts::kBadQueueName));
      }
      // No record is made for a name that is not a queue: the get waits by
      // name, and the put that makes the queue serves it.
      switch (waiting_.Add(checked->Text(), waitSeconds, reply,
                           [&] { return index_.Find(name) == nullptr; }, leaseSeconds,
                           count)) {
        case WaitingGets::Added::kWaiting:
          return;
        case WaitingGets::Added::kReleasing:
          Count(kGet, kEmpty);
          return reply.Send(NothingFor(count, 0, texts::kGetEmpty));
        case WaitingGets::Added::kRecheck:
          continue;  // a put made the queue meanwhile
      }
    }
    std::unique_lock<SpinThenWaitMutex> lock(record->mutex);
    if (record->removed) continue;
    // A message is there (or being looked for): no need to wait.
    if (record->searching || HasMessage(*record)) {
      lock.unlock();
      return Get(name, leaseSeconds, std::move(reply), count);
    }
    // Added under the queue's lock: a put either comes after and finds the
    // waiter, or came before and left its message for the check above.
    if (waiting_.Add(record->name.Text(), waitSeconds, reply, nullptr, leaseSeconds, count) ==
        WaitingGets::Added::kWaiting) {
      return;
    }
    const int64_t g = record->getPosition.load();
    lock.unlock();
    Count(kGet, kEmpty);
    return reply.Send(NothingFor(count, g, texts::kGetEmpty));
  }
}

void QueueEngine::ServeWaiters(const std::shared_ptr<QueueRecord>& record) {
  for (;;) {
    Taken taken;
    Reply reply;
    {
      std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
      // While the reader looks for its place, the search serves the
      // waiters when it ends.
      if (record->removed || record->searching || !HasMessage(*record)) return;
      WaitingGets::Held waiter = waiting_.TakeFirst(record->name.Text());
      if (!waiter.reply) return;
      taken = TakeFor(*record, waiter.leaseSeconds, waiter.count);
      if (taken.nothingDue) {
        // The positions due were all passed over: the waiter goes on
        // waiting, first in line, until its own deadline.
        waiting_.PutBackFirst(record->name.Text(), std::move(waiter));
        return;
      }
      reply = std::move(waiter.reply);
    }
    SendTaken(record, std::move(taken), std::move(reply));
  }
}

void QueueEngine::EndWait(const std::string& name, int count, Reply reply) {
  std::shared_ptr<QueueRecord> record = index_.Find(name);
  const int64_t g = record ? record->getPosition.load() : 0;
  Count(kGet, kEmpty);
  reply.Send(NothingFor(count, g, texts::kGetEmpty));
}

void QueueEngine::ReleaseWaiters() {
  waiting_.ReleaseAll([this](const std::string& name, int count, Reply reply) {
    std::shared_ptr<QueueRecord> record = index_.Find(name);
    reply.Send(NothingFor(count, record ? record->getPosition.load() : 0, texts::kGetEmpty));
  });
}

void QueueEngine::SendTaken(const std::shared_ptr<QueueRecord>& record, Taken taken,
                            Reply reply) {
  if (taken.batch) return SendBatch(record, std::move(taken), std::move(reply));
  if (taken.position >= 0) {
    Count(kGet, kOk);
  } else if (taken.nothingDue) {
    Count(kGet, kEmpty);
  } else {
    Count(kGet, taken.usedUp ? kMissing : kFailed);
  }
  if (journal_ == nullptr || taken.position < 0 || taken.recorded) {
    return reply.Send(std::move(taken.answer));
  }
  reply.SendThen(std::move(taken.answer),
                 [journal = journal_, record, position = taken.position](bool written) {
                   const PositionRanges::Range run{position, position};
                   SettleAnswered(*record, *journal, {&run, 1}, written);
                 });
}

void QueueEngine::SettleAnswered(QueueRecord& record, Journal& journal,
                                 std::span<const PositionRanges::Range> runs, bool written) {
  // Under the queue's lock, so a delete that follows is journaled after the
  // taking, never before.
  std::lock_guard<SpinThenWaitMutex> lock(record.mutex);
  auto& inFlight = record.inFlight;
  for (const PositionRanges::Range& run : runs) {
    inFlight.erase(std::lower_bound(inFlight.begin(), inFlight.end(), run.first),
                   std::upper_bound(inFlight.begin(), inFlight.end(), run.last));
  }
  const int64_t lowest = inFlight.empty() ? -1 : inFlight.front();
  record.lowestInFlight.store(lowest);
  auto& ahead = record.answeredAhead;
  if (lowest < 0) {
    ahead = PositionRanges();
  } else {
    ahead.EraseBelow(lowest);
  }
  if (!written || record.removed) return;
  for (const PositionRanges::Range& run : runs) {
    journal.Taken(record.name.Text(), run.first, run.last);
    if (lowest >= 0 && run.last > lowest) ahead.Add(std::max(run.first, lowest + 1), run.last);
  }
}

void QueueEngine::SearchThenServe(std::shared_ptr<QueueRecord> record, Reply reply,
                                  int leaseSeconds, int count) {
  // Gets and dels of this queue are parked meanwhile, so the get position
  // and the reader stay as they are; puts may append, which the search
  // does not mind.
  const int64_t g = record->getPosition.load(std::memory_order_relaxed);
  const int32_t segment = SegmentIndex(g);
  const int64_t offset = FindReadStart(SegmentPathIn(record->directory, segment), g);
  std::vector<ParkedRequest> parked;
  Taken taken;
  {
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    record->searching = false;
    if (offset >= 0 && record->getPosition.load(std::memory_order_relaxed) == g) {
      if (record->readHandle != 0 && record->readSegment != segment) {
        openSegments_.CloseReader(*record);
      }
      record->readSegment = segment;
      record->readOffset = offset;
    }
    taken = TakeFor(*record, leaseSeconds, count);
    parked.swap(record->parked);
  }
  SendTaken(record, std::move(taken), std::move(reply));
  for (ParkedRequest& request : parked) Serve(*record, std::move(request));
  // Puts that came during the search left their messages to it.
  if (waiting_.Count() > 0) ServeWaiters(record);
}

void QueueEngine::Serve(QueueRecord& record, ParkedRequest request) {
  if (request.kind == ParkedRequest::Kind::kGet) {
    Get(record.name.Text(), request.leaseSeconds, std::move(request.reply), request.count);
  } else {
    DeleteQueue(record.name.Text(), std::move(request.reply));
  }
}

void QueueEngine::QueueStatus(std::string_view name, Reply reply) {
  AnswerWriter answer;
  if (std::shared_ptr<QueueRecord> record = index_.Find(name)) {
    // The get position first: both only grow, so the answer never shows
    // more taken than put.
    const int64_t get = record->getPosition.load();
    const int64_t put = record->putPosition.load();
    answer.Number("putpos", put).Number("getpos", get).Text("time", MakeTimestamp());
    // Messages under a lease (or released with a delay) lie below the get
    // position: a queue that has any says how many, after the usual three.
    if (record->leasesUsed.load()) {
      std::size_t held = 0;
      {
        std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
        if (record->leases) held = record->leases->HeldCount();
      }
      if (held > 0) answer.Number("inflight", static_cast<int64_t>(held));
    }
  } else {
    answer.Number("putpos", 0).Number("getpos", 0).Text("time", MakeTimestamp());
    if (!NameForNewQueue(name)) {
      answer.Number("state", 0).Text("msg", texts::kBadQueueName);
      Count(kSee, kRefused);
      return reply.Send(answer.Finish());
    }
  }
  Count(kSee, kOk);
  reply.Send(answer.Finish());
}

void QueueEngine::View(std::string_view name, int64_t position, int count, Reply reply) {
  std::shared_ptr<QueueRecord> record = index_.Find(name);
  ViewWindow window;
  if (record) {
    std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
    if (record->removed) {
      record.reset();
    } else {
      window.directory = record->directory;
      window.getPosition = record->getPosition.load();
      window.available = Available(*record);
      for (const auto& [first, end] : record->passedOver) {
        if (end > position) window.skipped.emplace_back(first, end);
      }
      for (const PositionRanges::Range& run : record->answeredBeforeRestart.Runs()) {
        if (run.last >= position) window.skipped.emplace_back(run.first, run.last + 1);
      }
    }
  }
  if (!record) {
    return reply.Send(
        NothingHandedOut(0, NameForNewQueue(name) ? texts::kGetEmpty : texts::kBadQueueName));
  }
  // The files are read without the queue's lock.
  std::sort(window.skipped.begin(), window.skipped.end());
  reply.Send(ViewAnswer(window, position, count, [&record] { return record->getPosition.load(); }));
}

std::string QueueEngine::DeleteLocked(QueueRecord& record, bool* removed) {
  const FileHandle w = record.writeHandle;
  const FileHandle r = record.readHandle;
  openSegments_.CloseAll(record);
  std::shared_lock<std::shared_mutex> noDirectorySync;
  if (sync_ != nullptr) noDirectorySync = sync_->DeleteGuard();
  // The queue leaves in one step: its directory is renamed aside, and only
  // then emptied. The file system may make one part of a removal durable
  // before another, and a power cut in the middle must leave the whole
  // queue or none of it, never a queue with some of its segments gone.
  bool ok = false;
  const std::string aside = MoveAside(runDirectory_, record.directory);
  if (!aside.empty()) {
    ok = RemoveDirectoryTree(aside);
    // What cannot be removed (hidden entries, a tree too deep) goes back:
    // the delete fails as it would have in place. Should even that fail,
    // the queue is gone from its place and each start tries to remove the
    // rest.
    if (!ok && ::rename(aside.c_str(), record.directory.c_str()) != 0) {
      ok = true;
      LogLimited(LogLevel::kWarning, "del-leftover",
                 "cannot remove all of " + aside + " (left by the delete of queue " +
                     record.name.Text() + "): the next start tries again");
    }
  } else {
    // Not moved: removed where it is. A directory that is not there counts
    // as removed: the queue is gone either way.
    ok = RemoveDirectoryTree(record.directory) || IsMissing(record.directory);
  }
  if (ok) {
    // Forgotten before the lock is left, so a request waiting on it looks
    // the name up again and starts from a clean queue.
    record.removed = true;
    index_.Remove(record);
    if (journal_ != nullptr) journal_->Deleted(record.name.Text());
    if (sync_ != nullptr) sync_->NoteDirectory(DataDirectory(runDirectory_));
  } else {
    // Some segments may be gone: the reader finds its place again.
    record.readOffset = -1;
    // The directory was moved aside and back: the way back must reach the
    // disk like any other change of the data directory.
    if (!aside.empty() && sync_ != nullptr) sync_->NoteDirectory(DataDirectory(runDirectory_));
  }
  *removed = ok;
  return DeleteAnswer(w, r, ok);
}

void QueueEngine::SendDeleted(std::string answer, bool removed, Reply reply) {
  Count(kDel, removed ? kOk : kFailed);
  if (!removed || sync_ == nullptr || sync_->Policy() != FsyncPolicy::kAlways) {
    return reply.Send(std::move(answer));
  }
  sync_->SyncThen({}, {DataDirectory(runDirectory_)},
                  [answer = std::move(answer), journal = journal_,
                   reply = std::make_shared<Reply>(std::move(reply))](bool) mutable {
                    // The journal's record of the delete must outlive a power
                    // cut too: a state file saved before it still shows the
                    // queue, and a queue made anew under the same name would
                    // otherwise inherit its old positions.
                    if (journal != nullptr) journal->Sync();
                    // The directory is gone whether or not the syncs worked;
                    // a failed sync is the disk's to report.
                    reply->Send(std::move(answer));
                  });
}

void QueueEngine::DeleteQueue(std::string_view name, Reply reply) {
  for (;;) {
    std::shared_ptr<QueueRecord> record = index_.Find(name);
    if (!record) {
      const std::optional<QueueName> checked = NameForNewQueue(name);
      if (!checked) {
        Count(kDel, kRefused);
        return reply.Send(DeleteAnswer(0, 0, false));
      }
      if (IsMissing(QueueDirectory(runDirectory_, *checked))) {
        Count(kDel, kOk);
        return reply.Send(DeleteAnswer(0, 0, true));
      }
      // A directory without a queue (left by hand, or by an older
      // version): deleted like a queue, under a record of its own so that
      // a put of the same name waits for it.
      bool created = false;
      record = index_.FindOrCreate(*checked, runDirectory_, 0, 0, &created);
      if (!record) return reply.Send(DeleteAnswer(0, 0, false));
    }
    std::unique_lock<SpinThenWaitMutex> lock(record->mutex);
    if (record->removed) continue;
    if (record->searching) {
      record->parked.push_back({ParkedRequest::Kind::kDelete, std::move(reply)});
      return;
    }
    bool removed = false;
    std::string answer = DeleteLocked(*record, &removed);
    lock.unlock();
    return SendDeleted(std::move(answer), removed, std::move(reply));
  }
}

std::string QueueEngine::EnqueueNow(std::string_view name, std::string_view data) {
  return AnswerOf([&](Reply reply) { Enqueue(name, data, std::move(reply)); });
}
std::string QueueEngine::DequeueNow(std::string_view name) {
  return AnswerOf([&](Reply reply) { Dequeue(name, std::move(reply)); });
}
std::string QueueEngine::QueueStatusNow(std::string_view name) {
  return AnswerOf([&](Reply reply) { QueueStatus(name, std::move(reply)); });
}
std::string QueueEngine::DeleteQueueNow(std::string_view name) {
  return AnswerOf([&](Reply reply) { DeleteQueue(name, std::move(reply)); });
}

}  // namespace qs
