#pragma once
// Writing an answer to a connection's socket. Internal to src/http.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>


namespace quorvel::http {

// Writes `first`, then `second` and `third` (empty by default), all of them.
// The socket must be in non-blocking mode: it first takes what it can at
// once, which is all of it for a normal answer, so the coroutine goes on
// without a trip through the scheduler; only the rest, if any, is written
// asynchronously. The memory the buffers point to must stay valid until this
// completes.
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket,
                                                           boost::asio::const_buffer first,
                                                           boost::asio::const_buffer second = {},
                                                           boost::asio::const_buffer third = {});

}  // namespace quorvel::http
