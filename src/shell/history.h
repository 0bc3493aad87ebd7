// The last 15 minutes of the server, one sample a second, for the console's
// charts: a fixed ring filled by a thread of its own from counters the
// server keeps anyway, so the request path does no work for it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qs {

class History {
 public:
  static constexpr std::size_t kSamples = 900;  // 15 minutes of seconds

  // One series: its name (as the console shows it), and how a sample is
  // read. A "rate" series reads a running total and keeps the growth per
  // second; any other keeps the value read.
  struct Series {
    std::string name;
    bool rate = false;
    std::function<uint64_t()> read;
  };

  explicit History(std::vector<Series> series);
  ~History();  // Stop()
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Samples every second on a thread of its own until Stop.
  void Start();
  void Stop();

  // Takes one sample now (the thread's step; tests call it directly).
  void Sample(int64_t unixMillis);

  // {"interval":1,"last":MS,"series":[{"name","rate","values":[...]},...]}:
  // values oldest first, one per second, as many as were sampled (at most
  // kSamples); "last" is the wall-clock time of the newest, in Unix
  // milliseconds (0 before the first). Cannot fail.
  std::string Json() const;

 private:
  struct Ring {
    std::array<uint64_t, kSamples> values{};
    uint64_t lastTotal = 0;
  };
  const std::vector<Series> series_;
  mutable std::mutex mutex_;
  std::vector<Ring> rings_;
  std::size_t next_ = 0;    // where the next sample goes
  std::size_t count_ = 0;   // samples held
  bool primed_ = false;     // the rate series have a total to grow from
  int64_t lastMillis_ = 0;

  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qs
