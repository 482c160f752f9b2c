// UserConfiger: how the UE parts read and change the user configuration that
// the service core owns. Its one implementation is the service core's
// configuration record; the service core binds it in `userConfig` at start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/base/error.h"

namespace common {

// Records of the network tests' timers and of the always-connected watchdog;
// defined with those parts.
struct AlwaysConnectedConfig;
struct SpeedLatTestConfig;

// A function the service core hands out (log upload, service reset).
using ErrorFunc = std::function<base::Status()>;

class UserConfiger {
 public:
  virtual ~UserConfiger() = default;
  virtual bool AddTrustPathRoutesStatus() = 0;
  virtual std::string CurrentSupi() = 0;
  virtual std::string CurrentWorkspace() = 0;
  virtual std::shared_ptr<AlwaysConnectedConfig> GetAlwaysConnectedConfig() = 0;
  virtual std::string GetTalvoServer() = 0;
  virtual ErrorFunc GetLogUploaderFunc() = 0;
  virtual std::string GetServiceName() = 0;
  virtual ErrorFunc GetServiceResetFunc() = 0;
  virtual std::shared_ptr<SpeedLatTestConfig> GetSpeedLatTestConfig() = 0;
  virtual uint32_t GetTunMtu() = 0;
  virtual std::string GetUsername() = 0;
  virtual void HandleAlwaysConnectedFlag(bool flag) = 0;
  virtual void HandleResetServiceFlag(bool flag) = 0;
  virtual bool IsAllowLanTraffic() = 0;
  virtual bool IsVPNConnected() = 0;
  virtual std::string LastRecentConnectedServer() = 0;
  virtual void SetAlwaysConnectedConfig(std::shared_ptr<AlwaysConnectedConfig> settings) = 0;
  virtual void SetTalvoServer(const std::string& server) = 0;
  virtual void SetSpeedLatTestConfig(std::shared_ptr<SpeedLatTestConfig> settings) = 0;
  virtual void SetTunMtu(uint32_t mtu) = 0;
  virtual void UpdateAllowLanTraffic(bool flag) = 0;
  virtual void UpdateAutoUploadLogStatus(bool flag) = 0;
  virtual base::Status UpdateConfig() = 0;
  virtual void UpdateDevPosUrl(const std::string& url) = 0;
  virtual void UpdateHrotFlag(bool flag) = 0;
  virtual void UpdateIkeServiceFlag(bool flag) = 0;
  virtual void UpdateUninstallCode(uint32_t code) = 0;
};

}  // namespace common
