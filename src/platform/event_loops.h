#pragma once
// The gateway's event loops: one io_context per worker thread, each run by
// exactly one thread. A connection lives on one loop for its whole life and
// its outgoing requests use that loop's share of the client, so the work of
// one request never crosses threads (no wake-ups, no lock hand-offs).
//
// Owned by main(); everything built on the loops must be released (or only
// referenced from their queued handlers) before the loops are destroyed.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace quorvel {

// The CPUs this process may run on (its affinity mask, which taskset and
// container CPU sets narrow), or the machine's count when that cannot be
// read; at least one.
unsigned usable_cores();

class EventLoops {
 public:
  // `count` loops (at least one). Throws what io_context's constructor throws.
  explicit EventLoops(unsigned count);
  // Stops and joins the threads if still running, then releases every loop:
  // first the queued handlers of all of them (which may still post to one
  // another), then the loops themselves.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::span<boost::asio::io_context* const> contexts() const { return contexts_; }
  boost::asio::io_context& first() const { return *contexts_.front(); }

  // One thread per loop; each runs until stop(), idle or not. Throws
  // std::system_error when a thread cannot be started (the threads already
  // started keep running until stop()).
  void start();
  // Stops every loop and joins its thread. Idempotent.
  void stop();

 private:
  class Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::io_context*> contexts_;
  std::vector<std::jthread> threads_;
};

}  // namespace quorvel
