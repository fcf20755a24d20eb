#pragma once
// The listening socket: accepts connections and serves each one with the
// router (HTTP/1.1 and cleartext HTTP/2 on the same port).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "error/expected.h"
#include "error/io_error.h"

namespace quorvel::http {

class Router;

class Listener {
 public:
  // Opens, binds and listens on `endpoint` (port 0 picks a free port). Fails
  // with the OS error, e.g. "Address already in use (os error 98)".
  // Accepts on the first of `contexts` (at least one) and hands the accepted
  // connections to all of them in turn; they must outlive the listener.
  static Expected<std::unique_ptr<Listener>, IoError> bind(std::span<boost::asio::io_context* const> contexts,
                                                           const boost::asio::ip::tcp::endpoint& endpoint);
  static Expected<std::unique_ptr<Listener>, IoError> bind(boost::asio::io_context& io,
                                                           const boost::asio::ip::tcp::endpoint& endpoint);

  // The bound address, with the real port when port 0 was asked for.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts connections until accepting fails for good; each connection runs
  // on its io_context concurrently with the others (see connection.h for
  // the executors) and keeps a reference to `router`. Transient accept failures (a connection
  // aborted before it was accepted, out of file descriptors) are waited out.
  // Returns only on failure. The listener must outlive this call.
  boost::asio::awaitable<IoError> serve(std::shared_ptr<const Router> router);

  Listener(std::vector<boost::asio::io_context*> contexts, boost::asio::ip::tcp::acceptor acceptor)
      : contexts_(std::move(contexts)), acceptor_(std::move(acceptor)) {}  // use bind()

 private:
  std::vector<boost::asio::io_context*> contexts_;  // never empty
  std::size_t next_ = 0;                            // where the next connection goes
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quorvel::http
