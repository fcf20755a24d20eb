#pragma once
// Appends a text as a JSON string literal: '"' and '\\' escaped, control
// characters as \b \f \n \r \t or \u00XX, everything else (UTF-8 included) as is.
// The text is scanned eight bytes at a time: message contents are long and
// mostly need no escape.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvel {

namespace json_string_detail {

// Whether any byte of `word` is below 0x20, '"' or '\\' (exact as a yes/no).
inline bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t has_quote = (quote - kOnes) & ~quote;
  const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash;
  return ((control | has_quote | has_backslash) & kHighs) != 0;
}

inline void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace json_string_detail

inline void append_json_string(std::string& out, std::string_view text) {
  using json_string_detail::append_escape;
  using json_string_detail::needs_escape;
  out += '"';
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (!needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    const std::size_t stop = i + 8 < size ? i + 8 : size;
    for (; i < stop; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(data + run, i - run);
      append_escape(out, c);
      run = i + 1;
    }
  }
  out.append(data + run, size - run);
  out += '"';
}

}  // namespace quorvel
