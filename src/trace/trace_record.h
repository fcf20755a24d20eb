#pragma once
// One record per chat request that a forwarding path takes up: filled while
// the request runs, then handed by value to the application's Sink. A record
// belongs to one task at a time and has no lock of its own.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "http/message.h"

namespace quorvel {

// Which statistics bucket a record feeds. Unset feeds no counter.
enum class TraceRoute { Remote, Bypass, Llm, Stream, LlmStream, Unset };

struct TraceRecord {
  std::string id;                                   // "quorvel-" + UUID v4, lower-case, hyphenated
  std::chrono::system_clock::time_point timestamp;  // wall clock at creation
  std::chrono::steady_clock::time_point started;    // base of latency_ms
  std::string requested_model;                      // what the client asked for
  std::string model;                                // what served it; the statistics key
  std::optional<std::string> profile;               // API key profile name
  std::optional<std::string> upstream_url;          // base URL of the remote upstream
  TraceRoute route = TraceRoute::Unset;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t latency_ms = 0;
  std::map<std::string, std::string> rate_limits;  // lower-case header name -> last value
  std::optional<std::string> error;                // "stream_mid_disconnect" or "stream_dropped"
  bool stream = false;
  bool bypass = false;

  // A fresh record: new id, both clocks read now, requested_model = model.
  // Cannot fail (the UUID generator is per thread, seeded from the OS).
  static TraceRecord create(std::string model, bool stream, bool bypass);

  // Copies the upstream's rate-limit headers (lower-cased names beginning
  // "x-ratelimit-" or "x-request-limit") whose values are visible ASCII or
  // tab; a repeated header keeps its last value.
  void capture_rate_limits(const http::Headers& headers);

  // latency_ms = whole milliseconds since `started`.
  void finalize_latency();
};

// The latency rule on its own, for callers that stamp a record more than once.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now);

}  // namespace quorvel
