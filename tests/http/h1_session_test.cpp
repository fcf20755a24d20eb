// HTTP/1.1 on the real listener, driven by raw sockets and curl: keep-alive,
// pipelining, 100-continue, chunked bodies, the body limit and bad input.

#include <gtest/gtest.h>

#include <thread>

#include "curl_client.h"
#include "http/message.h"
#include "raw_client.h"
#include "test_server.h"

namespace quorvel::test {
namespace {

// Extra header lines must each end in CRLF; the final CRLF closes the header block.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Content-Length is computed from the body, so the text can be concatenated with other requests to
// pipeline them.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Fixture owning one TestServer per test; tests reach it through server_.port() or server_.url().
class H1Test : public ::testing::Test {
 protected:
  // The server still answers on a fresh connection.
  void expect_server_alive() {
    // Used after a connection was made to fail, to show the failure stayed on that connection.
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(get("/health")));
    const auto response = client.next_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, kHealthBody);
  }

  TestServer server_;
};

TEST_F(H1Test, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient client(server_.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(post("/echo", "round " + std::to_string(i))));
    const auto response = client.next_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "round " + std::to_string(i));
    // On a persistent HTTP/1.1 connection the server sends no Connection header at all.
    EXPECT_EQ(response->header("connection"), nullptr);
  }
  EXPECT_FALSE(client.closed());
}

TEST_F(H1Test, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server_.port());
  // The slow one first: its answer must still come first.
  ASSERT_TRUE(client.send(get("/delay") + post("/echo", "second") + get("/health") + post("/echo", "fourth")));
  // Expected bodies in the order the requests were written: /delay answers "delayed" and /echo
  // returns its request body.
  const char* expected[] = {"delayed", "second", kHealthBody.data(), "fourth"};
  for (const char* body : expected) {
    const auto response = client.next_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, body);
  }
}

TEST_F(H1Test, HalfClosedPipelineIsServedToTheEnd) {
  RawClient client(server_.port());
  // The test only requires the echo answer to be among the bytes received before the server closes
  // the half-closed connection.
  ASSERT_TRUE(client.send(get("/health") + post("/echo", "hello") + get("/fail-stream") + "OPTIONS /x HTTP/1.1\r\n\r\n"));
  client.shutdown_write();
  EXPECT_TRUE(client.read_until_closed());
  EXPECT_NE(client.received().find("hello"), std::string::npos) << client.received();
}

// Three cases: an explicit close, HTTP/1.0 which closes by default, and HTTP/1.0 asking for
// keep-alive, which the server confirms and then serves a second request on.
TEST_F(H1Test, ConnectionCloseAndHttp10) {
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(get("/health", "Connection: close\r\n")));
    const auto response = client.next_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(*response->header("connection"), "close");
    // After a close answer the server must end the connection itself.
    EXPECT_TRUE(client.read_until_closed());
  }
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send("GET /health HTTP/1.0\r\n\r\n"));
    const auto response = client.next_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, kHealthBody);
    EXPECT_TRUE(client.read_until_closed());
  }
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto response = client.next_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(*response->header("connection"), "keep-alive");
    ASSERT_TRUE(client.send("GET /get-only HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    response = client.next_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "get");
  }
}

TEST_F(H1Test, HeadAnswersCarryTheLengthButNoBody) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n" + get("/get-only")));
  // head=true tells the reader not to expect the Content-Length bytes, since a HEAD answer carries
  // the length but no body.
  const auto head = client.next_response(10s, /*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(*head->header("content-length"), std::to_string(kHealthBody.size()));
  const auto next = client.next_response();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "get");  // nothing of the HEAD body slipped in between
}

TEST_F(H1Test, RequestHeadersReachTheHandlerLowerCased) {
  RawClient client(server_.port());
  // Two spellings of one name check that names are lower-cased and repeats kept in order; /headers
  // echoes method, target and path, each header, and the first x-repeated value.
  ASSERT_TRUE(client.send(get("/headers?q=1", "X-Repeated: one\r\nx-REPEATED: two\r\nUser-Agent: raw\r\n")));
  const auto response = client.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_NE(response->body.find("GET /headers?q=1 /headers\n"), std::string::npos);
  EXPECT_NE(response->body.find("x-repeated: one\nx-repeated: two\n"), std::string::npos);
  EXPECT_NE(response->body.find("user-agent: raw\n"), std::string::npos);
  EXPECT_NE(response->body.find("first x-repeated: one\n"), std::string::npos);
}

TEST_F(H1Test, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  RawClient client(server_.port());
  // The body is withheld: the server must send 100 Continue on the headers alone.
  ASSERT_TRUE(client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = client.next_response();
  ASSERT_TRUE(interim.has_value()) << "no 100 Continue before the body";
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(client.send("hello world"));
  const auto response = client.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "hello world");
}

TEST_F(H1Test, ExpectContinueWithAnOversizedLengthGets413Directly) {
  RawClient client(server_.port());
  // 3000000 bytes exceed the body limit, so the server refuses with 413 instead of inviting the
  // body, and then closes the connection.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\nExpect: 100-continue\r\n\r\n"));
  const auto response = client.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 413u);
  EXPECT_EQ(response->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(*response->header("connection"), "close");
  EXPECT_TRUE(client.read_until_closed());
}

TEST_F(H1Test, CurlWithExpectContinueDoesNotWaitForItsTimeout) {
  // 200 KiB body read from a file by curl; --expect100-timeout 15 is longer than --max-time 10, so
  // curl would fail if it had to wait for the timeout.
  const TempFile body(std::string(200 * 1024, 'b'));
  // Without our 100 Continue curl would wait the full 15 s before sending.
  const CurlResult result = curl(Protocol::Http1, {"-H", "Expect: 100-continue", "--expect100-timeout", "15",
                                                   "--max-time", "10", "--data-binary", body.data_arg(),
                                                   server_.url("/echo")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body.size(), 200u * 1024);
}

TEST_F(H1Test, ChunkedRequestBody) {
  RawClient client(server_.port());
  // Three chunks: "hello", a one-byte chunk holding a blank whose extension must be ignored, and
  // "world"; the zero chunk and empty trailer end the body, so the pipelined GET after it must
  // parse cleanly.
  ASSERT_TRUE(client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n" +
      get("/get-only")));
  auto response = client.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "hello world");
  response = client.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "get");
}

TEST_F(H1Test, BodyLimitIsExactly2MiB) {
  // Exactly http::kMaxBodyBytes is still accepted; the handler reports the length it read in
  // x-body-length.
  const std::string at_limit(http::kMaxBodyBytes, 'a');
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(post("/echo", at_limit)));
  auto response = client.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(*response->header("x-body-length"), std::to_string(http::kMaxBodyBytes));

  // One byte more, sent whole (no Expect): 413, then the connection closes
  // after the client could read the answer.
  ASSERT_TRUE(client.send(post("/echo", at_limit + "a")));
  response = client.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 413u);
  EXPECT_EQ(response->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(client.read_until_closed());
}

TEST_F(H1Test, EndlessChunkedBodyIsCutAtTheLimit) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Keep sending past the limit from another thread; the server answers
  // without waiting for an end that never comes.
  std::thread sender([&client] {
    // Each chunk is 0x10000 bytes (hex size line "10000"); 64 of them are 4 MiB, twice the 2 MiB
    // limit.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    for (int i = 0; i < 64; ++i) {
      // send fails once the server has closed, which ends the loop early.
      if (!client.send(chunk)) break;
    }
  });
  // Waits up to 20 s, as the answer comes while the sender may still be writing.
  const auto response = client.next_response(20s);
  // Joined before any ASSERT can return, so the thread never outlives the client it captures by
  // reference and the std::thread is not destroyed while joinable.
  sender.join();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 413u);
  EXPECT_TRUE(client.read_until_closed(20s));
  expect_server_alive();
}

TEST_F(H1Test, BodyThatStopsEarlyIsA400ReceiveFailure) {
  // Announce more than is sent, then half-close.
  RawClient short_body(server_.port());
  // Content-Length 10 announces more than the 4 bytes sent; the half-close then makes the body end
  // early.
  ASSERT_TRUE(short_body.send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                              "Content-Length: 10\r\n\r\n{\"a\""));
  short_body.shutdown_write();
  const auto response = short_body.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 400u);
  // rfind at 0 checks that the body starts with the prefix; the reason text after it is left open.
  EXPECT_EQ(response->body.rfind("Failed to buffer the request body: ", 0), 0u) << response->body;
}

TEST_F(H1Test, BadChunkEncodingIsA400ReceiveFailure) {
  RawClient client(server_.port());
  // "zz" is not a hex chunk size.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"));
  const auto response = client.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 400u);
  EXPECT_EQ(response->body.rfind("Failed to buffer the request body: ", 0), 0u) << response->body;
  EXPECT_TRUE(client.read_until_closed());
}

struct BadInputCase {
  const char* name;
  std::string bytes;
  unsigned status;  // 0: the server just closes
};

TEST_F(H1Test, BadInputEndsOnlyThatConnection) {
  // Each case runs on its own connection; an answered case must say Connection: close and carry
  // the CORS header, while the half-sent request gets no bytes at all, only a close after the
  // client half-closes.
  const BadInputCase cases[] = {
      {"garbage", "\x16\x03\x01\x02\x00 garbage\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\nHost: t\r\n\r\n", 400},
      {"bad content-length", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"two content-lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"header block over 8 KiB", "GET /health HTTP/1.1\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n", 431},
      {"bare LF in header", "GET /health HTTP/1.1\r\nHost: t\nX: y\r\n\r\n", 400},
      {"half-sent request", "GET /health HTTP/1.1\r\nHost:", 0},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.bytes));
    if (c.status == 0) {
      client.shutdown_write();
      EXPECT_TRUE(client.read_until_closed());
      EXPECT_TRUE(client.received().empty());
    } else {
      const auto response = client.next_response();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(*response->header("connection"), "close");
      EXPECT_EQ(*response->header("access-control-allow-origin"), "*");
      EXPECT_TRUE(client.read_until_closed());
    }
    // Checked after every case, so no single bad connection may stop the listener.
    expect_server_alive();
  }
}

TEST_F(H1Test, ClientVanishingMidRequestLeavesOthersServed) {
  RawClient stays(server_.port());
  {
    RawClient vanishes(server_.port());
    // 3 of 100 announced body bytes; leaving this scope drops the client with 97 bytes still owed.
    ASSERT_TRUE(vanishes.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
  }
  ASSERT_TRUE(stays.send(get("/health")));
  const auto response = stays.next_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200u);
}

}  // namespace
}  // namespace quorvel::test
