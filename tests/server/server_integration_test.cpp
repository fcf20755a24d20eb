// The real server in-process on loopback port 0, driven over TCP.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <future>
#include <optional>
#include <thread>

#include "log/log.h"
#include "server/server.h"
#include "trace/stats_sink.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// status stays 0 when the reply could not be split into a head and a body.
struct HttpAnswer {
  unsigned status = 0;
  std::string head;  // status line and header lines, names as sent
  std::string body;
};

// One HTTP/1.1 exchange on a fresh connection ("connection: close", body up
// to end of stream). Blocking, with the socket's own time limits.
HttpAnswer fetch(const tcp::endpoint& server, const std::string& method, const std::string& path,
                 const std::string& extra_headers = {}) {
  // Each call has its own io_context, so fetch blocks only the test thread and never touches the
  // server's io thread.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server);
  // A five-second receive limit keeps the read below from hanging if the server never closes the
  // connection.
  const timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // "connection: close" makes the server end the stream after its answer, which is how the read
  // knows the body is complete. content-length 0 declares an empty request body.
  const std::string request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                              extra_headers + "content-length: 0\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  // Reads until end of stream. ec absorbs the expected end-of-file (or a timeout) instead of
  // throwing, and whatever arrived is parsed.
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  HttpAnswer answer;
  const auto split = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 bytes, with the status digits at offsets 9 to 11. The size check keeps
  // substr(9, 3) inside raw.
  if (split == std::string::npos || raw.size() < 12) return answer;
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  answer.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  return answer;
}

// Whether the answer carries header `name` (any case) with exactly `value`.
bool has_header(const HttpAnswer& answer, std::string_view name, std::string_view value) {
  // Starting at the first CRLF skips the status line; pos then moves from one line end to the
  // next.
  std::size_t pos = answer.head.find("\r\n");
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    const std::size_t end = answer.head.find("\r\n", start);
    // On the last line end is npos, and substr with an npos length takes the rest of head.
    const std::string line = answer.head.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    // Lengths must match before the per-character compare. Only the header's side is lowered, so
    // name must be passed in lower case.
    if (colon != std::string::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same &= std::tolower(static_cast<unsigned char>(line[i])) == name[i];
      }
      std::string_view rest = std::string_view(line).substr(colon + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (same && rest == value) return true;
    }
    // After the last line end is npos, which ends the loop.
    pos = end;
  }
  return false;
}

// Server::create + bind on the test thread, serve() on one io_context thread.
class RunningServer {
 public:
  // create and bind run on the test thread, so the bound endpoint (the real port behind port 0) is
  // known before any request. On failure the test is marked failed and no thread is started.
  explicit RunningServer(Config config) {
    auto created = Server::create(io_, std::move(config));
    if (!created) {
      ADD_FAILURE() << created.error().display();
      return;
    }
    server_.emplace(std::move(created).value());
    auto bound = server_->bind();
    if (!bound) {
      ADD_FAILURE() << bound.error().display();
      return;
    }
    endpoint_ = *bound;
    // Passed as a function object: co_spawn keeps it alive while it runs.
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          const Error error = co_await server_->serve();
          serve_error_ = error.display();
        },
        asio::detached);
    // io_ runs on its own thread until stopped. The serve coroutine spawned above gives it work,
    // so run does not return at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningServer() {
    // stop makes run return, so join can finish while serve is still waiting for connections.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();  // the listener goes before the io_context it uses
  }

  const tcp::endpoint& endpoint() const { return endpoint_; }
  const AppState& state() const { return server_->state(); }

  // Delivers records through the shared sink, as forwarding paths do.
  void emit(std::vector<TraceRecord> records) const {
    // A separate io_context on the caller's thread runs every emit to completion before emit
    // returns, so stats read afterwards include all the records.
    asio::io_context io;
    for (TraceRecord& record : records) {
      // trace_sink is the server's shared sink, so these records land in the statistics that
      // /stats reports.
      asio::co_spawn(io, state().trace_sink->emit(std::move(record)), asio::detached);
    }
    io.run();
  }

 private:
  asio::io_context io_;
  std::optional<Server> server_;
  tcp::endpoint endpoint_;
  std::thread thread_;
  std::optional<std::string> serve_error_;
};

Config test_config() {
  Config config;
  config.server.bind = "127.0.0.1:0";
  // The primary upstream has an API key and the backup none. The stats below show only has_api_key
  // for each, never the key.
  config.upstreams.push_back(UpstreamConfig{.name = "primary",
                                            .url = "https://primary.invalid/v1",
                                            .api_key = "sk-never-shown",
                                            .user_agent = std::nullopt,
                                            .models = {"gpt-4o"}});
  config.upstreams.push_back(UpstreamConfig{.name = "backup",
                                            .url = "http://127.0.0.1:9/v1",
                                            .api_key = std::nullopt,
                                            .user_agent = "quorvel-test/1",
                                            .models = {"b-2", "a-1"}});
  // A key profile is configured, so the health and route tests below show which routes answer
  // without a key.
  config.api_key_profiles.push_back(ApiKeyProfile{.name = "team", .key = "client-key", .chain = {}});
  return config;
}

// Expected /stats body on a fresh server: every counter zero, and upstreams listed in config order
// with their models in the given order, not sorted.
constexpr const char* kZeroStats =
    R"({"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"
    R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
    R"("local":{"input_tokens_estimated":0,"requests":0},"local_llm":"http://localhost:8081/v1/chat/completions",)"
    R"("per_model":{},"per_profile":{},"remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,)"
    R"("requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
    R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,)"
    R"("tool_execution_enabled":true,"upstream":"https://api.openai.com/v1","upstreams":[)"
    R"({"has_api_key":true,"models":["gpt-4o"],"name":"primary","url":"https://primary.invalid/v1","user_agent":null},)"
    R"({"has_api_key":false,"models":["b-2","a-1"],"name":"backup","url":"http://127.0.0.1:9/v1",)"
    R"("user_agent":"quorvel-test/1"}]})";

TEST(ServerIntegrationTest, StatsRightAfterStartAndAfterRecords) {
  log::ScopedCapture capture;
  RunningServer server(test_config());
  // Port 0 lets the OS pick a free port, and bind reports it, so a zero here means binding did not
  // happen.
  ASSERT_NE(server.endpoint().port(), 0);

  const HttpAnswer fresh = fetch(server.endpoint(), "GET", "/stats");
  EXPECT_EQ(fresh.status, 200U);
  EXPECT_TRUE(has_header(fresh, "content-type", "application/json")) << fresh.head;
  EXPECT_EQ(fresh.body, kZeroStats);

  // The start line shows the configured address (port 0), target "quorvel".
  bool start_line = false;
  // Any one matching line among all captured lines sets the flag.
  for (const auto& line : capture.lines()) {
    start_line |= line.target == "quorvel" && line.level == log::Level::Info &&
                  line.message == "Starting QUORVEL proxy server on 127.0.0.1:0";
  }
  EXPECT_TRUE(start_line);

  // Three records: a stream on model M for profile team with 10 in and 5 out, a bypass on gpt-4o
  // with 1 in, 2 out and a rate-limit header, and an LlmStream on local-model carrying a
  // mid-stream disconnect error.
  TraceRecord stream = TraceRecord::create("M", true, false);
  stream.route = TraceRoute::Stream;
  stream.profile = "team";
  stream.input_tokens = 10;
  stream.output_tokens = 5;
  TraceRecord bypass = TraceRecord::create("gpt-4o", false, true);
  bypass.route = TraceRoute::Bypass;
  bypass.input_tokens = 1;
  bypass.output_tokens = 2;
  bypass.rate_limits = {{"x-ratelimit-remaining-requests", "59"}};
  TraceRecord broken = TraceRecord::create("local-model", true, false);
  broken.route = TraceRoute::LlmStream;
  broken.error = "stream_mid_disconnect";
  server.emit({std::move(stream), std::move(bypass), std::move(broken)});
  // requests_processed comes only from these two increments; neither /stats fetch adds to it.
  server.state().requests_processed->increment();
  server.state().requests_processed->increment();

  // POST reaches /stats as well as GET.
  const HttpAnswer after = fetch(server.endpoint(), "POST", "/stats");
  EXPECT_EQ(after.status, 200U);
  // The stream record adds a remote stream with 10 in and 5 out, under per_model M and per_profile
  // team. The bypass adds bypass_requests 1 and puts its tokens and rate limit under gpt-4o. The
  // LlmStream record adds llm stream_requests 1 and remote stream_mid_errors 1, with no tokens.
  // Remote totals are 10 + 1 = 11 in, 5 + 2 = 7 out, and 18 tokens.
  EXPECT_EQ(after.body,
            R"({"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":1,"total_tokens":0},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},"local_llm":"http://localhost:8081/v1/chat/completions",)"
            R"("per_model":{"M":{"input_tokens":10,"output_tokens":5,"rate_limits":{},"requests":0,"stream_requests":1,)"
            R"("total_tokens":15},"gpt-4o":{"input_tokens":1,"output_tokens":2,"rate_limits":{)"
            R"("x-ratelimit-remaining-requests":"59"},"requests":1,"stream_requests":0,"total_tokens":3},)"
            R"("local-model":{"input_tokens":0,"output_tokens":0,"rate_limits":{},"requests":0,"stream_requests":1,)"
            R"("total_tokens":0}},"per_profile":{"team":{"input_tokens":10,"output_tokens":5,"requests":0,)"
            R"("stream_requests":1,"total_tokens":15}},"remote":{"bypass_requests":1,"input_tokens":1,)"
            R"("output_tokens":2,"requests":0,"stream_input_tokens":10,"stream_mid_errors":1,"stream_output_tokens":5,)"
            R"("stream_requests":1,"total_input_tokens":11,"total_output_tokens":7,"total_tokens":18},)"
            R"("requests_processed":2,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1","upstreams":[)"
            R"({"has_api_key":true,"models":["gpt-4o"],"name":"primary","url":"https://primary.invalid/v1","user_agent":null},)"
            R"({"has_api_key":false,"models":["b-2","a-1"],"name":"backup","url":"http://127.0.0.1:9/v1",)"
            R"("user_agent":"quorvel-test/1"}]})");
  EXPECT_TRUE(has_header(after, "access-control-allow-origin", "*")) << after.head;
}

TEST(ServerIntegrationTest, HealthAnswersEveryMethodWithoutAuthorization) {
  RunningServer server(test_config());
  // No authorization header is sent although a profile is configured, and every method, HEAD
  // included, must get 200 with JSON.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    SCOPED_TRACE(method);
    const HttpAnswer answer = fetch(server.endpoint(), method, "/health");
    EXPECT_EQ(answer.status, 200U);
    EXPECT_TRUE(has_header(answer, "content-type", "application/json")) << answer.head;
    // A HEAD answer carries no body, so only its status and header are checked.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(answer.body, R"({"service":"quorvel","status":"healthy","version":"0.1.0"})");
    }
  }
}

TEST(ServerIntegrationTest, RouteTableOverTheWire) {
  RunningServer server(test_config());
  EXPECT_EQ(fetch(server.endpoint(), "GET", "/nowhere").status, 404U);
  EXPECT_EQ(fetch(server.endpoint(), "POST", "/ollama/ps").status, 405U);
  const HttpAnswer preflight = fetch(server.endpoint(), "OPTIONS", "/v1/chat/completions",
                                     "origin: http://example.test\r\naccess-control-request-method: POST\r\n");
  EXPECT_EQ(preflight.status, 200U);
  EXPECT_TRUE(has_header(preflight, "access-control-allow-origin", "*")) << preflight.head;
  EXPECT_TRUE(has_header(preflight, "access-control-allow-methods", "GET,POST,OPTIONS")) << preflight.head;
  // Neither the 404, the 405 nor the preflight counts as a processed request.
  EXPECT_EQ(server.state().requests_processed->get(), 0U);
}

TEST(ServerIntegrationTest, BindFailsWhenTheAddressIsTaken) {
  RunningServer first(test_config());
  Config config = test_config();
  config.server.bind = "127.0.0.1:" + std::to_string(first.endpoint().port());
  asio::io_context io;
  auto second = Server::create(io, std::move(config));
  ASSERT_TRUE(second.has_value());
  // create only validates the address syntax. The port clash surfaces at bind as an Io error whose
  // text includes the system's message.
  auto bound = second->bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().kind(), Error::Kind::Io);
  EXPECT_NE(bound.error().display().find("Address already in use"), std::string::npos) << bound.error().display();
}

TEST(ServerIntegrationTest, ServesOnIpv6Loopback) {
  Config config = test_config();
  config.server.bind = "[::1]:0";
  asio::io_context probe_io;
  tcp::acceptor probe(probe_io);
  boost::system::error_code ec;
  // Probes for an IPv6 loopback first, and skips rather than fails where ::1 cannot be bound.
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  probe.close();

  log::ScopedCapture capture;
  RunningServer server(std::move(config));
  EXPECT_EQ(fetch(server.endpoint(), "GET", "/health").status, 200U);
  // The start line shows the configured [::1]:0 in brackets, not the port actually bound.
  EXPECT_TRUE(capture.contains("Starting QUORVEL proxy server on [::1]:0"));
}

}  // namespace
}  // namespace quorvel
