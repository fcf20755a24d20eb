// The official OpenAI Node.js client sends a chat request with tools through
// the gateway to a fake upstream and reads the completion back.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "server/chat_test_gateway.h"
#include "support/fake_upstream.h"

namespace quorvel {
namespace {

using test::FakeResponse;
using test::FakeUpstream;

// One tool call to get_weather, with usage of 20 prompt and 7 completion tokens that the stats
// checks at the end expect.
constexpr const char* kCompletion =
    R"({"id":"chatcmpl-tool","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1",)"
    R"("type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":7,"total_tokens":27}})";

struct CommandResult {
  // Stays -1 when the command could not start or did not exit normally.
  int status = -1;
  std::string output;
};

// Runs a shell command (bounded by `timeout`) and collects its output.
CommandResult run(const std::string& command) {
  CommandResult result;
  // Only stdout is read, so callers append 2>&1 to see errors.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  // WEXITSTATUS means something only after WIFEXITED; a process killed by a signal maps to -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(OpenAiNodeClient, ChatCompletionWithToolsThroughTheGateway) {
  const std::filesystem::path dir = QUORVEL_CLIENTS_DIR;
  // A missing node binary skips the test, but a missing npm package fails it.
  if (run("command -v node >/dev/null 2>&1").status != 0) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "openai" / "package.json"))
      << "the openai package is missing: run scripts/test-deps.sh";

  FakeUpstream upstream;
  FakeResponse answer = FakeResponse::json(200, kCompletion);
  answer.headers.emplace_back("x-request-id", "req-node-1");
  answer.headers.emplace_back("x-ratelimit-remaining-requests", "99");
  upstream.respond_with(answer);

  Config config;
  // The upstream carries its own secret, which the gateway must send in place of the client's key.
  config.upstreams = {{"openai", upstream.base_url() + "/v1", std::string("upstream-secret"), std::nullopt,
                       {"gpt-4o-mini"}}};
  // The client key belongs to a profile allowed only the openai upstream.
  config.api_key_profiles = {{"node", "sk-node-client-key-1", {"openai"}, false}};
  // Both fallback endpoints point at refused_url(), so only the configured upstream can supply the
  // expected completion.
  config.server.upstream_url = FakeUpstream::refused_url() + "/v1";
  config.llm.endpoint = FakeUpstream::refused_url() + "/v1/chat/completions";
  test::TestGateway gateway(config);

  // timeout 60 bounds the node run; the script gets the gateway URL with /v1 and the client key.
  const CommandResult node = run("cd '" + dir.string() + "' && timeout 60 node openai_chat.mjs '" + gateway.base_url() +
                       "/v1' sk-node-client-key-1 2>&1");
  // On failure the client's full output shows the script's error.
  ASSERT_EQ(node.status, 0) << node.output;
  EXPECT_NE(node.output.find(R"("name":"get_weather")"), std::string::npos) << node.output;

  // Exactly one upstream request means the client did not retry.
  ASSERT_EQ(upstream.request_count(), 1U);
  const auto received = upstream.requests().front();
  EXPECT_EQ(received.target, "/v1/chat/completions");
  EXPECT_EQ(*received.header("authorization"), "Bearer upstream-secret");
  // Neither the client's user-agent nor any x-stainless header may reach the upstream.
  EXPECT_EQ(received.header("user-agent"), nullptr);
  for (const auto& [name, value] : received.headers) {
    EXPECT_FALSE(name.starts_with("x-stainless")) << name << " was passed on";
  }
  // The tool definition arrives intact (parameters keep their keys, sorted).
  EXPECT_NE(received.body.find(R"("tools":[{"type":"function","function":{"name":"get_weather",)"
                               R"("description":"Current weather for a city","parameters":)"
                               R"({"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}}])"),
            std::string::npos)
      << received.body;
  EXPECT_NE(received.body.find(R"("tool_choice":"auto")"), std::string::npos) << received.body;

  // The canned usage numbers must be credited to the model, and the single request to the node
  // profile.
  const Stats stats = gateway.stats();
  ASSERT_TRUE(stats.models.contains("gpt-4o-mini"));
  EXPECT_EQ(stats.models.at("gpt-4o-mini").input_tokens, 20U);
  EXPECT_EQ(stats.models.at("gpt-4o-mini").output_tokens, 7U);
  EXPECT_EQ(stats.profiles.at("node").requests, 1U);
}

}  // namespace
}  // namespace quorvel
