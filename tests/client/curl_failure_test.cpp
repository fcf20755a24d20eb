// Classification of libcurl results and the URL form used in messages.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include "client/curl_failure.h"

namespace quorvel::client {
namespace {

TEST(DisplayUrlTest, DropsCredentialsQueryAndFragment) {
  EXPECT_EQ(display_url("https://api.example.com/v1/chat/completions"), "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(display_url("https://user:pw@api.example.com/v1?key=s#f"), "https://api.example.com/v1");
  EXPECT_EQ(display_url("http://a@b@host:8080"), "http://host:8080");
  EXPECT_EQ(display_url("http://host/line\nbreak"), "http://host/line\\nbreak");
}

TEST(DescribeFailureTest, StageFlagsByCode) {
  struct Case {
    CURLcode code;
    bool connected;
    bool head;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, false, false, "connect", "could not connect to U"},
      {CURLE_COULDNT_RESOLVE_HOST, false, false, "connect", "could not resolve the host of U"},
      {CURLE_PEER_FAILED_VERIFICATION, false, false, "connect", "could not set up TLS with U"},
      {CURLE_OPERATION_TIMEDOUT, false, false, "timeout", "connecting to U timed out after 10 ms"},
      {CURLE_OPERATION_TIMEDOUT, true, false, "timeout", "no response from U within 50 ms"},
      {CURLE_OPERATION_TIMEDOUT, true, true, "timeout", "response body from U not complete within 50 ms"},
      {CURLE_RECV_ERROR, true, true, "body", "error reading response body from U"},
      {CURLE_GOT_NOTHING, true, false, "body", "connection to U failed before a response arrived"},
      {CURLE_SEND_ERROR, true, false, "body", "error sending request to U"},
      {CURLE_BAD_CONTENT_ENCODING, true, true, "decode", "error decoding response body from U"},
      {CURLE_TOO_MANY_REDIRECTS, true, true, "other", "request to U failed"},
  };
  for (const auto& c : cases) {
    CurlOutcome outcome;
    outcome.code = c.code;
    outcome.connected = c.connected;
    outcome.head_received = c.head;
    outcome.url = "U";
    outcome.connect_limit = std::chrono::milliseconds(10);
    outcome.total_limit = std::chrono::milliseconds(50);
    auto failure = describe_failure(outcome);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_NE(failure.debug().find(std::string("kind: ") + c.kind), std::string::npos) << failure.debug();
  }
}

TEST(DescribeFailureTest, CausesInOrderWithoutEmptiesOrRepeats) {
  CurlOutcome outcome;
  outcome.code = CURLE_COULDNT_CONNECT;
  outcome.error_buffer = "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server\n";
  outcome.os_errno = ECONNREFUSED;
  outcome.url = "http://127.0.0.1:1/";
  auto failure = describe_failure(outcome);
  std::vector<std::string> expected{"Couldn't connect to server",
                                    "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
                                    "Connection refused"};
  EXPECT_EQ(failure.causes, expected);

  outcome.error_buffer = "Couldn't connect to server";
  outcome.os_errno = 0;
  EXPECT_EQ(describe_failure(outcome).causes, std::vector<std::string>{"Couldn't connect to server"});
}

}  // namespace
}  // namespace quorvel::client
