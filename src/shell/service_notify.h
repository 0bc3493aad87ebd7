// Tells a service manager (systemd) how the server is doing, when it was
// started by one. Under Type=notify, systemd counts the service as started
// only once it hears READY=1, so units ordered after it, and a
// `systemctl start` waiting for it, go on only when the port really accepts
// connections; STOPPING=1 shows the graceful stop in `systemctl status`
// while the server finishes its requests and writes its state.
//
// Without libsystemd at build time, or without $NOTIFY_SOCKET at run time
// (not started by systemd), these calls do nothing.
#pragma once

#include <string>

namespace qs {

// The server listens; `endpoint` (ADDR:PORT) is shown as the status.
void NotifyServiceReady(const std::string& endpoint);

// A stop signal arrived; the graceful shutdown begins.
void NotifyServiceStopping();

}  // namespace qs
