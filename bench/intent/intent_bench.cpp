// Cost of the keyword classifier and of the whole fast routing decision, as
// paid inline by every chat request.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intent/fast_classifier.h"
#include "server/routing_policy.h"

namespace quorvel {
namespace {

// Ordinary prose in which no keyword occurs: the classifier has to read all of
// it, which is its worst case.
constexpr std::string_view kProse =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt "
    "ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco "
    "laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in "
    "voluptate velit esse cillum dolore eu fugiat nulla pariatur. Excepteur sint occaecat "
    "cupidatat non proident, sunt in culpa qui officia deserunt mollit anim id est laborum.\n";

std::string prose(std::size_t size) {
  std::string text;
  text.reserve(size + kProse.size());
  while (text.size() < size) text.append(kProse);
  text.resize(size);
  return text;
}

ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

void require_unknown(benchmark::State& state, const std::vector<ChatMessage>& messages) {
  if (FastClassifier::classify_fast(messages).reason != "No patterns matched, using default") {
    state.SkipWithError("the benchmark text hits a keyword");
  }
}

void BM_ClassifyFastText(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<ChatMessage> messages = {
      message(MessageRole::System, MessageContent(std::string("You are helpful."))),
      message(MessageRole::User, MessageContent(prose(size)))};
  require_unknown(state, messages);
  for (auto _ : state) benchmark::DoNotOptimize(FastClassifier::classify_fast(messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ClassifyFastText)->Arg(100)->Arg(4 << 10)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The same 100 KB as ten text parts with an image: the text view is joined
// into one copy first.
void BM_ClassifyFastParts(benchmark::State& state) {
  MessageContent::Parts parts;
  for (int i = 0; i < 10; ++i) parts.push_back(ContentPart{ContentPart::Text{prose(10'000)}});
  parts.push_back(ContentPart{ContentPart::Image{ImageUrl{"https://127.0.0.1/a.png", std::nullopt}}});
  const std::vector<ChatMessage> messages = {message(MessageRole::User, MessageContent(parts))};
  require_unknown(state, messages);
  for (auto _ : state) benchmark::DoNotOptimize(FastClassifier::classify_fast(messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 100'000));
}
BENCHMARK(BM_ClassifyFastParts)->Unit(benchmark::kMicrosecond);

// Classification, eligibility, trimming and the routed copy for a long agent
// session of 200 messages: a system prompt, 198 messages of 600 bytes and a
// last user message that asks to run the tests, so the decision is Local and
// keeps the system prompt and the newest 11 messages.
void BM_RoutingDecision200Messages(benchmark::State& state) {
  ChatCompletionRequest request;
  request.model = "gpt-remote";
  request.messages.push_back(message(MessageRole::System, MessageContent(prose(2'000))));
  for (int i = 0; i < 198; ++i) {
    const MessageRole role = i % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
    request.messages.push_back(message(role, MessageContent(prose(600))));
  }
  request.messages.push_back(message(MessageRole::User, MessageContent(prose(580) + " run the tests")));
  const Config config;
  const FastRouteDecision probe = decide_fast_local_route(request, config, RoutingPath::NonStream);
  if (probe.outcome != FastRouteDecision::Outcome::Local) state.SkipWithError("expected Local");
  state.counters["kept"] = static_cast<double>(probe.routed ? probe.routed->messages.size() : 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(decide_fast_local_route(request, config, RoutingPath::NonStream));
  }
}
BENCHMARK(BM_RoutingDecision200Messages)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel
