#include "common/base/pooled.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace base {

namespace {
struct SharedWorkers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int workers = 0;
  int idle = 0;  // waiting for a task and not yet handed one
  std::chrono::milliseconds linger = kIdleLinger;
};
SharedWorkers& Workers() {
  static auto* w = new SharedWorkers();  // lives as long as detached workers may
  return *w;
}

void Work(std::function<void()> task) {
  SharedWorkers& w = Workers();
  for (;;) {
    task();
    task = nullptr;  // what the task held goes before the wait
    std::unique_lock l(w.mu);
    if (w.queue.empty()) {
      if (w.idle >= kIdleWorkers) {
        --w.workers;
        return;
      }
      ++w.idle;
      // The linger is read at each wake: a shorter one set meanwhile counts.
      const auto since = std::chrono::steady_clock::now();
      while (w.queue.empty() && std::chrono::steady_clock::now() - since < w.linger)
        w.cv.wait_until(l, since + w.linger);
      --w.idle;
      if (w.queue.empty()) {  // nothing came for a while: the worker ends
        --w.workers;
        return;
      }
    }
    task = std::move(w.queue.front());
    w.queue.pop_front();
  }
}

// The network and mount namespaces of the calling thread. A thread can be
// moved into namespaces of its own (setns, unshare); a task started by such
// a thread must run there, as a thread started by it would.
struct Namespaces {
  ino_t net = 0, mnt = 0;
  bool operator==(const Namespaces&) const = default;
};
Namespaces CallerNamespaces() {
  Namespaces n;
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) == 0) n.net = st.st_ino;
  if (::stat("/proc/thread-self/ns/mnt", &st) == 0) n.mnt = st.st_ino;
  return n;
}

}  // namespace

void GoPooled(std::function<void()> body, Guard guard) {
  if (!guard) guard = DefaultGuard();
  // The shared workers live in the namespaces of the first pooled task's
  // caller; a caller elsewhere gets a thread of its own.
  static const Namespaces home = CallerNamespaces();
  if (!(CallerNamespaces() == home)) {
    Go(std::move(body), std::move(guard));
    return;
  }
  std::function<void()> task = [body = std::move(body), guard = std::move(guard)] { RunGuarded(body, guard); };
  SharedWorkers& w = Workers();
  {
    std::lock_guard l(w.mu);
    // A waiting worker not yet claimed by a queued task takes it.
    if (w.idle > static_cast<int>(w.queue.size())) {
      w.queue.push_back(std::move(task));
      w.cv.notify_one();
      return;
    }
    ++w.workers;
  }
  std::thread(Work, std::move(task)).detach();
}

void SetPooledIdleLinger(std::chrono::milliseconds linger) {
  SharedWorkers& w = Workers();
  {
    std::lock_guard l(w.mu);
    w.linger = linger > std::chrono::milliseconds::zero() ? linger : kIdleLinger;
  }
  w.cv.notify_all();  // waiting workers measure their wait against the new linger
}

PoolFigures PooledFigures() {
  SharedWorkers& w = Workers();
  std::lock_guard l(w.mu);
  return {w.workers, w.idle};
}

}  // namespace base
