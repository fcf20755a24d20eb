#include "http/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <exception>
#include <string_view>

#include "error/quote.h"
#include "http/h1_session.h"
#include "http/own_strand.h"
#include "log/log.h"
#include "http/h2_session.h"

namespace quorvel::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFirstRead = 8192;

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  boost::system::error_code ec;
  // Answers and stream chunks are written whole; do not let Nagle hold them back.
  socket.set_option(tcp::no_delay(true), ec);
  // Writes are tried at once before they are queued (socket_write.h).
  socket.non_blocking(true, ec);
  if (ec) co_return;

  boost::beast::flat_buffer buffer;
  bool http2 = false;
  // Read until the bytes seen either stop matching the preface or make it whole.
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kFirstRead), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.commit(n);
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t compared = std::min(seen.size(), kClientPreface.size());
    if (seen.substr(0, compared) != kClientPreface.substr(0, compared)) break;
    if (compared == kClientPreface.size()) {
      http2 = true;
      break;
    }
  }

  if (http2) {
    // Several coroutines share an HTTP/2 connection (reader, writer, one per
    // stream): they get a strand, and the socket moves onto it.
    auto strand = own_strand(socket.get_executor());
    tcp::endpoint local = socket.local_endpoint(ec);
    const tcp protocol = ec ? tcp::v4() : local.protocol();
    const auto handle = socket.release(ec);
    if (ec) co_return;
    tcp::socket on_strand(strand);
    on_strand.assign(protocol, handle, ec);
    if (ec) co_return;
    const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_await asio::co_spawn(strand, serve_http2(std::move(on_strand), received, std::move(router)),
                            asio::use_awaitable);
  } else {
    co_await serve_http1(socket, buffer, *router);
  }
}

void spawn_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  auto executor = socket.get_executor();
  asio::co_spawn(executor, serve_connection(std::move(socket), std::move(router)), [](std::exception_ptr failure) {
    // The connection's resources went with its coroutine frame; the others
    // are unaffected.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error("quorvel::server", "Connection ended by an unexpected failure: {}", escape_control(e.what()));
    } catch (...) {
      log::error("quorvel::server", "Connection ended by an unexpected failure");
    }
  });
}

}  // namespace quorvel::http
