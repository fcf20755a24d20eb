// Streamed bodies and connection lifetime: the total limit on a long stream,
// bounded buffering for a slow consumer, abandoning a body, the idle close.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "client/client_harness.h"
#include "client/loopback_server.h"

namespace quorvel::test {
namespace {

namespace asio = boost::asio;

class ClientStreamTest : public ClientHarness {};
INSTANTIATE_TEST_SUITE_P(Roads, ClientStreamTest, ::testing::Values(Road::Direct, Road::Curl), road_name);

// A chunked stream of `count` events, `gap` apart; counts what it wrote.
asio::awaitable<void> serve_event_stream(ServerConnection& connection, LoopbackServer& server, int count,
                                         std::chrono::milliseconds gap, std::size_t event_size) {
  if (!co_await connection.read_request()) co_return;
  if (!co_await connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n")) {
    co_return;
  }
  const std::string event = "data: " + std::string(event_size, 'x') + "\n\n";
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", event.size(), event);
  for (int i = 0; i < count; ++i) {
    if (!co_await connection.write(chunk)) co_return;
    server.count_written(event.size());
    if (gap.count() > 0) co_await connection.pause(gap);
  }
  co_await connection.write("0\r\n\r\n");
  co_await connection.wait_for_close();
}

struct StreamServer {
  StreamServer(int count, std::chrono::milliseconds gap, std::size_t event_size = 32)
      : server([this, count, gap, event_size](ServerConnection& connection) {
          return serve_event_stream(connection, server, count, gap, event_size);
        }) {}
  LoopbackServer server;
};

TEST_P(ClientStreamTest, ChunksArriveAsSentUntilTheEnd) {
  StreamServer upstream(20, std::chrono::milliseconds(0));
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    auto response = co_await send_or_fail(*client, get(upstream.server.url("/stream")));
    if (!response) co_return;
    std::string all;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) {
        ADD_FAILURE() << chunk.error().debug();
        co_return;
      }
      if (!chunk->has_value()) break;
      EXPECT_FALSE((*chunk)->empty());
      all += **chunk;
    }
    EXPECT_EQ(all.size(), 20u * 40u);
    // The end is sticky.
    auto again = co_await response->next_chunk();
    EXPECT_TRUE(again && !again->has_value());
  });
}

TEST_P(ClientStreamTest, TotalLimitCutsALongStream) {
  StreamServer upstream(500, std::chrono::milliseconds(10));
  auto client = make_client(quick_settings(std::chrono::milliseconds(400)));
  run([&]() -> asio::awaitable<void> {
    auto response = co_await send_or_fail(*client, get(upstream.server.url("/stream")));
    if (!response) co_return;
    int chunks = 0;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) {
        EXPECT_TRUE(chunk.error().timeout) << chunk.error().debug();
        EXPECT_EQ(chunk.error().message.rfind("response body from http://127.0.0.1:", 0), 0u)
            << chunk.error().message;
        break;
      }
      if (!chunk->has_value()) {
        ADD_FAILURE() << "the stream ended instead of being cut";
        break;
      }
      ++chunks;
    }
    EXPECT_GT(chunks, 0);
  });
}

TEST_P(ClientStreamTest, SlowConsumerKeepsBufferingBounded) {
  constexpr int kEvents = 64 * 1024;  // 64 Ki events of 1 KiB: 64 MiB in all
  StreamServer upstream(kEvents, std::chrono::milliseconds(0), 1024 - 8);
  auto client = make_client();
  std::size_t most_buffered = 0;
  std::size_t consumed = 0;
  run([&]() -> asio::awaitable<void> {
    auto response = co_await send_or_fail(*client, get(upstream.server.url("/stream")));
    if (!response) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 100; ++i) {
      auto chunk = co_await response->next_chunk();
      if (!chunk || !chunk->has_value()) {
        ADD_FAILURE() << "the stream ended early";
        co_return;
      }
      consumed += (*chunk)->size();
      // A slow reader: the producer keeps going meanwhile.
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      most_buffered = std::max(most_buffered, response->buffered_bytes());
    }
  });
  // libcurl's road: its queue limit plus one read of libcurl at most. The
  // direct road reads only when asked, so at most one read is held.
  EXPECT_LE(most_buffered, 64u * 1024 + 16 * 1024);
  if (GetParam() == Road::Curl) {
    EXPECT_GT(most_buffered, 0u);
  }
  // The server was held back by the paused transfer, not drained into memory.
  EXPECT_LT(upstream.server.written(), consumed + 32u * 1024 * 1024);
  // Dropping the response hangs up.
  EXPECT_TRUE(run_until([&] { return upstream.server.finished() == 1; }));
}

TEST_P(ClientStreamTest, DroppingAStreamedBodyClosesTheConnection) {
  StreamServer upstream(1000, std::chrono::milliseconds(5));
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    auto response = co_await send_or_fail(*client, get(upstream.server.url("/stream")));
    if (!response) co_return;
    auto chunk = co_await response->next_chunk();
    EXPECT_TRUE(chunk && chunk->has_value());
  });  // the Response dies with the coroutine
  EXPECT_TRUE(run_until([&] { return upstream.server.finished() == 1; }));
  EXPECT_LT(upstream.server.written(), 1000u * 40);
}

TEST_P(ClientStreamTest, IdlePooledConnectionsAreClosed) {
  LoopbackServer upstream(answer_every_request(http_response(200, "OK", "pong")));
  auto client = make_client(quick_settings(std::chrono::seconds(10), std::chrono::seconds(5),
                                           std::chrono::milliseconds(200)));
  auto one_request = [&]() -> asio::awaitable<void> {
    auto response = co_await send_or_fail(*client, get(upstream.url("/")));
    if (!response) co_return;
    auto body = co_await response->read_all();
    EXPECT_TRUE(body && *body == "pong");
  };
  run(one_request);
  EXPECT_EQ(upstream.finished(), 0);
  // Nothing else is pending: the idle timer is the io_context's last work,
  // so run() returns once the connection is closed.
  io().restart();
  io().run_for(std::chrono::seconds(5));
  EXPECT_TRUE(run_until([&] { return upstream.finished() == 1; }));

  // The pool notices the closed connection and opens a new one.
  run(one_request);
  EXPECT_EQ(upstream.accepted(), 2);
}

TEST_P(ClientStreamTest, DestroyingTheClientFailsTransfersInFlight) {
  StreamServer upstream(1000, std::chrono::milliseconds(5));
  auto client = make_client();
  std::optional<client::Response> response;
  run([&]() -> asio::awaitable<void> {
    auto sent = co_await send_or_fail(*client, get(upstream.server.url("/stream")));
    if (!sent) co_return;
    response.emplace(std::move(sent).value());
  });
  ASSERT_TRUE(response);
  run([&]() -> asio::awaitable<void> {
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) {
        EXPECT_NE(chunk.error().message.find("shut down"), std::string::npos) << chunk.error().message;
        co_return;
      }
      if (!chunk->has_value()) {
        ADD_FAILURE() << "the stream ended normally";
        co_return;
      }
      client.reset();
    }
  });
}

}  // namespace
}  // namespace quorvel::test
