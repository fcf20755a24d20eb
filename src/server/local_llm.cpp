/*
 * Sends a non-streaming chat request, unchanged, to the local LLM endpoint and relays its answer.
 * The outgoing request carries only a JSON content type. The answer keeps the endpoint's status
 * and body bytes but none of its headers. The trace record, routed as Llm with the given profile,
 * is emitted before the answer returns.
 */
#include "server/local_llm.h"

#include <chrono>
#include <utility>

#include "client/http_client.h"
#include "error/quote.h"
#include "log/log.h"
#include "server/app_state.h"
#include "server/forwarding.h"
#include "server/routing_policy.h"
#include "trace/trace_record.h"
#include "types/chat_json.h"

namespace quorvel {
namespace {

constexpr std::string_view kTarget = "quorvel::server";

}  // namespace

boost::asio::awaitable<Expected<http::Response, Error>> local_llm_passthrough(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request, std::optional<std::string> profile) {
  std::string model = modified_model_name(request.model);
  const auto start = std::chrono::steady_clock::now();

  TraceRecord record = TraceRecord::create(model, /*stream=*/false, /*bypass=*/false);
  record.profile = std::move(profile);
  record.model = model;

  client::OutgoingRequest outgoing;
  outgoing.method = "POST";
  // The configured endpoint is used as the full URL; unlike the remote path, no
  // "/chat/completions" suffix is appended.
  outgoing.url = state->config.llm.endpoint;
  outgoing.headers.add("content-type", "application/json");
  outgoing.body = write_chat_request(request);

  auto sent = co_await state->client->send(std::move(outgoing));
  // A failure leaves the record unemitted; the caller decides between answering this Error and
  // falling back to remote.
  if (!sent) {
    const client::Failure& failure = sent.error();
    log::error(kTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
               escape_control(model), seconds_since(start), failure.connect, failure.timeout,
               escape_control(client::error_chain(failure)));
    co_return unexpected(Error::upstream("Failed to call local LLM: " + failure.message));
  }

  client::Response response = std::move(*sent);
  auto body = co_await response.read_all();
  if (!body) co_return unexpected(Error::upstream("Failed to read local LLM response: " + body.error().message));

  record_usage(record, *body);
  log::info(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", escape_control(model), seconds_since(start));

  record.route = TraceRoute::Llm;
  record.finalize_latency();
  co_await state->trace_sink->emit(std::move(record));

  co_return http::Response::json(response.head().status, std::move(*body));
}

}  // namespace quorvel
