#pragma once
// Appends a text as a JSON string literal: '"' and '\\' escaped, control
// characters as \b \f \n \r \t or \u00XX, everything else (UTF-8 included) as is.
//
// Message contents are long and source code in them has an escape every few
// bytes, so the text is scanned eight bytes at a time and written through a
// small local buffer: one append per few hundred bytes instead of two per escape.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvel {

namespace json_string_detail {

// The high bit of each byte of `word` that is below 0x20, '"' or '\\'. Bytes
// above the lowest flagged one may be flagged wrongly (borrows run upwards),
// the lowest flagged byte is always exact.
inline std::uint64_t escape_mask(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t has_quote = (quote - kOnes) & ~quote;
  const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash;
  return (control | has_quote | has_backslash) & kHighs;
}

inline bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// Writes the escape of `c` at `p` (at most 6 bytes); returns the new end.
inline char* write_escape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"':
      *p++ = '"';
      return p;
    case '\\':
      *p++ = '\\';
      return p;
    case '\b':
      *p++ = 'b';
      return p;
    case '\f':
      *p++ = 'f';
      return p;
    case '\n':
      *p++ = 'n';
      return p;
    case '\r':
      *p++ = 'r';
      return p;
    case '\t':
      *p++ = 't';
      return p;
    default:
      p[0] = 'u';
      p[1] = '0';
      p[2] = '0';
      p[3] = kHex[c >> 4];
      p[4] = kHex[c & 0xF];
      return p + 5;
  }
}

}  // namespace json_string_detail

inline void append_json_string(std::string& out, std::string_view text) {
  using json_string_detail::write_escape;
  char buffer[512];
  char* p = buffer;
  // Room for one more step: 8 copied bytes or up to 7 plus a 6-byte escape.
  char* const limit = buffer + sizeof buffer - 14;
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  *p++ = '"';
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= size) {
      if (p > limit) {
        out.append(buffer, static_cast<std::size_t>(p - buffer));
        p = buffer;
      }
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t mask = json_string_detail::escape_mask(word);
      // Copy all eight bytes, keep those before the first one to escape.
      const std::size_t clean = mask == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      std::memcpy(p, data + i, 8);
      p += clean;
      i += clean;
      if (mask != 0) p = write_escape(p, static_cast<unsigned char>(data[i++]));
    }
  }
  for (; i < size; ++i) {
    if (p > limit) {
      out.append(buffer, static_cast<std::size_t>(p - buffer));
      p = buffer;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    if (json_string_detail::needs_escape(c)) {
      p = write_escape(p, c);
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  *p++ = '"';
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

}  // namespace quorvel
