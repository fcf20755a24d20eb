#pragma once
// Reading request bodies in handlers: the fixed plain-text answers for bodies
// that cannot be used. Each check returns the answer to send, or nullopt when
// the body may be used. All answers carry "content-type: text/plain; charset=utf-8".

#include <optional>
#include <string_view>

#include "http/message.h"

namespace quorvel::http {

// For endpoints that take a JSON body, checked in this order:
// 415 "Expected request with `Content-Type: application/json`" when the
//     content-type is missing, not visible ASCII, or names neither
//     application/json (parameters allowed) nor application/<subtype>+json;
// 413 "Failed to buffer the request body: length limit exceeded" when the body
//     passed kMaxBodyBytes;
// 400 "Failed to buffer the request body: {}" when it could not be received.
std::optional<Response> reject_json_body(const Request& request);

// For endpoints that take the raw body bytes: the 413 and 400 checks above.
std::optional<Response> reject_raw_body(const Request& request);

// True when `content_type` names JSON as reject_json_body requires.
bool is_json_content_type(std::string_view content_type);

// 400 "Failed to parse the request body as JSON: {detail}": the body is not
// well-formed JSON or ends early.
Response json_syntax_rejection(std::string_view detail);

// 422 "Failed to deserialize the JSON body into the target type: {detail}":
// well-formed JSON that does not fit the expected record.
Response json_data_rejection(std::string_view detail);

}  // namespace quorvel::http
