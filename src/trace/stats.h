#pragma once
// The in-memory statistics since start-up. Changed only through the record
// operations below (called by StatsSink under the write lock of SharedStats)
// and read by the "/stats" endpoint under the read lock. The operations take
// no lock and never wait. All additions wrap around at 2^64.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quorvel {

struct ModelStats {
  std::map<std::string, std::string> rate_limits{};  // latest value per header name
  std::uint64_t requests = 0;                      // non-streamed
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;   // streamed and non-streamed together
  std::uint64_t output_tokens = 0;
  bool operator==(const ModelStats&) const = default;
};

struct ProfileStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const ProfileStats&) const = default;
};

struct Stats {
  // Keyed by exact name (byte order); entries are created on first use and never removed.
  std::map<std::string, ModelStats, std::less<>> models{};
  std::map<std::string, ProfileStats, std::less<>> profiles{};
  // Reported, but nothing in the gateway changes them.
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t stream_input_tokens = 0;
  std::uint64_t stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;  // broken streams, remote and local alike
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;

  using Profile = const std::optional<std::string>&;

  // Non-streamed answers; a profile, when given, counts the request too.
  void record_remote(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out);
  // Like record_remote, but counted in bypass_requests instead of remote_requests.
  void record_bypass(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out);
  void record_llm(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out);
  // Streamed answers: the request first, its usage separately (when reported).
  void record_stream(std::string_view model, Profile profile);
  void record_llm_stream(std::string_view model, Profile profile);
  void record_stream_usage(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out);
  void record_llm_stream_usage(std::string_view model, Profile profile, std::uint64_t in,
                               std::uint64_t out);

  // The entry of `model` / `name`, created with zero counts if missing.
  ModelStats& model_entry(std::string_view model);
  ProfileStats& profile_entry(std::string_view name);
  // Adds one request (streamed or not) and the tokens to the profile's entry.
  void bump_profile(std::string_view name, bool streamed, std::uint64_t in, std::uint64_t out);

  bool operator==(const Stats&) const = default;
};

// Stats behind the one reader-writer lock that the sink (writer) and the
// "/stats" endpoint (reader) share. Never hold it across a suspension point.
struct SharedStats {
  std::shared_mutex mutex;
  Stats stats;
};

}  // namespace quorvel
