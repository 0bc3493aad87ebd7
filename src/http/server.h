// The HTTP/1.1 server: accepts connections, reads request headers, hands the
// raw URL path of each request to a handler together with a Reply, and sends
// the text that comes back through the Reply as the body of a "200 ok"
// response. By default the request body is never kept: it is read past in
// small pieces after the answer has gone out, so that the next request on
// the connection parses. When asked to, the server reads the whole body
// first and hands it over too; and it can require a shared secret of every
// request. Only headers that framing needs are sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/access_token.h"
#include "support/defaults.h"
#include "support/reply.h"

namespace qs {

struct ServerOptions {
  std::string bind{kDefaultBind};                       // IPv4 or IPv6 address text
  uint16_t port = kDefaultPort;                         // 0 picks a free port
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;  // request line + headers
  // For each read and each write, and for an idle connection.
  std::chrono::seconds timeout{kDefaultIdleTimeoutSeconds};
  int threads = 0;  // 0 = DefaultServerThreads()
  // Connections served at once; 0 for no cap. At the cap the server stops
  // accepting (new connections wait in the kernel's listen backlog) and
  // accepts again as soon as one of its connections ends.
  std::size_t maxConnections = 0;
  // Read each request's body before the handler runs and hand it over as
  // HttpRequest::body. A body longer than maxBodyBytes is answered "413
  // Payload Too Large" and the connection closed, without calling the
  // handler; a client that sends "Expect: 100-continue" gets "100 Continue"
  // before its body is read. Off: bodies are read past after the answer.
  bool readBodies = false;
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;  // with readBodies; at least 1
  // When set, a request is served only when it shows this secret (see
  // AccessToken); any other gets "401 Unauthorized" with "WWW-Authenticate:
  // Bearer" and the connection is closed, without calling the handler. An
  // "auth=" pair is taken out of the path before the handler sees it.
  std::shared_ptr<const AccessToken> accessToken;
};

// What the handler learns of one request. The views point into the
// connection's buffers and are valid only during the handler call: copy what
// a later answer needs.
struct HttpRequest {
  std::string_view path;  // the raw URL path (RequestPath in http/request_parser.h)
  // The whole request body with ServerOptions::readBodies; empty without it
  // and for a request without a body. Any bytes.
  std::string_view body;
  // A HEAD request: only the headers of the answer are sent, so the handler
  // must change nothing. It sends the text a GET would get (its length goes
  // out as Content-Length), or the empty text when that is not known without
  // doing the request (no Content-Length goes out then).
  bool head = false;
};

// Answers one request through `reply`: at once, by Send before returning
// (the common case, which costs no thread hop), or later from any thread.
// A Reply dropped unsent closes the connection; so does an exception from
// the handler. Runs on a server thread, for several connections at once.
// The connection handles nothing more (pipelined requests wait in its
// buffer) and no timeout runs until the answer has come, so answers go out
// in the order of the requests. While a Reply waits, its connection is
// watched: once the client has closed it (or the connection has failed),
// Reply::Gone() is true. The answer is still written then, as to any
// client; a client that only ended its sending side still receives it.
using RequestHandler = std::function<void(const HttpRequest& request, Reply reply)>;

// "ADDR:PORT", with an IPv6 address in brackets, for messages. Cannot fail.
std::string EndpointText(const std::string& address, uint16_t port);

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // Stop with a short grace if still running.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds options.bind:options.port, listens and starts the server threads.
  // Returns true when serving. On failure (among others: the address is
  // taken, or descriptors or threads run out) returns false with
  // "ADDR:PORT: reason" in *error (when error is not null) and nothing is
  // left running; Start may then be called again. Returns false with a
  // reason when already running.
  bool Start(const ServerOptions& options, RequestHandler handler,
             std::string* error);

  // The port listened on while running; 0 otherwise.
  uint16_t Port() const;

  // Connections open right now (0 when not running). Cannot fail.
  std::size_t OpenConnections() const;

  // Stops accepting at once, closes idle connections, lets requests in
  // progress finish their response (a connection still waiting for its
  // answer gets it when it comes within the grace), waits at most `grace`
  // for connections to end, then closes the rest and joins the threads. Safe
  // to call more than once and on a server never started. A Reply still held
  // elsewhere stays safe to Send or drop afterwards, also after the server is
  // destroyed: it then does nothing.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs
