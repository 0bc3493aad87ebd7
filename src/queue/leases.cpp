/*
 * Writes and reads receipt text, draws delivery tags, and keeps each queue's lease table. Every
 * entry in entries_ has one mirror chosen by its state: a (deadline, position) pair in timed_ when
 * it is leased or delayed, its position in due_ when it is due, and nothing while it is moving.
 * Untime removes that mirror before every state change, and leased_ counts the kLeased entries.
 * DueBy turns timed entries whose time has come into due ones. Settle drops an entry and appends
 * it to a bounded history that Settled searches from the newest end.
 */
#include "queue/leases.h"

#include <charconv>
#include <chrono>
#include <random>

namespace qs {

std::string FormatReceipt(const Receipt& receipt) {
  char text[64];
  // At most 20 characters for an int64_t, 10 for the delivery count, two dashes and 8 hex digits
  // all fit in 64.
  char* end = std::to_chars(text, text + 24, receipt.position).ptr;
  *end++ = '-';
  end = std::to_chars(end, end + 12, receipt.deliveries).ptr;
  *end++ = '-';
  static constexpr char kHex[] = "0123456789abcdef";
  // Eight nibbles go from high to low with zero padding, so 0xab becomes "000000ab".
  for (int shift = 28; shift >= 0; shift -= 4) *end++ = kHex[(receipt.tag >> shift) & 0xF];
  return std::string(text, end);
}

std::optional<Receipt> ParseReceipt(std::string_view text) {
  Receipt receipt;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  auto digits = [&](auto* value) {
    // Refuses an empty field and a sign, which from_chars would take for a signed position. It
    // also refuses a "0" followed by anything but "-", so "05" fails while "0-" passes.
    if (p == end || *p < '0' || *p > '9' || (*p == '0' && p + 1 < end && p[1] != '-')) return false;
    auto [next, ec] = std::from_chars(p, end, *value);
    // A 20-digit position overflows int64_t, and from_chars reports that here.
    if (ec != std::errc()) return false;
    p = next;
    return true;
  };
  if (!digits(&receipt.position) || p == end || *p++ != '-') return std::nullopt;
  // Lease always increments deliveries, so a real receipt counts from 1.
  if (!digits(&receipt.deliveries) || receipt.deliveries == 0) return std::nullopt;
  // Exactly eight tag characters must remain. Uppercase hex is refused below.
  if (p == end || *p++ != '-' || end - p != 8) return std::nullopt;
  for (; p < end; ++p) {
    const char c = *p;
    uint32_t nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    receipt.tag = (receipt.tag << 4) | nibble;
  }
  return receipt;
}

uint32_t NewDeliveryTag() {
  // Each thread seeds its own generator once, so no state is shared between threads.
  thread_local std::mt19937 random{std::random_device{}()};
  return static_cast<uint32_t>(random());
}

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const Leases::Entry* Leases::Find(int64_t position) const {
  auto it = entries_.find(position);
  return it == entries_.end() ? nullptr : &it->second;
}

bool Leases::AnyIn(int64_t first, int64_t last) const {
  auto it = entries_.lower_bound(first);
  // lower_bound finds the first entry at or after first. The range holds an entry only if that
  // entry lies before last, so an empty range (first >= last) always gives false.
  return it != entries_.end() && it->first < last;
}

void Leases::Untime(int64_t position, const Entry& entry) {
  switch (entry.state) {
    case State::kLeased:
      timed_.erase({entry.deadline, position});
      --leased_;
      break;
    case State::kDelayed:
      timed_.erase({entry.deadline, position});
      break;
    case State::kDue:
      due_.erase(position);
      break;
    case State::kMoving:
      break;
  }
}

Receipt Leases::Lease(int64_t position, int64_t deadline, int64_t offset) {
  // A new entry starts with deliveries 0 and offset -1, so its first receipt carries deliveries 1.
  auto [it, added] = entries_.try_emplace(position);
  Entry& entry = it->second;
  // The old mirror is removed first. Otherwise a stale timed_ pair or due_ mark would fire again
  // later.
  if (!added) Untime(position, entry);
  ++entry.deliveries;
  entry.tag = NewDeliveryTag();
  entry.state = State::kLeased;
  entry.deadline = deadline;
  // A negative offset keeps the one already known. For example, a redelivery with -1 still reports
  // 40.
  if (offset >= 0) entry.offset = offset;
  timed_.emplace(deadline, position);
  ++leased_;
  return Receipt{position, entry.deliveries, entry.tag};
}

void Leases::Restore(int64_t position, uint32_t deliveries, uint32_t tag) {
  auto [it, added] = entries_.try_emplace(position);
  if (!added) Untime(position, it->second);
  it->second = Entry{deliveries, tag, State::kDue, 0, -1};
  // A restored entry is due at once with an unknown offset. Any earlier mirror was removed above.
  due_.insert(position);
}

bool Leases::Extend(int64_t position, int64_t deadline) {
  auto it = entries_.find(position);
  if (it == entries_.end()) return false;
  // Untime takes a due or delayed entry out of due_ or timed_, so extending it makes it leased
  // again.
  Untime(position, it->second);
  it->second.state = State::kLeased;
  it->second.deadline = deadline;
  timed_.emplace(deadline, position);
  ++leased_;
  return true;
}

void Leases::Release(int64_t position, int64_t when, int64_t now) {
  auto it = entries_.find(position);
  if (it == entries_.end()) return;
  Untime(position, it->second);
  // A release whose time is already reached goes straight to due_ and gets no timed_ pair.
  if (when <= now) {
    it->second.state = State::kDue;
    due_.insert(position);
  } else {
    it->second.state = State::kDelayed;
    it->second.deadline = when;
    timed_.emplace(when, position);
  }
}

void Leases::MarkMoving(int64_t position) {
  auto it = entries_.find(position);
  if (it == entries_.end()) return;
  Untime(position, it->second);
  it->second.state = State::kMoving;
}

void Leases::Settle(int64_t position, bool acknowledged) {
  auto it = entries_.find(position);
  if (it == entries_.end()) return;
  Untime(position, it->second);
  // The receipt is recorded before erase, because its fields are read from the entry.
  settled_.push_back({Receipt{position, it->second.deliveries, it->second.tag}, acknowledged});
  // At most kSettledKept settlements are kept, and the oldest is dropped first.
  if (settled_.size() > kSettledKept) settled_.pop_front();
  entries_.erase(it);
}

Leases::Past Leases::Settled(const Receipt& receipt, bool* acknowledged) const {
  // The search runs newest first, so the latest settlement of a position decides. A different
  // delivery count or tag there means another delivery.
  for (auto it = settled_.rbegin(); it != settled_.rend(); ++it) {
    if (it->receipt.position != receipt.position) continue;
    if (it->receipt == receipt) {
      *acknowledged = it->acknowledged;
      return Past::kThisDelivery;
    }
    return Past::kOtherDelivery;
  }
  return Past::kUnknown;
}

std::size_t Leases::DueBy(int64_t now, std::vector<int64_t>* due) {
  std::size_t expired = 0;
  // timed_ is ordered by deadline and then position, so begin() is the earliest. A deadline equal
  // to now counts as reached.
  while (!timed_.empty() && timed_.begin()->first <= now) {
    const int64_t position = timed_.begin()->second;
    // at() relies on the rule that every timed_ pair has its entry.
    Entry& entry = entries_.at(position);
    // Only leases that ran out count as expired. A delay that ends is not an expiry.
    if (entry.state == State::kLeased) {
      ++expired;
      --leased_;
    }
    timed_.erase(timed_.begin());
    entry.state = State::kDue;
    due_.insert(position);
    due->push_back(position);
  }
  return expired;
}

int64_t Leases::NextDeadline() const { return timed_.empty() ? -1 : timed_.begin()->first; }

}  // namespace qs
