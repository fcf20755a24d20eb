#include "client/http_client.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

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
  explicit CurlClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~CurlClient() override { engine_->shut_down(); }

  asio::awaitable<Expected<Response, Failure>> send(OutgoingRequest request) override;
  const ClientSettings& settings() const override { return engine_->settings(); }

 private:
  std::shared_ptr<Engine> engine_;
};

asio::awaitable<Expected<Response, Failure>> CurlClient::send(OutgoingRequest request) {
  if (auto problem = check_request_head(request.method, request.headers)) {
    co_return unexpected(plain_failure(fmt::format("request to {} not sent: {}", display_url(request.url), *problem)));
  }
  auto transfer = std::make_shared<Transfer>(engine_, std::move(request));
  if (auto problem = transfer->prepare()) {
    co_return unexpected(
        plain_failure(fmt::format("request to {} not sent: {}", transfer->url_for_display(), *problem)));
  }
  engine_->start(transfer);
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

Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(asio::io_context& io, ClientSettings settings) {
  auto engine = Engine::create(io, std::move(settings));
  if (!engine) return unexpected(std::move(engine).error());
  return std::shared_ptr<HttpClient>(std::make_shared<CurlClient>(std::move(engine).value()));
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
