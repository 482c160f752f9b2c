// Tests of the screens: a manual process clock that steps from deadline to
// deadline, running the queued Qt work after each step, so every timer tick
// sees its own time and an hour of timers runs in milliseconds. Animations
// follow the same clock.
#pragma once

#include <memory>

#include "common/base/clock.h"

namespace kit {
class ClockAnimationDriver;
}

namespace kit::testing {

class UiClock {
 public:
  UiClock();
  ~UiClock();
  UiClock(const UiClock&) = delete;
  UiClock& operator=(const UiClock&) = delete;

  base::ManualClock& clock() { return *clock_; }
  base::TimePoint now() { return clock_->Now(); }
  // Moves the clock forward by d, stopping at every deadline on the way.
  void advance(base::Duration d);
  // Runs the queued Qt work (posted events, deferred deletes) until idle.
  void drain();

 private:
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<base::Clock> previous_;
  ClockAnimationDriver* driver_;
};

}  // namespace kit::testing
