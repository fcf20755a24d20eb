#pragma once
// Cleartext HTTP/2 on one connection (nghttp2 server session). Internal to
// src/http: the listener hands connections that opened with the client
// preface here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string_view>

namespace quorvel::http {

class Router;

// Serves the connection until either side ends it. `received` holds the bytes
// already read (the client preface and whatever followed); it is consumed
// before the first suspension. Runs on the socket's executor (the
// connection's strand); handlers and body sources of all streams run there too.
//
// - Up to 100 concurrent streams; each request is handed to the router once
//   its END_STREAM arrives, and each stream's handler runs as its own
//   coroutine, so a slow handler does not hold up the others.
// - Request bodies are limited to kMaxBodyBytes per stream: past the limit
//   the handler runs at once with body_too_large and further DATA is dropped
//   (still counted for flow control, so the client can finish its upload);
//   a client that goes on sending 8 MiB more after the answer gets its
//   stream reset with NO_ERROR.
// - Request header blocks over 8 KiB (names plus values) get 431.
// - Streamed answers: one BodySource::next() at a time, only after nghttp2
//   has taken the previous chunk (which it does only inside the client's flow
//   control window), so a slow reader holds the producer back. When the
//   stream is reset or the connection ends, a pending next() is cancelled and
//   the source destroyed as soon as it returns.
// There is no idle time limit.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string_view received,
                                         std::shared_ptr<const Router> router);

}  // namespace quorvel::http
