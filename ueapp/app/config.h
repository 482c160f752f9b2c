// The UE configuration the service core fills at start, and the subscriber
// profile handed to each new session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ueapp/app/events.h"
#include "ueapp/common/records.h"

namespace app {

struct UEConfig {
  bool TalClient = true;
  std::shared_ptr<UeEventQueue> UeEvtRecv = std::make_shared<UeEventQueue>();
  bool NullIntegProtDisabled = true;
  bool NullCipherDisabled = true;
  bool IntegProtDisabled = false;
  bool CipherDisabled = false;
  int64_t SuciID = 1200;
  std::string Supi;
  std::string UserID;
  int64_t PduEstWaitTimer = 1;  // seconds
  int64_t DeregWaitTimer = 1;   // seconds
  int64_t RegTimerVal = 40;
  int64_t PduEstTimerVal = 40;
  int64_t PduRelTimerVal = 6;
  int64_t DeregTimerVal = 5;
  bool PreDefKeySet = false;
  std::vector<std::string> DNS;
  bool IPv6Enabled = false;
  std::string IkeServer;
  common::UserInfo UserInfo;
  bool EnableUserCerts = false;
  bool EnableSecondaryDNS = true;
  bool EnableAutoLogUpload = true;
  std::atomic<bool> ViciErrorEvent{false};
  std::mutex lock;
  std::function<void()> IpSecStatus;
};

// A configuration filled from the environment as the service core starts
// the UE application (DISABLE_NULL_INTEG_PROT, DISABLE_NULL_CIPHER,
// DISABLE_INTEG_PROT, DISABLE_CIPHER, SUCI_ID, PDUEST_WAIT_TIMER,
// DEREG_WAIT_TIMER; the timer durations fixed). A predefined access-network
// key is never taken from the environment.
std::shared_ptr<UEConfig> NewUEConfigFromEnv();
// UESIM_PORT (default "6001") and UESIM_SVCVICI_PORT (default "6011").
std::string UeSimPort();
std::string UeSimSvcViciPort();
// The plug-in's endpoint: EAP5G_SERVER_IP ("127.0.0.1") and EAP5G_SERVER_PORT
// ("6000") joined by ":".
std::string PluginEndpoint();

// All texts; the permanent key and OPc are secrets and never logged.
struct UEProfile {
  std::string PermanentKey;
  std::string OPc;
  std::string Supi;
  std::string Suci;
  std::string GuTi;
  std::string Imei;
  std::string SequenceNumber;
  std::string AuthenticationManagementField;
  std::string Rand;
};

}  // namespace app
