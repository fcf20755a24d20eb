#include "http/response_fields.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel::http {

namespace {

// RFC 9110 token characters.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool equals_ignoring_case(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

bool is_clean_byte(unsigned char byte) { return (byte >= 0x20 || byte == '\t') && byte != 0x7F; }

// No control character but tab. Eight bytes at a time: every header of every
// answer passes here, and values such as "vary" are long.
bool is_clean_value(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* p = value.data();
  std::size_t left = value.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // Some byte below 0x20, or some byte equal to 0x7F (exact presence tests);
    // then look closer, since a tab is allowed.
    const std::uint64_t below = (word - kOnes * 0x20) & ~word & kHighBits;
    const std::uint64_t del = word ^ (kOnes * 0x7F);
    if (((below | ((del - kOnes) & ~del & kHighBits))) != 0) {
      for (int i = 0; i < 8; ++i) {
        if (!is_clean_byte(static_cast<unsigned char>(p[i]))) return false;
      }
    }
  }
  for (; left > 0; ++p, --left) {
    if (!is_clean_byte(static_cast<unsigned char>(*p))) return false;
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
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  if (!is_clean_value(header.value)) return false;
  for (std::string_view owned : kSessionOwned) {
    if (header.name.size() == owned.size() && equals_ignoring_case(header.name, owned)) return false;
  }
  return true;
}

}  // namespace quorvel::http
