#pragma once
// The state every request handler shares. Built once by Server::create and
// cloned once for the router; after that only the request counter, the
// statistics (through trace_sink) and the client's connection pool change.
// Handlers receive it as std::shared_ptr<const AppState>.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "client/http_client.h"
#include "config/config.h"
#include "pipeline/pipeline.h"
#include "trace/sink.h"
#include "trace/stats.h"

namespace boost::asio {
class io_context;
}

namespace quorvel {

// Chat completion requests admitted after authentication. Its own lock: never
// taken while the statistics lock is held, nor the other way round.
struct RequestCounter {
  mutable std::shared_mutex mutex;
  std::uint64_t value = 0;

  void increment() {
    std::unique_lock lock(mutex);
    value += 1;  // wraps at 2^64
  }
  std::uint64_t get() const {
    std::shared_lock lock(mutex);
    return value;
  }
};

struct AppState {
  Config config;
  Pipeline pipeline;  // held, read by no request path
  std::shared_ptr<client::HttpClient> client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
  std::shared_ptr<Sink> trace_sink;  // a StatsSink over `stats`
  // Where clone() builds its pipeline; outlives the state.
  boost::asio::io_context* io = nullptr;

  // Copies the configuration, builds a fresh pipeline from a second copy and
  // shares the four handles. A pipeline that cannot be built here is fatal:
  // "Failed to clone pipeline" on stderr and exit status 101.
  AppState clone() const;
};

}  // namespace quorvel
