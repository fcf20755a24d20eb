/*
 * Checks the JSON text that stats_body builds from a Config, a processed-request count and shared
 * statistics, and the fixed health_body text. Most expectations compare exact strings, so key
 * order, compact spacing, escaping and zero values all matter. Sections are cut out with
 * member_object and sometimes parsed with nlohmann::json to read single numbers. Statistics come
 * either from a SharedStats filled directly or from a StatsSink that folds TraceRecords.
 */
#include "server/stats_endpoints.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "trace/stats_sink.h"

namespace quorvel {
namespace {

// Largest uint64 value, used to force the wrapping sums.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The first upstream has an API key, a user agent and models; the second has none of them. This
// exercises the true/false and null branches of the upstream listing.
Config two_upstreams() {
  Config config;
  config.upstreams.push_back(UpstreamConfig{.name = "openai",
                                            .url = "https://api.openai.com/v1",
                                            .api_key = "sk-secret-key",
                                            .user_agent = "agent/1.0",
                                            .models = {"gpt-4o", "gpt-4o-mini"}});
  config.upstreams.push_back(UpstreamConfig{
      .name = "local", .url = "http://127.0.0.1:9/v1", .api_key = std::nullopt, .user_agent = std::nullopt, .models = {}});
  return config;
}

// The zeroed sections as they appear in an empty snapshot, keys in byte order. Each starts at its
// own key, with no leading comma, so callers join them with commas.
constexpr const char* kZeroLlm =
    R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
    R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0})";
constexpr const char* kZeroLocal = R"("local":{"input_tokens_estimated":0,"requests":0})";
constexpr const char* kZeroRemote =
    R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
    R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
    R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0})";

// The one JSON object of `body` named `name` (its text, braces included).
std::string member_object(const std::string& body, const std::string& name) {
  // The search text ends with the opening brace, so only a key whose value is an object matches,
  // and the first such occurrence in the body wins.
  const std::string key = "\"" + name + "\":{";
  const auto start = body.find(key);
  if (start == std::string::npos) return {};
  std::size_t depth = 0;
  bool in_string = false;
  // Scanning starts on the opening brace itself, so depth becomes 1 there and returns to 0 on its
  // matching close. For the body "a":{} the brace is at offset 4 and the close at 5, giving length
  // 5 - 0 - 5 + 2 = 2, the text {}.
  for (std::size_t i = start + key.size() - 1; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      // Inside a string a backslash skips the next character, so an escaped quote or brace neither
      // ends the string nor changes the depth.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return body.substr(start + key.size() - 1, i - start - key.size() + 2);
  }
  // An absent key or an object left unclosed gives an empty string, which no expectation equals.
  return {};
}

// Config{} defaults supply local_llm, upstream and the two enabled flags. Zero processed requests
// and empty stats give empty per_model and per_profile objects.
TEST(StatsBodyTest, EmptyStatsWithConfiguredUpstreams) {
  SharedStats shared;
  const std::string body = stats_body(two_upstreams(), 0, shared);
  const std::string expected =
      std::string(R"({"image_pipeline_enabled":true,)") + kZeroLlm + "," + kZeroLocal +
      R"(,"local_llm":"http://localhost:8081/v1/chat/completions","per_model":{},"per_profile":{},)" +
      kZeroRemote +
      R"(,"requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1",)"
      R"("upstreams":[{"has_api_key":true,"models":["gpt-4o","gpt-4o-mini"],"name":"openai",)"
      R"("url":"https://api.openai.com/v1","user_agent":"agent/1.0"},)"
      R"({"has_api_key":false,"models":[],"name":"local","url":"http://127.0.0.1:9/v1","user_agent":null}]})";
  EXPECT_EQ(body, expected);
  // The key value itself must never reach the body; upstreams only report has_api_key.
  EXPECT_EQ(body.find("sk-secret-key"), std::string::npos);
}

// Checks that values are copied rather than replaced by defaults: an empty upstream URL stays an
// empty string, and no upstreams gives an empty array.
TEST(StatsBodyTest, ConfigurationValuesAreReadAsTheyAre) {
  Config config;
  config.server.upstream_url = "";
  config.llm.endpoint = "http://x/\"quoted\"";
  config.image_pipeline.enabled = false;
  config.tool_execution.enabled = false;
  SharedStats shared;
  const std::string body = stats_body(config, 42, shared);
  // 31 characters is exactly the opening brace plus the first member with the value false.
  EXPECT_EQ(body.substr(0, 31), R"({"image_pipeline_enabled":false)");
  // The raw string holds backslash-quote, so the quotes inside the endpoint must come out escaped.
  EXPECT_NE(body.find(R"("local_llm":"http://x/\"quoted\"")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("requests_processed":42,"tool_execution_enabled":false,"upstream":"","upstreams":[]})"),
            std::string::npos)
      << body;
}

TEST(StatsBodyTest, StreamedRemoteAnswerWithUsage) {
  auto sink = StatsSink::create();
  TraceRecord record = TraceRecord::create("M", true, false);
  record.route = TraceRoute::Stream;
  record.profile = "P";
  record.input_tokens = 10;
  record.output_tokens = 5;
  record.rate_limits = {{"x-ratelimit-remaining-tokens", "99"}, {"x-ratelimit-limit-tokens", "100"}};
  sink->fold(record);

  // Stream-route counts go to the stream_* fields, leaving plain requests and tokens at zero.
  // Totals add both: total_input 0 + 10, total_output 0 + 5, total_tokens 15.
  const std::string body = stats_body(Config{}, 1, *sink->stats());
  EXPECT_EQ(member_object(body, "remote"),
            R"({"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":10,)"
            R"("stream_mid_errors":0,"stream_output_tokens":5,"stream_requests":1,"total_input_tokens":10,)"
            R"("total_output_tokens":5,"total_tokens":15})");
  // Rate limit headers are kept under the model as string values, sorted by name, so limit
  // precedes remaining.
  EXPECT_EQ(member_object(body, "per_model"),
            R"({"M":{"input_tokens":10,"output_tokens":5,"rate_limits":{"x-ratelimit-limit-tokens":"100",)"
            R"("x-ratelimit-remaining-tokens":"99"},"requests":0,"stream_requests":1,"total_tokens":15}})");
  EXPECT_EQ(member_object(body, "per_profile"),
            R"({"P":{"input_tokens":10,"output_tokens":5,"requests":0,"stream_requests":1,"total_tokens":15}})");
}

// Order is plain byte comparison, not case-insensitive or locale order.
TEST(StatsBodyTest, NamesSortedByByteValueAndEscaped) {
  SharedStats shared;
  // With a nullopt profile each call adds a model entry only; the per_profile check below shows
  // none of these names became a profile.
  for (const char* name : {"gpt", "\xc3\xa9t\xc3\xa9", "GPT", "alpha", "Zeta", "a\"b\n"}) {
    shared.stats.record_remote(name, std::nullopt, 0, 0);
  }
  shared.stats.record_remote("m", std::string("team"), 0, 0);
  shared.stats.record_remote("m", std::string("Team"), 0, 0);
  const std::string body = stats_body(Config{}, 0, shared);

  const std::string per_model = member_object(body, "per_model");
  std::vector<std::string> order;
  // ordered_json keeps keys in the order they were written, so the vector shows stats_body's own
  // order rather than a re-sort.
  const auto parsed = nlohmann::ordered_json::parse(per_model);
  for (const auto& [key, value] : parsed.items()) order.push_back(key);
  // Upper-case letters precede lower-case ones, and "a\"b\n" precedes "alpha" because a quote byte
  // is below 'l'. The name whose first byte is above 0x7f comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"GPT", "Zeta", "a\"b\n", "alpha", "gpt", "m", "\xc3\xa9t\xc3\xa9"}));
  // The quote and the newline in the name are written as JSON escapes.
  EXPECT_NE(per_model.find(R"("a\"b\n":{)"), std::string::npos) << per_model;
  // 'T' sorts before 't', so "Team" sits right after the opening brace, at offset 1.
  EXPECT_EQ(member_object(body, "per_profile").find("\"Team\""), 1U);
}

// Sums are taken modulo 2^64 rather than saturating or failing.
TEST(StatsBodyTest, SumsWrapAround) {
  SharedStats shared;
  Stats& s = shared.stats;
  s.remote_input_tokens = kMax;
  s.stream_input_tokens = 3;
  s.remote_output_tokens = kMax;
  s.stream_output_tokens = kMax;
  s.llm_input_tokens = kMax;
  s.llm_output_tokens = 1;
  s.llm_stream_input_tokens = 1;
  s.llm_stream_output_tokens = 1;
  s.models["M"] = ModelStats{.input_tokens = kMax, .output_tokens = 3};
  s.profiles["P"] = ProfileStats{.input_tokens = 5, .output_tokens = kMax};
  const std::string body = stats_body(Config{}, kMax, shared);

  const auto remote = nlohmann::json::parse(member_object(body, "remote"));
  // kMax + 3 wraps to 2.
  EXPECT_EQ(remote["total_input_tokens"].get<std::uint64_t>(), 2U);
  // kMax + kMax is 2^65 - 2, which wraps to 2^64 - 2, that is kMax - 1.
  EXPECT_EQ(remote["total_output_tokens"].get<std::uint64_t>(), kMax - 1);
  // 2 + (kMax - 1) is kMax + 1, which wraps to 0.
  EXPECT_EQ(remote["total_tokens"].get<std::uint64_t>(), 0U);
  // The llm total adds all four llm counts: kMax + 1 + 1 + 1 wraps to 2.
  EXPECT_EQ(nlohmann::json::parse(member_object(body, "llm"))["total_tokens"].get<std::uint64_t>(), 2U);
  // Model total: kMax + 3 wraps to 2.
  EXPECT_EQ(nlohmann::json::parse(member_object(body, "per_model"))["M"]["total_tokens"].get<std::uint64_t>(), 2U);
  // Profile total: 5 + kMax wraps to 4.
  EXPECT_EQ(nlohmann::json::parse(member_object(body, "per_profile"))["P"]["total_tokens"].get<std::uint64_t>(), 4U);
  // The processed count is written as the full unsigned decimal, not as a signed or floating
  // value.
  EXPECT_NE(body.find(R"("requests_processed":18446744073709551615,)"), std::string::npos);
}

// Compact with keys in byte order at every level is exactly what a JSON
// library with sorted objects writes back; checked on a busy snapshot.
TEST(StatsBodyTest, CompactAndSortedAtEveryLevel) {
  auto sink = StatsSink::create();
  // Every route value is used, Unset included, so each folding branch feeds the snapshot.
  const TraceRoute routes[] = {TraceRoute::Remote, TraceRoute::Bypass, TraceRoute::Llm, TraceRoute::Stream,
                               TraceRoute::LlmStream, TraceRoute::Unset};
  // Sixty records spread over 13 models and 5 profiles; a quarter of them have no profile. The
  // second create argument alternates, every seventh record carries an error, and three rate limit
  // header names recur.
  for (int i = 0; i < 60; ++i) {
    TraceRecord record = TraceRecord::create("model-" + std::to_string(i % 13), i % 2 == 0, false);
    record.route = routes[i % 6];
    if (i % 4 != 0) record.profile = "profile-" + std::to_string(i % 5);
    record.input_tokens = static_cast<std::uint64_t>(i);
    record.output_tokens = static_cast<std::uint64_t>(2 * i);
    record.rate_limits["x-ratelimit-" + std::to_string(i % 3)] = std::to_string(i);
    if (i % 7 == 0) record.error = "stream_mid_disconnect";
    sink->fold(record);
  }
  const std::string body = stats_body(two_upstreams(), 7, *sink->stats());
  // nlohmann::json keeps objects in std::map, so dump writes keys in byte order with no spaces.
  // Equality therefore means the body already has that form.
  EXPECT_EQ(nlohmann::json::parse(body).dump(), body);
}

// The health body is a fixed string.
TEST(HealthTest, FixedBody) {
  EXPECT_EQ(health_body(), R"({"service":"quorvel","status":"healthy","version":"0.1.0"})");
}

}  // namespace
}  // namespace quorvel
