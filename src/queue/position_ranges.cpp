/*
 * Keeps a set of 64-bit positions as a sorted vector of inclusive runs that neither overlap nor
 * touch, so each lookup or cut is a binary search over runs rather than positions. Add merges a
 * new span into the runs it touches. The erase methods trim or drop runs at the cut points.
 * TakeLowest removes only the current minimum.
 */
#include "queue/position_ranges.h"

#include <algorithm>

namespace qs {

PositionRanges::PositionRanges(std::initializer_list<int64_t> positions) {
  for (int64_t p : positions) Add(p);
}

void PositionRanges::Add(int64_t first, int64_t last) {
  // An empty span leaves the set unchanged.
  if (last < first) return;
  // The common case: past the end, or right after the last run.
  if (runs_.empty() || first > runs_.back().last + 1) {
    runs_.push_back({first, last});
    return;
  }
  // The first run that ends at or after first - 1 (it may touch or overlap).
  auto from = std::lower_bound(runs_.begin(), runs_.end(), first,
                               [](const Range& r, int64_t p) { return r.last + 1 < p; });
  // One past the last run that starts at or before last + 1.
  auto to = std::upper_bound(from, runs_.end(), last,
                             [](int64_t p, const Range& r) { return p + 1 < r.first; });
  // No run touches the span, so it goes in at `from` as a run of its own, which keeps the order.
  if (from == to) {
    runs_.insert(from, Range{first, last});
    return;
  }
  // Merges the touching runs into the first: {1-2},{10-12} plus 3-9 becomes {1-12}.
  from->first = std::min(from->first, first);
  from->last = std::max((to - 1)->last, last);
  // The other merged runs are now covered by `from` and are removed.
  runs_.erase(from + 1, to);
}

bool PositionRanges::Contains(int64_t position) const {
  // Finds the first run ending at or after `position`; the position is held only if that run also
  // starts at or below it.
  auto it = std::lower_bound(runs_.begin(), runs_.end(), position,
                             [](const Range& r, int64_t p) { return r.last < p; });
  return it != runs_.end() && it->first <= position;
}

void PositionRanges::EraseBelow(int64_t position) {
  auto it = std::lower_bound(runs_.begin(), runs_.end(), position,
                             [](const Range& r, int64_t p) { return r.last < p; });
  // Drops whole runs lying below `position`, then trims a run that straddles it: {1-3},{6-9} cut
  // below 7 becomes {7-9}.
  runs_.erase(runs_.begin(), it);
  if (!runs_.empty() && runs_.front().first < position) runs_.front().first = position;
}

void PositionRanges::EraseFrom(int64_t position) {
  auto it = std::lower_bound(runs_.begin(), runs_.end(), position,
                             [](const Range& r, int64_t p) { return r.last < p; });
  // A run straddling `position` is cut short and kept, so {1-3},{6-9} cut from 2 becomes {1-1}.
  if (it != runs_.end() && it->first < position) {
    it->last = position - 1;
    ++it;
  }
  runs_.erase(it, runs_.end());
}

void PositionRanges::Erase(int64_t first, int64_t last) {
  if (last < first) return;
  std::vector<Range> kept;
  // One extra slot, because a single run that spans the whole erased range splits in two.
  kept.reserve(runs_.size() + 1);
  for (const Range& r : runs_) {
    if (r.last < first || r.first > last) {
      kept.push_back(r);
      continue;
    }
    if (r.first < first) kept.push_back({r.first, first - 1});
    if (r.last > last) kept.push_back({last + 1, r.last});
  }
  runs_.swap(kept);
}

bool PositionRanges::TakeLowest(int64_t position) {
  // Only the lowest position can be taken, so the caller has to take positions in ascending order.
  if (runs_.empty() || runs_.front().first != position) return false;
  if (runs_.front().last == position) {
    runs_.erase(runs_.begin());
  } else {
    ++runs_.front().first;
  }
  return true;
}

}  // namespace qs
