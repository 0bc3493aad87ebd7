/*
 * Extracts the raw path from a request target and parses one request through Beast's basic_parser
 * callbacks. RequestPath handles origin-form and absolute-form targets. The callbacks record the
 * method, version, path, whether "100-continue" was asked for and whether an Authorization field
 * matched. Body bytes from both plain and chunked bodies pass through TakeBody, which counts them
 * and appends them to the caller's buffer only after KeepBodyIn. IsMalformedRequest sorts Beast's
 * read errors into those that deserve a 400 and those that do not.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <exception>

#include "http/access_token.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

namespace qs {

std::string_view RequestPath(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    // With neither '?' nor '#', find_first_of gives npos and substr keeps the whole target, so
    // "/p" stays "/p".
    return target.substr(0, target.find_first_of("?#"));
  }
  // absolute-form: scheme "://" authority [path] ["?" query]
  const std::size_t schemeEnd = target.find("://");
  // A zero position is an empty scheme, so "://host/p" yields an empty path.
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return {};
  for (std::size_t i = 0; i < schemeEnd; ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    // Setting bit 0x20 folds ASCII upper case to lower, so "HTTP" passes like "http".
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

namespace http_detail {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(verb method, string_view, string_view target, int version,
                                    error_code&) {
  method_ = method;
  version_ = version;
  // Copying into the session's string keeps the path after Beast's buffer moves on, and assign
  // reuses its capacity.
  path_.assign(RequestPath(std::string_view(target.data(), target.size())));
}

void RequestParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) {
    expectsContinue_ = true;
  } else if (name == http::field::authorization && token_ != nullptr) {
    // Every such field is compared, also after one has matched.
    const bool matched = token_->MatchesAuthorization(std::string_view(value.data(), value.size()));
    // A later field that does not match cannot clear an earlier match.
    authorizationMatched_ = matched || authorizationMatched_;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  // Chunked bodies have no length, so nothing is reserved up front; TakeBody grows the buffer as
  // chunks arrive.
  if (body_ == nullptr || !length) return;
  // The body limit has been checked against the length already.
  try {
    body_->reserve(static_cast<std::size_t>(std::min<uint64_t>(*length, bodyCapacityLimit_)));
  } catch (const std::exception&) {
    // A failed reservation becomes an error code, which ends the parse instead of letting an
    // exception leave the callback.
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
}

std::size_t RequestParser::TakeBody(string_view body, error_code& ec) {
  // Counted before the null check, so bodies that are only read past are counted too.
  bodyBytesSeen_ += body.size();
  if (body_ == nullptr) return body.size();
  try {
    // Grown by doubling, but never past the limit: the body limit keeps
    // `needed` within it.
    const std::size_t needed = body_->size() + body.size();
    if (needed > body_->capacity()) {
      // Example: capacity 1000, limit 4096, needed 1500 gives max(1500, min(4096, 2000)) = 2000.
      body_->reserve(std::max(needed, std::min(bodyCapacityLimit_, body_->capacity() * 2)));
    }
    body_->insert(body_->end(), body.begin(), body.end());
  } catch (const std::exception&) {
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    // Returning 0 with ec set tells Beast none of the bytes were consumed.
    return 0;
  }
  return body.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  return TakeBody(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return TakeBody(body, ec);
}

bool IsMalformedRequest(const boost::beast::error_code& ec) {
  // Only errors in Beast's HTTP category can be malformed requests; socket errors and timeouts
  // return false here.
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) {
    return false;
  }
  // These codes mean the stream ended, the buffer ran out or the header was too large, not bad
  // syntax.
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer &&
         ec != http::error::buffer_overflow;
}

}  // namespace http_detail
}  // namespace qs
