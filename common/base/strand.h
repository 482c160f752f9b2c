// A strand: a serial queue of tasks run on a shared executor (a worker pool).
// The tasks of one strand run one at a time, in the order they were posted,
// each on whichever worker the executor picks; tasks of different strands run
// in parallel. So a strand gives each of many objects a task of its own
// without a thread of its own.
//
// A strand is closed once: later posts are refused (Post returns false, so
// the poster knows and can take the input elsewhere), and the tasks still
// waiting when it closes are dropped; each task's own `dropped` step runs in
// its place. A task that is running when the strand closes (also the one that
// closes it) runs to its end.
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/base/task.h"

namespace base {

class Strand {
 public:
  using Task = std::function<void()>;
  // Runs one function on some thread later; must not run it inline.
  using Executor = std::function<void(Task)>;

  // `guard` receives the faults of the strand's tasks (empty: the default
  // guard); a task that throws ends, and the strand goes on with the next.
  explicit Strand(Executor exec, Guard guard = {});

  // Any pool with Post(std::function<void()>), such as base::WorkerPool. The
  // pool must outlive the strand's queued work.
  template <typename Pool>
  requires requires(Pool& p, Task t) { p.Post(std::move(t)); }
  explicit Strand(Pool& pool, Guard guard = {})
      : Strand([&pool](Task t) { pool.Post(std::move(t)); }, std::move(guard)) {}

  // Closes the strand (the tasks still waiting are dropped). A task already
  // handed to the executor finishes on its worker after the strand is gone.
  ~Strand();

  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Queues `run` behind the strand's other tasks and returns at once. False,
  // with nothing queued and nothing run, when the strand is closed. Should the
  // strand close before `run` starts, `dropped` (when set) runs instead, on
  // the thread that closes it. A task may post to its own strand: the new task
  // runs after it, never inside it.
  bool Post(Task run, Task dropped = {});

  // Refuses further posts and drops the waiting tasks. Idempotent; may be
  // called from a task of the strand.
  void Close();

  bool Closed() const;
  // Tasks waiting (not counting the one running).
  std::size_t Pending() const;
  // True while the calling thread runs a task of this strand.
  bool RunningInThisThread() const;

 private:
  struct State;
  static void Drain(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace base
