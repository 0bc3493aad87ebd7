// A set of queue positions kept as sorted, disjoint runs, so that the
// positions a long stall piles up (answers that went out while an older one
// was still on its way) cost one entry per run, not one per position. Runs
// that touch are merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace qs {

class PositionRanges {
 public:
  struct Range {
    int64_t first;
    int64_t last;  // inclusive
    bool operator==(const Range&) const = default;
  };

  PositionRanges() = default;
  PositionRanges(std::initializer_list<int64_t> positions);

  // Adds one position, or every position from `first` to `last`
  // (inclusive; nothing when last < first). Cannot fail (an allocation
  // failure aside).
  void Add(int64_t position) { Add(position, position); }
  void Add(int64_t first, int64_t last);

  bool Contains(int64_t position) const;
  // Drops every position below `position`.
  void EraseBelow(int64_t position);
  // Drops every position from `position` on.
  void EraseFrom(int64_t position);
  // Drops every position from `first` to `last` (inclusive).
  void Erase(int64_t first, int64_t last);
  // Drops `position` if it is the lowest held; true when it was.
  bool TakeLowest(int64_t position);

  bool empty() const { return runs_.empty(); }
  int64_t Lowest() const { return runs_.front().first; }    // not empty
  int64_t Highest() const { return runs_.back().last; }     // not empty
  const std::vector<Range>& Runs() const { return runs_; }
  bool operator==(const PositionRanges&) const = default;

 private:
  std::vector<Range> runs_;
};

inline std::ostream& operator<<(std::ostream& out, const PositionRanges& ranges) {
  out << "{";
  for (const PositionRanges::Range& r : ranges.Runs()) {
    out << " " << r.first;
    if (r.last != r.first) out << "-" << r.last;
  }
  return out << " }";
}

}  // namespace qs
