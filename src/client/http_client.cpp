#include "client/http_client.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "client/curl_failure.h"
#include "client/engine.h"
#include "client/header_check.h"
#include "client/transfer.h"

namespace quorvel::client {

namespace asio = boost::asio;

namespace {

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
  ~AbandonGuard() {
    if (transfer_) transfer_->abandon();
  }
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  void dismiss() { transfer_.reset(); }

 private:
  std::shared_ptr<Transfer> transfer_;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::vector<std::shared_ptr<Engine>> engines) : engines_(std::move(engines)) {}
  ~CurlClient() override {
    for (const auto& engine : engines_) engine->shut_down();
  }

  asio::awaitable<Expected<Response, Failure>> send(OutgoingRequest request) override;
  const ClientSettings& settings() const override { return engines_.front()->settings(); }

 private:
  // The engine of the loop `executor` runs on, else the first.
  const std::shared_ptr<Engine>& engine_for(const asio::any_io_executor& executor) const {
    const asio::execution_context* context = &asio::query(executor, asio::execution::context);
    for (const auto& engine : engines_) {
      if (&engine->io_executor().context() == context) return engine;
    }
    return engines_.front();
  }

  std::vector<std::shared_ptr<Engine>> engines_;  // one per io_context, never empty
};

asio::awaitable<Expected<Response, Failure>> CurlClient::send(OutgoingRequest request) {
  if (auto problem = check_request_head(request.method, request.headers)) {
    co_return unexpected(plain_failure(fmt::format("request to {} not sent: {}", display_url(request.url), *problem)));
  }
  const std::shared_ptr<Engine>& engine = engine_for(co_await asio::this_coro::executor);
  auto transfer = std::make_shared<Transfer>(engine, std::move(request));
  if (auto problem = transfer->prepare()) {
    co_return unexpected(
        plain_failure(fmt::format("request to {} not sent: {}", transfer->url_for_display(), *problem)));
  }
  engine->start(transfer);
  AbandonGuard guard(transfer);

  auto [ec, event] = co_await transfer->next_event();
  if (ec) {
    co_return unexpected(
        plain_failure(fmt::format("request to {} cancelled before a response arrived", transfer->url_for_display())));
  }
  if (auto* head = std::get_if<ResponseHead>(&event)) {
    guard.dismiss();
    co_return Response(std::move(transfer), std::move(*head));
  }
  guard.dismiss();
  transfer->set_consumer_done(std::nullopt);
  if (auto* failure = std::get_if<Failure>(&event)) co_return unexpected(std::move(*failure));
  co_return unexpected(
      plain_failure(fmt::format("request to {} ended without a response head", transfer->url_for_display())));
}

}  // namespace

std::chrono::milliseconds seconds_limit(std::uint64_t seconds) {
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMaxSeconds)));
}

Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(std::span<asio::io_context* const> contexts,
                                                                     ClientSettings settings) {
  if (contexts.empty()) return unexpected(std::string("no event loop to run the HTTP client on"));
  std::vector<std::shared_ptr<Engine>> engines;
  engines.reserve(contexts.size());
  for (asio::io_context* io : contexts) {
    auto engine = Engine::create(*io, settings);
    if (!engine) {
      for (const auto& built : engines) built->shut_down();
      return unexpected(std::move(engine).error());
    }
    engines.push_back(std::move(engine).value());
  }
  return std::shared_ptr<HttpClient>(std::make_shared<CurlClient>(std::move(engines)));
}

Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(asio::io_context& io, ClientSettings settings) {
  asio::io_context* const one[] = {&io};
  return create(std::span<asio::io_context* const>(one), std::move(settings));
}

Response::Response(std::shared_ptr<Transfer> transfer, ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

Response::Response(Response&& other) noexcept
    : transfer_(std::move(other.transfer_)), head_(std::move(other.head_)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->abandon();
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Response::~Response() {
  if (transfer_) transfer_->abandon();
}

std::size_t Response::buffered_bytes() const { return transfer_ ? transfer_->buffered_bytes() : 0; }

asio::awaitable<Expected<std::optional<std::string>, Failure>> Response::next_chunk() {
  using Result = Expected<std::optional<std::string>, Failure>;
  // Keep the transfer alive even if this Response is moved while we wait.
  std::shared_ptr<Transfer> transfer = transfer_;
  if (!transfer || transfer->consumer_done()) {
    if (transfer && transfer->final_failure()) co_return Result(unexpected(*transfer->final_failure()));
    co_return Result(std::nullopt);
  }
  auto [ec, event] = co_await transfer->next_event();
  if (ec) {
    transfer->abandon();
    Failure failure = plain_failure(
        fmt::format("reading the response body from {} was cancelled", transfer->url_for_display()));
    transfer->set_consumer_done(failure);
    co_return Result(unexpected(std::move(failure)));
  }
  if (auto* chunk = std::get_if<std::string>(&event)) {
    transfer->consumed(chunk->size());
    co_return Result(std::optional<std::string>(std::move(*chunk)));
  }
  if (auto* failure = std::get_if<Failure>(&event)) {
    transfer->set_consumer_done(*failure);
    co_return Result(unexpected(std::move(*failure)));
  }
  transfer->set_consumer_done(std::nullopt);
  co_return Result(std::nullopt);
}

asio::awaitable<Expected<std::string, Failure>> Response::read_all() {
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return unexpected(std::move(chunk).error());
    if (!chunk->has_value()) co_return body;
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
  }
}

}  // namespace quorvel::client
