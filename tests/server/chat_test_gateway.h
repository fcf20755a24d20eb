#pragma once
// Test harness for the chat endpoint: the real Server in-process on
// 127.0.0.1:0 (its own io_context and two threads), and a small blocking
// HTTP/1.1 client for the test thread. Header-only so that each test binary
// in this folder can include it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "error/error.h"
#include "error/expected.h"
#include "http/message.h"
#include "server/app_state.h"
#include "server/chat_handler.h"
#include "server/server.h"
#include "support/fake_upstream.h"
#include "trace/stats.h"

namespace quorvel::test {

struct Reply {
  unsigned status = 0;
  HeaderFields headers;  // names lower-cased, in order
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
};

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first captured line whose message starts with `prefix`.
inline std::optional<log::CapturedLine> line_starting(const log::ScopedCapture& capture, std::string_view prefix) {
  for (auto& line : capture.lines()) {
    if (line.message.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

// One request on a fresh connection ("connection: close"), read to the end.
// Headers are written exactly as given. Fails the test (status 0) on I/O errors.
inline Reply http_exchange(unsigned short port, std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return {};
  }
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("content-length: ").append(std::to_string(body.size())).append("\r\nconnection: close\r\n\r\n");
  out.append(body);
  asio::write(socket, asio::buffer(out), ec);
  if (ec) {
    ADD_FAILURE() << "write: " << ec.message();
    return {};
  }
  std::string in;
  asio::read(socket, asio::dynamic_buffer(in), ec);
  if (ec && ec != asio::error::eof && ec != asio::error::connection_reset) {
    ADD_FAILURE() << "read: " << ec.message();
    return {};
  }

  Reply reply;
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    ADD_FAILURE() << "no response head in: " << in;
    return {};
  }
  std::string status_line;
  if (!parse_message_head(std::string_view(in.data(), head_end), status_line, reply.headers) ||
      status_line.size() < 12) {
    ADD_FAILURE() << "malformed response head in: " << in;
    return {};
  }
  reply.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  std::string raw = in.substr(head_end + 4);
  const std::string* te = reply.header("transfer-encoding");
  if (te != nullptr && lower_ascii(*te).find("chunked") != std::string::npos) {
    std::size_t pos = 0;
    for (;;) {
      const auto eol = raw.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      reply.body.append(raw, eol + 2, size);
      pos = eol + 2 + size + 2;
    }
  } else {
    reply.body = std::move(raw);
  }
  return reply;
}

// The gateway under test. Construction binds and starts serving; destruction
// stops the io_context and joins its threads.
class TestGateway {
 public:
  explicit TestGateway(Config config) {
    config.server.bind = "127.0.0.1:0";
    // Test traffic stays on loopback: a test that forgot to point an
    // upstream at a fake fails instead of reaching out.
    const auto on_loopback = [](const std::string& url) {
      return url.starts_with("http://127.0.0.1:") || url.starts_with("http://[::1]:");
    };
    bool outside = !on_loopback(config.server.upstream_url) || !on_loopback(config.llm.endpoint);
    for (const auto& upstream : config.upstreams) outside = outside || !on_loopback(upstream.url);
    if (outside) {
      ADD_FAILURE() << "every upstream of a test gateway must be a loopback fake";
      return;
    }
    auto server = Server::create(io_, std::move(config));
    if (!server) {
      ADD_FAILURE() << "Server::create: " << server.error().display();
      return;
    }
    server_.emplace(std::move(*server));
    auto bound = server_->bind();
    if (!bound) {
      ADD_FAILURE() << "bind: " << bound.error().display();
      return;
    }
    port_ = bound->port();
    // serve() logs its start line on an io thread; wait for it (at most 10 s)
    // so that it never lands in a test's own log capture.
    log::ScopedCapture start;
    boost::asio::co_spawn(
        io_, [this]() -> boost::asio::awaitable<void> { (void)co_await server_->serve(); }, boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!start.contains("Starting QUORVEL proxy server on ")) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the gateway did not start serving";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TestGateway() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  unsigned short port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const AppState& state() const { return server_.value().state(); }  // throws if start-up failed

  // POST /v1/chat/completions with a JSON body and the given extra headers.
  Reply chat(std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {}) const {
    headers.emplace_back("content-type", "application/json");
    return http_exchange(port_, "POST", "/v1/chat/completions", headers, body);
  }

  // Calls chat_completions_handler directly (on the gateway's io_context,
  // with a clone of its state), for header values no HTTP/1.1 parser would
  // pass on as they are. Waits at most 30 seconds.
  Expected<http::Response, Error> handle(http::Headers headers, ChatCompletionRequest request) {
    auto shared = std::make_shared<const AppState>(state().clone());
    // Shared with the coroutine, which may still be returning from
    // set_value when this thread wakes up and leaves.
    auto done = std::make_shared<std::promise<Expected<http::Response, Error>>>();
    auto result = done->get_future();
    boost::asio::co_spawn(
        io_,
        [&headers, &request, shared, done]() -> boost::asio::awaitable<void> {
          done->set_value(co_await chat_completions_handler(shared, headers, std::move(request)));
        },
        boost::asio::detached);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the handler did not finish";
      std::abort();  // the coroutine still refers to this frame
    }
    return result.get();
  }

  std::uint64_t requests_processed() const { return state().requests_processed->get(); }
  Stats stats() const {
    std::shared_lock lock(state().stats->mutex);
    return state().stats->stats;
  }

 private:
  boost::asio::io_context io_;
  std::optional<Server> server_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::test
