// The route table through the router itself, without a socket.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/router.h"
#include "server/routes.h"
#include "server/server.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;

// Each test gets a fresh Server. Its state is cloned into a shared const AppState and the router
// is built over that clone, so counters read through state_ are the ones the routes update. Bind
// port 0 plus one key profile is all Server::create needs here.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.server.bind = "127.0.0.1:0";
    // With a profile configured, a request without a key is not admitted.
    config.api_key_profiles.push_back(ApiKeyProfile{.name = "team", .key = "k", .chain = {}});
    auto server = Server::create(io_, std::move(config));
    ASSERT_TRUE(server.has_value()) << server.error().display();
    server_.emplace(std::move(server).value());
    state_ = std::make_shared<const AppState>(server_->state().clone());
    router_ = build_router(state_);
  }

  // path is target cut at the first '?'. With no '?', find returns npos and substr keeps the whole
  // target, so "/stats?pretty=1" routes as "/stats".
  http::Response dispatch(std::string method, std::string target, http::Headers headers = {}) {
    http::Request request;
    request.method = std::move(method);
    request.target = target;
    request.path = target.substr(0, target.find('?'));
    request.headers = std::move(headers);
    auto future = asio::co_spawn(io_, router_->dispatch(std::move(request)), asio::use_future);
    // restart is needed because run_for leaves the io_context stopped once it runs out of work.
    // Without it, every dispatch after the first would run nothing. The ten seconds bound a
    // handler that never finishes.
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    return future.get();
  }

  asio::io_context io_;
  std::optional<Server> server_;
  std::shared_ptr<const AppState> state_;
  std::shared_ptr<const http::Router> router_;
};

struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;
};

TEST_F(RoutesTest, MethodsAndPathsOfTheTable) {
  // Status depends on path and method. /health and /stats answer any method. The other known paths
  // answer 501 to their own method and 405 to any other. Paths match exactly, including case and a
  // trailing slash, and anything else gets 404.
  const RouteCase cases[] = {
      {"GET", "/health", 200},          {"DELETE", "/health", 200},       {"GET", "/stats", 200},
      {"PUT", "/stats", 200},           {"GET", "/stats?pretty=1", 200},  {"GET", "/v1/models", 501},
      {"POST", "/v1/models", 501},      {"GET", "/ollama/ps", 501},       {"POST", "/ollama/ps", 405},
      {"GET", "/ollama/tags", 501},     {"PUT", "/ollama/tags", 405},     {"POST", "/ollama/show", 501},
      {"GET", "/ollama/show", 405},     {"GET", "/", 404},                {"GET", "/health/", 404},
      {"GET", "/v1/chat", 404},         {"GET", "/HEALTH", 404},          {"POST", "/ollama", 404},
  };
  for (const RouteCase& c : cases) {
    const http::Response response = dispatch(c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << ' ' << c.target;
    // Every answer, the router's own 404 and 405 included, must carry the permissive origin
    // header.
    const std::string* origin = response.headers.first("access-control-allow-origin");
    ASSERT_NE(origin, nullptr) << c.method << ' ' << c.target;
    EXPECT_EQ(*origin, "*");
  }
}

// Any method reaches the chat route; whatever it answers, it is not the
// router's 404 or 405.
TEST_F(RoutesTest, ChatRouteTakesEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT"}) {
    const http::Response response = dispatch(method, "/v1/chat/completions");
    EXPECT_NE(response.status, 404U) << method;
    EXPECT_NE(response.status, 405U) << method;
  }
}

TEST_F(RoutesTest, PreflightIsAnsweredBeforeAnyHandler) {
  for (const char* target : {"/v1/chat/completions", "/nowhere", "/ollama/show"}) {
    const http::Response response =
        dispatch("OPTIONS", target, {{"origin", "http://example.test"}, {"access-control-request-method", "POST"}});
    // OPTIONS with the preflight headers gets an empty 200 for any path, including unknown and
    // method-restricted ones.
    EXPECT_EQ(response.status, 200U) << target;
    EXPECT_TRUE(response.body.empty());
    const std::string* methods = response.headers.first("access-control-allow-methods");
    ASSERT_NE(methods, nullptr);
    EXPECT_EQ(*methods, "GET,POST,OPTIONS");
  }
  // Preflights never reach a handler, so the shared request counter stays at zero.
  EXPECT_EQ(state_->requests_processed->get(), 0U);
}

TEST_F(RoutesTest, StatsAnswerIsJson) {
  const http::Response response = dispatch("GET", "/stats");
  const std::string* type = response.headers.first("content-type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "application/json");
  // Only the start of the body is checked, which fixes image_pipeline_enabled as the first key and
  // an object as llm's value.
  EXPECT_TRUE(response.body.starts_with(R"({"image_pipeline_enabled":true,"llm":{)")) << response.body;
}

}  // namespace
}  // namespace quorvel
