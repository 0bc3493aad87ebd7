// Accepting connections for a server run.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#pragma GCC diagnostic pop

namespace qs::http_detail {

struct ServerCore;

// Accepts connections and starts a session for each. Accepts on the first
// io_context; the connections go to the io_contexts in turn.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `contexts` (not empty) must outlive the listener and every operation it
  // started.
  Listener(std::vector<std::unique_ptr<boost::asio::io_context>>& contexts,
           std::shared_ptr<ServerCore> core);

  // The acceptor, for the server to open, bind and listen before Run.
  boost::asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }

  // Starts accepting, on the first io_context's thread.
  void Run();

  // Stops accepting: closes the acceptor on its thread. Cannot fail.
  void Close();

  // Accepts again after a pause at the connection cap, on the acceptor's
  // thread. Cannot fail.
  void Resume();

 private:
  void Accept();
  // Accepts again after kAcceptRetryDelay.
  void RetryLater();
  // Accepting for an io_context gives a socket bound to that io_context's
  // own executor, the type a session keeps.
  void OnAccept(boost::beast::error_code ec,
                boost::asio::ip::tcp::socket::rebind_executor<
                    boost::asio::io_context::executor_type>::other socket);

  std::vector<std::unique_ptr<boost::asio::io_context>>& contexts_;
  std::size_t nextContext_ = 0;
  boost::asio::io_context* acceptingFor_ = nullptr;  // the pending accept's socket's context
  const std::shared_ptr<ServerCore> core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
};

}  // namespace qs::http_detail
