// Helpers shared by the package's tests: captured log records, a manual
// clock installed for one test and the client pointed at a test server.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "common/utils/logger/testing/log_capture.h"
#include "nwu-vici/app/session.h"

namespace vici::testing {

// Captures the process log at `level` (trace by default) while alive.
using LogCapture = logger::testing::LogCapture;

// Installs a ManualClock as the process clock while alive.
class ManualClockScope {
 public:
  ManualClockScope() : clock_(std::make_shared<base::ManualClock>()) { base::SetClock(clock_); }
  ~ManualClockScope() { base::SetClock(nullptr); }
  base::ManualClock& operator*() { return *clock_; }
  base::ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<base::ManualClock> clock_;
};

// Points the client at a server for one test.
class UriScope {
 public:
  explicit UriScope(std::string uri) : old_(ViciUri()) { SetViciUri(std::move(uri)); }
  ~UriScope() { SetViciUri(old_); }

 private:
  std::string old_;
};

}  // namespace vici::testing
