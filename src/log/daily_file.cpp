/*
 * Implements the daily file: submit queues timestamped lines under mutex_ and wakes the writer
 * thread; run sleeps kGather, swaps the whole queue out and hands it to write_batch, which groups
 * lines by UTC day and reopens the file when the day changes. fd_ and day_ are touched only by the
 * writer thread after construction, and the destructor closes fd_ only after stop() has joined it.
 */
#include "log/daily_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "error/quote.h"
#include "log/fd_write.h"

namespace quorvel::log {
namespace {

// Appends, creating the file with mode 0644, and retries only interrupted opens; any other failure
// returns -1 with errno set.
int open_append(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Expected<std::unique_ptr<DailyFile>, IoError> DailyFile::open(std::string base, Clock::time_point now,
                                                              std::size_t capacity) {
  // Floors to whole UTC days, so a `now` of 23:59:59 still opens that day's file, named after its
  // date.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::string path = base + "." + format_utc_date(day);
  const int fd = open_append(path);
  if (fd < 0) {
    return unexpected(IoError::other("Failed to open log file " + quote_text(path) + ": " +
                                     IoError::from_errno(errno).message));
  }
  return std::unique_ptr<DailyFile>(new DailyFile(std::move(base), capacity, fd, day));
}

DailyFile::DailyFile(std::string base, std::size_t capacity, int fd, std::chrono::sys_days day)
    : base_(std::move(base)), capacity_(capacity), fd_(fd), day_(day) {
  // The thread starts only after base_, capacity_, fd_ and day_ are set, since run reads them
  // right away.
  thread_ = std::thread([this] { run(); });
}

DailyFile::~DailyFile() {
  stop();
  // Closed after stop() has joined the writer, which is the only user of fd_.
  if (fd_ >= 0) ::close(fd_);
}

void DailyFile::submit(Clock::time_point time, std::string line) {
  {
    std::lock_guard lock(mutex_);
    // A full queue or a stopped writer only counts the line; submit never waits.
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back(Item{time, std::move(line)});
    // The writer only needs waking for the first line of a batch.
    if (queue_.size() > 1) return;
  }
  wake_.notify_one();
}

void DailyFile::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t DailyFile::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DailyFile::run() {
  std::deque<Item> batch;
  while (true) {
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      last = stopping_;
    }
    // Let more lines gather: under load one write carries many.
    if (!last) std::this_thread::sleep_for(kGather);
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      // Read again after the swap: a stop arriving during the sleep still gets this batch written
      // before the thread ends.
      last = stopping_;
    }
    write_batch(batch);
    batch.clear();
    if (last) return;
  }
}

void DailyFile::write_batch(std::deque<Item>& batch) {
  // A file that could not be opened (descriptors exhausted, directory gone)
  // is retried once per batch rather than once per line.
  if (fd_ < 0) switch_to(day_);
  // Consecutive lines of one day are written with one system call.
  std::string pending;
  for (Item& item : batch) {
    const auto day = std::chrono::floor<std::chrono::days>(item.time);
    // Lines are grouped by their own timestamps: a batch spanning midnight flushes the old day's
    // lines, then opens the new day's file.
    if (day != day_) {
      if (fd_ >= 0) write_fully(fd_, pending);
      pending.clear();
      switch_to(day);
    }
    pending += item.line;
  }
  if (fd_ >= 0) write_fully(fd_, pending);
}

void DailyFile::switch_to(std::chrono::sys_days day) {
  // When the open fails fd_ stays -1, the lines of that day are lost, and the next batch tries
  // again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = open_append(base_ + "." + format_utc_date(day));
  day_ = day;
}

}  // namespace quorvel::log
