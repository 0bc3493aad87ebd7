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
  return {std::max(rest / 2, kMinDefaultMaxConnections),
          std::max(rest - rest / 2, kMinDefaultMaxOpenFiles)};
}

}  // namespace qs
