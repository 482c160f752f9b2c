// The user configuration record: everything the service remembers across
// restarts, stored whole as one JSON object on one line in talclient.conf.
// `UserConfig` is the one record of the process; other parts reach it
// through common::UserConfiger. One lock covers every change and every
// write, so a write encodes one consistent state.
//
// The file is written by temporary file and rename with mode 0600 (it holds
// the subscriber identity), so a crash never leaves it empty or half written.
// The uninstall passcode is kept in memory only and written as 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "ueapp/common/configer.h"

namespace logger {
class LoggerConfig;
}
namespace tpm {
class TpmConfig;
}
namespace common {
class AccessControl;
}

namespace tcommon {

class UpgradeConfig;

// The stored fields, in the file's order.
struct UserInitConfig {
  std::string Workspace;                               // "workspace"
  std::string UserName;                                // "username"
  std::string DefaultServer;                           // "servername"
  int64_t LogLevel = 0;                                // "loglevel"
  std::string LogFile;                                 // "logfile"
  std::string Supi;                                    // "id"
  std::shared_ptr<logger::LoggerConfig> LoggerConfig;  // "logger_config", left out when absent
  bool UserDisconnected = false;                       // "user_disconnected"
  bool Connected = false;                              // "connected"
  bool IPv6 = false;                                   // "ipv6"
  bool AlwaysOn = false;                               // "always_on"
  bool AlwaysConnected = false;                        // "always_connected"
  bool EnableUserCerts = false;                        // "enable_user_certs"
  bool EnableAutoLogUpload = false;                    // "enable_auto_log_upload"
  bool ResetService = false;                           // "reset_service"
  std::string LastConnectedServer;                     // "last_connected_server"
  bool AutoUploadLogStatus = false;                    // "auto_upload_log_status"
  bool EnableIkeExtSvc = false;                        // "EnableIkeExtSvc"
  uint32_t UnInstallCode = 0;                          // "uninstallcode": in memory only, written as 0
  bool EnableHROT = false;                             // "enable_hrot"
  bool AllowLanTraffic = false;                        // "allow_lan_traffic"
  std::string DevPosUrl;                               // "devposurl"
  // "tpm_config", left out when absent: the process-wide setting once it is
  // loaded (TpmInUse), before that the one read from the file (TpmRead).
  tpm::TpmConfig* TpmInUse = nullptr;
  std::shared_ptr<tpm::TpmConfig> TpmRead;
  uint32_t TunMTU = 0;                                             // "tun_mtu"
  common::AccessControl* AccessControl = nullptr;                  // never stored
  std::shared_ptr<common::SpeedLatTestConfig> SpeedLatTestConfig;  // "speed_lat_test_config", null when absent
  std::shared_ptr<::tcommon::UpgradeConfig> UpgradeConfig;         // "upgrade_config", left out when absent
  std::shared_ptr<common::AlwaysConnectedConfig>
      AlwaysConnectedConfig;  // "always_connected_config", left out when absent
};

class UserConfig : public common::UserConfiger {
 public:
  explicit UserConfig(std::string confFile = "");

  void SetConfFile(const std::string& path);
  std::string ConfFile();

  // Reads the file into the record (created empty when missing). A file that
  // does not decode is kept beside as ".bad"; a number out of its field's
  // range is refused and the field keeps its value. Each such notice is
  // logged at the error level and kept for LogReadNotices.
  base::Status ReadConfig();
  // Logs the notices of the last ReadConfig again at the error level and
  // forgets them: ReadConfig runs before the service log is open.
  void LogReadNotices();
  // Writes the whole record.
  base::Status updateConfig();
  // The record's encoded form (what updateConfig writes).
  std::string Encode();
  // Number of writes attempted (tests).
  uint64_t Writes() const { return writes_.load(); }

  // Runs `f` on the fields under the configuration lock.
  template <typename F>
  auto With(F&& f) {
    std::lock_guard lk(mu_);
    return f(cfg_);
  }

  // Service-core functions the record hands out or calls (absent: not called).
  void SetServiceResetFunc(common::ErrorFunc f);
  void SetIsVpnConnectedFunc(std::function<bool()> f);
  void SetDumpRouteAndDnsFunc(std::function<void()> f);
  void SetResetAllSvcFunc(std::function<void()> f);

  // The hooks of the record.
  void CheckResetService();
  base::Status handleLogUpload();

  // common::UserConfiger, in its slot order.
  bool AddTrustPathRoutesStatus() override;
  std::string CurrentSupi() override;
  std::string CurrentWorkspace() override;
  std::shared_ptr<common::AlwaysConnectedConfig> GetAlwaysConnectedConfig() override;
  std::string GetTalvoServer() override;
  common::ErrorFunc GetLogUploaderFunc() override;
  std::string GetServiceName() override;
  common::ErrorFunc GetServiceResetFunc() override;
  std::shared_ptr<common::SpeedLatTestConfig> GetSpeedLatTestConfig() override;
  uint32_t GetTunMtu() override;
  std::string GetUsername() override;
  void HandleAlwaysConnectedFlag(bool flag) override;
  void HandleResetServiceFlag(bool flag) override;
  bool IsAllowLanTraffic() override;
  bool IsVPNConnected() override;
  std::string LastRecentConnectedServer() override;
  void SetAlwaysConnectedConfig(std::shared_ptr<common::AlwaysConnectedConfig> settings) override;
  void SetTalvoServer(const std::string& server) override;
  void SetSpeedLatTestConfig(std::shared_ptr<common::SpeedLatTestConfig> settings) override;
  void SetTunMtu(uint32_t mtu) override;
  void UpdateAllowLanTraffic(bool flag) override;
  void UpdateAutoUploadLogStatus(bool flag) override;
  base::Status UpdateConfig() override;
  void UpdateDevPosUrl(const std::string& url) override;
  void UpdateHrotFlag(bool flag) override;
  void UpdateIkeServiceFlag(bool flag) override;
  void UpdateUninstallCode(uint32_t code) override;

 private:
  void Decode(const base::Json& j);
  base::Json EncodeLocked();

  // One field of the record, read or replaced under the lock.
  template <typename T>
  T Get(T UserInitConfig::*field) {
    std::lock_guard lk(mu_);
    return cfg_.*field;
  }
  template <typename T, typename V>
  void Set(T UserInitConfig::*field, V&& value) {
    std::lock_guard lk(mu_);
    cfg_.*field = std::forward<V>(value);
  }

  std::mutex mu_;
  UserInitConfig cfg_;
  std::string confFile_;
  std::atomic<uint64_t> writes_{0};
  std::vector<std::string> readNotices_;
  common::ErrorFunc serviceReset_;
  std::function<bool()> isVpnConnected_;
  std::function<void()> dumpRouteAndDns_;
  std::function<void()> resetAllSvc_;
};

// The registry key and value the service stop reads.
inline constexpr const char* kSessionEnvKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr const char* kUninstallingValue = "CORVANTA_UNINSTALLING";
// CORVANTA_UNINSTALLING of the machine's environment; empty when missing.
std::string checkUninstallRegistry();

}  // namespace tcommon
