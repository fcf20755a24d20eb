/*
 * Checks read_usage, which turns a response body into an optional Usage of prompt and completion
 * token counts. A body that parses as one JSON value yields a Usage, where only a top-level
 * object's "usage" object is read and each field counts only as a non-negative integer that fits
 * in 64 bits, else 0. Bodies that don't parse, including trailing text or commas, out-of-range
 * numbers, bad strings and 200-deep nesting, yield nullopt.
 */
#include <gtest/gtest.h>

#include <string>

#include "types/usage.h"

namespace quorvel {
namespace {

struct UsageCase {
  std::string body;
  std::optional<Usage> usage;
};

// Whole numbers in fraction or exponent form, such as 12.0 or 1e1, count as 0; with duplicate keys
// the last occurrence wins, both inside usage and for usage itself.
TEST(UsageTest, CountsOnlyNonNegativeIntegers) {
  const UsageCase cases[] = {
      {R"({"id":"x","usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})", Usage{12, 5}},
      {R"({"usage":{"completion_tokens":5}})", Usage{0, 5}},
      {R"({"usage":{"prompt_tokens":12.5,"completion_tokens":1}})", Usage{0, 1}},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":1e1}})", Usage{0, 0}},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":-0}})", Usage{0, 0}},
      {R"({"usage":{"prompt_tokens":"12","completion_tokens":null}})", Usage{0, 0}},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":18446744073709551616}})",
       Usage{18446744073709551615ULL, 0}},
      {R"({"usage":{"prompt_tokens":[12],"completion_tokens":{"n":1}}})", Usage{0, 0}},
      {R"({"usage":null})", Usage{}},
      {R"({"usage":[1,2]})", Usage{}},
      {R"({"choices":[]})", Usage{}},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":2}})", Usage{2, 0}},
      {R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":3}})", Usage{0, 3}},
      {R"({"nested":{"usage":{"prompt_tokens":9}}})", Usage{}},
      {" [1, {\"usage\": {\"prompt_tokens\": 3}}] ", Usage{}},
      {"42", Usage{}},
      {"\"text\"", Usage{}},
      {"null", Usage{}},
  };
  for (const UsageCase& c : cases) EXPECT_EQ(read_usage(c.body), c.usage) << c.body;
}

TEST(UsageTest, NotJsonGivesNothing) {
  for (const std::string& body : {
           std::string(""),
           std::string("upstream exploded"),
           std::string(R"({"usage":{"prompt_tokens":12}})") + " trailing",
           std::string(R"({"usage":{"prompt_tokens":12},})"),
           std::string(R"({"usage":{"prompt_tokens":12}, "x": 1e999})"),
           std::string(R"({"usage":{"prompt_tokens":12}, "x": "\ud800"})"),
           std::string("{\"usage\":{\"prompt_tokens\":12},\"x\":\"\xff\"}"),
           std::string("[1,2"),
           std::string("1 2"),
           std::string(R"({"usage":{"prompt_tokens":12},"x":)") + std::string(200, '[') +
               std::string(200, ']') + "}",
           std::string(200, '[') + std::string(200, ']'),
       }) {
    // Only the first 80 bytes are logged, keeping the 200-bracket bodies short.
    EXPECT_EQ(read_usage(body), std::nullopt) << body.substr(0, 80);
  }
}

}  // namespace
}  // namespace quorvel
