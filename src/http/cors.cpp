/*
 * Applies the fixed cross-origin headers to handler answers, preflights and server answers alike.
 */
#include "http/cors.h"

#include <algorithm>

namespace quorvel::http {

namespace {

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";

// Compares the header name case-insensitively, because handlers may write it in any case.
bool is_allow_origin(const Header& header) {
  if (header.name.size() != kAllowOrigin.size()) return false;
  return std::equal(header.name.begin(), header.name.end(), kAllowOrigin.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

void add_vary(Headers& headers) {
  headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace

void add_cors_headers(Headers& headers) {
  // Removes every allow-origin field the handler set, in any letter case, so exactly one "*" value
  // remains.
  std::erase_if(headers.fields(), is_allow_origin);
  headers.add(std::string(kAllowOrigin), "*");
  add_vary(headers);
}

// A preflight allows every origin and request header, but only GET, POST and OPTIONS.
Response preflight_response() {
  Response response = Response::empty(200);
  response.headers.add(std::string(kAllowOrigin), "*");
  response.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
  response.headers.add("access-control-allow-headers", "*");
  add_vary(response.headers);
  return response;
}

Response server_answer(unsigned status) {
  Response response = Response::empty(status);
  add_cors_headers(response.headers);
  return response;
}

}  // namespace quorvel::http
