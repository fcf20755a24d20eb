/*
 * Sends a non-streaming chat request to the remote upstream chosen from the model and the client's
 * bearer key, then relays the answer. Both public entry points run the one forward coroutine and
 * differ only by Entry. Remote logs connect failures and completion timing and adds the request-id
 * header; Bypass does neither and is recorded as a bypass. The trace record is filled from the
 * response's usage and rate-limit headers and emitted before the answer returns; a transport or
 * read failure discards it.
 */
#include "server/forwarding.h"

#include <fmt/format.h>

#include <utility>

#include "client/http_client.h"
#include "client/status_text.h"
#include "error/quote.h"
#include "log/log.h"
#include "server/app_state.h"
#include "server/auth.h"
#include "server/routing_policy.h"
#include "types/chat_json.h"
#include "types/usage.h"

namespace quorvel {
namespace {

constexpr std::string_view kTarget = "quorvel::server";

// Which of the two entry points is running; they differ only in these.
enum class Entry { Remote, Bypass };

// Expects a name already lowered by ascii_lower: "X-RateLimit-Remaining" becomes
// "x-ratelimit-remaining" and matches the first prefix, and "x-request-limit-tokens" matches the
// second.
bool is_rate_limit_header(std::string_view lower_name) {
  return lower_name.starts_with("x-ratelimit-") || lower_name.starts_with("x-request-limit");
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Sums only the messages' text lengths, not the encoded JSON, which is why the connect-failure log
// prints it as "~" bytes.
std::uint64_t message_bytes(const ChatCompletionRequest& request) {
  std::uint64_t total = 0;
  for (const ChatMessage& message : request.messages) total += message.content.text_length();
  return total;
}

// The first profile whose key equals the client's bearer token.
std::optional<std::string> profile_name_for(const Config& config, const std::optional<std::string>& client_key) {
  if (!client_key) return std::nullopt;
  const ApiKeyProfile* profile = find_profile(config.api_key_profiles, *client_key);
  if (profile == nullptr) return std::nullopt;
  return profile->name;
}

// content-type is always application/json, whatever the upstream sent. All other upstream headers
// are dropped except rate-limit ones whose value passes is_accepted_header_value, and those keep
// their original name casing.
http::Headers relayed_headers(const http::Headers& upstream, Entry entry) {
  http::Headers out;
  out.add("content-type", "application/json");
  for (const http::Header& header : upstream) {
    if (is_rate_limit_header(ascii_lower(header.name)) && is_accepted_header_value(header.value)) {
      out.add(header.name, header.value);
    }
  }
  // Only the Remote entry exposes the upstream's "x-request-id", renamed to
  // "x-quorvel-request-id".
  if (entry == Entry::Remote) {
    if (auto request_id = accepted_header(upstream, "x-request-id")) {
      out.add("x-quorvel-request-id", std::string(*request_id));
    }
  }
  return out;
}

boost::asio::awaitable<Expected<http::Response, Error>> forward(std::shared_ptr<const AppState> state,
                                                                ChatCompletionRequest request,
                                                                std::optional<std::string> authorization,
                                                                Entry entry) {
  const Config& config = state->config;
  const bool remote = entry == Entry::Remote;

  // The resolved, logged and recorded model names all come from this one string, so they cannot
  // disagree.
  std::string model = modified_model_name(request.model);
  std::optional<std::string> client_key;
  if (authorization) {
    if (auto token = bearer_token(*authorization)) client_key.emplace(*token);
  }
  UpstreamSelection selection = config.resolve_upstream(model, client_key);
  std::optional<std::string> profile = profile_name_for(config, client_key);
  std::string url = fmt::format("{}/chat/completions", selection.url);

  TraceRecord record = TraceRecord::create(model, /*stream=*/false, /*bypass=*/!remote);
  record.profile = std::move(profile);
  record.upstream_url = selection.url;
  record.model = model;

  // Computed only for Remote, where the connect-failure log reports it; Bypass never logs it.
  const std::uint64_t body_bytes = remote ? message_bytes(request) : 0;
  const auto start = std::chrono::steady_clock::now();

  client::OutgoingRequest outgoing;
  outgoing.method = "POST";
  outgoing.url = std::move(url);
  outgoing.headers.add("content-type", "application/json");
  // The selected upstream's own key wins. The client's authorization is passed on unchanged only
  // when the upstream has none, and without either no authorization header is sent.
  if (selection.api_key) {
    outgoing.headers.add("authorization", fmt::format("Bearer {}", *selection.api_key));
  } else if (authorization) {
    outgoing.headers.add("authorization", std::move(*authorization));
  }
  if (selection.user_agent) outgoing.headers.add("user-agent", *selection.user_agent);
  outgoing.body = write_chat_request(request);

  auto sent = co_await state->client->send(std::move(outgoing));
  // On failure the trace record goes out of scope unemitted. The Error message carries only the
  // failure's own message, while the full error chain goes to the log.
  if (!sent) {
    const client::Failure& failure = sent.error();
    if (remote) {
      log::error(kTarget,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                 escape_control(model), seconds_since(start), body_bytes, failure.connect, failure.timeout,
                 escape_control(client::error_chain(failure)));
    }
    co_return unexpected(Error::upstream("Failed to call upstream: " + failure.message));
  }

  client::Response response = std::move(*sent);
  auto body = co_await response.read_all();
  if (!body) co_return unexpected(Error::upstream("Failed to read upstream response: " + body.error().message));

  const client::ResponseHead& head = response.head();
  record_usage(record, *body);
  if (remote) {
    log::info(kTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", escape_control(model),
              seconds_since(start), status_line_text(head.status));
  }

  // Status and body bytes are relayed as received, error statuses included; only transport and
  // read failures become an Error.
  http::Response answer{head.status, relayed_headers(head.headers, entry), std::move(*body), nullptr};

  record.capture_rate_limits(head.headers);
  record.route = remote ? TraceRoute::Remote : TraceRoute::Bypass;
  record.finalize_latency();
  // The answer is held until the trace sink has taken the record, so a slow sink delays the
  // client's response.
  co_await state->trace_sink->emit(std::move(record));

  co_return answer;
}

}  // namespace

boost::asio::awaitable<Expected<http::Response, Error>> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  return forward(std::move(state), std::move(request), std::move(authorization), Entry::Remote);
}

boost::asio::awaitable<Expected<http::Response, Error>> upstream_passthrough(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  return forward(std::move(state), std::move(request), std::move(authorization), Entry::Bypass);
}

// 429 gives "429 Too Many Requests"; when standard_reason returns an empty string, the bare number
// is used.
std::string status_line_text(unsigned status) {
  const std::string_view reason = client::standard_reason(status);
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// When read_usage finds no usage, the token fields keep whatever values the record already holds.
void record_usage(TraceRecord& record, std::string_view body) {
  if (auto usage = read_usage(body)) {
    record.input_tokens = usage->prompt_tokens;
    record.output_tokens = usage->completion_tokens;
  }
}

}  // namespace quorvel
