#pragma once
// A new strand on the executor a connection runs on. Internal to src/http.

#include <boost/asio/any_io_executor.hpp>

namespace quorvel::http {

// A strand over the io_context underneath `executor` (kept concrete, so each
// dispatch goes through one layer of type erasure, not two).
boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor);

}  // namespace quorvel::http
