// The read loop of a service thread and the means to end it: Serve waits for
// input on a set of descriptors and hands each readable one to a callback,
// until Stop is called (from any thread).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace edgeworld {

class Stopper {
 public:
  Stopper();
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Whether the stop pipe could be made.
  bool Ok() const { return fds_[0] >= 0; }
  // Ends every Serve on it, now and later.
  void Stop();
  // Calls `ready(i)` for each of `fds` that has input, until Stop or a
  // failing poll. With `timeout_ms` >= 0, `idle()` runs whenever that long
  // passed without input.
  void Serve(const std::vector<int>& fds, const std::function<void(std::size_t)>& ready, int timeout_ms = -1,
             const std::function<void()>& idle = {}) const;

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace edgeworld
