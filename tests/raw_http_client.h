// A client for tests that need the exact bytes on the wire: it sends what it
// is given, unchanged, and reads whole responses (status line, headers, and
// a body of Content-Length bytes) or waits for the server to close.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::test {

struct HttpResponse {
  std::string head;  // status line and headers, through the blank line
  std::string body;
  std::string statusLine;  // without CR LF

  // The value of the first header of that name (any case), trimmed; empty
  // when there is none.
  std::string Header(std::string_view name) const;
  // head + body: every byte of the response as received.
  std::string Raw() const { return head + body; }
};

class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Connects to 127.0.0.1:port. False on failure.
  bool Connect(uint16_t port);

  // Sends all the bytes. False when the connection failed.
  bool Send(std::string_view bytes);

  // Ends the sending direction (the server reads end of stream).
  void ShutdownSend();

  // Reads one response. For a response to HEAD pass headOnly: the body
  // announced by Content-Length is then not read. Returns nothing when the
  // connection ends or `timeout` passes before the response is whole.
  std::optional<HttpResponse> ReadResponse(
      bool headOnly = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Reads until the server closes the connection (end of stream or reset).
  // True when it closed within `timeout`; bytes that arrived meanwhile are
  // appended to *received when given.
  bool WaitForClose(std::chrono::milliseconds timeout, std::string* received = nullptr);

  // Closes at once; with reset, by an RST instead of a FIN.
  void Close(bool reset = false);

  bool IsOpen() const { return fd_ >= 0; }

 private:
  // Appends what arrives before the deadline and returns its size; 0 at end
  // of stream, -1 when the connection failed (reset), -2 on timeout.
  long ReadMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;  // read but not yet handed out
};

// A request line, a Host header and the end of the header block, for
// "GET <target> HTTP/1.1" and the like.
std::string MakeRequest(std::string_view method, std::string_view target,
                        std::string_view extraHeaders = "");

// One GET of `target` on a fresh connection; the response, or nothing when
// the exchange failed.
std::optional<HttpResponse> Fetch(uint16_t port, std::string_view target);

// The body of Fetch, or "<no response>" when it failed.
std::string FetchBody(uint16_t port, std::string_view target);

}  // namespace qs::test
