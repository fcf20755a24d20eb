#include "server/stream_forwarding.h"

namespace quorvel {

// Streaming is not built yet: answer 501 with a JSON body that says so,
// rather than a 502 that would blame the upstream.
boost::asio::awaitable<Expected<http::Response, Error>> stream_chat_completions(
    std::shared_ptr<const AppState>, ChatCompletionRequest, std::optional<std::string>, bool) {
  co_return http::Response::json(
      501, R"({"error":{"code":"NOT_IMPLEMENTED","message":"Streaming responses are not available yet"}})");
}

}  // namespace quorvel
