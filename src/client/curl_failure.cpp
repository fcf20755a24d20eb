/*
 * Maps the end of a transfer to a Failure. describe_failure picks one stage flag and a message
 * from the curl code, and words timeouts and body errors by how far the transfer got. It then
 * appends up to three causes, with repeats removed. display_url strips credentials, query and
 * fragment from a URL before it appears in any message. The three fixed failures take a URL that
 * has already been passed through display_url.
 */
#include "client/curl_failure.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "error/quote.h"

namespace quorvel::client {
namespace {

// These codes count as TLS setup failures and carry the connect flag.
bool is_tls_setup(int code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// These codes end a transfer part-way; describe_failure words them by whether the response head
// had arrived.
bool is_body(int code) {
  switch (code) {
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Texts from libcurl end in a line break now and then; the rest is escaped so
// that a peer cannot forge log lines through it.
void add_cause(Failure& failure, std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r' || raw.back() == ' ')) raw.remove_suffix(1);
  // Escaping happens after trimming, so trailing line breaks are dropped rather than shown
  // escaped.
  std::string text = escape_control(raw);
  if (text.empty()) return;
  // When curl's text and its error buffer are the same after escaping, the cause appears only
  // once.
  if (std::find(failure.causes.begin(), failure.causes.end(), text) != failure.causes.end()) return;
  failure.causes.push_back(std::move(text));
}

}  // namespace

std::string display_url(std::string_view url) {
  auto end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  std::string out;
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find('/', authority_start);
    auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : authority_end - authority_start);
    // rfind, so an '@' inside the user information is removed with it.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.append(url.substr(0, authority_start));
      out.append(url.substr(authority_start + at + 1));
      return escape_control(out);
    }
  }
  return escape_control(url);
}

Failure shut_down_failure(std::string_view url) {
  Failure failure;
  failure.message = fmt::format("request to {} abandoned: the HTTP client was shut down", url);
  return failure;
}

Failure cancelled_before_head(std::string_view url) {
  Failure failure;
  failure.message = fmt::format("request to {} cancelled before a response arrived", url);
  return failure;
}

Failure cancelled_in_body(std::string_view url) {
  Failure failure;
  failure.message = fmt::format("reading the response body from {} was cancelled", url);
  return failure;
}

Failure describe_failure(const CurlOutcome& outcome) {
  Failure failure;
  const auto code = outcome.code;
  const auto& url = outcome.url;
  // A timeout is worded by stage: during connecting, while waiting for the head, or while reading
  // the body.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    failure.timeout = true;
    if (!outcome.connected) {
      // Connecting ends at whichever limit comes first. With a connect limit of 5000 ms and a
      // total of 2000 ms, the message says 2000 ms.
      failure.message = fmt::format("connecting to {} timed out after {} ms", url,
                                    std::min(outcome.connect_limit, outcome.total_limit).count());
    } else if (!outcome.head_received) {
      failure.message = fmt::format("no response from {} within {} ms", url, outcome.total_limit.count());
    } else {
      failure.message =
          fmt::format("response body from {} not complete within {} ms", url, outcome.total_limit.count());
    }
  } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
    failure.connect = true;
    failure.message = fmt::format("could not resolve the host of {}", url);
  } else if (code == CURLE_COULDNT_RESOLVE_PROXY) {
    failure.connect = true;
    failure.message = fmt::format("could not resolve the proxy for {}", url);
  } else if (code == CURLE_COULDNT_CONNECT) {
    failure.connect = true;
    failure.message = fmt::format("could not connect to {}", url);
  } else if (is_tls_setup(code)) {
    failure.connect = true;
    failure.message = fmt::format("could not set up TLS with {}", url);
  } else if (code == CURLE_BAD_CONTENT_ENCODING) {
    failure.decode = true;
    failure.message = fmt::format("error decoding response body from {}", url);
  } else if (is_body(code)) {
    failure.body = true;
    // The same code reads as a body error once the head arrived; before that, a send error names
    // the request and any other code names the connection.
    if (outcome.head_received) {
      failure.message = fmt::format("error reading response body from {}", url);
    } else if (code == CURLE_SEND_ERROR) {
      failure.message = fmt::format("error sending request to {}", url);
    } else {
      failure.message = fmt::format("connection to {} failed before a response arrived", url);
    }
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    // No stage flag is set for a bad URL or scheme.
    failure.message = fmt::format("invalid URL {}", url);
  } else {
    failure.message = fmt::format("request to {} failed", url);
  }

  // The causes go in this order: curl's text for the code, then its error buffer, then the
  // operating system's message.
  add_cause(failure, curl_easy_strerror(static_cast<CURLcode>(code)));
  add_cause(failure, outcome.error_buffer);
  // Zero means no OS error was recorded, so no OS cause is added.
  if (outcome.os_errno != 0) {
    add_cause(failure, std::error_code(static_cast<int>(outcome.os_errno), std::system_category()).message());
  }
  return failure;
}

}  // namespace quorvel::client
