/*
 * Tests for trace records: the initial values and id format that create sets, id uniqueness across
 * threads, which response headers capture_rate_limits keeps and how it normalises names and
 * values, the truncation done by elapsed_ms, and finalize_latency measuring from the started time.
 */
#include "trace/trace_record.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// "quorvel-" + xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx, lower-case hex, N in 8..b.
bool is_record_id(std::string_view id) {
  constexpr std::string_view kPrefix = "quorvel-";
  if (!id.starts_with(kPrefix)) return false;
  const std::string_view uuid = id.substr(kPrefix.size());
  // 36 is 32 hex digits plus four dashes.
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit and index 19 the variant digit, the first characters of the
  // third and fourth groups.
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

TEST(TraceRecordTest, CreateFillsInitialValues) {
  // Both clocks are sampled before create, so the wall timestamp and the monotonic started time
  // must be no earlier; only started is also bounded above, since the steady clock cannot move
  // backwards.
  const auto wall_before = std::chrono::system_clock::now();
  const auto mono_before = std::chrono::steady_clock::now();
  const TraceRecord record = TraceRecord::create("gpt-4o", true, false);

  EXPECT_TRUE(is_record_id(record.id)) << record.id;
  EXPECT_EQ(record.requested_model, "gpt-4o");
  // The resolved model starts out equal to the requested one.
  EXPECT_EQ(record.model, "gpt-4o");
  EXPECT_TRUE(record.stream);
  EXPECT_FALSE(record.bypass);
  EXPECT_EQ(record.route, TraceRoute::Unset);
  EXPECT_FALSE(record.profile);
  EXPECT_FALSE(record.upstream_url);
  EXPECT_FALSE(record.error);
  EXPECT_EQ(record.input_tokens, 0U);
  EXPECT_EQ(record.output_tokens, 0U);
  EXPECT_EQ(record.latency_ms, 0U);
  EXPECT_TRUE(record.rate_limits.empty());
  EXPECT_GE(record.timestamp, wall_before);
  EXPECT_GE(record.started, mono_before);
  EXPECT_LE(record.started, std::chrono::steady_clock::now());
}

// Each thread has its own generator, drawing from a pool of OS randomness
// that is refilled many times here; ids must still be well-formed and never
// collide.
TEST(TraceRecordTest, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  // Each thread writes only its own inner vector, and the outer vector is sized before any thread
  // starts, so no locking is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(TraceRecord::create("m", false, false).id);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (const auto& id : list) EXPECT_TRUE(is_record_id(id)) << id;
    all.insert(list.begin(), list.end());
  }
  // The set holds 4 × 500 = 2000 entries only if no two ids were equal.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

struct RateLimitCase {
  const char* name;
  http::Headers headers;
  // A std::map, so the comparison ignores header order and holds at most one value per name.
  std::map<std::string, std::string> expected;
};

class CaptureRateLimitsTest : public ::testing::TestWithParam<RateLimitCase> {};

TEST_P(CaptureRateLimitsTest, KeepsOnlyAcceptedRateLimitHeaders) {
  TraceRecord record = TraceRecord::create("m", false, false);
  record.capture_rate_limits(GetParam().headers);
  EXPECT_EQ(record.rate_limits, GetParam().expected);
}

// Worked cases: names are lower-cased before matching, "x-ratelimit-" (12 bytes) and
// "x-request-limit" are accepted prefixes while "x-ratelimit" and "x-request-limi" are not; for a
// repeated name the last accepted value wins; values with CR, LF, NUL, DEL or non-ASCII bytes are
// dropped, while tab, space and printable ASCII, and the empty value, pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRateLimitsTest,
    ::testing::Values(
        RateLimitCase{"two_distinct",
                      {{"x-ratelimit-limit-requests", "100"}, {"x-ratelimit-remaining-tokens", "9000"}},
                      {{"x-ratelimit-limit-requests", "100"}, {"x-ratelimit-remaining-tokens", "9000"}}},
        RateLimitCase{"other_headers_skipped",
                      {{"content-type", "application/json"}, {"x-request-id", "abc"}, {"ratelimit", "1"}},
                      {}},
        // The prefix without its final dash is 11 bytes and does not count.
        RateLimitCase{"prefix_without_dash", {{"x-ratelimit", "5"}}, {}},
        RateLimitCase{"bare_prefix", {{"x-ratelimit-", "5"}}, {{"x-ratelimit-", "5"}}},
        RateLimitCase{"request_limit_prefix",
                      {{"x-request-limit", "1"}, {"x-request-limit-tokens", "2"}, {"x-request-limi", "3"}},
                      {{"x-request-limit", "1"}, {"x-request-limit-tokens", "2"}}},
        RateLimitCase{"names_lower_cased",
                      {{"X-RateLimit-Reset-Requests", "1s"}},
                      {{"x-ratelimit-reset-requests", "1s"}}},
        RateLimitCase{"repeated_last_wins",
                      {{"x-ratelimit-remaining", "3"}, {"X-Ratelimit-Remaining", "2"}, {"x-ratelimit-remaining", "1"}},
                      {{"x-ratelimit-remaining", "1"}}},
        RateLimitCase{"tab_and_printable_accepted",
                      {{"x-ratelimit-a", "1\t2 ~"}, {"x-ratelimit-b", ""}},
                      {{"x-ratelimit-a", "1\t2 ~"}, {"x-ratelimit-b", ""}}},
        RateLimitCase{"control_and_non_ascii_rejected",
                      {{"x-ratelimit-a", "1\r\nx-evil: 1"},
                       {"x-ratelimit-b", std::string("a\0b", 3)},
                       {"x-ratelimit-c", "\x7f"},
                       {"x-ratelimit-d", "caf\xc3\xa9"}},
                      {}},
        // A rejected later value leaves the accepted earlier one in place.
        RateLimitCase{"rejected_repeat_keeps_earlier",
                      {{"x-ratelimit-a", "ok"}, {"x-ratelimit-a", "bad\n"}},
                      {{"x-ratelimit-a", "ok"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fractions are cut, not rounded: 999 µs gives 0, 1999999 ns gives 1, 2 s + 345678901 ns is
// 2345.678901 ms and gives 2345, and an end before the start gives 0 rather than a negative value.
TEST(TraceRecordTest, ElapsedMillisecondsDropsTheFraction) {
  // One hour past the clock's epoch, so t0 - 5ms is still a valid time point.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(elapsed_ms(t0, t0), 0U);
  EXPECT_EQ(elapsed_ms(t0, t0 + 999us), 0U);
  EXPECT_EQ(elapsed_ms(t0, t0 + 1999999ns), 1U);
  EXPECT_EQ(elapsed_ms(t0, t0 + 2s + 345678901ns), 2345U);
  EXPECT_EQ(elapsed_ms(t0, t0 - 5ms), 0U);
}

TEST(TraceRecordTest, FinalizeLatencyMeasuresFromStarted) {
  TraceRecord record = TraceRecord::create("m", false, false);
  // started is moved 1500 ms back, so the latency is at least 1500; the 60000 bound only catches a
  // result that is far off.
  record.started -= 1500ms;
  record.finalize_latency();
  EXPECT_GE(record.latency_ms, 1500U);
  EXPECT_LT(record.latency_ms, 60000U);
}

}  // namespace
}  // namespace quorvel
