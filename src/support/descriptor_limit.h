// The process's limit on open descriptors (RLIMIT_NOFILE).
#pragma once

#include <cstdint>

namespace qs {

// Raises the soft limit to the hard limit, so that the server can hold as
// many connections and files as the system lets it. Returns the soft limit
// in effect afterwards: the hard limit, or the old soft limit when it could
// not be raised (an unlimited hard limit, which Linux refuses as a soft
// one, is left alone too); 0 when the limit cannot be read.
uint64_t RaiseDescriptorLimit();

// The soft limit in effect now; 0 when it cannot be read.
uint64_t CurrentDescriptorLimit();

// What `limit` leaves once `kept` descriptors are set aside for a part of
// the server with a fixed need (the admin listener), before the rest is
// shared between connections and open files; 0 when nothing is left.
// Cannot fail.
inline uint64_t DescriptorsLeftFor(uint64_t limit, uint64_t kept) {
  return limit > kept ? limit - kept : 0;
}

}  // namespace qs
