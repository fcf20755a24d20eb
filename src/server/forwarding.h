#pragma once
// Non-streaming chat requests to a remote OpenAI-compatible upstream, chosen
// by Config::resolve_upstream from the model and the client's bearer key. Two
// entry points share one procedure: the normal remote path and the bypass
// passthrough. Both relay the upstream's status and body bytes unchanged with
// "content-type: application/json", the upstream's rate-limit headers and
// (normal path only) "x-quorvel-request-id"; both fill a trace record and wait
// for its delivery. A transport failure is an Error::upstream (502); the
// trace record is then dropped.
//
// Coroutines on any executor of the io_context; `state` is kept alive by the
// call. Nothing is retried and no per-request time limit is set: the shared
// client's limits apply.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "error/expected.h"
#include "http/message.h"
#include "trace/trace_record.h"
#include "types/chat_request.h"

namespace quorvel {

struct AppState;

// The normal remote path. `authorization` is the client's accepted
// "authorization" value, if any: forwarded unchanged unless the selected
// upstream has its own key.
boost::asio::awaitable<Expected<http::Response, Error>> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> authorization);

// The path of requests carrying the bypass header: as above, without the two
// timing log lines and the request-id header, recorded as a bypass.
boost::asio::awaitable<Expected<http::Response, Error>> upstream_passthrough(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request,
    std::optional<std::string> authorization);

// Shared with the local LLM path.

// "429 Too Many Requests": the status with its standard reason phrase (the
// number alone for a status without one). The peer's own phrase is not used.
std::string status_line_text(unsigned status);

// Seconds since `start`, for the "elapsed={:.1}s" fields.
double seconds_since(std::chrono::steady_clock::time_point start);

// Sets input/output tokens from "usage" when `body` is JSON (non-negative
// integers only, else 0); leaves the record alone otherwise.
void record_usage(TraceRecord& record, std::string_view body);

}  // namespace quorvel
