/*
 * Decides whether a chat request can go to the local LLM and builds the trimmed copy it would
 * receive. decide_fast_local_route classifies the messages and checks eligibility against the
 * configured intents and confidence threshold. It then cuts the conversation with
 * truncate_for_local using local_budget. An empty cut means OverBudget; otherwise a copy carrying
 * the local model name is routed. Sizes are estimated from text lengths, and budget sums saturate
 * at the 64-bit maximum.
 */
#include "server/routing_policy.h"

#include <algorithm>
#include <limits>

#include "intent/fast_classifier.h"
#include "log/log.h"

namespace quorvel {
namespace {

constexpr std::string_view kLogTarget = "quorvel::server";
constexpr std::string_view kLocalUpstreamName = "local";
// Fixed per-message cost added to each non-system message's text length when counting against the
// allowance.
constexpr std::uint64_t kMessageFramingBytes = 200;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The budget arithmetic saturates instead of wrapping: a huge configured
// context must not turn into a tiny allowance.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing against kMax - b avoids forming the sum: with a = kMax - 1 and b = 5 the check is
  // true, so kMax comes back.
  return a > kMax - b ? kMax : a + b;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size check comes first, so std::equal never reads past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool eligible_for_fast_routing(const ChatCompletionRequest& request,
                               const IntentClassification& classification, const Config& config) {
  // A request already naming a model of the "local" upstream is never fast-routed.
  if (is_known_local_model(request.model, config)) return false;
  const std::vector<std::string>& intents = config.routing.fast_local_intents;
  if (intents.empty()) return false;
  const std::string_view name = intent_name(classification.intent);
  if (std::none_of(intents.begin(), intents.end(),
                   [&](const std::string& entry) { return equals_ignoring_ascii_case(entry, name); })) {
    return false;
  }
  // Any comparison with NaN is false: a NaN on either side is not eligible.
  return classification.confidence >= config.routing.confidence_threshold;
}

// A copy of `request` with other messages and model; every other field as
// received. The structured binding stops compiling when a field is added, so
// that it cannot be forgotten here.
ChatCompletionRequest routed_copy(const ChatCompletionRequest& request, std::vector<ChatMessage> messages,
                                  std::string model) {
  const auto& [old_model, old_messages, temperature, top_p, max_tokens, stream, stream_options, tools,
               tool_choice, stop, extra] = request;
  static_cast<void>(old_model);
  static_cast<void>(old_messages);
  return ChatCompletionRequest{std::move(model),
                               std::move(messages),
                               temperature,
                               top_p,
                               max_tokens,
                               stream,
                               stream_options,
                               tools,
                               tool_choice,
                               stop,
                               extra};
}

}  // namespace

bool is_known_local_model(std::string_view model, const Config& config) {
  return std::any_of(config.upstreams.begin(), config.upstreams.end(), [&](const UpstreamConfig& u) {
    return u.name == kLocalUpstreamName &&
           std::find(u.models.begin(), u.models.end(), model) != u.models.end();
  });
}

std::string modified_model_name(std::string_view model) {
  return std::string(model);
}

std::uint64_t local_budget(const Config& config) {
  // floor(3m / 4) without forming 3m.
  const std::uint64_t m = config.llm.max_context;
  // Split into quotient and remainder: for m = 10, 10 / 4 * 3 = 6 plus 2 * 3 / 4 = 1 gives 7,
  // which is floor(30 / 4).
  return m / 4 * 3 + m % 4 * 3 / 4;
}

std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages, std::uint64_t budget) {
  std::vector<ChatMessage> result;
  std::uint64_t system_size = 0;
  for (const ChatMessage& m : messages) {
    if (m.role != MessageRole::System) continue;
    result.push_back(m);
    // System messages are kept whatever their size; their text then comes off the allowance.
    system_size = saturating_add(system_size, m.content.text_length());
  }
  const std::uint64_t twice_budget = saturating_add(budget, budget);
  // The budget is in tokens at two bytes each, hence the doubling. System text over twice the
  // budget leaves a zero allowance, so no other message can fit.
  const std::uint64_t allowance = system_size > twice_budget ? 0 : twice_budget - system_size;

  // Newest first: the non-system messages from index `first_kept` on fit.
  std::size_t first_kept = messages.size();
  std::uint64_t total = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage& m = messages[i];
    if (m.role == MessageRole::System) continue;
    total = saturating_add(total, saturating_add(m.content.text_length(), kMessageFramingBytes));
    // Stops at the first message that does not fit, so older messages past a large one are dropped
    // even when small. Example: budget 1000 and 300 bytes of system text give an allowance of
    // 1700. The newest user message of 400 costs 600. An older assistant message of 600 brings the
    // total to 1400. A user message of 500 before it reaches 2100, so the cut starts at the
    // assistant message.
    if (total > allowance) break;
    first_kept = i;
  }

  // The kept conversation starts with a user message; none means none kept.
  const auto first_user =
      std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(first_kept), messages.end(),
                   [](const ChatMessage& m) { return m.role == MessageRole::User; });
  // In the example, the search from the assistant message finds the 400-byte user message, so only
  // the system text and that message are returned. When nothing fit, first_kept equals the size,
  // and the empty range adds nothing.
  for (auto it = first_user; it != messages.end(); ++it) {
    if (it->role != MessageRole::System) result.push_back(*it);
  }
  return result;
}

FastRouteDecision decide_fast_local_route(const ChatCompletionRequest& request, const Config& config,
                                          RoutingPath path) {
  FastRouteDecision decision;
  // decision.classification is filled for every outcome, including NotEligible.
  decision.classification = FastClassifier::classify_fast(request.messages);
  if (!eligible_for_fast_routing(request, decision.classification, config)) return decision;

  const std::string_view intent = intent_name(decision.classification.intent);
  const float confidence = decision.classification.confidence;
  std::vector<ChatMessage> kept = truncate_for_local(request.messages, local_budget(config));
  if (kept.empty()) {
    decision.outcome = FastRouteDecision::Outcome::OverBudget;
    if (path == RoutingPath::NonStream) {
      log::info(kLogTarget,
                "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local "
                "budget, falling back",
                intent, confidence, request.messages.size());
    } else {
      log::info(kLogTarget,
                "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling "
                "back to remote",
                intent, confidence, request.messages.size());
    }
    return decision;
  }

  decision.outcome = FastRouteDecision::Outcome::Local;
  // Counted before kept is moved into the routed copy.
  const std::size_t routed_count = kept.size();
  decision.routed = routed_copy(request, std::move(kept), config.llm.model);
  if (path == RoutingPath::NonStream) {
    log::info(kLogTarget,
              "Fast routing (non-stream): intent={} conf={:.2f} model={} → local LLM, messages {}/{}", intent,
              confidence, config.llm.model, routed_count, request.messages.size());
  } else {
    log::info(kLogTarget, "Fast routing: intent={} conf={:.2f} model={} → local LLM, messages {}/{}", intent,
              confidence, config.llm.model, routed_count, request.messages.size());
  }
  return decision;
}

}  // namespace quorvel
