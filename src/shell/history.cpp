#include "shell/history.h"

#include <chrono>
#include <utility>

namespace qs {

History::History(std::vector<Series> series) : series_(std::move(series)), rings_(series_.size()) {}

History::~History() { Stop(); }

void History::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stopMutex_);
    auto due = std::chrono::steady_clock::now();
    while (!stopping_) {
      lock.unlock();
      const auto now = std::chrono::system_clock::now();
      Sample(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
      lock.lock();
      // On a fixed beat, so that a slow sample does not stretch the next
      // second.
      due += std::chrono::seconds(1);
      stopSignal_.wait_until(lock, due, [this] { return stopping_; });
    }
  });
}

void History::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void History::Sample(int64_t unixMillis) {
  // Read before the lock: a reader may take a while (it walks the queues).
  std::vector<uint64_t> read(series_.size());
  for (std::size_t i = 0; i < series_.size(); ++i) read[i] = series_[i].read ? series_[i].read() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < series_.size(); ++i) {
    Ring& ring = rings_[i];
    uint64_t value = read[i];
    if (series_[i].rate) {
      value = primed_ && read[i] >= ring.lastTotal ? read[i] - ring.lastTotal : 0;
      ring.lastTotal = read[i];
    }
    ring.values[next_] = value;
  }
  // The first sample of a rate only sets its starting total.
  if (!primed_) {
    primed_ = true;
    bool anyRate = false;
    for (const Series& s : series_) anyRate = anyRate || s.rate;
    if (anyRate) return;
  }
  next_ = (next_ + 1) % kSamples;
  if (count_ < kSamples) ++count_;
  lastMillis_ = unixMillis;
}

std::string History::Json() const {
  std::string out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.reserve(64 + series_.size() * (48 + count_ * 4));
  out += "{\"interval\":1,\"last\":";
  out += std::to_string(lastMillis_);
  out += ",\"series\":[";
  for (std::size_t i = 0; i < series_.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":\"";
    out += series_[i].name;  // plain ASCII names, chosen by the server
    out += "\",\"rate\":";
    out += series_[i].rate ? "true" : "false";
    out += ",\"values\":[";
    const std::size_t first = (next_ + kSamples - count_) % kSamples;
    for (std::size_t k = 0; k < count_; ++k) {
      if (k > 0) out += ',';
      out += std::to_string(rings_[i].values[(first + k) % kSamples]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace qs
