#include "talue/common/userconfig.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "talue/common/hooks.h"
#include "talue/common/upgrade.h"
#include "ueapp/common/alwaysconnected.h"
#include "ueapp/common/testtimers.h"
#include "ueapp/common/tpm/tpm.h"

namespace tcommon {

namespace fs = std::filesystem;

namespace {

// Reads one key into `out` when present with a fitting type; a key of the
// wrong type is skipped and the others are still read.
template <typename T>
void Take(const base::Json& j, std::string_view key, T& out) {
  T v = out;
  if (base::ReadKey(j, key, v)) out = v;
}

}  // namespace

UserConfig::UserConfig(std::string confFile) : confFile_(std::move(confFile)) {}

void UserConfig::SetConfFile(const std::string& path) {
  std::lock_guard lk(mu_);
  confFile_ = path;
}

std::string UserConfig::ConfFile() {
  std::lock_guard lk(mu_);
  return confFile_;
}

void UserConfig::Decode(const base::Json& j) {
  UserInitConfig& c = cfg_;
  Take(j, "workspace", c.Workspace);
  Take(j, "username", c.UserName);
  Take(j, "servername", c.DefaultServer);
  Take(j, "loglevel", c.LogLevel);
  Take(j, "logfile", c.LogFile);
  Take(j, "id", c.Supi);
  if (const base::Json* v = base::FindKey(j, "logger_config"); v && v->is_object()) {
    const base::Json* rot = base::FindKey(*v, "log_rotation_config");
    if (!rot || rot->is_null()) {
      logger::Info("logger_config without log_rotation_config: taking the log settings' defaults");
    } else if (auto lc = logger::LoggerConfig::FromSaved(*v)) {
      c.LoggerConfig = *lc;
    } else {
      logger::Errorf("logger_config skipped: {}", lc.error());
    }
  }
  Take(j, "user_disconnected", c.UserDisconnected);
  Take(j, "connected", c.Connected);
  Take(j, "ipv6", c.IPv6);
  Take(j, "always_on", c.AlwaysOn);
  Take(j, "always_connected", c.AlwaysConnected);
  Take(j, "enable_user_certs", c.EnableUserCerts);
  Take(j, "enable_auto_log_upload", c.EnableAutoLogUpload);
  Take(j, "reset_service", c.ResetService);
  Take(j, "last_connected_server", c.LastConnectedServer);
  Take(j, "auto_upload_log_status", c.AutoUploadLogStatus);
  Take(j, "EnableIkeExtSvc", c.EnableIkeExtSvc);
  Take(j, "uninstallcode", c.UnInstallCode);
  Take(j, "enable_hrot", c.EnableHROT);
  Take(j, "allow_lan_traffic", c.AllowLanTraffic);
  Take(j, "devposurl", c.DevPosUrl);
  if (const base::Json* v = base::FindKey(j, "tpm_config"); v && v->is_object()) {
    auto t = std::shared_ptr<tpm::TpmConfig>(tpm::newTpmConfig().release());
    if (auto st = base::ReadInto(*v, *t); st)
      c.TpmRead = t;
    else
      logger::Errorf("tpm_config skipped: {}", st.error());
  }
  Take(j, "tun_mtu", c.TunMTU);
  if (const base::Json* v = base::FindKey(j, "speed_lat_test_config"); v && v->is_object()) {
    auto t = std::make_shared<common::SpeedLatTestConfig>();
    if (auto st = base::ReadInto(*v, *t); st)
      c.SpeedLatTestConfig = t;
    else
      logger::Errorf("speed_lat_test_config skipped: {}", st.error());
  }
  if (const base::Json* v = base::FindKey(j, "upgrade_config"); v && v->is_object())
    c.UpgradeConfig = UpgradeConfig::FromJson(*v);
  if (const base::Json* v = base::FindKey(j, "always_connected_config"); v && v->is_object()) {
    auto a = std::make_shared<common::AlwaysConnectedConfig>();
    if (auto st = base::ReadInto(*v, *a); st)
      c.AlwaysConnectedConfig = a;
    else
      logger::Errorf("always_connected_config skipped: {}", st.error());
  }
}

base::Json UserConfig::EncodeLocked() {
  const UserInitConfig& c = cfg_;
  base::Json j = base::Json::object();
  j["workspace"] = c.Workspace;
  j["username"] = c.UserName;
  j["servername"] = c.DefaultServer;
  j["loglevel"] = c.LogLevel;
  j["logfile"] = c.LogFile;
  j["id"] = c.Supi;
  if (c.LoggerConfig) j["logger_config"] = c.LoggerConfig->ToJson();
  j["user_disconnected"] = c.UserDisconnected;
  j["connected"] = c.Connected;
  j["ipv6"] = c.IPv6;
  j["always_on"] = c.AlwaysOn;
  j["always_connected"] = c.AlwaysConnected;
  j["enable_user_certs"] = c.EnableUserCerts;
  j["enable_auto_log_upload"] = c.EnableAutoLogUpload;
  j["reset_service"] = c.ResetService;
  j["last_connected_server"] = c.LastConnectedServer;
  j["auto_upload_log_status"] = c.AutoUploadLogStatus;
  j["EnableIkeExtSvc"] = c.EnableIkeExtSvc;
  j["uninstallcode"] = 0;  // the passcode never reaches the disk
  j["enable_hrot"] = c.EnableHROT;
  j["allow_lan_traffic"] = c.AllowLanTraffic;
  j["devposurl"] = c.DevPosUrl;
  if (c.TpmInUse || c.TpmRead) {
    std::lock_guard tl(tpm::TpmLock());
    base::Json t;
    tpm::to_json(t, c.TpmInUse ? *c.TpmInUse : *c.TpmRead);
    j["tpm_config"] = t;
  }
  j["tun_mtu"] = c.TunMTU;
  if (c.SpeedLatTestConfig)
    j["speed_lat_test_config"] = *c.SpeedLatTestConfig;
  else
    j["speed_lat_test_config"] = nullptr;
  if (c.UpgradeConfig) j["upgrade_config"] = c.UpgradeConfig->ToJson();
  if (c.AlwaysConnectedConfig) j["always_connected_config"] = *c.AlwaysConnectedConfig;
  return j;
}

std::string UserConfig::Encode() {
  std::lock_guard lk(mu_);
  return EncodeLocked().dump();
}

base::Status UserConfig::ReadConfig() {
  base::Status result = base::Ok();
  utils::Guarded(true, [&] {
    const std::string path = ConfFile();
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    auto opened = platform::OpenFd(path, platform::OpenMode::ReadWrite, 0600);
    if (!opened) {
      auto err = base::Errorf("open {}: {}", path, opened.error());
      logger::Errorf("READCOnfig Open fail md {}", err);
      result = base::Fail(err);
      return;
    }
    const int fd = *opened;
    logger::Infof("Opened {}", path);
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    logger::Info("READCOnfig md");
    auto j = base::ParseJson(text);
    if (!j || !j->is_object()) {
      if (!text.empty()) {
        // Kept beside, so the defaults that replace it lose nothing silently.
        auto st = platform::WriteFileAtomic(path + ".bad", text, 0600);
        logger::Errorf("Configuration file {} does not decode; kept as {}.bad ({})", path, path,
                       st ? "saved" : st.error().Text());
      }
      return;
    }
    std::lock_guard lk(mu_);
    Decode(*j);
  });
  return result;
}

base::Status UserConfig::updateConfig() {
  base::Status result = base::Ok();
  utils::Guarded(true, [&] {
    std::lock_guard lk(mu_);
    cfg_.AlwaysConnected = alWaysConnected.load();
    logger::Infof("TOPS AlwaysConnected = {} ", cfg_.AlwaysConnected);
    std::string text;
    try {
      text = EncodeLocked().dump();
    } catch (const std::exception& e) {
      auto err = base::Errorf("Failed to updateConfig ERROR: {}", e.what());
      logger::Error(err.Text());
      result = base::Fail(err);
      return;
    }
    ++writes_;
    if (auto st = platform::WriteFileAtomic(confFile_, text, 0600); !st) {
      auto err = base::Errorf("Failed to write to config ERROR: {}", st.error());
      logger::Error(err.Text());
      result = base::Fail(err);
    }
  });
  return result;
}

void UserConfig::SetServiceResetFunc(common::ErrorFunc f) {
  std::lock_guard lk(mu_);
  serviceReset_ = std::move(f);
}
void UserConfig::SetIsVpnConnectedFunc(std::function<bool()> f) {
  std::lock_guard lk(mu_);
  isVpnConnected_ = std::move(f);
}
void UserConfig::SetDumpRouteAndDnsFunc(std::function<void()> f) {
  std::lock_guard lk(mu_);
  dumpRouteAndDns_ = std::move(f);
}
void UserConfig::SetResetAllSvcFunc(std::function<void()> f) {
  std::lock_guard lk(mu_);
  resetAllSvc_ = std::move(f);
}

void UserConfig::CheckResetService() {
  utils::Guarded(true, [&] {
    std::function<void()> reset;
    {
      std::lock_guard lk(mu_);
      if (!cfg_.ResetService) {
        logger::Info("Reset Client services not enabled in Tops !! ");
        return;
      }
      logger::Error("Reset Client services enabled in Tops !! Resetting both services");
      cfg_.UserDisconnected = false;
      cfg_.Connected = true;
      reset = resetAllSvc_;
    }
    (void)updateConfig();
    if (reset) reset();
  });
}

base::Status UserConfig::handleLogUpload() {
  utils::Guarded(true, [&] {
    std::function<void()> dump;
    {
      std::lock_guard lk(mu_);
      dump = dumpRouteAndDns_;
    }
    if (dump) dump();
    {
      std::lock_guard lk(mu_);
      cfg_.AutoUploadLogStatus = true;
    }
    (void)updateConfig();
  });
  return base::Ok();
}

bool UserConfig::AddTrustPathRoutesStatus() { return false; }

std::string UserConfig::CurrentSupi() {
  std::lock_guard lk(mu_);
  return cfg_.Supi;
}

std::string UserConfig::CurrentWorkspace() {
  std::lock_guard lk(mu_);
  return cfg_.Workspace;
}

std::shared_ptr<common::AlwaysConnectedConfig> UserConfig::GetAlwaysConnectedConfig() {
  std::lock_guard lk(mu_);
  return cfg_.AlwaysConnectedConfig;
}

std::string UserConfig::GetTalvoServer() {
  std::lock_guard lk(mu_);
  return cfg_.DefaultServer;
}

common::ErrorFunc UserConfig::GetLogUploaderFunc() {
  return [this] { return handleLogUpload(); };
}

std::string UserConfig::GetServiceName() { return ServiceName.Get(); }

common::ErrorFunc UserConfig::GetServiceResetFunc() {
  std::lock_guard lk(mu_);
  return serviceReset_;
}

std::shared_ptr<common::SpeedLatTestConfig> UserConfig::GetSpeedLatTestConfig() {
  std::lock_guard lk(mu_);
  return cfg_.SpeedLatTestConfig;
}

uint32_t UserConfig::GetTunMtu() {
  std::lock_guard lk(mu_);
  return cfg_.TunMTU;
}

std::string UserConfig::GetUsername() {
  std::lock_guard lk(mu_);
  return cfg_.UserName;
}

void UserConfig::HandleAlwaysConnectedFlag(bool flag) {
  utils::Guarded(true, [&] {
    std::shared_ptr<common::AlwaysConnectedConfig> acc;
    {
      std::lock_guard lk(mu_);
      acc = cfg_.AlwaysConnectedConfig;
    }
    if (acc)
      acc->HandleAlwaysConnectedFlag(flag);
    else
      logger::Errorf("HandleAlwaysConnectedFlag({}): no always-connected settings yet", flag);
  });
}

void UserConfig::HandleResetServiceFlag(bool flag) {
  std::lock_guard lk(mu_);
  cfg_.ResetService = flag;
}

bool UserConfig::IsAllowLanTraffic() {
  std::lock_guard lk(mu_);
  return cfg_.AllowLanTraffic;
}

bool UserConfig::IsVPNConnected() {
  std::function<bool()> f;
  {
    std::lock_guard lk(mu_);
    f = isVpnConnected_;
  }
  return f ? f() : false;
}

std::string UserConfig::LastRecentConnectedServer() {
  std::lock_guard lk(mu_);
  return cfg_.LastConnectedServer;
}

void UserConfig::SetAlwaysConnectedConfig(std::shared_ptr<common::AlwaysConnectedConfig> settings) {
  std::lock_guard lk(mu_);
  cfg_.AlwaysConnectedConfig = std::move(settings);
}

void UserConfig::SetTalvoServer(const std::string& server) {
  utils::Guarded(true, [&] {
    {
      std::lock_guard lk(mu_);
      cfg_.DefaultServer = server;
    }
    (void)updateConfig();
  });
}

void UserConfig::SetSpeedLatTestConfig(std::shared_ptr<common::SpeedLatTestConfig> settings) {
  std::lock_guard lk(mu_);
  cfg_.SpeedLatTestConfig = std::move(settings);
}

void UserConfig::SetTunMtu(uint32_t mtu) {
  std::lock_guard lk(mu_);
  cfg_.TunMTU = mtu;
}

void UserConfig::UpdateAllowLanTraffic(bool flag) {
  std::lock_guard lk(mu_);
  cfg_.AllowLanTraffic = flag;
}

void UserConfig::UpdateAutoUploadLogStatus(bool flag) {
  std::lock_guard lk(mu_);
  cfg_.AutoUploadLogStatus = flag;
}

base::Status UserConfig::UpdateConfig() { return updateConfig(); }

void UserConfig::UpdateDevPosUrl(const std::string& url) {
  std::lock_guard lk(mu_);
  cfg_.DevPosUrl = url;
}

void UserConfig::UpdateHrotFlag(bool flag) {
  std::lock_guard lk(mu_);
  cfg_.EnableHROT = flag;
}

void UserConfig::UpdateIkeServiceFlag(bool flag) {
  std::lock_guard lk(mu_);
  cfg_.EnableIkeExtSvc = flag;
}

void UserConfig::UpdateUninstallCode(uint32_t code) {
  std::lock_guard lk(mu_);
  cfg_.UnInstallCode = code;
}

std::string checkUninstallRegistry() {
  std::string value;
  utils::Guarded(true, [&] {
    if (!platform::registry::KeyExists(kSessionEnvKey))
      logger::Errorf("regErr ={}", "The system cannot find the file specified.");
    auto v = platform::registry::GetString(kSessionEnvKey, kUninstallingValue);
    if (!v)
      logger::Errorf("RegGetValErr = {}", v.error());
    else
      value = *v;
    logger::Errorf("UnInstall => [{}]", value);
  });
  return value;
}

}  // namespace tcommon
