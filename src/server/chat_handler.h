#pragma once
// The "/v1/chat/completions" endpoint: body reading, authentication, counting,
// routing and dispatch to one forwarding path.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "error/error.h"
#include "error/expected.h"
#include "http/message.h"
#include "types/chat_request.h"

namespace quorvel {

struct AppState;

// The route: reads the JSON body (415/413/400/422 plain-text rejections come
// from here, before the handler runs), then calls chat_completions_handler and
// turns an Error into its JSON answer.
boost::asio::awaitable<http::Response> chat_completions_route(std::shared_ptr<const AppState> state,
                                                              http::Request request);

boost::asio::awaitable<Expected<http::Response, Error>> chat_completions_handler(
    std::shared_ptr<const AppState> state, const http::Headers& headers, ChatCompletionRequest request);

}  // namespace quorvel
