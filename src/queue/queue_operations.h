// The four queue operations as the request dispatcher sees them. Each takes
// the queue name (and, for Enqueue, the message) exactly as the request gave
// it, never fails as a whole, and returns the compact JSON answer text.
#pragma once

#include <string>
#include <string_view>

namespace qs {

class QueueOperations {
 public:
  virtual ~QueueOperations() = default;
  virtual std::string Enqueue(std::string_view name, std::string_view data) = 0;
  virtual std::string Dequeue(std::string_view name) = 0;
  virtual std::string QueueStatus(std::string_view name) = 0;
  virtual std::string DeleteQueue(std::string_view name) = 0;
};

}  // namespace qs
