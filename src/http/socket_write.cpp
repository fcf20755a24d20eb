/*
 * Sends up to three buffers with one immediate non-blocking write, then finishes any remainder
 * with async_write.
 */
#include "http/socket_write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <span>

namespace quorvel::http {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> write_all(asio::ip::tcp::socket& socket, asio::const_buffer first,
                                                    asio::const_buffer second, asio::const_buffer third) {
  std::array<asio::const_buffer, 3> rest{};
  std::size_t count = 0;
  // Empty buffers are dropped so the gather list holds only buffers with bytes.
  for (const asio::const_buffer& buffer : {first, second, third}) {
    if (buffer.size() != 0) rest[count++] = buffer;
  }
  // When all buffers are empty, the socket is never touched.
  if (count == 0) co_return boost::system::error_code{};

  boost::system::error_code ec;
  std::size_t written = socket.write_some(std::span(rest.data(), count), ec);
  // would_block and try_again just mean the kernel took nothing yet; any other error is returned
  // at once.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  // Drop what went out; what is left goes the asynchronous way.
  std::size_t done = 0;
  while (done < count && written >= rest[done].size()) written -= rest[done++].size();
  // Everything went out in the synchronous write.
  if (done == count) co_return boost::system::error_code{};
  // Sizes 100, 50, 20 with 120 written: done is 1, written is 20, so the async write sends the
  // last 30 bytes of the second buffer and all 20 of the third.
  rest[done] += written;
  auto [write_error, n] = co_await asio::async_write(socket, std::span(rest.data() + done, count - done),
                                                     asio::as_tuple(asio::use_awaitable));
  co_return write_error;
}

}  // namespace quorvel::http
