#pragma once
// Rules both sessions apply to a handler's response before it goes on the
// wire. Internal to src/http.

#include "http/message.h"

namespace quorvel::http {

// A status code that can be sent: handlers' codes in 100..999 pass, anything
// else becomes 500.
unsigned wire_status(unsigned status);

// 1xx, 204 and 304 answers never carry a body.
bool status_allows_body(unsigned status);

// Whether a handler's header may be sent: the name is an HTTP token, the value
// holds no control character other than tab (so no CR/LF can split the
// answer), and it is not a field the session owns itself (framing and
// connection management: content-length, transfer-encoding, connection,
// keep-alive, proxy-connection, upgrade, te).
bool is_sendable_response_header(const Header& header);

}  // namespace quorvel::http
