// The header rules shared by the server, the client and the trace records:
// every boundary of the accepted byte ranges, in tables.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/header_value.h"

namespace quorvel::http {
namespace {

using namespace std::string_view_literals;

struct ValueCase {
  const char* name;
  std::string_view value;
  bool accepted;
};

const ValueCase kValueCases[] = {
    {"empty", ""sv, true},
    {"plain text", "Bearer abc-123"sv, true},
    {"space and tilde, the range ends", " ~"sv, true},
    {"every visible character", " !\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~"sv, true},
    {"tab inside", "a\tb"sv, true},
    {"tab alone", "\t"sv, true},
    {"carriage return and line feed", "a\r\nb"sv, false},
    {"line feed at the end", "abc\n"sv, false},
    {"NUL byte", "a\0b"sv, false},
    {"unit separator 0x1F", "\x1F"sv, false},
    {"DEL 0x7F", "\x7F"sv, false},
    {"UTF-8 e-acute", "caf\xC3\xA9"sv, false},
    {"byte 0xFF", "\xFF"sv, false},
    {"bad byte after good ones", "fine so far\x01"sv, false},
};

TEST(HeaderValue, VisibleAsciiOrTab) {
  for (const ValueCase& c : kValueCases) {
    EXPECT_EQ(is_visible_ascii_or_tab(c.value), c.accepted) << c.name;
  }
}

// Methods, field names and media type names share the token alphabet.
TEST(HeaderValue, Token) {
  const ValueCase cases[] = {
      {"empty", ""sv, false},
      {"field name", "X-Request-Id"sv, true},
      {"every symbol allowed", "!#$%&'*+-.^_`|~"sv, true},
      {"letters and digits at the range ends", "09AZaz"sv, true},
      {"space", "a b"sv, false},
      {"colon", "name:"sv, false},
      {"slash", "application/json"sv, false},
      {"separator characters", "a\"b"sv, false},
      {"tab", "a\tb"sv, false},
      {"UTF-8", "caf\xC3\xA9"sv, false},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(is_token(c.value), c.accepted) << c.name;
}

}  // namespace
}  // namespace quorvel::http
