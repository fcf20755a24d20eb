#include "trace/stats_sink.h"

#include <exception>
#include <mutex>

namespace quorvel {

namespace {
constexpr std::string_view kStreamMidDisconnect = "stream_mid_disconnect";
}  // namespace

std::shared_ptr<StatsSink> StatsSink::create() {
  return std::make_shared<StatsSink>(std::make_shared<SharedStats>());
}

StatsSink::StatsSink(std::shared_ptr<SharedStats> stats) : stats_(std::move(stats)) {}

// A coroutine: the record is moved into the frame at the call and folded when
// the operation first runs. Nothing here waits while the lock is held.
boost::asio::awaitable<void> StatsSink::emit(TraceRecord record) {
  try {
    fold(record);
  } catch (const std::exception&) {
    // Only allocation can fail here. emit never fails its caller: the record
    // is dropped, as a record meeting a broken lock would be.
  }
  co_return;
}

void StatsSink::fold(const TraceRecord& record) {
  std::unique_lock lock(stats_->mutex);
  fold_record(stats_->stats, record);
}

void fold_record(Stats& stats, const TraceRecord& record) {
  const std::string& model = record.model;
  const auto& profile = record.profile;
  const std::uint64_t in = record.input_tokens;
  const std::uint64_t out = record.output_tokens;
  const bool has_usage = in != 0 || out != 0;

  switch (record.route) {
    case TraceRoute::Remote: stats.record_remote(model, profile, in, out); break;
    case TraceRoute::Bypass: stats.record_bypass(model, profile, in, out); break;
    case TraceRoute::Llm: stats.record_llm(model, profile, in, out); break;
    case TraceRoute::Stream:
      stats.record_stream(model, profile);
      if (has_usage) stats.record_stream_usage(model, profile, in, out);
      break;
    case TraceRoute::LlmStream:
      stats.record_llm_stream(model, profile);
      if (has_usage) stats.record_llm_stream_usage(model, profile, in, out);
      break;
    case TraceRoute::Unset: break;
  }

  if (!record.rate_limits.empty()) {
    ModelStats& entry = stats.model_entry(model);
    for (const auto& [name, value] : record.rate_limits) entry.rate_limits.insert_or_assign(name, value);
  }

  if (record.error && *record.error == kStreamMidDisconnect) stats.stream_mid_errors += 1;
}

}  // namespace quorvel
