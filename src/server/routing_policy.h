#pragma once
// Which chat requests the local LLM may answer, and how a conversation is cut
// down to the local model's context. Everything here is a pure function of
// the request and the read-only configuration: safe on any thread, never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "types/chat_request.h"
#include "types/intent.h"

namespace quorvel {

// True when an upstream named exactly "local" lists exactly `model` (every
// such upstream is consulted; byte-exact, case-sensitive).
bool is_known_local_model(std::string_view model, const Config& config);

// The model name the forwarding paths log, record and resolve: currently a
// copy of `model`, unchanged.
std::string modified_model_name(std::string_view model);

// The local token budget: three quarters of llm.max_context, rounded down
// (6144 for 8192). Exact for every 64-bit value, without overflow.
std::uint64_t local_budget(const Config& config);

// The conversation to send to the local model for a token budget, estimated
// at two bytes of text per token and 200 bytes of framing per message:
// copies of all system messages (in order, always kept), then the longest run
// of newest other messages whose costs (text length + 200 each) fit in
// 2 * budget minus the system text length, cut at the front so that it starts
// with a user message. Empty when there is no system message and no user
// message fits. Messages are copied whole, never shortened; `messages` is not
// modified.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages, std::uint64_t budget);

// The two callers of the fast routing decision; they log different lines.
enum class RoutingPath { NonStream, Stream };

struct FastRouteDecision {
  enum class Outcome {
    NotEligible,  // request left as it is
    OverBudget,   // eligible, but no conversation fits the local budget
    Local,        // `routed` is to be sent to the local LLM
  };
  Outcome outcome = Outcome::NotEligible;
  IntentClassification classification;
  std::optional<ChatCompletionRequest> routed;  // set exactly for Local
};

// Classifies `request` and decides whether it goes to the local LLM. Not
// eligible when the request names a model listed under an upstream "local",
// when routing.fast_local_intents is empty or does not name the intent
// (ASCII case ignored), or when the confidence is below
// routing.confidence_threshold (or either is NaN). An eligible request is
// trimmed with truncate_for_local(local_budget); Local gives a copy of the
// request with those messages and model = llm.model, every other field as
// received. Logs one INFO line (target "quorvel::server") for OverBudget and
// Local, worded for `path`. The caller skips this call altogether for
// profiles with skip_intent_classification.
FastRouteDecision decide_fast_local_route(const ChatCompletionRequest& request, const Config& config,
                                          RoutingPath path);

}  // namespace quorvel
