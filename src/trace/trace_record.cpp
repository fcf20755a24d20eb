#include "trace/trace_record.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "http/header_value.h"

namespace quorvel {

namespace {

std::string new_record_id() {
  // random_generator reads OS entropy and is not safe to share between threads.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid uuid = generator();
  std::string id = "quorvel-";
  id += boost::uuids::to_string(uuid);  // lower-case, hyphenated
  return id;
}

bool is_rate_limit_name(std::string_view lower) {
  return lower.starts_with("x-ratelimit-") || lower.starts_with("x-request-limit");
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

TraceRecord TraceRecord::create(std::string model, bool stream, bool bypass) {
  TraceRecord record;
  record.id = new_record_id();
  record.timestamp = std::chrono::system_clock::now();
  record.started = std::chrono::steady_clock::now();
  record.requested_model = model;
  record.model = std::move(model);
  record.stream = stream;
  record.bypass = bypass;
  return record;
}

void TraceRecord::capture_rate_limits(const http::Headers& headers) {
  for (const http::Header& header : headers) {
    std::string name = to_lower_ascii(header.name);
    // A value that would be unsafe to echo back or to report is dropped.
    if (!is_rate_limit_name(name) || !http::is_visible_ascii_or_tab(header.value)) continue;
    rate_limits.insert_or_assign(std::move(name), header.value);
  }
}

void TraceRecord::finalize_latency() {
  latency_ms = elapsed_ms(started, std::chrono::steady_clock::now());
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now) {
  if (now <= started) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  return static_cast<std::uint64_t>(ms.count());
}

}  // namespace quorvel
