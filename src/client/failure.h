#pragma once
// A failed outgoing HTTP exchange, as callers see it. Free of libcurl so that
// error handling and logging code can include it cheaply.

#include <string>
#include <vector>

namespace quorvel::client {

struct Failure {
  // Which stage failed; at most one of these is true, none for "other"
  // (for example a header value that may not be sent).
  bool connect = false;  // resolving, connecting, TLS handshake
  bool timeout = false;  // the overall or the connect time limit ran out
  bool body = false;     // sending or receiving a body failed
  bool decode = false;   // the body could not be decoded (content encoding)

  // Our own description, without causes: what "{}" shows in
  // "Failed to call upstream: {}".
  std::string message;
  // Causes from the nearest to the farthest: libcurl's text, its error
  // buffer, the operating system's error. Empty texts are never stored.
  std::vector<std::string> causes;

  // "Failure { kind: connect, message: \"...\", causes: [\"...\", ...] }"
  std::string debug() const;
};

// The display text followed by every cause, joined by " → ".
std::string error_chain(const Failure& failure);

}  // namespace quorvel::client
