#pragma once
// Where finished trace records go. emit takes the record by value and
// consumes it whether or not the returned operation is awaited to its end;
// it never fails and may run on any thread of the io_context.

#include <boost/asio/awaitable.hpp>

#include "trace/trace_record.h"

namespace quorvel {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual boost::asio::awaitable<void> emit(TraceRecord record) = 0;
};

// Drops every record.
class NullSink final : public Sink {
 public:
  boost::asio::awaitable<void> emit(TraceRecord record) override;
};

}  // namespace quorvel
