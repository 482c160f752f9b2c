/*
 * Keeps named calls in arrival order behind one mutex, hands out copies of them, and answers each
 * new call with the hook and failure set beforehand.
 */
#include "ueapp/app/pending.h"

namespace app {

base::Status PendingCalls::Record(std::string name, std::string detail) {
  Hook h;
  base::Error err;
  PendingCall c{std::move(name), std::move(detail)};
  {
    std::lock_guard l(mu_);
    calls_.push_back(c);
    h = hook_;
    if (auto it = failures_.find(c.name); it != failures_.end()) err = it->second;
  }
  // The hook runs unlocked on copies, so it may call back into this object without deadlocking.
  // The failure was looked up before it, so SetFailure from the hook affects later calls, not this
  // one.
  if (h) h(c);
  if (err) return base::Fail(err);
  return base::Ok();
}

std::vector<PendingCall> PendingCalls::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<PendingCall> PendingCalls::Calls(const std::string& name) {
  std::lock_guard l(mu_);
  std::vector<PendingCall> out;
  for (const auto& c : calls_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

void PendingCalls::Clear() {
  std::lock_guard l(mu_);
  calls_.clear();
  failures_.clear();
}

void PendingCalls::SetFailure(const std::string& name, base::Error err) {
  std::lock_guard l(mu_);
  if (err) {
    failures_[name] = std::move(err);
  } else {
    failures_.erase(name);
  }
}

void PendingCalls::SetHook(Hook h) {
  std::lock_guard l(mu_);
  hook_ = std::move(h);
}

PendingCalls& Pending() {
  static PendingCalls p;
  return p;
}

}  // namespace app
