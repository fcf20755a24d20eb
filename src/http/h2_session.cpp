/*
 * Serves HTTP/2 on one TCP connection, with nghttp2 parsing and framing the protocol. A read loop
 * feeds socket bytes into nghttp2. Its callbacks build one Stream per request and spawn a handler
 * coroutine once the request ends or its body passes the limit. A write loop sends nghttp2's
 * output in batches. Handlers submit their answers back into the session: a whole body is served
 * from the Stream, and a streamed body is fed chunk by chunk by a pump coroutine that waits until
 * nghttp2 has taken each chunk. Every coroutine runs on the socket's executor and shares the
 * session state, using timers that never expire as wake-up signals.
 */
#include "http/h2_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/body_pull.h"
#include "http/cors.h"
#include "http/response_fields.h"
#include "http/router.h"
#include "http/socket_write.h"

namespace quorvel::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completion token that returns errors as a tuple instead of throwing, so a timer wait ended by
// cancel() or a socket error comes back as a plain value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Sent to the client in the first SETTINGS frame; streams_ also reserves this many slots.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Same budget as the HTTP/1.1 header block (Beast's default).
constexpr std::size_t kMaxHeaderBytes = 8192;
// write_loop stops gathering output once the batch reaches this size, so one large frame can push
// a single batch past it.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Size of in_, and so the most bytes one async_read_some hands to nghttp2.
constexpr std::size_t kReadSize = 16 * 1024;
// Handlers still running, including those of streams the client already
// reset; past this the session stops reading until some finish.
constexpr int kMaxRunningHandlers = 2 * kMaxConcurrentStreams;
// Of a body over the limit, this much more is read and dropped after the
// answer so that a client still uploading can finish normally (resetting the
// stream at once makes some clients report the whole exchange as failed).
// Past it the stream is reset with NO_ERROR.
constexpr std::size_t kMaxDroppedBytes = 4 * kMaxBodyBytes;

// Completion handler for spawned handlers and pumps: both catch their own exceptions, so anything
// left over is dropped.
const auto kIgnoreException = [](const std::exception_ptr&) {};

// Shared between a stream and the coroutine that pulls its body, which may
// outlive the stream.
struct PumpControl {
  // The timer expires at time_point::max, so a wait on it ends only through cancel(), which makes
  // it a one-shot wake-up.
  explicit PumpControl(const asio::any_io_executor& executor)
      : drained(executor, asio::steady_timer::time_point::max()) {}
  asio::cancellation_signal cancel;  // emitted when the stream goes away
  asio::steady_timer drained;        // cancelled when nghttp2 took the whole chunk
  // Set when the pump coroutine has returned, so cancel_pump does not emit into a coroutine that
  // is already done.
  bool finished = false;
};

// Per-request state owned by streams_ from the request HEADERS until nghttp2 closes the stream;
// the unique_ptr keeps its address stable across rehashing, because nghttp2 holds that address as
// the data source.
struct Stream {
  std::int32_t id = 0;
  Request request;
  // Sum of name and value sizes of every request field, pseudo-headers included.
  std::size_t header_bytes = 0;
  // Once set, later fields are ignored and the handler answers 431 without consulting the router.
  bool headers_too_large = false;
  bool dispatched = false;        // handed to the router
  bool request_complete = false;  // END_STREAM received from the client
  bool answered = false;          // our END_STREAM was sent
  std::size_t dropped = 0;        // request body bytes read after an early answer
  // Guards against submitting the NO_ERROR reset more than once.
  bool upload_reset = false;

  std::string body;  // whole answer body
  // How much of body read_body has already copied out to nghttp2.
  std::size_t body_offset = 0;
  std::shared_ptr<PumpControl> pump;  // set for streamed answers
  std::string chunk;                  // current streamed chunk
  std::size_t chunk_offset = 0;
  // Set by the pump when the source reports End; read_body then signals EOF once the last chunk is
  // drained.
  bool source_ended = false;
};

// Points straight at the caller's memory without copying, so both views must stay valid until the
// fields are submitted; the const_cast is needed only because nghttp2_nv holds non-const pointers.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Owns the socket and the nghttp2 session; handlers and pumps hold a shared_from_this copy, so the
// object outlives run() until the last of them returns.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // Both wake timers expire at time_point::max, so their waits end only through cancel().
  H2Session(tcp::socket socket, std::shared_ptr<const Router> router)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        writer_wake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
        reader_wake_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

  // Covers the case where close() never ran; close() nulls session_ so the session is never
  // deleted twice.
  ~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  asio::awaitable<void> run(std::string_view received);

  // nghttp2 callbacks, reached through the trampolines below.
  int on_begin_headers(const nghttp2_frame& frame);
  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame& frame);
  int on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
  int on_stream_close(std::int32_t stream_id);
  int on_frame_send(const nghttp2_frame& frame);
  // nghttp2 data-source callback: it returns the byte count it copied, sets the EOF flag, or
  // defers the stream until more data is ready.
  ssize_t read_body(Stream& stream, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);

 private:
  bool start(std::string_view received);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void close();

  Stream* find(std::int32_t stream_id);
  void dispatch(Stream& stream);
  asio::awaitable<void> handle(std::shared_ptr<H2Session> keep_alive, std::int32_t stream_id, Request request,
                               bool headers_too_large);
  void submit_response(Stream& stream, Response response, bool head);
  asio::awaitable<void> pump(std::shared_ptr<H2Session> keep_alive, std::int32_t stream_id,
                             std::unique_ptr<BodySource> source, std::shared_ptr<PumpControl> control);
  void cancel_pump(const std::shared_ptr<PumpControl>& control);
  void wake_writer();
  void stop_endless_upload(Stream& stream);

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  asio::steady_timer writer_wake_;
  asio::steady_timer reader_wake_;
  // True only while write_loop is parked on writer_wake_; a cancel issued when nothing waits has
  // no effect, so wake_writer checks this first.
  bool writer_waiting_ = false;
  bool reader_waiting_ = false;
  bool closed_ = false;
  // Counts handle coroutines spawned and not yet finished; read_loop stops reading while it is at
  // kMaxRunningHandlers.
  int running_handlers_ = 0;
  // Batch buffer for write_loop, cleared and refilled on every pass.
  std::string out_;
  std::array<std::uint8_t, kReadSize> in_{};
};

// user_data is the H2Session passed to nghttp2_session_server_new in start.
H2Session& session_of(void* user_data) { return *static_cast<H2Session*>(user_data); }

// Trampolines turn nghttp2's C callbacks into member calls; every member returns 0, so nghttp2
// goes on processing.
int begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return session_of(user_data).on_begin_headers(*frame);
}

int header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
  return session_of(user_data).on_header(*frame,
                                         {reinterpret_cast<const char*>(name), name_length},
                                         {reinterpret_cast<const char*>(value), value_length});
}

int frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return session_of(user_data).on_frame_recv(*frame);
}

int data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t length, void* user_data) {
  return session_of(user_data).on_data_chunk(stream_id, data, length);
}

int stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return session_of(user_data).on_stream_close(stream_id);
}

int frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return session_of(user_data).on_frame_send(*frame);
}

ssize_t read_body_cb(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  // source->ptr is the Stream stored in the provider by submit_response.
  return session_of(user_data).read_body(*static_cast<Stream*>(source->ptr), buffer, length, flags);
}

// nghttp2 copies the callback table into each session, so one table serves all.
const nghttp2_session_callbacks* callbacks() {
  // Built once on first use through a thread-safe static initializer and never freed; if it cannot
  // be created, no session could exist, so the process terminates.
  static nghttp2_session_callbacks* const table = [] {
    nghttp2_session_callbacks* created = nullptr;
    if (nghttp2_session_callbacks_new(&created) != 0) std::terminate();
    nghttp2_session_callbacks_set_on_begin_headers_callback(created, begin_headers_cb);
    nghttp2_session_callbacks_set_on_header_callback(created, header_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(created, frame_recv_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(created, data_chunk_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(created, stream_close_cb);
    nghttp2_session_callbacks_set_on_frame_send_callback(created, frame_send_cb);
    return created;
  }();
  return table;
}

// Prepares the session before the loops start. It switches the socket to non-blocking mode,
// creates the server session, queues SETTINGS and feeds nghttp2 the bytes the caller already read
// from the socket. Any failure returns false.
bool H2Session::start(std::string_view received) {
  streams_.reserve(kMaxConcurrentStreams);
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);  // for write_all
  if (ec) return false;
  if (nghttp2_session_server_new(&session_, callbacks(), this) != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  // Only queued here; write_loop sends it on its first pass.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  const auto consumed = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  // Feeding these bytes may already have run callbacks and spawned handlers; a negative result
  // means nghttp2 rejected the input.
  return consumed >= 0;
}

// Whichever loop ends first sets closed_ and cancels the socket, so the other loop exits too.
// close() runs even when start failed.
asio::awaitable<void> H2Session::run(std::string_view received) {
  if (start(received)) {
    auto executor = socket_.get_executor();
    // wait_for_all makes sure neither loop still touches session_ when close() deletes it.
    co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, read_loop(), asio::deferred),
                                                     asio::co_spawn(executor, write_loop(), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  close();
}

asio::awaitable<void> H2Session::read_loop() {
  while (!closed_) {
    // Back-pressure: with too many handlers in flight, no more frames are read; handle() cancels
    // reader_wake_ as each handler finishes.
    while (!closed_ && running_handlers_ >= kMaxRunningHandlers) {
      reader_waiting_ = true;
      co_await reader_wake_.async_wait(kTuple);
      reader_waiting_ = false;
    }
    if (closed_) break;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_), kTuple);
    if (ec || closed_) break;
    // A negative result is fatal for the session (a flood of frames we would
    // have to answer, or a broken callback): drop the connection.
    if (nghttp2_session_mem_recv(session_, in_.data(), n) < 0) break;
    // Received frames may need an answer, such as a SETTINGS ack or WINDOW_UPDATE, so the writer
    // is woken.
    if (nghttp2_session_want_write(session_) != 0) wake_writer();
  }
  closed_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);  // a write to a client that is gone may never finish
  wake_writer();
}

// Pulls serialized frames from nghttp2 until the batch is full, mem_send returns 0 (nothing
// pending) or a negative error, then writes the batch in one go.
asio::awaitable<void> H2Session::write_loop() {
  while (!closed_) {
    out_.clear();
    ssize_t produced = 0;
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      produced = nghttp2_session_mem_send(session_, &data);
      if (produced <= 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(produced));
    }
    // A negative result from mem_send is fatal for the session.
    if (produced < 0) break;
    if (out_.empty()) {
      // With nothing queued and nghttp2 wanting neither to read nor to write, the connection has
      // no further use.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
      writer_waiting_ = true;
      // Woken by wake_writer or by read_loop ending; the aborted-wait result is ignored and the
      // loop checks again.
      co_await writer_wake_.async_wait(kTuple);
      writer_waiting_ = false;
      continue;
    }
    // A true result from write_all ends the loop.
    if (co_await write_all(socket_, asio::buffer(out_))) break;
  }
  closed_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  // The reader may be parked on the handler limit and must be woken to see closed_.
  if (reader_waiting_) reader_wake_.cancel();
}

// Deletes the nghttp2 session first so no callback runs afterwards, then stops every pump and
// drops all streams. A handler still running finds closed_ set and discards its answer.
void H2Session::close() {
  closed_ = true;
  if (session_ != nullptr) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  for (auto& [id, stream] : streams_) {
    if (stream->pump) cancel_pump(stream->pump);
  }
  streams_.clear();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Stream* H2Session::find(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::wake_writer() {
  if (writer_waiting_) writer_wake_.cancel();
}

// Only request HEADERS create a Stream; other HEADERS, such as trailers, leave the stream as it
// is.
int H2Session::on_begin_headers(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_unique<Stream>();
  stream->id = frame.hd.stream_id;
  stream->request.headers.fields().reserve(8);
  streams_.emplace(frame.hd.stream_id, std::move(stream));
  return 0;
}

int H2Session::on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
  // Trailers (a second HEADERS frame) are not passed on.
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = find(frame.hd.stream_id);
  if (stream == nullptr || stream->headers_too_large) return 0;
  // For example ":method" with "GET" adds 7 + 3 = 10 bytes toward the 8192 budget.
  stream->header_bytes += name.size() + value.size();
  if (stream->header_bytes > kMaxHeaderBytes) {
    stream->headers_too_large = true;
    // The partial request is cleared, and the handler later answers with 431 and an empty request.
    stream->request = Request{};
    return 0;
  }
  Request& request = stream->request;
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      request.method.assign(value);
    } else if (name == ":path") {
      request.target.assign(value);
      // "/a?b=1" gives path "/a"; without a '?', find returns npos and the whole value is kept.
      request.path.assign(value.substr(0, value.find('?')));
    } else if (name == ":authority") {
      // Handlers read the authority as "host", the same field they see over HTTP/1.1.
      request.headers.add("host", std::string(value));
    }
    return 0;
  }
  request.headers.add(std::string(name), std::string(value));
  return 0;
}

// END_STREAM on HEADERS or DATA completes the request; a stream already dispatched because of an
// oversized body is not dispatched again.
int H2Session::on_frame_recv(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return 0;
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Stream* stream = find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  stream->request_complete = true;
  if (!stream->dispatched) dispatch(*stream);
  return 0;
}

int H2Session::on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
  Stream* stream = find(stream_id);
  if (stream == nullptr) return 0;
  if (stream->dispatched) {
    // After an early answer the rest of the body is dropped; nghttp2 still
    // counts it as consumed, so the client is not stalled by flow control.
    stream->dropped += length;
    stop_endless_upload(*stream);
    return 0;
  }
  Request& request = stream->request;
  // Checked before appending. With kMaxBodyBytes - 10 bytes buffered, a 16-byte chunk passes the
  // limit: the body is dropped and the handler starts at once without waiting for END_STREAM.
  if (request.body.size() + length > kMaxBodyBytes) {
    request.body = std::string();
    request.body_too_large = true;
    request.body_error = "length limit exceeded";
    dispatch(*stream);
    return 0;
  }
  request.body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

// Runs once nghttp2 is done with the stream, by our END_STREAM or a reset from either side. The
// pump is stopped before the Stream it points to is erased, and a handler that finishes later
// drops its answer.
int H2Session::on_stream_close(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  if (it->second->pump) cancel_pump(it->second->pump);
  streams_.erase(it);
  return 0;
}

// Marks the stream answered once our END_STREAM goes out, then rechecks the upload limit, because
// data may already have been dropped before the answer finished.
int H2Session::on_frame_send(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return 0;
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Stream* stream = find(frame.hd.stream_id);
  if (stream != nullptr) {
    stream->answered = true;
    stop_endless_upload(*stream);
  }
  return 0;
}

// Called both when data arrives and when our answer ends, so the check applies whichever comes
// last. The stream is reset only once dropped passes 4 × kMaxBodyBytes and the client has not
// ended its upload.
void H2Session::stop_endless_upload(Stream& stream) {
  if (!stream.answered || stream.request_complete || stream.upload_reset) return;
  if (stream.dropped <= kMaxDroppedBytes) return;
  // Answered, and the client keeps sending far past the limit: ask it to stop
  // without error (allowed once the answer is complete).
  stream.upload_reset = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
}

// A whole body is copied out in pieces: for a 20000-byte body and length 16384, the first call
// returns 16384 and the second returns 3616 with EOF.
ssize_t H2Session::read_body(Stream& stream, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
  if (!stream.pump) {
    const std::size_t n = std::min(length, stream.body.size() - stream.body_offset);
    std::memcpy(buffer, stream.body.data() + stream.body_offset, n);
    stream.body_offset += n;
    if (stream.body_offset == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // A streamed answer is served from the current chunk only; when the chunk is used up, the pump
  // is woken to fetch the next one.
  if (stream.chunk_offset < stream.chunk.size()) {
    const std::size_t n = std::min(length, stream.chunk.size() - stream.chunk_offset);
    std::memcpy(buffer, stream.chunk.data() + stream.chunk_offset, n);
    stream.chunk_offset += n;
    if (stream.chunk_offset == stream.chunk.size()) {
      stream.chunk.clear();
      stream.chunk_offset = 0;
      stream.pump->drained.cancel();  // the pump may ask for the next chunk
    }
    return static_cast<ssize_t>(n);
  }
  if (stream.source_ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // nghttp2 pauses this stream until the pump calls nghttp2_session_resume_data.
  return NGHTTP2_ERR_DEFERRED;
}

// Moves the request out of the Stream; the stream keeps only its id and flags.
void H2Session::dispatch(Stream& stream) {
  stream.dispatched = true;
  ++running_handlers_;
  // co_spawn starts the handler later, outside this nghttp2 callback.
  asio::co_spawn(socket_.get_executor(),
                 handle(shared_from_this(), stream.id, std::move(stream.request), stream.headers_too_large),
                 kIgnoreException);
}

// Runs the router, or answers 431 or 500 itself. It then frees its handler slot, wakes a reader
// parked on the limit, and submits the answer only if the stream still exists.
asio::awaitable<void> H2Session::handle(std::shared_ptr<H2Session> /*keep_alive*/, std::int32_t stream_id,
                                        Request request, bool headers_too_large) {
  // Computed before the request is moved into the router.
  const bool head = request.method == "HEAD";
  Response response;
  try {
    if (headers_too_large) {
      response = server_answer(431);
    } else {
      response = co_await router_->dispatch(std::move(request));
    }
  } catch (...) {
    response = server_answer(500);
  }
  --running_handlers_;
  if (reader_waiting_) reader_wake_.cancel();
  Stream* stream = closed_ ? nullptr : find(stream_id);
  if (stream == nullptr) co_return;  // the client reset the stream or left: drop the answer
  submit_response(*stream, std::move(response), head);
  wake_writer();
}

void H2Session::submit_response(Stream& stream, Response response, bool head) {
  const unsigned status = wire_status(response.status);
  std::unique_ptr<BodySource> source = std::move(response.stream);
  const bool body_allowed = status_allows_body(status);
  // A HEAD answer still carries content-length equal to the body size but sends no DATA; a status
  // that forbids a body gets neither.
  const bool has_body = !head && body_allowed && (source != nullptr || !response.body.empty());

  char status_text[4];
  const auto status_end = std::to_chars(status_text, status_text + sizeof status_text, status).ptr;
  char length_text[24];
  const auto length_end = std::to_chars(length_text, length_text + sizeof length_text, response.body.size()).ptr;

  // Most answers have a handful of fields: keep them on the stack.
  std::array<nghttp2_nv, 16> small;
  std::vector<nghttp2_nv> large;
  // An upper bound: :status and content-length plus every header, even those skipped below.
  const std::size_t count = response.headers.size() + 2;
  if (count > small.size()) large.resize(count);
  nghttp2_nv* const fields = count > small.size() ? large.data() : small.data();
  std::size_t used = 0;
  fields[used++] = make_nv(":status", {status_text, static_cast<std::size_t>(status_end - status_text)});
  for (Header& header : response.headers.fields()) {
    if (!is_sendable_response_header(header)) continue;
    // HTTP/2 requires lowercase field names; the names are changed in place in the response, which
    // is being consumed here.
    for (char& c : header.name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    fields[used++] = make_nv(header.name, header.value);
  }
  if (source == nullptr && body_allowed) {
    fields[used++] = make_nv("content-length", {length_text, static_cast<std::size_t>(length_end - length_text)});
  }

  nghttp2_data_provider provider{};
  // Valid while the stream exists; on_stream_close and close() end nghttp2's use of it before the
  // Stream is freed.
  provider.source.ptr = &stream;
  provider.read_callback = read_body_cb;
  // Moved into the Stream so it lives until read_body has copied it all.
  if (source == nullptr) stream.body = std::move(response.body);
  // A pump exists only when a body will really be sent; for HEAD the source is destroyed when this
  // function returns.
  if (has_body && source != nullptr) stream.pump = std::make_shared<PumpControl>(socket_.get_executor());

  // nghttp2 copies the fields; the body stays in the stream until sent.
  if (nghttp2_submit_response(session_, stream.id, fields, used, has_body ? &provider : nullptr) != 0) {
    // No pump is spawned, and the source is destroyed on return.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    stream.pump.reset();
    return;
  }
  if (stream.pump) {
    // The cancellation slot lets cancel_pump abort a pending pull_chunk.
    asio::co_spawn(socket_.get_executor(), pump(shared_from_this(), stream.id, std::move(source), stream.pump),
                   asio::bind_cancellation_slot(stream.pump->cancel.slot(), kIgnoreException));
  }
}

// Pulls chunks from the source and hands each to the Stream, then waits until read_body has taken
// it. After every await the stream is looked up again, because it may have been erased in the
// meantime.
asio::awaitable<void> H2Session::pump(std::shared_ptr<H2Session> /*keep_alive*/, std::int32_t stream_id,
                                      std::unique_ptr<BodySource> source, std::shared_ptr<PumpControl> control) {
  try {
    for (;;) {
      BodyChunk chunk = co_await pull_chunk(*source);
      Stream* stream = closed_ ? nullptr : find(stream_id);
      if (stream == nullptr) break;
      if (chunk.state == BodyChunk::State::Failed) {
        // Headers are already out, so a failed source can only reset the stream.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
        wake_writer();
        break;
      }
      if (chunk.state == BodyChunk::State::End) {
        stream->source_ended = true;
        nghttp2_session_resume_data(session_, stream_id);
        wake_writer();
        break;
      }
      // Empty chunks are skipped, because an empty chunk in the stream would make read_body defer
      // with nothing to send.
      if (chunk.data.empty()) continue;
      stream->chunk = std::move(chunk.data);
      stream->chunk_offset = 0;
      nghttp2_session_resume_data(session_, stream_id);
      wake_writer();
      // Ask for the next chunk only once nghttp2 has taken this one: it does
      // so only as far as the client's flow-control window and our socket
      // writes allow, which is what holds a fast producer back.
      while (stream != nullptr && !stream->chunk.empty()) {
        // The condition is checked before each wait, so a chunk drained before the wait does not
        // leave the pump asleep; read_body or cancel_pump ends the wait.
        co_await control->drained.async_wait(kTuple);
        stream = closed_ ? nullptr : find(stream_id);
      }
      if (stream == nullptr) break;
    }
  } catch (...) {
    // Cancelled while between two waits: the stream is gone.
  }
  control->finished = true;
  source.reset();  // end-of-stream work of the producer runs now, on this strand
}

// The cancel wakes a pump waiting on drained, and the terminal cancellation aborts one blocked in
// pull_chunk.
void H2Session::cancel_pump(const std::shared_ptr<PumpControl>& control) {
  control->drained.cancel();
  // Emitted from a fresh handler, never from inside an nghttp2 callback.
  asio::post(socket_.get_executor(), [control] {
    if (!control->finished) control->cancel.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

// The session lives on the heap so shared_from_this works; handlers and pumps that hold it keep it
// alive after run returns.
asio::awaitable<void> serve_http2(tcp::socket socket, std::string_view received,
                                  std::shared_ptr<const Router> router) {
  auto session = std::make_shared<H2Session>(std::move(socket), std::move(router));
  co_await session->run(received);
}

}  // namespace quorvel::http
