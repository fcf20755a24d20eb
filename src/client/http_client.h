#pragma once
// The gateway's one outgoing HTTP client: libcurl's multi interface driven by
// Asio, with a connection pool, TLS through OpenSSL and the time limits of
// ClientSettings. Plain http:// requests without a proxy take a lighter road
// of our own (keep-alive HTTP/1.1 on Beast) with the same behaviour. Safe to use from coroutines on any thread; results complete
// on the awaiting coroutine's executor.
//
// Built over one or more io_contexts (the event loops): each gets its own
// multi handle and pool, and a request goes through the one of the loop its
// caller runs on, so it never leaves that loop's thread. A caller on another
// executor uses the first loop's.
//
// Lifetime: destroy the client before its io_context. Destroying it fails the
// transfers still in flight and closes every pooled connection. While pooled
// connections exist the client keeps one timer pending on the io_context (it
// closes them after idle_close), so io_context::run() returns only once they
// are closed or the client is gone.
//
// Cancellation: a per-operation cancellation of send() or next_chunk() (for
// example through awaitable operators) abandons the transfer; so does
// destroying the Response or the suspended coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/failure.h"
#include "error/expected.h"
#include "http/message.h"

namespace boost::asio {
class io_context;
}

namespace quorvel::client {

// Whole seconds from the configuration as a time limit. Values too large for
// milliseconds are capped there, which is no limit in practice (never an
// overflow into a short or negative one).
std::chrono::milliseconds seconds_limit(std::uint64_t seconds);

struct ClientSettings {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};  // send to end of body
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_close{std::chrono::seconds(30)};  // pooled connections
  std::optional<std::string> ca_file;  // extra trust anchors (PEM) next to the system store
  // Plain http:// requests go over the client's own HTTP/1.1 connections,
  // unless a proxy is configured in the environment (http_proxy, all_proxy,
  // ALL_PROXY); false sends everything through libcurl.
  bool direct_http = true;
};

struct OutgoingRequest {
  std::string method = "POST";
  std::string url;
  http::Headers headers;  // sent as given; values must be visible ASCII or tab
  std::string body;
};

struct ResponseHead {
  unsigned status = 0;
  std::string reason;     // "Too Many Requests"; the standard phrase when the peer sent none
  http::Headers headers;  // names lower-cased, upstream order, repeats kept
};

class ResponseBody;  // the exchange in flight behind a Response (internal)

// An answer whose head has arrived. Move-only. Destroying it abandons the
// transfer and frees its connection slot.
class Response {
 public:
  explicit Response(std::shared_ptr<ResponseBody> body, ResponseHead head);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const ResponseHead& head() const { return head_; }

  // The whole remaining body.
  boost::asio::awaitable<Expected<std::string, Failure>> read_all();
  // The next chunk as it arrives; an empty optional at the end of the body.
  // While the caller does not ask, the transfer pauses (bounded buffering).
  boost::asio::awaitable<Expected<std::optional<std::string>, Failure>> next_chunk();

  // Body bytes received and not yet handed out (a measure of the buffering).
  std::size_t buffered_bytes() const;

 private:
  std::shared_ptr<ResponseBody> body_;
  ResponseHead head_;
};

class HttpClient {
 public:
  // Builds a client on the given io_contexts (at least one); fails with
  // libcurl's description.
  static Expected<std::shared_ptr<HttpClient>, std::string> create(
      std::span<boost::asio::io_context* const> contexts, ClientSettings settings);
  static Expected<std::shared_ptr<HttpClient>, std::string> create(boost::asio::io_context& io,
                                                                   ClientSettings settings);
  virtual ~HttpClient() = default;

  // Sends the request and waits for the response head. A header value outside
  // visible ASCII and tab fails before anything is sent. No retry and no
  // redirect is followed (a 3xx is an answer like any other); only http and
  // https URLs; a content encoding the peer applies is decoded, so bodies
  // arrive as identity bytes. Failure texts never show URL credentials or
  // header values.
  virtual boost::asio::awaitable<Expected<Response, Failure>> send(OutgoingRequest request) = 0;

  virtual const ClientSettings& settings() const = 0;
};

}  // namespace quorvel::client
