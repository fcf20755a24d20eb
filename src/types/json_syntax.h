#pragma once
// A plain, strict JSON checker (internal to quorvel_types). The fast readers run
// on simdjson; when simdjson reports a problem, this checker finds the first
// syntax error of the document and describes it precisely. It also decodes
// single string tokens for the readers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::json {

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `token` without the JSON whitespace at its end.
inline std::string_view trim_space(std::string_view token) {
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  return token;
}

struct SyntaxError {
  std::string description;  // "EOF while parsing a list", "trailing characters", ...
  std::size_t offset = 0;   // byte offset of the offending character
  bool at_end = false;      // the input ended early (offset == input size)
};

// The first syntax error of `input` read as exactly one JSON value with optional
// surrounding whitespace, or nullopt when it is well-formed. Arrays and objects
// nested deeper than `max_depth` are an error ("recursion limit exceeded").
// Iterative: no recursion whatever the input.
std::optional<SyntaxError> find_syntax_error(std::string_view input, std::size_t max_depth);

// " at line L column C" for a byte offset (lines and columns count from 1;
// at the end of input the column is the length of the last line).
std::string position_text(std::string_view input, std::size_t offset, bool at_end);

// Decodes the JSON string literal at the start of `token` (token[0] == '"') into
// `out`. Returns the number of bytes the literal spans (quotes included), or 0
// when it is malformed (bad escape, lone surrogate, control character, invalid
// UTF-8, no closing quote).
std::size_t decode_string(std::string_view token, std::string& out);

// Appends `text` the way diagnostics quote strings: '"' and '\\' escaped,
// control characters as \n \r \t \0 or \u{XX}.
void append_debug_escaped(std::string& out, std::string_view text);

}  // namespace quorvel::json
