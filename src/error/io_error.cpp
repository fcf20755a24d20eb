/*
 * Builds IoError values from errno numbers or std::error_code. An os_code of zero marks a failure
 * that only has custom text.
 */
#include "error/io_error.h"

#include <fmt/format.h>

#include <cstring>

#include "error/quote.h"

namespace quorvel {

IoError IoError::from_errno(int code) {
  // The strerror text plus the number, such as "... (os error 98)" for errno 98.
  return IoError{code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

// Only the system and generic categories hold errno values. Any other category keeps its own
// message and gets os_code 0.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return other(ec.message());
}

IoError IoError::other(std::string text) { return IoError{0, std::move(text)}; }

// Recomputes the strerror text from os_code, so the "(os error N)" suffix stored in message does
// not appear here.
std::string IoError::debug() const {
  if (os_code != 0) {
    return fmt::format("Os {{ code: {}, message: {} }}", os_code, quote_text(std::strerror(os_code)));
  }
  return fmt::format("Custom {{ kind: Other, error: {} }}", quote_text(message));
}

}  // namespace quorvel
