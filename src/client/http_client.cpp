/*
 * Builds the client and routes each request. HttpClient::create makes one Engine and one
 * ConnectionPool per io_context and wraps them in a LoopClient. LoopClient::send checks the
 * request head, picks the loop its caller runs on, and uses the direct road when it is open and
 * the request and URL qualify. Otherwise it starts a libcurl Transfer and waits for the first
 * event: a head becomes a Response that owns the transfer, and anything else becomes a Failure.
 * Response hands reads to its ResponseBody and abandons it when destroyed or overwritten.
 */
#include "client/http_client.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "client/connection_pool.h"
#include "client/curl_failure.h"
#include "client/direct_exchange.h"
#include "client/direct_target.h"
#include "client/engine.h"
#include "client/header_check.h"
#include "client/transfer.h"

namespace quorvel::client {

namespace asio = boost::asio;

namespace {

// No stage flag is set, so the failure counts as "other" and carries no causes.
Failure plain_failure(std::string message) {
  Failure failure;
  failure.message = std::move(message);
  return failure;
}

// Abandons the transfer unless ownership passed on (to a Response) or the
// transfer already told how it ended.
class AbandonGuard {
 public:
  explicit AbandonGuard(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  // Any exit before dismiss() abandons the transfer: the cancelled wait in send(), and destruction
  // of the coroutine while it is suspended.
  ~AbandonGuard() {
    if (transfer_) transfer_->abandon();
  }
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  void dismiss() { transfer_.reset(); }

 private:
  std::shared_ptr<Transfer> transfer_;
};

// libcurl reads these for http:// URLs (the upper-case HTTP_PROXY never, as
// CGI programs could be fed it through a request header).
bool proxy_in_environment() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// What the client keeps per event loop.
struct Loop {
  std::shared_ptr<Engine> engine;        // libcurl's road
  std::shared_ptr<ConnectionPool> pool;  // the direct road's idle connections
};

class LoopClient final : public HttpClient {
 public:
  LoopClient(std::vector<Loop> loops, bool direct) : loops_(std::move(loops)), direct_(direct) {}
  // Every loop's transfers are failed and its pooled connections closed, so no idle-close timer is
  // left to keep an io_context running.
  ~LoopClient() override {
    for (const auto& loop : loops_) {
      loop.engine->shut_down();
      loop.pool->close_all();
    }
  }

  asio::awaitable<Expected<Response, Failure>> send(OutgoingRequest request) override;
  // create() gives every engine a copy of the same settings, so the first loop's copy stands for
  // all.
  const ClientSettings& settings() const override { return loops_.front().engine->settings(); }

 private:
  // The loop `executor` runs on, else the first.
  const Loop& loop_for(const asio::any_io_executor& executor) const {
    // Loops are matched by execution context object; an executor on any other context falls back
    // to the first loop.
    const asio::execution_context* context = &asio::query(executor, asio::execution::context);
    for (const auto& loop : loops_) {
      if (&loop.engine->io_executor().context() == context) return loop;
    }
    return loops_.front();
  }

  std::vector<Loop> loops_;  // one per io_context, never empty
  const bool direct_;        // the direct road is open
};

asio::awaitable<Expected<Response, Failure>> LoopClient::send(OutgoingRequest request) {
  // This check runs before the road is chosen, so a bad method or header fails on both roads with
  // no connection made.
  if (auto problem = check_request_head(request.method, request.headers)) {
    co_return unexpected(plain_failure(fmt::format("request to {} not sent: {}", display_url(request.url), *problem)));
  }
  const Loop& loop = loop_for(co_await asio::this_coro::executor);
  // The direct road needs the client-wide flag, a request direct_sendable accepts and a URL
  // parse_direct_target accepts; failing any of them falls through to libcurl.
  if (direct_ && direct_sendable(request)) {
    if (auto target = parse_direct_target(request.url)) {
      const ClientSettings& limits = loop.engine->settings();
      co_return co_await send_direct(loop.pool, limits.connect_timeout, limits.total_timeout, std::move(*target),
                                     std::move(request));
    }
  }
  const std::shared_ptr<Engine>& engine = loop.engine;
  auto transfer = std::make_shared<Transfer>(engine, std::move(request));
  // prepare() problems return before start(), so the engine never sees the transfer and no guard
  // is needed yet.
  if (auto problem = transfer->prepare()) {
    co_return unexpected(
        plain_failure(fmt::format("request to {} not sent: {}", transfer->url_for_display(), *problem)));
  }
  engine->start(transfer);
  AbandonGuard guard(transfer);

  // Only the first event is awaited here; body events are read later through the Response.
  auto [ec, event] = co_await transfer->next_event();
  if (ec) {
    co_return unexpected(cancelled_before_head(transfer->url_for_display()));
  }
  if (auto* head = std::get_if<ResponseHead>(&event)) {
    // The Response now owns the transfer and abandons it when it is destroyed.
    guard.dismiss();
    co_return Response(std::move(transfer), std::move(*head));
  }
  // A failure or other final event means the transfer has already told how it ended, so abandoning
  // it is not needed.
  guard.dismiss();
  transfer->set_consumer_done(std::nullopt);
  if (auto* failure = std::get_if<Failure>(&event)) co_return unexpected(std::move(*failure));
  co_return unexpected(
      plain_failure(fmt::format("request to {} ended without a response head", transfer->url_for_display())));
}

}  // namespace

std::chrono::milliseconds seconds_limit(std::uint64_t seconds) {
  // Capping seconds at rep max / 1000 keeps the conversion to milliseconds in range: 30 gives
  // 30000 ms, and a huge value gives at most the largest rep instead of wrapping.
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMaxSeconds)));
}

Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(std::span<asio::io_context* const> contexts,
                                                                     ClientSettings settings) {
  // Refusing an empty span keeps loops_ non-empty, which settings() and loop_for() rely on.
  if (contexts.empty()) return unexpected(std::string("no event loop to run the HTTP client on"));
  std::vector<Loop> loops;
  loops.reserve(contexts.size());
  for (asio::io_context* io : contexts) {
    auto engine = Engine::create(*io, settings);
    if (!engine) {
      // Engines built for earlier contexts are shut down before the error is returned.
      for (const auto& built : loops) built.engine->shut_down();
      return unexpected(std::move(engine).error());
    }
    loops.push_back(Loop{std::move(engine).value(), std::make_shared<ConnectionPool>(*io, settings.idle_close)});
  }
  // The choice is made once: proxy variables set after create() do not switch roads.
  const bool direct = settings.direct_http && !proxy_in_environment();
  return std::shared_ptr<HttpClient>(std::make_shared<LoopClient>(std::move(loops), direct));
}

Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(asio::io_context& io, ClientSettings settings) {
  asio::io_context* const one[] = {&io};
  return create(std::span<asio::io_context* const>(one), std::move(settings));
}

Response::Response(std::shared_ptr<ResponseBody> body, ResponseHead head)
    : body_(std::move(body)), head_(std::move(head)) {}

// Moving leaves other.body_ empty, so the moved-from Response abandons nothing when it is
// destroyed.
Response::Response(Response&& other) noexcept : body_(std::move(other.body_)), head_(std::move(other.head_)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The exchange this Response held is abandoned before it takes over other's.
    if (body_) body_->abandon();
    body_ = std::move(other.body_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Response::~Response() {
  if (body_) body_->abandon();
}

std::size_t Response::buffered_bytes() const { return body_ ? body_->buffered_bytes() : 0; }

asio::awaitable<Expected<std::optional<std::string>, Failure>> Response::next_chunk() {
  using Result = Expected<std::optional<std::string>, Failure>;
  // A moved-from Response reads as an immediate end of body.
  if (!body_) co_return Result(std::nullopt);
  // Keep the body alive even if this Response is moved while we wait.
  std::shared_ptr<ResponseBody> body = body_;
  co_return co_await body->next_chunk();
}

asio::awaitable<Expected<std::string, Failure>> Response::read_all() {
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    // A failure on any chunk discards the text gathered so far.
    if (!chunk) co_return unexpected(std::move(chunk).error());
    if (!chunk->has_value()) co_return body;
    // The first chunk is moved in whole to avoid a copy, and later chunks are appended.
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
  }
}

}  // namespace quorvel::client
