/*
 * Dispatches requests by exact path and method over a route list filled by add(). dispatch()
 * checks for preflight first, then scans routes in registration order, then runs the chosen
 * handler. It adds CORS headers to every answer it builds itself and to every handler answer.
 */
#include "http/router.h"

#include <cassert>
#include <exception>

#include "error/quote.h"
#include "http/cors.h"
#include "log/log.h"

namespace quorvel::http {

namespace {

bool accepts(MethodFilter filter, std::string_view method) {
  switch (filter) {
    case MethodFilter::Any:
      return true;
    case MethodFilter::Get:
      // Comparison is case-sensitive: "get" is not accepted.
      return method == "GET";
    case MethodFilter::Post:
      return method == "POST";
  }
  // Reached only for a value outside the enum's named cases.
  return false;
}

std::string_view method_name(MethodFilter filter) {
  // Only Get or Post reach this, since a route with Any accepts every method.
  return filter == MethodFilter::Get ? "GET" : "POST";
}

}  // namespace

void Router::add(std::string path, MethodFilter methods, Handler handler) {
  // Checked only in debug builds; an empty handler would throw when called.
  assert(handler);
  routes_.push_back(Route{std::move(path), methods, std::move(handler)});
}

boost::asio::awaitable<Response> Router::dispatch(Request request) const {
  // Checked before any path lookup, so OPTIONS succeeds even on paths with no route.
  if (request.method == "OPTIONS") co_return preflight_response();

  const Route* route = nullptr;
  std::string allowed;  // methods of the routes on this path, for a 405
  bool path_known = false;
  // First match in registration order wins; routes on the same path that reject the method add
  // their name to `allowed`.
  for (const Route& candidate : routes_) {
    if (candidate.path != request.path) continue;
    path_known = true;
    if (accepts(candidate.methods, request.method)) {
      route = &candidate;
      break;
    }
    // For routes GET /a and POST /a, a DELETE /a gives "allow: GET, POST".
    if (!allowed.empty()) allowed += ", ";
    allowed += method_name(candidate.methods);
  }

  if (route == nullptr) {
    // The body stays empty for both statuses.
    Response refusal = Response::empty(path_known ? 405 : 404);
    if (path_known) refusal.headers.add("allow", std::move(allowed));
    add_cors_headers(refusal.headers);
    co_return refusal;
  }

  Response response;
  try {
    // The request is moved into the handler, so it is gone after this call.
    response = co_await route->handler(std::move(request));
  } catch (const std::exception& e) {
    // Handlers report failures as answers; reaching this is a bug in one of
    // them, and the client still deserves an answer.
    log::error("quorvel::server", "Handler for {} failed: {}", escape_control(route->path), escape_control(e.what()));
    response = Response::empty(500);
  } catch (...) {
    log::error("quorvel::server", "Handler for {} failed", escape_control(route->path));
    response = Response::empty(500);
  }
  // Added after the try block, so 500 answers from caught exceptions get the CORS headers too.
  add_cors_headers(response.headers);
  co_return response;
}

}  // namespace quorvel::http
