#include "http/session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

namespace qs::http_detail {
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

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A body buffer up to this capacity is kept for the connection's next
// request; a larger one is given back once its request has been handled.
constexpr std::size_t kKeptBodyCapacity = 16 * 1024;

// Bodies are read in pieces of up to this much. The read buffer starts at
// the size of a small header, and a read never takes more than the space
// left in it: a 4 KiB body would otherwise come in nine reads.
constexpr std::size_t kBodyReadChunk = 16 * 1024;

// While an answer is awaited, bytes the client sends meanwhile (its next
// requests) are taken into the buffer up to this much (or the header limit,
// when lower), and then no more are read until the answer has gone out.
constexpr std::size_t kMaxWatchedBytes = 16 * 1024;

// The session whose handler call runs on this thread, if any: a Reply sent
// during that call is taken in place instead of being posted.
thread_local Session* answeringSession = nullptr;

void AppendDecimal(std::string& out, uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

void ServerCore::Register(Session* session) {
  std::lock_guard<std::mutex> lock(mutex);
  session->next = firstSession;
  if (firstSession != nullptr) firstSession->previous = session;
  firstSession = session;
  ++openConnections;
}

void ServerCore::UnregisterLocked(Session* session) {
  if (session->previous != nullptr) {
    session->previous->next = session->next;
  } else {
    firstSession = session->next;
  }
  if (session->next != nullptr) session->next->previous = session->previous;
}

void ServerCore::ConnectionEndedLocked() {
  if (--openConnections == 0) connectionsEnded.notify_all();
  if (acceptPaused && contextsAlive && resumeAccepting) {
    acceptPaused = false;
    resumeAccepting();
  }
}

bool ServerCore::MayAcceptLocked() {
  // Only the listener adds connections, so the count cannot grow between
  // this check and the next accept.
  if (maxConnections != 0 && openConnections >= maxConnections) acceptPaused = true;
  return !acceptPaused;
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

Session::Session(Socket&& socket, net::io_context& context, std::shared_ptr<ServerCore> core)
    : core_(std::move(core)), context_(context) {
  socket_.emplace(std::move(socket));
  timer_.emplace(context_.get_executor());
  core_->Register(this);
}

Session::~Session() {
  // Under the core's mutex: either the server's teardown has closed the
  // socket already (and its io_context may be gone), or the io_context
  // lives until the mutex is released.
  std::lock_guard<std::mutex> lock(core_->mutex);
  timer_.reset();
  socket_.reset();
  EndConnectionLocked();
  core_->UnregisterLocked(this);
}

void Session::Run() {
  net::dispatch(context_.get_executor(),
                beast::bind_front_handler(&Session::ReadHeader, shared_from_this()));
}

void Session::StopSoon() {
  net::post(context_.get_executor(), [self = shared_from_this()] {
    const bool idle = self->phase_ == Phase::kReadingHeader && self->buffer_.size() == 0;
    if (idle || self->phase_ == Phase::kDraining || self->phase_ == Phase::kLingering) {
      self->Close();
    }
  });
}

void Session::DetachLocked() {
  timer_.reset();
  socket_.reset();
  EndConnectionLocked();
}

// Runs `work` on the session's thread, unless the server has stopped (the
// answer has nowhere to go then).
template <typename Work>
void Session::PostFromElsewhere(Work&& work) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (!core_->contextsAlive) return;
  try {
    net::post(context_.get_executor(), std::forward<Work>(work));
  } catch (...) {
    // Out of memory: the connection waits until the server stops.
  }
}

void Session::Deliver(std::string body) { DeliverThen(std::move(body), nullptr); }

void Session::DeliverThen(std::string body, std::function<void(bool written)> written) {
  if (answeringSession == this) {  // during the handler call: no hop
    body_ = std::move(body);
    written_ = std::move(written);
    outcome_ = Outcome::kDelivered;
    return;
  }
  PostFromElsewhere(
      [self = shared_from_this(), body = std::move(body), written = std::move(written)]() mutable {
        self->OnDelivered(std::move(body), std::move(written));
      });
}

void Session::Abandon() {
  if (answeringSession == this) {
    outcome_ = Outcome::kAbandoned;
    return;
  }
  PostFromElsewhere([self = shared_from_this()] { self->OnAbandoned(); });
}

void Session::NotifyWhenGone(std::function<void()> gone) {
  if (answeringSession == this) {
    notifyGone_ = std::move(gone);
    return;
  }
  PostFromElsewhere([self = shared_from_this(), gone = std::move(gone)]() mutable {
    if (self->phase_ != Phase::kAwaitingAnswer) return;
    if (self->Gone()) return gone();
    self->notifyGone_ = std::move(gone);
  });
}

void Session::ReadHeader() {
  if (core_->stopping.load()) return Close();
  if (ReadSideEnded()) return CloseAfterSending();
  phase_ = Phase::kReadingHeader;
  parser_.emplace(path_);
  parser_->header_limit(core_->maxHeaderBytes);
  if (core_->readBodies) {
    // A Content-Length over the limit fails the header read already.
    parser_->body_limit(core_->maxBodyBytes);
    parser_->KeepBodyIn(requestBody_, core_->maxBodyBytes);
  } else {
    // No limit: the body is never stored. (Boost 1.74 compares a
    // Content-Length with an empty limit as "greater", so "none" would
    // refuse every body.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  if (core_->accessToken) parser_->CheckAuthorizationWith(*core_->accessToken);
  SetDeadline(core_->timeout);
  http::async_read_header(*socket_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
}

void Session::OnHeader(error_code ec, std::size_t) {
  if (ec == http::error::header_limit) return SendErrorAndClose(kHeaderTooLarge);
  // The request line and every field have been parsed when the declared
  // length is found too long, so the secret is checked first: a client
  // without it learns nothing more.
  if (ec == http::error::body_limit) {
    return SendErrorAndClose(Admitted() ? kPayloadTooLarge : kUnauthorized);
  }
  if (IsMalformedRequest(ec)) return SendErrorAndClose(kBadRequest);
  if (ec) return Close();  // gone, timed out, or stopped
  if (!Admitted()) return SendErrorAndClose(kUnauthorized);
  if (core_->readBodies && !parser_->is_done()) return ReadBody();
  Answer();
}

// Whether the request may be served. With a secret, every "auth=" pair is
// taken out of the path, whether or not the header carried the secret.
bool Session::Admitted() {
  const AccessToken* token = core_->accessToken.get();
  if (token == nullptr) return true;
  const bool inPath = token->TakeFromPath(path_);
  return parser_->AuthorizationMatched() || inPath;
}

// One deadline for the whole body, "100 Continue" included, so a body
// trickled in a byte at a time cannot hold the connection.
void Session::ReadBody() {
  phase_ = Phase::kReadingBody;
  SetDeadline(core_->timeout);
  WidenBufferForBody();
  // An HTTP/1.0 client cannot take an interim response.
  if (!parser_->ExpectsContinue() || parser_->Version() < 11) return ReadRestOfBody();
  net::async_write(*socket_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     if (ec) return self->Close();
                     self->ReadRestOfBody();
                   });
}

void Session::ReadRestOfBody() {
  http::async_read(*socket_, buffer_, *parser_,
                   beast::bind_front_handler(&Session::OnBody, shared_from_this()));
}

void Session::OnBody(error_code ec, std::size_t) {
  // Only a chunked body can grow past the limit this late.
  if (ec == http::error::body_limit) return SendErrorAndClose(kPayloadTooLarge);
  if (IsMalformedRequest(ec)) return SendErrorAndClose(kBadRequest);
  if (ec) return Close();  // gone, timed out, or out of memory
  Answer();
}

// Calls the handler. An answer sent during the call is written at once;
// otherwise the session waits, with no deadline, for Deliver or Abandon, and
// watches the connection meanwhile.
void Session::Answer() {
  phase_ = Phase::kAwaitingAnswer;
  ClearDeadline();
  outcome_ = Outcome::kPending;
  notifyGone_ = nullptr;
  Session* const outer = answeringSession;
  answeringSession = this;
  bool threw = false;
  try {
    core_->handler(HttpRequest{path_, std::string_view(requestBody_.data(), requestBody_.size()),
                               parser_->IsHead()},
                   Reply(shared_from_this()));
  } catch (...) {
    threw = true;
  }
  answeringSession = outer;
  ReleaseRequestBody();  // the handler has copied what it keeps
  if (threw || outcome_ == Outcome::kAbandoned) return Close();
  if (outcome_ == Outcome::kDelivered) return WriteAnswer();
  WatchWhileWaiting();
}

void Session::ReleaseRequestBody() {
  if (requestBody_.capacity() > kKeptBodyCapacity) {
    std::vector<char>().swap(requestBody_);
  } else {
    requestBody_.clear();
  }
}

// Reads whatever the client sends while its answer is awaited, so that a
// close (end of stream) or a failed connection is seen at once and Gone()
// can tell. Bytes that come (pipelined requests) stay in the buffer for
// later; past kMaxWatchedBytes the watch ends. No deadline runs while the
// server is the one awaited.
void Session::WatchWhileWaiting() {
  if (gone_.load(std::memory_order_relaxed)) return;  // nothing more will come
  const std::size_t limit = std::min<std::size_t>(core_->maxHeaderBytes, kMaxWatchedBytes);
  if (buffer_.size() >= limit) return;
  net::mutable_buffer space;
  try {
    space = buffer_.prepare(limit - buffer_.size());
  } catch (...) {
    return;  // out of memory: the answer comes all the same
  }
  watching_ = true;
  socket_->async_read_some(
      space, beast::bind_front_handler(&Session::OnWatchRead, shared_from_this()));
}

void Session::OnWatchRead(error_code ec, std::size_t bytes) {
  watching_ = false;
  buffer_.commit(bytes);
  // Cancelled because the answer came, or the connection was closed here.
  if (ec && ec != net::error::operation_aborted) gone_.store(true, std::memory_order_release);
  if (answerWrittenWhileWatching_) {
    answerWrittenWhileWatching_ = false;
    if (phase_ == Phase::kWriting) AfterAnswer();
    return;
  }
  if (Gone() && phase_ == Phase::kAwaitingAnswer && notifyGone_) {
    // Whoever holds the request answers it or lets it go now, so a client
    // that left frees its connection at once.
    std::function<void()> gone = std::move(notifyGone_);
    notifyGone_ = nullptr;
    return gone();
  }
  if (!ec && phase_ == Phase::kAwaitingAnswer) WatchWhileWaiting();
}

// The watch saw the client's end of stream (or a failure) and every byte
// that came before it has been handled: nothing more can come. The socket
// is not read again then, since a read after end of stream would only end
// at its deadline (the reactor waits for readiness that never comes back).
bool Session::ReadSideEnded() const {
  return gone_.load(std::memory_order_relaxed) && buffer_.size() == 0;
}

void Session::OnDelivered(std::string body, std::function<void(bool)> written) {
  if (phase_ != Phase::kAwaitingAnswer) {  // closed meanwhile
    if (written) written(false);
    return;
  }
  notifyGone_ = nullptr;
  body_ = std::move(body);
  written_ = std::move(written);
  if (watching_) {
    // Ends the watching read (its handler comes with operation_aborted, or
    // with bytes it had read already); the write does not wait for it.
    error_code ignored;
    socket_->cancel(ignored);
  }
  WriteAnswer();
}

void Session::OnAbandoned() {
  if (phase_ == Phase::kAwaitingAnswer) Close();
}

void Session::WriteAnswer() {
  phase_ = Phase::kWriting;
  // A client that waits for "100 Continue" may or may not send its body
  // after a final answer, so the connection cannot be reused safely.
  const bool bodyFollows = !parser_->is_done();
  const boost::optional<std::uint64_t> declaredLength = parser_->content_length();
  closeAfterWrite_ =
      !parser_->keep_alive() || core_->stopping.load() ||
      (bodyFollows && (parser_->ExpectsContinue() || declaredLength.value_or(0) > kMaxDrainedBody));
  head_.assign("HTTP/1.1 200 ok\r\n");
  // An empty answer to a HEAD means the length of a GET's answer is not
  // known (HttpRequest::head): a wrong Content-Length would be worse than
  // none, and a HEAD answer has no body to frame.
  if (!parser_->IsHead() || !body_.empty()) {
    head_.append("Content-Length: ");
    AppendDecimal(head_, body_.size());
    head_.append("\r\n");
  }
  if (closeAfterWrite_) {
    head_.append("Connection: close\r\n");
  } else if (parser_->Version() < 11) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
  const std::array<net::const_buffer, 2> response = {
      net::buffer(head_), parser_->IsHead() ? net::const_buffer() : net::buffer(body_)};
  SetDeadline(core_->timeout);
  net::async_write(*socket_, response,
                   beast::bind_front_handler(&Session::OnAnswerWritten, shared_from_this()));
}

void Session::OnAnswerWritten(error_code ec, std::size_t) {
  if (written_) {
    std::function<void(bool)> written = std::move(written_);
    written_ = nullptr;
    written(!ec);
  }
  if (ec) return Close();
  if (watching_) {
    // The cancelled watch still owns the buffer's free space.
    answerWrittenWhileWatching_ = true;
    return;
  }
  AfterAnswer();
}

// The answer has gone out: close, read past the body, or read the next
// request.
void Session::AfterAnswer() {
  if (ReadSideEnded()) return CloseAfterSending();
  if (closeAfterWrite_ || core_->stopping.load()) {
    if (parser_->is_done() && buffer_.size() == 0) return CloseAfterSending();
    return LingerAndClose();
  }
  if (parser_->is_done()) return ReadHeader();
  // One deadline for the whole body, so a body trickled in a byte at a
  // time cannot hold the connection.
  phase_ = Phase::kDraining;
  SetDeadline(core_->timeout);
  WidenBufferForBody();
  DrainBody();
}

void Session::WidenBufferForBody() {
  if (buffer_.capacity() >= kBodyReadChunk) return;
  try {
    buffer_.reserve(kBodyReadChunk);
  } catch (const std::exception&) {
    // Short of memory: the body comes in smaller reads.
  }
}

void Session::DrainBody() {
  http::async_read_some(*socket_, buffer_, *parser_,
                        beast::bind_front_handler(&Session::OnBodyRead, shared_from_this()));
}

void Session::OnBodyRead(error_code ec, std::size_t) {
  if (ec) return Close();
  if (parser_->BodyBytesSeen() > kMaxDrainedBody || core_->stopping.load()) {
    return LingerAndClose();
  }
  if (parser_->is_done()) return ReadHeader();
  DrainBody();
}

void Session::SendErrorAndClose(std::string_view response) {
  phase_ = Phase::kWriting;
  SetDeadline(core_->timeout);
  net::async_write(*socket_, net::buffer(response.data(), response.size()),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     if (ec) return self->Close();
                     self->LingerAndClose();
                   });
}

void Session::LingerAndClose() {
  phase_ = Phase::kLingering;
  error_code ec;
  socket_->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  buffer_.clear();
  std::vector<char>().swap(requestBody_);
  lingerBytes_ = 0;
  if (core_->stopping.load()) {
    SetDeadline(kMaxLingerWhileStopping);
  } else {
    SetDeadline(std::min<std::chrono::steady_clock::duration>(core_->timeout, kMaxLinger));
  }
  LingerRead();
}

void Session::LingerRead() {
  socket_->async_read_some(buffer_.prepare(kLingerChunk),
                           [self = shared_from_this()](error_code ec, std::size_t n) {
                             self->lingerBytes_ += n;
                             if (ec || self->lingerBytes_ > kMaxLingerBytes) {
                               return self->Close();
                             }
                             self->LingerRead();
                           });
}

// The whole request has been read: nothing unread can turn the close into a
// reset, so the connection ends at once.
void Session::CloseAfterSending() {
  error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_send, ignored);
  Close();
}

void Session::Close() {
  phase_ = Phase::kClosed;
  notifyGone_ = nullptr;
  ClearDeadline();
  error_code ignored;
  socket_->close(ignored);
  if (timerArmed_) {
    // Frees the session now rather than when the timer would have fired.
    timerArmed_ = false;
    ++timerArming_;
    try {
      timer_->cancel();
    } catch (...) {
      // Cannot fail on this platform; the stale completion is ignored.
    }
  }
  std::lock_guard<std::mutex> lock(core_->mutex);
  EndConnectionLocked();
}

void Session::SetDeadline(std::chrono::steady_clock::duration within) {
  deadline_ = std::chrono::steady_clock::now() + within;
  // An armed timer that fires no later looks again then.
  if (timerArmed_ && timerAt_ <= deadline_) return;
  ArmTimer(deadline_);
}

void Session::ArmTimer(std::chrono::steady_clock::time_point at) {
  timerArmed_ = true;
  timerAt_ = at;
  const uint64_t arming = ++timerArming_;
  try {
    // Moving an armed timer completes its earlier wait as cancelled.
    timer_->expires_at(at);
    timer_->async_wait(beast::bind_front_handler(&Session::OnTimer, shared_from_this(), arming));
  } catch (...) {
    // Out of memory: without a timer the operation about to start could
    // wait for ever, so the connection ends instead; that operation fails
    // at once and closes it.
    timerArmed_ = false;
    error_code ignored;
    socket_->close(ignored);
  }
}

void Session::OnTimer(uint64_t arming, error_code ec) {
  if (arming != timerArming_) return;  // re-armed or closed meanwhile
  timerArmed_ = false;
  if (ec || phase_ == Phase::kClosed) return;
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return;  // none in force
  if (std::chrono::steady_clock::now() < deadline_) return ArmTimer(deadline_);
  // Timed out: the operation in progress ends with an error and its
  // handler finds the connection closed.
  Close();
}

void Session::EndConnectionLocked() {
  if (connectionEnded_) return;
  connectionEnded_ = true;
  core_->ConnectionEndedLocked();
}

}  // namespace qs::http_detail
