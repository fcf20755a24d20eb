// Successful exchanges: what goes on the wire, the head as callers see it,
// the connection pool, concurrency and HTTPS.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "client/client_harness.h"
#include "client/loopback_server.h"
#include "client/test_certificates.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace asio = boost::asio;
using client::OutgoingRequest;

class HttpClientTest : public ClientHarness {};
INSTANTIATE_TEST_SUITE_P(Roads, HttpClientTest, ::testing::Values(Road::Direct, Road::Curl), road_name);

// Records every request the server reads, and answers each with `response`.
struct RecordingServer {
  explicit RecordingServer(std::string response)
      : server([this, response = std::move(response)](ServerConnection& connection) -> asio::awaitable<void> {
          while (auto request = co_await connection.read_request()) {
            {
              std::lock_guard lock(mutex);
              requests.push_back(*request);
            }
            if (!co_await connection.write(response)) co_return;
          }
        }) {}

  std::vector<ReceivedRequest> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }

  std::mutex mutex;
  std::vector<ReceivedRequest> requests;
  LoopbackServer server;
};

TEST_P(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  RecordingServer upstream(http_response(200, "OK", "{}"));
  auto client = make_client();
  // Large enough that libcurl would otherwise ask for "100-continue".
  const std::string body(200 * 1024, 'x');
  run([&]() -> asio::awaitable<void> {
    OutgoingRequest request = post(upstream.server.url("/chat/completions"), body);
    request.headers.add("authorization", "Bearer sk-test\tpart");
    request.headers.add("x-empty", "");
    auto response = co_await send_or_fail(*client, std::move(request));
    if (!response) co_return;
    auto all = co_await response->read_all();
    EXPECT_TRUE(all && *all == "{}");
  });

  auto requests = upstream.seen();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/chat/completions");
  EXPECT_EQ(seen.body, body);
  ASSERT_NE(seen.header("authorization"), nullptr);
  EXPECT_EQ(*seen.header("authorization"), "Bearer sk-test\tpart");
  ASSERT_NE(seen.header("x-empty"), nullptr);
  EXPECT_EQ(*seen.header("x-empty"), "");
  EXPECT_EQ(*seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("expect"), nullptr);
  EXPECT_EQ(seen.header("user-agent"), nullptr);
}

TEST_P(HttpClientTest, BodyWithoutContentTypeGetsNoInventedOne) {
  RecordingServer upstream(http_response(204, "No Content", ""));
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    OutgoingRequest request;
    request.url = upstream.server.url("/api/show");
    request.body = "raw";
    auto response = co_await client->send(std::move(request));
    EXPECT_TRUE(response.has_value());
  });
  auto requests = upstream.seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("content-type"), nullptr);
  EXPECT_EQ(requests[0].body, "raw");
}

TEST_P(HttpClientTest, HeadKeepsOrderRepeatsAndLowerCasesNames) {
  RecordingServer upstream(
      "HTTP/1.1 429 Too Many Requests\r\n"
      "X-RateLimit-Remaining-Requests: 0\r\n"
      "Retry-After: 7\r\n"
      "Set-Cookie: a=1\r\n"
      "set-cookie: b=2\r\n"
      "Content-Length: 2\r\n"
      "\r\n"
      "{}");
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    auto response = co_await send_or_fail(*client, get(upstream.server.url("/")));
    if (!response) co_return;
    const auto& head = response->head();
    EXPECT_EQ(head.status, 429u);
    EXPECT_EQ(head.reason, "Too Many Requests");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& header : head.headers) fields.emplace_back(header.name, header.value);
    std::vector<std::pair<std::string, std::string>> expected{{"x-ratelimit-remaining-requests", "0"},
                                                              {"retry-after", "7"},
                                                              {"set-cookie", "a=1"},
                                                              {"set-cookie", "b=2"},
                                                              {"content-length", "2"}};
    EXPECT_EQ(fields, expected);
  });
}

TEST_P(HttpClientTest, MissingReasonPhraseBecomesTheStandardOne) {
  struct Case {
    std::string status_line;
    unsigned status;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1 503 \r\n", 503, "Service Unavailable"},
      {"HTTP/1.1 200\r\n", 200, "OK"},
      {"HTTP/1.1 200 Fine By Me\r\n", 200, "Fine By Me"},
      {"HTTP/1.1 299 \r\n", 299, ""},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    RecordingServer upstream(c.status_line + "Content-Length: 0\r\n\r\n");
    run([&]() -> asio::awaitable<void> {
      auto response = co_await send_or_fail(*client, get(upstream.server.url("/")));
      if (!response) co_return;
      EXPECT_EQ(response->head().status, c.status) << c.status_line;
      EXPECT_EQ(response->head().reason, c.reason) << c.status_line;
    });
  }
}

TEST_P(HttpClientTest, InterimResponsesAreSkipped) {
  RecordingServer upstream("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + http_response(201, "Created", "done"));
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    auto response = co_await send_or_fail(*client, get(upstream.server.url("/")));
    if (!response) co_return;
    EXPECT_EQ(response->head().status, 201u);
    EXPECT_EQ(response->head().headers.size(), 1u);  // content-length only
    auto body = co_await response->read_all();
    EXPECT_TRUE(body && *body == "done");
  });
}

TEST_P(HttpClientTest, SequentialRequestsReuseOneConnection) {
  LoopbackServer upstream(answer_every_request(http_response(200, "OK", "pong")));
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto response = co_await send_or_fail(*client, post(upstream.url("/chat/completions"), "{}"));
      if (!response) co_return;
      auto body = co_await response->read_all();
      EXPECT_TRUE(body && *body == "pong");
    }
  });
  EXPECT_EQ(upstream.accepted(), 1);
}

TEST_P(HttpClientTest, PooledConnectionClosedByThePeerIsReplaced) {
  // Keep-alive answers, but the server hangs up right after each one: every
  // request after the first finds its pooled connection dead and must be
  // sent again on a new one, once.
  std::atomic<int> requests{0};
  LoopbackServer upstream([&requests](ServerConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.read_request()) co_return;
    ++requests;
    co_await connection.write(http_response(200, "OK", "pong"));
    connection.close();
  });
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto response = co_await send_or_fail(*client, post(upstream.url("/chat/completions"), "{}"));
      if (!response) co_return;
      auto body = co_await response->read_all();
      EXPECT_TRUE(body && *body == "pong");
    }
  });
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(upstream.accepted(), 3);
}

// Sets environment variables for one test and restores them after.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(HttpClientTest, ProxyFromTheEnvironmentCarriesPlainHttp) {
  RecordingServer proxy(http_response(200, "OK", "via proxy"));
  ScopedEnvironment environment;
  environment.set("http_proxy", proxy.server.url("/").c_str());
  environment.set("no_proxy", nullptr);
  environment.set("NO_PROXY", nullptr);
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    // Nothing listens on port 9: only the proxy can answer.
    auto response = co_await send_or_fail(*client, get("http://127.0.0.1:9/v1/models"));
    if (!response) co_return;
    auto body = co_await response->read_all();
    EXPECT_TRUE(body && *body == "via proxy");
  });
  const auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://127.0.0.1:9/v1/models");
}

TEST_P(HttpClientTest, ManyConcurrentRequestsFromSeveralThreads) {
  // Echoes the request body, so that mixed-up answers show.
  LoopbackServer upstream([](ServerConnection& connection) -> asio::awaitable<void> {
    while (auto request = co_await connection.read_request()) {
      if (!co_await connection.write(http_response(200, "OK", request->body))) co_return;
    }
  });
  auto client = make_client();
  constexpr int kRequests = 64;
  std::atomic<int> matched{0};
  run(
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Children finish on either thread; the channel is safe for that.
        asio::experimental::concurrent_channel<void(boost::system::error_code)> finished(executor, kRequests);
        for (int i = 0; i < kRequests; ++i) {
          asio::co_spawn(
              executor,
              [&, i]() -> asio::awaitable<void> {
                const std::string body = "request-" + std::to_string(i);
                auto response = co_await client->send(post(upstream.url("/"), body));
                if (response) {
                  auto all = co_await response->read_all();
                  if (all && *all == body) ++matched;
                }
                finished.try_send(boost::system::error_code{});
              },
              asio::detached);
        }
        for (int i = 0; i < kRequests; ++i) co_await finished.async_receive(asio::as_tuple(asio::use_awaitable));
      },
      2);
  EXPECT_EQ(matched.load(), kRequests);
  EXPECT_LE(upstream.accepted(), kRequests);
}

TEST_P(HttpClientTest, HttpsWithTheTestAuthorityAddedToTheSystemStore) {
  TempDir dir;
  std::string problem;
  auto certificates = make_test_certificates(dir.path(), problem);
  ASSERT_TRUE(certificates) << problem;
  LoopbackServer upstream(answer_every_request(http_response(200, "OK", "secure")),
                          TlsFiles{certificates->server_certificate, certificates->server_key});

  auto settings = quick_settings();
  settings.ca_file = certificates->ca_certificate.string();
  auto trusting = make_client(settings);
  auto default_trust = make_client(quick_settings());
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto response = co_await send_or_fail(*trusting, get(upstream.url("/")));
      if (!response) co_return;
      auto body = co_await response->read_all();
      EXPECT_TRUE(body && *body == "secure");
    }
    // Without the test authority the certificate is refused: verification is on.
    auto refused = co_await default_trust->send(get(upstream.url("/")));
    if (refused.has_value()) {
      ADD_FAILURE() << "an unknown authority was trusted";
      co_return;
    }
    EXPECT_TRUE(refused.error().connect) << refused.error().debug();
    EXPECT_FALSE(refused.error().timeout);
  });
  EXPECT_EQ(upstream.accepted(), 2);  // one pooled TLS connection, one refused handshake
}

TEST_P(HttpClientTest, UnreadableCaFileFailsCreation) {
  TempDir dir;
  client::ClientSettings settings;
  settings.ca_file = dir.write("not-a-certificate.pem", "hello").string();
  auto made = client::HttpClient::create(io(), settings);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().find("not-a-certificate.pem"), std::string::npos) << made.error();

  settings.ca_file = (dir.path() / "missing.pem").string();
  EXPECT_FALSE(client::HttpClient::create(io(), settings).has_value());
}

TEST_P(HttpClientTest, CancellingSendAbandonsTheRequest) {
  // The server never answers; it reports when the client hangs up.
  LoopbackServer upstream([](ServerConnection& connection) -> asio::awaitable<void> {
    if (co_await connection.read_request()) co_await connection.wait_for_close();
  });
  auto client = make_client();
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto outcome = co_await (client->send(get(upstream.url("/"))) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(outcome.index(), 1u);  // the timer won; send was cancelled
  });
  EXPECT_TRUE(run_until([&] { return upstream.finished() == 1; }));
}

}  // namespace
}  // namespace quorvel::test
