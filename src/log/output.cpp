/*
 * Holds the one process-wide Output behind an atomic pointer, and builds, feeds and stops it.
 * create opens the optional daily file before the Output is constructed, and the constructor picks
 * the console sink. write filters once, then formats the line with a thread id for the console and
 * again without one for the file. install sets the pointer at most once and never frees the
 * Output; shutdown stops the console writer, then the file writer.
 */
#include "log/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace quorvel::log {
namespace {

std::atomic<Output*>& installed() {
  static std::atomic<Output*> output{nullptr};
  return output;
}

}  // namespace

Output* installed_output() {
  // Acquire pairs with install()'s compare-exchange, so a caller that sees the pointer also sees a
  // fully built Output.
  return installed().load(std::memory_order_acquire);
}

Expected<std::unique_ptr<Output>, IoError> Output::create(OutputOptions options, Clock::time_point now) {
  std::unique_ptr<DailyFile> file;
  if (options.file) {
    auto opened = DailyFile::open(*options.file, now);
    // A failed open builds no Output; its IoError goes back to the caller.
    if (!opened) return unexpected(std::move(opened).error());
    file = std::move(opened).value();
  }
  // The constructor is private, hence new rather than make_unique.
  return std::unique_ptr<Output>(new Output(std::move(options), std::move(file)));
}

// writer_'s initializer reads console_ after the move, which works only because console_ is
// declared before writer_; given a console callback, no ConsoleWriter is made.
Output::Output(OutputOptions options, std::unique_ptr<DailyFile> file)
    : filter_(std::move(options.filter)),
      colour_(options.colour),
      console_(std::move(options.console)),
      writer_(console_ ? nullptr : std::make_unique<ConsoleWriter>(STDOUT_FILENO)),
      file_(std::move(file)) {}

void Output::write(std::string_view target, Level level, std::string_view message, Clock::time_point time) {
  if (!filter_.enabled(target, level)) return;
  LineFields fields{time, level, current_thread_id(), target, message};
  const std::string line = format_line(fields, colour_);
  if (writer_) {
    writer_->submit(line);
  } else {
    std::lock_guard lock(console_mutex_);
    console_(line);
  }
  if (file_) {
    // File lines carry no thread id, so the line is formatted a second time after the console
    // copy.
    fields.thread_id.reset();
    file_->submit(time, format_line(fields, colour_));
  }
}

void Output::stop_file() {
  if (file_) file_->stop();
}

void Output::stop_console() {
  if (writer_) writer_->stop();
}

bool colour_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

Expected<std::unique_ptr<Output>, IoError> build_output(std::string_view filter_text,
                                                        const std::optional<std::string>& file) {
  // The empty console callback selects a ConsoleWriter on standard output.
  return Output::create(
      OutputOptions{Filter::parse_or_info(filter_text), colour_from_environment(), file, {}});
}

bool install(std::unique_ptr<Output> output) {
  Output* expected = nullptr;
  if (!installed().compare_exchange_strong(expected, output.get(), std::memory_order_acq_rel)) {
    // The rejected output is freed when `output` goes out of scope; the installed one stays.
    return false;
  }
  // Lives until the process ends: threads may log up to the last moment.
  (void)output.release();
  return true;
}

void shutdown() {
  if (Output* output = installed_output()) {
    output->stop_console();
    output->stop_file();
  }
}

}  // namespace quorvel::log
