#pragma once
// Streaming chat requests (server-sent events), to the local LLM or a remote
// upstream, with fallback to remote. Called by the chat handler for every
// request whose "stream" is true, bypass or not.
//
// Coroutine on any executor of the io_context; `state` is kept alive by the
// call. `authorization` is the client's accepted "authorization" value;
// `skip_intent_classification` comes from the matched API key profile.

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

boost::asio::awaitable<Expected<http::Response, Error>> stream_chat_completions(
    std::shared_ptr<const AppState> state, ChatCompletionRequest request, std::optional<std::string> authorization,
    bool skip_intent_classification);

}  // namespace quorvel
