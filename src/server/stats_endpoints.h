#pragma once
// "/stats" and "/health": unauthenticated reports, compact JSON with keys in
// byte order at every level.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "http/message.h"

namespace quorvel {

struct AppState;

// {"service":"quorvel","status":"healthy","version":"0.1.0"}
std::string health_body();
boost::asio::awaitable<http::Response> health_handler(http::Request request);

// Reads the request counter (its own lock), then copies the statistics under
// their read lock, then writes the JSON with no lock held.
std::string stats_body(const AppState& state);
boost::asio::awaitable<http::Response> stats_handler(std::shared_ptr<const AppState> state,
                                                     http::Request request);

}  // namespace quorvel
