#pragma once
// A child process (curl, nghttp, h2load) with its standard output captured,
// read incrementally so tests can watch data arrive. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

class Subprocess {
 public:
  // Starts argv[0] (looked up in PATH); stderr goes to its own buffer.
  explicit Subprocess(std::vector<std::string> argv);
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Reads stdout until it contains `needle` or `timeout` passes.
  bool read_until(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits for the exit (reading all output); the exit status, or nullopt on
  // timeout or abnormal end.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::milliseconds timeout);  // false when both pipes closed

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

struct RunResult {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// Runs a command to its end (bounded by `timeout`).
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quorvel::test
