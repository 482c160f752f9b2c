/*
 * Keeps one process-wide table, guarded by a mutex, of tasks waiting for a session state and of
 * end signals for established PDU sessions. NotifyStateChange opens or closes the signal and wakes
 * the matching waiters. WaitForState registers first, then checks the state, and blocks only if
 * the check fails, until a notice or the timer.
 */
#include "ueapp/app/statewatch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "common/base/chan.h"

namespace app {

namespace {

struct Waiter {
  const UESess* sess;
  UEState want;
  std::shared_ptr<base::Chan<bool>> woken;  // buffer of one: a notice never blocks
};

struct Waiters {
  std::mutex mu;
  std::vector<Waiter> list;
  // Each session's PDU session in force (PduSessionEnd).
  std::map<const UESess*, std::shared_ptr<base::Chan<bool>>> pdu;
};

Waiters& All() {
  static Waiters w;
  return w;
}

}  // namespace

void NotifyStateChange(const UESess* s, UEState st) {
  Waiters& w = All();
  std::lock_guard l(w.mu);
  if (st == PDU_ESTABLISHED) {
    auto& end = w.pdu[s];
    // Entering the state again keeps the signal already handed out, so its holders still see the
    // end.
    if (!end) end = std::make_shared<base::Chan<bool>>();
  } else if (auto it = w.pdu.find(s); it != w.pdu.end()) {
    // Holders share ownership, so the closed channel outlives the erased entry.
    it->second->Close();
    w.pdu.erase(it);
  }
  for (const Waiter& x : w.list) {
    if (x.sess == s && x.want == st) x.woken->TrySend(true);
  }
}

std::shared_ptr<base::Chan<bool>> PduSessionEnd(const UESess* s) {
  Waiters& w = All();
  std::lock_guard l(w.mu);
  auto it = w.pdu.find(s);
  return it == w.pdu.end() ? nullptr : it->second;
}

bool WaitForState(const std::shared_ptr<UESess>& s, UEState want, base::Duration limit) {
  if (!s) return false;
  auto woken = std::make_shared<base::Chan<bool>>(1);
  Waiters& w = All();
  {
    std::lock_guard l(w.mu);
    w.list.push_back({s.get(), want, woken});
  }
  bool reached = s->GetState() == want;  // after registering: no change is missed
  if (!reached) {
    auto timer = base::Timer::New(limit);
    reached = base::Select({base::Case(*woken, [](auto) {}), base::Case(timer->C(), [](auto) {})}) == 0;
    timer->Stop();
  }
  std::lock_guard l(w.mu);
  // Matched by channel, since several tasks may wait for the same session and state.
  std::erase_if(w.list, [&](const Waiter& x) { return x.woken == woken; });
  return reached;
}

}  // namespace app
