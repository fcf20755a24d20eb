#pragma once
// JSON numbers as the chat records read and write them (internal to
// quorvel_types). A token written without fraction or exponent is an integer
// when it fits 64 bits (unsigned, or signed when negative; "-0" is 0); every
// other number is a double.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::json {

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double d = 0.0;       // Float

  double as_double() const;
};

enum class NumberStatus : std::uint8_t { Ok, Malformed, OutOfRange };

// Parses one number token (JSON grammar exactly; trailing JSON whitespace is
// allowed). OutOfRange: the magnitude overflows a double (values that underflow
// become 0). Locale-independent.
NumberStatus parse_number(std::string_view token, Number& out);

// Shortest text that reads back as the same value, laid out as integer digits
// with ".0" when integral and small (100.0, 0.001), else with an exponent
// (1e16, 1.5e-7). Non-finite values, which JSON cannot carry, are written as null.
void append_double(std::string& out, double value);
void append_float(std::string& out, float value);
void append_number(std::string& out, const Number& number);

}  // namespace quorvel::json
