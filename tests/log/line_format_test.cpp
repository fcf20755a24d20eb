/*
 * Pins down the text the line formatter produces: UTC timestamps with exactly six fractional
 * digits, the date part used in daily file names, and whole console and file lines with or without
 * a thread id and colour. The timestamp cases are fed in an order that jumps forward and back
 * across second and day boundaries, and the thread id helper is checked across two threads.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::log {
namespace {

using namespace std::chrono;

// 2026-12-15T02:45:06.123456Z
Clock::time_point sample_time() {
  // Built from whole-day calendar arithmetic plus offsets, so the point is exact to the
  // microsecond and no local time zone takes part.
  return sys_days{year{2026} / December / 15} + hours{2} + minutes{45} + seconds{6} + microseconds{123456};
}

TEST(LineFormatTest, TimestampIsUtcRfc3339WithMicroseconds) {
  EXPECT_EQ(format_timestamp(sample_time()), "2026-12-15T02:45:06.123456Z");
  // Sub-microsecond parts are cut, never rounded into the next second.
  EXPECT_EQ(format_timestamp(sys_days{year{2026} / January / 31} + hours{23} + minutes{59} + seconds{59} +
                             nanoseconds{999'999'999}),
            "2026-01-31T23:59:59.999999Z");
  // A point that falls exactly on midnight gives an all-zero time, and the fraction is still
  // padded to six digits.
  EXPECT_EQ(format_timestamp(sys_days{year{2026} / January / 1}), "2026-01-01T00:00:00.000000Z");
}

TEST(LineFormatTest, TimestampsWithinOneSecondAndAcrossSecondsInAnyOrder) {
  // The calendar part is reused within a second: each case must still show
  // its own second and microseconds, whatever came before it.
  const Clock::time_point base = sample_time() - microseconds{123456};
  const struct {
    Clock::time_point time;
    const char* expected;
  } cases[] = {
      {base + microseconds{7}, "2026-12-15T02:45:06.000007Z"},
      {base + microseconds{999'999}, "2026-12-15T02:45:06.999999Z"},
      {base + seconds{1}, "2026-12-15T02:45:07.000000Z"},
      {base + microseconds{10}, "2026-12-15T02:45:06.000010Z"},
      {base - microseconds{1}, "2026-12-15T02:45:05.999999Z"},
      {base + days{1}, "2026-12-16T02:45:06.000000Z"},
  };
  // The cases run in array order: forward within the second, into the next second, back into the
  // first one, one microsecond before it and then a day later. A calendar part left over from the
  // previous call would show up here as a wrong second or date.
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.expected);
}

TEST(LineFormatTest, UtcDateOfTheDailyFile) {
  EXPECT_EQ(format_utc_date(sample_time()), "2026-12-15");
  // A time late in the evening still gives that day's date, because the date follows the UTC day
  // and not the hour.
  EXPECT_EQ(format_utc_date(sys_days{year{2026} / January / 31} + hours{23} + minutes{59}), "2026-01-31");
  EXPECT_EQ(format_utc_date(sys_days{year{2026} / February / 1}), "2026-02-01");
}

TEST(LineFormatTest, ConsoleAndFileLines) {
  const struct {
    std::optional<long> thread_id;
    Level level;
    bool colour;
    std::string want;
  } cases[] = {
      {4711, Level::Info, false, "2026-12-15T02:45:06.123456Z INFO 4711 quorvel: Starting QUORVEL v0.1.0\n"},
      {std::nullopt, Level::Info, false,
       "2026-12-15T02:45:06.123456Z INFO quorvel: Starting QUORVEL v0.1.0\n"},
      {7, Level::Warn, false, "2026-12-15T02:45:06.123456Z WARN 7 quorvel: Starting QUORVEL v0.1.0\n"},
      {7, Level::Error, true,
       "2026-12-15T02:45:06.123456Z \x1b[31mERROR\x1b[0m 7 quorvel: Starting QUORVEL v0.1.0\n"},
      {std::nullopt, Level::Info, true,
       "2026-12-15T02:45:06.123456Z \x1b[32mINFO\x1b[0m quorvel: Starting QUORVEL v0.1.0\n"},
      {7, Level::Trace, false, "2026-12-15T02:45:06.123456Z TRACE 7 quorvel: Starting QUORVEL v0.1.0\n"},
      {7, Level::Debug, false, "2026-12-15T02:45:06.123456Z DEBUG 7 quorvel: Starting QUORVEL v0.1.0\n"},
  };
  for (const auto& c : cases) {
    const LineFields fields{sample_time(), c.level, c.thread_id, "quorvel", "Starting QUORVEL v0.1.0"};
    // Each expected string shows the layout: timestamp, level, the thread id only when present,
    // then target, a colon and the message. With colour on, only the level word is wrapped in an
    // escape sequence and a reset.
    EXPECT_EQ(format_line(fields, c.colour), c.want);
  }
}

TEST(LineFormatTest, ThreadIdsDifferBetweenThreads) {
  long other = 0;
  // The value is read on a second thread that is joined before the comparison, so other is set
  // before it is used.
  std::thread([&] { other = current_thread_id(); }).join();
  EXPECT_NE(other, current_thread_id());
  EXPECT_GT(current_thread_id(), 0);
}

}  // namespace
}  // namespace quorvel::log
