// Waiting for a session to reach a state: changeUeState, the one place a
// session's state changes, wakes the tasks that wait for that state.
#pragma once

#include <memory>

#include "common/base/clock.h"
#include "ueapp/app/session.h"

namespace app {

// Called by changeUeState after the state changed.
void NotifyStateChange(const UESess* s, UEState st);

// Waits until `s` is in `want` or `limit` of clock time has passed, without
// holding the session's lock; true when the state was reached.
bool WaitForState(const std::shared_ptr<UESess>& s, UEState want, base::Duration limit);

}  // namespace app
