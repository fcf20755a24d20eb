#pragma once
// Reading a chat request body into ChatCompletionRequest and writing the
// record back out as the JSON body sent to an upstream.
//
// Reading is strict where the wire format is strict and lenient where it keeps
// unknown keys (top level and messages). A failure is either a syntax problem
// (the body is not well-formed JSON: answered 400) or a data problem (well-formed
// JSON that does not fit the records: answered 422).
//
// Both functions are thread-safe (each thread keeps its own parser buffers),
// never throw on any input, and bound their nesting depth.

#include <string>
#include <string_view>

#include "error/expected.h"
#include "types/chat_request.h"

namespace quorvel {

// Deepest nesting of arrays and objects a body may have (the request object is
// level 1). Deeper input is a syntax problem ("recursion limit exceeded").
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonReadError {
  // true: malformed JSON, the text of a 400 answer.
  // false: the JSON does not fit the records, the text of a 422 answer.
  bool syntax = false;
  // "path: description at line L column C", where path names the offending
  // value (for example "messages[0].role") and is left out (with its ": ")
  // when the problem is not inside a field.
  std::string message;
  bool operator==(const JsonReadError&) const = default;
};

Expected<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view body);

// Compact JSON: known keys in declared order, absent optional fields left out,
// then the kept unknown keys (in byte order of their names; an extra key that
// collides with a known one is not written). 32-bit floats in the shortest form
// that reads back as the same float, with ".0" when integral.
std::string write_chat_request(const ChatCompletionRequest& request);
// Appends to `out`.
void write_chat_request(const ChatCompletionRequest& request, std::string& out);

}  // namespace quorvel
