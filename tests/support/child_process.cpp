/*
 * Starts a program with fork and execve, with stdin on /dev/null and stdout and stderr on pipes
 * that the parent reads. Both constructors prepare argv and envp, then call start, which forks.
 * pump polls the two pipes and appends what it reads to out_ and err_, and the wait methods call
 * pump against a deadline. wait_for_exit reaps the child only after both pipes reach end of file,
 * and reaped_ keeps signal and kill from touching a pid that was already waited for.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

// The parent's own environment, passed unchanged by the PATH-searching constructor.
extern char** environ;

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 marks the pipe as closed for pump and the wait loops, and makes a second call
// harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The first executable `name` in PATH (a name with a slash is taken as is),
// or nullopt. Done before fork: the child only calls async-signal-safe code.
std::optional<std::string> find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to a fixed list.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    // An empty entry means the current directory: for PATH "/a::/b" and name "x" the candidates
    // are /a/x, ./x and /b/x.
    candidate += candidate.empty() ? "./" : "/";
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& cwd, const std::map<std::string, std::string>& env) {
  // These strings back the pointers in envp and stay alive until start returns; the forked child
  // has its own copy of this memory.
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the binary path exactly as given.
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  start(binary, std::move(argv), envp.data(), cwd.c_str());
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("empty command line");
  const std::optional<std::string> path = find_in_path(argv[0]);
  if (!path) throw std::runtime_error("cannot start " + argv[0] + ": not found in PATH");
  start(*path, argv, environ, nullptr);
}

// Every descriptor opened here is close-on-exec, so after execve the child keeps only the three it
// got through dup2, which do not inherit that flag.
void ChildProcess::start(const std::string& path, std::vector<std::string> argv, char* const* envp,
                         const char* cwd) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0) throw std::runtime_error("cannot open /dev/null");
  // Everything the child needs is built before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  // fork copies the prepared arrays, so the child only duplicates descriptors, changes directory
  // and executes.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Exit code 126 marks a failed chdir; a failed execve falls through to 127.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    ::execve(path.c_str(), args.data(), envp);
    ::_exit(127);
  }
  ::close(null_in);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent closed its write ends, so reads reach end of file once the child, and any process
  // it passed the pipes to, has exited.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

// Kills and reaps a child that is still running, so no zombie remains, then closes whatever pipes
// are still open.
ChildProcess::~ChildProcess() {
  kill();
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool ChildProcess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = pollfd{out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = pollfd{err_fd_, POLLIN, 0};
  // With both pipes closed there is nothing left to wait on.
  if (count == 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(limit.count()));
  // A timeout and a poll failure, an interrupted poll included, both return true; callers recheck
  // their own deadline.
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    // POLLHUP and POLLERR are included so a closed pipe is read once more and its end of file is
    // seen.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    // At most 64 KiB per pipe per call; the rest is picked up on the next call.
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    const bool is_out = fds[i].fd == out_fd_;
    // End of file, or a read error other than EINTR, closes that pipe for good.
    if (n <= 0) {
      close_fd(is_out ? out_fd_ : err_fd_);
    } else {
      (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    }
  }
  return true;
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Text that is already buffered is found without reading.
  while (out_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A closed stdout means no more text can arrive, even if stderr is still open.
    if (left.count() <= 0 || out_fd_ < 0) return false;
    pump(left);
  }
  return true;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The pipes close when the child (and anything holding them) ends.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pump(left);
  }
  // A second call after reaping skips this loop and returns the stored status.
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // status_ is set only for a normal exit. After a signal only term_signal_ is set, so nullopt
      // is returned.
      if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    } else if ((r < 0 && errno != EINTR) || Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      ::usleep(1000);  // pipes are closed; the exit is imminent
    }
  }
  return status_;
}

void ChildProcess::signal(int number) {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A blocking wait, retried only on EINTR; reaped_ is set whatever the outcome.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // Throws when argv is empty or argv[0] is not found on PATH.
  ChildProcess child(argv);
  CommandResult result;
  // On timeout exit_code stays nullopt, and the child's destructor kills it when this function
  // returns. Output read until then is kept.
  result.exit_code = child.wait_for_exit(limit);
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace quorvel::test
