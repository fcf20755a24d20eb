#include "client/loopback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <thread>

// Asio's SSL part is compiled only here: the product code does not use it.
#include <boost/asio/ssl/impl/src.hpp>

namespace quorvel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so every caller checks ec
// itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits the request line at its first two spaces and drops the version, then reads each CRLF line
// as a header; "GET /a HTTP/1.1\r\nHost: x" gives method "GET", target "/a" and header ("host",
// "x").
std::optional<ReceivedRequest> parse_head(std::string_view head) {
  ReceivedRequest request;
  auto line_end = head.find("\r\n");
  auto request_line = head.substr(0, line_end);
  auto first = request_line.find(' ');
  auto second = request_line.find(' ', first + 1);
  // A request line with fewer than two spaces rejects the whole request.
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  auto rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    auto line = rest.substr(0, end);
    // The last line may lack a CRLF, so an npos end takes the rest.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    // Lines without a colon are skipped, not rejected.
    if (colon == std::string_view::npos) continue;
    // Only leading spaces are stripped; trailing whitespace stays in the value.
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Duplicate names are all kept in arrival order, and header() returns the first.
    request.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  return request;
}

// The Stream type only changes how close() reaches the TCP socket.
template <typename Stream>
class StreamConnection final : public ServerConnection {
 public:
  explicit StreamConnection(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::optional<ReceivedRequest>> read_request() override {
    // async_read_until may read past the blank line, so the extra bytes stay in buffer_ for the
    // body or the next request.
    auto [ec, head_size] = co_await asio::async_read_until(stream_, asio::dynamic_buffer(buffer_), "\r\n\r\n", kTuple);
    if (ec) co_return std::nullopt;
    // head_size runs through the final "\r\n\r\n"; dropping 2 bytes leaves the last header's own
    // CRLF, so a 40-byte head gives a 38-byte view.
    auto request = parse_head(std::string_view(buffer_).substr(0, head_size - 2));
    buffer_.erase(0, head_size);
    if (!request) co_return std::nullopt;
    std::size_t length = 0;
    // Without content-length the body is empty; chunked bodies are not read.
    if (const auto* value = request->header("content-length")) length = std::stoul(*value);
    // Only the missing part is read: length 100 with 30 bytes buffered reads exactly 70 more.
    if (buffer_.size() < length) {
      auto [body_ec, n] = co_await asio::async_read(stream_, asio::dynamic_buffer(buffer_),
                                                    asio::transfer_exactly(length - buffer_.size()), kTuple);
      if (body_ec) co_return std::nullopt;
    }
    // Bytes past length stay buffered for the next read_request call.
    request->body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    co_return request;
  }

  asio::awaitable<bool> write(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    co_return !ec;
  }

  // Discards incoming data until any error, including end of stream when the peer closes.
  asio::awaitable<void> wait_for_close() override {
    char scratch[4096];
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> pause(std::chrono::milliseconds delay) override {
    // The timer runs on this coroutine's executor, so only this connection waits.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(kTuple);
  }

  // Errors go into ec and are ignored, so closing an already reset socket does not throw; with TLS
  // the TCP socket is shut down directly.
  void close() override {
    boost::system::error_code ec;
    lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    lowest_layer().close(ec);
  }

 private:
  // if constexpr picks the branch at compile time, since a plain tcp::socket has no next_layer().
  tcp::socket& lowest_layer() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  Stream stream_;
  std::string buffer_;
};

}  // namespace

// Linear search with an exact match, so callers must pass a lowercased name.
const std::string* ReceivedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

struct LoopbackServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  Handler handler;
  std::thread thread;
};

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsFiles> tls, int backlog)
    : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    // Certificate or key loading errors throw from the constructor before any socket opens.
    impl_->tls->use_certificate_chain_file(tls->certificate_chain);
    impl_->tls->use_private_key_file(tls->private_key, asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(backlog);
  port_ = impl_->acceptor.local_endpoint().port();

  asio::co_spawn(
      impl_->io,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          // Any accept error ends the loop, and no further connections are accepted.
          auto [ec, socket] = co_await impl_->acceptor.async_accept(kTuple);
          if (ec) co_return;
          // Counted before the handshake, so accepted() includes connections whose TLS handshake
          // fails.
          ++accepted_;
          asio::co_spawn(
              impl_->io,
              [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                std::unique_ptr<ServerConnection> connection;
                if (impl_->tls) {
                  asio::ssl::stream<tcp::socket> stream(std::move(socket), *impl_->tls);
                  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
                  // A failed handshake counts as finished without calling the handler.
                  if (handshake_ec) {
                    ++finished_;
                    co_return;
                  }
                  connection = std::make_unique<StreamConnection<asio::ssl::stream<tcp::socket>>>(std::move(stream));
                } else {
                  connection = std::make_unique<StreamConnection<tcp::socket>>(std::move(socket));
                }
                // connection lives in this coroutine frame, so the reference stays valid for the
                // whole handler.
                co_await impl_->handler(*connection);
                ++finished_;
              },
              asio::detached);
        }
      },
      asio::detached);
  // Started last, so every coroutine spawned above runs on this thread; the pending accept keeps
  // run() from returning until stop().
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::string http_response(unsigned status, std::string_view reason, std::string_view body,
                          std::string_view extra_headers) {
  // extra_headers must end each header with its own CRLF; 200, "OK", "hi" gives "HTTP/1.1 200
  // OK\r\nContent-Length: 2\r\n\r\nhi".
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n{}", status, reason, body.size(),
                     extra_headers, body);
}

LoopbackServer::Handler answer_every_request(std::string response) {
  // The captured response lives in the stored Handler, which outlives every connection coroutine
  // that reads it.
  return [response = std::move(response)](ServerConnection& connection) -> asio::awaitable<void> {
    // Stops on close, on a failed parse or on a failed write.
    while (co_await connection.read_request()) {
      if (!co_await connection.write(response)) co_return;
    }
  };
}

}  // namespace quorvel::test
