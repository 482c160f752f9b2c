#include "ueapp/common/state.h"

#include <algorithm>

namespace common {

Shared<std::shared_ptr<UserConfiger>> userConfig;

Shared<std::string> TalClServer{kDefaultTalClServer};
Shared<std::string> TalClProdServer{kDefaultTalClServer};
Shared<std::string> TalClStagingServer{kDefaultTalClStagingServer};
Shared<std::string> SubApiHost{kDefaultSubApiHost};
Shared<std::string> TalClClientCACertPath;
Shared<std::string> TopsEndpoint{kDefaultTopsEndpoint};
Shared<std::string> Version{kDefaultVersion};
const std::string PingTestLabel = "PingTest";
const std::string SpeedTestLabel = "SpeedTest";
Shared<UserInfo> Info;
Shared<RemoteConfig> remoteConfig;
const std::set<std::string> defaultIPList = {"0.0.0.0", "0.0.0.0/0", "0/1", "::/0", "128.0/1"};
Shared<std::string> NasCertsPath;
Shared<std::string> NasPrivCertsPath;
Shared<std::string> SubApiCertPath;
Shared<std::string> IkeSubCACertWindows;
Shared<uint32_t> TunMTU;
Shared<std::string> PublicIp;
Shared<std::string> CurrentPublicIp;
Shared<std::string> VpnPublicIp;
Shared<bool> VpnConnected;
Shared<std::string> TalEdgeAddress;
Shared<std::string> PrivateDnsIps;
Shared<std::string> GwMode;
Shared<std::string> GwType;
Shared<std::string> SmartServerAddr;

Shared<UserInfoFunc> userInfoFunc;
Shared<SetMtuFunc> SetMtuFun;
Shared<TryReconnectFunc> tryReconnect;

Shared<std::vector<IpEchoService>> IpEchoServices{std::vector<IpEchoService>{
    {"https://api.ipify.org", 3},
    {"https://icanhazip.com", 3},
    {"https://checkip.amazonaws.com", 3},
    {"https://ifconfig.me/ip", 2},
    {"https://ipinfo.io/ip", 2},
}};
Shared<std::string> IpEchoCACertPath;
Shared<base::Duration> IpEchoTimeout{base::Second * 30};

void SetCertPath(const std::string& dataDirPath, const std::string& appDirPath) {
  TalClClientCACertPath.Set(appDirPath + "/certs/client_ca.crt");
  SubApiCertPath.Set(appDirPath + "/certs/" + SubApiHost.Get() + "/client.crt");
  NasCertsPath.Set(appDirPath + "/certs");
  NasPrivCertsPath.Set(dataDirPath + "/certs");
  std::string app = appDirPath;
  std::replace(app.begin(), app.end(), '\\', '/');
  IkeSubCACertWindows.Set(app + "/certs/talvoSubCACert.pem");
}

base::Status SetMtu(const std::string& /*intf*/, uint32_t mtu) {
  auto fn = SetMtuFun.Get();
  if (!fn) return base::Failf("MTU func not initialized");
  return fn(mtu);
}

}  // namespace common
