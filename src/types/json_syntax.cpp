/*
 * Checks JSON text without building any tree and reports the first problem as a description, a
 * byte offset and whether input ran out. find_syntax_error walks the text in one loop with a stack
 * of open brackets. It hands strings, numbers and literals to scanners that advance a shared index
 * and fill a shared SyntaxError. scan_number reuses parse_number only to spot overflowing
 * magnitudes. position_text turns an offset into a line and column, decode_string decodes one
 * string token through the same scanner, and append_debug_escaped writes text in a readable
 * escaped form.
 */
#include "types/json_syntax.h"

#include <cstdint>
#include <vector>

#include "types/json_number.h"

namespace quorvel::json {
namespace {

// Returns -1 for any non-hex character; read_hex4 turns that into an "invalid escape" error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i] (non-ASCII lead byte), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Lead bytes C0, C1 and F5 and above fall through to the final branch and are rejected. The low
  // and high bounds narrow the second byte: E0 80 80 fails because 80 is below A0, and ED A0 80
  // fails because A0 is above 9F.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of input is rejected before any of its bytes are read.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Only code points up to U+10FFFF reach here from scan_string. For example, U+00E9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Scans the string literal whose opening quote is at s[i]. On success returns
// true with `i` just past the closing quote (and the decoded text appended to
// `out` when it is not null); on failure fills `error`.
bool scan_string(std::string_view s, std::size_t& i, std::string* out, SyntaxError& error) {
  // An offset at or past the end is clamped to the input size and flagged as at_end.
  const auto fail = [&](const char* description, std::size_t at) {
    error.description = description;
    error.at_end = at >= s.size();
    error.offset = error.at_end ? s.size() : at;
    return false;
  };
  const auto read_hex4 = [&](std::size_t at, std::uint32_t& value) {
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= s.size()) return fail("EOF while parsing a string", s.size());
      const int digit = hex_value(s[at + k]);
      if (digit < 0) return fail("invalid escape", at + k);
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  };
  ++i;  // opening quote
  // `run` marks the start of raw bytes not yet copied. They are appended in one piece at the next
  // escape or at the closing quote, so only escapes are decoded one at a time.
  std::size_t run = i;
  while (true) {
    if (i >= s.size()) return fail("EOF while parsing a string", s.size());
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      if (out != nullptr) out->append(s.data() + run, i - run);
      ++i;
      return true;
    }
    // Raw control bytes must be escaped inside a string.
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(s, i);
      if (length == 0) return fail("invalid unicode code point", i);
      i += length;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (out != nullptr) out->append(s.data() + run, i - run);
    if (i + 1 >= s.size()) return fail("EOF while parsing a string", s.size());
    const char escape = s[i + 1];
    char simple = 0;
    switch (escape) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return fail("invalid escape", i + 1);
    }
    if (simple != 0) {
      if (out != nullptr) *out += simple;
      i += 2;
      run = i;
      continue;
    }
    // Surrogate problems point at the escape that breaks the pair.
    const std::size_t escape_start = i;
    std::uint32_t code_point = 0;
    if (!read_hex4(i + 2, code_point)) return false;
    i += 6;
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
      return fail("lone leading surrogate in hex escape", escape_start);
    }
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      if (i >= s.size()) return fail("EOF while parsing a string", s.size());
      if (s[i] != '\\' || i + 1 >= s.size() || s[i + 1] != 'u')
        return fail("unexpected end of hex escape", i);
      const std::size_t second_start = i;
      std::uint32_t low = 0;
      if (!read_hex4(i + 2, low)) return false;
      i += 6;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", second_start);
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, code_point);
    // Raw copying resumes just past the escape.
    run = i;
  }
}

// This set is broad and only finds how far the number-like text runs; the grammar checks below are
// stricter.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Checks the number starting at s[i] with the same grammar and range rules as
// parse_number, reporting the position the way a streaming parser would.
bool scan_number(std::string_view s, std::size_t& i, SyntaxError& error) {
  const std::size_t start = i;
  std::size_t end = i;
  while (end < s.size() && is_number_char(s[end])) ++end;
  // Find how far the grammar holds, to point at the first bad character.
  std::size_t k = start;
  const auto digits = [&] {
    const std::size_t from = k;
    while (k < end && s[k] >= '0' && s[k] <= '9') ++k;
    return k > from;
  };
  const auto fail = [&](std::size_t at) {
    error.at_end = at >= s.size();
    error.offset = error.at_end ? s.size() : at;
    error.description = error.at_end ? "EOF while parsing a value" : "invalid number";
    return false;
  };
  if (k < end && s[k] == '-') ++k;
  if (k >= end || s[k] < '0' || s[k] > '9') return fail(k);
  // A leading zero may not be followed by another digit, so "01" fails at the "1".
  if (s[k] == '0') {
    ++k;
    if (k < s.size() && s[k] >= '0' && s[k] <= '9') return fail(k);
  } else {
    digits();
  }
  if (k < end && s[k] == '.') {
    ++k;
    if (!digits()) return fail(k);
  }
  if (k < end && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < end && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digits()) return fail(k);
  }
  Number number;
  // The grammar has already passed, so parse_number here only catches overflow. "1e400" fails with
  // its offset just past the number, while "1e-400" underflows to zero and is accepted.
  if (parse_number(s.substr(start, k - start), number) == NumberStatus::OutOfRange) {
    error.description = "number out of range";
    error.offset = k;
    error.at_end = false;
    return false;
  }
  // For "12x", `i` stops at "x", and the container loop then reports the character it did not
  // expect.
  i = k;  // anything after the number is the container's business
  return true;
}

// Input that ends inside the word is an EOF error ("tru"). Otherwise the first mismatching
// character is reported ("nul1" points at "1"). Text after a full word, as in "truex", is left for
// the caller.
bool scan_literal(std::string_view s, std::size_t& i, std::string_view word, SyntaxError& error) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (i + k >= s.size()) {
      error = {"EOF while parsing a value", s.size(), true};
      return false;
    }
    if (s[i + k] != word[k]) {
      error = {"expected ident", i + k, false};
      return false;
    }
  }
  i += word.size();
  return true;
}

}  // namespace

// The function is iterative, so nesting uses only the `open` stack, whose size is bounded by
// max_depth.
std::optional<SyntaxError> find_syntax_error(std::string_view s, std::size_t max_depth) {
  SyntaxError error;
  std::vector<char> open;  // '[' or '{' per open container
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  const auto fail = [&](const char* description) {
    error.description = description;
    error.at_end = i >= s.size();
    error.offset = error.at_end ? s.size() : i;
    return error;
  };
  const auto eof_in_container = [&] {
    return fail(open.back() == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
  };
  // Reads an object key and its colon; `i` is at the opening quote.
  const auto key = [&]() -> bool {
    if (!scan_string(s, i, nullptr, error)) return false;
    skip_space();
    if (i >= s.size()) {
      eof_in_container();
      return false;
    }
    if (s[i] != ':') {
      fail("expected `:`");
      return false;
    }
    ++i;
    return true;
  };

  while (true) {
    // Expect a value.
    skip_space();
    if (i >= s.size()) return fail("EOF while parsing a value");
    const char c = s[i];
    bool scalar = true;
    if (c == '[' || c == '{') {
      // The depth is checked before pushing: a max_depth of 2 accepts "[[]]" but rejects "[[[".
      if (open.size() >= max_depth) return fail("recursion limit exceeded");
      open.push_back(c);
      ++i;
      skip_space();
      if (i >= s.size()) return eof_in_container();
      // Empty containers close immediately, and the code then falls through to the after-value
      // handling like any scalar.
      if (c == '[' && s[i] == ']') {
        open.pop_back();
        ++i;
      } else if (c == '{' && s[i] == '}') {
        open.pop_back();
        ++i;
      } else if (c == '{') {
        if (s[i] != '"') return fail("key must be a string");
        if (!key()) return error;
        continue;  // the member's value
      } else {
        continue;  // the first element
      }
      scalar = false;
    }
    if (scalar) {
      bool ok = true;
      if (c == '"') {
        ok = scan_string(s, i, nullptr, error);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ok = scan_number(s, i, error);
      } else if (c == 't') {
        ok = scan_literal(s, i, "true", error);
      } else if (c == 'f') {
        ok = scan_literal(s, i, "false", error);
      } else if (c == 'n') {
        ok = scan_literal(s, i, "null", error);
      } else {
        return fail("expected value");
      }
      if (!ok) return error;
    }
    // After a value: close containers or move to the next element.
    while (true) {
      skip_space();
      if (open.empty()) {
        // Only whitespace may follow the top-level value.
        if (i < s.size()) return fail("trailing characters");
        return std::nullopt;
      }
      if (i >= s.size()) return eof_in_container();
      const char close = open.back() == '[' ? ']' : '}';
      if (s[i] == close) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return fail(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      ++i;
      skip_space();
      if (i >= s.size()) return eof_in_container();
      // Catches "[1,]" and "{\"a\":1,}".
      if (s[i] == close) return fail("trailing comma");
      if (close == '}') {
        if (s[i] != '"') return fail("key must be a string");
        if (!key()) return error;
      }
      break;  // next value
    }
  }
}

std::string position_text(std::string_view input, std::size_t offset, bool at_end) {
  if (offset > input.size()) offset = input.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (input[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  const std::size_t column = offset - line_start + (at_end ? 0 : 1);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Returns the bytes consumed including both quotes, or 0 on failure; a valid token is at least 2
// bytes. On failure, `out` may already hold text decoded before the error.
std::size_t decode_string(std::string_view token, std::string& out) {
  if (token.empty() || token[0] != '"') return 0;
  std::size_t i = 0;
  SyntaxError ignored;
  if (!scan_string(token, i, &out, ignored)) return 0;
  return i;
}

void append_debug_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\u{";
      if (byte >= 0x10) out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      out += '}';
    } else {
      out += c;
    }
  }
}

}  // namespace quorvel::json
