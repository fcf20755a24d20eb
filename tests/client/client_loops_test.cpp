// A client built over several event loops: a request goes through the share
// of the client that belongs to its caller's loop, so it never needs another
// loop's thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "client/client_harness.h"
#include "client/loopback_server.h"

namespace quorvel::test {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// Sends one request from `caller` and runs only the loops in `running` (each
// on its own thread) until it is answered or `limit` passes. Loops of the
// client that are not running never make progress.
bool answered_from(client::HttpClient& client, const LoopbackServer& upstream, asio::io_context& caller,
                   std::span<asio::io_context* const> running,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::atomic<bool> done{false};
  bool answered = false;
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        auto response = co_await client.send(post(upstream.url("/"), "{}"));
        if (response) {
          auto body = co_await response->read_all();
          answered = body && *body == "pong";
        }
        done = true;
      },
      asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::jthread> threads;
  for (asio::io_context* io : running) {
    work.push_back(asio::make_work_guard(*io));
    threads.emplace_back([io] { io->run(); });
  }
  for (const auto deadline = steady_clock::now() + limit; !done && steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  work.clear();
  for (asio::io_context* io : running) io->stop();
  threads.clear();
  return done && answered;
}

TEST(ClientLoopsTest, EachCallerUsesItsOwnLoop) {
  LoopbackServer upstream(answer_every_request(http_response(200, "OK", "pong")));
  for (int caller : {0, 1}) {
    SCOPED_TRACE(caller);
    asio::io_context first;
    asio::io_context second;
    asio::io_context* const loops[] = {&first, &second};
    auto client = client::HttpClient::create(std::span<asio::io_context* const>(loops), {});
    ASSERT_TRUE(client);
    // Only the caller's loop runs: the request cannot have gone anywhere else.
    asio::io_context* const running[] = {loops[caller]};
    EXPECT_TRUE(answered_from(**client, upstream, *loops[caller], running));
  }
}

TEST(ClientLoopsTest, CallerOnAnotherLoopUsesTheFirst) {
  LoopbackServer upstream(answer_every_request(http_response(200, "OK", "pong")));
  asio::io_context elsewhere;  // outlives the others: their handlers may point at it
  asio::io_context first;
  asio::io_context second;
  asio::io_context* const loops[] = {&first, &second};
  auto client = client::HttpClient::create(std::span<asio::io_context* const>(loops), {});
  ASSERT_TRUE(client);
  asio::io_context* const running[] = {&elsewhere, &first};
  EXPECT_TRUE(answered_from(**client, upstream, elsewhere, running));
}

TEST(ClientLoopsTest, NoLoopIsAnError) {
  EXPECT_FALSE(client::HttpClient::create(std::span<asio::io_context* const>(), {}));
}

}  // namespace
}  // namespace quorvel::test
