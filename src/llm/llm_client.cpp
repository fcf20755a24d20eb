#include "llm/llm_client.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "client/http_client.h"

namespace quorvel {
namespace {

// Whole seconds as a time limit; values too large for milliseconds (which
// would overflow) are capped, which is the same as no limit in practice.
std::chrono::milliseconds seconds_limit(std::uint64_t seconds) {
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMaxSeconds)));
}

}  // namespace

Expected<LlmClient, Error> LlmClient::create(boost::asio::io_context& io, LlmConfig config) {
  client::ClientSettings settings;
  settings.total_timeout = seconds_limit(config.timeout_secs);
  auto built = client::HttpClient::create(io, std::move(settings));
  if (!built) {
    return unexpected(Error::config(ConfigError::validation(std::move(built).error())));
  }
  return LlmClient{std::move(built).value(), std::move(config)};
}

}  // namespace quorvel
