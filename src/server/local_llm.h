#pragma once
// Non-streaming chat requests answered by the local OpenAI-compatible LLM
// server at llm.endpoint. The request is sent exactly as given (the caller has
// already routed or kept it); the answer's status and body bytes are relayed
// with "content-type: application/json" as the only header, whatever the
// status. A transport failure is an Error::upstream, which the chat handler
// either answers (explicit local model) or falls back on (fast routing).
//
// Coroutine on any executor of the io_context; `state` is kept alive by the
// call. No authorization header is sent; the shared client's time limits apply
// (not llm.timeout_secs); nothing is retried.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "error/error.h"
#include "error/expected.h"
#include "http/message.h"
#include "types/chat_request.h"

namespace quorvel {

struct AppState;

// `profile` names the API key profile that authenticated the client (absent
// without one); it goes into the trace record, which is emitted with route
// Llm once an answer has been read, and dropped on failure.
boost::asio::awaitable<Expected<http::Response, Error>> local_llm_passthrough(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request, std::optional<std::string> profile);

}  // namespace quorvel
