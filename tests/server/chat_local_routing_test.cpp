// Local routing on the non-streaming road: a fake local LLM server and a fake
// remote upstream show which one receives which request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "server/chat_test_gateway.h"
#include "support/fake_upstream.h"
#include "types/chat_json.h"

namespace quorvel {
namespace {

using test::FakeResponse;
using test::FakeUpstream;
using test::Reply;
using test::TestGateway;

// Set as the configured local model in config(). Requests that name it directly reach the local
// server untrimmed, and when that server is down they get a 502 instead of a fallback.
constexpr const char* kLocalModel = "local-model";

// Builds one chat turn whose content is plain text.
ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::move(text));
  return m;
}

// Every body compared below carries the fixed temperature. A gateway that dropped or changed that
// field would fail the byte-for-byte comparisons.
ChatCompletionRequest request_of(std::string model, std::vector<ChatMessage> messages) {
  ChatCompletionRequest request;
  request.model = std::move(model);
  request.messages = std::move(messages);
  request.temperature = 0.25F;
  return request;
}

// A SHELL conversation whose oldest user turn cannot fit the local budget.
ChatCompletionRequest shell_conversation(std::string model) {
  // The 20000-character user turn sits at index 1. The trimming test expects only indices 0 and 3
  // to survive, which gives "messages 2/4".
  return request_of(std::move(model), {message(MessageRole::System, "You are terse."),
                                       message(MessageRole::User, std::string(20000, 'o')),
                                       message(MessageRole::Assistant, "Done."),
                                       message(MessageRole::User, "Run the tests")});
}

// Holds two fakes: local_ stands for the local LLM server and remote_ for the default upstream. A
// test that needs a different local answer calls respond_with before it constructs its
// TestGateway.
class LocalRouting : public ::testing::Test {
 protected:
  LocalRouting() { local_.respond_with(FakeResponse::json(200, FakeUpstream::chat_completion_body("local"))); }

  Config config() const {
    Config c;
    // The remote URL is a base that ends in "/v1". The local endpoint is the full chat-completions
    // path, which the first test expects to see as the local request target.
    c.server.upstream_url = remote_.base_url() + "/v1";
    c.llm.endpoint = local_.base_url() + "/v1/chat/completions";
    c.llm.model = kLocalModel;
    return c;
  }
  // Only the local endpoint is replaced, so the remote fake still answers any fallback.
  static Config with_local_down(Config c) {
    c.llm.endpoint = FakeUpstream::refused_url() + "/v1/chat/completions";
    return c;
  }
  // Serializes with write_chat_request, the same function used to build expected bodies, so body
  // comparisons are exact. gateway.chat adds the JSON content-type itself.
  Reply send(const TestGateway& gateway, const ChatCompletionRequest& request,
             std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return gateway.chat(write_chat_request(request), std::move(headers));
  }

  FakeUpstream local_, remote_;
};

// Checks that a SHELL conversation naming a remote model is answered by the local server alone.
// The request it receives has its model replaced by the configured local one, is trimmed to fit,
// and carries no client credential. The test also checks the log lines and the local counters in
// the gateway's stats.
TEST_F(LocalRouting, ShellRequestGoesLocalTrimmedWithTheLocalModel) {
  TestGateway gateway(config());
  log::ScopedCapture capture;
  const auto original = shell_conversation("gpt-4o");
  const Reply reply = send(gateway, original, {{"authorization", "Bearer client"}});

  EXPECT_EQ(reply.status, 200U);
  EXPECT_EQ(reply.body, FakeUpstream::chat_completion_body("local"));
  ASSERT_EQ(local_.request_count(), 1U);
  EXPECT_EQ(remote_.request_count(), 0U);

  const auto received = local_.requests().front();
  EXPECT_EQ(received.target, "/v1/chat/completions");
  EXPECT_EQ(received.header("authorization"), nullptr) << "the local server gets no credential";
  auto expected = original;
  expected.model = kLocalModel;
  // Keeps the system prompt and the last user turn. The oversized oldest user turn and the
  // assistant reply after it are dropped.
  expected.messages = {original.messages[0], original.messages[3]};
  EXPECT_EQ(received.body, write_chat_request(expected));

  EXPECT_TRUE(capture.contains(
      "Fast routing (non-stream): intent=SHELL conf=0.80 model=local-model \u2192 local LLM, messages 2/4"));
  EXPECT_TRUE(test::line_starting(capture, "Local LLM complete (model=local-model elapsed=").has_value());
  const Stats stats = gateway.stats();
  EXPECT_EQ(stats.llm_requests, 1U);
  EXPECT_EQ(stats.llm_input_tokens, 12U);
  EXPECT_EQ(stats.llm_output_tokens, 5U);
  ASSERT_TRUE(stats.models.contains(kLocalModel));
  EXPECT_EQ(stats.models.at(kLocalModel).requests, 1U);
}

// A 500 from the local server reaches the client with its status and body unchanged, and the
// remote is never tried. The content-type still comes back as application/json, and neither
// upstream header is passed through. No x-quorvel-request-id is added.
TEST_F(LocalRouting, LocalAnswersAreRelayedAsTheyCameWithoutFallback) {
  FakeResponse failing;
  failing.status = 500;
  failing.headers = {{"Content-Type", "text/plain"}, {"x-ratelimit-remaining", "1"}, {"x-request-id", "r"}};
  failing.body = "model crashed";
  local_.respond_with(failing);
  TestGateway gateway(config());

  const Reply reply = send(gateway, shell_conversation("gpt-4o"));
  EXPECT_EQ(reply.status, 500U);
  EXPECT_EQ(reply.body, "model crashed");
  ASSERT_NE(reply.header("content-type"), nullptr);
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("x-ratelimit-remaining"), nullptr);
  EXPECT_EQ(reply.header("x-quorvel-request-id"), nullptr);
  EXPECT_EQ(local_.request_count(), 1U);
  EXPECT_EQ(remote_.request_count(), 0U);
  EXPECT_EQ(gateway.stats().llm_requests, 1U);
}

// The single user turn is 14 + 12100 characters, so trimming would leave nothing. The remote
// therefore gets the request exactly as the client sent it, model name included.
TEST_F(LocalRouting, OverBudgetGoesRemoteAsReceived) {
  TestGateway gateway(config());
  log::ScopedCapture capture;
  const auto original =
      request_of("gpt-4o", {message(MessageRole::User, "Run the tests " + std::string(12100, 'x'))});
  const Reply reply = send(gateway, original);

  EXPECT_EQ(reply.status, 200U);
  EXPECT_EQ(local_.request_count(), 0U);
  ASSERT_EQ(remote_.request_count(), 1U);
  EXPECT_EQ(remote_.requests().front().body, write_chat_request(original));
  EXPECT_TRUE(capture.contains(
      "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back"));
}

// Naming the local model skips the budget check entirely, so the same oversized body is sent to
// the local server whole.
TEST_F(LocalRouting, OverBudgetLocalModelGoesLocalUntrimmed) {
  TestGateway gateway(config());
  const auto original =
      request_of(kLocalModel, {message(MessageRole::User, "Run the tests " + std::string(12100, 'x'))});
  const Reply reply = send(gateway, original);
  EXPECT_EQ(reply.status, 200U);
  ASSERT_EQ(local_.request_count(), 1U);
  EXPECT_EQ(local_.requests().front().body, write_chat_request(original));
  EXPECT_EQ(remote_.request_count(), 0U);
}

// A refused connection is logged at Error level with connect=true, and the fallback at Warn level.
// The remote gets the original, untrimmed body along with the client's authorization header. Stats
// count the request under gpt-4o, not as a local LLM request.
TEST_F(LocalRouting, LocalServerDownFallsBackWithTheRequestAsReceived) {
  TestGateway gateway(with_local_down(config()));
  log::ScopedCapture capture;
  const auto original = shell_conversation("gpt-4o");
  const Reply reply = send(gateway, original, {{"authorization", "Bearer client"}});

  EXPECT_EQ(reply.status, 200U);
  ASSERT_EQ(remote_.request_count(), 1U);
  const auto received = remote_.requests().front();
  EXPECT_EQ(received.body, write_chat_request(original));
  EXPECT_EQ(*received.header("authorization"), "Bearer client");

  const auto failed = test::line_starting(capture, "Local LLM failed (model=local-model elapsed=");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, log::Level::Error);
  EXPECT_NE(failed->message.find("s connect=true timeout=false): "), std::string::npos) << failed->message;
  const auto fallback = test::line_starting(
      capture, "Fast routing (non-stream): local LLM unavailable (Upstream error: Failed to call local LLM: ");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->level, log::Level::Warn);
  EXPECT_TRUE(fallback->message.ends_with("), falling back to remote")) << fallback->message;
  const Stats stats = gateway.stats();
  EXPECT_EQ(stats.llm_requests, 0U);
  ASSERT_TRUE(stats.models.contains("gpt-4o"));
  EXPECT_EQ(stats.models.at("gpt-4o").requests, 1U);
}

// The SHELL conversation names the local model here, so it takes the fast route. After the dropped
// connection, the local server must have been hit exactly once before the original body goes to
// the remote.
TEST_F(LocalRouting, FailedFastRouteNeverRetriesTheLocalServer) {
  // The local model itself, fast-routed; the local server drops the connection.
  FakeResponse drop;
  drop.close_without_answer = true;
  local_.respond_with(drop);
  TestGateway gateway(config());
  const auto original = shell_conversation(kLocalModel);
  const Reply reply = send(gateway, original);

  EXPECT_EQ(reply.status, 200U) << reply.body;
  EXPECT_EQ(local_.request_count(), 1U);
  ASSERT_EQ(remote_.request_count(), 1U);
  EXPECT_EQ(remote_.requests().front().body, write_chat_request(original));
}

// "Hello" names the local model directly. With the server refused, the client gets a 502 whose
// JSON error body has code UPSTREAM_ERROR, and the remote stays untouched.
TEST_F(LocalRouting, ExplicitLocalModelHasNoFallback) {
  TestGateway gateway(with_local_down(config()));
  const Reply reply = send(gateway, request_of(kLocalModel, {message(MessageRole::User, "Hello")}));
  EXPECT_EQ(reply.status, 502U);
  EXPECT_TRUE(reply.body.starts_with(
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call local LLM: )"))
      << reply.body;
  EXPECT_EQ(remote_.request_count(), 0U);
  EXPECT_EQ(gateway.stats().llm_requests, 0U);
}

// A local server that never answers is cut off by server.upstream_timeout_secs. The "elapsed=1."
// prefix and timeout=true show that the one-second limit fired, not the 60 seconds of
// llm.timeout_secs.
TEST_F(LocalRouting, SilentLocalServerRunsIntoTheGatewaysTimeLimit) {
  FakeResponse silent;
  silent.hang = true;
  local_.respond_with(silent);
  Config c = config();
  c.server.upstream_timeout_secs = 1;
  c.llm.timeout_secs = 60;  // plays no part
  TestGateway gateway(c);
  log::ScopedCapture capture;

  const Reply reply = send(gateway, request_of(kLocalModel, {message(MessageRole::User, "Hello")}));
  EXPECT_EQ(reply.status, 502U);
  EXPECT_NE(reply.body.find("Upstream error: Failed to call local LLM: "), std::string::npos) << reply.body;
  const auto failed = test::line_starting(capture, "Local LLM failed (model=local-model elapsed=1.");
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->message.find("s connect=false timeout=true): "), std::string::npos) << failed->message;
}

TEST_F(LocalRouting, ProfileThatSkipsClassification) {
  Config c = config();
  // Requests that present this profile's key skip classification. The SHELL conversation goes to
  // the remote, and no "Fast routing" line is logged.
  c.api_key_profiles = {{"agent", "agent-key-0000001", {}, true}};
  TestGateway gateway(c);
  const std::vector<std::pair<std::string, std::string>> auth = {{"authorization", "Bearer agent-key-0000001"}};

  log::ScopedCapture capture;
  EXPECT_EQ(send(gateway, shell_conversation("gpt-4o"), auth).status, 200U);
  EXPECT_EQ(local_.request_count(), 0U);
  EXPECT_EQ(remote_.request_count(), 1U);
  EXPECT_FALSE(capture.contains("Fast routing"));

  // The explicit local rule still applies, untrimmed.
  const auto local = shell_conversation(kLocalModel);
  EXPECT_EQ(send(gateway, local, auth).status, 200U);
  ASSERT_EQ(local_.request_count(), 1U);
  EXPECT_EQ(local_.requests().front().body, write_chat_request(local));
  // Both requests, remote and local, are counted under the profile.
  EXPECT_EQ(gateway.stats().profiles.at("agent").requests, 2U);
}

// A configured upstream named "local" that lists qwen-local receives that model's request
// unmodified. Neither the local LLM fake nor the default remote is called, and no fast routing is
// logged.
TEST_F(LocalRouting, ModelOfAnUpstreamNamedLocalIsNeverFastRouted) {
  FakeUpstream named_local;
  Config c = config();
  c.upstreams = {{"local", named_local.base_url() + "/v1", std::nullopt, std::nullopt, {"qwen-local"}}};
  TestGateway gateway(c);
  log::ScopedCapture capture;

  const auto original = shell_conversation("qwen-local");
  EXPECT_EQ(send(gateway, original).status, 200U);
  EXPECT_EQ(local_.request_count(), 0U);
  EXPECT_EQ(remote_.request_count(), 0U);
  ASSERT_EQ(named_local.request_count(), 1U);
  EXPECT_EQ(named_local.requests().front().body, write_chat_request(original));
  EXPECT_FALSE(capture.contains("Fast routing"));
}

TEST_F(LocalRouting, FastLocalIntentsIgnoreCase) {
  Config c = config();
  // The lower-case "shell" still matches the SHELL intent. Because it is the only entry, other
  // intents are no longer sent to the local server.
  c.routing.fast_local_intents = {"shell"};
  TestGateway gateway(c);

  EXPECT_EQ(send(gateway, shell_conversation("gpt-4o")).status, 200U);
  EXPECT_EQ(local_.request_count(), 1U);
  // META is not listed any more.
  EXPECT_EQ(send(gateway, request_of("gpt-4o", {message(MessageRole::User, "Who are you?")})).status, 200U);
  // The local count stays at 1, so the second request went to the remote.
  EXPECT_EQ(local_.request_count(), 1U);
  EXPECT_EQ(remote_.request_count(), 1U);
}

}  // namespace
}  // namespace quorvel
