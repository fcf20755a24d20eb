#pragma once
// Appends a text as a JSON string literal: '"' and '\\' escaped, control
// characters as \b \f \n \r \t or \u00XX, everything else (UTF-8 included) as is.
//
// Message contents are long: the text is searched sixteen bytes at a time
// (eight without SSE2) for the next byte to escape. Long clean runs are
// appended straight from the input; short runs and escapes (source code has
// one every few bytes) go through a small local buffer, so that there is one
// append per few hundred bytes instead of two per escape.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The position of the first byte at or after `i` that needs an escape, or
// `size` when there is none.
inline std::size_t find_escape(const char* data, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Unsigned "byte <= 0x1F" is "min(byte, 0x1F) == byte".
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
    if (bits != 0) return i + static_cast<std::size_t>(std::countr_zero(bits));
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      // The lowest flagged byte is exact.
      if (const std::uint64_t mask = escape_mask(word); mask != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      }
    }
  }
#endif
  while (i < size && !needs_escape(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

}  // namespace json_string_detail

inline void append_json_string(std::string& out, std::string_view text) {
  using json_string_detail::write_escape;
  char buffer[512];
  char* p = buffer;
  // Room for one escape (at most 6 bytes) after anything copied up to here.
  char* const limit = buffer + sizeof buffer - 6;
  const auto flush = [&] {
    out.append(buffer, static_cast<std::size_t>(p - buffer));
    p = buffer;
  };
  const char* data = text.data();
  const std::size_t size = text.size();
  *p++ = '"';
  std::size_t i = 0;
  for (;;) {
    const std::size_t next = json_string_detail::find_escape(data, i, size);
    const std::size_t run = next - i;
    if (run <= static_cast<std::size_t>(limit - p)) {
      std::memcpy(p, data + i, run);
      p += run;
    } else {
      flush();
      out.append(data + i, run);
    }
    if (next == size) break;
    p = write_escape(p, static_cast<unsigned char>(data[next]));
    if (p > limit) flush();
    i = next + 1;
  }
  *p++ = '"';  // p <= limit here, so there is room
  flush();
}

}  // namespace quorvel
