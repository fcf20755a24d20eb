// Feeds arbitrary bytes to one server connection, HTTP/1.x or cleartext
// HTTP/2, as a client would send them, and reads whatever comes back.
//
// The first input byte picks the mode: odd values prepend the HTTP/2 client
// preface and an empty SETTINGS frame, so the rest is read as HTTP/2 frames;
// even values send the rest as it is (HTTP/1.x, or HTTP/2 if it carries the
// preface itself). The client half-closes after sending, so every connection
// ends; a hang or a leak is a finding.

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "http/body.h"
#include "http/connection.h"
#include "http/router.h"

namespace {

namespace asio = boost::asio;
using quorvel::http::BodyChunk;
using quorvel::http::MethodFilter;
using quorvel::http::Request;
using quorvel::http::Response;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00";

class ThreeChunks final : public quorvel::http::BodySource {
 public:
  asio::awaitable<BodyChunk> next() override {
    if (sent_ == 3) co_return BodyChunk::end();
    ++sent_;
    co_return BodyChunk::of(std::string(100 * sent_, 'c'));
  }

 private:
  int sent_ = 0;
};

std::shared_ptr<const quorvel::http::Router> make_router() {
  auto router = std::make_shared<quorvel::http::Router>();
  router->add("/health", MethodFilter::Any, [](Request) -> asio::awaitable<Response> {
    co_return Response::json(200, R"({"status":"healthy"})");
  });
  router->add("/echo", MethodFilter::Post, [](Request request) -> asio::awaitable<Response> {
    if (auto rejection = quorvel::http::reject_raw_body(request)) co_return std::move(*rejection);
    co_return Response::plain_text(200, std::move(request.body));
  });
  router->add("/json", MethodFilter::Any, [](Request request) -> asio::awaitable<Response> {
    if (auto rejection = quorvel::http::reject_json_body(request)) co_return std::move(*rejection);
    co_return Response::json(200, std::move(request.body));
  });
  router->add("/stream", MethodFilter::Get, [](Request) -> asio::awaitable<Response> {
    Response response = Response::empty(200);
    response.stream = std::make_unique<ThreeChunks>();
    co_return response;
  });
  return router;
}

asio::awaitable<void> send_all(asio::local::stream_protocol::socket& client, std::string input) {
  co_await asio::async_write(client, asio::buffer(input), kTuple);
  boost::system::error_code ignored;
  client.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> read_all(asio::local::stream_protocol::socket& client) {
  char sink[16384];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = make_router();
  if (size == 0) return 0;
  std::string input;
  if ((data[0] & 1) != 0) input.assign(kPreface);
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::io_context io;
  // The server side is driven as a TCP socket: the session only reads,
  // writes and shuts down, which a stream socket pair does the same way.
  asio::ip::tcp::socket server(asio::make_strand(io));
  server.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(io);
  client.assign(asio::local::stream_protocol(), fds[1]);

  const auto rethrow = [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(server.get_executor(), quorvel::http::serve_connection(std::move(server), router), rethrow);
  asio::co_spawn(io, send_all(client, std::move(input)), rethrow);
  asio::co_spawn(io, read_all(client), rethrow);
  io.run();
  return 0;
}
