#include "http/h1_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/body_pull.h"
#include "http/cors.h"
#include "http/h1_request_parser.h"
#include "http/own_strand.h"
#include "http/response_fields.h"
#include "http/router.h"
#include "http/socket_write.h"

namespace quorvel::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes asked of one socket read, and the most kept unparsed (the parser's
// own limits, 8 KiB of header and the body limit, apply well before).
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kMaxUnparsed = 64 * 1024;

// Pipelined input read ahead while a streamed answer is in progress; beyond
// this the socket is no longer watched until the stream ends.
constexpr std::size_t kMaxReadAhead = 64 * 1024;

// How long a closing connection keeps reading (and dropping) input the client
// is still sending, so that the close does not reset the connection before
// the client has read our answer.
constexpr auto kLingerTime = std::chrono::seconds(2);

enum class Framing { Length, Chunked, UntilClose, None };

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void format_head(std::string& out, const Response& response, unsigned status, Framing framing,
                 bool keep_alive, int version) {
  out.clear();
  out += "HTTP/1.1 ";
  append_number(out, status);
  out += ' ';
  const auto known = bhttp::int_to_status(status);
  if (known != bhttp::status::unknown) {
    const auto reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  for (const Header& header : response.headers) {
    if (!is_sendable_response_header(header)) continue;
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  switch (framing) {
    case Framing::Length:
      out += "content-length: ";
      append_number(out, response.body.size());
      out += "\r\n";
      break;
    case Framing::Chunked:
      out += "transfer-encoding: chunked\r\n";
      break;
    case Framing::UntilClose:
    case Framing::None:
      break;
  }
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (version < 11) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
}

bool is_http_error(const beast::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category;
}

// A request the parser refused, as opposed to a client that stopped sending.
bool is_protocol_error(const beast::error_code& ec) {
  return is_http_error(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more;
}

class H1Connection {
 public:
  H1Connection(tcp::socket& socket, beast::flat_buffer& buffer, const Router& router)
      : socket_(socket), buffer_(buffer), router_(router) {}

  asio::awaitable<void> run();

 private:
  // Feeds the parser from the buffer and the socket until it has the whole
  // header (or the whole message). end_of_stream: the client closed before
  // the request began; partial_message: it closed in the middle.
  asio::awaitable<beast::error_code> parse(H1RequestParser& parser, bool whole_message);
  // Writes the answer; false when the connection cannot carry another one.
  asio::awaitable<bool> write_response(Response response, const H1RequestParser& parser, bool keep_alive);
  // Runs on a strand of its own: the source and a watch on the socket wait
  // side by side. Destroys the source before it returns.
  asio::awaitable<bool> send_stream(std::unique_ptr<BodySource> source, bool chunked);
  // The next chunk, or nullopt when the client went away first.
  asio::awaitable<std::optional<BodyChunk>> next_chunk(BodySource& source);
  // Reads pipelined input into the buffer; true when the client has closed.
  asio::awaitable<bool> watch_for_close();
  asio::awaitable<void> answer_and_close(unsigned status);
  asio::awaitable<void> close_dropping_input();
  asio::awaitable<void> drop_input_until_deadline();  // on a strand of its own
  asio::awaitable<void> drain_input();

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  const Router& router_;
  std::string head_;  // reused for every answer on this connection
  // The client closed its side (or the connection failed). Kept because a
  // socket reports end-of-file once: a later read would wait forever.
  bool peer_closed_ = false;
};

asio::awaitable<void> H1Connection::run() {
  for (;;) {
    H1RequestParser parser;
    beast::error_code ec = co_await parse(parser, false);
    // Whether the request was read to its end; otherwise the connection
    // closes after the answer, since the rest of it cannot be skipped safely.
    bool complete = true;
    if (ec == bhttp::error::body_limit) {
      complete = false;
    } else if (ec) {
      if (is_protocol_error(ec)) {
        co_await answer_and_close(ec == bhttp::error::header_limit ? 431 : 400);
      }
      co_return;  // otherwise the client closed or the connection failed: nobody to answer
    } else if (!parser.is_done()) {
      if (parser.expects_continue() && parser.version() >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await write_all(socket_, asio::buffer(kContinue))) co_return;
      }
      ec = co_await parse(parser, true);
      if (ec) {
        // Parse errors and an early end of the body are answered (the client
        // may still read); a failed connection is not.
        if (!is_http_error(ec)) co_return;
        complete = false;
      }
    }

    Request& request = parser.request();
    if (ec == bhttp::error::body_limit) {
      request.body.clear();
      request.body.shrink_to_fit();
      request.body_too_large = true;
      request.body_error = "length limit exceeded";
    } else if (ec) {
      request.body_error = ec.message();
    }

    const bool keep_alive = complete && parser.keep_alive();
    Response response = co_await router_.dispatch(std::move(request));
    const bool reusable = co_await write_response(std::move(response), parser, keep_alive);
    if (!reusable) {
      if (!complete) {
        co_await close_dropping_input();
      } else {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
  }
}

asio::awaitable<beast::error_code> H1Connection::parse(H1RequestParser& parser, bool whole_message) {
  // The body is taken in as large pieces as the buffer holds; the header
  // stops at its end so the body limit and 100-continue can be handled first.
  parser.eager(whole_message);
  const auto done = [&] { return whole_message ? parser.is_done() : parser.is_header_done(); };
  beast::error_code ec;
  while (!done()) {
    if (buffer_.size() != 0) {
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && used != 0) continue;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      ec = {};
      if (buffer_.size() >= kMaxUnparsed) co_return bhttp::error::buffer_overflow;
    }
    auto [read_error, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kTuple);
    buffer_.commit(n);
    if (read_error == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      peer_closed_ = true;
      parser.put_eof(ec);  // partial_message unless the request could end here
      co_return ec;
    }
    if (read_error) co_return read_error;
  }
  co_return ec;
}

asio::awaitable<bool> H1Connection::write_response(Response response, const H1RequestParser& parser,
                                                   bool keep_alive) {
  const unsigned status = wire_status(response.status);
  std::unique_ptr<BodySource> stream = std::move(response.stream);
  Framing framing = Framing::Length;
  if (!status_allows_body(status)) {
    framing = Framing::None;
  } else if (stream) {
    framing = parser.version() >= 11 ? Framing::Chunked : Framing::UntilClose;
  }
  if (framing == Framing::UntilClose && !parser.is_head()) keep_alive = false;
  format_head(head_, response, status, framing, keep_alive, parser.version());

  if (parser.is_head() || framing == Framing::None) {
    stream.reset();
    const bool failed = static_cast<bool>(co_await write_all(socket_, asio::buffer(head_)));
    co_return !failed && keep_alive;
  }
  if (framing == Framing::Length) {
    const bool failed =
        static_cast<bool>(co_await write_all(socket_, asio::buffer(head_), asio::buffer(response.body)));
    co_return !failed && keep_alive;
  }
  if (co_await write_all(socket_, asio::buffer(head_))) co_return false;
  // The connection runs on the io_context's executor, one operation at a
  // time; the stream needs two at once, so it gets a strand.
  const bool finished = co_await asio::co_spawn(own_strand(socket_.get_executor()),
                                                send_stream(std::move(stream), framing == Framing::Chunked),
                                                asio::use_awaitable);
  co_return finished && keep_alive;
}

asio::awaitable<bool> H1Connection::send_stream(std::unique_ptr<BodySource> source, bool chunked) {
  for (;;) {
    std::optional<BodyChunk> chunk = co_await next_chunk(*source);
    if (!chunk || chunk->state == BodyChunk::State::Failed) co_return false;
    if (chunk->state == BodyChunk::State::End) {
      if (!chunked) co_return false;  // the end of the body is the end of the connection
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      co_return !(co_await write_all(socket_, asio::buffer(kLastChunk)));
    }
    if (chunk->data.empty()) continue;  // an empty chunk would end the body early
    beast::error_code ec;
    if (chunked) {
      char size_line[20];
      auto end = std::to_chars(size_line, size_line + 16, chunk->data.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      ec = co_await write_all(socket_, asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
                                        asio::buffer(chunk->data), asio::buffer("\r\n", 2));
    } else {
      ec = co_await write_all(socket_, asio::buffer(chunk->data));
    }
    if (ec) co_return false;
  }
}

asio::awaitable<std::optional<BodyChunk>> H1Connection::next_chunk(BodySource& source) {
  if (peer_closed_) co_return std::nullopt;
  if (buffer_.size() >= kMaxReadAhead) co_return co_await pull_chunk(source);
  auto executor = co_await asio::this_coro::executor;
  auto [order, next_error, chunk, watch_error, client_gone] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, pull_chunk(source), asio::deferred),
          asio::co_spawn(executor, watch_for_close(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The watcher may have seen the close even when the chunk came first.
  if (peer_closed_ || (order[0] == 1 && client_gone)) co_return std::nullopt;
  co_return std::move(chunk);
}

asio::awaitable<bool> H1Connection::watch_for_close() {
  while (buffer_.size() < kMaxReadAhead) {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kMaxReadAhead - buffer_.size()), kTuple);
    if (ec == asio::error::operation_aborted) co_return false;
    if (ec) {
      peer_closed_ = true;
      co_return true;
    }
    buffer_.commit(n);
  }
  // Enough read ahead: stop watching, wait to be cancelled.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(kTuple);
  co_return false;
}

asio::awaitable<void> H1Connection::answer_and_close(unsigned status) {
  Response response = server_answer(status);
  format_head(head_, response, status, Framing::Length, false, 11);
  if (!co_await write_all(socket_, asio::buffer(head_))) co_await close_dropping_input();
}

asio::awaitable<void> H1Connection::close_dropping_input() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (peer_closed_) co_return;  // nothing more will come
  co_await asio::co_spawn(own_strand(socket_.get_executor()), drop_input_until_deadline(),
                          asio::use_awaitable);
}

asio::awaitable<void> H1Connection::drop_input_until_deadline() {
  beast::error_code ignored;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kLingerTime);
  auto executor = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, drain_input(), asio::deferred),
                                                   deadline.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  socket_.close(ignored);
}

asio::awaitable<void> H1Connection::drain_input() {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket& socket, beast::flat_buffer& buffer, const Router& router) {
  H1Connection connection(socket, buffer, router);
  co_await connection.run();
}

}  // namespace quorvel::http
