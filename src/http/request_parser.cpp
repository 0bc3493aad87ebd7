#include "http/request_parser.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

namespace qs {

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

namespace http_detail {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(verb method, string_view, string_view target, int version,
                                    error_code&) {
  method_ = method;
  version_ = version;
  path_.assign(RequestPath(std::string_view(target.data(), target.size())));
}

void RequestParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) {
    expectsContinue_ = true;
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  bodyBytesSeen_ += body.size();
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  bodyBytesSeen_ += body.size();
  return body.size();
}

bool IsMalformedRequest(const boost::beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) {
    return false;
  }
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer &&
         ec != http::error::buffer_overflow;
}

}  // namespace http_detail
}  // namespace qs
