/*
 * Tests Output, which filters each line and sends the accepted ones to a console sink and to a
 * daily file, and DailyFile, which appends lines to a file named after the base path plus the UTC
 * date of each line's time. The console sink is a Console that keeps lines in memory. Each file is
 * read back only after stop_file or stop has been called. The tests also cover the NO_COLOR rule
 * and the rule that install accepts only one output per process.
 */
#include "log/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/daily_file.h"
#include "support/temp_dir.h"

namespace quorvel::log {
namespace {

using namespace std::chrono;

// This is the last second of a UTC day, so adding one second crosses into the next day's file.
const Clock::time_point kLastSecondOfJan31 =
    sys_days{year{2026} / January / 31} + hours{23} + minutes{59} + seconds{59};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted before they are compared with
  // an expected list.
  std::sort(names.begin(), names.end());
  return names;
}

struct Console {
  std::vector<std::string> lines;
  // The lambda captures this, so the Console must outlive every Output that holds the sink.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(OutputTest, ConsoleGetsThreadIdFileDoesNot) {
  test::TempDir dir;
  Console console;
  const std::string base = (dir.path() / "gw.log").string();
  // The options are the filter, colour, the file base path and the console sink. The creation time
  // picks the date of the first file.
  auto output = Output::create({*Filter::parse("info"), false, base, console.sink()}, kLastSecondOfJan31);
  ASSERT_TRUE(output.has_value());
  const auto time = kLastSecondOfJan31 + milliseconds(250);
  (*output)->write("quorvel", Level::Info, "Starting QUORVEL v0.1.0", time);
  (*output)->write("quorvel", Level::Debug, "filtered out", time);
  (*output)->stop_file();

  // The console line carries the id of the thread that called write, so the expected text is built
  // from this thread's id.
  const std::string tid = std::to_string(current_thread_id());
  ASSERT_EQ(console.lines.size(), 1U);
  EXPECT_EQ(console.lines[0],
            "2026-01-31T23:59:59.250000Z INFO " + tid + " quorvel: Starting QUORVEL v0.1.0\n");
  // Only the info line passed the filter, and exactly one file exists, named after the date of the
  // write time.
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"gw.log.2026-01-31"});
  EXPECT_EQ(read_file(dir.path() / "gw.log.2026-01-31"),
            "2026-01-31T23:59:59.250000Z INFO quorvel: Starting QUORVEL v0.1.0\n");
}

TEST(OutputTest, ColourAppliesToBothSinks) {
  for (const bool colour : {true, false}) {
    test::TempDir dir;
    Console console;
    auto output =
        Output::create({*Filter::parse("warn"), colour, (dir.path() / "c.log").string(), console.sink()},
                       kLastSecondOfJan31);
    ASSERT_TRUE(output.has_value());
    (*output)->write("quorvel::server", Level::Warn, "careful", kLastSecondOfJan31);
    (*output)->stop_file();
    const std::string file = read_file(dir.path() / "c.log.2026-01-31");
    ASSERT_EQ(console.lines.size(), 1U);
    for (const std::string& line : {console.lines[0], file}) {
      // Both the console line and the file line are checked. With colour on, the level is wrapped
      // in escapes in the file as well. With it off, no escape sequence appears in either line.
      EXPECT_EQ(line.find("\x1b[33mWARN\x1b[0m") != std::string::npos, colour) << line;
      EXPECT_EQ(line.find("\x1b[") != std::string::npos, colour) << line;
    }
  }
}

TEST(DailyFileTest, RollsAtUtcMidnight) {
  test::TempDir dir;
  const std::string base = (dir.path() / "gw.log").string();
  auto file = DailyFile::open(base, kLastSecondOfJan31);
  ASSERT_TRUE(file.has_value());
  (*file)->submit(kLastSecondOfJan31, "before midnight\n");
  (*file)->submit(kLastSecondOfJan31 + seconds(1), "after midnight\n");
  (*file)->submit(kLastSecondOfJan31 + hours(2), "later that night\n");
  (*file)->stop();
  // The submit time, not the wall clock, picks the file. One second after the last second lands in
  // the next day's file, and two hours later stays in that same file.
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"gw.log.2026-01-31", "gw.log.2026-02-01"}));
  EXPECT_EQ(read_file(dir.path() / "gw.log.2026-01-31"), "before midnight\n");
  EXPECT_EQ(read_file(dir.path() / "gw.log.2026-02-01"), "after midnight\nlater that night\n");
  // With the default queue every line was written, so the drop count stays zero.
  EXPECT_EQ((*file)->dropped(), 0U);
}

TEST(DailyFileTest, AppendsToAnExistingFileOfTheDay) {
  test::TempDir dir;
  dir.write("gw.log.2026-01-31", "earlier run\n");
  auto file = DailyFile::open((dir.path() / "gw.log").string(), kLastSecondOfJan31);
  ASSERT_TRUE(file.has_value());
  (*file)->submit(kLastSecondOfJan31, "this run\n");
  (*file)->stop();
  // The existing file of the day is appended to, so the earlier run's line stays ahead of the new
  // one.
  EXPECT_EQ(read_file(dir.path() / "gw.log.2026-01-31"), "earlier run\nthis run\n");
}

TEST(DailyFileTest, DropsInsteadOfWaiting) {
  test::TempDir dir;
  // A queue without room drops every line; a stopped writer drops what comes later.
  auto full = DailyFile::open((dir.path() / "full.log").string(), kLastSecondOfJan31, 0);
  ASSERT_TRUE(full.has_value());
  (*full)->submit(kLastSecondOfJan31, "lost\n");
  (*full)->stop();
  EXPECT_EQ((*full)->dropped(), 1U);
  EXPECT_EQ(read_file(dir.path() / "full.log.2026-01-31"), "");

  auto stopped = DailyFile::open((dir.path() / "stopped.log").string(), kLastSecondOfJan31);
  ASSERT_TRUE(stopped.has_value());
  (*stopped)->submit(kLastSecondOfJan31, "kept\n");
  (*stopped)->stop();
  (*stopped)->submit(kLastSecondOfJan31, "too late\n");
  // Only the line submitted after stop is counted; the line before it reached the file.
  EXPECT_EQ((*stopped)->dropped(), 1U);
  EXPECT_EQ(read_file(dir.path() / "stopped.log.2026-01-31"), "kept\n");
}

TEST(DailyFileTest, UnwritablePathFailsAtOpenNamingThePath) {
  test::TempDir dir;
  const std::string base = (dir.path() / "missing" / "gw.log").string();
  auto file = DailyFile::open(base, kLastSecondOfJan31);
  ASSERT_FALSE(file.has_value());
  // The message holds the full dated file name and the system error text, so it shows which path
  // failed and why.
  EXPECT_NE(file.error().message.find(base + ".2026-01-31"), std::string::npos) << file.error().message;
  EXPECT_NE(file.error().message.find("No such file or directory"), std::string::npos);
}

TEST(OutputTest, NoColorTurnsColoursOffOnlyWhenNonEmpty) {
  const char* saved = std::getenv("NO_COLOR");
  const std::string saved_value = saved ? saved : "";
  ::unsetenv("NO_COLOR");
  // Unset or empty NO_COLOR keeps colour. Any non-empty value turns it off, even "0".
  EXPECT_TRUE(colour_from_environment());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_from_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_from_environment());
  ::setenv("NO_COLOR", "0", 1);
  EXPECT_FALSE(colour_from_environment());
  // The original value, or its absence, is restored so that later tests in this process see the
  // same environment.
  if (saved) {
    ::setenv("NO_COLOR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

TEST(OutputTest, OnlyOneOutputCanBeInstalled) {
  // Filter "off": installed for the rest of this test process, prints nothing.
  auto first = build_output("off", std::nullopt);
  auto second = build_output("off", std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // The first install succeeds and the second is refused. Since the installed filter is "off",
  // afterwards not even an error line for the target is enabled.
  EXPECT_TRUE(install(std::move(first).value()));
  EXPECT_FALSE(install(std::move(second).value()));
  EXPECT_FALSE(enabled("quorvel", Level::Error));
}

}  // namespace
}  // namespace quorvel::log
