/*
 * Creates trace records carrying an id of the form "quorvel-" plus a random version 4 UUID, a
 * wall-clock stamp and a steady-clock start for latency, and the rate-limit headers of an answer.
 * Each thread draws UUID bytes from its own 4096-byte pool refilled with getrandom, and falls back
 * to Boost's random generator when the OS gives none. Header names are lowered before they are
 * matched and stored.
 */
#include "trace/trace_record.h"

#include <sys/random.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "http/header_value.h"

namespace quorvel {

namespace {

// Random bytes from the OS, read a few kilobytes at a time per thread rather
// than one system call per record.
class EntropyPool {
 public:
  // False when the OS gives no randomness.
  bool take(std::uint8_t* out, std::size_t count) {
    // A refill overwrites the whole buffer and drops any leftover bytes that number fewer than
    // count. With 16-byte UUIDs, one refill serves 256 calls. count must not exceed the 4096-byte
    // buffer.
    if (available_ < count) {
      std::size_t filled = 0;
      while (filled < bytes_.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues until the buffer is
        // full. An interrupted call is retried, while any other error gives up and leaves
        // available_ unchanged.
        const ssize_t got = ::getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        filled += static_cast<std::size_t>(got);
      }
      available_ = bytes_.size();
    }
    // Bytes are taken from the top down: after a refill, the first 16-byte request copies bytes
    // 4080 to 4095.
    available_ -= count;
    std::memcpy(out, bytes_.data() + available_, count);
    std::memset(bytes_.data() + available_, 0, count);  // each byte is handed out once
    return true;
  }

 private:
  std::array<std::uint8_t, 4096> bytes_{};
  std::size_t available_ = 0;
};

boost::uuids::uuid random_uuid() {
  thread_local EntropyPool pool;
  boost::uuids::uuid uuid{};
  if (!pool.take(uuid.data, sizeof uuid.data)) {
    thread_local boost::uuids::random_generator fallback;
    return fallback();
  }
  uuid.data[6] = static_cast<std::uint8_t>((uuid.data[6] & 0x0F) | 0x40);  // version 4
  uuid.data[8] = static_cast<std::uint8_t>((uuid.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string new_record_id() {
  const boost::uuids::uuid uuid = random_uuid();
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
  // The wall-clock time stamps the record, while latency is measured from the separate
  // steady-clock start, which clock adjustments cannot move.
  record.timestamp = std::chrono::system_clock::now();
  record.started = std::chrono::steady_clock::now();
  // The copy is taken before the move below, which would otherwise leave model empty.
  record.requested_model = model;
  record.model = std::move(model);
  record.stream = stream;
  record.bypass = bypass;
  return record;
}

void TraceRecord::capture_rate_limits(const http::Headers& headers) {
  for (const http::Header& header : headers) {
    // Lowering the name lets "X-RateLimit-Remaining" match the prefixes and share one key with
    // other spellings. A later header with the same lowered name replaces an earlier one.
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
  // A reading at or before the start gives 0. Otherwise the cast truncates, so 1.9 ms reports 1.
  if (now <= started) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  return static_cast<std::uint64_t>(ms.count());
}

}  // namespace quorvel
