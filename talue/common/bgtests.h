// The background tests' settings: the stored test record joined to the UE
// application's controller, the switches and intervals taken from the
// environment at every start, then the controller's scheduler started.
#pragma once

#include <functional>
#include <memory>

#include "ueapp/common/state.h"

namespace app {
class UEUDPServer;
}

namespace tcommon {

// The controller's scheduler (its StartBackgroundTests), bound at start;
// absent: nothing is scheduled.
using SchedulerStart = std::function<void(const std::shared_ptr<app::UEUDPServer>&)>;
extern common::Shared<SchedulerStart> StartSchedulerHook;

// The stored record (or a new one) given to `srv`, configureTests, the
// record handed back to the configuration, then the scheduler.
void StartBackgroundTests(const std::shared_ptr<app::UEUDPServer>& srv);
// SPEED_TEST, SPEED_TEST_INTERVAL, APP_LATENCY_TEST,
// APP_LATENCY_TEST_INTERVAL, GEO_LATENCY_TEST, GEO_LATENCY_TEST_INTERVAL
// into the controller's record; the trigger times are left as they are.
void configureTests(const std::shared_ptr<app::UEUDPServer>& srv);

}  // namespace tcommon
