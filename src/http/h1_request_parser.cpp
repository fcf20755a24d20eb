/*
 * Beast parser callbacks that copy the method, target, fields and body straight into request_.
 * They also note the HTTP version, whether the method is HEAD, and whether the client sent expect:
 * 100-continue, for the session to read after parsing.
 */
#include "http/h1_request_parser.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace quorvel::http {

namespace http = boost::beast::http;

// The limit must be set before any bytes are parsed; Beast then fails the parse with body_limit
// once it is passed.
H1RequestParser::H1RequestParser() { body_limit(kMaxBodyBytes); }

void H1RequestParser::on_request_impl(http::verb method, string_view method_str, string_view target,
                                      int version, error_code&) {
  request_.method.assign(method_str.data(), method_str.size());
  request_.target.assign(target.data(), target.size());
  // The path is the target up to the first '?'. With no '?', find returns npos and min keeps the
  // whole target, so "/v1/x?a=1" gives "/v1/x".
  request_.path.assign(target.data(), std::min(target.size(), target.find('?')));
  version_ = version;
  head_ = method == http::verb::head;
  request_.headers.fields().reserve(8);
}

void H1RequestParser::on_field_impl(http::field name, string_view name_string, string_view value,
                                    error_code&) {
  // Names are stored lowercased so that lookups such as first("content-type") match whatever case
  // the client used.
  std::string lower(name_string.size(), '\0');
  for (std::size_t i = 0; i < name_string.size(); ++i) {
    const char c = name_string[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The value comparison ignores case, so "100-Continue" also sets the flag.
  if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) expect_continue_ = true;
  request_.headers.add(std::move(lower), std::string(value.data(), value.size()));
}

void H1RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // Beast has already refused lengths above the limit.
  if (content_length) request_.body.reserve(static_cast<std::size_t>(*content_length));
}

// Returning the full size tells Beast every byte was consumed. Fixed-length and chunked bodies are
// appended the same way.
std::size_t H1RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t H1RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace quorvel::http
