#pragma once
// Builds a ResponseHead from the header lines libcurl reports one at a time:
// status lines, fields and the blank line that ends each response head.
// Interim (1xx) heads are dropped; lines after the final head (trailers) are
// ignored. Internal to the client.

#include <string_view>

#include "client/http_client.h"

namespace quorvel::client {

class HeadParser {
 public:
  // One line as received, with or without its CR LF.
  void feed(std::string_view line);

  // True once the blank line after a final (non-1xx) status line arrived.
  bool complete() const { return complete_; }
  // The status of the latest status line; 0 before the first one.
  unsigned status() const { return head_.status; }

  // The head gathered so far (complete or not); the reason falls back to the
  // standard phrase. Leaves the parser empty.
  ResponseHead take();

 private:
  void start_head(std::string_view status_line);

  ResponseHead head_;
  bool complete_ = false;
};

}  // namespace quorvel::client
