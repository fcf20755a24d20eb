/*
 * Starts a child whose stdout and stderr go into two pipes and whose stdin reads /dev/null, then
 * drains both pipes into strings through one poll loop in pump. Both read_until and wait drive
 * pump, so output keeps collecting while a test waits on it. wait reaps the child only after both
 * pipes reach end of file, and it caches the status so later calls and the destructor see it. The
 * destructor kills and reaps a child that was never waited for, then closes whichever read ends
 * are still open.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace quorvel::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the exec'd program except the copies dup2 places on fds
  // 1 and 2, so end of file arrives once the child closes those.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // argv is taken by value so these strings outlive posix_spawnp, which wants mutable char
  // pointers.
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends; while it holds them, read never returns end of file and
  // pump never reports both pipes closed.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawnp reports failure through its return value rather than through errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Subprocess::~Subprocess() {
  // status_ is set only by a successful reap in wait, so a reaped child is neither signalled nor
  // waited for again; the 10-second bound keeps the destructor from hanging.
  if (!status_) {
    kill();
    wait(std::chrono::seconds(10));
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Polls whichever of the two read ends are still open and reads at most one buffer from each ready
// end; a read of zero or an error closes that end. A poll timeout or error still returns true, so
// callers recheck their deadline.
bool Subprocess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (count == 0) return false;
  if (poll(fds, count, static_cast<int>(timeout.count())) <= 0) return true;
  for (int i = 0; i < count; ++i) {
    // A hang-up with no data also lands below: read returns 0 and that pipe is closed.
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    const bool is_out = fds[i].fd == out_fd_;
    if (n > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    } else {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

// The deadline is recomputed on each pass; if both pipes close first, the result is whether the
// final reads brought the needle.
bool Subprocess::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!pump(left)) return out_.find(needle) != std::string::npos;
  }
  return true;
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  // A cached -1 (abnormal end) keeps mapping to nullopt on each later call.
  if (status_) return *status_ >= 0 ? std::optional<int>(*status_) : std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // pump is capped at 50 ms slices so the deadline is checked often; the loop ends early only
    // once both pipes are closed.
    if (!pump(std::min(left, std::chrono::milliseconds(50)))) break;
  }
  // Both pipes are closed; the exit follows.
  int raw = 0;
  for (;;) {
    // WNOHANG polled once a millisecond keeps the reap inside the same deadline.
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) return std::nullopt;
    usleep(1000);
  }
  // Any end other than a normal exit, such as the SIGKILL sent by kill(), is stored as -1, so wait
  // reports nullopt for it.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return *status_ >= 0 ? std::optional<int>(*status_) : std::nullopt;
}

void Subprocess::kill() {
  // Signals only a child not yet reaped, so a pid that has already been collected is never
  // targeted.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// wait drains both pipes to end of file, so out and err are complete unless the timeout ran out.
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  Subprocess process(std::move(argv));
  RunResult result;
  result.exit_code = process.wait(timeout);
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace quorvel::test
