// The UE application bring-up: the UE configuration built from the
// environment and the configuration record, the UE event receiver, the
// controller with its two local endpoints, the background tests, the IKE
// daemon bring-up and the periodic tasks, and the reconnect after
// a restart. Also the always-connected watchdog's reconnect hook and the
// renewal of the user block of cloud events.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/base/error.h"
#include "talue/service/status.h"

namespace talue {

// A reconnect is wanted / attempts so far in this cycle (shared with the UE
// event receiver and the reconnect workers).
extern std::atomic<bool> isReconnect;
extern std::atomic<int64_t> retryCounter;

// The smart-location and accelerator hosts (settings; CORVANTA_SMART_SERVER
// and CORVANTA_ACCELERATOR_SERVER at start). An empty value never matches.
inline constexpr const char* kDefaultSmartServerAddr = "smart.corvanta.cloud";
inline constexpr const char* kDefaultAcceleratorAddr = "accel.corvanta.cloud";
std::string tLeratorAddr();
void SetTLeratorAddr(const std::string& host);
// Fills both settings from the environment (the smart-location host into
// common::SmartServerAddr, which the tunnel and the controller read).
void LoadHostSettings();

// The bring-up; InitTalUe never fails.
base::Status InitTalUe();
void InitUeApp();
void UeAppMain();
// The program's view of the current session for the status: nullopt while
// the UE application is not up or holds no session.
std::optional<SessionView> ProbeSession();
// The always-connected watchdog's hook.
void AlwaysConnectedEnable(const std::string& reason);
// Replaces the user block of cloud events with a fresh one.
void UpdateUserInfo();

}  // namespace talue
