/*
 * Runs the checks made before anything is sent: the method and every header name must be HTTP
 * tokens, and every value must pass is_sendable_value; the first offender stops the scan and its
 * message names the header but never shows the value.
 */
#include "client/header_check.h"

#include <fmt/format.h>

#include "error/quote.h"
#include "http/header_value.h"

namespace quorvel::client {

bool is_sendable_value(std::string_view value) {
  return http::is_visible_ascii_or_tab(value);
}

std::optional<std::string> check_request_head(std::string_view method, const http::Headers& headers) {
  if (!http::is_token(method)) return fmt::format("invalid request method {}", quote_text(method));
  for (const auto& header : headers) {
    if (!http::is_token(header.name)) return fmt::format("invalid header name {}", quote_text(header.name));
    if (!is_sendable_value(header.value)) {
      return fmt::format(
          "invalid value for header {}: only visible ASCII characters and tabs may be sent",
          quote_text(header.name));
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::client
