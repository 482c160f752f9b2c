// Timers of the screens: every wait of the UI runs on the process clock
// (base::GetClock()) and calls back on the Qt event loop. A timer is a child
// of its owner, so it never fires once the owner is gone.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "common/base/clock.h"

namespace kit {

class UiTimer : public QObject {
  Q_OBJECT

 public:
  // Fires once after `d`, then deletes itself (hold it in a QPointer to cancel
  // it later). The owner deletes it earlier, when the owner goes.
  static UiTimer* once(QObject* owner, base::Duration d, std::function<void()> fn);
  // Fires every `period`, on deadlines that do not drift, until cancelled or
  // until the owner goes.
  static UiTimer* periodic(QObject* owner, base::Duration period, std::function<void()> fn);
  ~UiTimer() override;

  // Idempotent; the callback never runs afterwards.
  void cancel();
  bool isActive() const;

  // Live UiTimer objects (test hook, soak benchmarks).
  static int liveCount();

 private:
  struct Shared;
  UiTimer(QObject* owner, base::Duration d, bool periodic, std::function<void()> fn);
  void arm(base::TimePoint deadline);
  void fire();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<base::Clock> clock_;
  base::Duration period_;
  bool periodic_;
  bool active_ = true;
  std::function<void()> fn_;
};

}  // namespace kit
