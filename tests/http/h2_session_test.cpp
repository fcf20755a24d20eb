// Cleartext HTTP/2 on the real listener: concurrent streams (nghttp,
// h2load), uploads under flow control, early 413, and hostile input.

#include <gtest/gtest.h>

#include <regex>

#include "curl_client.h"
#include "http/message.h"
#include "raw_client.h"
#include "support/child_process.h"
#include "test_server.h"

namespace quorvel::test {
namespace {

// Fixture with one TestServer per test; raw HTTP/2 frames are written and read through RawClient
// and the h2 helpers.
class H2Test : public ::testing::Test {
 protected:
  // Reads frames until stream `stream` ends; its DATA and whether a HEADERS
  // frame with `status` came first.
  static std::string read_stream(RawClient& client, std::uint32_t stream, bool* saw_headers = nullptr) {
    std::string data;
    for (;;) {
      const auto frame = client.next_frame();
      if (!frame) {
        ADD_FAILURE() << "stream " << stream << " did not end";
        return data;
      }
      if (frame->stream != stream) continue;
      if (frame->type == h2::kHeaders && saw_headers) *saw_headers = true;
      if (frame->type == h2::kData) data += frame->payload;
      if (frame->type == h2::kRstStream) return data;
      if ((frame->type == h2::kData || frame->type == h2::kHeaders) && (frame->flags & h2::kEndStream)) return data;
    }
  }

  void expect_server_alive() {
    // curl over h2c on a new connection, separate from any connection the test broke.
    const CurlResult result = curl(Protocol::Http2, {server_.url("/health")});
    EXPECT_EQ(result.status, 200u) << result.err;
  }

  TestServer server_;
};

TEST_F(H2Test, StreamsRunConcurrentlyOnOneConnection) {
  // /wait answers only after /release ran: on one connection this finishes
  // only if the second stream is served while the first one waits.
  const CommandResult result =
      run_command({"nghttp", "-n", "-s", "-t", "15", server_.url("/wait"), server_.url("/release")});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("/wait"), std::string::npos) << result.out;
}

TEST_F(H2Test, ManyConcurrentStreamsWithH2load) {
  // 2000 requests over 4 connections with up to 32 streams each; the server's own counter must
  // also reach 2000, so no request was lost or counted twice.
  const CommandResult result =
      run_command({"h2load", "-n", "2000", "-c", "4", "-m", "32", "-T", "20", server_.url("/health")}, 60s);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("2000 total, 2000 started, 2000 done, 2000 succeeded"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("2000 2xx"), std::string::npos) << result.out;
  EXPECT_EQ(server_.log().health_calls, 2000);
}

TEST_F(H2Test, UploadsOnManyStreamsUnderFlowControl) {
  // 1 MiB per stream, 8 streams at a time: far past the default windows.
  const TempFile body(std::string(1 << 20, 'u'));
  // -d uploads the file's contents as each request body.
  const CommandResult result = run_command(
      {"h2load", "-n", "32", "-c", "2", "-m", "8", "-T", "20", "-d", body.path(), server_.url("/echo")}, 60s);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("32 total, 32 started, 32 done, 32 succeeded"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("32 2xx"), std::string::npos) << result.out;
}

TEST_F(H2Test, Http1LoadOnTheSamePortWithH2load) {
  // --h1 makes h2load speak HTTP/1.1, showing both protocols share the listener.
  const CommandResult result = run_command(
      {"h2load", "--h1", "-n", "1000", "-c", "4", "-m", "4", "-T", "20", server_.url("/health")}, 60s);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("1000 succeeded"), std::string::npos) << result.out;
}

TEST_F(H2Test, RequestHeadersAndAuthorityReachTheHandler) {
  RawClient client(server_.port());
  // Stream 1 with END_STREAM and no body; HTTP/2 sends no Host header, so the host line the
  // handler echoes comes from the request's authority.
  ASSERT_TRUE(client.send(h2::preface() + h2::request(1, "GET", "/headers?q=1", true,
                                                      {{"x-repeated", "one"}, {"x-repeated", "two"}})));
  const std::string body = read_stream(client, 1);
  EXPECT_NE(body.find("GET /headers?q=1 /headers\n"), std::string::npos) << body;
  EXPECT_NE(body.find("host: 127.0.0.1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("first x-repeated: one\n"), std::string::npos) << body;
}

TEST_F(H2Test, OversizedBodyIsAnsweredEarlyAndTheConnectionStaysUsable) {
  RawClient client(server_.port());
  // Widens the server's connection-level send window by 1 << 24 bytes up front, so its answer is
  // not held back by flow control.
  ASSERT_TRUE(client.send(h2::preface() + h2::window_update(0, 1 << 24) +
                          h2::request(1, "POST", "/json", false, {{"content-type", "application/json"}})));
  // Send past the limit inside the server's windows, as WINDOW_UPDATEs come.
  const std::string piece(16384, 'x');
  std::size_t sent = 0;
  // Both windows start at 65535, the HTTP/2 default, and each 16384-byte DATA frame uses up that
  // much of both.
  std::size_t window = 65535;
  std::size_t connection_window = 65535;
  bool answered = false;
  std::string answer;
  while (!answered) {
    // Sends only while both windows hold a whole piece and until just past the limit, then blocks
    // on the next frame: a WINDOW_UPDATE that reopens a window, or the answer.
    while (sent <= http::kMaxBodyBytes && window >= piece.size() && connection_window >= piece.size()) {
      ASSERT_TRUE(client.send(h2::frame(h2::kData, 0, 1, piece)));
      sent += piece.size();
      window -= piece.size();
      connection_window -= piece.size();
    }
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value()) << "no answer after " << sent << " bytes";
    if (frame->type == h2::kWindowUpdate) {
      const auto& p = frame->payload;
      // The 31-bit increment is the first four payload bytes, big-endian, with the reserved top
      // bit masked off.
      const std::size_t increment = ((std::size_t(std::uint8_t(p[0])) & 0x7F) << 24) |
                                    (std::size_t(std::uint8_t(p[1])) << 16) |
                                    (std::size_t(std::uint8_t(p[2])) << 8) | std::uint8_t(p[3]);
      (frame->stream == 0 ? connection_window : window) += increment;
    }
    if (frame->stream == 1 && frame->type == h2::kData) answer += frame->payload;
    if (frame->stream == 1 && (frame->flags & h2::kEndStream)) answered = true;
  }
  EXPECT_GT(sent, http::kMaxBodyBytes);
  EXPECT_EQ(answer, "Failed to buffer the request body: length limit exceeded");
  // The server then resets the request side, and the connection serves on.
  ASSERT_TRUE(client.send(h2::request(3, "GET", "/health", true)));
  EXPECT_EQ(read_stream(client, 3), kHealthBody);
}

TEST_F(H2Test, FailedStreamIsResetAndTheConnectionServesOn) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(h2::preface() + h2::request(1, "GET", "/fail-stream", true)));
  bool reset = false;
  while (!reset) {
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value());
    // The stream must end by RST_STREAM; END_STREAM on stream 1 would mean the failure was passed
    // off as a complete body.
    ASSERT_FALSE(frame->stream == 1 && (frame->flags & h2::kEndStream)) << "a failed body ended normally";
    reset = frame->stream == 1 && frame->type == h2::kRstStream;
  }
  ASSERT_TRUE(client.send(h2::request(3, "GET", "/health", true)));
  EXPECT_EQ(read_stream(client, 3), kHealthBody);
}

TEST_F(H2Test, HeadAndEmptyAnswers) {
  RawClient client(server_.port());
  // Neither answer carries DATA; for HEAD the HEADERS frame must still arrive.
  ASSERT_TRUE(client.send(h2::preface() + h2::request(1, "HEAD", "/health", true) +
                          h2::request(3, "OPTIONS", "/anything", true)));
  bool headers = false;
  EXPECT_EQ(read_stream(client, 1, &headers), "");
  EXPECT_TRUE(headers);
  EXPECT_EQ(read_stream(client, 3), "");
}

TEST_F(H2Test, HeaderBlockOverTheLimitGets431) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(h2::preface() +
                          h2::request(1, "GET", "/health", true, {{"x-big", std::string(9000, 'h')}})));
  for (;;) {
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value());
    if (frame->stream == 1 && frame->type == h2::kHeaders) {
      // ":status: 431" as nghttp2 encodes it: a literal (no 431 in the static table).
      EXPECT_NE(frame->payload.find("431"), std::string::npos);
      break;
    }
  }
  expect_server_alive();
}

struct HostileCase {
  const char* name;
  std::string bytes;
};

TEST_F(H2Test, HostileInputEndsTheConnectionWithGoaway) {
  // Each case is a protocol error on a fresh connection, which the server must answer with GOAWAY
  // and a close.
  const HostileCase cases[] = {
      {"garbage after the preface", h2::preface() + std::string(64, '\xff')},
      {"frame on stream 0 that needs a stream", h2::preface() + h2::frame(h2::kHeaders, h2::kEndHeaders, 0, "x")},
      {"even stream id from a client", h2::preface() + h2::request(2, "GET", "/health", true)},
      {"broken header compression", h2::preface() + h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1,
                                                              "\xff\xff\xff\xff\xff")},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.bytes));
    bool goaway = false;
    while (auto frame = client.next_frame()) goaway = goaway || frame->type == h2::kGoaway;
    EXPECT_TRUE(goaway);
    EXPECT_TRUE(client.closed());
    expect_server_alive();
  }
}

TEST_F(H2Test, PingFloodFromAClientThatDoesNotReadIsCutOff) {
  // A 4096-byte receive buffer makes the PING answers back up quickly, since this client never
  // reads.
  RawClient client(server_.port(), /*receive_buffer=*/4096);
  ASSERT_TRUE(client.send(h2::preface()));
  const std::string ping = h2::frame(h2::kPing, 0, 0, "12345678");
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += ping;
  // The server must drop the connection instead of queueing answers without
  // bound: sending fails once it has.
  bool cut_off = false;
  // Up to 2000 batches of 1000 PINGs; send returning false means the server has closed the
  // connection.
  for (int i = 0; i < 2000 && !cut_off; ++i) cut_off = !client.send(batch);
  EXPECT_TRUE(cut_off);
  expect_server_alive();
}

TEST_F(H2Test, ManyResetStreamsLeaveTheServerServing) {
  RawClient client(server_.port());
  std::string burst = h2::preface();
  for (std::uint32_t id = 1; id < 400; id += 2) {
    // Each request is cancelled by RST_STREAM right after it is opened; ids are odd, 1 to 399, as
    // client streams must be.
    burst += h2::request(id, "GET", "/delay", true) + h2::rst_stream(id, 0x8);
  }
  ASSERT_TRUE(client.send(burst));
  // 401 is the next odd id after the burst.
  ASSERT_TRUE(client.send(h2::request(401, "GET", "/health", true)));
  // Either served or refused with GOAWAY, never hung or crashed.
  for (;;) {
    const auto frame = client.next_frame();
    // A missing frame also ends the loop; expect_server_alive then decides whether the server is
    // still serving.
    if (!frame || frame->type == h2::kGoaway) break;
    if (frame->stream == 401 && (frame->flags & h2::kEndStream)) break;
  }
  expect_server_alive();
}

}  // namespace
}  // namespace quorvel::test
