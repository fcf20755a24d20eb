/*
 * Implements the record operations of Stats. Each operation adds to the route's global counters
 * and then to the model's entry, and to the profile's entry when a profile is given. Non-streamed
 * routes count the request and its tokens together through add_request. Streamed routes count the
 * request through add_stream_request and their tokens separately through add_usage, which leaves
 * request counts alone. Entries are created on first use by model_entry and profile_entry.
 */
#include "trace/stats.h"

namespace quorvel {

// Unsigned additions wrap around at 2^64 by definition; no counter can trap.

ModelStats& Stats::model_entry(std::string_view model) {
  // find takes the string_view directly through the transparent std::less<>, so a std::string is
  // allocated only when the entry is new.
  auto it = models.find(model);
  if (it == models.end()) it = models.emplace(std::string(model), ModelStats{}).first;
  return it->second;
}

ProfileStats& Stats::profile_entry(std::string_view name) {
  auto it = profiles.find(name);
  if (it == profiles.end()) it = profiles.emplace(std::string(name), ProfileStats{}).first;
  return it->second;
}

void Stats::bump_profile(std::string_view name, bool streamed, std::uint64_t in, std::uint64_t out) {
  ProfileStats& entry = profile_entry(name);
  if (streamed) {
    entry.stream_requests += 1;
  } else {
    entry.requests += 1;
  }
  entry.input_tokens += in;
  entry.output_tokens += out;
}

namespace {

void add_request(Stats& stats, std::string_view model, Stats::Profile profile, std::uint64_t in,
                 std::uint64_t out) {
  ModelStats& entry = stats.model_entry(model);
  entry.requests += 1;
  entry.input_tokens += in;
  entry.output_tokens += out;
  // The profile receives the same request and tokens. For example, record_remote("m", "p", 10, 5)
  // adds 1 request, 10 in and 5 out to the remote counters, to model m and to profile p.
  if (profile) stats.bump_profile(*profile, false, in, out);
}

void add_stream_request(Stats& stats, std::string_view model, Stats::Profile profile) {
  stats.model_entry(model).stream_requests += 1;
  if (profile) stats.bump_profile(*profile, true, 0, 0);
}

void add_usage(Stats& stats, std::string_view model, Stats::Profile profile, std::uint64_t in,
               std::uint64_t out) {
  // Tokens only: the request itself was already counted by record_stream or record_llm_stream.
  ModelStats& entry = stats.model_entry(model);
  entry.input_tokens += in;
  entry.output_tokens += out;
  if (profile) {
    ProfileStats& p = stats.profile_entry(*profile);
    p.input_tokens += in;
    p.output_tokens += out;
  }
}

}  // namespace

void Stats::record_remote(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out) {
  remote_requests += 1;
  remote_input_tokens += in;
  remote_output_tokens += out;
  add_request(*this, model, profile, in, out);
}

void Stats::record_bypass(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out) {
  // Bypass answers add to the remote token counters but to bypass_requests rather than
  // remote_requests.
  bypass_requests += 1;
  remote_input_tokens += in;
  remote_output_tokens += out;
  add_request(*this, model, profile, in, out);
}

void Stats::record_llm(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out) {
  llm_requests += 1;
  llm_input_tokens += in;
  llm_output_tokens += out;
  add_request(*this, model, profile, in, out);
}

void Stats::record_stream(std::string_view model, Profile profile) {
  stream_requests += 1;
  add_stream_request(*this, model, profile);
}

void Stats::record_llm_stream(std::string_view model, Profile profile) {
  llm_stream_requests += 1;
  add_stream_request(*this, model, profile);
}

void Stats::record_stream_usage(std::string_view model, Profile profile, std::uint64_t in,
                                std::uint64_t out) {
  stream_input_tokens += in;
  stream_output_tokens += out;
  add_usage(*this, model, profile, in, out);
}

void Stats::record_llm_stream_usage(std::string_view model, Profile profile, std::uint64_t in,
                                    std::uint64_t out) {
  llm_stream_input_tokens += in;
  llm_stream_output_tokens += out;
  add_usage(*this, model, profile, in, out);
}

}  // namespace quorvel
