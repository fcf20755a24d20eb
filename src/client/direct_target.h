#pragma once
// Where a plain http:// URL points, for requests the client sends over its
// own HTTP/1.1 connections instead of libcurl. Internal to the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::client {

struct DirectTarget {
  std::string host;       // a name or an address; an IPv6 address without brackets
  std::uint16_t port = 80;
  std::string authority;  // the Host header: host (in brackets for IPv6) and any port, as written
  std::string target;     // path and query; "/" when the URL has no path
  std::string pool_key;   // connections to the same host and port are shared
};

// The parts of `url`, or nothing when the URL is not one that goes out
// byte for byte as written: another scheme (or "http" not in lower case),
// user information, a fragment, an empty or bad port, an IPv6 zone, a query
// without a path, dot segments (libcurl would remove them) or a character
// outside the URL syntax. Those URLs take the libcurl road.
std::optional<DirectTarget> parse_direct_target(std::string_view url);

}  // namespace quorvel::client
