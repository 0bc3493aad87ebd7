#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#pragma GCC diagnostic pop

#include "http/listener.h"
#include "http/session.h"

namespace qs {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using http_detail::Listener;
using http_detail::ServerCore;
using http_detail::Session;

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
  text += std::to_string(port);
  return text;
}

struct HttpServer::Impl {
  mutable std::mutex lifeMutex;  // serialises Start and Stop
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
      core->resumeAccepting = nullptr;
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

  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(options.bind, ec);
  if (ec) return fail("not an IP address");

  impl_->core = std::make_shared<ServerCore>();
  ServerCore& core = *impl_->core;
  core.handler = std::move(handler);
  core.maxHeaderBytes = static_cast<uint32_t>(
      std::min<std::size_t>(options.maxHeaderBytes, std::numeric_limits<uint32_t>::max()));
  core.timeout = options.timeout;
  core.maxConnections = options.maxConnections;
  core.readBodies = options.readBodies;
  core.maxBodyBytes = std::max<std::size_t>(options.maxBodyBytes, 1);
  core.accessToken = options.accessToken;

  const int threadCount =
      options.threads > 0 ? options.threads : static_cast<int>(DefaultServerThreads());
  try {
    for (int i = 0; i < threadCount; ++i) {
      impl_->contexts.push_back(std::make_unique<net::io_context>(1));
      impl_->keepRunning.push_back(net::make_work_guard(*impl_->contexts.back()));
      // Each context opens its epoll, eventfd and timerfd descriptors with
      // its first socket; done here, running out of descriptors fails the
      // start instead of an accept on a server thread.
      tcp::socket opensTheReactor(*impl_->contexts.back());
    }
    impl_->listener = std::make_shared<Listener>(impl_->contexts, impl_->core);
  } catch (const std::exception& e) {
    impl_->TearDown();
    return fail(std::string("cannot set up the server: ") + e.what());
  }
  // Called under the core's mutex while the io_contexts run, so the
  // listener is alive.
  core.resumeAccepting = [listener = std::weak_ptr<Listener>(impl_->listener)] {
    if (auto alive = listener.lock()) alive->Resume();
  };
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

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard<std::mutex> life(impl_->lifeMutex);
  if (!impl_->core) return 0;
  std::lock_guard<std::mutex> lock(impl_->core->mutex);
  return impl_->core->openConnections;
}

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
