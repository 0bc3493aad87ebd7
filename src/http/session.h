// One HTTP connection, and what all connections of a server run share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#pragma GCC diagnostic pop

#include "http/access_token.h"
#include "http/request_parser.h"
#include "http/server.h"
#include "support/defaults.h"
#include "support/reply.h"

namespace qs::http_detail {

class Session;

// A connection's socket and timer are bound to the io_context of the one
// thread that serves the connection: with that executor type, every
// operation on them is dispatched directly, without the type-erased
// executor of the defaults.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                boost::asio::io_context::executor_type>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
    boost::asio::io_context::executor_type>;

// What the listener and every session of one server run share: the
// handler, the limits, how bodies are read, the secret, the stop flag, and the list of sessions that Stop
// walks and waits on. One per Start; every session keeps it alive, so a
// session held by a Reply after the server has stopped (or is gone) still
// has it.
struct ServerCore {
  RequestHandler handler;
  uint32_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  std::chrono::seconds timeout{kDefaultIdleTimeoutSeconds};
  bool readBodies = false;  // read whole bodies up to maxBodyBytes before the handler runs
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::shared_ptr<const AccessToken> accessToken;  // null: every request is served
  std::atomic<bool> stopping{false};

  std::mutex mutex;                          // guards everything below
  std::condition_variable connectionsEnded;  // openConnections reached 0
  Session* firstSession = nullptr;           // intrusive list of every session object
  std::size_t openConnections = 0;           // sessions whose socket is not closed yet
  std::size_t maxConnections = 0;            // 0: no cap
  // The listener found openConnections at the cap and accepts nothing until
  // resumeAccepting is called.
  bool acceptPaused = false;
  std::function<void()> resumeAccepting;  // posts the listener's next accept
  // False once the server threads are joined: nothing may be posted to an
  // io_context then, and every session's socket has been closed.
  bool contextsAlive = true;

  // Adds a new session (with an open connection) to the list.
  void Register(Session* session);
  // Takes a session out of the list. Called with `mutex` held.
  void UnregisterLocked(Session* session);
  // A session's socket is closed: one open connection less, and a paused
  // listener accepts again. Called with `mutex` held, once per session.
  void ConnectionEndedLocked();
  // Whether the listener may accept one more connection now; when not, it
  // is paused until a connection ends. Called with `mutex` held.
  bool MayAcceptLocked();
  // Owners of every session not being destroyed, for Stop.
  std::vector<std::shared_ptr<Session>> LiveSessions();
};

// One connection: read a request header (and, when bodies are read, the
// body), answer it, read past its body, and again, until the client or the
// server ends the connection. All its handlers run on the one thread of the
// connection's io_context. It is the sink of the Reply of its current
// request; Deliver, Abandon and Gone may come from any thread, also after
// the server has stopped.
class Session final : public ReplySink, public std::enable_shared_from_this<Session> {
 public:
  // Takes the accepted socket, which belongs to `context`, and registers
  // with `core`. Run starts serving.
  Session(Socket&& socket, boost::asio::io_context& context, std::shared_ptr<ServerCore> core);
  // Closes the socket if still open, also when the io_context is gone.
  ~Session() override;

  // Starts reading the first request, on the session's thread.
  void Run();

  // The server is stopping: a connection waiting for its next request, or
  // one whose answer has gone out already, is closed now; one whose request
  // is being answered closes after its response.
  void StopSoon();

  // The server's threads are joined and its io_contexts are about to go:
  // closes the socket. Called with the core's mutex held.
  void DetachLocked();

  // The answer of the current request. During the handler call on the
  // session's own thread it is taken in place; from anywhere else it is
  // posted to the session's thread (dropped when the server has stopped).
  void Deliver(std::string body) override;
  // The same, and `written` learns once the answer's write has ended
  // whether all of it went out (false also when it never got to be
  // written).
  void DeliverThen(std::string body, std::function<void(bool written)> written) override;
  // The current request will not be answered: the connection closes.
  void Abandon() override;
  // Whether the client has closed the connection, or the connection has
  // failed, while a request waited for its answer. Stays true once true.
  // One atomic load.
  bool Gone() const override { return gone_.load(std::memory_order_acquire); }
  // `gone` runs on the session's thread once the client is seen to have
  // gone while this request waits for its answer.
  void NotifyWhenGone(std::function<void()> gone) override;

  Session* previous = nullptr;  // links of ServerCore's list, under its mutex
  Session* next = nullptr;

 private:
  enum class Phase {
    kReadingHeader,
    kReadingBody,
    kAwaitingAnswer,
    kWriting,
    kDraining,
    kLingering,
    kClosed
  };
  enum class Outcome { kPending, kDelivered, kAbandoned };

  template <typename Work>
  void PostFromElsewhere(Work&& work);

  void ReadHeader();
  void OnHeader(boost::beast::error_code ec, std::size_t);
  bool Admitted();
  void ReadBody();
  void ReadRestOfBody();
  void OnBody(boost::beast::error_code ec, std::size_t);
  void Answer();
  void ReleaseRequestBody();
  void WatchWhileWaiting();
  void OnWatchRead(boost::beast::error_code ec, std::size_t bytes);
  void OnDelivered(std::string body, std::function<void(bool)> written);
  void OnAbandoned();
  void WriteAnswer();
  void OnAnswerWritten(boost::beast::error_code ec, std::size_t);
  void AfterAnswer();
  bool ReadSideEnded() const;
  void DrainBody();
  void WidenBufferForBody();
  void OnBodyRead(boost::beast::error_code ec, std::size_t);
  void SendErrorAndClose(std::string_view response);
  void LingerAndClose();
  void LingerRead();
  void CloseAfterSending();
  void Close();
  void EndConnectionLocked();
  // The socket operation (or run of operations) about to start must end
  // within `within`, or the connection is closed.
  void SetDeadline(std::chrono::steady_clock::duration within);
  // No deadline: the server is the one awaited.
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimer(uint64_t arming, boost::beast::error_code ec);

  const std::shared_ptr<ServerCore> core_;
  boost::asio::io_context& context_;
  // Both reset only under core_->mutex, since they belong to the io_context.
  std::optional<Socket> socket_;
  // Deadlines cost one clock reading each: the timer is not moved with
  // every read and write. It waits for the earliest deadline it may have to
  // enforce and, when it fires, closes the connection if the deadline in
  // force then has passed, or waits again for it.
  std::optional<Timer> timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerAt_;  // when the armed timer fires
  bool timerArmed_ = false;
  uint64_t timerArming_ = 0;  // tells a stale timer completion from the armed one
  boost::beast::flat_buffer buffer_;                // kept across requests: pipelined bytes stay
  std::optional<RequestParser> parser_;
  std::string path_;  // the current request's path; reused
  // The current request's body when bodies are read; reused while small.
  std::vector<char> requestBody_;
  std::string head_;  // the current response's status line and headers
  std::string body_;
  std::function<void(bool)> written_;  // told how the answer's write ended
  Phase phase_ = Phase::kReadingHeader;
  Outcome outcome_ = Outcome::kPending;  // of the handler call in progress
  bool closeAfterWrite_ = false;
  // A read that watches the connection while the answer is awaited is in
  // progress; it owns the free space of buffer_ until it ends.
  bool watching_ = false;
  // The answer was written while that read was still ending: AfterAnswer
  // runs once it has.
  bool answerWrittenWhileWatching_ = false;
  std::atomic<bool> gone_{false};  // see Gone()
  std::function<void()> notifyGone_;  // see NotifyWhenGone; for this request only
  bool connectionEnded_ = false;  // guarded by core_->mutex
  uint64_t lingerBytes_ = 0;
};

}  // namespace qs::http_detail
