// The messages of one queue that were handed out under a lease and are not
// settled yet: in flight (their lease runs), released with a delay, due to
// be handed out again, or being moved to the dead-letter queue. A message
// settles when it is acknowledged, taken for good by a plain get, or moved
// to the dead-letter queue; then it is forgotten, but a short memory of
// recent settlements tells a repeated acknowledgement from a stale one.
//
// One receipt names one delivery: the position, the delivery count and a
// random tag drawn for that delivery ("P-D-TTTTTTTT", the tag in hex), so a
// receipt of an earlier delivery, or of a queue deleted and made again, can
// never confirm a later one.
//
// Guarded by the queue's lock; times are steady-clock milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs {

struct Receipt {
  int64_t position = 0;
  uint32_t deliveries = 0;
  uint32_t tag = 0;
  bool operator==(const Receipt&) const = default;
};

// "P-D-TTTTTTTT". Cannot fail.
std::string FormatReceipt(const Receipt& receipt);
// The receipt a text names; nothing when it is not exactly of that form.
std::optional<Receipt> ParseReceipt(std::string_view text);

// A random tag for a new delivery. Cannot fail.
uint32_t NewDeliveryTag();

// Steady-clock milliseconds now.
int64_t SteadyMilliseconds();

class Leases {
 public:
  enum class State : uint8_t { kLeased, kDelayed, kDue, kMoving };
  struct Entry {
    uint32_t deliveries = 0;
    uint32_t tag = 0;
    State state = State::kDue;
    int64_t deadline = 0;  // kLeased: the lease's end; kDelayed: when it is due
    int64_t offset = -1;   // where its line starts in its segment; -1: unknown
  };

  // Entries not settled (every state).
  std::size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  std::size_t LeasedCount() const { return leased_; }
  bool HasDue() const { return !due_.empty(); }
  // Entries not due to be handed out now: leased, delayed, or moving.
  std::size_t HeldCount() const { return entries_.size() - due_.size(); }
  // The lowest position due again; HasDue() must hold.
  int64_t LowestDue() const { return *due_.begin(); }
  const Entry* Find(int64_t position) const;
  // Whether any entry lies in [first, last).
  bool AnyIn(int64_t first, int64_t last) const;
  // Every entry, by position (for the state writer).
  const std::map<int64_t, Entry>& Entries() const { return entries_; }

  // A new delivery of `position` (one handed out for the first time, or a
  // due one again): leased until `deadline`. Returns its receipt.
  Receipt Lease(int64_t position, int64_t deadline, int64_t offset);
  // A message known to be in flight before a restart: due again at once,
  // its delivery count kept. Replaces what there was.
  void Restore(int64_t position, uint32_t deliveries, uint32_t tag);
  // The lease of `position` ends at `deadline` from now on (it may come
  // back from due to leased). False when it is not there.
  bool Extend(int64_t position, int64_t deadline);
  // Due again at `when` (at once when `when` <= now).
  void Release(int64_t position, int64_t when, int64_t now);
  // Marks an entry as being moved to the dead-letter queue (neither due
  // nor timed) / back to due when the move failed.
  void MarkMoving(int64_t position);
  // Forgets the entry and remembers how it settled.
  void Settle(int64_t position, bool acknowledged);

  // What became of a receipt whose entry is gone: settled by this very
  // delivery (acknowledged or not), by another one, or unknown.
  enum class Past { kUnknown, kThisDelivery, kOtherDelivery };
  Past Settled(const Receipt& receipt, bool* acknowledged) const;

  // Timed entries whose time has come, moved to due; their positions are
  // added to `due`. Returns how many of them were leases that ran out.
  std::size_t DueBy(int64_t now, std::vector<int64_t>* due);
  // The earliest deadline of a timed entry; -1 when none.
  int64_t NextDeadline() const;

  // When the lease clock is to look at this queue next (0: not armed);
  // kept by the engine.
  int64_t wakeAt = 0;

 private:
  void Untime(int64_t position, const Entry& entry);

  std::map<int64_t, Entry> entries_;
  std::set<int64_t> due_;
  std::set<std::pair<int64_t, int64_t>> timed_;  // (deadline, position)
  std::size_t leased_ = 0;
  struct Settlement {
    Receipt receipt;
    bool acknowledged;
  };
  // The latest settlements, oldest first, for repeated acknowledgements.
  std::deque<Settlement> settled_;
  static constexpr std::size_t kSettledKept = 4096;
};

}  // namespace qs
