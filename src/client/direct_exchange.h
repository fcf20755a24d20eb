#pragma once
// Requests over the client's own HTTP/1.1 connections, for plain http:// URLs
// when no proxy is configured: a pooled keep-alive connection or a new one,
// the request written in one go, the answer read with Beast's parser only as
// fast as the consumer asks for it (that is the flow control). This road
// skips libcurl's per-request set-up, which costs more than the rest of a
// small request together. Failures carry the same stage flags, texts and
// causes as libcurl's would. Internal to the client.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "client/direct_target.h"
#include "client/http_client.h"

namespace quorvel::client {

class ConnectionPool;

// GET or POST without a header that the connection itself manages (host,
// content-length, transfer-encoding, connection, expect, te, upgrade,
// keep-alive, accept-encoding, proxy-*): those requests take the libcurl road.
bool direct_sendable(const OutgoingRequest& request);

// Sends `request` (checked already) and waits for the final response head.
// A connection taken from the pool that turns out closed before any answer
// byte arrives is replaced by a new one, once.
// The time limits are ClientSettings' connect_timeout and total_timeout.
boost::asio::awaitable<Expected<Response, Failure>> send_direct(std::shared_ptr<ConnectionPool> pool,
                                                                std::chrono::milliseconds connect_limit,
                                                                std::chrono::milliseconds total_limit,
                                                                DirectTarget target, OutgoingRequest request);

}  // namespace quorvel::client
