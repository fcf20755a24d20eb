// A listener over several event loops: connections are handed to the loops in
// turn, and a connection stays on the loop it was given.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/router.h"
#include "raw_client.h"

namespace quorvel::test {
namespace {

namespace asio = boost::asio;
using http::MethodFilter;
using http::Request;
using http::Response;

// Two loops, one thread each; "/loop" answers with the index of the loop its
// handler runs on.
class TwoLoopServer {
 public:
  TwoLoopServer() {
    auto router = std::make_shared<http::Router>();
    router->add("/loop", MethodFilter::Any, [this](Request) -> asio::awaitable<Response> {
      const auto executor = co_await asio::this_coro::executor;
      const asio::execution_context* context = &asio::query(executor, asio::execution::context);
      co_return Response::plain_text(200, context == loops_[0] ? "0" : context == loops_[1] ? "1" : "?");
    });
    auto bound = http::Listener::bind(std::span<asio::io_context* const>(loops_),
                                      {asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error("bind: " + bound.error().message);
    listener_ = std::move(bound).value();
    port_ = listener_->local_endpoint().port();
    asio::co_spawn(first_, listener_->serve(std::move(router)), [](std::exception_ptr, IoError) {});
    for (asio::io_context* loop : loops_) {
      work_.push_back(asio::make_work_guard(*loop));
      threads_.emplace_back([loop] { loop->run(); });
    }
  }
  ~TwoLoopServer() {
    work_.clear();
    for (asio::io_context* loop : loops_) loop->stop();
    threads_.clear();
  }

  std::uint16_t port() const { return port_; }

 private:
  asio::io_context first_{1};
  asio::io_context second_{1};
  asio::io_context* const loops_[2] = {&first_, &second_};
  std::unique_ptr<http::Listener> listener_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::jthread> threads_;
  std::uint16_t port_ = 0;
};

constexpr std::string_view kRequest = "GET /loop HTTP/1.1\r\nhost: x\r\n\r\n";

std::string loop_of_next_answer(RawClient& client) {
  if (!client.send(kRequest)) return "send failed";
  auto response = client.next_response();
  return response ? response->body : "no answer";
}

TEST(ListenerTest, ConnectionsTakeTheLoopsInTurnAndStayOnTheirs) {
  TwoLoopServer server;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> loops;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    // One request at a time: connection i is accepted before i + 1 connects.
    loops.push_back(loop_of_next_answer(*clients.back()));
  }
  EXPECT_EQ(loops, (std::vector<std::string>{"0", "1", "0", "1"}));
  // Later requests on a kept-alive connection run where its first one did.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(loop_of_next_answer(*clients[i]), loops[i]);
  }
}

}  // namespace
}  // namespace quorvel::test
