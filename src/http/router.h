#pragma once
// Exact-path routing with the cross-origin policy wrapped around every answer.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "http/message.h"

namespace quorvel::http {

enum class MethodFilter { Any, Get, Post };

// A request handler. It owns the request and answers every outcome with a
// Response (errors included); an exception that escapes anyway becomes an
// empty 500 answer. It runs on the connection's executor: for HTTP/2 the
// connection's strand (shared with its other streams), for HTTP/1.1 the
// io_context's executor (the connection serves one request at a time). A
// handler that runs operations side by side brings its own strand.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Route table. Fill it with add() before serving; afterwards it is read-only
// and shared by every connection (dispatch is const and thread-safe).
class Router {
 public:
  // Registers `handler` for requests whose path equals `path` exactly (no
  // prefix, no trailing-slash variant, query ignored) and whose method passes
  // `methods`. Several routes may share a path with different filters; the
  // first registered route that accepts the method wins.
  void add(std::string path, MethodFilter methods, Handler handler);

  // Answers one request:
  // - OPTIONS on any path: the preflight answer (200), no handler runs;
  // - unknown path: 404 with an empty body;
  // - known path, method not accepted: 405 with an empty body and "allow";
  // - otherwise the handler's answer.
  // Every answer except the preflight gets "access-control-allow-origin: *"
  // and the "vary" header.
  boost::asio::awaitable<Response> dispatch(Request request) const;

 private:
  struct Route {
    std::string path;
    MethodFilter methods;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace quorvel::http
