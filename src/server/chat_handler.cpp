#include "server/chat_handler.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/quote.h"
#include "http/body.h"
#include "log/log.h"
#include "server/app_state.h"
#include "server/auth.h"
#include "server/forwarding.h"
#include "server/local_llm.h"
#include "server/routing_policy.h"
#include "server/stream_forwarding.h"
#include "types/chat_json.h"

namespace quorvel {
namespace {

constexpr std::string_view kTarget = "quorvel::server";

// "x-quorvel-bypass" counts when its value is exactly four characters equal
// to "true" ignoring ASCII case: no trimming, no other truthy spellings.
bool bypass_requested(const http::Headers& headers) {
  const std::optional<std::string_view> value = accepted_header(headers, "x-quorvel-bypass");
  if (!value || value->size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<http::Response> chat_completions_route(std::shared_ptr<const AppState> state,
                                                              http::Request request) {
  if (auto rejection = http::reject_json_body(request)) co_return std::move(*rejection);
  auto parsed = read_chat_request(request.body);
  if (!parsed) {
    const JsonReadError& error = parsed.error();
    co_return error.syntax ? http::json_syntax_rejection(error.message) : http::json_data_rejection(error.message);
  }
  // The body's bytes are no longer needed once decoded.
  std::string().swap(request.body);

  auto result = co_await chat_completions_handler(std::move(state), request.headers, std::move(*parsed));
  if (!result) co_return http::Response::json(result.error().status(), result.error().json_body());
  co_return std::move(*result);
}

boost::asio::awaitable<Expected<http::Response, Error>> chat_completions_handler(
    std::shared_ptr<const AppState> state, const http::Headers& headers, ChatCompletionRequest request) {
  const Config& config = state->config;

  // 1. Authenticate; a rejected request is neither counted nor logged further.
  auto authenticated = authenticate_chat(headers, config.api_key_profiles, request.model);
  if (!authenticated) co_return unexpected(std::move(authenticated).error());
  const ApiKeyProfile* profile = *authenticated;

  // 2. Count.
  state->requests_processed->increment();

  // 3. Headers that steer or describe the request.
  std::optional<std::string> authorization;
  if (auto value = accepted_header(headers, "authorization")) authorization.emplace(*value);
  const bool bypass = bypass_requested(headers);
  const std::string_view user_agent = accepted_header(headers, "user-agent").value_or("-");
  const bool stream = request.is_stream();
  const bool skip = profile != nullptr && profile->skip_intent_classification;
  std::optional<std::string> profile_name;
  if (profile != nullptr) profile_name = profile->name;

  // 4. One summary line before any forwarding.
  log::info(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}, profile={}, ua={}",
            escape_control(request.model), request.messages.size(), stream, bypass,
            profile_name ? escape_control(*profile_name) : std::string("-"), quote_text(user_agent));

  // 5. Bypass (non-streaming only).
  if (bypass && !stream) {
    co_return co_await upstream_passthrough(std::move(state), std::move(request), std::move(authorization));
  }
  // 6. Streaming, bypass or not.
  if (stream) {
    co_return co_await stream_chat_completions(std::move(state), std::move(request), std::move(authorization), skip);
  }

  // 7. Fast local routing. A failed local attempt goes to the remote path with
  // the request as received, never to the explicit local rule below.
  if (!skip) {
    FastRouteDecision decision = decide_fast_local_route(request, config, RoutingPath::NonStream);
    if (decision.outcome == FastRouteDecision::Outcome::Local && decision.routed) {
      auto local = co_await local_llm_passthrough(state, std::move(*decision.routed), profile_name);
      if (local) co_return local;
      log::warn(kTarget, "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                escape_control(local.error().display()));
      co_return co_await non_stream_chat_completions(std::move(state), std::move(request),
                                                     std::move(authorization));
    }
  }

  // 8. Explicit local model: no fallback.
  if (request.model == config.llm.model) {
    co_return co_await local_llm_passthrough(std::move(state), std::move(request), std::move(profile_name));
  }

  // 9. The remote upstream.
  co_return co_await non_stream_chat_completions(std::move(state), std::move(request), std::move(authorization));
}

}  // namespace quorvel
