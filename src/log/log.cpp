/*
 * Routes each log event to any live test captures first, then to the installed output. A registry
 * of capture pointers with an atomic count of them is shared by enabled(), write() and the
 * ScopedCapture constructor and destructor. Each capture adds itself on construction and removes
 * itself on destruction, both under the registry mutex.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>

#include "log/output.h"

namespace quorvel::log {
namespace {

// The live captures. The counter lets write() skip the lock when there are
// none (the normal case outside tests).
struct CaptureRegistry {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::vector<ScopedCapture*> captures;  // guarded by mutex
};

// A function-local static, so it is built on first use from whichever thread logs first, even
// before install().
CaptureRegistry& registry() {
  static CaptureRegistry r;
  return r;
}

}  // namespace

bool enabled(std::string_view target, Level level) {
  if (registry().count.load(std::memory_order_acquire) > 0) return true;
  const Output* output = installed_output();
  // With no installed output and no capture, nothing is enabled.
  return output != nullptr && output->enabled(target, level);
}

void write(std::string_view target, Level level, std::string message) {
  CaptureRegistry& r = registry();
  if (r.count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(r.mutex);
    // Recording under the registry mutex means a capture cannot be destroyed while it records,
    // since its destructor takes the same lock.
    for (ScopedCapture* capture : r.captures) capture->record(target, level, message);
  }
  // The output applies its own filter, so events that every capture recorded may still be dropped
  // here.
  if (Output* output = installed_output()) output->write(target, level, message, Clock::now());
}

ScopedCapture::ScopedCapture() {
  CaptureRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
  r.count.fetch_add(1, std::memory_order_release);
}

ScopedCapture::~ScopedCapture() {
  CaptureRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  // find always hits: the constructor added this pointer, and only this destructor removes it.
  r.captures.erase(std::find(r.captures.begin(), r.captures.end(), this));
  r.count.fetch_sub(1, std::memory_order_release);
}

void ScopedCapture::record(std::string_view target, Level level, const std::string& message) {
  // A lock of its own, apart from the registry's, because a test thread may call lines() or
  // contains() while write() records from another thread.
  std::lock_guard lock(mutex_);
  lines_.push_back(CapturedLine{level, std::string(target), message});
}

std::vector<CapturedLine> ScopedCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool ScopedCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  // Only messages are searched, not targets.
  return std::any_of(lines_.begin(), lines_.end(), [text](const CapturedLine& line) {
    return line.message.find(text) != std::string::npos;
  });
}

}  // namespace quorvel::log
