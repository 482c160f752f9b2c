// Waiting for a session to reach a state: changeUeState, the one place a
// session's state changes, wakes the tasks that wait for that state.
#pragma once

#include <memory>

#include "common/base/clock.h"
#include "ueapp/app/session.h"

namespace app {

// Called by changeUeState after the state changed.
void NotifyStateChange(const UESess* s, UEState st);

// The PDU session in force of `s`: a signal made when the session enters
// PDU_ESTABLISHED and closed when it leaves it, so that work belonging to
// one PDU session (the VPN-bypass check) ends with it and never carries on
// into a later one. Null while `s` has no PDU session.
std::shared_ptr<base::Chan<bool>> PduSessionEnd(const UESess* s);

// Waits until `s` is in `want` or `limit` of clock time has passed, without
// being session work; true when the state was reached.
bool WaitForState(const std::shared_ptr<UESess>& s, UEState want, base::Duration limit);

}  // namespace app
