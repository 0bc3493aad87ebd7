// Reading one HTTP/1.1 request: the path of its target, and a parser that
// keeps only what the server needs of the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// GCC reports a false "maybe uninitialized" inside Beast's parser (an empty
// boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop

namespace qs {

class AccessToken;

// The path of a request target as raw bytes: for origin-form "/p?q#f" it is
// "/p"; for absolute-form "http://host:1/p?q" it is "/p", or empty when no
// "/" follows the authority; for "*", authority-form and anything else it is
// empty. Nothing is decoded. Cannot fail.
std::string_view RequestPath(std::string_view target);

namespace http_detail {

// Parses one request and keeps only what the server needs: the method, the
// version, the path (into a string the session reuses), whether the client
// waits for "100 Continue", whether an Authorization field carried the
// secret, and how many body bytes went by. Header fields are not stored;
// the body is kept only when asked for, into a buffer the session reuses,
// so parsing allocates nothing beyond that buffer.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using verb = boost::beast::http::verb;

  // `path` receives the path of the request target (RequestPath); it must
  // outlive the parser.
  explicit RequestParser(std::string& path) : path_(path) {}

  // Appends the body to `body` (which must outlive the parser) instead of
  // only counting it. `limit` bounds the capacity `body` is grown to; set
  // the same body_limit, so the body itself cannot outgrow it either.
  void KeepBodyIn(std::vector<char>& body, std::size_t limit) {
    body_ = &body;
    bodyCapacityLimit_ = limit;
  }

  // Checks each Authorization field against `token` (which must outlive
  // the parser) while the header is parsed.
  void CheckAuthorizationWith(const AccessToken& token) { token_ = &token; }

  bool IsHead() const { return method_ == verb::head; }
  int Version() const { return version_; }  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool ExpectsContinue() const { return expectsContinue_; }
  uint64_t BodyBytesSeen() const { return bodyBytesSeen_; }
  // Whether an Authorization field carried the secret of CheckAuthorizationWith.
  bool AuthorizationMatched() const { return authorizationMatched_; }

 private:
  void on_request_impl(verb method, string_view, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}
  // Counts the body bytes, and keeps them when asked to.
  std::size_t TakeBody(string_view body, error_code& ec);

  std::string& path_;
  verb method_ = verb::unknown;
  int version_ = 11;
  bool expectsContinue_ = false;
  bool authorizationMatched_ = false;
  uint64_t bodyBytesSeen_ = 0;
  std::vector<char>* body_ = nullptr;
  std::size_t bodyCapacityLimit_ = 0;
  const AccessToken* token_ = nullptr;
};

// Whether a read error is a malformed request that the client should hear
// about (400), as opposed to the client going away before a whole request
// arrived, a timeout, or an oversized header block. Cannot fail.
bool IsMalformedRequest(const boost::beast::error_code& ec);

}  // namespace http_detail
}  // namespace qs
