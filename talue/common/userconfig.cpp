/*
 * Holds the user configuration in memory and keeps it in one JSON file. ReadConfig parses the file
 * and hands it to Decode; updateConfig encodes the fields and replaces the file. Both directions
 * walk the single list in Fields, with Reader or Writer as the visitor whose overloads decide how
 * a type is handled. A value that does not fit costs only its own field. Methods that run a
 * registered callback or save the file release mu_ first, since updateConfig takes it itself.
 */
#include "talue/common/userconfig.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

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

// Marks a field kept in memory only: read from the file, written as 0.
struct MemoryOnlyTag {};
constexpr MemoryOnlyTag MemoryOnly{};
// Marks a settings record that is written as null while absent (the others
// are left out).
struct NullWhenAbsentTag {};
constexpr NullWhenAbsentTag NullWhenAbsent{};

// The stored fields with their keys, in the file's order; the reader and the
// writer walk this one list.
template <typename V, typename C>
void Fields(V& f, C& c) {
  // A field added to this list is both read and saved; one left out would be missing from the file
  // after the next write. The extra arguments pick the Reader or Writer overload.
  f("workspace", c.Workspace);
  f("username", c.UserName);
  f("servername", c.DefaultServer);
  f("loglevel", c.LogLevel);
  f("logfile", c.LogFile);
  f("id", c.Supi);
  f("logger_config", c.LoggerConfig);
  f("user_disconnected", c.UserDisconnected);
  f("connected", c.Connected);
  f("ipv6", c.IPv6);
  f("always_on", c.AlwaysOn);
  f("always_connected", c.AlwaysConnected);
  f("enable_user_certs", c.EnableUserCerts);
  f("enable_auto_log_upload", c.EnableAutoLogUpload);
  f("reset_service", c.ResetService);
  f("last_connected_server", c.LastConnectedServer);
  f("auto_upload_log_status", c.AutoUploadLogStatus);
  f("EnableIkeExtSvc", c.EnableIkeExtSvc);
  f("uninstallcode", c.UnInstallCode, MemoryOnly);  // the passcode never reaches the disk
  f("enable_hrot", c.EnableHROT);
  f("allow_lan_traffic", c.AllowLanTraffic);
  f("devposurl", c.DevPosUrl);
  f("tpm_config", c.TpmInUse, c.TpmRead);
  f("tun_mtu", c.TunMTU);
  f("speed_lat_test_config", c.SpeedLatTestConfig, NullWhenAbsent);
  f("upgrade_config", c.UpgradeConfig);
  f("always_connected_config", c.AlwaysConnectedConfig);
}

// Reads the keys the file has; a value that does not fit is skipped (a
// settings record with a log line) and the others are still read.
// The range of a numeric field beyond its type's; 0 is also taken where
// `zeroUnset` (the field is filled in later).
struct NumberRange {
  std::string_view key;
  int64_t lo, hi;
  bool zeroUnset;
};
constexpr NumberRange kNumberRanges[] = {
    {"loglevel", 0, 6, false},      // panic to trace
    {"tun_mtu", 576, 65535, true},  // 0: chosen by mtuInit
};

struct Reader {
  const base::Json& j;
  std::vector<std::string>& notices;

  template <typename T>
  void operator()(std::string_view key, T& v, MemoryOnlyTag = {}) {
    // bool counts as an integral type in C++, so it is excluded here and goes through Take.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
      Number(key, v);
    else
      Take(j, key, v);
  }

  // A whole number within the field's range; anything else is refused with a
  // notice and the field keeps its value.
  template <typename T>
  void Number(std::string_view key, T& v) {
    const base::Json* x = base::FindKey(j, key);
    if (!x || x->is_null()) return;
    // Bounds and value are compared in one signed floating type, so -5 for an unsigned field is
    // seen as below 0 and not wrapped to a large number.
    long double lo = static_cast<long double>(std::numeric_limits<T>::min());
    long double hi = static_cast<long double>(std::numeric_limits<T>::max());
    bool zeroUnset = false;
    for (const auto& r : kNumberRanges) {
      if (r.key != key) continue;
      // The table can only narrow the type's own limits. For tun_mtu that leaves 576 to 65535:
      // 1400 is taken, 500 is refused, and 0 passes through zeroUnset.
      lo = std::max(lo, static_cast<long double>(r.lo));
      hi = std::min(hi, static_cast<long double>(r.hi));
      zeroUnset = r.zeroUnset;
    }
    long double n = 0;
    bool whole = false;
    // Asked first because is_number_integer is also true for unsigned numbers, and values above
    // the int64 maximum would not survive get<int64_t>.
    if (x->is_number_unsigned()) {
      n = static_cast<long double>(x->get<uint64_t>());
      whole = true;
    } else if (x->is_number_integer()) {
      n = static_cast<long double>(x->get<int64_t>());
      whole = true;
    } else if (x->is_number_float()) {
      n = static_cast<long double>(x->get<double>());
      // A float is accepted if it has no fraction: 1500.0 is taken as 1500, while 1500.5 is
      // refused.
      whole = std::isfinite(static_cast<double>(n)) && std::trunc(n) == n;
    }
    // The range is checked before the cast, since converting a floating value that the target type
    // cannot hold is undefined.
    if (whole && ((n >= lo && n <= hi) || (zeroUnset && n == 0))) {
      v = static_cast<T>(n);
      return;
    }
    // Gathered instead of logged: ReadConfig logs the list after it has released mu_, and
    // LogReadNotices can log it again later.
    notices.push_back(
        fmt::format("Configuration field {} = {} is {}; {} kept", key, x->dump(),
                    whole ? fmt::format("out of its range {}..{}", static_cast<int64_t>(lo), static_cast<uint64_t>(hi))
                          : std::string("not a whole number"),
                    v));
  }
  // The present value stays if the key holds no object, if the rotation part is absent, or if
  // FromSaved fails; only a successful read replaces it.
  void operator()(std::string_view key, std::shared_ptr<logger::LoggerConfig>& v) {
    const base::Json* lc = base::FindKey(j, key);
    if (!lc || !lc->is_object()) return;
    const base::Json* rot = base::FindKey(*lc, "log_rotation_config");
    if (!rot || rot->is_null()) {
      logger::Info("logger_config without log_rotation_config: taking the log settings' defaults");
    } else if (auto read = logger::LoggerConfig::FromSaved(*lc)) {
      v = *read;
    } else {
      logger::Errorf("logger_config skipped: {}", read.error());
    }
  }
  // The TPM setting read from the file; the one in use is the process's own.
  void operator()(std::string_view key, tpm::TpmConfig*, std::shared_ptr<tpm::TpmConfig>& read) {
    Settings(key, read, [] { return std::shared_ptr<tpm::TpmConfig>(tpm::newTpmConfig().release()); });
  }
  // Chosen over the template below because a plain function wins an equal match. The upgrade
  // record guards private fields with a mutex and is rebuilt through FromJson; a value that is no
  // object leaves v alone.
  void operator()(std::string_view key, std::shared_ptr<UpgradeConfig>& v) {
    if (const base::Json* u = base::FindKey(j, key); u && u->is_object()) v = UpgradeConfig::FromJson(*u);
  }
  template <typename T>
  void operator()(std::string_view key, std::shared_ptr<T>& v, NullWhenAbsentTag = {}) {
    Settings(key, v, [] { return std::make_shared<T>(); });
  }

  // A settings record of another part, read whole or not at all.
  template <typename T, typename New>
  void Settings(std::string_view key, std::shared_ptr<T>& v, New make) {
    const base::Json* s = base::FindKey(j, key);
    if (!s || !s->is_object()) return;
    // Filled as a fresh object and put in place only on success, so a failure halfway leaves the
    // current settings untouched.
    auto read = make();
    if (auto st = base::ReadInto(*s, *read); st)
      v = read;
    else
      logger::Errorf("{} skipped: {}", key, st.error());
  }
};

// Writes every field under its key; a settings record that is absent is left
// out unless marked.
struct Writer {
  base::Json& j;

  template <typename T>
  void operator()(const char* key, const T& v) {
    j[key] = v;
  }
  void operator()(const char* key, const uint32_t&, MemoryOnlyTag) { j[key] = 0; }
  void operator()(const char* key, const std::shared_ptr<logger::LoggerConfig>& v) {
    if (v) j[key] = v->ToJson();
  }
  // The setting in use once it is loaded, before that the one read.
  void operator()(const char* key, tpm::TpmConfig* inUse, const std::shared_ptr<tpm::TpmConfig>& read) {
    if (!inUse && !read) return;
    // The record in use is shared with the rest of the process, so it is turned into JSON under
    // its own lock. The encoding caller already holds mu_, which fixes the order: code holding the
    // TPM lock must not call a method that takes mu_.
    std::lock_guard tl(tpm::TpmLock());
    base::Json t;
    tpm::to_json(t, inUse ? *inUse : *read);
    j[key] = t;
  }
  void operator()(const char* key, const std::shared_ptr<UpgradeConfig>& v) {
    // ToJson takes the upgrade record's own lock inside mu_, so that record must not hold its lock
    // when it asks for a configuration write.
    if (v) j[key] = v->ToJson();
  }
  template <typename T>
  void operator()(const char* key, const std::shared_ptr<T>& v) {
    if (v) j[key] = *v;
  }
  template <typename T>
  void operator()(const char* key, const std::shared_ptr<T>& v, NullWhenAbsentTag) {
    j[key] = v ? base::Json(*v) : base::Json(nullptr);
  }
};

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

// Expects mu_ to be held, as ReadConfig does. Absent keys leave their fields as they are, so
// decoding into a used object lays the file over the present values.
void UserConfig::Decode(const base::Json& j) {
  Reader r{j, readNotices_};
  Fields(r, cfg_);
}

void UserConfig::LogReadNotices() {
  std::vector<std::string> notices;
  {
    std::lock_guard lk(mu_);
    // Swapping empties the list, so this method logs a notice once; ReadConfig logs the same
    // notices but leaves them here.
    notices.swap(readNotices_);
  }
  for (const auto& n : notices) logger::Error(n);
}

base::Json UserConfig::EncodeLocked() {
  base::Json j = base::Json::object();
  Writer w{j};
  Fields(w, std::as_const(cfg_));
  return j;
}

std::string UserConfig::Encode() {
  std::lock_guard lk(mu_);
  return EncodeLocked().dump();
}

// Reports failure when the file cannot be opened. A text that does not decode still gives Ok, with
// the fields left as they were before the call.
base::Status UserConfig::ReadConfig() {
  base::Status result = base::Ok();
  utils::Guarded(true, [&] {
    const std::string path = ConfFile();
    std::error_code ec;
    // The error code is not looked at: if the directory is missing after this, the open below
    // fails and reports it.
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
    std::vector<std::string> notices;
    {
      std::lock_guard lk(mu_);
      readNotices_.clear();
      if (!j || !j->is_object()) {
        // An empty file has nothing worth keeping, so it gives neither a copy nor a notice.
        if (!text.empty()) {
          // Kept beside, so the defaults that replace it lose nothing silently.
          auto st = platform::WriteFileAtomic(path + ".bad", text, 0600);
          readNotices_.push_back(fmt::format("Configuration file {} does not decode; kept as {}.bad ({})", path, path,
                                             st ? "saved" : st.error().Text()));
        }
      } else {
        Decode(*j);
      }
      notices = readNotices_;
    }
    for (const auto& n : notices) logger::Error(n);
  });
  return result;
}

base::Status UserConfig::updateConfig() {
  base::Status result = base::Ok();
  utils::Guarded(true, [&] {
    // Held until the file is written, so two callers cannot put an older text over a newer one.
    std::lock_guard lk(mu_);
    // The process-wide flag is the source here: whatever was read from the file or set in cfg_ is
    // replaced by it on every write.
    cfg_.AlwaysConnected = alWaysConnected.load();
    logger::Infof("TOPS AlwaysConnected = {} ", cfg_.AlwaysConnected);
    std::string text;
    try {
      // dump can throw, for one on a text that is not valid UTF-8; returning from the handler
      // leaves the file and writes_ as they were.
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

// This and the three setters below may replace a callback at any time, so its users copy it under
// mu_ and call the copy.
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
      // A user's disconnect outlives the reset: the restarted service must
      // not connect again on its own.
      cfg_.Connected = !cfg_.UserDisconnected;
      reset = resetAllSvc_;
    }
    // Written before the reset runs, so that the Connected value just worked out is what a
    // restarted service finds in the file. Without a registered callback the change is still
    // saved.
    base::IgnoreError(updateConfig(), "updateConfig logs its own failure; the setting in memory holds");
    if (reset) reset();
  });
}

// Runs the dump first and only then marks the upload status and saves it. The result is Ok even if
// the write failed, as only the log reports that.
base::Status UserConfig::handleLogUpload() {
  utils::Guarded(true, [&] {
    std::function<void()> dump;
    {
      std::lock_guard lk(mu_);
      dump = dumpRouteAndDns_;
    }
    // Called with mu_ free, so the callback may use this object's methods without blocking itself.
    if (dump) dump();
    {
      std::lock_guard lk(mu_);
      cfg_.AutoUploadLogStatus = true;
    }
    base::IgnoreError(updateConfig(), "updateConfig logs its own failure; the setting in memory holds");
  });
  return base::Ok();
}

bool UserConfig::AddTrustPathRoutesStatus() { return false; }

std::string UserConfig::CurrentSupi() { return Get(&UserInitConfig::Supi); }

std::string UserConfig::CurrentWorkspace() { return Get(&UserInitConfig::Workspace); }

std::shared_ptr<common::AlwaysConnectedConfig> UserConfig::GetAlwaysConnectedConfig() {
  return Get(&UserInitConfig::AlwaysConnectedConfig);
}

std::string UserConfig::GetTalvoServer() { return Get(&UserInitConfig::DefaultServer); }

common::ErrorFunc UserConfig::GetLogUploaderFunc() {
  // The returned function keeps a plain this pointer, so it must not be called after the object is
  // gone.
  return [this] { return handleLogUpload(); };
}

std::string UserConfig::GetServiceName() { return ServiceName.Get(); }

common::ErrorFunc UserConfig::GetServiceResetFunc() {
  // Hands out a copy, which is empty until SetServiceResetFunc has stored one; test it before
  // calling it.
  std::lock_guard lk(mu_);
  return serviceReset_;
}

std::shared_ptr<common::SpeedLatTestConfig> UserConfig::GetSpeedLatTestConfig() {
  return Get(&UserInitConfig::SpeedLatTestConfig);
}

uint32_t UserConfig::GetTunMtu() { return Get(&UserInitConfig::TunMTU); }

std::string UserConfig::GetUsername() { return Get(&UserInitConfig::UserName); }

void UserConfig::HandleAlwaysConnectedFlag(bool flag) {
  utils::Guarded(true, [&] {
    std::shared_ptr<common::AlwaysConnectedConfig> acc;
    {
      std::lock_guard lk(mu_);
      // The copied pointer keeps the settings alive while the handler runs without mu_. Before any
      // are set, the flag is only logged and not remembered.
      acc = cfg_.AlwaysConnectedConfig;
    }
    if (acc)
      acc->HandleAlwaysConnectedFlag(flag);
    else
      logger::Errorf("HandleAlwaysConnectedFlag({}): no always-connected settings yet", flag);
  });
}

void UserConfig::HandleResetServiceFlag(bool flag) { Set(&UserInitConfig::ResetService, flag); }

bool UserConfig::IsAllowLanTraffic() { return Get(&UserInitConfig::AllowLanTraffic); }

bool UserConfig::IsVPNConnected() {
  std::function<bool()> f;
  {
    std::lock_guard lk(mu_);
    f = isVpnConnected_;
  }
  // Without a registered callback the answer is false, the same as for no connection.
  return f ? f() : false;
}

std::string UserConfig::LastRecentConnectedServer() { return Get(&UserInitConfig::LastConnectedServer); }

void UserConfig::SetAlwaysConnectedConfig(std::shared_ptr<common::AlwaysConnectedConfig> settings) {
  Set(&UserInitConfig::AlwaysConnectedConfig, std::move(settings));
}

void UserConfig::SetTalvoServer(const std::string& server) {
  utils::Guarded(true, [&] {
    {
      std::lock_guard lk(mu_);
      cfg_.DefaultServer = server;
    }
    // updateConfig takes mu_ itself, so the block above has to end the lock first.
    base::IgnoreError(updateConfig(), "updateConfig logs its own failure; the setting in memory holds");
  });
}

void UserConfig::SetSpeedLatTestConfig(std::shared_ptr<common::SpeedLatTestConfig> settings) {
  Set(&UserInitConfig::SpeedLatTestConfig, std::move(settings));
}

void UserConfig::SetTunMtu(uint32_t mtu) { Set(&UserInitConfig::TunMTU, mtu); }

void UserConfig::UpdateAllowLanTraffic(bool flag) { Set(&UserInitConfig::AllowLanTraffic, flag); }

void UserConfig::UpdateAutoUploadLogStatus(bool flag) { Set(&UserInitConfig::AutoUploadLogStatus, flag); }

base::Status UserConfig::UpdateConfig() { return updateConfig(); }

void UserConfig::UpdateDevPosUrl(const std::string& url) { Set(&UserInitConfig::DevPosUrl, url); }

void UserConfig::UpdateHrotFlag(bool flag) { Set(&UserInitConfig::EnableHROT, flag); }

void UserConfig::UpdateIkeServiceFlag(bool flag) { Set(&UserInitConfig::EnableIkeExtSvc, flag); }

void UserConfig::UpdateUninstallCode(uint32_t code) { Set(&UserInitConfig::UnInstallCode, code); }

std::string checkUninstallRegistry() {
  std::string value;
  utils::Guarded(true, [&] {
    // A missing key is logged but the read still goes ahead. A failure there leaves the text
    // empty, so the caller cannot tell a missing value from an empty one.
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
