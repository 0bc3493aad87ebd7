#include "shell/service_notify.h"

#ifdef QS_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace qs {

#ifdef QS_HAVE_SYSTEMD

void NotifyServiceReady(const std::string& endpoint) {
  // A failure to notify is not the server's failure: systemd then reports
  // the start as timed out, which says more than anything printed here.
  sd_notifyf(0, "READY=1\nSTATUS=listening on %s", endpoint.c_str());
}

void NotifyServiceStopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

#else

void NotifyServiceReady(const std::string&) {}
void NotifyServiceStopping() {}

#endif

}  // namespace qs
