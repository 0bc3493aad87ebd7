// An append-only record of what the state file does not show yet: every get
// whose answer went out (queue name and position) and every delete. The
// state file is written once a second; after a crash (kill -9, the page
// cache survives) start-up replays the journal over it, so a message whose
// answer was sent is not handed out again and a deleted queue does not come
// back with its old positions.
//
// Files conf/journal-N.log, one line per event: "T\tNAME\tPOSITION\n" (the
// message at POSITION has been answered), "A\tNAME\tFIRST\tLAST\n" (those
// from FIRST to LAST have), "D\tNAME\n", "M\tNAME\tPOSITION\n" (positions
// below POSITION may be given out: start-up never gives one of them to a
// new message), "S\tNAME\tFROM\tTO\n" (the
// positions from FROM up to TO hold no message to hand out: the reader
// passes over them without a word), "L\tNAME\tPOSITION\tDELIVERIES\tTAG\n"
// (the message went out under a lease, in its DELIVERIES-th delivery,
// whose receipt carries TAG in hex), "K\tNAME\tPOSITION\n" (that leased
// message is settled: acknowledged, taken for good, or moved to its
// dead-letter queue), or, written by earlier versions,
// "R\tNAME\tPOSITION\n" (the answers recorded before for positions from
// POSITION on were of lines a crash took). Names never hold control bytes.
// The state writer rotates to a new file before it takes its snapshot, and
// removes the older files once the state file that covers them is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

class QueueIndex;

class Journal {
 public:
  // When Rotate makes the file it moves on from durable.
  enum class SyncOnRotate {
    kNever,
    // Only a file holding a delete. The state writer rotates before it
    // syncs the data directories, so a delete is on disk before the
    // removal of its files is: after a power cut before the next state
    // file, a queue made again under the same name is not read with the
    // positions of the one that was deleted.
    kDeletes,
    kAlways,  // so that what Sync made durable stays so
  };

  // Journal files live in `confDir` (RUN/conf).
  explicit Journal(std::string confDir, SyncOnRotate syncOnRotate = SyncOnRotate::kNever);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Starts a new file after the highest-numbered one present. False (with
  // errno) when it cannot be made; the journal then records nothing.
  bool Open();

  // Appends one event in one write. Safe from any thread. A failed write is
  // not retried: the event then reaches disk with the next state file.
  void Taken(std::string_view name, int64_t position);
  // The messages from `first` to `last` (inclusive) have been answered.
  void Taken(std::string_view name, int64_t first, int64_t last);
  void Deleted(std::string_view name);
  void Leased(std::string_view name, int64_t position, uint32_t deliveries, uint32_t tag);
  void Settled(std::string_view name, int64_t position);

  // Records that the queue's positions below `bound` may be given out; and
  // that its positions [from, to) are passed over. False when it could not
  // be appended. Durable once SyncWhole has worked.
  bool Reserve(std::string_view name, int64_t bound);
  bool PassOver(std::string_view name, int64_t from, int64_t to);

  // Makes what was appended so far durable (fdatasync). False on failure.
  bool Sync();
  // The same, and the current file's name in conf/ the first time. Whatever
  // was appended to an earlier file is durable too (see Rotate).
  bool SyncWhole();

  // Under SyncOnRotate::kDeletes: makes the current file durable if it
  // holds a delete, for the state writer to call before it syncs the data
  // directories (a delete made since the last rotation is on disk before
  // the removal of its files).
  void SyncIfHoldsDelete();

  // Whether a delete was appended since the state writer last made the
  // deletes durable (see SyncIfHoldsDelete and Rotate).
  bool HoldsDelete() const { return deleteWritten_.load(); }

  // Starts a new file and returns the number of the one before it: the
  // files up to that number hold only events that a state snapshot taken
  // from now on shows. The file it moves on from is made durable when it
  // holds a bound of Reserve, so a SyncWhole that follows covers it.
  uint64_t Rotate();

  // Removes the files numbered up to `last`.
  void RemoveUpTo(uint64_t last);

  // Replays every journal file in `confDir`, oldest first, over the index:
  // a delete forgets the queue; answered positions move the get position on
  // past those that follow it without a gap (the put position follows), and
  // the ones beyond a gap (a message whose answer was still on its way at
  // the crash comes again) are left for the reader to pass over; positions
  // given again forget the answers recorded for them before. The put
  // position is not raised past an answered line: whether it is on disk is
  // for the segments to tell (see SettleAnswersOfLostLines). A bound raises
  // the record's `reserved`; positions passed over raise the put position
  // to their end and are passed over from the get position on. Returns the
  // events applied.
  static std::size_t Replay(const std::string& confDir, const std::string& runDir,
                            QueueIndex& index);

 private:
  // One write; false unless all of `line` was written.
  bool Append(const std::string& line);
  bool SyncCurrentFile();
  std::string PathOf(uint64_t number) const;

  const std::string confDir_;
  const SyncOnRotate syncOnRotate_;
  std::shared_mutex mutex_;  // shared by writers, exclusive to switch files
  int fd_ = -1;
  uint64_t number_ = 0;
  std::atomic<bool> written_{false};  // anything appended to the current file
  std::atomic<bool> deleteWritten_{false};  // a delete appended to it
  std::atomic<bool> reserveWritten_{false};  // a bound appended to it
  std::atomic<bool> nameSynced_{false};  // the current file's name is durable
};

}  // namespace qs
