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

}  // namespace qs
