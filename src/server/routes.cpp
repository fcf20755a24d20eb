#include "server/routes.h"

#include <utility>

#include "http/router.h"
#include "server/app_state.h"
#include "server/chat_handler.h"
#include "server/stats_endpoints.h"

namespace quorvel {

namespace {

using http::MethodFilter;

// Routes whose handlers are not written yet: the table, methods and CORS are
// final, the answer is 501 until they land.
boost::asio::awaitable<http::Response> not_implemented(http::Request /*request*/) {
  co_return http::Response::empty(501);
}

}  // namespace

std::shared_ptr<const http::Router> build_router(std::shared_ptr<const AppState> state) {
  auto router = std::make_shared<http::Router>();
  router->add("/v1/chat/completions", MethodFilter::Any, [state](http::Request request) {
    return chat_completions_route(state, std::move(request));
  });
  router->add("/v1/models", MethodFilter::Any, not_implemented);
  router->add("/health", MethodFilter::Any, health_handler);
  router->add("/stats", MethodFilter::Any,
              [state](http::Request request) { return stats_handler(state, std::move(request)); });
  router->add("/ollama/ps", MethodFilter::Get, not_implemented);
  router->add("/ollama/tags", MethodFilter::Get, not_implemented);
  router->add("/ollama/show", MethodFilter::Post, not_implemented);
  return router;
}

}  // namespace quorvel
