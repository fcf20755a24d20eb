// Streamed answers on both protocols: each chunk reaches the client before
// the next one exists, a slow client holds the producer back, and a client
// that leaves gets the producer destroyed.

#include <gtest/gtest.h>

#include <thread>

#include "curl_client.h"
#include "raw_client.h"
#include "support/child_process.h"
#include "test_server.h"

namespace quorvel::test {
namespace {

class StreamingTest : public ::testing::TestWithParam<Protocol> {
 protected:
  std::vector<std::string> curl_stream_args(std::string_view path) {
    return {"curl", "-sS", "-N", "--max-time", "20",
            GetParam() == Protocol::Http1 ? "--http1.1" : "--http2-prior-knowledge", server_.url(path)};
  }

  TestServer server_;
};

TEST_P(StreamingTest, EachChunkArrivesBeforeTheNextIsProduced) {
  ChildProcess client(curl_stream_args("/stream"));
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    const std::string chunk = "data: event " + std::to_string(i) + "\n\n";
    server_.send_chunk(chunk);
    expected += chunk;
    // The next chunk is only handed over once the client shows this one.
    ASSERT_TRUE(client.wait_for_stdout(chunk, 10s)) << "chunk " << i << " held back; got: " << client.out();
  }
  server_.send_chunk("");  // end of body
  EXPECT_EQ(client.wait_for_exit(10s), 0) << client.err();
  EXPECT_EQ(client.out(), expected);
  EXPECT_TRUE(server_.log().wait_destroyed(1, 10s));
}

TEST_P(StreamingTest, ClientLeavingDestroysTheWaitingProducer) {
  ChildProcess client(curl_stream_args("/stream"));
  server_.send_chunk("first\n");
  ASSERT_TRUE(client.wait_for_stdout("first\n", 10s));
  // The producer now waits for a chunk that never comes; only the client's
  // disconnect can end it.
  client.kill();
  EXPECT_TRUE(server_.log().wait_destroyed(1, 10s)) << "producer not destroyed after the client left";
}

TEST_P(StreamingTest, FailedStreamIsCutOff) {
  const CurlResult result = curl(GetParam(), {server_.url("/fail-stream")});
  EXPECT_NE(result.exit_code, 0) << "an aborted body must not look complete";
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamingTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// Polls `value` until it stops changing (or 10 s pass); the settled value.
std::size_t settled(const std::atomic<std::size_t>& value) {
  std::size_t last = value.load();
  int quiet = 0;
  for (int i = 0; i < 500 && quiet < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = value.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

TEST(StreamingBackpressure, SlowHttp1ClientHoldsTheProducerBack) {
  TestServer server;
  {
    RawClient client(server.port(), /*receive_buffer=*/16 * 1024);
    ASSERT_TRUE(client.send("GET /flood-stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The client reads nothing: the producer may fill the socket buffers, no more.
    const std::size_t produced = settled(server.log().flood_bytes);
    EXPECT_GT(produced, 0u);
    EXPECT_LT(produced, 32u * 1024 * 1024) << "the session buffers without bound";
  }
  EXPECT_TRUE(server.log().wait_destroyed(1, 10s));
}

TEST(StreamingBackpressure, Http2FlowControlWindowHoldsTheProducerBack) {
  TestServer server;
  RawClient client(server.port());
  // Open the connection window wide: only the stream's own window limits it.
  ASSERT_TRUE(client.send(h2::preface() + h2::window_update(0, 1 << 24) +
                          h2::request(1, "GET", "/flood-stream", true)));
  // Read everything the server may send inside the default 65,535-byte window.
  std::size_t data_bytes = 0;
  while (data_bytes < 65535) {
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value()) << "stream stalled at " << data_bytes;
    if (frame->type == h2::kData && frame->stream == 1) data_bytes += frame->payload.size();
  }
  EXPECT_EQ(data_bytes, 65535u);
  // With the window used up, one more request on the connection still gets
  // through while the producer stays held back.
  ASSERT_TRUE(client.send(h2::request(3, "GET", "/health", true)));
  bool answered = false;
  while (!answered) {
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->type == h2::kData && frame->stream == 1) << "DATA beyond the flow-control window";
    answered = frame->stream == 3 && (frame->flags & h2::kEndStream) != 0;
  }
  EXPECT_LE(server.log().flood_bytes.load(), 65535u + 2 * 16 * 1024);

  // Opening the window lets the stream go on.
  ASSERT_TRUE(client.send(h2::window_update(1, 1 << 20)));
  std::size_t more = 0;
  while (more < 100000) {
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value());
    if (frame->type == h2::kData && frame->stream == 1) more += frame->payload.size();
  }
  // Resetting the stream destroys the producer while the connection lives on.
  ASSERT_TRUE(client.send(h2::rst_stream(1, 0x8)));
  EXPECT_TRUE(server.log().wait_destroyed(1, 10s));
  ASSERT_TRUE(client.send(h2::request(5, "GET", "/health", true)));
  bool health = false;
  while (!health) {
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value());
    health = frame->stream == 5 && (frame->flags & h2::kEndStream) != 0;
  }
}

TEST(StreamingReset, Http2ResetOfAWaitingStreamDestroysItsProducer) {
  TestServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.send(h2::preface() + h2::request(1, "GET", "/stream", true)));
  server.send_chunk("one");
  bool got = false;
  while (!got) {
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value());
    got = frame->type == h2::kData && frame->stream == 1;
  }
  ASSERT_TRUE(client.send(h2::rst_stream(1, 0x8)));  // CANCEL
  EXPECT_TRUE(server.log().wait_destroyed(1, 10s));
}

}  // namespace
}  // namespace quorvel::test
