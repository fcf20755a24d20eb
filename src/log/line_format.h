#pragma once
// Rendering of one log line. Console lines:
//   2026-12-15T02:45:06.123456Z INFO 4711 quorvel: Starting QUORVEL v0.1.0
// (timestamp in UTC, level, OS thread id, target, message); file lines are
// the same without the thread id. With colour the level name is wrapped in
// an ANSI colour escape. Every line ends with '\n'.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace quorvel::log {

using Clock = std::chrono::system_clock;

// "2026-12-15T02:45:06.123456Z" (RFC 3339, UTC, microseconds).
std::string format_timestamp(Clock::time_point time);
// "2026-12-15", the UTC date of `time`.
std::string format_utc_date(Clock::time_point time);

struct LineFields {
  Clock::time_point time;
  Level level;
  std::optional<long> thread_id;  // absent for file lines
  std::string_view target;
  std::string_view message;
};

std::string format_line(const LineFields& fields, bool colour);

// The calling thread's OS thread id (what top and gdb show).
long current_thread_id();

}  // namespace quorvel::log
