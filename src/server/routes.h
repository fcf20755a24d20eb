#pragma once
// The gateway's route table with its CORS policy. Every handler shares the
// one state behind `state`; "/health" needs none.

#include <memory>

namespace quorvel {

struct AppState;

namespace http {
class Router;
}

// "/v1/chat/completions", "/v1/models", "/health", "/stats" (any method),
// "/ollama/ps", "/ollama/tags" (GET), "/ollama/show" (POST), in this order.
std::shared_ptr<const http::Router> build_router(std::shared_ptr<const AppState> state);

}  // namespace quorvel
