#pragma once
// Pulling one chunk from a handler's BodySource. Internal to src/http.

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace quorvel::http {

// source.next(), with an escaping exception (a producer bug, or an operation
// it awaited that threw after the session cancelled it) turned into Failed.
boost::asio::awaitable<BodyChunk> pull_chunk(BodySource& source);

}  // namespace quorvel::http
