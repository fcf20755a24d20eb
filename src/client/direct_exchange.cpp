/*
 * Sends a GET or POST over plain HTTP/1.1 on pooled Asio sockets and hands the answer out as a
 * streamed ResponseBody. send_direct builds a DirectExchange. Its start() registers with the pool,
 * arms the total deadline, takes an idle connection or connects, writes head and body, and parses
 * up to the final response head. A reused connection that dies first gets one retry on a fresh
 * one. next_chunk() then feeds socket bytes through a Beast parser and an optional BodyDecoder.
 * The deadline and cut_off only shut the exposed socket down under deadline_mutex_; the consumer's
 * coroutine sees the failed I/O and io_failure says why.
 */
#include "client/direct_exchange.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "client/body_decoder.h"
#include "client/connection_pool.h"
#include "client/curl_failure.h"
#include "client/response_body.h"
#include "client/status_text.h"
#include "http/header_value.h"
#include "http/socket_write.h"

namespace quorvel::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The most bytes one read adds to buffer_.
constexpr std::size_t kReadSize = 64 * 1024;
// libcurl's own cap on a response head.
constexpr std::uint32_t kMaxHeadBytes = 300 * 1024;

// Response header names are handed out in lower case.
std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = http::ascii_lower(c);
  return out;
}

// A body that collects what the parser hands over until the consumer takes
// it. Unlike Beast's string body it reserves nothing from the announced
// length, which is the peer's word.
struct ChunkBody {
  using value_type = std::string;

  // Appends every buffer the parser hands over. next_chunk moves the string out, so the body holds
  // only bytes not yet taken.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    // The announced length is ignored, so nothing is reserved from it.
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t added = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        added += buffer.size();
      }
      // Every byte offered is reported as used, so the parser never stalls on the body.
      return added;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::response_parser<ChunkBody>;

// Some peers end the status line right after the code ("HTTP/1.1 200");
// the parser wants the space before the (empty) phrase, so it gets one.
void add_missing_phrase_space(beast::flat_buffer& buffer) {
  // Only a three-digit code at the fixed place is patched: "HTTP/1.1 200\r\n" becomes "HTTP/1.1
  // 200 \r\n". "HTTP/1.1 200 OK\r\n" has a space at index 12 and is left alone.
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  constexpr std::size_t kEnd = 12;  // "HTTP/1.1 200"
  if (data.size() < kEnd + 2 || !data.starts_with("HTTP/1.") || data[8] != ' ' || data[kEnd] != '\r' ||
      data[kEnd + 1] != '\n') {
    return;
  }
  std::string fixed;
  fixed.reserve(data.size() + 1);
  fixed.append(data.substr(0, kEnd));
  fixed += ' ';
  fixed.append(data.substr(kEnd));
  // The whole buffer is rewritten, so everything already buffered is copied once.
  buffer.clear();
  const auto room = buffer.prepare(fixed.size());
  std::memcpy(room.data(), fixed.data(), fixed.size());
  buffer.commit(fixed.size());
}

// Writes Host from the authority and a default Accept when the caller gave none, then the caller's
// headers as they are. Content-Length is added for every POST and for any body, so a POST with an
// empty body sends "Content-Length: 0" and a bodiless GET sends none.
std::string request_head(const OutgoingRequest& request, const DirectTarget& target) {
  // The 64 bytes cover the fixed text; each header needs 4 more for ": " and CRLF.
  std::size_t size = request.method.size() + target.target.size() + target.authority.size() + 64;
  for (const auto& header : request.headers) size += header.name.size() + header.value.size() + 4;
  const bool has_accept = request.headers.first("accept") != nullptr;
  std::string head;
  head.reserve(size);
  head += request.method;
  head += ' ';
  head += target.target;
  head += " HTTP/1.1\r\nHost: ";
  head += target.authority;
  head += "\r\n";
  if (!has_accept) head += "Accept: */*\r\n";
  for (const auto& header : request.headers) {
    head += header.name;
    head += header.value.empty() ? ":" : ": ";
    head += header.value;
    head += "\r\n";
  }
  if (request.method == "POST" || !request.body.empty()) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// How the body of `fields` reaches us as identity bytes.
struct Coding {
  std::unique_ptr<BodyDecoder> decoder;  // for a gzip or deflate content coding
  bool unsupported = false;              // any other coding: the body cannot be relayed
};

// Goes over every field. One non-identity content-encoding gets a decoder. A second one, an
// unknown coding, or any transfer-encoding other than exactly chunked marks the body unsupported.
// The flag only matters once a body byte arrives, so an empty body still succeeds.
Coding coding_of(const bhttp::fields& fields) {
  Coding coding;
  for (const auto& field : fields) {
    const auto name = field.name();
    const std::string_view value(field.value().data(), field.value().size());
    if (name == bhttp::field::content_encoding && !value.empty() && !http::equals_ignoring_case(value, "identity")) {
      if (coding.decoder) {
        coding.unsupported = true;  // codings on top of each other
      } else {
        coding.decoder = BodyDecoder::for_coding(value);
        coding.unsupported = coding.unsupported || !coding.decoder;
      }
    }
    // The whole value is compared, so "gzip, chunked" counts as unsupported.
    if (name == bhttp::field::transfer_encoding && !http::equals_ignoring_case(value, "chunked")) coding.unsupported = true;
  }
  return coding;
}

// It is both the body handed out with the Response and the pool's ActiveExchange. Timer callbacks
// hold it only weakly.
class DirectExchange final : public ResponseBody,
                             public ActiveExchange,
                             public std::enable_shared_from_this<DirectExchange> {
 public:
  DirectExchange(std::shared_ptr<ConnectionPool> pool, std::chrono::milliseconds connect_limit,
                 std::chrono::milliseconds total_limit, DirectTarget target, std::string url)
      : pool_(std::move(pool)),
        connect_limit_(connect_limit),
        total_limit_(total_limit),
        target_(std::move(target)),
        url_(std::move(url)),
        deadline_(pool_->io()) {}

  // Ensures the exchange has left the pool's list before it is destroyed, as the pool requires.
  ~DirectExchange() override { stop(); }

  asio::awaitable<Expected<ResponseHead, Failure>> start(const OutgoingRequest& request);
  asio::awaitable<Expected<std::optional<std::string>, Failure>> next_chunk() override;
  void abandon() override { stop(); }
  void cut_off() override;
  std::size_t buffered_bytes() const override {
    // Counts raw bytes not yet parsed plus parsed body bytes not yet taken.
    return buffer_.size() + (parser_ ? parser_->get().body().size() : 0);
  }

 private:
  // Retry means a reused connection closed before any answer byte came.
  enum class Step { Done, Failed, Retry };

  void arm_deadline();
  // The deadline passed or the client is gone (`client_gone`).
  void end_early(bool client_gone);
  // Makes the socket the one the deadline may shut down (fd), or none (-1).
  void expose(int fd);
  asio::awaitable<std::optional<Failure>> connect();
  asio::awaitable<Step> read_head(bool reused);
  // Adds bytes from the socket to buffer_; `try_first` reads before waiting.
  asio::awaitable<boost::system::error_code> read_more(bool try_first);
  // Parses what buffer_ holds; an error other than need_more is a failure.
  beast::error_code parse_buffered();
  void drop_connection();
  // Marks the exchange finished; false when it was already. Hides the socket
  // from the deadline and leaves the pool's list.
  bool mark_finished();
  // The answer is complete: the connection goes back to the pool when it can
  // carry another one.
  void finish();
  void stop();
  // Records `failure` as the final word, gives the connection up, returns it.
  Failure fail(Failure outcome);

  // The URL as failures show it; built only when one is reported.
  std::string shown_url() const { return display_url(url_); }
  Failure failure(int code, const boost::system::error_code& ec = {}, std::string error_buffer = {}) const;
  // The failure for an I/O error: the client's end, the deadline's, a
  // cancellation (before the head, or in the body once it arrived), or `code`.
  Failure io_failure(const boost::system::error_code& ec, int code) const;

  std::shared_ptr<ConnectionPool> pool_;
  const std::chrono::milliseconds connect_limit_;
  const std::chrono::milliseconds total_limit_;
  const DirectTarget target_;
  const std::string url_;
  // Set by start(); both the connect limit and the total deadline are measured from it.
  std::chrono::steady_clock::time_point started_;

  std::optional<tcp::socket> socket_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool connected_ = false;
  bool head_done_ = false;
  bool ended_ = false;
  bool entered_ = false;  // in the pool's list of exchanges in flight
  // Once set, every later next_chunk returns this same failure.
  std::optional<Failure> final_failure_;
  Coding coding_;

  // The deadline runs on the pool's loop, possibly beside the consumer's
  // thread: it only shuts the exposed socket down (the pending read or write
  // then ends) and leaves the rest to the consumer.
  asio::steady_timer deadline_;
  std::mutex deadline_mutex_;
  int exposed_fd_ = -1;    // guarded by deadline_mutex_
  bool finished_ = false;  // guarded by deadline_mutex_
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> client_gone_{false};
};

// Builds the outcome from the current progress flags, so the same code is worded by stage. Only
// system-category errors become os_errno.
Failure DirectExchange::failure(int code, const boost::system::error_code& ec, std::string error_buffer) const {
  CurlOutcome outcome;
  outcome.code = code;
  outcome.error_buffer = std::move(error_buffer);
  if (ec && ec.category() == boost::system::system_category()) outcome.os_errno = ec.value();
  outcome.connected = connected_;
  outcome.head_received = head_done_;
  outcome.url = shown_url();
  outcome.connect_limit = connect_limit_;
  outcome.total_limit = total_limit_;
  return describe_failure(outcome);
}

// The flags are checked before the error code, because a shutdown by end_early surfaces as an
// ordinary I/O error; the flags tell whether it was the client's end or the deadline.
Failure DirectExchange::io_failure(const boost::system::error_code& ec, int code) const {
  if (client_gone_.load()) return shut_down_failure(shown_url());
  if (timed_out_.load()) return failure(CURLE_OPERATION_TIMEDOUT);
  if (ec == asio::error::operation_aborted) {
    return head_done_ ? cancelled_in_body(shown_url()) : cancelled_before_head(shown_url());
  }
  return failure(code, ec);
}

// Measured from started_, so connection time counts against the total limit.
void DirectExchange::arm_deadline() {
  deadline_.expires_at(started_ + total_limit_);
  deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->end_early(false);
  });
}

void DirectExchange::cut_off() { end_early(true); }

// Held under the mutex that mark_finished takes, so once an exchange is finished its socket,
// possibly now in the pool, is never shut down.
void DirectExchange::end_early(bool client_gone) {
  std::lock_guard lock(deadline_mutex_);
  if (finished_) return;
  (client_gone ? client_gone_ : timed_out_) = true;
  // Shutdown rather than close: the descriptor stays valid for the consumer's thread, and its
  // pending read or write ends with an error.
  if (exposed_fd_ >= 0) ::shutdown(exposed_fd_, SHUT_RDWR);
}

void DirectExchange::expose(int fd) {
  std::lock_guard lock(deadline_mutex_);
  exposed_fd_ = fd;
  // The exchange was ended while nothing was exposed: end this socket's part too.
  if (fd >= 0 && (timed_out_.load() || client_gone_.load())) ::shutdown(fd, SHUT_RDWR);
}

// Used before a retry. Clearing buffer_ keeps bytes from the dead connection away from the next
// parser.
void DirectExchange::drop_connection() {
  expose(-1);
  boost::system::error_code ignored;
  if (socket_) socket_->close(ignored);
  socket_.reset();
  buffer_.clear();
  connected_ = false;
}

// Runs its effects once: cancels the deadline and leaves the pool's list. Later callers get false
// and do nothing.
bool DirectExchange::mark_finished() {
  {
    std::lock_guard lock(deadline_mutex_);
    if (finished_) return false;
    finished_ = true;
    exposed_fd_ = -1;
  }
  deadline_.cancel();
  if (entered_) pool_->leave(this);
  return true;
}

// Closes the socket instead of pooling it.
void DirectExchange::stop() {
  if (!mark_finished()) return;
  boost::system::error_code ignored;
  if (socket_) socket_->close(ignored);
  socket_.reset();
}

// Stores the failure so later next_chunk calls repeat it.
Failure DirectExchange::fail(Failure outcome) {
  stop();
  final_failure_ = outcome;
  return outcome;
}

// The socket is pooled only when the exchange was not ended early, the parser allows keep-alive,
// and no bytes beyond the answer are buffered. Anything else closes it.
void DirectExchange::finish() {
  if (!mark_finished()) return;
  const bool ended_early = timed_out_.load() || client_gone_.load();
  if (socket_ && !ended_early && parser_->keep_alive() && buffer_.size() == 0) {
    pool_->put(target_.pool_key, std::move(*socket_));
  } else if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
  socket_.reset();
}

// Connects within the earlier of the connect and total deadlines. A literal address skips the
// resolver. Endpoints are tried in order; a refused one moves on to the next, but the timer ends
// the whole attempt.
asio::awaitable<std::optional<Failure>> DirectExchange::connect() {
  asio::io_context& io = pool_->io();
  asio::steady_timer limit(io);
  // For example, with a connect limit of 3000 ms and a total of 1000 ms, the limit falls 1000 ms
  // after started_.
  limit.expires_at(std::min(started_ + connect_limit_, started_ + total_limit_));
  auto timed_out = [this] { return failure(CURLE_OPERATION_TIMEDOUT); };

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target_.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, target_.port);
  } else {
    tcp::resolver resolver(io);
    // Whichever operation finishes first cancels the other; index 1 means the timer won.
    auto outcome = co_await (resolver.async_resolve(target_.host, std::to_string(target_.port),
                                                    asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return timed_out();
    auto [resolve_error, results] = std::get<0>(std::move(outcome));
    // An aborted resolve that the timer did not cause is reported as a cancellation.
    if (resolve_error == asio::error::operation_aborted) co_return cancelled_before_head(shown_url());
    if (resolve_error || results.empty()) {
      co_return failure(CURLE_COULDNT_RESOLVE_HOST, {}, "Could not resolve host: " + target_.host);
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  // The last endpoint's error becomes the OS cause of the connect failure.
  boost::system::error_code last_error = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    socket_.emplace(io);
    socket_->open(endpoint.protocol(), last_error);
    if (last_error) continue;
    auto outcome = co_await (socket_->async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      socket_.reset();
      co_return timed_out();
    }
    auto [connect_error] = std::get<0>(outcome);
    if (connect_error == asio::error::operation_aborted) {
      socket_.reset();
      co_return cancelled_before_head(shown_url());
    }
    if (connect_error) {
      last_error = connect_error;
      continue;
    }
    // Requests and answers go out whole: Nagle would only delay them.
    socket_->set_option(tcp::no_delay(true), ec);
    // Reads and writes are tried at once before they wait.
    socket_->non_blocking(true, ec);
    connected_ = true;
    co_return std::nullopt;
  }
  socket_.reset();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  co_return failure(CURLE_COULDNT_CONNECT, last_error,
                    fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                                target_.host, target_.port, elapsed.count()));
}

// With try_first, a read is tried on the non-blocking socket at once, and the coroutine waits only
// when that would block. read_head passes false because the answer follows its write; next_chunk
// passes true.
asio::awaitable<boost::system::error_code> DirectExchange::read_more(bool try_first) {
  if (try_first) {
    boost::system::error_code ec;
    const std::size_t n = socket_->read_some(buffer_.prepare(kReadSize), ec);
    if (!ec) buffer_.commit(n);
    // Success, end of stream or a real error return at once; only would-block falls through to the
    // wait.
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  }
  // An asynchronous read rather than a wait for readiness and a read: after
  // a read that emptied the socket, Asio queues it without a system call,
  // where a wait would re-arm the descriptor with epoll_ctl every time.
  auto [ec, n] = co_await socket_->async_read_some(buffer_.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
  if (!ec) buffer_.commit(n);
  co_return ec;
}

// Feeds the buffer until it is empty, the message is done, or no byte is used. Before the head is
// handed out, it also stops as soon as a head completes. That lets read_head see an interim
// status, e.g. 100 Continue, before the real head's bytes reach the same parser.
beast::error_code DirectExchange::parse_buffered() {
  beast::error_code ec;
  while (buffer_.size() > 0 && !parser_->is_done()) {
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec) return ec;
    // No progress: the parser needs more bytes than are buffered.
    if (used == 0) break;
    if (!head_done_ && parser_->is_header_done()) break;
  }
  return ec;
}

// Ends with Done on a final head, Failed with final_failure_ set, or Retry.
asio::awaitable<DirectExchange::Step> DirectExchange::read_head(bool reused) {
  auto fresh_parser = [this] {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    // Beast's default body limit is lifted, so bodies of any size pass through chunk by chunk.
    parser_->body_limit(boost::none);
  };
  fresh_parser();
  bool received = false;
  for (;;) {
    if (buffer_.size() > 0) {
      // Beast takes a head only whole, so the buffer starts with its status line.
      add_missing_phrase_space(buffer_);
      const beast::error_code ec = parse_buffered();
      if (ec && ec != bhttp::error::need_more) {
        final_failure_ = failure(CURLE_WEIRD_SERVER_REPLY, {}, ec.message());
        co_return Step::Failed;
      }
      if (parser_->is_header_done()) {
        const unsigned status = parser_->get().result_int();
        // Interim answers (100 Continue, 103 Early Hints) come before the real one.
        if (status >= 100 && status < 200 && status != 101) {
          fresh_parser();
          continue;
        }
        co_return Step::Done;
      }
    }
    const boost::system::error_code ec = co_await read_more(false);
    if (ec) {
      const bool closed = ec == asio::error::eof || ec == asio::error::connection_reset;
      // A reused connection that the peer closed before sending anything gets one more try, on a
      // new connection.
      if (reused && !received && closed && !timed_out_.load()) co_return Step::Retry;
      // A fresh connection closed with no byte at all reads as an empty reply.
      if (!received && ec == asio::error::eof && !timed_out_.load()) {
        final_failure_ = failure(CURLE_GOT_NOTHING);
      } else {
        final_failure_ = io_failure(ec, CURLE_RECV_ERROR);
      }
      co_return Step::Failed;
    }
    received = true;
  }
}

asio::awaitable<Expected<ResponseHead, Failure>> DirectExchange::start(const OutgoingRequest& request) {
  started_ = std::chrono::steady_clock::now();
  // When the pool is closed, the shut-down failure returns without any network work.
  entered_ = pool_->enter(this);
  if (!entered_) co_return unexpected(shut_down_failure(shown_url()));
  arm_deadline();
  const std::string head = request_head(request, target_);

  // Pooled connections are taken only on attempt 0, so a retry always connects anew and can never
  // itself return Retry.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      if (auto pooled = pool_->take(target_.pool_key)) {
        socket_.emplace(std::move(*pooled));
        connected_ = true;
        reused = true;
      }
    }
    if (!reused) {
      if (auto problem = co_await connect()) co_return unexpected(std::move(*problem));
    }
    // From here the deadline and cut_off can shut the socket down during the write and the read.
    expose(socket_->native_handle());

    const auto write_error = co_await http::write_all(*socket_, asio::buffer(head), asio::buffer(request.body));
    if (write_error) {
      // A write that fails on a reused connection, not by the deadline or by cancellation, goes to
      // a new connection.
      if (reused && !timed_out_.load() && write_error != asio::error::operation_aborted) {
        drop_connection();
        continue;
      }
      co_return unexpected(io_failure(write_error, CURLE_SEND_ERROR));
    }

    const Step step = co_await read_head(reused);
    if (step == Step::Retry && attempt == 0) {
      drop_connection();
      continue;
    }
    if (step != Step::Done) {
      if (!final_failure_) final_failure_ = failure(CURLE_GOT_NOTHING);
      co_return unexpected(*final_failure_);
    }
    break;
  }

  // From here, failures read as body failures and cancellations as cancelled_in_body.
  head_done_ = true;
  auto& message = parser_->get();
  coding_ = coding_of(message);
  ResponseHead response;
  response.status = message.result_int();
  // Beast stands in its own phrase for a missing one.
  const auto reason = message.reason();
  // Beast fills in its own phrase when the peer sends none; that case and an empty phrase use the
  // standard_reason table.
  if (reason.empty() || reason == bhttp::obsolete_reason(message.result())) {
    response.reason = std::string(standard_reason(response.status));
  } else {
    response.reason = std::string(reason);
  }
  for (const auto& field : message) {
    response.headers.add(lower_case(field.name_string()), std::string(field.value()));
  }
  // Once the head is handed out, parsing runs on into the body as far as the buffered bytes allow.
  parser_->eager(true);
  // A complete empty answer, e.g. Content-Length: 0, is finished at once, so its connection is
  // back in the pool before the consumer asks for the body.
  if (parser_->is_done() && message.body().empty()) finish();
  co_return response;
}

// Returns the next decoded bytes, nothing at the end, or a failure.
asio::awaitable<Expected<std::optional<std::string>, Failure>> DirectExchange::next_chunk() {
  using Result = Expected<std::optional<std::string>, Failure>;
  // Keeps the exchange alive across the awaits below.
  auto self = shared_from_this();
  if (final_failure_) co_return Result(unexpected(*final_failure_));
  if (ended_ || !parser_) co_return Result(std::nullopt);
  for (;;) {
    std::string& body = parser_->get().body();
    if (!body.empty()) {
      // Moving out and clearing leaves an empty string for the parser to fill again.
      std::string chunk = std::move(body);
      body.clear();
      if (coding_.unsupported) co_return Result(unexpected(fail(failure(CURLE_BAD_CONTENT_ENCODING))));
      if (coding_.decoder) {
        auto decoded = coding_.decoder->decode(chunk);
        if (!decoded) co_return Result(unexpected(fail(failure(CURLE_BAD_CONTENT_ENCODING))));
        chunk = std::move(*decoded);
      }
      // A chunk that decodes to nothing, e.g. only a gzip header, does not come out as an empty
      // string; the loop reads on.
      if (!chunk.empty()) {
        // Finishing with the last chunk returns the connection to the pool before the consumer
        // asks for the end.
        if (parser_->is_done() && (!coding_.decoder || coding_.decoder->complete())) finish();
        co_return Result(std::optional<std::string>(std::move(chunk)));
      }
    }
    if (parser_->is_done()) {
      // The message ended but the coded stream did not: the body was cut short.
      if (coding_.decoder && !coding_.decoder->complete()) {
        co_return Result(unexpected(fail(failure(CURLE_BAD_CONTENT_ENCODING))));
      }
      finish();
      ended_ = true;
      co_return Result(std::nullopt);
    }
    // stop() already released the socket while the body was still open.
    if (!socket_) co_return Result(unexpected(fail(cancelled_in_body(shown_url()))));
    if (buffer_.size() > 0) {
      const beast::error_code ec = parse_buffered();
      if (ec && ec != bhttp::error::need_more) {
        co_return Result(unexpected(fail(failure(CURLE_RECV_ERROR, {}, ec.message()))));
      }
      // Reads again only when parsing produced neither body bytes nor the end.
      if (!parser_->get().body().empty() || parser_->is_done()) continue;
    }
    const boost::system::error_code ec = co_await read_more(true);
    if (ec == asio::error::eof && !timed_out_.load() && !client_gone_.load()) {
      beast::error_code end_error;
      parser_->put_eof(end_error);
      // put_eof succeeds only for a body without a length, which ends when the connection closes;
      // any other body was cut short.
      if (!end_error) continue;  // a body that runs to the end of the connection
      co_return Result(unexpected(
          fail(failure(CURLE_PARTIAL_FILE, {}, "transfer closed with outstanding read data remaining"))));
    }
    if (ec) {
      co_return Result(
          unexpected(fail(io_failure(ec, CURLE_RECV_ERROR))));
    }
  }
}

}  // namespace

// Accepts only GET and POST with none of the headers this road writes or handles itself, and no
// proxy- header.
bool direct_sendable(const OutgoingRequest& request) {
  static constexpr std::string_view kManaged[] = {"host",    "content-length", "transfer-encoding",
                                                  "connection", "expect",     "te",
                                                  "upgrade", "keep-alive",     "accept-encoding"};
  constexpr std::string_view kProxyPrefix = "proxy-";
  if (request.method != "GET" && request.method != "POST") return false;
  for (const auto& header : request.headers) {
    const std::string_view name = header.name;
    // A name shorter than the prefix compares only its own length, so it never matches.
    if (http::equals_ignoring_case(name.substr(0, kProxyPrefix.size()), kProxyPrefix)) return false;
    for (const std::string_view managed : kManaged) {
      if (http::equals_ignoring_case(name, managed)) return false;
    }
  }
  return true;
}

asio::awaitable<Expected<Response, Failure>> send_direct(std::shared_ptr<ConnectionPool> pool,
                                                         std::chrono::milliseconds connect_limit,
                                                         std::chrono::milliseconds total_limit, DirectTarget target,
                                                         OutgoingRequest request) {
  auto exchange = std::make_shared<DirectExchange>(std::move(pool), connect_limit, total_limit, std::move(target),
                                                   request.url);
  auto head = co_await exchange->start(request);
  if (!head) co_return unexpected(std::move(head).error());
  // The exchange itself becomes the Response's body, and next_chunk streams it.
  co_return Response(std::move(exchange), std::move(head).value());
}

}  // namespace quorvel::client
