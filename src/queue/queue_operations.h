// The four queue operations as the request dispatcher sees them. Each takes
// the queue name (and, for Enqueue, the message) exactly as the request gave
// it, never fails as a whole, and sends the compact JSON answer text through
// `reply`: at once in the common case, later (from another thread) when the
// operation has disk work to do that must not hold up the caller's thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/reply.h"

namespace qs {

class QueueOperations {
 public:
  virtual ~QueueOperations() = default;
  virtual void Enqueue(std::string_view name, std::string_view data, Reply reply) = 0;
  virtual void Dequeue(std::string_view name, Reply reply) = 0;
  // A put whose message is a request body: any bytes, kept exactly.
  virtual void EnqueueBody(std::string_view name, std::string_view body, Reply reply) = 0;
  // A put of many messages at once: `body` holds them as netstrings
  // (queue/netstrings.h). All are stored, in order, or none is.
  virtual void EnqueueBatch(std::string_view name, std::string_view body, Reply reply) = 0;
  // A get that, on an empty queue, waits up to `waitSeconds` (0 to 60) for
  // a message before it answers as an empty queue.
  virtual void DequeueWaiting(std::string_view name, int waitSeconds, Reply reply) = 0;
  virtual void QueueStatus(std::string_view name, Reply reply) = 0;
  // A get under a lease of `leaseSeconds` (1 to 43200): the message stays
  // the queue's until it is acknowledged, and comes back when the lease
  // runs out or it is released. `waitSeconds` as for DequeueWaiting.
  virtual void DequeueLeased(std::string_view name, int leaseSeconds, int waitSeconds,
                             Reply reply) = 0;
  // A get of up to `count` messages at once (1 to 1000; anything else, as
  // -1, is refused and takes nothing), in order, each as a get of one would
  // hand it out. `leaseSeconds` 0: no lease; 1 to 43200: each under a lease
  // of its own; -1: a lease out of range, refused. `waitSeconds` as for
  // DequeueWaiting.
  virtual void DequeueBatch(std::string_view name, int count, int leaseSeconds, int waitSeconds,
                            Reply reply) = 0;
  // What the holder of a leased message's receipt may do with it: confirm
  // it done, give it back (due again after `delaySeconds`), or stretch its
  // lease to `leaseSeconds` from now.
  virtual void Acknowledge(std::string_view name, std::string_view receipt, Reply reply) = 0;
  virtual void Release(std::string_view name, std::string_view receipt, int delaySeconds,
                       Reply reply) = 0;
  virtual void Touch(std::string_view name, std::string_view receipt, int leaseSeconds,
                     Reply reply) = 0;
  virtual void DeleteQueue(std::string_view name, Reply reply) = 0;
  // A look at the message at `position` (-1: the request gave no usable
  // one) or, with `count` 1 to 1000, at up to that many from it on (0: just
  // the one; -1: a count out of range), without taking anything.
  virtual void View(std::string_view name, int64_t position, int count, Reply reply) = 0;
};

}  // namespace qs
