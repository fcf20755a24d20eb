/*
 * Tests for the statistics sink: records with a chosen route, model, profile and token counts are
 * emitted as coroutines on a local io_context, and the resulting Stats is compared whole against
 * an expected value. A table of cases covers how each route fills the global, per-model and
 * per-profile counters, including rate-limit merging, mid-stream error counting and unsigned
 * wrap-around. Further tests check that folding happens only when the emitted operation runs, that
 * a sink writes into a SharedStats handed to it, and that the null sink accepts records.
 */
#include "trace/stats_sink.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace quorvel {

// Readable failure output for whole-Stats comparisons.
void PrintTo(const Stats& s, std::ostream* os) {
  *os << "{remote " << s.remote_requests << '/' << s.remote_input_tokens << '/' << s.remote_output_tokens
      << " stream " << s.stream_requests << '/' << s.stream_input_tokens << '/' << s.stream_output_tokens
      << " bypass " << s.bypass_requests << " mid_errors " << s.stream_mid_errors << " llm " << s.llm_requests
      << '/' << s.llm_input_tokens << '/' << s.llm_output_tokens << " llm_stream " << s.llm_stream_requests
      << '/' << s.llm_stream_input_tokens << '/' << s.llm_stream_output_tokens << " local "
      << s.local_requests << '/' << s.local_input_tokens_estimated << " models {";
  // Only the number of rate-limit entries per model is printed, not their names or values.
  for (const auto& [name, m] : s.models) {
    *os << name << ": " << m.requests << '/' << m.stream_requests << '/' << m.input_tokens << '/'
        << m.output_tokens << " limits " << m.rate_limits.size() << "; ";
  }
  *os << "} profiles {";
  for (const auto& [name, p] : s.profiles) {
    *os << name << ": " << p.requests << '/' << p.stream_requests << '/' << p.input_tokens << '/'
        << p.output_tokens << "; ";
  }
  *os << "}}";
}

namespace {

// Used to push token counters past the 64-bit limit in the wrap-around case.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both creation flags are always false here, so within the table only the route field, profile and
// token counts differ between records.
TraceRecord make(TraceRoute route, std::string model, std::optional<std::string> profile = std::nullopt,
                 std::uint64_t in = 0, std::uint64_t out = 0) {
  TraceRecord record = TraceRecord::create(std::move(model), false, false);
  record.route = route;
  record.profile = std::move(profile);
  record.input_tokens = in;
  record.output_tokens = out;
  return record;
}

TraceRecord with_limits(TraceRecord record, std::map<std::string, std::string> limits) {
  record.rate_limits = std::move(limits);
  return record;
}

TraceRecord with_error(TraceRecord record, std::string error) {
  record.error = std::move(error);
  return record;
}

// All records are spawned before run, and run executes them on this thread until none is left, so
// every fold is done when this returns; the later-value-wins case relies on them being folded in
// emission order.
void emit_all(Sink& sink, std::vector<TraceRecord> records) {
  boost::asio::io_context io;
  for (TraceRecord& record : records) {
    boost::asio::co_spawn(io, sink.emit(std::move(record)), boost::asio::detached);
  }
  io.run();
}

// name also becomes the gtest parameter name through the lambda closing the instantiation, so each
// must be unique and a valid identifier.
struct SinkCase {
  const char* name;
  std::vector<TraceRecord> records;
  Stats expected;
};

class StatsSinkFoldTest : public ::testing::TestWithParam<SinkCase> {};

TEST_P(StatsSinkFoldTest, FoldsRecordsIntoStats) {
  auto sink = StatsSink::create();
  emit_all(*sink, GetParam().records);
  // The whole Stats is compared, so any counter a case does not list must still be zero.
  EXPECT_EQ(sink->stats()->stats, GetParam().expected);
}

// Worked numbers: in llm_and_llm_stream the model "local" gets 1 request and 2 stream requests,
// input 1 + 3 = 4 and output 2 + 4 = 6, while the route-specific totals keep each route apart; in
// bypass_not_in_remote_requests the tokens reach the remote totals but remote_requests stays 0; in
// additions_wrap_around kMax + 2 wraps to 1 and kMax + 1 to 0 modulo 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatsSinkFoldTest,
    ::testing::Values(
        SinkCase{"nothing_emitted", {}, Stats{}},
        SinkCase{"stream_with_usage",
                 {make(TraceRoute::Stream, "M", "P", 10, 5)},
                 Stats{.models = {{"M", {.stream_requests = 1, .input_tokens = 10, .output_tokens = 5}}},
                       .profiles = {{"P", {.stream_requests = 1, .input_tokens = 10, .output_tokens = 5}}},
                       .stream_requests = 1,
                       .stream_input_tokens = 10,
                       .stream_output_tokens = 5}},
        SinkCase{"stream_without_usage_counts_the_request_only",
                 {make(TraceRoute::Stream, "M", "P")},
                 Stats{.models = {{"M", {.stream_requests = 1}}},
                       .profiles = {{"P", {.stream_requests = 1}}},
                       .stream_requests = 1}},
        SinkCase{"stream_with_output_tokens_only",
                 {make(TraceRoute::Stream, "M", std::nullopt, 0, 7)},
                 Stats{.models = {{"M", {.stream_requests = 1, .output_tokens = 7}}},
                       .stream_requests = 1,
                       .stream_output_tokens = 7}},
        SinkCase{"remote",
                 {make(TraceRoute::Remote, "M", "P", 12, 34)},
                 Stats{.models = {{"M", {.requests = 1, .input_tokens = 12, .output_tokens = 34}}},
                       .profiles = {{"P", {.requests = 1, .input_tokens = 12, .output_tokens = 34}}},
                       .remote_requests = 1,
                       .remote_input_tokens = 12,
                       .remote_output_tokens = 34}},
        SinkCase{"bypass_not_in_remote_requests",
                 {make(TraceRoute::Bypass, "M", "P", 3, 4)},
                 Stats{.models = {{"M", {.requests = 1, .input_tokens = 3, .output_tokens = 4}}},
                       .profiles = {{"P", {.requests = 1, .input_tokens = 3, .output_tokens = 4}}},
                       .remote_input_tokens = 3,
                       .remote_output_tokens = 4,
                       .bypass_requests = 1}},
        SinkCase{"llm_and_llm_stream",
                 {make(TraceRoute::Llm, "local", std::nullopt, 1, 2),
                  make(TraceRoute::LlmStream, "local", std::nullopt, 3, 4),
                  make(TraceRoute::LlmStream, "local")},
                 Stats{.models = {{"local", {.requests = 1, .stream_requests = 2, .input_tokens = 4,
                                             .output_tokens = 6}}},
                       .llm_requests = 1,
                       .llm_input_tokens = 1,
                       .llm_output_tokens = 2,
                       .llm_stream_requests = 2,
                       .llm_stream_input_tokens = 3,
                       .llm_stream_output_tokens = 4}},
        SinkCase{"no_profile_creates_no_profile_entry",
                 {make(TraceRoute::Remote, "M", std::nullopt, 1, 1), make(TraceRoute::Stream, "M", std::nullopt, 1, 1)},
                 Stats{.models = {{"M", {.requests = 1, .stream_requests = 1, .input_tokens = 2, .output_tokens = 2}}},
                       .remote_requests = 1,
                       .remote_input_tokens = 1,
                       .remote_output_tokens = 1,
                       .stream_requests = 1,
                       .stream_input_tokens = 1,
                       .stream_output_tokens = 1}},
        SinkCase{"equal_model_and_profile_names_do_not_mix",
                 {make(TraceRoute::Remote, "x", "x", 1, 0)},
                 Stats{.models = {{"x", {.requests = 1, .input_tokens = 1}}},
                       .profiles = {{"x", {.requests = 1, .input_tokens = 1}}},
                       .remote_requests = 1,
                       .remote_input_tokens = 1}},
        SinkCase{"names_differing_in_case_are_two_entries",
                 {make(TraceRoute::Remote, "GPT", "Team"), make(TraceRoute::Remote, "gpt", "team")},
                 Stats{.models = {{"GPT", {.requests = 1}}, {"gpt", {.requests = 1}}},
                       .profiles = {{"Team", {.requests = 1}}, {"team", {.requests = 1}}},
                       .remote_requests = 2}},
        SinkCase{"unset_counts_nothing",
                 {make(TraceRoute::Unset, "M", "P", 5, 5)},
                 Stats{}},
        SinkCase{"unset_with_rate_limits_creates_model_entry",
                 {with_limits(make(TraceRoute::Unset, "M", "P", 5, 5), {{"x-ratelimit-remaining", "7"}})},
                 Stats{.models = {{"M", {.rate_limits = {{"x-ratelimit-remaining", "7"}}}}}}},
        SinkCase{"later_rate_limit_value_wins",
                 {with_limits(make(TraceRoute::Remote, "M"), {{"x-ratelimit-a", "1"}, {"x-ratelimit-b", "1"}}),
                  with_limits(make(TraceRoute::Remote, "M"), {{"x-ratelimit-a", "2"}})},
                 Stats{.models = {{"M", {.rate_limits = {{"x-ratelimit-a", "2"}, {"x-ratelimit-b", "1"}},
                                         .requests = 2}}},
                       .remote_requests = 2}},
        SinkCase{"only_stream_mid_disconnect_counted",
                 {with_error(make(TraceRoute::Stream, "M"), "stream_mid_disconnect"),
                  with_error(make(TraceRoute::LlmStream, "L"), "stream_mid_disconnect"),
                  with_error(make(TraceRoute::Stream, "M"), "stream_dropped"),
                  with_error(make(TraceRoute::Stream, "M"), "Stream_Mid_Disconnect"),
                  with_error(make(TraceRoute::Unset, "M"), "stream_mid_disconnect")},
                 Stats{.models = {{"L", {.stream_requests = 1}}, {"M", {.stream_requests = 3}}},
                       .stream_requests = 3,
                       .stream_mid_errors = 3,
                       .llm_stream_requests = 1}},
        SinkCase{"additions_wrap_around",
                 {make(TraceRoute::Remote, "M", "P", kMax, kMax), make(TraceRoute::Remote, "M", "P", 2, 1)},
                 Stats{.models = {{"M", {.requests = 2, .input_tokens = 1, .output_tokens = 0}}},
                       .profiles = {{"P", {.requests = 2, .input_tokens = 1, .output_tokens = 0}}},
                       .remote_requests = 2,
                       .remote_input_tokens = 1,
                       .remote_output_tokens = 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The record is folded when the operation runs, not when emit is called, and
// an operation that never runs counts nothing (and leaks nothing).
TEST(StatsSinkTest, FoldHappensWhenTheOperationRuns) {
  auto sink = StatsSink::create();
  boost::asio::io_context io;
  // emit only creates the operation; nothing is folded until it is spawned and the io_context runs
  // it.
  auto operation = sink->emit(make(TraceRoute::Remote, "M", std::nullopt, 1, 1));
  { auto dropped = sink->emit(make(TraceRoute::Remote, "never", std::nullopt, 1, 1)); }
  // Checked before io.run, when neither operation has executed yet.
  EXPECT_EQ(sink->stats()->stats, Stats{});

  boost::asio::co_spawn(io, std::move(operation), boost::asio::detached);
  io.run();
  EXPECT_EQ(sink->stats()->stats.remote_requests, 1U);
  EXPECT_EQ(sink->stats()->stats.models.count("never"), 0U);
}

TEST(StatsSinkTest, SharesStatsGivenToIt) {
  auto shared = std::make_shared<SharedStats>();
  // The sink writes into the SharedStats passed in, so the caller's pointer sees the fold
  // directly.
  StatsSink sink(shared);
  // fold is called synchronously, so no io_context is needed for the count to appear.
  sink.fold(make(TraceRoute::Llm, "M", std::nullopt, 2, 3));
  EXPECT_EQ(shared->stats.llm_requests, 1U);
  // stats() hands back the same shared object, compared here by pointer.
  EXPECT_EQ(sink.stats(), shared);
}

TEST(NullSinkTest, DropsRecords) {
  NullSink sink;
  emit_all(sink, {make(TraceRoute::Remote, "M", "P", 1, 1)});
  // NullSink exposes no stats, so the test only shows that emitting and running to completion
  // succeeds.
  SUCCEED();
}

}  // namespace
}  // namespace quorvel
