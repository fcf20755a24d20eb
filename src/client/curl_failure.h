#pragma once
// Turns the end of a failed libcurl transfer into a Failure: the stage flags
// from the curl code, our own text, and the causes (curl's text, its error
// buffer, the operating system's error). Internal to the client.

#include <chrono>
#include <string>
#include <string_view>

#include "client/failure.h"

namespace quorvel::client {

struct CurlOutcome {
  int code = 0;               // CURLcode
  std::string error_buffer;   // CURLOPT_ERRORBUFFER, may be empty
  long os_errno = 0;          // CURLINFO_OS_ERRNO
  bool connected = false;     // the connection (TCP and TLS) was set up
  bool head_received = false; // the response head was handed out already
  std::string url;            // as display_url() shows it
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds total_limit{0};
};

Failure describe_failure(const CurlOutcome& outcome);

// The failures of the client's own making, with the same texts on both roads
// (`url` as display_url() shows it):
// "request to {url} abandoned: the HTTP client was shut down"
Failure shut_down_failure(std::string_view url);
// "request to {url} cancelled before a response arrived"
Failure cancelled_before_head(std::string_view url);
// "reading the response body from {url} was cancelled"
Failure cancelled_in_body(std::string_view url);

// The URL without user information, query and fragment (they may hold
// credentials), control characters escaped: safe for messages and logs.
std::string display_url(std::string_view url);

}  // namespace quorvel::client
