#pragma once
// The gateway's server object: the bind address, the application state and,
// once bound, the listener. Built and driven from the start-up task; serve()
// runs on the first io_context given to create(). Connections and the
// client's work are spread over all of them; they must outlive the Server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/error.h"
#include "error/expected.h"
#include "server/app_state.h"

namespace quorvel {

namespace http {
class Listener;
}

class Server {
 public:
  // In order: parses server.bind, builds the pipeline, the shared HTTP client
  // (total limit upstream_timeout_secs, connect 10 s, idle 30 s), the
  // statistics with their StatsSink, and the request counter.
  static Expected<Server, Error> create(std::span<boost::asio::io_context* const> contexts, Config config);
  static Expected<Server, Error> create(boost::asio::io_context& io, Config config);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Binds the listener on the configured address (Error::io on failure) and
  // returns the bound address (with port 0, the port the system chose).
  Expected<boost::asio::ip::tcp::endpoint, Error> bind();

  // Binds first if bind() was not called, logs the start line with the
  // configured address, builds the router over a clone of the state and
  // serves. Returns only when serving fails: Io "Server error: {}".
  boost::asio::awaitable<Error> serve();

  const AppState& state() const { return state_; }
  // The configured address, as given (port 0 stays 0).
  const boost::asio::ip::tcp::endpoint& address() const { return address_; }

 private:
  Server(std::vector<boost::asio::io_context*> contexts, AppState state, boost::asio::ip::tcp::endpoint address);

  std::vector<boost::asio::io_context*> contexts_;  // never empty
  AppState state_;
  boost::asio::ip::tcp::endpoint address_;
  std::unique_ptr<http::Listener> listener_;
};

// Parses "a.b.c.d:port" or "[v6]:port" (no host names). The error is the
// parser's description, "invalid socket address syntax".
Expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

// "127.0.0.1:8080", "[::1]:0".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvel
