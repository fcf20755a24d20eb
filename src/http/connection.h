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
// knowledge); anything else as HTTP/1.x. Returns when the connection is
// closed; I/O and protocol faults end the connection, they are not thrown.
//
// Executors: an HTTP/1.x connection is one chain of operations (one request
// at a time) and runs on the socket's executor, normally the io_context's
// (any thread, never two at once); the parts that wait on two things at once
// (a streamed answer and the socket) get a strand of their own. An HTTP/2
// connection moves to a new strand, shared by all its streams.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

// Starts serve_connection on the socket's executor without waiting for it. An
// exception that escapes (out of memory) ends that connection only.
void spawn_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);

}  // namespace quorvel::http
