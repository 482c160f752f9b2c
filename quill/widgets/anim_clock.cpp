#include "quill/widgets/anim_clock.h"

#include <QCoreApplication>

#include "quill/widgets/ui_timer.h"

namespace kit {

ClockAnimationDriver::ClockAnimationDriver(bool selfTicking, QObject* parent)
    : QAnimationDriver(parent), selfTicking_(selfTicking), origin_(base::Now()) {}

qint64 ClockAnimationDriver::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - origin_).count();
}

void ClockAnimationDriver::start() {
  QAnimationDriver::start();
  if (selfTicking_ && !frame_) {
    frame_ = UiTimer::periodic(this, base::Millisecond * 16, [this] { advance(); });
  }
}

void ClockAnimationDriver::stop() {
  if (frame_) {
    frame_->cancel();
    frame_->deleteLater();
  }
  QAnimationDriver::stop();
}

void installClockAnimationDriver() {
  static QPointer<ClockAnimationDriver> driver;
  if (driver) return;
  driver = new ClockAnimationDriver(true, QCoreApplication::instance());
  driver->install();
}

}  // namespace kit
