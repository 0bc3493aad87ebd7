/*
 * Runs a one-thread HTTP/1.1 listener on its own io_context. Start binds the acceptor, queues the
 * first accept and then starts the thread that runs the context; Stop closes the acceptor, stops
 * and joins that thread and destroys the context. Each accepted socket becomes an AdminSession
 * that reads one bodiless request at a time, hands the method, the target and two headers to the
 * AdminHandler, writes the answer with fixed security headers, and loops while keep-alive holds.
 * Impl::Accept and the sessions share AdminListenerState: a session counts itself from
 * construction to destruction, and accepting pauses at kAdminMaxConnections until a session's
 * destructor resumes it.
 */
#include "http/admin_server.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include "http/server.h"
#include "support/log.h"

namespace qs {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Each read and each write gets this long; when the stream expires, the pending operation fails
// and the connection is closed.
constexpr std::chrono::seconds kTimeout{10};
// A request whose headers exceed 8 KiB fails to read, and the connection is closed without an
// answer.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// Accept errors other than an aborted connection (out of descriptors or
// memory) would repeat at once; wait this long before accepting again.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// What the listener and its sessions share; used on the admin thread only,
// or after it has ended.
struct AdminListenerState {
  AdminHandler handler;
  // Raised in the AdminSession constructor and lowered in its destructor, so it counts sessions
  // still alive, including those only waiting to be destroyed with the context.
  std::size_t openConnections = 0;
  // At the cap, accepting stops until a connection ends and calls this.
  bool acceptPaused = false;
  // Posts Impl::Accept onto the context instead of calling it from inside a session's destructor.
  std::function<void()> resumeAccepting;
};

// Lives only as long as a pending read or write handler holds a shared_ptr to it; when a handler
// ends without starting another operation (after Close), the session is destroyed and its slot is
// freed.
class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(tcp::socket socket, AdminListenerState& state)
      : stream_(std::move(socket)), handler_(state.handler), state_(state) {
    ++state_.openConnections;
  }

  // The connection is counted until its socket is gone, whichever way it
  // ended.
  ~AdminSession() {
    --state_.openConnections;
    // The flag is cleared before the call, so when several sessions end together only the first
    // posts an Accept.
    if (state_.acceptPaused && state_.resumeAccepting) {
      state_.acceptPaused = false;
      state_.resumeAccepting();
    }
  }

  void Read() {
    // A fresh parser for each request, since a Beast parser handles one message; buffer_ keeps any
    // bytes already read past the previous request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // A request that carries a body fails the read, and the connection closes.
    parser_->body_limit(0);  // admin requests carry no body
    stream_.expires_after(kTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnRead(ec);
                     });
  }

 private:
  void OnRead(beast::error_code ec) {
    // Any read failure, whether a timeout, oversized headers, a body or the peer closing between
    // requests, ends the connection without writing a response.
    if (ec) return Close();
    const auto& request = parser_->get();
    AdminResponse answer;
    try {
      // Beast yields an empty value for an absent field, so the handler sees "" for a missing
      // header.
      const auto header = [&request](auto field) {
        const auto value = request[field];
        return std::string_view(value.data(), value.size());
      };
      const auto method = request.method_string();
      // The views point into parser_'s message, which stays untouched until the next Read, so they
      // hold for the whole handler call.
      answer = handler_(AdminRequest{std::string_view(method.data(), method.size()),
                                     std::string_view(request.target().data(), request.target().size()),
                                     header(http::field::authorization),
                                     header("X-Queue-Console")});
    } catch (...) {
      // A throwing handler still produces an answer, and the connection keeps its normal
      // keep-alive behaviour.
      answer = AdminResponse{500, "text/plain; charset=utf-8", "internal error\n"};
    }
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(answer.status));
    response_.set(http::field::content_type, answer.contentType);
    // A 401 carries WWW-Authenticate naming the Bearer scheme, as HTTP asks of that status.
    if (answer.status == 401) response_.set(http::field::www_authenticate, "Bearer");
    // The console's page runs only its own files and talks only to this
    // port: nothing a message or a queue name holds can load or run more.
    response_.set("Content-Security-Policy",
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                  "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    response_.set("X-Content-Type-Options", "nosniff");
    // Only answers the handler marks cacheable may be stored, for a minute; everything else,
    // errors included, is no-store.
    response_.set(http::field::cache_control, answer.cacheable ? "max-age=60" : "no-store");
    response_.keep_alive(request.keep_alive());
    // A HEAD request gets the same status and headers, but no body.
    response_.body() = request.method() == http::verb::head ? std::string() : std::move(answer.body);
    response_.prepare_payload();
    stream_.expires_after(kTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code writeError, std::size_t) {
                        // After a failed write, or when the request did not ask for keep-alive,
                        // the session closes and is freed once this handler returns.
                        if (writeError || !self->response_.keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    // Shutdown errors, for instance from a peer already gone, are ignored; close runs regardless.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  // Refers to state.handler, which Start sets before the first accept and which stays in Impl
  // after the sessions are destroyed.
  const AdminHandler& handler_;
  AdminListenerState& state_;
};

}  // namespace

// The mutex orders Start, Port and Stop against one another; the rest of Impl is used by the admin
// thread while it runs.
struct AdminServer::Impl {
  std::mutex mutex;
  AdminListenerState state;
  std::unique_ptr<net::io_context> context;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retryTimer;
  std::thread thread;
  // Taken from the acceptor's local endpoint, so a requested port 0 becomes the port the system
  // picked.
  uint16_t port = 0;

  // On the admin thread.
  void Accept() {
    if (!acceptor->is_open()) return;
    // The count is checked before each accept, so sessions never exceed kAdminMaxConnections;
    // further clients wait in the listen backlog.
    if (state.openConnections >= kAdminMaxConnections) {
      state.acceptPaused = true;  // a session's end resumes
      return;
    }
    try {
      // One accept is pending at a time; OnAccept starts the next one.
      acceptor->async_accept(
          [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
    } catch (...) {
      RetryLater();  // out of memory
    }
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    // Once Stop has closed the acceptor, the accept chain ends here and any socket just accepted
    // is dropped.
    if (!acceptor->is_open()) return;
    // A client that gave up during the handshake is no fault of the listener, so accepting resumes
    // at once.
    if (ec == net::error::connection_aborted) return Accept();
    if (ec) {
      // Out of descriptors or memory: said once a second at most while it
      // lasts; accepting goes on after a pause.
      LogLimited(LogLevel::kError, "admin accept",
                 "admin: cannot accept a connection: " + ec.message() + " (trying again)");
      return RetryLater();
    }
    try {
      // The session is owned by its own pending read; nothing here keeps a pointer to it.
      std::make_shared<AdminSession>(std::move(socket), state)->Read();
    } catch (...) {
      // Out of memory: this connection is dropped, accepting goes on.
    }
    Accept();
  }

  void RetryLater() {
    // Stop's cancel makes the wait end with an error, and then no accept is started.
    retryTimer->expires_after(kAcceptRetryDelay);
    retryTimer->async_wait([this](beast::error_code waitError) {
      if (!waitError) Accept();
    });
  }
};

AdminServer::AdminServer() : impl_(std::make_unique<Impl>()) {}
AdminServer::~AdminServer() { Stop(); }

bool AdminServer::Start(const std::string& bind, uint16_t port, AdminHandler handler,
                        std::string* error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Drops whatever was built so far, so a failed Start leaves the server stopped and Start can be
  // called again.
  auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = EndpointText(bind, port) + ": " + reason;
    impl_->retryTimer.reset();
    impl_->acceptor.reset();
    impl_->context.reset();
    return false;
  };
  // A running server is recognised by its context, and a second Start fails instead of restarting
  // it.
  if (impl_->context) return fail("the admin listener is running already");
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(bind, ec);
  if (ec) return fail("not an IP address");
  try {
    // Concurrency hint 1: only the admin thread runs this context.
    impl_->context = std::make_unique<net::io_context>(1);
    impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->context);
    impl_->retryTimer = std::make_unique<net::steady_timer>(*impl_->context);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const tcp::endpoint where(address, port);
  impl_->acceptor->open(where.protocol(), ec);
  // reuse_address lets a restarted server bind a port that old connections still hold in
  // TIME_WAIT.
  if (!ec) impl_->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(where, ec);
  if (!ec) impl_->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (!ec) impl_->port = impl_->acceptor->local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  impl_->state.handler = std::move(handler);
  impl_->state.openConnections = 0;
  impl_->state.acceptPaused = false;
  // Captures the Impl pointer, which stays valid until the context is gone, because the destructor
  // calls Stop.
  impl_->state.resumeAccepting = [impl = impl_.get()] {
    net::post(*impl->context, [impl] { impl->Accept(); });
  };
  // The first accept is queued before the thread exists; its completion runs once the thread calls
  // run.
  impl_->Accept();
  try {
    impl_->thread = std::thread([context = impl_->context.get()] {
      // A throwing handler would end run(); the loop calls run again so serving goes on, and it
      // returns only when run ends normally, which Stop causes.
      for (;;) {
        try {
          context->run();
          return;
        } catch (...) {
        }
      }
    });
  } catch (const std::exception& e) {
    return fail(std::string("cannot start a thread: ") + e.what());
  }
  return true;
}

uint16_t AdminServer::Port() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->context ? impl_->port : 0;
}

void AdminServer::Stop() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->context) return;
  // Closing the acceptor and cancelling the timer are posted to the admin thread, where those
  // objects are used.
  net::post(*impl_->context, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor->close(ignored);
    impl->retryTimer->cancel();
  });
  impl_->context->stop();
  // After join, no handler runs any more, and the members below can be torn down from this thread.
  if (impl_->thread.joinable()) impl_->thread.join();
  // The sessions the context still holds end with it and must not resume
  // accepting then.
  impl_->state.resumeAccepting = nullptr;
  // The timer and the acceptor go before the context they were built on.
  impl_->retryTimer.reset();
  impl_->acceptor.reset();
  impl_->context.reset();  // destroys the sessions it still holds
  impl_->port = 0;
}

bool SplitHostPort(std::string_view text, std::string* address, uint16_t* port) {
  // Splitting at the last colon keeps IPv6 colons in the host: "[::1]:9" gives "::1" and 9, while
  // "::1:9" is refused because its host "::1" lacks brackets. A colon at position 0 means an empty
  // host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole remainder must be digits no greater than 65535: "9x" stops early and "70000" is too
  // large, so both are refused.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return false;
  }
  *address = std::string(host);
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace qs
