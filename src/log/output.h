#pragma once
// The process-wide log output: one filter feeding the console (standard
// output, written by a background thread, log/console_writer.h) and,
// optionally, the daily file (written by another one, log/daily_file.h).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/expected.h"
#include "error/io_error.h"
#include "log/console_writer.h"
#include "log/daily_file.h"
#include "log/filter.h"
#include "log/line_format.h"
#include "log/log.h"

namespace quorvel::log {

struct OutputOptions {
  Filter filter;
  bool colour = true;
  std::optional<std::string> file;  // base name of the daily file
  // Receives each console line, synchronously; empty means standard output
  // through a ConsoleWriter.
  std::function<void(std::string_view)> console;
};

class Output {
 public:
  // Fails only when the daily file cannot be opened.
  static Expected<std::unique_ptr<Output>, IoError> create(OutputOptions options,
                                                           Clock::time_point now = Clock::now());

  bool enabled(std::string_view target, Level level) const { return filter_.enabled(target, level); }
  // Filters, then writes one event to every sink. Thread-safe.
  void write(std::string_view target, Level level, std::string_view message, Clock::time_point time);
  // Drains and stops the file writer; console output continues.
  void stop_file();
  // Writes the console lines still gathered; later lines are written at once.
  void stop_console();

 private:
  explicit Output(OutputOptions options, std::unique_ptr<DailyFile> file);

  const Filter filter_;
  const bool colour_;
  const std::function<void(std::string_view)> console_;  // set, or writer_
  std::mutex console_mutex_;  // keeps console_'s lines whole
  std::unique_ptr<ConsoleWriter> writer_;
  const std::unique_ptr<DailyFile> file_;
};

// Colours are on unless NO_COLOR is set to a non-empty value; read once per call.
bool colour_from_environment();

// The output for a filter text (falling back to "info" when it does not
// parse) and the optional file name, with colours from the environment.
Expected<std::unique_ptr<Output>, IoError> build_output(std::string_view filter_text,
                                                        const std::optional<std::string>& file);

// Makes `output` the process-wide output for the rest of the process.
// Returns false (and keeps the existing one) when one is already installed.
bool install(std::unique_ptr<Output> output);

// The installed output, or nullptr before install().
Output* installed_output();

// Writes what the installed console and file writers still hold and stops
// them. For the exit path, after every other logging thread has ended.
void shutdown();

}  // namespace quorvel::log
