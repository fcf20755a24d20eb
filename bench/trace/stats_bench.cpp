// Cost of folding one trace record into the statistics and of building the
// "/stats" body for a busy gateway (100 models, 20 profiles).

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/stats_endpoints.h"
#include "trace/stats_sink.h"

namespace quorvel {
namespace {

constexpr int kModels = 100;
constexpr int kProfiles = 20;

TraceRecord sample_record(int i) {
  TraceRecord record = TraceRecord::create("model-" + std::to_string(i % kModels), false, false);
  record.route = i % 2 == 0 ? TraceRoute::Remote : TraceRoute::Stream;
  record.profile = "profile-" + std::to_string(i % kProfiles);
  record.input_tokens = 1200;
  record.output_tokens = 350;
  record.rate_limits = {{"x-ratelimit-limit-requests", "10000"},
                        {"x-ratelimit-remaining-requests", std::to_string(9999 - i % 100)},
                        {"x-ratelimit-remaining-tokens", "1999000"}};
  return record;
}

std::shared_ptr<StatsSink> busy_sink() {
  auto sink = StatsSink::create();
  for (int i = 0; i < 10 * kModels; ++i) sink->fold(sample_record(i));
  return sink;
}

// The fold itself: write lock, map look-ups, additions, rate-limit copies.
void BM_StatsSinkFold(benchmark::State& state) {
  static std::shared_ptr<StatsSink> sink;
  if (state.thread_index() == 0) sink = busy_sink();
  std::vector<TraceRecord> records;
  for (int i = 0; i < 64; ++i) records.push_back(sample_record(i * 7 + state.thread_index()));
  std::size_t n = 0;
  for (auto _ : state) {
    sink->fold(records[n++ & 63]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsSinkFold)->Threads(1)->Threads(2);

// emit on a task of its own, as the SSE tap delivers: the record moved in,
// the operation spawned and run to completion on an io_context.
void BM_StatsSinkEmit(benchmark::State& state) {
  auto sink = busy_sink();
  boost::asio::io_context io;
  const TraceRecord model = sample_record(3);
  for (auto _ : state) {
    TraceRecord record = model;
    boost::asio::co_spawn(io, sink->emit(std::move(record)), boost::asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsSinkEmit);

// emit awaited from a running coroutine, as the non-streaming paths do: the
// operation's frame, the record's move and the fold, no co_spawn.
void BM_StatsSinkEmitAwaited(benchmark::State& state) {
  auto sink = busy_sink();
  boost::asio::io_context io;
  const TraceRecord model = sample_record(3);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          TraceRecord record = model;
          co_await sink->emit(std::move(record));
        }
      },
      boost::asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsSinkEmitAwaited);

Config three_upstreams() {
  Config config;
  for (int u = 0; u < 3; ++u) {
    UpstreamConfig upstream;
    upstream.name = "upstream-" + std::to_string(u);
    upstream.url = "https://api" + std::to_string(u) + ".example.test/v1";
    upstream.api_key = "sk-bench";
    for (int m = 0; m < 5; ++m) upstream.models.push_back("model-" + std::to_string(u * 5 + m));
    config.upstreams.push_back(std::move(upstream));
  }
  return config;
}

// The whole "/stats" body: counters, 100 model entries with 3 rate limits
// each, 20 profiles, 3 upstreams.
void BM_StatsBody(benchmark::State& state) {
  auto sink = busy_sink();
  const Config config = three_upstreams();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = stats_body(config, 123456, *sink->stats());
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["body_bytes"] = static_cast<double>(stats_body(config, 123456, *sink->stats()).size());
}
BENCHMARK(BM_StatsBody);

// For comparison: copying the statistics out (what a copy-then-write body
// would hold the read lock for).
void BM_StatsSnapshotCopy(benchmark::State& state) {
  auto sink = busy_sink();
  for (auto _ : state) {
    Stats copy = sink->stats()->stats;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StatsSnapshotCopy);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
