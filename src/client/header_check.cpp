#include "client/header_check.h"

#include <fmt/format.h>

#include "error/quote.h"
#include "http/header_value.h"

namespace quorvel::client {

bool is_sendable_value(std::string_view value) {
  return http::is_visible_ascii_or_tab(value);
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> check_request_head(std::string_view method, const http::Headers& headers) {
  if (!is_token(method)) return fmt::format("invalid request method {}", quote_text(method));
  for (const auto& header : headers) {
    if (!is_token(header.name)) return fmt::format("invalid header name {}", quote_text(header.name));
    if (!is_sendable_value(header.value)) {
      return fmt::format(
          "invalid value for header {}: only visible ASCII characters and tabs may be sent",
          quote_text(header.name));
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::client
