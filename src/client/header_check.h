#pragma once
// Checks of what an outgoing request may carry. libcurl sends header lines as
// given, so a line break inside a value would start a new header: such a
// request must fail before anything is sent.

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace quorvel::client {

// Visible ASCII (0x20 to 0x7E) and tab only; the empty value passes.
bool is_sendable_value(std::string_view value);

// Why `method` and `headers` cannot be sent, or nothing when they can. The
// text names the header but never shows its value (it may be a secret).
std::optional<std::string> check_request_head(std::string_view method,
                                              const http::Headers& headers);

}  // namespace quorvel::client
