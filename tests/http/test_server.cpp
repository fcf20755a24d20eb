/*
 * Builds a router of test routes, binds the listener to an ephemeral loopback port, and runs its
 * io_context on two threads. Tests steer /stream and /wait through two concurrent channels held in
 * Channels, feeding them from the test thread with try_send. Body producers report pulls, produced
 * bytes and their own destruction to ProducerLog, which tests wait on. Shutdown cancels the
 * channels, stops the context and joins the threads before it drops the channels and the listener.
 */
#include "test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

#include "http/body.h"
#include "http/listener.h"
#include "http/router.h"

namespace quorvel::test {

namespace asio = boost::asio;
using http::BodyChunk;
using http::MethodFilter;
using http::Request;
using http::Response;

using ChunkChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
using GateChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct TestServer::Channels {
  // chunks buffers up to 64 pending chunks and gate up to 16 releases; try_send fails beyond that.
  // Concurrent channels are used because the test thread sends while the io threads receive.
  explicit Channels(asio::io_context& io) : chunks(io, 64), gate(io, 16) {}
  ChunkChannel chunks;
  GateChannel gate;
};

namespace {

// as_tuple hands the error code back as a value instead of throwing, so a channel cancelled at
// shutdown becomes an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The backpressure tests bound flood_bytes by the flow-control window plus two of these 16 KiB
// chunks.
constexpr std::size_t kFloodChunk = 16 * 1024;

// Yields what the test sends through the channel; cancellable while waiting.
class ChannelSource final : public http::BodySource {
 public:
  ChannelSource(ChunkChannel& channel, ProducerLog& log) : channel_(channel), log_(log) {}
  // Destruction is what wait_destroyed counts, so any end of a stream is observed: normal end,
  // failure, client disconnect or stream reset.
  ~ChannelSource() override { log_.mark_destroyed(); }

  asio::awaitable<BodyChunk> next() override {
    // Counted before the await, so a pull that is still waiting for a chunk is already included.
    ++log_.stream_pulls;
    auto [ec, chunk] = co_await channel_.async_receive(kTuple);
    // An error, such as the cancel at shutdown, becomes a failed body. Because the empty string
    // marks the end, an empty data chunk cannot be sent.
    if (ec) co_return BodyChunk::failed();
    if (chunk.empty()) co_return BodyChunk::end();
    co_return BodyChunk::of(std::move(chunk));
  }

 private:
  ChunkChannel& channel_;
  ProducerLog& log_;
};

// Never ends; every chunk is ready at once, so only the session holds it back.
class FloodSource final : public http::BodySource {
 public:
  explicit FloodSource(ProducerLog& log) : log_(log) {}
  ~FloodSource() override { log_.mark_destroyed(); }

  asio::awaitable<BodyChunk> next() override {
    // Counted when the chunk is made, not when it is delivered, so flood_bytes grows by 16,384
    // each time the session asks for more.
    log_.flood_bytes += kFloodChunk;
    co_return BodyChunk::of(std::string(kFloodChunk, 'f'));
  }

 private:
  ProducerLog& log_;
};

class FailingSource final : public http::BodySource {
 public:
  asio::awaitable<BodyChunk> next() override {
    // The first call yields "partial" and every later call fails, which cuts off the body after
    // one chunk.
    if (sent_) co_return BodyChunk::failed();
    sent_ = true;
    co_return BodyChunk::of("partial");
  }

 private:
  bool sent_ = false;
};

// The status line and content-type are fixed here; the session pulls the body from
// response.stream.
Response streamed(std::unique_ptr<http::BodySource> source) {
  Response response = Response::empty(200);
  response.headers.add("content-type", "text/event-stream");
  response.stream = std::move(source);
  return response;
}

}  // namespace

// Notifying under the lock means a waiter that has just checked the count cannot miss the change.
void ProducerLog::mark_destroyed() {
  std::lock_guard lock(mutex_);
  ++destroyed_;
  changed_.notify_all();
}

bool ProducerLog::wait_destroyed(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The count is cumulative and checked by a predicate, so a target already reached returns true
  // at once, spurious wakeups are ignored, and false means the timeout ran out.
  return changed_.wait_for(lock, timeout, [&] { return destroyed_ >= count; });
}

// io_ is declared before channels_, so the context exists when the channels bind to it.
TestServer::TestServer() : channels_(std::make_unique<Channels>(io_)) {
  auto router = std::make_shared<http::Router>();
  // The handlers capture these references; the Channels object is heap-allocated and log_ is a
  // member, so both stay at fixed addresses for the server's lifetime.
  Channels& channels = *channels_;
  ProducerLog& log = log_;

  router->add("/health", MethodFilter::Any, [&log](Request) -> asio::awaitable<Response> {
    ++log.health_calls;
    co_return Response::json(200, std::string(kHealthBody));
  });
  router->add("/echo", MethodFilter::Post, [](Request request) -> asio::awaitable<Response> {
    if (auto rejection = http::reject_raw_body(request)) co_return std::move(*rejection);
    const std::string length = std::to_string(request.body.size());
    Response response = Response::plain_text(200, std::move(request.body));
    response.headers.add("x-body-length", length);
    co_return response;
  });
  router->add("/json", MethodFilter::Any, [](Request request) -> asio::awaitable<Response> {
    if (auto rejection = http::reject_json_body(request)) co_return std::move(*rejection);
    // Only the first byte and the literal "{}" are checked; any other body starting with '{' is
    // echoed back as JSON.
    if (request.body.empty() || request.body.front() != '{') {
      co_return http::json_syntax_rejection("expected value at line 1 column 1");
    }
    if (request.body == "{}") co_return http::json_data_rejection("missing field `model` at line 1 column 2");
    co_return Response::json(200, std::move(request.body));
  });
  router->add("/get-only", MethodFilter::Get, [](Request) -> asio::awaitable<Response> {
    co_return Response::plain_text(200, "get");
  });
  router->add("/delay", MethodFilter::Any, [](Request) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await timer.async_wait(kTuple);
    co_return Response::plain_text(200, "delayed");
  });
  router->add("/headers", MethodFilter::Any, [](Request request) -> asio::awaitable<Response> {
    std::string text = request.method + " " + request.target + " " + request.path + "\n";
    for (const http::Header& header : request.headers) text += header.name + ": " + header.value + "\n";
    const std::string* first = request.headers.first("X-Repeated");
    text += "first x-repeated: " + (first ? *first : std::string("-")) + "\n";
    co_return Response::plain_text(200, std::move(text));
  });
  router->add("/stream", MethodFilter::Any, [&channels, &log](Request) -> asio::awaitable<Response> {
    co_return streamed(std::make_unique<ChannelSource>(channels.chunks, log));
  });
  router->add("/flood-stream", MethodFilter::Any, [&log](Request) -> asio::awaitable<Response> {
    co_return streamed(std::make_unique<FloodSource>(log));
  });
  router->add("/fail-stream", MethodFilter::Any, [](Request) -> asio::awaitable<Response> {
    co_return streamed(std::make_unique<FailingSource>());
  });
  router->add("/wait", MethodFilter::Any, [&channels](Request) -> asio::awaitable<Response> {
    // Each /wait consumes one release. A release sent with no waiter stays buffered in gate (up to
    // 16) and answers the next /wait at once; the cancel at shutdown answers "cancelled".
    auto [ec] = co_await channels.gate.async_receive(kTuple);
    co_return Response::plain_text(200, ec ? "cancelled" : "released");
  });
  router->add("/release", MethodFilter::Any, [&channels](Request) -> asio::awaitable<Response> {
    // The try_send result is ignored, so releases beyond the 16 buffered ones are dropped
    // silently.
    channels.gate.try_send(boost::system::error_code{});
    co_return Response::plain_text(200, "ok");
  });
  router->add("/throw", MethodFilter::Any, [](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("handler bug");
    co_return Response::empty(200);
  });

  // Port 0 lets the system choose a free port, which is read back from the bound socket just
  // below.
  auto bound = http::Listener::bind(io_, {asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) throw std::runtime_error("bind: " + bound.error().message);
  listener_ = std::move(bound.value());
  port_ = listener_->local_endpoint().port();
  // The completion handler ignores both the exception and the error, so a failing serve loop ends
  // without a report.
  asio::co_spawn(io_, listener_->serve(std::move(router)), [](std::exception_ptr, IoError) {});
  // Both threads run the same context, so handlers and producers may run concurrently; that is why
  // ProducerLog uses atomics and a mutex.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  // Wake whatever waits on the channels, stop, then drop the channels before
  // the io_context they belong to.
  channels_->chunks.cancel();
  channels_->gate.cancel();
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
  // Dropped only after the join, so no io thread can still touch the channels.
  channels_.reset();
  listener_.reset();
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Called from the test thread; a full channel (64 chunks not yet received) throws instead of
// blocking.
void TestServer::send_chunk(std::string chunk) {
  if (!channels_->chunks.try_send(boost::system::error_code{}, std::move(chunk))) {
    throw std::runtime_error("chunk channel full");
  }
}

}  // namespace quorvel::test
