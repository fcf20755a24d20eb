// Placeholder until the curl engine lands: every request fails as "other".
#include "client/http_client.h"

#include <boost/asio/io_context.hpp>

namespace quorvel::client {

class Transfer {};

Response::Response(std::shared_ptr<Transfer> transfer, ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

boost::asio::awaitable<Expected<std::string, Failure>> Response::read_all() {
  co_return std::string();
}

boost::asio::awaitable<Expected<std::optional<std::string>, Failure>> Response::next_chunk() {
  Expected<std::optional<std::string>, Failure> end{std::nullopt};
  co_return end;
}

namespace {

class PlaceholderClient final : public HttpClient {
 public:
  explicit PlaceholderClient(ClientSettings settings) : settings_(std::move(settings)) {}
  boost::asio::awaitable<Expected<Response, Failure>> send(OutgoingRequest request) override {
    Failure failure;
    failure.message = "request to " + request.url + " not sent: client not built yet";
    co_return unexpected(std::move(failure));
  }
  const ClientSettings& settings() const override { return settings_; }

 private:
  ClientSettings settings_;
};

}  // namespace

Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(boost::asio::io_context&,
                                                                      ClientSettings settings) {
  return std::shared_ptr<HttpClient>(std::make_shared<PlaceholderClient>(std::move(settings)));
}

}  // namespace quorvel::client
