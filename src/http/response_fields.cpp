/*
 * Checks handler responses before sending: clamps the status, says whether it may carry a body,
 * and filters header fields. Value checks scan eight bytes per step and fall back to byte-by-byte
 * checks only inside a word that may hold a bad byte.
 */
#include "http/response_fields.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/header_value.h"

namespace quorvel::http {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Exact tests of whether any byte of `word` is below n (n <= 128), or equal to b.
constexpr std::uint64_t any_below(std::uint64_t word, std::uint8_t n) {
  // Bytes with the high bit set are masked out by ~word, so bytes of 0x80 and up never count as
  // below n.
  return (word - kOnes * n) & ~word & kHighBits;
}
constexpr std::uint64_t any_equal(std::uint64_t word, std::uint8_t b) {
  // XOR turns each byte equal to b into zero, then the same zero-byte test as any_below with n = 1
  // applies.
  const std::uint64_t x = word ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighBits;
}

bool is_clean_byte(unsigned char byte) { return (byte >= 0x20 || byte == '\t') && byte != 0x7F; }

// No control character but tab, eight bytes at a time (values such as
// "vary" are long).
bool is_clean_value(std::string_view value) {
  const char* p = value.data();
  std::size_t left = value.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // Only flags a word for a closer look; the per-byte loop below makes the actual decision.
    if ((any_below(word, 0x20) | any_equal(word, 0x7F)) != 0) {
      for (int i = 0; i < 8; ++i) {
        if (!is_clean_byte(static_cast<unsigned char>(p[i]))) return false;
      }
    }
  }
  // Handles the 0 to 7 bytes left after the whole words; for "a\rb" this loop alone runs and
  // rejects the CR.
  for (; left > 0; ++p, --left) {
    if (!is_clean_byte(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 7> kSessionOwned = {
    "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "upgrade", "te"};

}  // namespace

// For example, 42 and 1000 both become 500, while 999 passes unchanged.
unsigned wire_status(unsigned status) { return status >= 100 && status <= 999 ? status : 500; }

// Covers all of 100..199, plus 204 and 304; every status of 200 and up otherwise allows a body.
bool status_allows_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

bool is_sendable_response_header(const Header& header) {
  // Rejects an empty or non-token name, or a value with a control byte, before comparing against
  // the owned names.
  if (!is_token(header.name) || !is_clean_value(header.value)) return false;
  for (std::string_view owned : kSessionOwned) {
    if (equals_ignoring_case(header.name, owned)) return false;
  }
  return true;
}

}  // namespace quorvel::http
