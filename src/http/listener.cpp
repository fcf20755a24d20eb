/*
 * Accepts TCP connections on one acceptor and hands each accepted socket to spawn_connection with
 * the shared router. The acceptor runs on the first io_context, while each new socket is created
 * on the next context in turn. bind() sets the acceptor up before serve() can run, and serve()
 * loops until an accept error is not transient.
 */
#include "http/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "http/connection.h"

namespace quorvel::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Failures of one accept that say nothing about the listening socket itself.
bool is_transient(const boost::system::error_code& ec) {
  // Any error outside this list ends serve() with that error.
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error || ec == boost::system::errc::interrupted;
}

}  // namespace

Expected<std::unique_ptr<Listener>, IoError> Listener::bind(std::span<asio::io_context* const> contexts,
                                                           const tcp::endpoint& endpoint) {
  // Checked here because serve() indexes contexts_ and takes a modulo by its size, which would be
  // undefined for an empty list.
  if (contexts.empty()) return unexpected(IoError::other("no event loop to accept connections on"));
  tcp::acceptor acceptor(*contexts.front());
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so the first failure's code is the one
  // returned.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return unexpected(IoError::from_error_code(ec));
  return std::make_unique<Listener>(std::vector<asio::io_context*>(contexts.begin(), contexts.end()),
                                    std::move(acceptor));
}

Expected<std::unique_ptr<Listener>, IoError> Listener::bind(asio::io_context& io, const tcp::endpoint& endpoint) {
  // Wraps the single context in a one-element span so both overloads share one setup path.
  asio::io_context* const one[] = {&io};
  return bind(std::span<asio::io_context* const>(one), endpoint);
}

tcp::endpoint Listener::local_endpoint() const {
  boost::system::error_code ec;
  // The error code is discarded, so a failure is not reported to the caller.
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<IoError> Listener::serve(std::shared_ptr<const Router> router) {
  for (;;) {
    // Round robin: a connection stays on the loop it was accepted for.
    asio::io_context& target = *contexts_[next_];
    // The accepted socket belongs to `target`, not to the acceptor's context, so its I/O and
    // handlers run on that loop.
    auto [ec, socket] = co_await acceptor_.async_accept(target, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Advanced only after a successful accept: with 3 contexts, connections go to 0, 1, 2, 0,
      // and a failed accept retries the same context.
      next_ = (next_ + 1) % contexts_.size();
      spawn_connection(std::move(socket), router);
      continue;
    }
    if (!is_transient(ec)) co_return IoError::from_error_code(ec);
    // Only descriptor exhaustion pauses for 50 ms; other transient errors retry at once.
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
      // Give connections time to close instead of spinning on the same error.
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace quorvel::http
