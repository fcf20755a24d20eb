/*
 * Implements the console writer: submit appends to pending_ under mutex_, run sleeps kGather,
 * swaps the whole buffer out and writes it outside the lock, and stop sets stopping_ so run drains
 * what remains before setting stopped_.
 */
#include "log/console_writer.h"

#include "log/fd_write.h"

namespace quorvel::log {

ConsoleWriter::ConsoleWriter(int fd, std::size_t max_pending)
    : fd_(fd), max_pending_(max_pending), thread_([this] { run(); }) {}

ConsoleWriter::~ConsoleWriter() { stop(); }

void ConsoleWriter::submit(std::string_view line) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return pending_.size() < max_pending_ || stopped_; });
  if (stopped_) {
    write_fully(fd_, line);  // under the lock: still in order
    return;
  }
  // Only an empty buffer means the writer may be waiting on wake_, so later lines skip the notify.
  const bool first = pending_.empty();
  pending_.append(line);
  lock.unlock();
  if (first) wake_.notify_one();
}

void ConsoleWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ConsoleWriter::run() {
  std::string batch;
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // Reached only once stopping_ is set and nothing is left, so all earlier lines are out
      // before submitters are released to write directly.
      if (pending_.empty()) {
        stopped_ = true;
        room_.notify_all();
        return;
      }
      stopping = stopping_;
    }
    if (!stopping) std::this_thread::sleep_for(kGather);
    {
      std::lock_guard lock(mutex_);
      batch.swap(pending_);
    }
    room_.notify_all();
    write_fully(fd_, batch);
    batch.clear();
  }
}

}  // namespace quorvel::log
