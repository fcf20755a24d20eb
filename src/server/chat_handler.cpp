#include "server/chat_handler.h"

namespace quorvel {

// Placeholder until the handler lands: the route exists and answers 501.
boost::asio::awaitable<http::Response> chat_completions_route(std::shared_ptr<const AppState>,
                                                              http::Request) {
  co_return http::Response::empty(501);
}

boost::asio::awaitable<Expected<http::Response, Error>> chat_completions_handler(
    std::shared_ptr<const AppState>, const http::Headers&, ChatCompletionRequest) {
  co_return http::Response::empty(501);
}

}  // namespace quorvel
