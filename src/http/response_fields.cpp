#include "http/response_fields.h"

#include <array>
#include <string_view>

namespace quorvel::http {

namespace {

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 7> kSessionOwned = {
    "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "upgrade", "te"};

}  // namespace

unsigned wire_status(unsigned status) { return status >= 100 && status <= 999 ? status : 500; }

bool status_allows_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

bool is_sendable_response_header(const Header& header) {
  if (header.name.empty()) return false;
  for (char c : header.name) {
    if (!is_token_char(c)) return false;
  }
  for (char c : header.value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  for (std::string_view owned : kSessionOwned) {
    if (equals_ignoring_case(header.name, owned)) return false;
  }
  return true;
}

}  // namespace quorvel::http
