/*
 * Builds the HTTP client with only an overall time limit taken from config.timeout_secs, then
 * pairs it with the config.
 */
#include "llm/llm_client.h"

#include <utility>

#include "client/http_client.h"

namespace quorvel {

Expected<LlmClient, Error> LlmClient::create(boost::asio::io_context& io, LlmConfig config) {
  client::ClientSettings settings;
  settings.total_timeout = client::seconds_limit(config.timeout_secs);
  auto built = client::HttpClient::create(io, std::move(settings));
  if (!built) {
    // The HTTP client's own error text becomes the validation message.
    return unexpected(Error::config(ConfigError::validation(std::move(built).error())));
  }
  return LlmClient{std::move(built).value(), std::move(config)};
}

}  // namespace quorvel
