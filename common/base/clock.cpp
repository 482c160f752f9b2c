/*
 * Holds the process-wide clock and the two clocks behind it, and builds timers and tickers on top.
 * Both clocks keep callbacks in a multimap ordered by deadline: the real one runs them on its own
 * thread, the manual one inside Set, which Advance calls. In both, a callback runs with the
 * clock's mutex released, so it may call Now, Schedule or Cancel. Timers and tickers hold their
 * own mutex while calling the clock, so the lock order is theirs first, then the clock's.
 */
#include "common/base/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include "common/base/pooled.h"
#include "common/base/task.h"

namespace base {

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock>& ClockSlot() {
  // Allocated once and never deleted, so the slot outlasts static destruction and late users at
  // exit still find a clock.
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *slot;
}
}  // namespace

std::shared_ptr<Clock> GetClockPtr() {
  std::lock_guard l(g_clock_mu);
  return ClockSlot();
}
Clock& GetClock() {
  // The real clock lives for the whole process; a test clock lives until the
  // test restores the real one, after its tasks are done.
  return *GetClockPtr();
}
void SetClock(std::shared_ptr<Clock> c) {
  // Runs on the first call, before the slot has ever been overwritten, so it captures the real
  // clock for later restores.
  static std::shared_ptr<Clock> real = ClockSlot();
  std::lock_guard l(g_clock_mu);
  ClockSlot() = c ? std::move(c) : real;
}

// ---------------------------------------------------------------- RealClock

struct RealClock::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Equal deadlines are allowed and keep their insertion order. The id travels with the callback
  // because Cancel knows only the id.
  std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, std::function<void()>>> q;
  uint64_t next_id = 1;
  bool stop = false;
  std::thread th;

  void Run() {
    std::unique_lock l(mu);
    while (!stop) {
      if (q.empty()) {
        cv.wait(l);
        continue;
      }
      auto it = q.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        // A copy: Cancel may erase the entry (and its key) while we wait.
        auto when = it->first;
        cv.wait_until(l, when);
        continue;
      }
      auto fn = std::move(it->second.second);
      q.erase(it);
      // Callbacks such as a ticker's call Schedule, which takes this same mutex.
      l.unlock();
      fn();
      l.lock();
    }
  }
};

RealClock::RealClock() : impl_(std::make_shared<Impl>()) {
  // The thread holds its own reference to Impl, which keeps the queue and mutex alive if the
  // destructor has to detach.
  impl_->th = std::thread([i = impl_] { i->Run(); });
}

RealClock::~RealClock() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (impl_->th.joinable()) {
    // The last reference to the clock can be dropped inside a callback, and a thread cannot join
    // itself.
    if (impl_->th.get_id() == std::this_thread::get_id()) {
      impl_->th.detach();
    } else {
      impl_->th.join();
    }
  }
}

TimePoint RealClock::Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

void RealClock::Sleep(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

uint64_t RealClock::Schedule(Duration d, std::function<void()> fn) {
  std::lock_guard l(impl_->mu);
  uint64_t id = impl_->next_id++;
  // Deadlines use the steady clock, so a change of the system time does not shift them. A negative
  // delay counts as zero.
  auto when = std::chrono::steady_clock::now() + std::max(d, Duration::zero());
  auto it = impl_->q.emplace(when, std::make_pair(id, std::move(fn)));
  // The clock's thread waits for the earliest entry: only a new earliest one
  // changes its wait (a later one would wake it for nothing).
  if (it == impl_->q.begin()) impl_->cv.notify_all();
  return id;
}

bool RealClock::Cancel(uint64_t id) {
  std::lock_guard l(impl_->mu);
  for (auto it = impl_->q.begin(); it != impl_->q.end(); ++it) {
    if (it->second.first == id) {
      impl_->q.erase(it);
      return true;
    }
  }
  return false;
}

// -------------------------------------------------------------- ManualClock

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() {
  std::lock_guard l(mu_);
  return now_;
}

void ManualClock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  // The buffer of one lets the callback deliver even if it runs before Recv starts waiting.
  auto done = std::make_shared<Chan<bool>>(1);
  Schedule(d, [done] { done->TrySend(true); });
  done->Recv();
}

uint64_t ManualClock::Schedule(Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard l(mu_);
    id = next_id_++;
    q_.emplace(now_ + std::max(d, Duration::zero()), std::make_pair(id, std::move(fn)));
  }
  cv_.notify_all();
  return id;
}

bool ManualClock::Cancel(uint64_t id) {
  std::lock_guard l(mu_);
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (it->second.first == id) {
      q_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

void ManualClock::Advance(Duration d) { Set(Now() + d); }

void ManualClock::Set(TimePoint target) {
  {
    std::lock_guard l(mu_);
    if (target < now_) {  // moving back fires nothing
      now_ = target;
      return;
    }
  }
  // Takes one entry per pass, because a callback may schedule another that is also due before the
  // target. Moving from 0 to 10s with a 3s ticker fires at 3s, 6s and 9s, each re-arming from the
  // time just set, and then leaves the clock at 10s.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      auto it = q_.begin();
      if (it == q_.end() || it->first > target) {
        if (target > now_) now_ = target;
        break;
      }
      if (it->first > now_) now_ = it->first;
      fn = std::move(it->second.second);
      q_.erase(it);
    }
    cv_.notify_all();
    fn();
  }
  cv_.notify_all();
}

std::size_t ManualClock::Pending() {
  std::lock_guard l(mu_);
  return q_.size();
}

std::optional<TimePoint> ManualClock::NextDeadline() {
  std::lock_guard l(mu_);
  if (q_.empty()) return std::nullopt;
  return q_.begin()->first;
}

bool ManualClock::WaitForPending(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return q_.size() >= n; });
}

// -------------------------------------------------------------------- Timer

Timer::Timer(std::shared_ptr<Clock> clock, std::function<void()> fn) : clock_(std::move(clock)), fn_(std::move(fn)) {}

Timer::~Timer() { Stop(); }

std::shared_ptr<Timer> Timer::New(Duration d, std::shared_ptr<Clock> clock) {
  // The shared_ptr must own the timer before Arm runs, since Arm takes a weak reference from it.
  std::shared_ptr<Timer> t(new Timer(std::move(clock), nullptr));
  t->Arm(d);
  return t;
}

std::shared_ptr<Timer> Timer::AfterFunc(Duration d, std::function<void()> fn, std::shared_ptr<Clock> clock) {
  std::shared_ptr<Timer> t(new Timer(std::move(clock), std::move(fn)));
  t->Arm(d);
  return t;
}

void Timer::Arm(Duration d) {
  std::weak_ptr<Timer> weak = weak_from_this();
  // Held across Schedule so that a callback firing at once waits here until id_ is stored.
  std::lock_guard l(mu_);
  pending_ = true;
  id_ = clock_->Schedule(d, [weak] {
    // The weak reference lets a timer nobody holds be destroyed while its callback is still
    // queued.
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> fn;
    {
      std::lock_guard l2(self->mu_);
      if (!self->pending_) return;
      self->pending_ = false;
      fn = self->fn_;
    }
    if (fn) {
      // A short task on the shared workers: no thread is started and ended
      // for each expiry.
      GoPooled(std::move(fn));
    } else {
      self->ch_.TrySend(self->clock_->Now());
    }
  });
}

// A firing time already buffered in the channel stays there.
bool Timer::Stop() {
  std::lock_guard l(mu_);
  if (!pending_) return false;
  pending_ = false;
  clock_->Cancel(id_);
  return true;
}

bool Timer::Reset(Duration d) {
  bool was = Stop();
  Arm(d);
  return was;
}

// ------------------------------------------------------------------- Ticker

std::shared_ptr<Ticker> Ticker::New(Duration period, std::shared_ptr<Clock> clock) {
  std::shared_ptr<Ticker> t(new Ticker(std::move(clock)));
  t->Reset(period);
  return t;
}

Ticker::~Ticker() { Stop(); }

// The caller must hold mu_, as Reset and the callback do.
void Ticker::Arm() {
  std::weak_ptr<Ticker> weak = weak_from_this();
  id_ = clock_->Schedule(period_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard l(self->mu_);
    if (!self->running_) return;
    self->ch_.TrySend(self->clock_->Now());
    self->Arm();
  });
}

void Ticker::Stop() {
  std::lock_guard l(mu_);
  if (running_) clock_->Cancel(id_);
  running_ = false;
}

void Ticker::Reset(Duration period) {
  std::lock_guard l(mu_);
  if (running_) clock_->Cancel(id_);
  // A zero period would re-arm at the same instant, and ManualClock::Set would never get past it.
  period_ = period > Duration::zero() ? period : Nanosecond;
  running_ = true;
  Arm();
}

}  // namespace base
