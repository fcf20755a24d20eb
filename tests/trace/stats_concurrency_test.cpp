// Deliveries from many threads while "/stats" bodies are built in a loop:
// every snapshot must be internally consistent and the final totals exact.
// Run under ThreadSanitizer as well (label "concurrency").

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/app_state.h"
#include "server/stats_endpoints.h"
#include "trace/stats_sink.h"

namespace quorvel {
namespace {

// kRecords is even, so the alternating routes in record_number give exactly 2000 Remote and 2000
// Stream records, which the final checks rely on.
constexpr int kRecords = 4000;
constexpr int kModels = 7;
constexpr int kProfiles = 3;

// Record i uses model i % 7 and profile i % 3, is Remote for even i and Stream for odd i, and
// carries 1 input and 2 output tokens; e.g. i = 10 gives model-3, profile-1, Remote.
TraceRecord record_number(int i) {
  TraceRecord record = TraceRecord::create("model-" + std::to_string(i % kModels), i % 2 == 1, false);
  record.route = i % 2 == 0 ? TraceRoute::Remote : TraceRoute::Stream;
  record.profile = "profile-" + std::to_string(i % kProfiles);
  record.input_tokens = 1;
  record.output_tokens = 2;
  record.rate_limits["x-ratelimit-remaining"] = std::to_string(i);
  return record;
}

// Within one snapshot, every record is either fully counted or not at all.
void expect_consistent(const nlohmann::json& stats) {
  // With 1 input and 2 output tokens per record, a snapshot that counted a request but not yet its
  // tokens, or the reverse, breaks these equalities.
  const auto& remote = stats["remote"];
  const auto requests = remote["requests"].get<std::uint64_t>();
  const auto streams = remote["stream_requests"].get<std::uint64_t>();
  EXPECT_EQ(remote["input_tokens"].get<std::uint64_t>(), requests);
  EXPECT_EQ(remote["output_tokens"].get<std::uint64_t>(), 2 * requests);
  EXPECT_EQ(remote["stream_input_tokens"].get<std::uint64_t>(), streams);
  // Each record lands in one model and one profile, so both sums must equal remote plus stream
  // requests within the same snapshot.
  std::uint64_t per_model = 0;
  for (const auto& [name, model] : stats["per_model"].items()) {
    per_model += model["requests"].get<std::uint64_t>() + model["stream_requests"].get<std::uint64_t>();
  }
  std::uint64_t per_profile = 0;
  for (const auto& [name, profile] : stats["per_profile"].items()) {
    per_profile += profile["requests"].get<std::uint64_t>() + profile["stream_requests"].get<std::uint64_t>();
  }
  EXPECT_EQ(per_model, requests + streams);
  EXPECT_EQ(per_profile, requests + streams);
}

TEST(StatsConcurrencyTest, DeliveriesWhileStatsAreRead) {
  Config config;
  auto sink = StatsSink::create();
  RequestCounter counter;
  std::atomic<bool> done{false};

  // Readers build bodies the way the endpoint does (counter first, then the
  // statistics) until the writers finish, bounded in count.
  std::atomic<int> snapshots{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int n = 0; n < 100000 && !done.load(); ++n) {
        const std::string body = stats_body(config, counter.get(), *sink->stats());
        expect_consistent(nlohmann::json::parse(body));
        snapshots.fetch_add(1);
      }
    });
  }

  {
    // The pool is scoped so that its join has finished every emit and increment before done is set
    // and the final body is built.
    boost::asio::thread_pool pool(4);
    for (int i = 0; i < kRecords; ++i) {
      // Each emit runs as a detached coroutine on the four pool threads, interleaved with counter
      // increments and concurrent with the readers.
      boost::asio::co_spawn(pool, sink->emit(record_number(i)), boost::asio::detached);
      boost::asio::post(pool, [&counter] { counter.increment(); });
    }
    pool.join();
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  // Fails if the readers never overlapped the writes and so checked nothing concurrently.
  EXPECT_GT(snapshots.load(), 0);

  const auto stats = nlohmann::json::parse(stats_body(config, counter.get(), *sink->stats()));
  expect_consistent(stats);
  EXPECT_EQ(stats["requests_processed"].get<std::uint64_t>(), static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(stats["remote"]["requests"].get<std::uint64_t>(), kRecords / 2U);
  EXPECT_EQ(stats["remote"]["stream_requests"].get<std::uint64_t>(), kRecords / 2U);
  // 1 + 2 tokens per record times 4000 records gives 12000.
  EXPECT_EQ(stats["remote"]["total_tokens"].get<std::uint64_t>(), 3U * kRecords);
  EXPECT_EQ(stats["per_model"].size(), static_cast<std::size_t>(kModels));
  EXPECT_EQ(stats["per_profile"].size(), static_cast<std::size_t>(kProfiles));
  std::uint64_t model_tokens = 0;
  for (const auto& [name, model] : stats["per_model"].items()) {
    model_tokens += model["total_tokens"].get<std::uint64_t>();
    // Every record uses the same rate-limit name, so each model holds one entry whichever value
    // was folded last.
    EXPECT_EQ(model["rate_limits"].size(), 1U);
  }
  EXPECT_EQ(model_tokens, 3U * kRecords);
}

}  // namespace
}  // namespace quorvel
