/*
 * A small HTTP/1.1 server on options.host that records the requests it gets and answers each with
 * a scriptable FakeResponse. The constructor binds an ephemeral port and runs an asio io_context
 * on one or more threads. accept_loop spawns serve for each connection; serve reads a head and
 * body through Reader, asks the current ResponseScript for an answer and records the request. It
 * then writes, truncates, withholds or holds back the response. The script, the recorded requests
 * and the count are shared with test threads under one mutex, and a condition variable wakes
 * wait_for_requests after each recorded request.
 */
#include "support/fake_upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace quorvel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A completion token that yields an (error, result) tuple instead of throwing, so each await
// checks the error itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Header names are stored lower-case, so lookups through header and header_count must use
// lower-case names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs are trimmed, the whitespace allowed around header values.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Used when a response sets no reason; unlisted codes get the generic word Status.
std::string_view standard_reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Bytes buffered from one connection, read on demand.
class Reader {
 public:
  // Holds a reference, so the socket must outlive the Reader; in serve both live in the same
  // coroutine frame.
  explicit Reader(tcp::socket& socket) : socket_(socket) {}

  // Until `delimiter` is buffered; returns the text before it (consumed with it).
  asio::awaitable<std::optional<std::string>> until(std::string_view delimiter) {
    // Bytes past the delimiter stay buffered for the next call, so a body following the head, or a
    // pipelined next request, is not lost.
    std::size_t pos;
    while ((pos = buffer_.find(delimiter)) == std::string::npos) {
      // A peer close or read error before the delimiter gives nullopt, and the partial bytes go
      // away with the Reader.
      if (!co_await fill()) co_return std::nullopt;
    }
    std::string out = buffer_.substr(0, pos);
    buffer_.erase(0, pos + delimiter.size());
    co_return out;
  }

  asio::awaitable<std::optional<std::string>> exactly(std::size_t count) {
    // Likewise nullopt when the connection ends before count bytes have arrived.
    while (buffer_.size() < count) {
      if (!co_await fill()) co_return std::nullopt;
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    co_return out;
  }

 private:
  asio::awaitable<bool> fill() {
    // Up to 16 KiB per read; whatever arrives is appended.
    char chunk[16384];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return false;
    buffer_.append(chunk, n);
    co_return true;
  }

  tcp::socket& socket_;
  std::string buffer_;
};

// Reads the digits at the front and stops at the first other character: in base 16 "1a" gives 26,
// and in base 10 "12abc" gives 12. No digits, a leading sign or space, or a value too big for
// size_t gives nullopt.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
  std::size_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  return value;
}

}  // namespace

// The start line runs to the first CRLF, or is the whole head if there is none, and each later
// line must contain a colon or the head is rejected. Fields are appended in order with duplicates
// kept, names lower-cased and values trimmed; fields is not cleared first.
bool parse_message_head(std::string_view head, std::string& start_line, HeaderFields& fields) {
  const auto line_end = head.find("\r\n");
  start_line = std::string(head.substr(0, line_end));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    fields.emplace_back(lower(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

// The first match wins; the name must be given lower-case.
const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Counts repeated fields, which header alone would hide.
std::size_t ReceivedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

// serialise supplies content-length, so only the content type is added here.
FakeResponse FakeResponse::json(unsigned status, std::string body) {
  FakeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

struct FakeUpstream::Impl {
  // The acceptor is created on io but is opened and bound later by the FakeUpstream constructor.
  explicit Impl(Options opts) : options(std::move(opts)), acceptor(io) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      // An accept error ends the loop only once the acceptor is closed; any other error is
      // retried.
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // Disabling Nagle sends small writes without delay.
      socket.set_option(tcp::no_delay(true));
      // Each connection runs detached as its own coroutine, so connections are served concurrently
      // on the io threads.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // One connection: requests in sequence until the peer closes or a script
  // asks to close.
  asio::awaitable<void> serve(tcp::socket socket) {
    Reader reader(socket);
    for (;;) {
      // The head ends at the empty line; a closed or unparsable connection just ends the coroutine
      // without a reply.
      auto head = co_await reader.until("\r\n\r\n");
      if (!head) co_return;
      ReceivedRequest request;
      if (!parse_head(*head, request)) co_return;

      // A client that waits for 100 Continue before sending its body gets the interim response.
      // Without it, read_body would wait for bytes that never come.
      if (const std::string* expect = request.header("expect");
          expect != nullptr && lower(*expect) == "100-continue") {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kNoThrow);
        if (ec) co_return;
      }
      if (!co_await read_body(reader, request)) co_return;

      // The request is recorded after the script runs but before the response is written, so
      // wait_for_requests can return while the client is still waiting for bytes.
      FakeResponse response = answer(request);
      record(std::move(request));

      // Returning destroys the socket, closing the connection with no response bytes.
      if (response.close_without_answer) co_return;
      if (response.hang) {
        // Hold the connection until the fake shuts down.
        asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(kNoThrow);
        co_return;
      }
      std::string bytes = serialise(response);
      // Keeps the head and the first N body bytes. A 10-byte body with N = 4 loses its last 6
      // bytes while content-length still says 10, so the client sees a short body and then the
      // close.
      if (response.close_after_body_bytes) {
        bytes.resize(bytes.size() - response.body.size() +
                     std::min(*response.close_after_body_bytes, response.body.size()));
      }
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
      // A failed write or a deliberate truncation shuts the socket down; otherwise the loop reads
      // the next request on the same connection.
      if (ec || response.close_after_body_bytes) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  // The method runs to the first space and the target to the last, so "GET /v1/chat HTTP/1.1"
  // gives GET and /v1/chat. A line with fewer than two spaces is rejected.
  static bool parse_head(std::string_view head, ReceivedRequest& request) {
    std::string line;
    if (!parse_message_head(head, line, request.headers)) return false;
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    return true;
  }

  static asio::awaitable<bool> read_body(Reader& reader, ReceivedRequest& request) {
    // A transfer-encoding containing chunked takes precedence over content-length.
    if (const std::string* te = request.header("transfer-encoding");
        te != nullptr && lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        auto size_line = co_await reader.until("\r\n");
        if (!size_line) co_return false;
        // Chunk extensions after a semicolon are dropped and the size is hex, so "1a;x" gives 26.
        const auto size = parse_size(trim(size_line->substr(0, size_line->find(';'))), 16);
        if (!size) co_return false;
        // The zero chunk ends the body; trailers are read and discarded until the empty line.
        if (*size == 0) {
          // Trailers, then the empty line.
          for (;;) {
            auto trailer = co_await reader.until("\r\n");
            if (!trailer) co_return false;
            if (trailer->empty()) co_return true;
          }
        }
        // The two extra bytes consume the CRLF after the chunk data; only the data itself is
        // appended.
        auto data = co_await reader.exactly(*size + 2);
        if (!data) co_return false;
        request.body.append(*data, 0, *size);
      }
    }
    // Without either header the body stays empty.
    if (const std::string* length = request.header("content-length")) {
      const auto size = parse_size(*length, 10);
      if (!size) co_return false;
      auto data = co_await reader.exactly(*size);
      if (!data) co_return false;
      request.body = std::move(*data);
    }
    co_return true;
  }

  static std::string serialise(const FakeResponse& response) {
    // The reason falls back to standard_reason when the response leaves it empty.
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
    out += response.reason.empty() ? standard_reason(response.status) : std::string_view(response.reason);
    out += "\r\n";
    for (const auto& [name, value] : response.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    // content-length is always appended from the actual body size, after the script's own headers.
    out += "content-length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    out += response.body;
    return out;
  }

  // The script is copied under the lock and run outside it, so a slow script blocks neither
  // respond_with nor other connections. A replaced script only affects requests answered later.
  FakeResponse answer(const ReceivedRequest& request) {
    ResponseScript current;
    {
      std::lock_guard lock(mutex);
      current = script;
    }
    return current(request);
  }

  void record(ReceivedRequest request) {
    {
      std::lock_guard lock(mutex);
      // count grows even when recording is off, so request_count and wait_for_requests work either
      // way.
      ++count;
      if (options.record) received.push_back(std::move(request));
    }
    // Notified after the lock is released.
    arrived.notify_all();
  }

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Guards script, received and count, which the io threads and the test thread share.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  ResponseScript script;
  std::vector<ReceivedRequest> received;
  std::size_t count = 0;
};

FakeUpstream::FakeUpstream() : FakeUpstream(Options{}) {}

FakeUpstream::FakeUpstream(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  host_ = impl_->options.host;
  // Port 0 lets the system choose a free port, which is read back after bind.
  const tcp::endpoint endpoint(asio::ip::make_address(host_), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = impl_->acceptor.local_endpoint().port();
  // Until a test sets its own response, every request gets a 200 chat completion.
  respond_with(FakeResponse::json(200, chat_completion_body()));

  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // At least one thread runs the io_context even when options.threads is 0.
  const unsigned count = std::max(1U, impl_->options.threads);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] { impl_->io.run(); });
  }
}

FakeUpstream::~FakeUpstream() {
  // Stopping io abandons held and pending connections; the joins then wait for every io thread to
  // return.
  impl_->io.stop();
  for (auto& thread : threads_) thread.join();
}

std::string FakeUpstream::base_url() const {
  if (host_.find(':') != std::string::npos) return "http://[" + host_ + "]:" + std::to_string(port_);
  return "http://" + host_ + ":" + std::to_string(port_);
}

void FakeUpstream::respond_with(FakeResponse response) {
  // The response is stored in the script and copied out for each request.
  respond_with([response = std::move(response)](const ReceivedRequest&) { return response; });
}

void FakeUpstream::respond_with(ResponseScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

// Returns a copy, so the caller can read it while more requests arrive.
std::vector<ReceivedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t FakeUpstream::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->count;
}

// Compares against the total since construction, not since this call; false when the timeout
// passes first.
bool FakeUpstream::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->count >= count; });
}

std::string FakeUpstream::refused_url() {
  // Binds a free loopback port and closes it again. At return nothing listens there, so a
  // connection is refused unless another socket takes the port meanwhile.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

// content is inserted as is, without escaping, so it must already be valid JSON string text. The
// usage block reports 12 + 5 = 17 tokens.
std::string FakeUpstream::chat_completion_body(std::string_view content) {
  std::string body =
      R"({"id":"chatcmpl-fake","object":"chat.completion","created":1700000000,"model":"fake-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":")";
  body += content;
  body += R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})";
  return body;
}

}  // namespace quorvel::test
