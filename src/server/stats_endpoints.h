#pragma once
// "/stats" and "/health": unauthenticated reports, compact JSON with keys in
// byte order at every level.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/message.h"
#include "trace/stats.h"

namespace quorvel {

struct AppState;

// {"service":"quorvel","status":"healthy","version":"0.1.0"}
std::string health_body();
boost::asio::awaitable<http::Response> health_handler(http::Request request);

// The "/stats" body. `requests_processed` is read by the caller before this
// takes the statistics' read lock; the lock is held only while the counters
// and maps are written out (no waiting inside), never together with the
// counter's lock.
std::string stats_body(const Config& config, std::uint64_t requests_processed, SharedStats& stats);
std::string stats_body(const AppState& state);
boost::asio::awaitable<http::Response> stats_handler(std::shared_ptr<const AppState> state,
                                                     http::Request request);

}  // namespace quorvel
