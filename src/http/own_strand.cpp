/*
 * Creates a strand that keeps the executor's concrete io_context type whenever it can.
 */
#include "http/own_strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quorvel::http {

boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
    // Strand over the concrete io_context executor.
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(executor);
}

}  // namespace quorvel::http
