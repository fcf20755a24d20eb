#pragma once
// Structured log events: a level, a target ("quorvel", "quorvel::server",
// "quorvel::config") and a message. Events go to the process-wide output
// installed at start-up (log/output.h); before that nothing is printed.
//
// Every function here is thread-safe and may be called from any thread,
// including before install() and after shutdown().

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Whether an event of this target and level would be written anywhere (the
// installed filter, or a live ScopedCapture). Cheap; call it before building
// an expensive message.
bool enabled(std::string_view target, Level level);

// Writes one event. `message` is printed as given: callers escape values
// that come from outside (escape_control in error/quote.h).
void write(std::string_view target, Level level, std::string message);

template <typename... A>
void log_at(std::string_view target, Level level, fmt::format_string<A...> format, A&&... args) {
  if (enabled(target, level)) {
    write(target, level, fmt::format(format, std::forward<A>(args)...));
  }
}

template <typename... A>
void trace(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(target, Level::Trace, format, std::forward<A>(args)...);
}
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(target, Level::Debug, format, std::forward<A>(args)...);
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(target, Level::Info, format, std::forward<A>(args)...);
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(target, Level::Warn, format, std::forward<A>(args)...);
}
template <typename... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(target, Level::Error, format, std::forward<A>(args)...);
}

struct CapturedLine {
  Level level;
  std::string target;
  std::string message;
};

// For tests: records every event written while it is alive, from any thread,
// at every level and whatever the installed filter says (enabled() is true
// for everything while a capture lives). Captures may nest or overlap; each
// sees every event of its lifetime. Not copyable or movable.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Whether any captured message contains `text`.
  bool contains(std::string_view text) const;

  // Called by write(); not for direct use.
  void record(std::string_view target, Level level, const std::string& message);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

}  // namespace quorvel::log
