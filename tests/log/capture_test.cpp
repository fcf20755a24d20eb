/*
 * Checks that a ScopedCapture records each log call as its level, target and formatted message, at
 * every level even with no output installed; that nested captures each see only the lines logged
 * while they are alive; and that lines logged from several threads at once all arrive.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace quorvel::log {
namespace {

TEST(CaptureTest, SeesEveryLevelWithoutAnInstalledOutput) {
  ScopedCapture capture;
  EXPECT_TRUE(enabled("quorvel::server", Level::Trace));
  trace("quorvel::server", "trace {}", 1);
  // The quotes belong to the argument, so the message keeps them exactly as passed.
  info("quorvel", "Configuration loaded from: {}", "\"quorvel.yaml\"");
  error("quorvel::config", "bad {} and {}", "a", std::string("b"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].level, Level::Trace);
  EXPECT_EQ(lines[0].target, "quorvel::server");
  EXPECT_EQ(lines[0].message, "trace 1");
  EXPECT_EQ(lines[1].message, "Configuration loaded from: \"quorvel.yaml\"");
  EXPECT_EQ(lines[2].level, Level::Error);
  EXPECT_EQ(lines[2].message, "bad a and b");
  EXPECT_TRUE(capture.contains("loaded from"));
  EXPECT_FALSE(capture.contains("not logged"));
}

TEST(CaptureTest, NestedCapturesSeeTheirOwnLifetime) {
  ScopedCapture outer;
  info("t", "first");
  {
    ScopedCapture inner;
    info("t", "second");
    EXPECT_EQ(inner.lines().size(), 1U);
  }
  info("t", "third");
  // The outer capture also holds the line logged while the inner one was alive, so nesting does
  // not take lines away from it: 1 + 1 + 1 = 3.
  EXPECT_EQ(outer.lines().size(), 3U);
}

TEST(CaptureTest, CollectsFromManyThreads) {
  ScopedCapture capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) debug("quorvel::server", "thread {} line {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 200 lines gives 800 entries; a line lost under concurrent logging would make
  // the count smaller.
  EXPECT_EQ(capture.lines().size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_TRUE(capture.contains("thread 3 line 199"));
}

}  // namespace
}  // namespace quorvel::log
