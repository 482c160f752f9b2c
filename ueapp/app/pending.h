// A recorder of named calls for the registration client's tests: each call
// is kept (name and detail) and runs the installed hook, if any, so that a
// test can follow and steer what the session does (the test fixture records
// every local EAP-5G message the session takes here, through the session's
// observer). Nothing in the client itself records calls.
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
  // Records the call; fails with the failure set for its name (succeeds
  // unless one was set).
  base::Status Record(std::string name, std::string detail);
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
