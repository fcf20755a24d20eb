#pragma once
// HTTP/1.1 on one connection (Beast parser, our own response writer).
// Internal to src/http: the listener hands connections here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace quorvel::http {

class Router;

// Serves requests on `socket` one after another (keep-alive; pipelined
// requests are answered in order) until the client closes, asks to close, or
// sends something that ends the connection. `buffer` holds bytes already read
// from the socket. Runs on the socket's executor, one operation at a time
// (see connection.h); never throws for I/O or protocol faults.
//
// - "expect: 100-continue" is answered with "100 Continue" before the body is
//   read, unless the announced length is already over the limit.
// - A body over kMaxBodyBytes stops reading: the handler sees body_too_large
//   and the connection closes after the answer.
// - A malformed request gets 400 (431 for a header block over Beast's 8 KiB)
//   and the connection closes.
// - Streamed answers go out with chunked encoding, one chunk per BodyChunk,
//   written as soon as the source yields it, on a strand of their own; while
//   waiting for the source the socket is watched (pipelined input is kept,
//   up to 64 KiB) so a client that closes the connection cancels the pending
//   next(). A client that only half-closes counts as gone here.
// There is no idle or read time limit (Beast's default for a plain socket).
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket,
                                         boost::beast::flat_buffer& buffer, const Router& router);

}  // namespace quorvel::http
