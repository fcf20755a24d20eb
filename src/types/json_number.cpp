#include "types/json_number.h"

#include <charconv>
#include <cmath>

#include "types/json_syntax.h"

namespace quorvel::json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal exponent of the leading significant digit of a syntactically valid,
// non-zero number, clamped; only its sign matters (to tell an overflow from an
// underflow after std::from_chars reports result_out_of_range).
long long leading_exponent(std::string_view token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  const std::size_t integer_start = i;
  while (i < token.size() && is_digit(token[i])) ++i;
  long long lead = static_cast<long long>(i - integer_start) - 1;
  if (token[integer_start] == '0' && i < token.size() && token[i] == '.') {
    ++i;  // 0.000ddd: the leading digit is the first non-zero one after the point
    lead = -1;
    while (i < token.size() && token[i] == '0') {
      --lead;
      ++i;
    }
  }
  while (i < token.size() && (is_digit(token[i]) || token[i] == '.')) ++i;
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    for (; i < token.size() && is_digit(token[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent;
}

// Writes digits (the shortest decimal significand) with the decimal point at
// `point` (value = 0.d1d2... * 10^point), in the layout described in the header.
// `max_fixed` is the largest point written without an exponent.
void append_layout(std::string& out, bool negative, std::string_view digits, int point, int max_fixed) {
  if (negative) out += '-';
  const int length = static_cast<int>(digits.size());
  const int last = point - length;  // exponent of the last digit
  if (last >= 0 && point <= max_fixed) {
    out += digits;
    out.append(static_cast<std::size_t>(last), '0');
    out += ".0";
  } else if (point > 0 && point <= max_fixed) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    char exponent[16];
    auto result = std::to_chars(exponent, exponent + sizeof exponent, point - 1);
    out.append(exponent, result.ptr);
  }
}

template <typename F>
void append_shortest(std::string& out, F value, int max_fixed) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Scientific form gives the shortest round-trip significand and its exponent:
  // [-]d[.ddd]e(+|-)xx
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  std::string_view s(text, static_cast<std::size_t>(result.ptr - text));
  const bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t e = s.find('e');
  char digits[40];
  std::size_t length = 0;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits[length++] = c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  append_layout(out, negative, std::string_view(digits, length), exponent + 1, max_fixed);
}

}  // namespace

double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned:
      return static_cast<double>(u);
    case Kind::Signed:
      return static_cast<double>(i);
    case Kind::Float:
      return d;
  }
  return d;
}

NumberStatus parse_number(std::string_view token, Number& out) {
  token = trim_space(token);
  // Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::size_t i = 0;
  const bool negative = i < token.size() && token[i] == '-';
  if (negative) ++i;
  if (i >= token.size() || !is_digit(token[i])) return NumberStatus::Malformed;
  if (token[i] == '0') {
    ++i;
  } else {
    while (i < token.size() && is_digit(token[i])) ++i;
  }
  bool integer = true;
  if (i < token.size() && token[i] == '.') {
    integer = false;
    ++i;
    if (i >= token.size() || !is_digit(token[i])) return NumberStatus::Malformed;
    while (i < token.size() && is_digit(token[i])) ++i;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    integer = false;
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (i >= token.size() || !is_digit(token[i])) return NumberStatus::Malformed;
    while (i < token.size() && is_digit(token[i])) ++i;
  }
  if (i != token.size()) return NumberStatus::Malformed;

  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (integer) {
    if (negative) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        // "-0" is the integer 0.
        out.kind = value == 0 ? Number::Kind::Unsigned : Number::Kind::Signed;
        out.u = 0;
        out.i = value;
        return NumberStatus::Ok;
      }
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        out.kind = Number::Kind::Unsigned;
        out.u = value;
        return NumberStatus::Ok;
      }
    }
    // Too large for 64 bits: a double like any other number.
  }
  double value = 0.0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    if (leading_exponent(token) > 0) return NumberStatus::OutOfRange;
    value = negative ? -0.0 : 0.0;  // underflow
  } else if (result.ec != std::errc() || result.ptr != last) {
    return NumberStatus::Malformed;
  }
  out.kind = Number::Kind::Float;
  out.d = value;
  return NumberStatus::Ok;
}

void append_double(std::string& out, double value) {
  append_shortest(out, value, 16);
}

void append_float(std::string& out, float value) {
  std::size_t start = out.size();
  append_shortest(out, value, 13);
  // Readers take a float field as a double and narrow it. The shortest float
  // text practically always survives that double rounding; where it would not,
  // the float's exact value as a double does.
  double back = 0.0;
  std::string_view written(out.data() + start, out.size() - start);
  if (!std::isfinite(value) || value == 0) return;
  if (std::from_chars(written.data(), written.data() + written.size(), back).ec != std::errc() ||
      static_cast<float>(back) != value) {
    out.resize(start);
    append_double(out, static_cast<double>(value));
  }
}

void append_number(std::string& out, const Number& number) {
  char text[32];
  switch (number.kind) {
    case Number::Kind::Unsigned: {
      auto result = std::to_chars(text, text + sizeof text, number.u);
      out.append(text, result.ptr);
      return;
    }
    case Number::Kind::Signed: {
      auto result = std::to_chars(text, text + sizeof text, number.i);
      out.append(text, result.ptr);
      return;
    }
    case Number::Kind::Float:
      append_double(out, number.d);
      return;
  }
}

}  // namespace quorvel::json
