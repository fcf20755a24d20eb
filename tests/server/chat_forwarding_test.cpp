// The remote non-streaming road end to end: the real server on loopback and
// fake upstreams that record what reaches them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "server/chat_test_gateway.h"
#include "support/fake_upstream.h"

namespace quorvel {
namespace {

using test::FakeResponse;
using test::FakeUpstream;
using test::Reply;
using test::TestGateway;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds the request JSON by plain concatenation without escaping, so a `model` or `text` argument
// can inject JSON escape sequences on purpose, as the summary-line test does.
std::string chat_body(std::string_view model, std::string_view text = "Hello there") {
  return std::string(R"({"model":")") + std::string(model) + R"(","messages":[{"role":"user","content":")" +
         std::string(text) + R"("}]})";
}

// Copies a received header value into an optional so it compares directly with expected optionals;
// nullopt means the header was absent.
std::optional<std::string> header_of(const test::ReceivedRequest& request, std::string_view name) {
  const std::string* value = request.header(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Header names of an answer without those the HTTP layer adds (framing and
// CORS): what the forwarding path itself chose to send.
std::vector<std::string> relayed_names(const Reply& reply) {
  // Keeps the reply's header order, so the comparisons below check order as well as membership.
  std::vector<std::string> names;
  for (const auto& name : reply.header_names()) {
    const bool added_by_http_layer = name == "content-length" || name == "connection" || name == "date" ||
                                     name == "transfer-encoding" || name == "keep-alive" || name == "vary" ||
                                     name.starts_with("access-control-");
    if (!added_by_http_layer) names.push_back(name);
  }
  return names;
}

// Upstream "a" (models m1), upstream "b" (models m2, with its own key and
// user agent) and the default upstream, each a fake of its own.
struct Upstreams {
  // Three independent fakes: "a" and "b" for named upstreams, `fallback` for the default
  // `upstream_url`.
  FakeUpstream a, b, fallback;

  // Upstream "a" lists m1 and has no key or user agent of its own; "b" lists m2 with its own key
  // and user agent. The local LLM endpoint is refused, so anything routed locally fails.
  Config config(std::vector<ApiKeyProfile> profiles = {}) const {
    Config c;
    c.server.upstream_url = fallback.base_url() + "/v1";
    c.llm.endpoint = FakeUpstream::refused_url() + "/v1/chat/completions";
    c.llm.model = "local-model";
    c.upstreams = {
        {"a", a.base_url() + "/v1", std::nullopt, std::nullopt, {"m1"}},
        {"b", b.base_url() + "/v1", std::string("upstream-key-b"), std::string("quorvel-test/1.0"), {"m2"}},
    };
    c.api_key_profiles = std::move(profiles);
    return c;
  }
  // Gives all three fakes the same answer, so a reply's content never depends on which fake was
  // chosen.
  void respond_with(const FakeResponse& response) {
    for (FakeUpstream* fake : {&a, &b, &fallback}) fake->respond_with(response);
  }
  // Which fake received the single request sent so far.
  std::string receiver() const {
    // With anything other than exactly one request in total, it returns the three counts instead
    // of a name, so a failed comparison shows where requests went.
    const std::size_t na = a.request_count(), nb = b.request_count(), nd = fallback.request_count();
    if (na + nb + nd != 1) {
      return "a=" + std::to_string(na) + " b=" + std::to_string(nb) + " default=" + std::to_string(nd);
    }
    return na == 1 ? "a" : nb == 1 ? "b" : "default";
  }
  // Returns the one recorded request of whichever fake got exactly one. Otherwise it records a
  // failure and returns an empty request, so later checks fail without crashing.
  test::ReceivedRequest received() const {
    for (const FakeUpstream* fake : {&a, &b, &fallback}) {
      if (fake->request_count() == 1) return fake->requests().front();
    }
    ADD_FAILURE() << "no single request";
    return {};
  }
};

// `upstream_authorization` and `user_agent` are the values the chosen upstream must receive,
// nullopt meaning absent; `profile` is the profile name that must appear in the statistics,
// nullopt meaning none.
struct SelectionCase {
  const char* model;
  std::optional<std::string> authorization;
  const char* receiver;
  std::optional<std::string> upstream_authorization;
  std::optional<std::string> user_agent;
  std::optional<std::string> profile;  // counted in the statistics
};

// Builds a fresh gateway and fakes per case, so counts never carry over between cases. The client
// sends extra headers that must not be forwarded. The test checks which fake was hit, the exact
// forwarded request and the per-model and per-profile statistics.
void expect_selection(const SelectionCase& c, const std::vector<ApiKeyProfile>& profiles) {
  SCOPED_TRACE(std::string(c.model) + " with " + c.authorization.value_or("<no authorization>"));
  Upstreams upstreams;
  TestGateway gateway(upstreams.config(profiles));
  Fields headers = {{"user-agent", "client-ua/2"}, {"x-request-id", "client-rid"}, {"x-custom", "1"},
                    {"cookie", "c=1"}};
  if (c.authorization) headers.emplace_back("authorization", *c.authorization);

  const Reply reply = gateway.chat(chat_body(c.model), headers);
  EXPECT_EQ(reply.status, 200U) << reply.body;
  EXPECT_EQ(reply.body, FakeUpstream::chat_completion_body());
  ASSERT_EQ(upstreams.receiver(), c.receiver);
  const auto request = upstreams.received();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(header_of(request, "content-type"), "application/json");
  EXPECT_EQ(header_of(request, "authorization"), c.upstream_authorization);
  EXPECT_EQ(header_of(request, "user-agent"), c.user_agent);
  // Exactly one `authorization` header reaches the upstream when one is expected: the upstream's
  // own key replaces the client's rather than being added next to it.
  EXPECT_EQ(request.header_count("authorization"), c.upstream_authorization ? 1U : 0U);
  // Nothing else of the client's request travels on.
  EXPECT_EQ(request.header("x-request-id"), nullptr);
  EXPECT_EQ(request.header("x-custom"), nullptr);
  EXPECT_EQ(request.header("cookie"), nullptr);
  // The request body is forwarded byte for byte.
  EXPECT_EQ(request.body, chat_body(c.model));

  const Stats stats = gateway.stats();
  ASSERT_TRUE(stats.models.contains(c.model));
  EXPECT_EQ(stats.models.at(c.model).requests, 1U);
  // The fake's default answer is expected to report 12 prompt and 5 completion tokens, and those
  // are what the statistics must hold.
  EXPECT_EQ(stats.models.at(c.model).input_tokens, 12U);
  EXPECT_EQ(stats.models.at(c.model).output_tokens, 5U);
  if (c.profile) {
    ASSERT_TRUE(stats.profiles.contains(*c.profile));
    EXPECT_EQ(stats.profiles.at(*c.profile).requests, 1U);
  } else {
    EXPECT_TRUE(stats.profiles.empty());
  }
}

// Without profiles, the route is chosen by the model lists. A model no upstream lists, or one
// differing only in case ("M1"), goes to the default upstream.
TEST(RemoteForwarding, SelectsByModelWithoutProfiles) {
  const std::vector<SelectionCase> cases = {
      // The upstream's own key replaces the client's credential, and its user agent is set.
      {"m2", "Bearer client-key", "b", "Bearer upstream-key-b", "quorvel-test/1.0", std::nullopt},
      {"m2", std::nullopt, "b", "Bearer upstream-key-b", "quorvel-test/1.0", std::nullopt},
      // Without an upstream key the client's value goes on unchanged, whatever its scheme.
      {"m1", "Bearer client-key", "a", "Bearer client-key", std::nullopt, std::nullopt},
      {"m1", "Basic dXNlcjpwYXNz", "a", "Basic dXNlcjpwYXNz", std::nullopt, std::nullopt},
      {"m1", std::nullopt, "a", std::nullopt, std::nullopt, std::nullopt},
      {"m3", "bearer x", "default", "bearer x", std::nullopt, std::nullopt},
      // Model names are compared exactly.
      {"M1", std::nullopt, "default", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) expect_selection(c, {});
}

// The chain {"b", "a"} is searched for the model; m3, listed by neither, falls back to the chain's
// first entry, "b". A chain naming no configured upstream, or an empty chain, goes to the default
// upstream even for models that "a" or "b" list.
TEST(RemoteForwarding, SelectsThroughTheClientsProfileChain) {
  const std::vector<ApiKeyProfile> profiles = {
      {"p-ba", "key-ba-000001", {"b", "a"}, false},
      {"p-missing", "key-missing-01", {"nowhere"}, false},
      {"p-empty", "key-empty-0001", {}, false},
  };
  const std::vector<SelectionCase> cases = {
      // The gateway key that authenticated the client is what an upstream without a key receives.
      {"m1", "Bearer key-ba-000001", "a", "Bearer key-ba-000001", std::nullopt, "p-ba"},
      {"m2", "Bearer key-ba-000001", "b", "Bearer upstream-key-b", "quorvel-test/1.0", "p-ba"},
      // No candidate lists the model: the first candidate.
      {"m3", "Bearer key-ba-000001", "b", "Bearer upstream-key-b", "quorvel-test/1.0", "p-ba"},
      // A chain that names no upstream skips the model route as well.
      {"m1", "Bearer key-missing-01", "default", "Bearer key-missing-01", std::nullopt, "p-missing"},
      {"m2", "bearer key-empty-0001", "default", "bearer key-empty-0001", std::nullopt, "p-empty"},
  };
  for (const auto& c : cases) expect_selection(c, profiles);
}

// A 429 is relayed with the upstream body unchanged. Only headers shaped like "x-ratelimit-…" or
// "x-request-limit" with visible-ASCII values are passed on, lowercased and in upstream order.
// Content-type is set to application/json regardless of the upstream's value, and the first
// x-request-id appears as x-quorvel-request-id.
TEST(RemoteForwarding, RelaysErrorStatusWithRateLimitHeadersOnly) {
  Upstreams upstreams;
  FakeResponse limited;
  limited.status = 429;
  limited.headers = {{"Content-Type", "text/plain"},
                     {"x-ratelimit-remaining-requests", "0"},
                     {"Retry-After", "20"},
                     {"X-RateLimit-Limit-Tokens", "1000"},
                     {"x-ratelimit-reset", "1s\t(approx)"},
                     {"x-ratelimit-note", "caf\xC3\xA9"},  // not visible ASCII: skipped
                     {"x-ratelimit", "no-dash"},
                     {"x-request-limit", "5"},
                     {"x-request-id", "rid-1"},
                     {"x-request-id", "rid-2"},
                     {"x-other", "y"}};
  limited.body = "slow down, not json";
  upstreams.respond_with(limited);
  TestGateway gateway(upstreams.config());
  log::ScopedCapture capture;

  const Reply reply = gateway.chat(chat_body("m1"));
  EXPECT_EQ(reply.status, 429U);
  EXPECT_EQ(reply.body, "slow down, not json");
  // Retry-After, "x-ratelimit" without a dash, the non-ASCII note, x-other and the raw
  // x-request-id are all dropped.
  EXPECT_EQ(relayed_names(reply),
            (std::vector<std::string>{"content-type", "x-ratelimit-remaining-requests", "x-ratelimit-limit-tokens",
                                      "x-ratelimit-reset", "x-request-limit", "x-quorvel-request-id"}));
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  EXPECT_EQ(*reply.header("x-ratelimit-reset"), "1s\t(approx)");
  EXPECT_EQ(*reply.header("x-quorvel-request-id"), "rid-1");

  const auto complete = test::line_starting(capture, "Non-stream complete (model=m1 elapsed=");
  ASSERT_TRUE(complete.has_value());
  // The completion line is Info and carries the status code with its reason phrase, even for an
  // error status.
  EXPECT_TRUE(complete->message.ends_with("s status=429 Too Many Requests)")) << complete->message;
  EXPECT_EQ(complete->level, log::Level::Info);
  EXPECT_EQ(complete->target, "quorvel::server");

  const Stats stats = gateway.stats();
  ASSERT_TRUE(stats.models.contains("m1"));
  EXPECT_EQ(stats.models.at("m1").requests, 1U);
  // The relayed rate-limit values are also kept per model in the statistics, keyed by lowercased
  // name; the tab in the reset value survives.
  EXPECT_EQ(stats.models.at("m1").rate_limits,
            (std::map<std::string, std::string>{{"x-ratelimit-limit-tokens", "1000"},
                                                {"x-ratelimit-remaining-requests", "0"},
                                                {"x-ratelimit-reset", "1s\t(approx)"},
                                                {"x-request-limit", "5"}}));
}

// The normal path turns the upstream's x-request-id into x-quorvel-request-id, while the bypass
// passthrough relays only content-type; both still count towards the model's requests.
TEST(RemoteForwarding, RequestIdOnTheNormalEntryOnly) {
  Upstreams upstreams;
  FakeResponse answer = FakeResponse::json(200, FakeUpstream::chat_completion_body());
  answer.headers.emplace_back("x-request-id", "req-77");
  upstreams.respond_with(answer);
  TestGateway gateway(upstreams.config());

  const Reply normal = gateway.chat(chat_body("m1"));
  EXPECT_EQ(relayed_names(normal), (std::vector<std::string>{"content-type", "x-quorvel-request-id"}));
  EXPECT_EQ(*normal.header("x-quorvel-request-id"), "req-77");

  const Reply bypass = gateway.chat(chat_body("m1"), {{"x-quorvel-bypass", "true"}});
  EXPECT_EQ(bypass.status, 200U);
  EXPECT_EQ(relayed_names(bypass), (std::vector<std::string>{"content-type"}));

  const Stats stats = gateway.stats();
  EXPECT_EQ(stats.models.at("m1").requests, 2U);
  EXPECT_EQ(stats.bypass_requests, 1U);
}

// Token counts are taken only from non-negative integer fields. Fractions, negatives, strings and
// null count as 0, a missing field counts only itself as 0, and a non-JSON body is still relayed
// unchanged and counted as a request with no tokens.
TEST(RemoteForwarding, CountsOnlyNonNegativeIntegerUsage) {
  struct Case {
    const char* body;
    std::uint64_t in, out;
  };
  const std::vector<Case> cases = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})", 12, 5},
      {R"({"usage":{"prompt_tokens":12.5,"completion_tokens":-1}})", 0, 0},
      {R"({"usage":{"prompt_tokens":"12","completion_tokens":null}})", 0, 0},
      {R"({"usage":{"completion_tokens":7}})", 0, 7},
      {"<html>not json</html>", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Upstreams upstreams;
    upstreams.respond_with(FakeResponse::json(200, c.body));
    TestGateway gateway(upstreams.config());
    const Reply reply = gateway.chat(chat_body("m1"));
    EXPECT_EQ(reply.status, 200U);
    EXPECT_EQ(reply.body, c.body);  // relayed byte for byte
    const Stats stats = gateway.stats();
    ASSERT_TRUE(stats.models.contains("m1"));
    EXPECT_EQ(stats.models.at("m1").requests, 1U);
    EXPECT_EQ(stats.models.at("m1").input_tokens, c.in);
    EXPECT_EQ(stats.models.at("m1").output_tokens, c.out);
  }
}

// With every address refused, both the normal and the bypass path answer 502 with an
// UPSTREAM_ERROR JSON body. Only the normal path logs the Error line.
TEST(RemoteForwarding, ConnectFailureIs502AndNotRecorded) {
  Config config;
  config.server.upstream_url = FakeUpstream::refused_url() + "/v1";
  config.llm.endpoint = FakeUpstream::refused_url() + "/v1/chat/completions";
  TestGateway gateway(config);

  for (const bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "bypass" : "normal");
    log::ScopedCapture capture;
    Fields headers;
    if (bypass) headers.emplace_back("x-quorvel-bypass", "true");
    // The message text "abcdef" is 6 bytes, which the failure line reports as "body_bytes=~6".
    const Reply reply = gateway.chat(chat_body("m9", "abcdef"), headers);
    EXPECT_EQ(reply.status, 502U);
    EXPECT_EQ(*reply.header("content-type"), "application/json");
    EXPECT_TRUE(reply.body.starts_with(
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
        << reply.body;

    const auto failure = test::line_starting(capture, "Non-stream connect failed");
    if (bypass) {
      EXPECT_FALSE(failure.has_value()) << "the passthrough does not log the connect failure";
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->level, log::Level::Error);
    EXPECT_TRUE(failure->message.starts_with("Non-stream connect failed (model=m9 elapsed=")) << failure->message;
    EXPECT_NE(failure->message.find("s body_bytes=~6 connect=true timeout=false): "), std::string::npos)
        << failure->message;
  }
  // Failed calls leave no model statistics and no bypass count, yet both requests are counted as
  // processed.
  EXPECT_TRUE(gateway.stats().models.empty());
  EXPECT_EQ(gateway.stats().bypass_requests, 0U);
  EXPECT_EQ(gateway.requests_processed(), 2U);
}

// An upstream key containing CR/LF cannot form a header: the call fails with 502 before upstream
// "b" is contacted. The key must appear neither in the reply body nor in any log line.
TEST(RemoteForwarding, UpstreamKeyThatIsNoHeaderValueIsNeverSentNorShown) {
  Upstreams upstreams;
  Config config = upstreams.config();
  config.upstreams[1].api_key = "sk-secret\r\nx-injected: 1";
  TestGateway gateway(config);
  log::ScopedCapture capture;

  const Reply reply = gateway.chat(chat_body("m2"));
  EXPECT_EQ(reply.status, 502U);
  EXPECT_TRUE(reply.body.find("Failed to call upstream: ") != std::string::npos) << reply.body;
  EXPECT_EQ(upstreams.b.request_count(), 0U);
  EXPECT_EQ(reply.body.find("sk-secret"), std::string::npos) << reply.body;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("sk-secret"), std::string::npos) << line.message;
  }
}

// A hanging upstream with a one-second limit gives a 502 and a failure line whose elapsed time
// starts with "1." and whose flags read "connect=false timeout=true". "body_bytes=~11" matches the
// 11-byte message "Hello there".
TEST(RemoteForwarding, TimeLimitIsReportedAsTimeout) {
  Upstreams upstreams;
  FakeResponse silent;
  silent.hang = true;
  upstreams.respond_with(silent);
  Config config = upstreams.config();
  config.server.upstream_timeout_secs = 1;
  TestGateway gateway(config);
  log::ScopedCapture capture;

  const Reply reply = gateway.chat(chat_body("m1"));
  EXPECT_EQ(reply.status, 502U);
  EXPECT_TRUE(reply.body.find("Upstream error: Failed to call upstream: ") != std::string::npos) << reply.body;
  const auto failure = test::line_starting(capture, "Non-stream connect failed (model=m1 elapsed=1.");
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->message.find("s body_bytes=~11 connect=false timeout=true): "), std::string::npos)
      << failure->message;
  EXPECT_TRUE(gateway.stats().models.empty());
}

// The fake announces 4000 bytes and closes after 100. The result is a 502 reading "Failed to read
// upstream response", with no statistics and no completion line.
TEST(RemoteForwarding, BodyCutShortIs502AndNotRecorded) {
  Upstreams upstreams;
  FakeResponse cut = FakeResponse::json(200, std::string(4000, 'x'));
  cut.close_after_body_bytes = 100;
  upstreams.respond_with(cut);
  TestGateway gateway(upstreams.config());
  log::ScopedCapture capture;

  const Reply reply = gateway.chat(chat_body("m1"));
  EXPECT_EQ(reply.status, 502U);
  EXPECT_TRUE(reply.body.starts_with(
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )"))
      << reply.body;
  EXPECT_TRUE(gateway.stats().models.empty());
  EXPECT_FALSE(capture.contains("Non-stream complete"));
}

TEST(RemoteForwarding, BypassHeaderValues) {
  struct Case {
    const char* value;
    bool bypass;
  };
  // Blanks around a value never reach the handler over HTTP/1.1 (the parser
  // drops them); the handler-level test covers them.
  const std::vector<Case> cases = {{"true", true},  {"TRUE", true},   {"True", true},  {"tRuE", true},
                                   {"yes", false},  {"1", false},     {"truee", false}, {"tru", false},
                                   {"t rue", false}, {"", false}};
  // One gateway for all values, so `bypassed` accumulates and the checks compare running totals.
  Upstreams upstreams;
  FakeResponse answer = FakeResponse::json(200, FakeUpstream::chat_completion_body());
  answer.headers.emplace_back("x-request-id", "rid");
  upstreams.respond_with(answer);
  // Even a request for the local model goes to the remote passthrough.
  TestGateway gateway(upstreams.config());
  std::uint64_t bypassed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("x-quorvel-bypass: '") + c.value + "'");
    log::ScopedCapture capture;
    // "local-model" matches `llm.model`, so without bypass the request goes to the refused local
    // endpoint and fails; with bypass it goes to the default upstream.
    const Reply reply = gateway.chat(chat_body("local-model"), {{"x-quorvel-bypass", c.value}});
    if (c.bypass) {
      ++bypassed;
      EXPECT_EQ(reply.status, 200U) << reply.body;
      EXPECT_EQ(reply.header("x-quorvel-request-id"), nullptr);
      EXPECT_TRUE(capture.contains("stream=false, bypass=true, profile=-"));
    } else {
      // Not bypassed: the explicit local rule applies and the local server is down.
      EXPECT_EQ(reply.status, 502U);
      EXPECT_NE(reply.body.find("Failed to call local LLM: "), std::string::npos) << reply.body;
      EXPECT_TRUE(capture.contains("stream=false, bypass=false, profile=-"));
    }
    EXPECT_EQ(gateway.stats().bypass_requests, bypassed);
  }
  // Only bypassed requests reach the default upstream: four here, the case variants of "true".
  EXPECT_EQ(upstreams.fallback.request_count(), bypassed);
}

TEST(RemoteForwarding, SummaryLineEscapesClientText) {
  Upstreams upstreams;
  TestGateway gateway(upstreams.config());
  struct Case {
    Fields headers;
    const char* model_json;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{{"user-agent", "client-ua/2 (x; \"y\")"}},
       "m1",
       R"x(Chat completion request: model=m1, messages=1, stream=false, bypass=false, profile=-, ua="client-ua/2 (x; \"y\")")x"},
      {{}, "m1", R"x(Chat completion request: model=m1, messages=1, stream=false, bypass=false, profile=-, ua="-")x"},
      {{{"user-agent", "caf\xC3\xA9"}},
       "m1",
       R"x(Chat completion request: model=m1, messages=1, stream=false, bypass=false, profile=-, ua="-")x"},
      {{},
       R"x(m\n1\u001b[31m)x",
       R"x(Chat completion request: model=m\n1\u{1b}[31m, messages=1, stream=false, bypass=false, profile=-, ua="-")x"},
  };
  for (const Case& c : cases) {
    log::ScopedCapture capture;
    // The reply is ignored; only the summary line logged for the request matters here.
    gateway.chat(chat_body(c.model_json), c.headers);
    const auto summary = test::line_starting(capture, "Chat completion request");
    ASSERT_TRUE(summary.has_value()) << c.expected;
    EXPECT_EQ(summary->message, c.expected);
    EXPECT_EQ(summary->level, log::Level::Info);
  }
}

}  // namespace
}  // namespace quorvel
