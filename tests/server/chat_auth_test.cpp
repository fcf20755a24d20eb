// Authentication and the handler's first steps, through the real server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "server/chat_test_gateway.h"
#include "support/fake_upstream.h"

namespace quorvel {
namespace {

using test::FakeUpstream;
using test::Reply;
using test::TestGateway;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Expected JSON body of every 401 reply from the chat endpoint.
constexpr const char* kUnauthorizedBody =
    R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})";
// Minimal valid chat request for model "m1", shared by the tests that need a well-formed body.
constexpr const char* kBody = R"({"model":"m1","messages":[{"role":"user","content":"Hello"}]})";

class ChatAuth : public ::testing::Test {
 protected:
  // Remote traffic goes to the test's own fake upstream. The local LLM endpoint points at a
  // refused address, so any request routed locally fails instead of reaching a real server.
  Config config(std::vector<ApiKeyProfile> profiles) const {
    Config c;
    c.server.upstream_url = upstream_.base_url() + "/v1";
    c.llm.endpoint = FakeUpstream::refused_url() + "/v1/chat/completions";
    c.api_key_profiles = std::move(profiles);
    return c;
  }
  // Two profiles; the fourth field, set only for "beta", is `skip_intent_classification`, and the
  // empty braces give each an empty upstream chain.
  static std::vector<ApiKeyProfile> profiles() {
    return {{"alpha", "key-alpha-00000001", {}, false}, {"beta", "key-beta-000000002", {}, true}};
  }

  FakeUpstream upstream_;
};

// Each rejection must produce a 401 with the fixed JSON body and exactly one Warn line carrying
// the fingerprint and the requested model. Rejected requests must not advance `requests_processed`
// or reach the upstream.
TEST_F(ChatAuth, RejectionsAreLoggedByFingerprintAndNotCounted) {
  struct Case {
    std::optional<std::string> authorization;
    std::string expected_log;
  };
  const std::string prefix = "Auth rejected (chat_completions): key=";
  const std::vector<Case> cases = {
      {std::nullopt, prefix + "<missing-or-malformed> reason=missing-or-malformed-bearer configured_profiles=2 "
                              "requested_model=m1"},
      {"Basic a2V5LWFscGhhLTAwMDAwMDAx",
       prefix + "<missing-or-malformed> reason=missing-or-malformed-bearer configured_profiles=2 "
                "requested_model=m1"},
      {"BEARER key-alpha-00000001",
       prefix + "<missing-or-malformed> reason=missing-or-malformed-bearer configured_profiles=2 "
                "requested_model=m1"},
      {"Bearer key-alpha-00000009", prefix + "key-alph\u2026 reason=key-not-in-api_key_profiles "
                                             "configured_profiles=2 requested_model=m1"},
      {"Bearer " + std::string(40, 'q'), prefix + "qqqqqqqq\u2026 reason=key-not-in-api_key_profiles "
                                                  "configured_profiles=2 requested_model=m1"},
      {"Bearer abcdef", prefix + "\u2026(short) reason=key-not-in-api_key_profiles configured_profiles=2 "
                                 "requested_model=m1"},
  };
  // One gateway serves every case, so the zero counters checked after the loop cover all six
  // rejections together.
  TestGateway gateway(config(profiles()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("<none>"));
    log::ScopedCapture capture;
    Fields headers;
    if (c.authorization) headers.emplace_back("authorization", *c.authorization);
    const Reply reply = gateway.chat(kBody, headers);
    EXPECT_EQ(reply.status, 401U);
    EXPECT_EQ(reply.body, kUnauthorizedBody);
    ASSERT_NE(reply.header("content-type"), nullptr);
    EXPECT_EQ(*reply.header("content-type"), "application/json");

    // Only the gateway's own lines: the server's start line ("quorvel") may
    // land in the first capture, since serving starts on another thread.
    std::vector<log::CapturedLine> lines;
    // Keeps only lines with target "quorvel::server", dropping the server's start-up line that can
    // arrive on another thread during the first capture.
    for (auto& line : capture.lines()) {
      if (line.target == "quorvel::server") lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "quorvel::server");
    EXPECT_EQ(lines[0].message, c.expected_log);
  }
  // Rejections happen before the request is counted or forwarded, so both counters stay at zero.
  EXPECT_EQ(gateway.requests_processed(), 0U);
  EXPECT_EQ(upstream_.request_count(), 0U);
}

// A lowercase "bearer" prefix with beta's key must be accepted, counted once and attributed to
// profile "beta" in the statistics. The summary line names the profile and no rejection is logged.
TEST_F(ChatAuth, AcceptedKeyIsCountedAndNamesItsProfile) {
  TestGateway gateway(config(profiles()));
  log::ScopedCapture capture;
  const Reply reply = gateway.chat(kBody, {{"authorization", "bearer key-beta-000000002"}});
  EXPECT_EQ(reply.status, 200U) << reply.body;
  EXPECT_EQ(gateway.requests_processed(), 1U);
  EXPECT_TRUE(capture.contains(
      "Chat completion request: model=m1, messages=1, stream=false, bypass=false, profile=beta, ua=\"-\""));
  EXPECT_FALSE(capture.contains("Auth rejected"));
  const Stats stats = gateway.stats();
  ASSERT_TRUE(stats.profiles.contains("beta"));
  EXPECT_EQ(stats.profiles.at("beta").requests, 1U);
}

// With no profiles configured, both a header-less request and one with a Basic credential are
// served, and the summary line shows "profile=-".
TEST_F(ChatAuth, WithoutProfilesEveryoneIsServed) {
  TestGateway gateway(config({}));
  // Two requests through one gateway, hence `requests_processed` of 2 afterwards.
  for (const Fields& headers : {Fields{}, Fields{{"authorization", "Basic x"}}}) {
    log::ScopedCapture capture;
    const Reply reply = gateway.chat(kBody, headers);
    EXPECT_EQ(reply.status, 200U);
    EXPECT_TRUE(capture.contains("profile=-, ua=\"-\""));
  }
  EXPECT_EQ(gateway.requests_processed(), 2U);
}

// Every request carries a wrong key, yet malformed JSON (400), a missing required field (422) and
// a missing or wrong content type (415) must win over the 401. Nothing is logged as an auth
// rejection and nothing is counted.
TEST_F(ChatAuth, BodyIsRejectedBeforeTheKeyIsChecked) {
  struct Case {
    Fields headers;
    std::string body;
    unsigned status;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {{{"content-type", "application/json"}}, "{\"model\":", 400, "Failed to parse the request body as JSON: "},
      {{{"content-type", "application/json"}},
       R"({"messages":[]})",
       422,
       "Failed to deserialize the JSON body into the target type: "},
      {{}, kBody, 415, "Expected request with `Content-Type: application/json`"},
      {{{"content-type", "text/plain"}}, kBody, 415, "Expected request with `Content-Type: application/json`"},
  };
  TestGateway gateway(config(profiles()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log::ScopedCapture capture;
    Fields headers = c.headers;
    // A key absent from `profiles()`: if body checks ran after authentication, each case would
    // turn into a 401.
    headers.emplace_back("authorization", "Bearer wrong-key-123456");
    // Uses the raw exchange rather than `gateway.chat` so the test controls every header,
    // including leaving out content-type.
    const Reply reply = test::http_exchange(gateway.port(), "POST", "/v1/chat/completions", headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.message_prefix)) << reply.body;
    EXPECT_FALSE(capture.contains("Auth rejected"));
  }
  EXPECT_EQ(gateway.requests_processed(), 0U);
}

// Header values that an HTTP/1.1 parser would trim or refuse reach the
// handler only from another transport; the handler decides on them itself.
TEST_F(ChatAuth, HandlerReadsOnlyExactBypassAndVisibleUserAgent) {
  // No profiles, so authentication passes and only the bypass and user-agent reading are under
  // test.
  TestGateway gateway(config({}));
  struct Case {
    const char* bypass;
    const char* user_agent;
    const char* expected;
  };
  // Bypass is on only when the value equals "true" ignoring case, with no surrounding blanks. The
  // user agent is shown as "-" when it holds control or non-ASCII bytes, and otherwise logged with
  // tabs and quotes backslash-escaped.
  const std::vector<Case> cases = {
      {" true", "agent\x01", "stream=false, bypass=false, profile=-, ua=\"-\""},
      {"true ", "ag\tent", "stream=false, bypass=false, profile=-, ua=\"ag\\tent\""},
      {"tr\x01u", "\xC3\xA9", "stream=false, bypass=false, profile=-, ua=\"-\""},
      {"TRUE", "a\"b", "stream=false, bypass=true, profile=-, ua=\"a\\\"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bypass);
    log::ScopedCapture capture;
    http::Headers headers;
    headers.add("x-quorvel-bypass", c.bypass);
    headers.add("user-agent", c.user_agent);
    ChatCompletionRequest request;
    request.model = "m1";
    request.messages.push_back({MessageRole::User, MessageContent(std::string("Hello")), {}, {}, {}, {}});
    // Calls the handler directly with `http::Headers`, bypassing the HTTP/1.1 parser that would
    // strip or refuse these values.
    auto result = gateway.handle(headers, std::move(request));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->status, 200U);
    EXPECT_TRUE(capture.contains(c.expected)) << c.expected;
  }
  // Only the "TRUE" case turns bypass on.
  EXPECT_EQ(gateway.stats().bypass_requests, 1U);
}

// A trailing blank after a valid key makes it a different key: the handler rejects it with 401 and
// logs the fingerprint "key-alph…".
TEST_F(ChatAuth, HandlerDoesNotTrimTheKey) {
  TestGateway gateway(config(profiles()));
  log::ScopedCapture capture;
  http::Headers headers;
  headers.add("authorization", "Bearer key-alpha-00000001 ");
  ChatCompletionRequest request;
  request.model = "m1";
  auto result = gateway.handle(headers, std::move(request));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status(), 401U);
  EXPECT_TRUE(capture.contains("key=key-alph\u2026 reason=key-not-in-api_key_profiles"));
  EXPECT_EQ(gateway.requests_processed(), 0U);
}

}  // namespace
}  // namespace quorvel
