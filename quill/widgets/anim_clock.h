// Animation time from the process clock: a QAnimationDriver whose elapsed
// time is base::GetClock()'s, so animations stand at a known point in tests
// and pictures, and follow the real clock in the application.
#pragma once

#include <QAnimationDriver>
#include <QPointer>

#include "common/base/clock.h"

namespace kit {

class UiTimer;

class ClockAnimationDriver : public QAnimationDriver {
  Q_OBJECT

 public:
  // `selfTicking`: advances itself every frame (16 ms) on a UiTimer while
  // animations run (the application); otherwise whoever steps the clock calls
  // advance() (the tests' UiClock).
  explicit ClockAnimationDriver(bool selfTicking, QObject* parent = nullptr);
  qint64 elapsed() const override;

 protected:
  void start() override;
  void stop() override;

 private:
  bool selfTicking_;
  base::TimePoint origin_;
  QPointer<UiTimer> frame_;
};

// Installs a self-ticking driver for the application (once; later calls do nothing).
void installClockAnimationDriver();

}  // namespace kit
