#include "http/listener.h"

#include <chrono>
#include <mutex>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#pragma GCC diagnostic pop

#include "http/session.h"
#include "support/log.h"

namespace qs::http_detail {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

// Accept errors other than an aborted connection (out of descriptors or
// memory) would repeat at once; wait this long before accepting again.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

}  // namespace

Listener::Listener(std::vector<std::unique_ptr<net::io_context>>& contexts,
                   std::shared_ptr<ServerCore> core)
    : contexts_(contexts),
      core_(std::move(core)),
      acceptor_(*contexts.front()),
      retryTimer_(*contexts.front()) {}

void Listener::Run() {
  net::dispatch(acceptor_.get_executor(),
                beast::bind_front_handler(&Listener::Accept, shared_from_this()));
}

void Listener::Close() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
    self->retryTimer_.cancel();
  });
}

void Listener::Resume() {
  net::post(acceptor_.get_executor(),
            beast::bind_front_handler(&Listener::Accept, shared_from_this()));
}

void Listener::Accept() {
  if (core_->stopping.load() || !acceptor_.is_open()) return;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->MayAcceptLocked()) return;  // a connection's end calls Resume
  }
  acceptingFor_ = contexts_[nextContext_].get();
  nextContext_ = (nextContext_ + 1) % contexts_.size();
  try {
    acceptor_.async_accept(*acceptingFor_,
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  } catch (...) {
    RetryLater();  // out of memory
  }
}

void Listener::RetryLater() {
  retryTimer_.expires_after(kAcceptRetryDelay);
  retryTimer_.async_wait([self = shared_from_this()](error_code waitError) {
    if (!waitError) self->Accept();
  });
}

void Listener::OnAccept(error_code ec, Socket socket) {
  if (core_->stopping.load() || !acceptor_.is_open()) return;
  if (ec == net::error::connection_aborted) return Accept();
  if (ec) {
    // Out of descriptors or memory: said once a second at most while it
    // lasts; accepting goes on after a pause.
    LogLimited(LogLevel::kError, "accept",
               "cannot accept a connection: " + ec.message() + " (trying again)");
    return RetryLater();
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    std::make_shared<Session>(std::move(socket), *acceptingFor_, core_)->Run();
  } catch (...) {
    // Out of memory: this connection is dropped, accepting goes on.
  }
  Accept();
}

}  // namespace qs::http_detail
