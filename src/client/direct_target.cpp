#include "client/direct_target.h"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

namespace quorvel::client {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_char(char c) { return is_alnum(c) || c == '-' || c == '.'; }

// Path and query characters that every peer reads the same way: unreserved,
// sub-delims, ':', '@', '/', '?' and '%' (escapes pass through untouched).
bool is_path_char(char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '?': case '%':
      return true;
    default:
      return false;
  }
}

// Splits on '/' and tests each segment: "/a/../b" gives "", "a", "..", "b" and returns true, while
// a trailing '/' adds no segment.
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<DirectTarget> parse_direct_target(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());

  const std::size_t authority_end = url.find('/');
  const std::string_view authority = url.substr(0, authority_end);
  const std::string_view target = authority_end == std::string_view::npos ? "/" : url.substr(authority_end);
  if (authority.find_first_of("@?#") != std::string_view::npos) return std::nullopt;

  DirectTarget result;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view address = authority.substr(1, close - 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(address), ec);
    // A zone such as "%eth0" is refused even when the parser accepts it.
    if (ec || address.find('%') != std::string_view::npos) return std::nullopt;
    result.host = address;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    // With no colon, substr takes the whole authority and the port stays 80.
    result.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (result.host.empty()) return std::nullopt;
    for (char c : result.host) {
      if (!is_name_char(c)) return std::nullopt;
    }
  }
  if (!port_text.empty()) {
    // The length check runs before from_chars, so "00080" parses as 80 but "000080" is refused,
    // while "65536" passes it and fails the range test.
    if (port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    result.port = static_cast<std::uint16_t>(port);
  }

  for (char c : target) {
    if (!is_path_char(c)) return std::nullopt;
  }
  // Dot segments are looked for only before the query, so "/a?x=.." is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  if (has_dot_segment(path)) return std::nullopt;

  result.authority = authority;
  result.target = target;
  result.pool_key = result.host;
  result.pool_key += '|';
  result.pool_key += std::to_string(result.port);
  return result;
}

}  // namespace quorvel::client
