#pragma once
// The sink in service: folds each record into the shared Stats under one
// short write lock (a few map look-ups and additions, no waiting inside).

#include <memory>

#include "trace/sink.h"
#include "trace/stats.h"

namespace quorvel {

class StatsSink final : public Sink {
 public:
  // A sink over fresh, empty statistics.
  static std::shared_ptr<StatsSink> create();
  // A sink over existing statistics (shared with the "/stats" endpoint).
  explicit StatsSink(std::shared_ptr<SharedStats> stats);

  // The fold happens when the returned operation first runs, not at the call.
  boost::asio::awaitable<void> emit(TraceRecord record) override;

  // What emit does, synchronously: takes the write lock for this one record.
  void fold(const TraceRecord& record);

  const std::shared_ptr<SharedStats>& stats() const { return stats_; }

 private:
  std::shared_ptr<SharedStats> stats_;
};

// Folds one record into `stats` (the caller holds the write lock): the route's
// record operations, the rate limits into the model's entry (even for Unset),
// and "stream_mid_disconnect" into stream_mid_errors.
void fold_record(Stats& stats, const TraceRecord& record);

}  // namespace quorvel
