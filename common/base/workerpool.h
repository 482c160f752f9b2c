// A fixed set of worker threads that run posted tasks. Each task runs under
// the crash guard: a task that throws is reported to the guard and its worker
// goes on with the next task. Tasks run concurrently and in no guaranteed
// order across workers; one worker takes them in the order they were posted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/task.h"

namespace base {

class WorkerPool {
 public:
  // Starts `threads` workers (at least one). `guard` receives the faults of
  // the tasks; empty means the default guard (see SetDefaultGuard).
  explicit WorkerPool(std::size_t threads, Guard guard = {});

  // Runs the tasks posted so far (and any they post), then joins the
  // workers. Must not run on one of the pool's own workers.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` for the next free worker; never blocks on a running task.
  void Post(std::function<void()> task);

  // The number of workers.
  std::size_t Size() const { return workers_.size(); }

 private:
  void Work();

  Guard guard_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace base
