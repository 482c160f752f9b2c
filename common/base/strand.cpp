#include "common/base/strand.h"

#include <utility>
#include <vector>

namespace base {

namespace {
// Tasks run per turn on a worker before the strand lets other work of the
// executor run (it then queues itself again).
constexpr int kTasksPerTurn = 32;

// The strand whose task the current thread runs.
thread_local const void* tls_running = nullptr;
}  // namespace

struct Strand::State {
  Executor exec;
  Guard guard;
  mutable std::mutex mu;
  struct Item {
    Task run;
    Task dropped;
  };
  std::deque<Item> queue;
  bool scheduled = false;  // a turn is queued on the executor or running
  bool closed = false;
};

Strand::Strand(Executor exec, Guard guard) : s_(std::make_shared<State>()) {
  s_->exec = std::move(exec);
  s_->guard = std::move(guard);
}

Strand::~Strand() { Close(); }

bool Strand::Post(Task run, Task dropped) {
  bool schedule = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return false;
    s_->queue.push_back({std::move(run), std::move(dropped)});
    if (!s_->scheduled) {
      s_->scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    auto s = s_;
    s->exec([s] { Drain(s); });
  }
  return true;
}

void Strand::Drain(const std::shared_ptr<State>& s) {
  const void* outer = tls_running;
  tls_running = s.get();
  for (int n = 0;; ++n) {
    State::Item item;
    {
      std::lock_guard lk(s->mu);
      if (s->queue.empty() || s->closed) {
        s->scheduled = false;
        break;
      }
      if (n == kTasksPerTurn) {
        // Stay scheduled and give the worker back; the next turn goes on.
        tls_running = outer;
        s->exec([s] { Drain(s); });
        return;
      }
      item = std::move(s->queue.front());
      s->queue.pop_front();
    }
    RunGuarded(item.run, s->guard);
  }
  tls_running = outer;
}

void Strand::Close() {
  std::deque<State::Item> dropped;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    dropped.swap(s_->queue);
  }
  for (auto& item : dropped) {
    if (item.dropped) RunGuarded(item.dropped, s_->guard);
  }
}

bool Strand::Closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

std::size_t Strand::Pending() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

bool Strand::RunningInThisThread() const { return tls_running == s_.get(); }

}  // namespace base
