#pragma once
// The listening socket: accepts connections and serves each one with the
// router (HTTP/1.1 and cleartext HTTP/2 on the same port).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "error/expected.h"
#include "error/io_error.h"

namespace quorvel::http {

class Router;

class Listener {
 public:
  // Opens, binds and listens on `endpoint` (port 0 picks a free port). Fails
  // with the OS error, e.g. "Address already in use (os error 98)".
  // `io` must outlive the listener.
  static Expected<std::unique_ptr<Listener>, IoError> bind(boost::asio::io_context& io,
                                                           const boost::asio::ip::tcp::endpoint& endpoint);

  // The bound address, with the real port when port 0 was asked for.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts connections until accepting fails for good; each connection runs
  // on the io_context concurrently with the others (see connection.h for
  // the executors) and keeps a reference to `router`. Transient accept failures (a connection
  // aborted before it was accepted, out of file descriptors) are waited out.
  // Returns only on failure. The listener must outlive this call.
  boost::asio::awaitable<IoError> serve(std::shared_ptr<const Router> router);

  Listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor)
      : io_(io), acceptor_(std::move(acceptor)) {}  // use bind()

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quorvel::http
