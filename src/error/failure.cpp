/*
 * Renders a client::Failure, as a struct-like debug form and as a one-line chain of its message
 * followed by its causes.
 */
#include "client/failure.h"

#include <fmt/format.h>

#include "error/quote.h"

namespace quorvel::client {

std::string Failure::debug() const {
  // The flags are tested in the order connect, timeout, body, decode, and the first one set names
  // the kind. A failure with no flag set is "other".
  const char* kind = connect ? "connect" : timeout ? "timeout" : body ? "body" : decode ? "decode" : "other";
  std::string out = fmt::format("Failure {{ kind: {}, message: {}, causes: [", kind, quote_text(message));
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i != 0) out += ", ";
    out += quote_text(causes[i]);
  }
  out += "] }";
  return out;
}

// With no causes the result is just the message; each cause is appended after an arrow separator,
// in order.
std::string error_chain(const Failure& failure) {
  std::string out = failure.message;
  for (const auto& cause : failure.causes) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

}  // namespace quorvel::client
