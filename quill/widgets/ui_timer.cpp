#include "quill/widgets/ui_timer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <mutex>

namespace kit {

namespace {
std::atomic<int> g_live{0};
}  // namespace

// What the clock's callback (which may run on the clock's own thread) shares
// with the timer: the timer while it lives, and the clock's current entry.
struct UiTimer::Shared {
  std::mutex mu;
  UiTimer* timer = nullptr;  // cleared by the destructor
  uint64_t id = 0;
  base::TimePoint deadline{};
};

UiTimer::UiTimer(QObject* owner, base::Duration d, bool periodic, std::function<void()> fn)
    : QObject(owner),
      shared_(std::make_shared<Shared>()),
      clock_(base::GetClockPtr()),
      period_(d),
      periodic_(periodic),
      fn_(std::move(fn)) {
  ++g_live;
  shared_->timer = this;
  arm(clock_->Now() + d);
}

UiTimer* UiTimer::once(QObject* owner, base::Duration d, std::function<void()> fn) {
  return new UiTimer(owner, d, false, std::move(fn));
}

UiTimer* UiTimer::periodic(QObject* owner, base::Duration period, std::function<void()> fn) {
  if (period <= base::Duration::zero()) period = base::Millisecond;
  return new UiTimer(owner, period, true, std::move(fn));
}

UiTimer::~UiTimer() {
  cancel();
  std::lock_guard l(shared_->mu);
  shared_->timer = nullptr;
  --g_live;
}

void UiTimer::arm(base::TimePoint deadline) {
  std::weak_ptr<Shared> weak = shared_;
  {
    std::lock_guard l(shared_->mu);
    shared_->deadline = deadline;
  }
  // Scheduled without the lock: the clock may hold its own while it calls back.
  uint64_t id = clock_->Schedule(deadline - clock_->Now(), [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard l(s->mu);
    if (s->timer == nullptr) return;
    // Posted to the timer itself: a timer deleted before the event runs
    // takes its posted events with it.
    UiTimer* t = s->timer;
    QMetaObject::invokeMethod(t, [t] { t->fire(); }, Qt::QueuedConnection);
  });
  std::lock_guard l(shared_->mu);
  shared_->id = id;
}

void UiTimer::fire() {
  if (!active_) return;
  if (periodic_) {
    base::TimePoint next;
    {
      std::lock_guard l(shared_->mu);
      next = shared_->deadline + period_;
    }
    // A tick that ran late does not make the next ones late; ticks missed
    // entirely are dropped.
    base::TimePoint now = clock_->Now();
    while (next <= now) next += period_;
    arm(next);
    auto fn = fn_;  // the callback may cancel or delete the timer's owner
    fn();
    return;
  }
  active_ = false;
  auto fn = std::move(fn_);
  fn_ = nullptr;
  deleteLater();
  fn();
}

void UiTimer::cancel() {
  if (!active_) return;
  active_ = false;
  fn_ = nullptr;
  uint64_t id;
  {
    std::lock_guard l(shared_->mu);
    id = shared_->id;
  }
  clock_->Cancel(id);
}

bool UiTimer::isActive() const { return active_; }

int UiTimer::liveCount() { return g_live.load(); }

}  // namespace kit
