// Waiting in tests for something another thread or process makes true.
// A test waits on the condition itself, never for a fixed time: the bound is
// only there so that a fault ends the test instead of hanging it, and it is
// generous because a loaded two-core machine can stall a thread for seconds.
#pragma once

#include <chrono>
#include <thread>

namespace base {

// Polls `pred` (real time) every `every` until it holds or `limit` has
// passed; returns the last reading, so a condition that became true at the
// deadline still counts. A costly `pred` (a process's output, a file) asks
// for a longer `every`.
template <typename P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace base
