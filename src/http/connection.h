#pragma once
// One accepted connection: choose the protocol, then serve it. Internal to
// src/http (the listener and the fuzz target use it).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace quorvel::http {

class Router;

// Serves `socket` until the connection ends. A connection that opens with the
// 24-byte HTTP/2 client preface is served as cleartext HTTP/2 (prior
// knowledge); anything else as HTTP/1.x. The socket's executor must be a
// strand of its own: everything for this connection runs there. Returns when
// the connection is closed; I/O and protocol faults end the connection, they
// are not thrown.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

// Starts serve_connection on the socket's executor without waiting for it. An
// exception that escapes (out of memory) ends that connection only.
void spawn_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);

}  // namespace quorvel::http
