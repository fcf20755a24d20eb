// Failures as callers see them: the stage flags, our message and the causes.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include "client/client_harness.h"
#include "client/loopback_server.h"

namespace quorvel::test {
namespace {

namespace asio = boost::asio;
using client::Failure;

class ClientFailureTest : public ClientHarness {
 protected:
  // Sends `request` and, if a head arrives, reads the whole body: the first
  // failure on the way, or nothing.
  std::optional<Failure> first_failure(const std::shared_ptr<client::HttpClient>& client,
                                       client::OutgoingRequest request, bool& head_arrived) {
    std::optional<Failure> failure;
    head_arrived = false;
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(std::move(request));
      if (!response) {
        failure = response.error();
        co_return;
      }
      head_arrived = true;
      auto body = co_await response->read_all();
      if (!body) failure = body.error();
    });
    return failure;
  }
};
INSTANTIATE_TEST_SUITE_P(Roads, ClientFailureTest, ::testing::Values(Road::Direct, Road::Curl), road_name);

struct Flags {
  bool connect = false;
  bool timeout = false;
  bool body = false;
  bool decode = false;
};

void expect_flags(const Failure& failure, Flags flags) {
  EXPECT_EQ(failure.connect, flags.connect) << failure.debug();
  EXPECT_EQ(failure.timeout, flags.timeout) << failure.debug();
  EXPECT_EQ(failure.body, flags.body) << failure.debug();
  EXPECT_EQ(failure.decode, flags.decode) << failure.debug();
}

TEST_P(ClientFailureTest, RefusedConnectionIsAConnectFailureWithTheOsCause) {
  unsigned short port = 0;
  {
    asio::io_context scratch;
    asio::ip::tcp::acceptor acceptor(scratch, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  auto client = make_client(quick_settings());
  bool head = false;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/chat/completions";
  auto failure = first_failure(client, post(url, "{}"), head);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(head);
  expect_flags(*failure, {.connect = true});
  EXPECT_EQ(failure->message, "could not connect to " + url);
  ASSERT_GE(failure->causes.size(), 2u);
  EXPECT_EQ(failure->causes.front(), "Couldn't connect to server");
  EXPECT_EQ(failure->causes.back(), "Connection refused");
  EXPECT_EQ(client::error_chain(*failure).find(failure->message + " \u2192 Couldn't connect to server"), 0u);
}

// The server side of each scripted failure.
struct ScriptedFailure {
  std::string name;
  LoopbackServer::Handler server;
  std::chrono::milliseconds total_limit;
  bool head_arrives;
  Flags flags;
  std::string message_start;
};

TEST_P(ClientFailureTest, ScriptedServerFailures) {
  const std::vector<ScriptedFailure> cases{
      {"answers after the total limit",
       [](ServerConnection& connection) -> asio::awaitable<void> {
         if (!co_await connection.read_request()) co_return;
         co_await connection.pause(std::chrono::seconds(3));
         co_await connection.write(http_response(200, "OK", "late"));
       },
       std::chrono::milliseconds(300), false, {.timeout = true}, "no response from http://127.0.0.1:"},
      {"closes before answering",
       [](ServerConnection& connection) -> asio::awaitable<void> {
         if (co_await connection.read_request()) connection.close();
       },
       std::chrono::seconds(10), false, {.body = true}, "connection to http://127.0.0.1:"},
      {"closes in the middle of the body",
       [](ServerConnection& connection) -> asio::awaitable<void> {
         if (!co_await connection.read_request()) co_return;
         co_await connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
         connection.close();
       },
       std::chrono::seconds(10), true, {.body = true}, "error reading response body from http://127.0.0.1:"},
      {"sends a body that is not gzip but says so",
       [](ServerConnection& connection) -> asio::awaitable<void> {
         if (!co_await connection.read_request()) co_return;
         co_await connection.write(
             http_response(200, "OK", "this is not gzip at all", "Content-Encoding: gzip\r\n"));
         co_await connection.wait_for_close();
       },
       std::chrono::seconds(10), true, {.decode = true}, "error decoding response body from http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer upstream(c.server);
    auto client = make_client(quick_settings(c.total_limit));
    bool head = false;
    auto failure = first_failure(client, post(upstream.url("/v1/chat/completions"), "{}"), head);
    ASSERT_TRUE(failure);
    EXPECT_EQ(head, c.head_arrives);
    expect_flags(*failure, c.flags);
    EXPECT_EQ(failure->message.rfind(c.message_start, 0), 0u) << failure->message;
    EXPECT_FALSE(failure->causes.empty());
  }
}

TEST_P(ClientFailureTest, GzipBodyIsDecoded) {
  // "hello" compressed with gzip.
  const std::string gzip_hello("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00",
                               25);
  LoopbackServer upstream(answer_every_request(http_response(200, "OK", gzip_hello, "Content-Encoding: gzip\r\n")));
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    auto response = co_await send_or_fail(*client, get(upstream.url("/")));
    if (!response) co_return;
    auto body = co_await response->read_all();
    EXPECT_TRUE(body && *body == "hello");
  });
}

// A listener that never accepts, with its queue already full: the kernel
// drops further connection attempts, so connecting hangs until the limit.
class FullListener {
 public:
  FullListener() : acceptor_(io_) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(0);
    port_ = acceptor_.local_endpoint().port();
    // Fill the accept queue until a connection attempt stalls.
    for (int i = 0; i < 16 && !full_; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, 300) == 0) full_ = true;
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  bool full() const { return full_; }
  unsigned short port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST_P(ClientFailureTest, ConnectLimitRunsOutOnAListenerThatNeverAccepts) {
  FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "this kernel accepted every connection attempt; no stalled connect";
  auto client = make_client(quick_settings(std::chrono::seconds(10), std::chrono::milliseconds(300)));
  bool head = false;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  auto started = std::chrono::steady_clock::now();
  auto failure = first_failure(client, get(url), head);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(failure);
  expect_flags(*failure, {.timeout = true});
  EXPECT_EQ(failure->message, "connecting to " + url + " timed out after 300 ms");
  // The connect limit, not the total limit, ended it.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_P(ClientFailureTest, HeaderValuesOutsideVisibleAsciiAreNeverSent) {
  LoopbackServer upstream(answer_every_request(http_response(200, "OK", "")));
  auto client = make_client();
  const std::vector<std::string> bad_values{"sk-secret\r\nx-injected: 1", "sk-secret\n", "sk-secret\x7f",
                                            "sk-secr\xc3\xa9t", std::string("sk-secret\0", 10)};
  for (const auto& value : bad_values) {
    auto request = post(upstream.url("/chat/completions"), "{}");
    request.headers.add("authorization", value);
    bool head = false;
    auto failure = first_failure(client, std::move(request), head);
    ASSERT_TRUE(failure);
    expect_flags(*failure, {});
    EXPECT_NE(failure->message.find("\"authorization\""), std::string::npos) << failure->message;
    EXPECT_EQ(client::error_chain(*failure).find("secret"), std::string::npos) << failure->message;
  }
  // A bad name fails the same way.
  auto request = post(upstream.url("/chat/completions"), "{}");
  request.headers.add("bad name", "value");
  bool head = false;
  auto failure = first_failure(client, std::move(request), head);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->message.find("invalid header name"), std::string::npos) << failure->message;

  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_P(ClientFailureTest, UrlCredentialsStayOutOfMessages) {
  auto client = make_client(quick_settings());
  bool head = false;
  auto failure = first_failure(client, get("http://user:hunter2@127.0.0.1:1/path?key=hunter2"), head);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->connect) << failure->debug();
  EXPECT_EQ(failure->message, "could not connect to http://127.0.0.1:1/path");
  EXPECT_EQ(client::error_chain(*failure).find("hunter2"), std::string::npos) << client::error_chain(*failure);
}

TEST_P(ClientFailureTest, OnlyHttpSchemesAreFetched) {
  auto client = make_client(quick_settings());
  bool head = false;
  auto failure = first_failure(client, get("file:///etc/passwd"), head);
  ASSERT_TRUE(failure);
  expect_flags(*failure, {});
  EXPECT_EQ(failure->message, "invalid URL file:///etc/passwd");
}

}  // namespace
}  // namespace quorvel::test
