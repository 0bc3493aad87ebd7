/*
 * Implements a blocking loopback TCP client for tests. RawConnection keeps one socket and a buffer
 * of bytes read but not yet handed out, so bytes that arrive after one response wait there for the
 * next ReadResponse on the same connection. ReadResponse and WaitForClose both pull data through
 * ReadMore, which polls against one deadline per call and appends to that buffer. Close, also run
 * by the destructor and by each Connect, drops the socket and any unread bytes. Fetch and
 * FetchBody do one request on a fresh connection.
 */
#include "raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace qs::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll timeout would mean waiting forever; a passed deadline makes
// poll return at once.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Strips a trailing CR left on a header line, so " 42\r" gives "42".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  std::string_view rest = head;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    // A line matches only when its colon sits exactly at name.size(), so "Content-Length-X: 1" is
    // never taken for "Content-Length"; the status line has no colon and is skipped.
    if (colon == std::string_view::npos || colon != name.size()) continue;
    if (strncasecmp(line.data(), name.data(), name.size()) == 0) {
      return std::string(Trim(line.substr(colon + 1)));
    }
  }
  return {};
}

RawConnection::~RawConnection() { Close(); }

bool RawConnection::Connect(uint16_t port) {
  // Without this, a second Connect would leak the earlier socket and keep its unread bytes.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

long RawConnection::ReadMore(Clock::time_point deadline) {
  if (fd_ < 0) return -1;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // Each retry after EINTR gets only what is left of the deadline, so interruptions never
    // stretch the total wait.
    const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return -2;
    if (ready < 0) return -1;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }
}

std::optional<HttpResponse> RawConnection::ReadResponse(bool headOnly,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t headEnd;
  // Earlier reads may already hold a whole response, so the buffer is searched before any read.
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (ReadMore(deadline) <= 0) return std::nullopt;
  }
  HttpResponse response;
  response.head = pending_.substr(0, headEnd + 4);
  response.statusLine = response.head.substr(0, response.head.find("\r\n"));
  std::size_t bodyLength = 0;
  // With headOnly, or with no Content-Length, the body is empty.
  if (!headOnly) {
    const std::string length = response.Header("Content-Length");
    if (!length.empty()) bodyLength = std::strtoul(length.c_str(), nullptr, 10);
  }
  // With headEnd 40 and Content-Length 10, reading goes on until 54 bytes are buffered; only those
  // 54 are erased, so a following response stays buffered.
  while (pending_.size() < headEnd + 4 + bodyLength) {
    if (ReadMore(deadline) <= 0) return std::nullopt;
  }
  response.body = pending_.substr(headEnd + 4, bodyLength);
  pending_.erase(0, headEnd + 4 + bodyLength);
  return response;
}

bool RawConnection::WaitForClose(std::chrono::milliseconds timeout, std::string* received) {
  const auto deadline = Clock::now() + timeout;
  bool closed = false;
  for (;;) {
    const long n = ReadMore(deadline);
    if (n == 0) {
      closed = true;
      break;
    }
    if (n < 0) {
      closed = n == -1;  // a reset counts as closed; a timeout does not
      break;
    }
  }
  // Also hands over bytes left from earlier reads, not only those read here.
  if (received != nullptr) received->append(pending_);
  pending_.clear();
  return closed;
}

void RawConnection::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Linger on with time 0 makes close send an RST and drop unsent data.
    linger immediately{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
  }
  ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

std::string MakeRequest(std::string_view method, std::string_view target,
                        std::string_view extraHeaders) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  // Each extra header must end in its own CR LF; this CR LF ends the header block.
  request.append(extraHeaders).append("\r\n");
  return request;
}

std::optional<HttpResponse> Fetch(uint16_t port, std::string_view target) {
  RawConnection connection;
  if (!connection.Connect(port) || !connection.Send(MakeRequest("GET", target))) {
    return std::nullopt;
  }
  return connection.ReadResponse();
}

std::string FetchBody(uint16_t port, std::string_view target) {
  std::optional<HttpResponse> response = Fetch(port, target);
  return response ? response->body : "<no response>";
}

}  // namespace qs::test
