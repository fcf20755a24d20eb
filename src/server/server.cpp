/*
 * Turns configuration into a running gateway server. parse_socket_address reads the bind text into
 * a TCP endpoint. create builds the pipeline, HTTP client, statistics and sink into an AppState,
 * and bind and serve then put a listener on that endpoint and hand it a router. The first
 * io_context carries the pipeline, the state's loop pointer and serve itself, while the client and
 * listener get the whole list. bind may be called before serve to learn the port, serve binds on
 * its own otherwise, and a listener once bound is reused. format_socket_address writes an endpoint
 * back in the form the parser accepts.
 */
#include "server/server.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "client/http_client.h"
#include "http/listener.h"
#include "http/router.h"
#include "log/log.h"
#include "server/routes.h"
#include "trace/stats_sink.h"

namespace quorvel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kStartTarget = "quorvel";
constexpr std::string_view kAddressSyntax = "invalid socket address syntax";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, no sign, no blanks; leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value below 655360 before the next multiply, so the 32-bit
    // sum cannot overflow however long the text is. "65536" fails at its last digit, and "00080"
    // gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Four decimal octets of at most three digits, 0-255, no leading zeros
// (so "010" is never read as octal or decimal by surprise).
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t index = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = pos;
    while (end < text.size() && is_digit(text[end])) ++end;
    const std::size_t digits = end - pos;
    // The run of digits ends at the first non-digit. An empty run rejects ".1.2.3" or "1..2", more
    // than three digits rejects "1000", and a leading 0 rejects "01", while "0" alone passes.
    if (digits == 0 || digits > 3 || (digits > 1 && text[pos] == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < end; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // index == 4 here means a fifth octet, as in "1.2.3.4.5"; rejecting before the write keeps the
    // index within bytes.
    if (value > 255 || index == 4) return std::nullopt;
    bytes[index++] = static_cast<unsigned char>(value);
    if (end == text.size()) break;
    if (text[end] != '.') return std::nullopt;
    // After a dot the loop needs another octet, so a trailing dot as in "1.2.3." meets an empty
    // run and fails.
    pos = end + 1;
  }
  // Fewer than four octets, as in "1.2.3", are refused here.
  if (index != 4) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

// An IPv6 address in text form, optionally with a numeric zone ("%2").
std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
  std::string_view host = text;
  unsigned long scope = 0;
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    host = text.substr(0, percent);
    const std::string_view zone = text.substr(percent + 1);
    // The zone must be 1 to 10 digits whose value fits in 32 bits, so a named zone such as "eth0"
    // is refused.
    if (zone.empty() || zone.size() > 10) return std::nullopt;
    for (const char c : zone) {
      if (!is_digit(c)) return std::nullopt;
      scope = scope * 10 + static_cast<unsigned long>(c - '0');
    }
    if (scope > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  // inet_pton needs a NUL-terminated string, hence the copy. A host INET6_ADDRSTRLEN bytes or
  // longer is refused before the copy.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string host_text(host);
  asio::ip::address_v6::bytes_type bytes{};
  if (::inet_pton(AF_INET6, host_text.c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::address_v6(bytes, static_cast<asio::ip::scope_id_type>(scope));
}

}  // namespace

Expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  // The last colon separates the port, so the colons inside "[::1]:8080" stay in the host. An
  // unbracketed IPv6 host such as "::1:80" then reaches parse_ipv4 and fails.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return unexpected(std::string(kAddressSyntax));
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return unexpected(std::string(kAddressSyntax));
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (auto v6 = parse_ipv6(host.substr(1, host.size() - 2))) return tcp::endpoint(*v6, *port);
  } else if (auto v4 = parse_ipv4(host)) {
    return tcp::endpoint(*v4, *port);
  }
  return unexpected(std::string(kAddressSyntax));
}

std::string format_socket_address(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string out;
  // IPv6 is bracketed so the address's own colons stay apart from the port separator, as in
  // "[::1]:0".
  if (address.is_v6()) {
    out += '[';
    out += address.to_string();
    out += ']';
  } else {
    out = address.to_string();
  }
  out += ':';
  out += std::to_string(endpoint.port());
  return out;
}

Server::Server(std::vector<asio::io_context*> contexts, AppState state, tcp::endpoint address)
    : contexts_(std::move(contexts)), state_(std::move(state)), address_(address) {}

Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Expected<Server, Error> Server::create(asio::io_context& io, Config config) {
  // The one-element array only has to live for this call, since the other overload copies the
  // pointers into the Server's vector.
  asio::io_context* const one[] = {&io};
  return create(std::span<asio::io_context* const>(one), std::move(config));
}

Expected<Server, Error> Server::create(std::span<asio::io_context* const> contexts, Config config) {
  // An empty list is refused first, because every later step relies on contexts.front().
  if (contexts.empty()) {
    return unexpected(Error::io(IoError::other("no event loop to run the server on")));
  }
  asio::io_context& io = *contexts.front();
  // The address is checked before anything is built, so a bad server.bind fails without creating
  // the pipeline or client. The parser's text follows the "Invalid bind address: " prefix.
  auto address = parse_socket_address(config.server.bind);
  if (!address) {
    return unexpected(Error::config(ConfigError::validation("Invalid bind address: " + address.error())));
  }

  auto pipeline = Pipeline::create(io, config);
  if (!pipeline) return unexpected(std::move(pipeline).error());

  client::ClientSettings settings;
  settings.total_timeout = client::seconds_limit(config.server.upstream_timeout_secs);
  settings.connect_timeout = std::chrono::seconds(10);
  settings.idle_close = std::chrono::seconds(30);
  // The client gets every context, while the pipeline and the state's loop pointer get only the
  // first.
  auto client = client::HttpClient::create(contexts, std::move(settings));
  // A client that cannot be built is reported as a configuration validation error carrying the
  // client's text.
  if (!client) return unexpected(Error::config(ConfigError::validation(std::move(client).error())));

  auto sink = StatsSink::create();
  // The sink and the state hold the same SharedStats, so records the sink folds show up in
  // "/stats".
  auto stats = sink->stats();
  AppState state{std::move(config),
                 std::move(pipeline).value(),
                 std::move(client).value(),
                 std::make_shared<RequestCounter>(),
                 std::move(stats),
                 std::move(sink),
                 &io};
  return Server(std::vector<asio::io_context*>(contexts.begin(), contexts.end()), std::move(state), *address);
}

Expected<tcp::endpoint, Error> Server::bind() {
  // Once a listener exists, further calls only report its endpoint. This lets bind run before
  // serve to learn a system-chosen port without binding twice.
  if (!listener_) {
    auto bound = http::Listener::bind(contexts_, address_);
    if (!bound) return unexpected(Error::io(std::move(bound).error()));
    listener_ = std::move(bound).value();
  }
  return listener_->local_endpoint();
}

asio::awaitable<Error> Server::serve() {
  if (!listener_) {
    auto bound = bind();
    if (!bound) co_return std::move(bound).error();
  }
  // The configured address, not the bound one: port 0 shows as 0.
  log::info(kStartTarget, "Starting QUORVEL proxy server on {}", format_socket_address(address_));
  // Each serve call builds its router over a fresh clone of the state, which handlers share
  // read-only through the shared_ptr.
  auto router = build_router(std::make_shared<const AppState>(state_.clone()));
  // The co_await resumes only with the listener's failure, which is wrapped into the returned Io
  // error.
  const IoError failure = co_await listener_->serve(std::move(router));
  co_return Error::io(IoError::other("Server error: " + failure.display()));
}

}  // namespace quorvel
