#include "quill/widgets/testing/ui_clock.h"

#include <QCoreApplication>
#include <QEvent>

#include "quill/widgets/anim_clock.h"

namespace kit::testing {

UiClock::UiClock() : clock_(std::make_shared<base::ManualClock>()), previous_(base::GetClockPtr()) {
  base::SetClock(clock_);
  driver_ = new ClockAnimationDriver(false);
  driver_->install();
  drain();
}

UiClock::~UiClock() {
  drain();
  driver_->uninstall();
  delete driver_;
  base::SetClock(previous_);
}

void UiClock::drain() {
  // Work may post more work (a timer's callback, a deferred delete): a few
  // passes run what the first one queued.
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

void UiClock::advance(base::Duration d) {
  base::TimePoint target = clock_->Now() + d;
  drain();
  for (;;) {
    auto next = clock_->NextDeadline();
    if (!next || *next > target) break;
    clock_->Set(*next);
    drain();
    if (driver_->isRunning()) driver_->advance();
  }
  clock_->Set(target);
  drain();
  if (driver_->isRunning()) driver_->advance();
}

}  // namespace kit::testing
