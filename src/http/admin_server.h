// The admin listener: a small HTTP server apart from the queue port (every
// path of which belongs to the queue protocol), for an operator's tools:
// metrics, the list of queues, health. One thread; each request is read
// whole (headers only, bounded) and answered by a plain function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qs {

// Admin connections served at once; more wait in the kernel's backlog until
// one ends. An operator's tools need few, and the cap keeps the listener's
// descriptors a fixed number that the descriptor shares can leave out.
inline constexpr std::size_t kAdminMaxConnections = 16;
// Descriptors the admin listener can hold: its connections, the listening
// socket, and its thread's epoll, eventfd and timerfd.
inline constexpr uint64_t kAdminDescriptors = kAdminMaxConnections + 4;

struct AdminResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // Whether a browser may keep it (the console's own files); every other
  // answer is marked not to be stored.
  bool cacheable = false;
};

// What the handler is told of a request; the views are valid while it runs.
struct AdminRequest {
  std::string_view method;         // "GET", "HEAD", "POST", ...
  std::string_view target;         // path and query, raw
  std::string_view authorization;  // the Authorization header's value; "" when absent
  // The X-Queue-Console header's value ("" when absent). A page of another
  // site cannot send a header of its own to this port without the port's
  // leave (which it never gives), so its presence tells a request of the
  // console (or of a tool) from a form another site made the browser send.
  std::string_view consoleHeader;
};

// From the request to the response. Runs on the admin thread.
using AdminHandler = std::function<AdminResponse(const AdminRequest& request)>;

class AdminServer {
 public:
  AdminServer();
  ~AdminServer();  // Stop()
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Listens on bind:port (0 picks a free port) and serves. False with
  // "ADDR:PORT: reason" in *error on failure.
  bool Start(const std::string& bind, uint16_t port, AdminHandler handler, std::string* error);

  // The port listened on while running; 0 otherwise.
  uint16_t Port() const;

  // Closes everything and joins the thread. Safe to call more than once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "ADDR:PORT" split into its parts ("[::1]:9" for IPv6). False when it is
// not of that form or the port is not 0 to 65535. Cannot fail.
bool SplitHostPort(std::string_view text, std::string* address, uint16_t* port);

}  // namespace qs
