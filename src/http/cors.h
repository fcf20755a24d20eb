#pragma once
// The cross-origin policy every answer of the server carries: any origin, the
// methods GET, POST and OPTIONS, any request header. Internal to src/http.

#include "http/message.h"

namespace quorvel::http {

// Sets "access-control-allow-origin: *" (replacing a value the handler set) and
// adds the "vary" header naming the request headers the policy looks at.
void add_cors_headers(Headers& headers);

// The answer to every OPTIONS request, whatever its path: 200, empty body,
// allow-origin, allow-methods, allow-headers and vary.
Response preflight_response();

// An answer the server gives on its own (bad request line, header block too
// large, ...): empty body with the CORS headers.
Response server_answer(unsigned status);

}  // namespace quorvel::http
