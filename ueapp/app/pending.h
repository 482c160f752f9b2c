// Procedures the session and the controller call whose bodies are built
// elsewhere in the registration client. Until a body is in place, each call is
// recorded here (name and detail) and runs the installed hook, if any, so the
// session's own logic can be driven and observed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace app {

struct PendingCall {
  std::string name;
  std::string detail;
};

class PendingCalls {
 public:
  using Hook = std::function<void(const PendingCall&)>;
  // Records the call; returns the failure set for its name (no error unless
  // one was set).
  base::Error Record(std::string name, std::string detail);
  std::vector<PendingCall> Calls();
  // Calls of one name, in order.
  std::vector<PendingCall> Calls(const std::string& name);
  void Clear();
  // Runs on the calling task after each call is recorded.
  void SetHook(Hook h);
  // Calls of `name` return `err` from now on (no error: they succeed again).
  // Clear() forgets every failure.
  void SetFailure(const std::string& name, base::Error err);

 private:
  std::mutex mu_;
  std::vector<PendingCall> calls_;
  Hook hook_;
  std::map<std::string, base::Error> failures_;
};

PendingCalls& Pending();

}  // namespace app
