// The UE application bring-up: the UE configuration built from the
// environment and the configuration record, the UE event receiver, the
// controller with its two local endpoints, the background tests, the IKE
// daemon bring-up and the periodic tasks, the hooks, and the reconnect after
// a restart. Also the always-connected watchdog's reconnect hook and the
// renewal of the user block of cloud events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/base/error.h"
#include "talue/common/reconnect.h"

namespace app {
struct UEConfig;
}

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

// The steps of the bring-up that other parts of the service provide; each is
// called when set and skipped (logged) when not. The program binds them at
// start; tests bind recording ones.
struct BringUpHooks {
  std::function<void(std::shared_ptr<app::UEConfig>)> ueEventReceiver;             // UeEventReceiver
  std::function<std::string()> externalIP;                                         // GetExternalIP
  std::function<void()> startIPSec;                                                // StartIPSec
  std::function<void(std::string, std::string, std::string, std::string)> config;  // Config
  std::function<base::Status()> deleteDefaultDataAdaptorRoute;
  std::function<void()> registerWindowsCallbacks;
  std::function<void()> registerRouteEventCallbacks;
  std::function<void()> syncClientRules;            // SyncClientRules with the record's places
  std::function<void()> periodicFetchRemoteConfig;  // PeriodicFetchRemoteConfig("v2", ...)
  std::function<void()> monitorCharonSvcStatus;     // MonitorCharonSvcStatus
  std::function<void()> checkIpSecStatus;           // the UE configuration's IpSecStatus
  std::function<bool()> charonInRuningState;        // CharonInRuningState
  tcommon::ConnectFunc connect;                     // Connect
  std::function<void(tcommon::ConnectFunc, std::atomic<bool>*, bool, bool, bool)> connectOnCrash;
  std::function<void(tcommon::ConnectFunc, std::atomic<bool>*, bool, uint32_t, int64_t)> tryWaitAndReconnect;
  std::function<void(std::function<void()>)> go;  // starts a task (default: a guarded new task)
  // Used by the UE event receiver.
  std::function<void()> startIKEEXTSvc;                          // StartIKEEXTSvc
  std::function<base::Status()> resetService;                    // ResetService
  std::function<void(bool)> logout;                              // Logout (with certificate clean-up)
  std::function<void(const std::string&, bool)> removeTERoutes;  // RemoveTERoutes
};
void SetBringUpHooks(BringUpHooks h);
BringUpHooks GetBringUpHooks();
// The program's bindings: the landed functions of the other parts.
BringUpHooks DefaultBringUpHooks();

// The bring-up; InitTalUe never fails.
base::Status InitTalUe();
void InitUeApp();
void UeAppMain();
// The always-connected watchdog's hook.
void AlwaysConnectedEnable(const std::string& reason);
// Replaces the user block of cloud events with a fresh one.
void UpdateUserInfo();

}  // namespace talue
