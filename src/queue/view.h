// A look at a queue's messages without taking them (the "view" request).
// The engine copies what a view needs of the queue under its lock (a
// ViewWindow); the segment files are then read here without the lock: opened
// read-only, read, closed. A view moves no position, keeps no file open and
// writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qs {

// The most messages one view shows, and the most bytes of data a range
// gathers before it stops (its first message is always shown whole).
inline constexpr int kMaxViewCount = 1000;
inline constexpr std::size_t kMaxViewRangeBytes = 4 * 1024 * 1024;

// The answer states of a view.
enum ViewState : int {
  kViewNoQueue = 0,     // as a get of a name that is not a queue answers
  kViewShown = 1,
  kViewUnreadable = 2,  // the line is missing or its segment cannot be read
  kViewTakenAlready = 3,
  kViewNotPutYet = 4,
  kViewBadRequest = 5,  // pos or count is not a number in range
  kViewNoMessage = 6,   // a position passed over: no message will ever be there
};

struct ViewWindow {
  std::string directory;  // the queue's directory
  int64_t getPosition = 0;  // the lowest position that may be shown
  int64_t available = 0;    // the first position that may not
  // Ranges [first, second) of positions that hold no message to show
  // (passed over, or answered before a restart), ascending and disjoint.
  std::vector<std::pair<int64_t, int64_t>> skipped;
};

// The answer to a view of `position` (-1: not a usable number). `count` 0
// asks for that one message, in the shape of a get's answer:
// {"time","state":1,"pos","data","msg"}; 1 to kMaxViewCount asks for up to
// that many messages from it on: {"time","state":1,"messages":[{"pos","data"},
// ...],"next","msg"}, where "next" is the position a further view would go
// on from. -1: a count out of range. Anything not shown:
// {"state","pos","data":"","msg"} with a state of ViewState. `currentGet`
// reads the queue's get position again, to tell a message taken while it
// was being read from one whose line is missing. Cannot fail.
std::string ViewAnswer(const ViewWindow& window, int64_t position, int count,
                       const std::function<int64_t()>& currentGet);

// The answer to a view with a bad pos or count. Cannot fail.
std::string ViewRefused(int64_t position);

}  // namespace qs
