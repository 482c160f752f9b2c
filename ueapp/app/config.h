// The UE configuration the service core fills at start, and the subscriber
// profile handed to each new session.
#pragma once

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
  bool ViciErrorEvent = false;
  std::mutex lock;
  std::function<void()> IpSecStatus;
};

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
