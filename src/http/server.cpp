#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// GCC reports a false "maybe uninitialized" inside Beast's parser (an empty
// boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

namespace qs {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

// A request body up to this size is read past so the connection can carry
// the next request; a larger one is not worth reading, the connection is
// closed instead.
constexpr uint64_t kMaxDrainedBody = 1024 * 1024;

// When the client may still be sending (a body or further requests) as the
// server ends the connection after a response, the server stops sending and
// reads (and discards) what comes, for a short while: closing with unread
// data would reset the connection and could destroy the response before the
// client has read it. While the server stops, the wait is shorter.
constexpr std::chrono::seconds kMaxLinger{5};
constexpr std::chrono::milliseconds kMaxLingerWhileStopping{500};
constexpr uint64_t kMaxLingerBytes = 1024 * 1024;
constexpr std::size_t kLingerChunk = 16 * 1024;

// Accept errors other than an aborted connection (out of descriptors or
// memory) would repeat at once; wait this long before accepting again.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// Parses one request and keeps only what the server needs: the method, the
// version, the path (into a string the session reuses), whether the client
// waits for "100 Continue", and how many body bytes went by. Header fields
// and the body are not stored, so parsing allocates nothing.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(std::string& path) : path_(path) {}

  bool IsHead() const { return method_ == http::verb::head; }
  int Version() const { return version_; }
  bool ExpectsContinue() const { return expectsContinue_; }
  uint64_t BodyBytesSeen() const { return bodyBytesSeen_; }

 private:
  void on_request_impl(http::verb method, beast::string_view, beast::string_view target,
                       int version, error_code&) override {
    method_ = method;
    version_ = version;
    path_.assign(RequestPath(std::string_view(target.data(), target.size())));
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == http::field::expect && beast::iequals(value, "100-continue")) {
      expectsContinue_ = true;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    bodyBytesSeen_ += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 error_code&) override {
    bodyBytesSeen_ += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string& path_;
  http::verb method_ = http::verb::unknown;
  int version_ = 11;
  bool expectsContinue_ = false;
  uint64_t bodyBytesSeen_ = 0;
};

// A parse error that the client should hear about, as opposed to the client
// going away before a whole request arrived.
bool IsMalformedRequest(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) {
    return false;
  }
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer &&
         ec != http::error::buffer_overflow;
}

void AppendDecimal(std::string& out, uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

class Session;

// What the listener and every session share: the handler, the limits, the
// stop flag, and the list of live sessions that Stop walks and waits on.
// One per Start; a session keeps it alive, so a session held by a Reply
// after the server has stopped (or is gone) still has it.
struct ServerCore {
  RequestHandler handler;
  uint32_t maxHeaderBytes = 64 * 1024;
  std::chrono::seconds timeout{30};
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards everything below
  std::condition_variable connectionsEnded;
  Session* firstSession = nullptr;  // intrusive list of every session object
  std::size_t openConnections = 0;  // sessions whose socket is not closed yet
  // False once the server threads are joined: nothing may be posted to an
  // io_context then, and every session's socket has been closed.
  bool contextsAlive = true;

  void Register(Session* session);
  void Unregister(Session* session);
  // The session's socket is closed: one connection less.
  void ConnectionEnded();
  std::vector<std::shared_ptr<Session>> LiveSessions();
};

// The session whose handler call runs on this thread, if any: a Reply sent
// during that call is taken in place instead of being posted.
thread_local Session* answeringSession = nullptr;

// One connection: read a request header, answer it, read past its body,
// and again, until the client or the server ends the connection. All its
// handlers run on the one thread of the connection's io_context. It is the
// sink of the Reply of its current request; Deliver and Abandon may come
// from any thread, also after the server has stopped.
class Session final : public ReplySink, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, net::io_context& context, std::shared_ptr<ServerCore> core)
      : core_(std::move(core)), context_(context) {
    stream_.emplace(std::move(socket));
    core_->Register(this);
  }

  ~Session() override {
    // Under the core's lock: either the server's teardown has closed the
    // socket already (and its io_context may be gone), or the io_context
    // lives until the lock is released.
    std::lock_guard<std::mutex> lock(core_->mutex);
    stream_.reset();
    if (!connectionEnded_) {
      connectionEnded_ = true;
      core_->ConnectionEnded();
    }
    core_->Unregister(this);
  }

  void Run() {
    net::dispatch(context_.get_executor(),
                  beast::bind_front_handler(&Session::ReadHeader, shared_from_this()));
  }

  // The server is stopping: a connection waiting for its next request, or
  // one whose answer has gone out already, is closed now; one whose request
  // is being answered closes after its response.
  void StopSoon() {
    net::post(context_.get_executor(), [self = shared_from_this()] {
      const bool idle = self->phase_ == Phase::kReadingHeader && self->buffer_.size() == 0;
      if (idle || self->phase_ == Phase::kDraining || self->phase_ == Phase::kLingering) {
        self->Close();
      }
    });
  }

  // The server's threads are joined and its io_contexts are about to go:
  // closes the socket. Called with the core's lock held.
  void DetachLocked() {
    stream_.reset();
    if (!connectionEnded_) {
      connectionEnded_ = true;
      core_->ConnectionEnded();
    }
  }

  void Deliver(std::string body) override {
    if (answeringSession == this) {  // during the handler call: no hop
      body_ = std::move(body);
      outcome_ = Outcome::kDelivered;
      return;
    }
    PostFromElsewhere([self = shared_from_this(), body = std::move(body)]() mutable {
      self->OnDelivered(std::move(body));
    });
  }

  void Abandon() override {
    if (answeringSession == this) {
      outcome_ = Outcome::kAbandoned;
      return;
    }
    PostFromElsewhere([self = shared_from_this()] { self->OnAbandoned(); });
  }

  Session* previous = nullptr;  // links of ServerCore's list
  Session* next = nullptr;

 private:
  enum class Phase { kReadingHeader, kAwaitingAnswer, kWriting, kDraining, kLingering, kClosed };
  enum class Outcome { kPending, kDelivered, kAbandoned };

  // Runs `work` on the session's thread, unless the server has stopped (the
  // answer has nowhere to go then).
  template <typename Work>
  void PostFromElsewhere(Work&& work) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->contextsAlive) return;
    try {
      net::post(context_.get_executor(), std::forward<Work>(work));
    } catch (...) {
      // Out of memory: the connection waits until the server stops.
    }
  }

  void ReadHeader() {
    if (core_->stopping.load()) return Close();
    phase_ = Phase::kReadingHeader;
    parser_.emplace(path_);
    parser_->header_limit(core_->maxHeaderBytes);
    // No limit: the body is never stored. (Boost 1.74 compares a Content-Length
    // with an empty limit as "greater", so "none" would refuse every body.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_->expires_after(core_->timeout);
    http::async_read_header(*stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(error_code ec, std::size_t) {
    if (ec == http::error::header_limit) return SendErrorAndClose(kHeaderTooLarge);
    if (IsMalformedRequest(ec)) return SendErrorAndClose(kBadRequest);
    if (ec) return Close();  // gone, timed out, or stopped
    Answer();
  }

  // Calls the handler. An answer sent during the call is written at once;
  // otherwise the session waits, reading nothing and with no deadline (the
  // stream's timer is idle between operations), for Deliver or Abandon.
  void Answer() {
    phase_ = Phase::kAwaitingAnswer;
    outcome_ = Outcome::kPending;
    Session* const outer = answeringSession;
    answeringSession = this;
    bool threw = false;
    try {
      core_->handler(HttpRequest{path_}, Reply(shared_from_this()));
    } catch (...) {
      threw = true;
    }
    answeringSession = outer;
    if (threw || outcome_ == Outcome::kAbandoned) return Close();
    if (outcome_ == Outcome::kDelivered) WriteAnswer();
  }

  void OnDelivered(std::string body) {
    if (phase_ != Phase::kAwaitingAnswer) return;  // closed meanwhile
    body_ = std::move(body);
    WriteAnswer();
  }

  void OnAbandoned() {
    if (phase_ == Phase::kAwaitingAnswer) Close();
  }

  void WriteAnswer() {
    phase_ = Phase::kWriting;
    // A client that waits for "100 Continue" may or may not send its body
    // after a final answer, so the connection cannot be reused safely.
    const bool bodyFollows = !parser_->is_done();
    const boost::optional<std::uint64_t> declaredLength = parser_->content_length();
    closeAfterWrite_ = !parser_->keep_alive() || core_->stopping.load() ||
                       (bodyFollows && (parser_->ExpectsContinue() ||
                                        declaredLength.value_or(0) > kMaxDrainedBody));
    head_.assign("HTTP/1.1 200 ok\r\nContent-Length: ");
    AppendDecimal(head_, body_.size());
    head_.append("\r\n");
    if (closeAfterWrite_) {
      head_.append("Connection: close\r\n");
    } else if (parser_->Version() < 11) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
    const std::array<net::const_buffer, 2> response = {
        net::buffer(head_),
        parser_->IsHead() ? net::const_buffer() : net::buffer(body_)};
    stream_->expires_after(core_->timeout);
    net::async_write(*stream_, response,
                     beast::bind_front_handler(&Session::OnAnswerWritten, shared_from_this()));
  }

  void OnAnswerWritten(error_code ec, std::size_t) {
    if (ec) return Close();
    if (closeAfterWrite_ || core_->stopping.load()) {
      if (parser_->is_done() && buffer_.size() == 0) return CloseAfterSending();
      return LingerAndClose();
    }
    if (parser_->is_done()) return ReadHeader();
    // One deadline for the whole body, so a body trickled in a byte at a
    // time cannot hold the connection.
    phase_ = Phase::kDraining;
    stream_->expires_after(core_->timeout);
    DrainBody();
  }

  void DrainBody() {
    http::async_read_some(*stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::OnBodyRead, shared_from_this()));
  }

  void OnBodyRead(error_code ec, std::size_t) {
    if (ec) return Close();
    if (parser_->BodyBytesSeen() > kMaxDrainedBody || core_->stopping.load()) {
      return LingerAndClose();
    }
    if (parser_->is_done()) return ReadHeader();
    DrainBody();
  }

  void SendErrorAndClose(std::string_view response) {
    phase_ = Phase::kWriting;
    stream_->expires_after(core_->timeout);
    net::async_write(*stream_, net::buffer(response.data(), response.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       self->LingerAndClose();
                     });
  }

  void LingerAndClose() {
    phase_ = Phase::kLingering;
    error_code ec;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    buffer_.clear();
    lingerBytes_ = 0;
    if (core_->stopping.load()) {
      stream_->expires_after(kMaxLingerWhileStopping);
    } else {
      stream_->expires_after(std::min(core_->timeout, kMaxLinger));
    }
    LingerRead();
  }

  void LingerRead() {
    stream_->async_read_some(buffer_.prepare(kLingerChunk),
                             [self = shared_from_this()](error_code ec, std::size_t n) {
                               self->lingerBytes_ += n;
                               if (ec || self->lingerBytes_ > kMaxLingerBytes) {
                                 return self->Close();
                               }
                               self->LingerRead();
                             });
  }

  // The whole request has been read: nothing unread can turn the close
  // into a reset, so the connection ends at once.
  void CloseAfterSending() {
    error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    Close();
  }

  void Close() {
    phase_ = Phase::kClosed;
    stream_->close();
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!connectionEnded_) {
      connectionEnded_ = true;
      core_->ConnectionEnded();
    }
  }

  const std::shared_ptr<ServerCore> core_;
  net::io_context& context_;
  std::optional<beast::tcp_stream> stream_;  // reset only under core_->mutex
  beast::flat_buffer buffer_;  // kept across requests: pipelined bytes stay
  std::optional<RequestParser> parser_;
  std::string path_;  // the current request's path; reused
  std::string head_;  // the current response's status line and headers
  std::string body_;
  Phase phase_ = Phase::kReadingHeader;
  Outcome outcome_ = Outcome::kPending;
  bool closeAfterWrite_ = false;
  bool connectionEnded_ = false;  // guarded by core_->mutex
  uint64_t lingerBytes_ = 0;
};

void ServerCore::Register(Session* session) {
  std::lock_guard<std::mutex> lock(mutex);
  session->next = firstSession;
  if (firstSession != nullptr) firstSession->previous = session;
  firstSession = session;
  ++openConnections;
}

void ServerCore::Unregister(Session* session) {
  if (session->previous != nullptr) {
    session->previous->next = session->next;
  } else {
    firstSession = session->next;
  }
  if (session->next != nullptr) session->next->previous = session->previous;
}

void ServerCore::ConnectionEnded() {
  if (--openConnections == 0) connectionsEnded.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerCore::LiveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard<std::mutex> lock(mutex);
  for (Session* s = firstSession; s != nullptr; s = s->next) {
    // A session whose last owner is gone is being destroyed; skip it.
    if (auto owner = s->weak_from_this().lock()) live.push_back(std::move(owner));
  }
  return live;
}

// Accepts connections and starts a session for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Accepts on the first context; connections go to the contexts in turn.
  Listener(std::vector<std::unique_ptr<net::io_context>>& contexts,
           std::shared_ptr<ServerCore> core)
      : contexts_(contexts), core_(std::move(core)), acceptor_(*contexts.front()),
        retryTimer_(*contexts.front()) {}

  tcp::acceptor& Acceptor() { return acceptor_; }

  void Run() {
    net::dispatch(acceptor_.get_executor(),
                  beast::bind_front_handler(&Listener::Accept, shared_from_this()));
  }

  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retryTimer_.cancel();
    });
  }

 private:
  void Accept() {
    if (core_->stopping.load() || !acceptor_.is_open()) return;
    acceptingFor_ = contexts_[nextContext_].get();
    nextContext_ = (nextContext_ + 1) % contexts_.size();
    acceptor_.async_accept(*acceptingFor_,
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (core_->stopping.load() || !acceptor_.is_open()) return;
    if (ec == net::error::connection_aborted) return Accept();
    if (ec) {
      retryTimer_.expires_after(kAcceptRetryDelay);
      retryTimer_.async_wait([self = shared_from_this()](error_code waitError) {
        if (!waitError) self->Accept();
      });
      return;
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

  std::vector<std::unique_ptr<net::io_context>>& contexts_;
  std::size_t nextContext_ = 0;
  net::io_context* acceptingFor_ = nullptr;  // the context of the pending accept's socket
  const std::shared_ptr<ServerCore> core_;
  tcp::acceptor acceptor_;
  net::steady_timer retryTimer_;
};

// Runs the io_context until it is stopped or runs out of work. A handler
// that throws (only allocation failure can) costs its connection, not the
// thread.
void RunIoContext(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

std::string EndpointText(const std::string& address, uint16_t port) {
  std::string text = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  text += ':';
  AppendDecimal(text, port);
  return text;
}

std::string_view RequestPath(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    return target.substr(0, target.find_first_of("?#"));
  }
  // absolute-form: scheme "://" authority [path] ["?" query]
  const std::size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return {};
  for (std::size_t i = 0; i < schemeEnd; ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return {};
  }
  const std::string_view rest = target.substr(schemeEnd + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  if (authorityEnd == std::string_view::npos || rest[authorityEnd] != '/') return {};
  const std::string_view path = rest.substr(authorityEnd);
  return path.substr(0, path.find_first_of("?#"));
}

struct HttpServer::Impl {
  std::mutex lifeMutex;  // serialises Start and Stop
  std::shared_ptr<ServerCore> core;  // a fresh one for each run
  // One io_context per thread: a connection stays on one thread, so its
  // handlers need no strand and the threads share no scheduler lock.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keep each context's run() going while it has no connection.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};

  // Ends whatever Start made: threads, listener, io_contexts (which destroy
  // the sessions still queued in them). Sessions that live on (held by a
  // Reply) lose their socket first and can post nothing afterwards.
  void TearDown() {
    for (auto& context : contexts) context->stop();
    for (std::thread& t : threads) t.join();
    threads.clear();
    keepRunning.clear();
    if (core) {
      std::lock_guard<std::mutex> lock(core->mutex);
      core->contextsAlive = false;
      for (Session* s = core->firstSession; s != nullptr; s = s->next) s->DetachLocked();
    }
    listener.reset();
    // The first context goes first: its pending accept holds a socket made
    // for another context, which must still exist when that is destroyed.
    for (auto& context : contexts) context.reset();
    contexts.clear();
    // No server thread runs: the handler (and what it holds) can go now.
    if (core) core->handler = nullptr;
    core.reset();
    port.store(0);
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { Stop(std::chrono::milliseconds(1000)); }

bool HttpServer::Start(const ServerOptions& options, RequestHandler handler,
                       std::string* error) {
  std::lock_guard<std::mutex> life(impl_->lifeMutex);
  const std::string endpoint = EndpointText(options.bind, options.port);
  auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = endpoint + ": " + reason;
    return false;
  };
  if (!impl_->contexts.empty()) return fail("the server is running already");

  error_code ec;
  const net::ip::address address = net::ip::make_address(options.bind, ec);
  if (ec) return fail("not an IP address");

  impl_->core = std::make_shared<ServerCore>();
  ServerCore& core = *impl_->core;
  core.handler = std::move(handler);
  core.maxHeaderBytes = static_cast<uint32_t>(
      std::min<std::size_t>(options.maxHeaderBytes, std::numeric_limits<uint32_t>::max()));
  core.timeout = options.timeout;

  const int threadCount =
      options.threads > 0 ? options.threads
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < threadCount; ++i) {
    impl_->contexts.push_back(std::make_unique<net::io_context>(1));
    impl_->keepRunning.push_back(net::make_work_guard(*impl_->contexts.back()));
  }
  impl_->listener = std::make_shared<Listener>(impl_->contexts, impl_->core);
  tcp::acceptor& acceptor = impl_->listener->Acceptor();
  const tcp::endpoint where(address, options.port);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) impl_->port.store(acceptor.local_endpoint(ec).port());
  if (ec) {
    const std::string reason = ec.message();
    impl_->TearDown();
    return fail(reason);
  }

  impl_->listener->Run();
  try {
    for (int i = 0; i < threadCount; ++i) {
      impl_->threads.emplace_back(
          [context = impl_->contexts[i].get()] { RunIoContext(*context); });
    }
  } catch (const std::exception& e) {
    core.stopping.store(true);
    impl_->TearDown();
    return fail(std::string("cannot start a thread: ") + e.what());
  }
  return true;
}

uint16_t HttpServer::Port() const { return impl_->port.load(); }

void HttpServer::Stop(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> life(impl_->lifeMutex);
  if (impl_->contexts.empty()) return;
  ServerCore& core = *impl_->core;
  core.stopping.store(true);
  impl_->listener->Close();
  for (const std::shared_ptr<Session>& session : core.LiveSessions()) session->StopSoon();
  {
    std::unique_lock<std::mutex> lock(core.mutex);
    core.connectionsEnded.wait_for(lock, grace, [&] { return core.openConnections == 0; });
  }
  impl_->TearDown();
}

}  // namespace qs
