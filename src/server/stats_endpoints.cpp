/*
 * Builds the compact JSON bodies for the health and statistics endpoints by appending straight
 * into one string. ObjectWriter opens an object, puts commas between members and writes the brace
 * on close(). Nested objects are built by constructing a new writer on the string that key()
 * returns. stats_body writes the top level and calls a write_ helper per section, holding the
 * statistics' read lock only around the parts taken from Stats. The handlers wrap these bodies in
 * 200 JSON responses.
 */
#include "server/stats_endpoints.h"

#include <cassert>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "server/app_state.h"
#include "types/json_string.h"

namespace quorvel {

namespace {

void append_uint(std::string& out, std::uint64_t value) {
  // Twenty bytes hold the longest 64-bit value, 18446744073709551615, so to_chars cannot run
  // short. The digits span buffer up to result.ptr.
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Writes one JSON object. Members must be added in byte order of their names;
// debug builds check that, so a misplaced key fails every test that builds it.
class ObjectWriter {
 public:
  // The opening brace is written at construction. close() must be called for the closing one,
  // since nothing writes it on destruction.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // A fixed key made of plain ASCII letters and underscores.
  std::string& key(std::string_view name) {
    // Returns the output positioned after the colon, so the caller writes the value straight
    // behind it, either text or a nested writer's brace.
    separate(name);
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  // A key that comes from outside (model or profile name, header name).
  std::string& escaped_key(std::string_view name) {
    separate(name);
    // Escaping makes any byte of an outside name legal JSON. The names come from std::map
    // iteration in byte order, which satisfies the ordering check.
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }
  void number(std::string_view name, std::uint64_t value) { append_uint(key(name), value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void text(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
  void close() { out_ += '}'; }

 private:
  void separate([[maybe_unused]] std::string_view name) {
    // Debug builds compare each name with the previous one, so a name equal to or below it, such
    // as "requests" after "total_tokens", fails the assertion.
    assert(first_ || previous_ < name);
    if (!first_) out_ += ',';
    first_ = false;
#ifndef NDEBUG
    previous_ = name;
#endif
  }

  std::string& out_;
  bool first_ = true;
#ifndef NDEBUG
  std::string_view previous_;  // names outlive the writer's use of them
#endif
};

void write_llm(std::string& out, const Stats& s) {
  ObjectWriter o(out);
  o.number("input_tokens", s.llm_input_tokens);
  o.number("output_tokens", s.llm_output_tokens);
  o.number("requests", s.llm_requests);
  o.number("stream_input_tokens", s.llm_stream_input_tokens);
  o.number("stream_output_tokens", s.llm_stream_output_tokens);
  o.number("stream_requests", s.llm_stream_requests);
  // The sum of all four token counters wraps at 2^64. For example, 100 in, 40 out, 10 streamed in
  // and 5 streamed out give 155.
  o.number("total_tokens", s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                               s.llm_stream_output_tokens);
  o.close();
}

void write_local(std::string& out, const Stats& s) {
  ObjectWriter o(out);
  o.number("input_tokens_estimated", s.local_input_tokens_estimated);
  o.number("requests", s.local_requests);
  o.close();
}

void write_per_model(std::string& out, const Stats& s) {
  ObjectWriter models(out);
  for (const auto& [name, m] : s.models) {
    // Each model's object goes behind its escaped name. Its members follow byte order:
    // input_tokens, output_tokens, rate_limits, requests, stream_requests, total_tokens.
    ObjectWriter o(models.escaped_key(name));
    o.number("input_tokens", m.input_tokens);
    o.number("output_tokens", m.output_tokens);
    {
      ObjectWriter limits(o.key("rate_limits"));
      // Header names and values are both escaped. The enclosing block closes the limits object
      // before o writes its next member, keeping the braces balanced.
      for (const auto& [header, value] : m.rate_limits) append_json_string(limits.escaped_key(header), value);
      limits.close();
    }
    o.number("requests", m.requests);
    o.number("stream_requests", m.stream_requests);
    o.number("total_tokens", m.input_tokens + m.output_tokens);
    o.close();
  }
  models.close();
}

void write_per_profile(std::string& out, const Stats& s) {
  ObjectWriter profiles(out);
  for (const auto& [name, p] : s.profiles) {
    ObjectWriter o(profiles.escaped_key(name));
    o.number("input_tokens", p.input_tokens);
    o.number("output_tokens", p.output_tokens);
    o.number("requests", p.requests);
    o.number("stream_requests", p.stream_requests);
    o.number("total_tokens", p.input_tokens + p.output_tokens);
    o.close();
  }
  profiles.close();
}

void write_remote(std::string& out, const Stats& s) {
  // The totals add streamed and non-streamed remote tokens: 30 remote in and 20 streamed in give
  // total_input_tokens 50.
  const std::uint64_t total_in = s.stream_input_tokens + s.remote_input_tokens;
  const std::uint64_t total_out = s.stream_output_tokens + s.remote_output_tokens;
  ObjectWriter o(out);
  o.number("bypass_requests", s.bypass_requests);
  o.number("input_tokens", s.remote_input_tokens);
  o.number("output_tokens", s.remote_output_tokens);
  o.number("requests", s.remote_requests);
  o.number("stream_input_tokens", s.stream_input_tokens);
  o.number("stream_mid_errors", s.stream_mid_errors);
  o.number("stream_output_tokens", s.stream_output_tokens);
  o.number("stream_requests", s.stream_requests);
  o.number("total_input_tokens", total_in);
  o.number("total_output_tokens", total_out);
  o.number("total_tokens", total_in + total_out);
  o.close();
}

void write_upstreams(std::string& out, const std::vector<UpstreamConfig>& upstreams) {
  out += '[';
  bool first = true;
  for (const UpstreamConfig& u : upstreams) {
    // Commas between array elements are handled here, because each ObjectWriter only separates its
    // own members.
    if (!first) out += ',';
    first = false;
    ObjectWriter o(out);
    // Only whether a key is configured; the key itself never leaves the process.
    o.boolean("has_api_key", u.api_key.has_value());
    // ObjectWriter only writes objects, so the models array is written by hand into the member's
    // value; an empty list gives [].
    std::string& models = o.key("models");
    models += '[';
    for (std::size_t i = 0; i < u.models.size(); ++i) {
      if (i != 0) models += ',';
      append_json_string(models, u.models[i]);
    }
    models += ']';
    o.text("name", u.name);
    o.text("url", u.url);
    if (u.user_agent) {
      o.text("user_agent", *u.user_agent);
    } else {
      // A missing user agent is written as null, so every element carries the same keys.
      o.key("user_agent") += "null";
    }
    o.close();
  }
  out += ']';
}

}  // namespace

std::string health_body() { return R"({"service":"quorvel","status":"healthy","version":"0.1.0"})"; }

boost::asio::awaitable<http::Response> health_handler(http::Request /*request*/) {
  co_return http::Response::json(200, health_body());
}

std::string stats_body(const Config& config, std::uint64_t requests_processed, SharedStats& shared) {
  std::string out;
  out.reserve(1024);
  ObjectWriter top(out);
  top.boolean("image_pipeline_enabled", config.image_pipeline.enabled);
  {
    // Everything taken from Stats is written under one read lock, so the
    // figures form one consistent snapshot; deliveries wait meanwhile.
    std::shared_lock lock(shared.mutex);
    const Stats& stats = shared.stats;
    // The sections llm, local, local_llm, per_model, per_profile and remote are written in byte
    // order. local_llm comes from the config and sits inside the lock only because its key falls
    // between two Stats sections.
    write_llm(top.key("llm"), stats);
    write_local(top.key("local"), stats);
    top.text("local_llm", config.llm.endpoint);
    write_per_model(top.key("per_model"), stats);
    write_per_profile(top.key("per_profile"), stats);
    write_remote(top.key("remote"), stats);
  }
  // This value was read by the caller before the lock, so it can differ slightly from the snapshot
  // above.
  top.number("requests_processed", requests_processed);
  top.boolean("tool_execution_enabled", config.tool_execution.enabled);
  top.text("upstream", config.server.upstream_url);
  write_upstreams(top.key("upstreams"), config.upstreams);
  top.close();
  return out;
}

std::string stats_body(const AppState& state) {
  // The counter first, under its own lock, released before Stats is locked.
  const std::uint64_t requests = state.requests_processed->get();
  return stats_body(state.config, requests, *state.stats);
}

boost::asio::awaitable<http::Response> stats_handler(std::shared_ptr<const AppState> state,
                                                     http::Request /*request*/) {
  co_return http::Response::json(200, stats_body(*state));
}

}  // namespace quorvel
