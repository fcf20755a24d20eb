#pragma once
// Token usage as reported in a chat completion answer: the integers at
// "usage"."prompt_tokens" and "usage"."completion_tokens".

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// nullopt when `json_body` is not one well-formed JSON value (surrounding
// whitespace allowed; nesting deeper than kMaxJsonDepth counts as not JSON).
// Otherwise each count is the value found at its key when that value is a
// non-negative integer written without fraction or exponent that fits 64 bits,
// and 0 in every other case (missing, null, 12.0, -1, "12", no "usage" object).
// A key given twice counts with its last value. Thread-safe; never throws.
std::optional<Usage> read_usage(std::string_view json_body);

}  // namespace quorvel
