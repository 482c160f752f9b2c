/*
 * Adds the time of each thread's outermost sections to one process-wide total, using a per-thread
 * depth to recognise nesting; sections that overlap on different threads each count in full.
 */
#include "ueapp/app/crypto_time.h"

#include <atomic>
#include <cstdint>

namespace app::cryptotime {

namespace {
std::atomic<int64_t> total{0};
thread_local int depth = 0;
}  // namespace

Section::Section() : outer_(depth++ == 0) {
  if (outer_) start_ = std::chrono::steady_clock::now();
}

Section::~Section() {
  --depth;
  if (!outer_) return;
  const auto d = std::chrono::steady_clock::now() - start_;
  total.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds Total() { return std::chrono::nanoseconds(total.load(std::memory_order_relaxed)); }

}  // namespace app::cryptotime
