#include "client/transfer.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

#include "client/curl_failure.h"
#include "client/engine.h"
#include "client/status_text.h"
#include "http/header_value.h"

namespace quorvel::client {
namespace {

// Room in the channel: every chunk the flow limits allow, plus the head and
// the final event, which are never refused.
constexpr std::size_t kChannelCapacity = Transfer::kMaxQueuedChunks + 4;

}  // namespace

Transfer::Transfer(std::shared_ptr<Engine> engine, OutgoingRequest request)
    : engine_(engine),
      request_(std::move(request)),
      display_url_(display_url(request_.url)),
      events_(engine->io_executor(), kChannelCapacity) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

std::optional<std::string> Transfer::prepare() {
  auto engine = engine_.lock();
  if (!engine) return std::string("the HTTP client was shut down");
  const ClientSettings& settings = engine->settings();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return std::string("libcurl could not create a transfer");
  connect_limit_ = settings.connect_timeout;
  total_limit_ = settings.total_timeout;

  CURLcode failed = CURLE_OK;
  const char* failed_option = "";
  auto set = [&](CURLoption option, const char* name, auto value) {
    if (failed != CURLE_OK) return;
    failed = curl_easy_setopt(easy_, option, value);
    if (failed != CURLE_OK) failed_option = name;
  };

  set(CURLOPT_URL, "url", request_.url.c_str());
  // Only HTTP(S): a configured URL must not reach files or other protocols.
  set(CURLOPT_PROTOCOLS_STR, "protocols", "http,https");
  set(CURLOPT_NOSIGNAL, "nosignal", 1L);
  set(CURLOPT_PRIVATE, "private", static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, "errorbuffer", error_buffer_);
  set(CURLOPT_HTTP_VERSION, "http_version", static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Wait for a connection that may multiplex instead of opening one more.
  set(CURLOPT_PIPEWAIT, "pipewait", 1L);
  set(CURLOPT_TIMEOUT_MS, "timeout", static_cast<long>(settings.total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, "connecttimeout", static_cast<long>(settings.connect_timeout.count()));
  // libcurl never reuses a connection idle for longer (its unit is seconds);
  // the engine's sweep closes such connections.
  auto idle_seconds = (settings.idle_close.count() + 999) / 1000;
  set(CURLOPT_MAXAGE_CONN, "maxage_conn", static_cast<long>(idle_seconds < 1 ? 1 : idle_seconds));
  // Decode any content encoding the peer applies (relayed bodies lose their
  // content-encoding header) and offer every one libcurl knows.
  set(CURLOPT_ACCEPT_ENCODING, "accept_encoding", "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "suppress_connect_headers", 1L);
  set(CURLOPT_HEADERFUNCTION, "headerfunction", &Transfer::on_header_line);
  set(CURLOPT_HEADERDATA, "headerdata", static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, "writefunction", &Transfer::on_body_data);
  set(CURLOPT_WRITEDATA, "writedata", static_cast<void*>(this));

  const std::string& method = request_.method;
  const bool has_body = !request_.body.empty();
  bool sends_body = has_body;
  if (method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, "httpget", 1L);
  } else if (method == "HEAD" && !has_body) {
    set(CURLOPT_NOBODY, "nobody", 1L);
  } else {
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, "customrequest", method.c_str());
    if (method == "POST" || has_body) {
      sends_body = true;
      set(CURLOPT_POSTFIELDSIZE_LARGE, "postfieldsize", static_cast<curl_off_t>(request_.body.size()));
      set(CURLOPT_POSTFIELDS, "postfields", request_.body.data());
    }
  }

  bool has_expect = false;
  bool has_content_type = false;
  auto append = [&](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(header_list_, line.c_str())) {
      header_list_ = grown;
    } else if (failed == CURLE_OK) {
      failed = CURLE_OUT_OF_MEMORY;
      failed_option = "httpheader";
    }
  };
  for (const auto& header : request_.headers) {
    has_expect = has_expect || http::equals_ignoring_case(header.name, "expect");
    has_content_type = has_content_type || http::equals_ignoring_case(header.name, "content-type");
    // "name;" is libcurl's way to send a header with an empty value.
    append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // "Expect: 100-continue" on larger bodies costs a round trip; "name:" drops
  // a header libcurl would add by itself.
  if (!has_expect) append("Expect:");
  // No invented form content type on bodies sent without one.
  if (sends_body && !has_content_type) append("Content-Type:");
  set(CURLOPT_HTTPHEADER, "httpheader", header_list_);

  if (failed == CURLE_OK) failed = engine->set_connection_options(easy_, failed_option);
  if (failed != CURLE_OK) {
    return fmt::format("libcurl refused the option {}: {}", failed_option, curl_easy_strerror(failed));
  }
  return std::nullopt;
}

boost::asio::awaitable<std::tuple<boost::system::error_code, TransferEvent>> Transfer::next_event() {
  std::optional<std::tuple<boost::system::error_code, TransferEvent>> ready;
  events_.try_receive([&ready](boost::system::error_code ec, TransferEvent event) {
    ready.emplace(ec, std::move(event));
  });
  if (ready) co_return std::move(*ready);
  // The strand that feeds the channel completes this wait as a continuation
  // of its own work: the coroutine resumes on the thread that has the event
  // at hand instead of waking another one.
  auto executor = boost::asio::prefer(co_await boost::asio::this_coro::executor,
                                      boost::asio::execution::relationship.continuation);
  co_return co_await events_.async_receive(
      boost::asio::bind_executor(executor, boost::asio::as_tuple(boost::asio::use_awaitable)));
}

void Transfer::consumed(std::size_t bytes) {
  bool wake = false;
  {
    std::lock_guard lock(flow_mutex_);
    queued_bytes_ -= bytes;
    --queued_chunks_;
    if (paused_ && queued_bytes_ < kMaxQueuedBytes && queued_chunks_ < kMaxQueuedChunks) {
      paused_ = false;
      wake = true;
    }
  }
  buffered_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  if (wake) {
    if (auto engine = engine_.lock()) engine->resume(shared_from_this());
  }
}

boost::asio::awaitable<Expected<std::optional<std::string>, Failure>> Transfer::next_chunk() {
  using Result = Expected<std::optional<std::string>, Failure>;
  auto self = shared_from_this();
  if (consumer_done_) {
    if (final_failure_) co_return Result(unexpected(*final_failure_));
    co_return Result(std::nullopt);
  }
  auto [ec, event] = co_await next_event();
  if (ec) {
    abandon();
    Failure failure = cancelled_in_body(display_url_);
    set_consumer_done(failure);
    co_return Result(unexpected(std::move(failure)));
  }
  if (auto* chunk = std::get_if<std::string>(&event)) {
    consumed(chunk->size());
    co_return Result(std::optional<std::string>(std::move(*chunk)));
  }
  if (auto* failure = std::get_if<Failure>(&event)) {
    set_consumer_done(*failure);
    co_return Result(unexpected(std::move(*failure)));
  }
  set_consumer_done(std::nullopt);
  co_return Result(std::nullopt);
}

void Transfer::abandon() {
  if (consumer_done_) return;
  if (auto engine = engine_.lock()) engine->abandon(shared_from_this());
}

bool Transfer::is_paused() const {
  std::lock_guard lock(flow_mutex_);
  return paused_;
}

std::size_t Transfer::on_header_line(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  transfer->head_parser_.feed(std::string_view(data, length));
  if (transfer->head_parser_.complete()) transfer->send_head_once();
  return length;
}

std::size_t Transfer::on_body_data(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->accept_body(data, size * count);
}

std::size_t Transfer::accept_body(const char* data, std::size_t size) {
  send_head_once();
  if (size == 0) return 0;
  {
    std::lock_guard lock(flow_mutex_);
    if (queued_bytes_ >= kMaxQueuedBytes || queued_chunks_ >= kMaxQueuedChunks) {
      // libcurl keeps these bytes and offers them again after resume().
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    queued_bytes_ += size;
    ++queued_chunks_;
  }
  buffered_bytes_.fetch_add(size, std::memory_order_relaxed);
  send_event(std::string(data, size));
  return size;
}

void Transfer::send_head_once() {
  if (head_sent_) return;
  head_sent_ = true;
  ResponseHead head = head_parser_.take();
  if (head.status == 0) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<unsigned>(code);
    head.reason = std::string(standard_reason(head.status));
  }
  send_event(std::move(head));
}

void Transfer::send_event(TransferEvent event) {
  // The flow limits keep the channel from filling up, so this never fails.
  [[maybe_unused]] bool sent = events_.try_send(boost::system::error_code{}, std::move(event));
  assert(sent);
}

void Transfer::complete(CURLcode code) {
  if (final_sent_) return;
  final_sent_ = true;
  if (code == CURLE_OK) {
    send_head_once();
    send_event(BodyEnd{});
    return;
  }
  CurlOutcome outcome;
  outcome.code = code;
  outcome.error_buffer = error_buffer_;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &outcome.os_errno);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  outcome.connected = pretransfer > 0;
  outcome.head_received = head_sent_;
  outcome.url = display_url_;
  outcome.connect_limit = connect_limit_;
  outcome.total_limit = total_limit_;
  send_event(describe_failure(outcome));
}

void Transfer::release_handle() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  easy_ = nullptr;
}

void Transfer::fail(Failure failure) {
  if (final_sent_) return;
  final_sent_ = true;
  send_event(std::move(failure));
}

}  // namespace quorvel::client
