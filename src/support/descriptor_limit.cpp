/*
 * Reads the soft RLIMIT_NOFILE limit and lifts it to the hard limit, giving 0 whenever getrlimit
 * fails.
 */
#include "support/descriptor_limit.h"

#include <sys/resource.h>

namespace qs {

uint64_t CurrentDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A failed setrlimit falls through and reports the unchanged soft limit.
  if (limit.rlim_cur < limit.rlim_max && limit.rlim_max != RLIM_INFINITY) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

}  // namespace qs
