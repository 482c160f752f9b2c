#include "talue/common/notifychan.h"

#include "common/utils/logger/log.h"

namespace tcommon {

// Made at package start, before the log exists: no log line.
common::Shared<std::shared_ptr<NotifyChanT>> getDefaultExcludeListDone{std::make_shared<NotifyChanT>()};

std::shared_ptr<NotifyChanT> NewNotifyChanT() {
  auto n = std::make_shared<NotifyChanT>();
  logger::Infof("NewNotifyChan: {}", static_cast<const void*>(n.get()));
  return n;
}

void NotifyChanT::SafeClose() {
  std::lock_guard lk(mutex);
  if (closed) {
    logger::Infof("chan[{}] already closed", static_cast<const void*>(this));
    return;
  }
  closed = true;
  C.notify_all();
  logger::Info("NotifyChan Safely Closed");
}

bool NotifyChanT::Read() {
  auto clock = base::GetClockPtr();
  // The timer's flag lives apart from the notifier, so a timer that fires
  // after Read returned touches nothing that is gone.
  struct TimerState {
    std::mutex mu;
    bool fired = false;
  };
  auto ts = std::make_shared<TimerState>();
  std::unique_lock lk(mutex);
  if (closed) return true;
  // The callback runs on the clock's thread; it takes only the waiter's
  // mutex to wake it (never held across a call into the clock).
  std::weak_ptr<TimerState> wts = ts;
  std::weak_ptr<NotifyChanT> wself = weak_from_this();
  uint64_t id = clock->Schedule(kReadLimit, [wts, wself] {
    auto s = wts.lock();
    auto self = wself.lock();
    if (!s || !self) return;
    {
      std::lock_guard l(s->mu);
      s->fired = true;
    }
    std::lock_guard l(self->mutex);
    self->C.notify_all();
  });
  auto timedOut = [&] {
    std::lock_guard l(ts->mu);
    return ts->fired;
  };
  C.wait(lk, [&] { return closed || timedOut(); });
  bool ok = closed;
  lk.unlock();
  clock->Cancel(id);
  if (!ok) logger::Error("timeout reading from NotifyChan");
  return ok;
}

bool NotifyChanT::IsClosed() {
  std::lock_guard lk(mutex);
  return closed;
}

}  // namespace tcommon
