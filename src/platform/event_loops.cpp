#include "platform/event_loops.h"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <optional>

namespace quorvel {

namespace asio = boost::asio;

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// An io_context whose services can be shut down apart from its destruction,
// so that all loops drop their queued handlers while every loop still exists.
class EventLoops::Loop : public asio::io_context {
 public:
  // A single thread runs each loop: let Asio skip waking other threads.
  Loop() : asio::io_context(1) {}
  void drop_handlers() { shutdown(); }

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

EventLoops::EventLoops(unsigned count) {
  count = std::max(1U, count);
  loops_.reserve(count);
  contexts_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    contexts_.push_back(loops_.back().get());
  }
}

EventLoops::~EventLoops() {
  stop();
  // A handler destroyed here may hold the last reference to an object of
  // another loop, whose destructor then posts to that loop: every loop must
  // still exist while any of them drops its handlers.
  for (auto& loop : loops_) loop->drop_handlers();
  loops_.clear();
}

void EventLoops::start() {
  threads_.reserve(loops_.size());
  for (auto& loop : loops_) {
    loop->work.emplace(loop->get_executor());
    Loop* running = loop.get();
    threads_.emplace_back([running] { running->run(); });
  }
}

void EventLoops::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->stop();
  }
  threads_.clear();  // jthread joins
}

}  // namespace quorvel
