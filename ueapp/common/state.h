// The process-wide state of the foundation package: cloud endpoints and the
// client version, certificate paths, public addresses and tunnel flags, the
// remote configuration in force, the current identity, and the hooks through
// which the package calls back into other parts without depending on them.
//
// Every variable is read and written whole under a lock of its own, so no
// reader ever sees a half-written value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "ueapp/common/configer.h"
#include "ueapp/common/records.h"

namespace common {

// One shared variable: Get() returns a copy, Set() replaces the value whole.
template <typename T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T v) : v_(std::move(v)) {}
  T Get() const {
    std::lock_guard l(mu_);
    return v_;
  }
  void Set(T v) {
    std::lock_guard l(mu_);
    v_ = std::move(v);
  }
  // Changes the value in place under the lock.
  template <typename F>
  void Update(F&& f) {
    std::lock_guard l(mu_);
    f(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// Defaults of the cloud endpoints (settings).
inline constexpr const char* kDefaultTalClServer = "https://client.corvanta.cloud";
inline constexpr const char* kDefaultTalClStagingServer = "http://staging.corvanta.cloud:8080";
inline constexpr const char* kDefaultTopsEndpoint = "https://tops.corvanta.cloud";
inline constexpr const char* kDefaultSubApiHost = "api.corvanta.cloud";
inline constexpr const char* kDefaultVersion = "0.12.89";

extern Shared<std::shared_ptr<UserConfiger>> userConfig;

// Client service base URL (production by default; the service core may switch
// it to the staging base).
extern Shared<std::string> TalClServer;
// The production and staging base URLs of the client service and the host of
// the subscriber API (settings with the defaults above).
extern Shared<std::string> TalClProdServer;
extern Shared<std::string> TalClStagingServer;
extern Shared<std::string> SubApiHost;
extern Shared<std::string> TalClClientCACertPath;
extern Shared<std::string> TopsEndpoint;
extern Shared<std::string> Version;
extern const std::string PingTestLabel;   // "PingTest"
extern const std::string SpeedTestLabel;  // "SpeedTest"
extern Shared<UserInfo> Info;
extern Shared<RemoteConfig> remoteConfig;
extern const std::set<std::string> defaultIPList;
extern Shared<std::string> NasCertsPath;
extern Shared<std::string> NasPrivCertsPath;
extern Shared<std::string> SubApiCertPath;
extern Shared<std::string> IkeSubCACertWindows;
extern Shared<uint32_t> TunMTU;
extern Shared<std::string> PublicIp;
extern Shared<std::string> CurrentPublicIp;
extern Shared<std::string> VpnPublicIp;
extern Shared<bool> VpnConnected;
extern Shared<std::string> TalEdgeAddress;
// The private DNS address text of the client rules (empty until they name one).
extern Shared<std::string> PrivateDnsIps;
extern Shared<std::string> GwMode;
extern Shared<std::string> GwType;
// The smart-location server name (the core's setting, filled at start); an
// empty value never matches a server.
extern Shared<std::string> SmartServerAddr;

// Hooks registered by other parts at their start.
using UserInfoFunc = std::function<UserInfo()>;
using SetMtuFunc = std::function<base::Status(uint32_t)>;
using TryReconnectFunc = std::function<void(const std::string&)>;
extern Shared<UserInfoFunc> userInfoFunc;
extern Shared<SetMtuFunc> SetMtuFun;
extern Shared<TryReconnectFunc> tryReconnect;

// The public IP-echo services asked by GetExternalIP and their vote weights
// (a setting), the CA file their certificates may chain to besides the
// system's roots (empty: system roots only), and the time limit.
struct IpEchoService {
  std::string url;
  int weight = 1;
};
extern Shared<std::vector<IpEchoService>> IpEchoServices;
extern Shared<std::string> IpEchoCACertPath;
extern Shared<base::Duration> IpEchoTimeout;

// Fills the certificate paths from the data and application folders.
void SetCertPath(const std::string& dataDirPath, const std::string& appDirPath);
// Calls the registered MTU setter; "MTU func not initialized" without one.
base::Status SetMtu(const std::string& intf, uint32_t mtu);

}  // namespace common
