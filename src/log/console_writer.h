#pragma once
// The console (standard output) written by a background thread. A logging
// thread appends its line to a buffer and goes on; the writer puts out all
// gathered lines with one write. After the first line of a batch it waits a
// moment (kGather) for more, so under load one system call carries many
// lines and a busy event loop never makes one per line. Lines keep their
// order and none is dropped: when kMaxPending bytes wait because the output
// is slow, logging threads wait for room, as they would for a direct write.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::log {

class ConsoleWriter {
 public:
  static constexpr std::size_t kMaxPending = 1 << 20;  // bytes
  static constexpr std::chrono::microseconds kGather{5000};

  explicit ConsoleWriter(int fd, std::size_t max_pending = kMaxPending);
  ~ConsoleWriter();  // stop()
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Thread-safe. `line` ends with '\n'.
  void submit(std::string_view line);
  // Writes every line submitted so far and ends the writer thread; later
  // lines are written at once by the submitting thread. Idempotent.
  void stop();

 private:
  void run();

  const int fd_;
  const std::size_t max_pending_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the writer: lines arrived, or stop
  std::condition_variable room_;  // submitters: the buffer has room again
  std::string pending_;           // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  bool stopped_ = false;          // guarded by mutex_; the writer is gone
  std::thread thread_;
};

}  // namespace quorvel::log
