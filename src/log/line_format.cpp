/*
 * Renders log lines: a UTC timestamp with microseconds, a level name optionally wrapped in a
 * colour escape, an optional thread id, the target and the message. The calendar prefix of the
 * timestamp is cached per thread for the current second, and the thread id is fetched from the
 * kernel once per thread.
 */
#include "log/line_format.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace quorvel::log {
namespace {

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";  // magenta
    case Level::Debug:
      return "\x1b[34m";  // blue
    case Level::Info:
      return "\x1b[32m";  // green
    case Level::Warn:
      return "\x1b[33m";  // yellow
    case Level::Error:
      return "\x1b[31m";  // red
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";

std::tm utc_fields(Clock::time_point time) {
  // Truncated to whole seconds; format_timestamp adds the fraction itself.
  const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  // gmtime_r fills the local tm, so concurrent threads share no static buffer.
  gmtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

std::string format_timestamp(Clock::time_point time) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  // Always 0 to 999999: floor leaves a non-negative remainder, also for times before 1970.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - whole).count();
  // Lines come many to a second: the calendar part is formatted once per
  // second and thread, only the microseconds every time.
  thread_local Clock::time_point cached_second = Clock::time_point::min();
  thread_local std::string cached_prefix;  // "YYYY-MM-DDTHH:MM:SS."
  if (whole != cached_second) {
    const std::tm tm = utc_fields(time);
    // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
    cached_prefix = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = whole;
  }
  std::string out;
  out.reserve(cached_prefix.size() + 7 + 64);  // room for the rest of a typical line
  out += cached_prefix;
  char digits[7] = {'0', '0', '0', '0', '0', '0', 'Z'};
  // Fills right to left with zero padding: 4200 microseconds gives "004200Z".
  for (int i = 5; i >= 0; --i, micros /= 10) digits[i] = static_cast<char>('0' + micros % 10);
  out.append(digits, sizeof digits);
  return out;
}

std::string format_utc_date(Clock::time_point time) {
  const std::tm tm = utc_fields(time);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string format_line(const LineFields& f, bool colour) {
  std::string line = format_timestamp(f.time);
  line.reserve(line.size() + f.target.size() + f.message.size() + 40);
  line += ' ';
  if (colour) line += colour_of(f.level);
  line += level_name(f.level);
  if (colour) line += kReset;
  line += ' ';
  if (f.thread_id) {
    fmt::format_to(std::back_inserter(line), "{} ", *f.thread_id);
  }
  line += f.target;
  line += ": ";
  line += f.message;
  line += '\n';
  return line;
}

long current_thread_id() {
  // thread_local makes this one gettid system call per thread; later calls return the stored id.
  thread_local const long id = static_cast<long>(::syscall(SYS_gettid));
  return id;
}

}  // namespace quorvel::log
