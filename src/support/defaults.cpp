#include "support/defaults.h"

#include <algorithm>
#include <thread>

namespace qs {

unsigned DefaultServerThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

uint64_t ReservedDescriptors(unsigned serverThreads) {
  return kReservedDescriptors + kReservedDescriptorsPerServerThread * serverThreads;
}

DescriptorShares DefaultDescriptorShares(uint64_t descriptorLimit, unsigned serverThreads) {
  const uint64_t reserved = ReservedDescriptors(serverThreads);
  const uint64_t rest = descriptorLimit > reserved ? descriptorLimit - reserved : 0;
  // Files get the larger share: every queue in use holds a descriptor, and
  // once more queues are in use than files may be open, each request pays
  // an open and a close. A connection over its cap only waits in the
  // backlog.
  return {std::max(rest / 4, kMinDefaultMaxConnections),
          std::max(rest - rest / 4, kMinDefaultMaxOpenFiles)};
}

}  // namespace qs
