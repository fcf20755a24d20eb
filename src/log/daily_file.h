#pragma once
// The daily log file: lines go to "<base>.YYYY-MM-DD" (the UTC date of each
// line's timestamp), so a new file starts at UTC midnight. Files are opened
// for appending. A background thread does all file I/O; submit() only queues
// the line and drops it when the bounded queue is full, so logging threads
// never wait for the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "error/expected.h"
#include "error/io_error.h"
#include "log/line_format.h"

namespace quorvel::log {

class DailyFile {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;  // lines
  // How long the writer lets lines gather after the first of a batch.
  static constexpr std::chrono::microseconds kGather{5000};

  // Opens (creates) today's file for `now` so that a path that cannot be
  // written fails here, at start-up, and starts the writer thread.
  static Expected<std::unique_ptr<DailyFile>, IoError> open(std::string base, Clock::time_point now,
                                                            std::size_t capacity = kDefaultCapacity);
  ~DailyFile();  // stop()
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Thread-safe, never blocks on I/O. `line` ends with '\n'.
  void submit(Clock::time_point time, std::string line);
  // Writes every line queued so far, then ends the writer thread; lines
  // submitted afterwards are dropped. Idempotent, but not to be called from
  // two threads at once (the exit path calls it once).
  void stop();
  // Lines dropped because the queue was full or the writer had stopped.
  std::uint64_t dropped() const;

 private:
  struct Item {
    Clock::time_point time;
    std::string line;
  };

  DailyFile(std::string base, std::size_t capacity, int fd, std::chrono::sys_days day);
  void run();  // the writer thread
  void write_batch(std::deque<Item>& batch);
  // Makes fd_ the file of `day` (-1 when it cannot be opened).
  void switch_to(std::chrono::sys_days day);

  const std::string base_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;     // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::uint64_t dropped_ = 0;  // guarded by mutex_

  // Owned by the writer thread once it runs.
  int fd_ = -1;
  std::chrono::sys_days day_;

  std::thread thread_;
};

}  // namespace quorvel::log
