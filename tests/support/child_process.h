#pragma once
// Runs a program (the built quorvel binary, a client tool such as curl,
// nghttp or h2load) as a child process, collecting its standard output and
// error; standard input is /dev/null. Output is read as it arrives, so a test
// can watch a stream progress. Every wait is bounded; the destructor kills a
// child that still runs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

class ChildProcess {
 public:
  // Starts `binary` (a path; PATH is not searched) with `args` in `cwd`, with
  // exactly `env` as its environment.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
               const std::map<std::string, std::string>& env);
  // Starts argv[0], looked up in PATH, in this process's working directory
  // and environment. Throws std::runtime_error when it is not found.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until standard output contains `text`; false when the
  // child ends or the time runs out first.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit);
  // Reads output until the child ends; its exit status, or nullopt when the
  // time runs out (or it died from a signal).
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // SIGKILL and reap.
  void kill();
  // Sends `number` to the child (it keeps running until it reacts).
  void signal(int number);
  // The signal that ended the child, once wait_for_exit saw it end by one.
  std::optional<int> term_signal() const { return term_signal_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Forks and executes `path` with `argv` (argv[0] included) and `envp`
  // (null-terminated), in `cwd` unless that is null.
  void start(const std::string& path, std::vector<std::string> argv, char* const* envp, const char* cwd);
  // Reads what is available within `limit`; false when both pipes are closed.
  bool pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  std::optional<int> term_signal_;
  bool reaped_ = false;
};

struct CommandResult {
  std::optional<int> exit_code;  // nullopt: timed out or killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` as ChildProcess(argv) does, to its end or until `limit` passes
// (then it is killed).
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quorvel::test
