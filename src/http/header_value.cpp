/*
 * Tests bytes against HTTP's character rules for header names and values, byte by byte; a lookup
 * table built at compile time answers the token test.
 */
#include "http/header_value.h"

#include <array>

namespace quorvel::http {

namespace {

// Has 256 entries, so any byte cast to unsigned char indexes it; every byte not set below stays
// false.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

bool is_visible_ascii_or_tab(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Rejects DEL (0x7F) and every byte from 0x80 up, so UTF-8 text fails.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Strings of different lengths are unequal without scanning.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvel::http
