// The text-level pieces under the reader and writer: number layout and
// parsing, string escaping, and the plain syntax checker.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "types/json_number.h"
#include "types/json_string.h"
#include "types/json_syntax.h"

namespace quorvel::json {
namespace {

// Captures append_double's output in a fresh string.
std::string double_text(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string float_text(float value) {
  std::string out;
  append_float(out, value);
  return out;
}

TEST(NumberTextTest, DoublesInShortestLayout) {
  // In these cases whole numbers keep a ".0", plain digits are used from 0.00001 up to 1e15, and
  // exponent form is used beyond that on either side, as 1e16 and 1e-6 show. NaN and infinity
  // become null.
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},
      {0.7, "0.7"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {12.34, "12.34"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(double_text(value), text) << value;
}

TEST(NumberTextTest, FloatsInShortestLayout) {
  // Floats get the shortest digits that read back as the same float, so 0.123456789F prints as
  // 0.12345679. Exponent form here already starts at 1e13, while doubles stayed plain up to 1e15.
  const std::pair<float, const char*> cases[] = {
      {0.7F, "0.7"},
      {0.123456789F, "0.12345679"},
      {1.0F, "1.0"},
      {2.0F, "2.0"},
      {0.1F, "0.1"},
      {1e13F, "1e13"},
      {1e12F, "1000000000000.0"},
      {3.4028235e38F, "3.4028235e38"},
      {1e-45F, "1e-45"},
      {-0.0F, "-0.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << value;
}

TEST(NumberParseTest, KindsAndProblems) {
  Number n;
  // Integers stay integers while they fit: 42 is Unsigned, -2^63 still fits a signed 64-bit value,
  // and one below it falls back to Float.
  ASSERT_EQ(parse_number("42", n), NumberStatus::Ok);
  EXPECT_EQ(n.kind, Number::Kind::Unsigned);
  EXPECT_EQ(n.u, 42U);
  // Trailing whitespace is accepted, while "1 2" and "1," below are Malformed.
  ASSERT_EQ(parse_number("-9223372036854775808 ", n), NumberStatus::Ok);
  EXPECT_EQ(n.kind, Number::Kind::Signed);
  ASSERT_EQ(parse_number("-9223372036854775809", n), NumberStatus::Ok);
  EXPECT_EQ(n.kind, Number::Kind::Float);
  // "-0" has no fraction or exponent, so it is Unsigned 0 and its sign is lost. "-0.0" is a Float
  // and keeps the sign.
  ASSERT_EQ(parse_number("-0", n), NumberStatus::Ok);
  EXPECT_EQ(n.kind, Number::Kind::Unsigned);
  EXPECT_EQ(n.u, 0U);
  ASSERT_EQ(parse_number("-0.0", n), NumberStatus::Ok);
  EXPECT_EQ(n.kind, Number::Kind::Float);
  EXPECT_TRUE(std::signbit(n.d));
  ASSERT_EQ(parse_number("1E+2", n), NumberStatus::Ok);
  EXPECT_EQ(n.kind, Number::Kind::Float);
  EXPECT_EQ(n.d, 100.0);
  // Underflow rounds to zero instead of failing, and a zero mantissa makes even a huge exponent
  // zero. Only an overflowing magnitude, of either sign, gives OutOfRange.
  ASSERT_EQ(parse_number("1e-400", n), NumberStatus::Ok);
  EXPECT_EQ(n.d, 0.0);
  ASSERT_EQ(parse_number("0e999999999999", n), NumberStatus::Ok);
  EXPECT_EQ(n.d, 0.0);
  ASSERT_EQ(parse_number("0.0000000001e-99999999999", n), NumberStatus::Ok);
  EXPECT_EQ(parse_number("1e400", n), NumberStatus::OutOfRange);
  EXPECT_EQ(parse_number("-123456789e999", n), NumberStatus::OutOfRange);
  for (const char* bad :
       {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", "1 2", "Infinity", "NaN", "1,"}) {
    EXPECT_EQ(parse_number(bad, n), NumberStatus::Malformed) << bad;
  }
}

// The escaper must agree with the byte-by-byte definition on any input,
// including every run length and position of characters that need escapes.
TEST(JsonStringTest, MatchesTheSimpleDefinition) {
  const auto reference = [](std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
    return out + "\"";
  };
  // A fixed seed makes each run the same, so a failing round number can be replayed.
  std::mt19937 random(7);
  const std::string alphabet = std::string("ab\"\\\n\t\x01\x1f\x7f\x80\xff ~", 14) + std::string(1, '\0');
  // Dense, sparse and very sparse (clean runs longer than any buffer) texts.
  for (int round = 0; round < 3000; ++round) {
    const unsigned one_in[] = {1, 50, 3000};
    // With rarity 1, random() % 1 is always 0, so every byte comes from the alphabet. With 50,
    // special bytes are scattered. With 3000 and texts up to 7999 bytes, long runs of plain x are
    // left between them.
    const unsigned rarity = one_in[round % 3];
    std::string text(random() % (rarity == 3000 ? 8000 : 1200), ' ');
    for (char& c : text) {
      c = random() % rarity != 0 ? 'x' : alphabet[random() % alphabet.size()];
    }
    // The "keep" prefix shows that append_json_string adds to the end and leaves earlier text
    // alone.
    std::string out = "keep";
    append_json_string(out, text);
    ASSERT_EQ(out, "keep" + reference(text)) << round;
  }
}

TEST(JsonStringTest, DecodeUndoesEscapes) {
  std::string out;
  EXPECT_EQ(decode_string(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00" tail)", out), 37U);
  EXPECT_EQ(out, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  for (const char* bad :
       {R"("\x")", R"("\u12")", R"("\ud800")", R"("\udc00")", "\"a", "\"\x01\"", "\"\xe0\x80\x80\""}) {
    out.clear();
    // Each failure returns 0: an unknown escape, short hex, a surrogate with no partner, a missing
    // closing quote, a raw control byte and invalid UTF-8.
    EXPECT_EQ(decode_string(bad, out), 0U) << bad;
  }
}

TEST(SyntaxCheckTest, AcceptsValidDocuments) {
  for (const char* ok : {"0", " true ", "null", "\"\"", "[]", "{}", "[1,-2.5e-3,\"x\",{\"a\":[null]}]",
                         "{\"a\":{\"b\":{}}}\n", "\"\\ud83d\\ude00\"", "-0.0E+1"}) {
    // The second argument is 128, and nesting here stays well below it.
    EXPECT_EQ(find_syntax_error(ok, 128), std::nullopt) << ok;
  }
}

TEST(SyntaxCheckTest, DescribesTheFirstProblem) {
  const std::tuple<const char*, const char*, std::size_t> cases[] = {
      {"", "EOF while parsing a value", 0},
      {"[1 2]", "expected `,` or `]`", 3},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 7},
      {"[1,]", "trailing comma", 3},
      {"{\"a\":1,}", "trailing comma", 7},
      {"{1:2}", "key must be a string", 1},
      {"[-]", "invalid number", 2},
      {"[1.e5]", "invalid number", 3},
      {"[.5]", "expected value", 1},
      {"[nul]", "expected ident", 4},
      {"[nul", "EOF while parsing a value", 4},
      {"{\"a\"", "EOF while parsing an object", 4},
      {"[[[", "recursion limit exceeded", 2},
  };
  for (const auto& [input, description, offset] : cases) {
    // With 2 as the second argument, "[[[" fails at offset 2, its third bracket. Offsets are
    // 0-based bytes: the 2 in "[1 2]" is at 3, and the error lands on the ] after a trailing comma
    // or after "nul".
    auto error = find_syntax_error(input, 2);
    ASSERT_TRUE(error.has_value()) << input;
    EXPECT_EQ(error->description, description) << input;
    EXPECT_EQ(error->offset, offset) << input;
  }
}

TEST(SyntaxCheckTest, PositionsCountLinesAndColumns) {
  // With false, the column is that of the byte at the offset, counted from 1. With true, it is the
  // number of bytes before the offset on its line, so offset 4 in "a\nbc" gives column 2 and empty
  // input gives column 0.
  EXPECT_EQ(position_text("abc", 1, false), " at line 1 column 2");
  EXPECT_EQ(position_text("a\nbc", 3, false), " at line 2 column 2");
  EXPECT_EQ(position_text("a\nbc", 4, true), " at line 2 column 2");
  EXPECT_EQ(position_text("", 0, true), " at line 1 column 0");
}

}  // namespace
}  // namespace quorvel::json
