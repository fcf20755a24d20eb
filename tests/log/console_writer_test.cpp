#include "log/console_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::log {
namespace {

// A pipe whose read end is drained into a string by a thread, on demand.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~Pipe() {
    close_write();
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
  }
  int write_fd() const { return write_fd_; }
  void start_reading() {
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        if (n <= 0) return;
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  void close_write() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  // Everything written, once the write end is closed.
  std::string finish() {
    close_write();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread reader_;
  std::string text_;
};

// The lines of `text` that start with `prefix`, without it.
std::vector<int> numbers_after(const std::string& text, const std::string& prefix) {
  std::vector<int> numbers;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) numbers.push_back(std::stoi(line.substr(prefix.size())));
    start = end + 1;
  }
  return numbers;
}

std::vector<int> count_to(int n) {
  std::vector<int> numbers(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) numbers[static_cast<std::size_t>(i)] = i;
  return numbers;
}

TEST(ConsoleWriterTest, EveryLineFromEveryThreadArrivesInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  Pipe pipe;
  pipe.start_reading();
  {
    ConsoleWriter writer(pipe.write_fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) writer.submit("thread " + std::to_string(t) + ": " + std::to_string(i) + "\n");
      });
    }
    for (auto& thread : threads) thread.join();
    writer.stop();
    // After the stop, lines go out at once, still after the earlier ones.
    writer.submit("after: 0\n");
  }
  const std::string text = pipe.finish();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(numbers_after(text, "thread " + std::to_string(t) + ": "), count_to(kLines)) << "thread " << t;
  }
  EXPECT_EQ(text.substr(text.size() - 9), "after: 0\n");
}

TEST(ConsoleWriterTest, StuckOutputHoldsLoggersBackInsteadOfDroppingLines) {
  constexpr int kLines = 8000;  // ~130 KB: more than the pipe and the buffer hold
  Pipe pipe;
  std::atomic<int> submitted{0};
  std::thread logger;
  {
    ConsoleWriter writer(pipe.write_fd(), 1024);
    logger = std::thread([&] {
      for (int i = 0; i < kLines; ++i) {
        writer.submit("line: " + std::to_string(i) + "\n");
        ++submitted;
      }
    });
    // Nobody reads yet: the logger must come to a halt well before the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(submitted.load(), kLines);
    pipe.start_reading();
    logger.join();
  }
  EXPECT_EQ(numbers_after(pipe.finish(), "line: "), count_to(kLines));
}

}  // namespace
}  // namespace quorvel::log
