#include "talue/service/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "common/base/base64.h"
#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/short_task.h"
#include "common/utils/duration.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "talue/common/events.h"
#include "talue/service/lifecycle.h"
#include "ueapp/app/certs.h"
#include "ueapp/app/config.h"
#include "ueapp/app/server.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"

namespace talue {

std::atomic<bool> isBusy{false};

namespace {

namespace fs = std::filesystem;

std::mutex g_mu;
std::string g_token;
std::map<std::string, ActionBody> g_bodies;
std::map<std::string, LoopBody> g_loopBodies;
std::map<std::string, StatusBody> g_statusBodies;
std::function<std::string()> g_connStatus;

// A required field that is missing or of another type stops the handling.
struct FieldError {
  std::string text;
};

const base::Json* Field(const base::Json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string RequiredText(const base::Json& req, const char* key) {
  const base::Json* v = Field(req, key);
  if (!v) throw FieldError{fmt::format("{} not found in request", key)};
  if (!v->is_string()) throw FieldError{fmt::format("Failed to decode {} ", key)};
  return v->get<std::string>();
}

bool RequiredBool(const base::Json& req, const char* key) {
  const base::Json* v = Field(req, key);
  if (!v) throw FieldError{fmt::format("{} not found in request", key)};
  if (!v->is_boolean()) throw FieldError{fmt::format("Failed to decode {} ", key)};
  return v->get<bool>();
}

double RequiredNumber(const base::Json& req, const char* key) {
  const base::Json* v = Field(req, key);
  if (!v) throw FieldError{fmt::format("{} not found in request", key)};
  if (!v->is_number()) throw FieldError{fmt::format("Failed to decode {} ", key)};
  return v->get<double>();
}

std::optional<bool> OptionalBool(const base::Json& req, const char* key) {
  const base::Json* v = Field(req, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A request's number with its fraction cut off, held to the range of T: a
// value beyond it is the nearest end, never an undefined conversion.
template <typename T>
T Truncated(double v) {
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Runs `f` on the UE configuration under its lock; without the UE
// application nothing is done.
template <typename F>
void WithUeConfig(F f) {
  auto srv = app::server.Get();
  if (!srv || !srv->UeConfig) {
    logger::Error("UE configuration is not initialised");
    return;
  }
  std::lock_guard l(srv->UeConfig->lock);
  f(*srv->UeConfig);
}

std::string LevelTitle(uint32_t level) {
  switch (level) {
    case 0: return "Panic";
    case 1: return "Fatal";
    case 2: return "Error";
    case 3: return "Warning";
    case 4: return "Info";
    case 5: return "Debug";
    case 6: return "Trace";
  }
  return "Unknown";
}

base::Status Body(const std::string& action, const base::Json& req) {
  ActionBody b;
  StatusBody sb;
  {
    std::lock_guard lk(g_mu);
    if (auto it = g_statusBodies.find(action); it != g_statusBodies.end()) sb = it->second;
    if (auto it = g_bodies.find(action); it != g_bodies.end()) b = it->second;
  }
  if (sb) return sb(req);
  if (b)
    b(req);
  else
    logger::Errorf("{}: not available in this build", action);
  return base::Ok();
}

// Runs an action's body for a caller that has no one to answer: its failure
// goes to the log.
void RunLogged(const std::string& action, const base::Json& req) {
  if (auto st = Body(action, req); !st) logger::Errorf("{}: ERROR: {}", action, st.error());
}

void Task(const std::string& action, const base::Json& req) {
  utils::GoGuarded([action, req] { RunLogged(action, req); });
}

// A task that ends soon (a status to gather and send): on the shared workers.
void ShortTask(const std::string& action, const base::Json& req) {
  utils::GoShort([action, req] { RunLogged(action, req); });
}

// The workspace of a user name: after its first at sign, up to the next
// full stop or at sign.
std::string WorkspaceOf(const std::string& username) {
  auto at = username.find('@');
  if (at == std::string::npos) throw FieldError{"Failed to decode username "};
  std::string rest = username.substr(at + 1);
  return rest.substr(0, rest.find_first_of(".@"));
}

base::Status Write() { return GetUserConfig()->updateConfig(); }

void doLogCleanupSetting(const base::Json& req) {
  auto lc = logger::GetLoggerConfigInstance();
  bool ok = true;
  [&] {
    if (const base::Json* v = Field(req, "num")) {
      if (!v->is_number()) return void(ok = false);
      lc->WithMaxNumOfLogFiles(Truncated<int>(v->get<double>()));
    }
    if (const base::Json* v = Field(req, "age"); v && v->is_string()) {
      auto d = utils::ToDuration(v->get<std::string>());
      if (!d) return void(ok = false);
      lc->WithLogCleanupOlderThan(*d);
    }
    if (const base::Json* v = Field(req, "duration")) {
      if (!v->is_string()) return void(ok = false);
      std::string s = v->get<std::string>();
      if (s == "daily")
        lc->WithDailyLogCleanup();
      else if (s == "hourly")
        lc->WithHourlyLogCleanup();
      else if (s == "minute")
        lc->WithEveryMinuteLogCleanup();
      else if (s == "weekly")
        lc->WithWeeklyLogCleanup();
      else {
        auto d = utils::ToDuration(s);
        if (!d) return void(ok = false);
        lc->WithLogCleanupDuration(*d);
      }
    }
    if (const base::Json* v = Field(req, "enable")) {
      if (!v->is_boolean()) return void(ok = false);
      lc->WithLogCleanup(v->get<bool>());
      lc->Init();
    }
  }();
  tcommon::sendReply(ok ? "Done" : "Failed", 200);
}

void doLogRotationSetting(const base::Json& req) {
  auto lc = logger::GetLoggerConfigInstance();
  bool ok = true;
  [&] {
    if (const base::Json* v = Field(req, "size")) {
      if (!v->is_number()) return void(ok = false);
      lc->WithLogRotationSize(Truncated<int64_t>(v->get<double>()));
    }
    if (const base::Json* v = Field(req, "duration")) {
      if (!v->is_string()) return void(ok = false);
      auto d = utils::ToDuration(v->get<std::string>());
      if (!d) return void(ok = false);
      lc->WithLogRotationDuration(*d);
    }
    if (const base::Json* v = Field(req, "enable")) {
      if (!v->is_boolean()) return void(ok = false);
      lc->WithLogRotate(v->get<bool>());
      lc->Init();
    }
  }();
  tcommon::sendReply(ok ? "Done" : "Failed", 200);
}

// Production or staging base of the client service; user data never moves
// to plain HTTP.
void ConfigServerEnv(bool prod) {
  if (prod) {
    common::TalClServer.Set(common::TalClProdServer.Get());
    return;
  }
  std::string staging = common::TalClStagingServer.Get();
  if (staging.rfind("https://", 0) != 0) {
    logger::Errorf("ConfigEnv: staging base {} is not HTTPS; the client service stays at {}", staging,
                   common::TalClServer.Get());
    return;
  }
  common::TalClServer.Set(staging);
}

using Result = base::Result<std::optional<std::string>>;
using Handler = std::function<Result(const base::Json&)>;

std::optional<std::string> Text(std::string s) { return std::optional<std::string>(std::move(s)); }

const std::map<std::string, Handler>& Table() {
  static const std::map<std::string, Handler> table = {
      {"Init",
       [](const base::Json& req) -> Result {
         std::string version = RequiredText(req, "appversion");
         logger::Info("Init ue");
         common::Version.Set(version);
         auto cfg = GetUserConfig();
         bool ike = cfg->With([](auto& c) { return c.EnableIkeExtSvc; });
         logger::Infof("Received app version: {}, time: {},EnableIkeExtSvc = {}", version,
                       base::FormatGoTime(base::Now()), ike);
         base::IgnoreError(Write(), "updateConfig logs its own failure; the record in memory stays right");
         base::Json data = cfg->With([](auto& c) {
           base::Json d = base::Json::object();
           d["always_on"] = c.AlwaysOn;
           d["private_cert"] = c.EnableUserCerts;
           d["tpm"] = c.TpmInUse ? c.TpmInUse->Enabled : (c.TpmRead ? c.TpmRead->Enabled : false);
           d["enableHROT"] = c.EnableHROT;
           d["ikeService"] = c.EnableIkeExtSvc;
           d["unInstallCode"] = 0;  // the passcode is not relayed
           d["always_connected"] = c.AlwaysConnected;
           return d;
         });
         tcommon::prepareJson(tcommon::EventObject("UeInitSuccess", "", "", 200, data));
         return Text("Init in progress");
       }},
      {"Config",
       [](const base::Json& req) -> Result {
         logger::Error("Config");
         std::string username = RequiredText(req, "username");
         std::string server = RequiredText(req, "server");
         std::string supi = RequiredText(req, "supi");
         if (getConnStatus() == "SessionConnected") {
           logger::Info("Vpn in Connected State,Do not update config");
           return Text("Config Update in progress");
         }
         std::string ws = WorkspaceOf(username);
         logger::Infof("username = {}, server = {}, supi = {}, workspace = {}", username, server, supi, ws);
         base::Json args = {{"workspace", ws}, {"supi", supi}, {"username", username}, {"server", server}};
         utils::GoShort([args] {
           // Config of the session control; a record that could not be
           // stored is a failure, never "ConfigUpdated".
           if (auto st = Body("Config", args); !st) {
             logger::Errorf("Config: {}", st.error());
             tcommon::prepareJson(
                 tcommon::EventObject("ConfigUpdateFailed", "", st.error().Text(), 400, base::Json::object()));
             return;
           }
           tcommon::sendReply("ConfigUpdated", 200);
         });
         return Text("Config Update in progress");
       }},
      {"LogMsg",
       [](const base::Json& req) -> Result {
         logger::Error(RequiredText(req, "msg"));
         return Text("");
       }},
      {"Logout",
       [](const base::Json& req) -> Result {
         logger::Error("Logout");
         Task("Logout", req);
         return Text("Logout in Progress");
       }},
      {"Cleanup",
       [](const base::Json& req) -> Result {
         logger::Error("Cleanup");
         Task("Cleanup", req);
         return Text("Cleanup in Progress");
       }},
      {"Connect",
       [](const base::Json& req) -> Result {
         Task("Connect", req);
         return Text("Connection In Progress");
       }},
      {"GetSupi",
       [](const base::Json&) -> Result {
         logger::Error("GetSupi");
         std::string supi;
         WithUeConfig([&](app::UEConfig& c) { supi = c.Supi; });
         return Text(supi);
       }},
      {"AlwaysOn",
       [](const base::Json& req) -> Result {
         auto on = OptionalBool(req, "always_on");
         auto cfg = GetUserConfig();
         if (on) {
           cfg->With([&](auto& c) { c.AlwaysOn = *on; });
           bool ok = static_cast<bool>(Write());
           tcommon::sendReply(ok ? "AlwaysOnSuccess" : "AlwaysOnFailed", ok ? 200 : 400);
         } else {
           logger::Error("Failed to parse always_on into bool");
         }
         logger::Debugf("UserConfig.AlwaysOn =[{}] on =[{}]", cfg->With([](auto& c) { return c.AlwaysOn; }),
                        on ? base::GoBool(*on) : "false");
         return Text("AlwaysOn In Progress");
       }},
      {"CheckCli",
       [](const base::Json& req) -> Result {
         const base::Json* port = Field(req, "port");
         if (port && port->is_number()) {
           logger::Info("Checking if CLI is already running");
           logger::Info("Add Windows specific to kill CLI");
           return Text("true");
         }
         return Text("false");
       }},
      {"GetStatus",
       [](const base::Json& req) -> Result {
         logger::Info("GetStatus");
         ShortTask("GetStatus", req);
         return Text("GetStatus in progress");
       }},
      {"GetUserId",
       [](const base::Json&) -> Result {
         logger::Error("GetUserId");
         return Text(GetUserConfig()->GetUsername());
       }},
      {"LogConfig",
       [](const base::Json& req) -> Result {
         logger::Error("LogConfig");
         double level = RequiredNumber(req, "loglevel");  // checked before the task starts
         utils::GoShort([level] {
           auto l = static_cast<uint32_t>(Truncated<int64_t>(level));
           logger::SetLevel(l);
           if (auto lc = logger::GetLoggerConfigInstance()) lc->WithLogLevel(l);
           GetUserConfig()->With([&](auto& c) { c.LogLevel = static_cast<int64_t>(l); });
           base::IgnoreError(Write(), "updateConfig logs its own failure; the record in memory stays right");
           tcommon::sendReply("ConfigUpdated", 200);
         });
         return Text("Log Config Update in progress");
       }},
      {"ConfigEnv",
       [](const base::Json& req) -> Result {
         logger::Errorf("{}", tcommon::RedactForLog(req));
         if (auto prod = OptionalBool(req, "prod"))
           ConfigServerEnv(*prod);
         else
           logger::Error("Failed to convert prod key to bool");
         return Text("Env Update In Progress");
       }},
      {"GetConfig",
       [](const base::Json&) -> Result {
         base::Json j = common::remoteConfig.Get();
         return Text(j.dump());
       }},
      {"GetVersion", [](const base::Json&) -> Result { return Text(common::Version.Get()); }},
      // Rows whose work other parts register as loop bodies; without one
      // they answer as the table says and do nothing.
      {"EnableTpm", [](const base::Json&) -> Result { return std::optional<std::string>(); }},
      {"VerifyUser", [](const base::Json&) -> Result { return std::optional<std::string>(); }},
      {"StartSpeedtest",
       [](const base::Json&) -> Result {
         logger::Error("StartSpeedtest");
         return Text("Speed Test Started");
       }},
      {"CreateCert",
       [](const base::Json& req) -> Result {
         logger::Error("CreateCert");
         std::string id = RequiredText(req, "id");
         bool prod = RequiredBool(req, "isProd");
         logger::Errorf("id = {}", id);
         logger::Errorf("isProd = {}", prod);
         utils::GoGuarded([id, prod] { handleCreateCertCmd(id, prod); });
         return Text("CreateCert in progress");
       }},
      {"Disconnect",
       [](const base::Json& req) -> Result {
         logger::Error("Disconnect Received from UI");
         auto cfg = GetUserConfig();
         if (cfg->With([](auto& c) { return c.AlwaysConnected; })) {
           logger::Error("User has Enabled AlwaysConnected !! Unable to stop it");
           return Text("Disconnection In Progress");
         }
         cfg->With([](auto& c) { c.UserDisconnected = true; });
         base::IgnoreError(Write(), "updateConfig logs its own failure; the record in memory stays right");
         Task("Disconnect", req);
         return Text("Disconnection In Progress");
       }},
      {"GetLogLevel", [](const base::Json&) -> Result { return Text(LevelTitle(logger::GetLevel())); }},
      {"SplitTunnel",
       [](const base::Json& req) -> Result {
         const base::Json* m = Field(req, "method");
         if (!m)
           logger::Error("No method field found in param");
         else if (!m->is_string())
           logger::Error("Failed to typecast method to string");
         else {
           std::string method = m->get<std::string>();
           if (method == "add" || method == "get" || method == "delete" || method == "update")
             RunLogged("SplitTunnel." + method, req);
         }
         base::IgnoreError(Write(), "updateConfig logs its own failure; the record in memory stays right");
         return Text("");
       }},
      {"EnableIkeSvc",
       [](const base::Json& req) -> Result {
         bool on = RequiredBool(req, "enable_ike");
         logger::Errorf("EnableIkeExtSvc:={}", on);
         GetUserConfig()->UpdateIkeServiceFlag(on);
         base::IgnoreError(Write(), "updateConfig logs its own failure; the record in memory stays right");
         if (!on) return Text("EnableIkeSvc in Progress");
         if (GetUserConfig()->IsVPNConnected()) {
           logger::Error("Vpn is in Connected starte, will IKEEXT service after disconnect");
           return Text("EnableIkeSvc in Progress");
         }
         logger::Error("Enabling IKEEXT service");
         RunLogged("StartIKEEXTSvc", req);
         return Text("EnableIkeSvc in Progress");
       }},
      {"GetWorkspace",
       [](const base::Json&) -> Result {
         logger::Error("GetWorkspace");
         return Text(GetUserConfig()->CurrentWorkspace());
       }},
      {"ResetService",
       [](const base::Json& req) -> Result {
         logger::Info("ResetService");
         Task("ResetService", req);
         return Text("ResetService in progress");
       }},
      {"GetServerName",
       [](const base::Json&) -> Result {
         logger::Error("ServerConfigured");
         return Text(GetUserConfig()->GetTalvoServer());
       }},
      {"StartPingTest",
       [](const base::Json& req) -> Result {
         logger::Error("StartPingTest");
         isBusy = true;
         Task("StartPingTest", req);
         return Text("Ping Test Started");
       }},
      {"GetConnStatus",
       [](const base::Json&) -> Result {
         logger::Error("GetConnStatus");
         return Text(getConnStatus());
       }},
      {"GetInitStatus",
       [](const base::Json&) -> Result {
         auto cfg = GetUserConfig();
         base::Json j = base::Json::object();
         j["conn_status"] = getConnStatus();
         j["log_level"] = LevelTitle(logger::GetLevel());
         j["server"] = cfg->GetTalvoServer();
         j["server_version"] = common::Version.Get();
         j["supi"] = cfg->CurrentSupi();
         j["user_id"] = cfg->GetUsername();
         j["workspace"] = cfg->CurrentWorkspace();
         return Text(j.dump());
       }},
      {"ShowLogSetting",
       [](const base::Json&) -> Result {
         auto s = logger::GetLoggerConfigInstance()->ToJSONSlice();
         if (!s) return base::Fail(s.error());
         return Text(*s);
       }},
      {"AlwaysConnected",
       [](const base::Json& req) -> Result {
         auto on = OptionalBool(req, "always_connected");
         auto cfg = GetUserConfig();
         if (on) {
           cfg->With([&](auto& c) { c.AlwaysConnected = *on; });
           bool ok = static_cast<bool>(Write());
           // The write keeps the client rules' flag: the reply says what was stored.
           bool stored = cfg->With([](auto& c) { return c.AlwaysConnected; });
           ok = ok && stored == *on;
           tcommon::sendReply(ok ? "AlwaysConnectedSuccess" : "AlwaysConnectedFailed", ok ? 200 : 400);
         } else {
           logger::Error("Failed to parse always_connected into bool");
         }
         logger::Debugf("UserConfig.AlwaysConnected =[{}] on =[{}]",
                        cfg->With([](auto& c) { return c.AlwaysConnected; }), on ? base::GoBool(*on) : "false");
         return Text("AlwaysConnected In Progress");
       }},
      {"EnableUserCerts",
       [](const base::Json& req) -> Result {
         auto on = OptionalBool(req, "enable");
         if (!on) {
           logger::Error("EnableUserCerts: Failed to parse enable into bool");
           return Text("");
         }
         if (!*on) logger::Errorf("EnableUserCert Received [{}]", *on);
         GetUserConfig()->With([](auto& c) { c.EnableUserCerts = true; });
         WithUeConfig([](app::UEConfig& c) { c.EnableUserCerts = true; });
         base::IgnoreError(Write(), "updateConfig logs its own failure; the record in memory stays right");
         return Text("");
       }},
      {"SpeedtestReport",
       [](const base::Json& req) -> Result {
         logger::Error("SpeedtestReport");
         Task("SpeedtestReport", req);
         return Text("Preparing Speed Test Report");
       }},
      {"GetStatusForTray",
       [](const base::Json& req) -> Result {
         logger::Info("GetStatusForTray");
         ShortTask("GetStatusForTray", req);
         return Text("GetStatusForTray in progress");
       }},
      {"LogCleanupSetting",
       [](const base::Json& req) -> Result {
         utils::GoShort([req] { doLogCleanupSetting(req); });
         return Text("");
       }},
      {"LogRotationSetting",
       [](const base::Json& req) -> Result {
         utils::GoShort([req] { doLogRotationSetting(req); });
         return Text("");
       }},
      {"AutoUploadLogStatus",
       [](const base::Json& req) -> Result {
         auto on = OptionalBool(req, "upload_log");
         auto cfg = GetUserConfig();
         if (on) {
           if (*on) {
             cfg->UpdateAutoUploadLogStatus(false);
             logger::Error("AutoLogUpload Success !!!");
           } else {
             logger::Error("AutoLogUpload Failed !!!");
           }
           bool ok = static_cast<bool>(Write());
           tcommon::sendReply("AutoUploadLogStatus", ok ? 200 : 400);
         } else {
           logger::Error("Failed to parse upload_log into bool");
         }
         logger::Debugf("UserConfig.AutoUploadLogStatus =[{}] on =[{}]",
                        cfg->With([](auto& c) { return c.AutoUploadLogStatus; }), on ? base::GoBool(*on) : "false");
         return Text("AutoUploadLogStatus Set Completed");
       }},
      {"EnableAutoLogUpload",
       [](const base::Json& req) -> Result {
         auto on = OptionalBool(req, "enable");
         if (!on) {
           logger::Error("EnableAutoLogUpload: Failed to parse enable into bool");
           return Text("");
         }
         GetUserConfig()->With([&](auto& c) { c.EnableAutoLogUpload = *on; });
         WithUeConfig([&](app::UEConfig& c) { c.EnableAutoLogUpload = *on; });
         base::IgnoreError(Write(), "updateConfig logs its own failure; the record in memory stays right");
         return Text("");
       }},
      {"EnableSecondaryDNSPing",
       [](const base::Json& req) -> Result {
         logger::Error("Enable secondary DNS ping");
         if (!Field(req, "enable")) return base::Fail(base::Error::New("invalid parameter"));
         bool on = RequiredBool(req, "enable");
         WithUeConfig([&](app::UEConfig& c) { c.EnableSecondaryDNS = on; });
         return std::optional<std::string>();
       }},
      {"GetUserCertificate",
       [](const base::Json& req) -> Result {
         std::string supi, transId;
         try {
           supi = RequiredText(req, "supi");
           transId = RequiredText(req, "transId");
         } catch (const FieldError& e) {
           tcommon::sendReply("GetUserCertificateFailed", 400);
           return base::Fail(base::Error::New(e.text));
         }
         std::string user = supi.substr(0, supi.find('!'));
         auto at = supi.find('@');
         if (at == std::string::npos) throw FieldError{"Failed to decode supi "};
         std::string domain = supi.substr(at + 1);
         domain = domain.substr(0, domain.find('@'));
         std::string userPart = user.substr(0, user.find('@'));
         std::string username = userPart + "@" + domain;
         std::string ws = domain;
         std::string suffix = DomainSuffix();
         if (!suffix.empty() && ws.size() > suffix.size() &&
             ws.compare(ws.size() - suffix.size(), suffix.size(), suffix) == 0)
           ws.resize(ws.size() - suffix.size());
         base::Json args = {{"workspace", ws},
                            {"supi", supi},
                            {"username", username},
                            {"server", GetUserConfig()->GetTalvoServer()},
                            {"transId", transId}};
         RunLogged("Config", args);
         RunLogged("HandleCreateCertCmd", args);
         base::IgnoreError(Write(), "updateConfig logs its own failure; the record in memory stays right");
         return Text("");
       }},
  };
  return table;
}

// Counts a kind of refused request and tells the log at most once a second.
class RefusalCounter {
 public:
  // True when the caller should log now, with `*count` refusals since the
  // last line (this one included).
  bool Count(uint64_t* count) {
    std::lock_guard lk(mu_);
    ++n_;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return false;
    last_ = now;
    *count = std::exchange(n_, 0);
    return true;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
  uint64_t n_ = 0;
};

RefusalCounter g_unauthorized, g_unparsed;

void LogRefusal() {
  uint64_t n;
  if (g_unauthorized.Count(&n)) logger::Errorf("Unauthorized command requests refused: {}", n);
}

}  // namespace

void SetCommandToken(const std::string& token) {
  std::lock_guard lk(g_mu);
  g_token = token;
}

namespace {

// Why a kept token file is not used, or nullopt when it is: a regular file
// (not a link) of the service's own user (root in service), writable by no
// one else, holding 64 lower-case hexadecimal characters and an optional line
// end. The value goes to `token`.
std::optional<std::string> KeptTokenRefusal(platform::OpenedFile& f, std::string* token) {
  const auto& info = f.Info();
  if (info.uid != ::geteuid()) return fmt::format("owned by uid {}, not {}", info.uid, ::geteuid());
  if (info.mode & 022) return fmt::format("writable by group or others (mode {:04o})", info.mode & 07777);
  auto text = f.ReadAll(4096);
  if (!text) return text.error().Text();
  std::string t = *text;
  if (t.ends_with("\r\n"))
    t.resize(t.size() - 2);
  else if (t.ends_with("\n"))
    t.pop_back();
  if (t.size() != 64 || t.find_first_not_of("0123456789abcdef") != std::string::npos) return "malformed";
  *token = std::move(t);
  return std::nullopt;
}

std::string g_tokenDir;  // under g_mu

}  // namespace

base::Result<std::string> LoadOrCreateToken(const std::string& confDir) {
  const std::string path = confDir + "/cmd.token";
  std::string token;
  std::optional<std::string> refusal;
  if (auto lst = platform::StatFile(path, false); lst && lst->symlink) {
    refusal = "a symbolic link";
  } else if (auto f = platform::OpenedFile::Open(path); f) {
    refusal = KeptTokenRefusal(*f, &token);
  } else if (!f.error().Is(platform::ErrNotExist)) {
    refusal = f.error().Text();
  }
  if (token.empty()) {
    if (refusal) logger::Errorf("command token {} not used: {}; a new one is made", path, *refusal);
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return base::Failf("cannot make the command token");
    token = base::Hex(raw, sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    std::error_code ec;
    fs::create_directories(confDir, ec);
    // The rename puts a new file in place of whatever held the name (a link
    // is replaced, its target left alone).
    if (auto st = platform::WriteFileAtomic(path, token + "\n", 0600); !st) return base::Fail(st.error());
  }
  // At every start: owner root, the window users' group with 0640 when that
  // group exists, else root-only 0600; applied to the file that was read.
  auto f = platform::OpenedFile::Open(path);
  if (!f) return base::Failf("command token {}: {}", path, f.error());
  std::string groupName = platform::EnvVar("CORVANTA_UI_GROUP").value_or("");
  if (groupName.empty()) groupName = "corvanta";
  auto gid = platform::GroupId(groupName);
  base::Status applied = base::Failf("no group {}", groupName);
  if (gid) applied = f->SetOwnerMode(::geteuid(), *gid, 0640);
  if (!applied) {
    if (auto st = f->SetOwnerMode(::geteuid(), ::getegid(), 0600); !st)
      return base::Failf("command token {}: {}", path, st.error());
  }
  logger::Errorf("command token {}: mode {:04o}, group {}", path, f->Info().mode & 07777,
                 platform::GroupName(f->Info().gid));
  return token;
}

void SetCommandTokenDir(const std::string& confDir) {
  std::lock_guard lk(g_mu);
  g_tokenDir = confDir;
}

std::string EncodeResponse(bool ok, const std::optional<std::string>& message) {
  // Written directly: Base64 text needs no JSON escaping, so this is the
  // writer's own output {"status":"OK","message":"..."} without building a
  // document per answer.
  std::string out;
  out.reserve(40 + (message ? 4 * ((message->size() + 2) / 3) : 0));
  out += ok ? R"({"status":"OK","message":)" : R"({"status":"FAIL","message":)";
  if (message) {
    out += '"';
    if (!message->empty()) out += base::EncodeBase64(*message);
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

base::Result<std::optional<std::string>> handleUICommands(const base::Json& req) {
  base::Result<std::optional<std::string>> result = std::optional<std::string>();
  utils::Guarded(true, [&] {
    if (isBusy) {
      tcommon::sendBusy();
      result = std::optional<std::string>();
      return;
    }
    try {
      std::string action = RequiredText(req, "action");
      logger::Infof("action : {}", action);
      auto& table = Table();
      auto it = table.find(action);
      if (it == table.end()) {
        result = base::Fail(base::Error::New("Invalid Command"));
        return;
      }
      LoopBody body;
      {
        std::lock_guard lk(g_mu);
        if (auto lb = g_loopBodies.find(action); lb != g_loopBodies.end()) body = lb->second;
      }
      result = body ? body(req) : it->second(req);
    } catch (const FieldError& e) {
      logger::Errorf("{}", e.text);
      result = base::Fail(base::Error::New(e.text));
    }
  });
  return result;
}

std::string handleMessage(const std::string& text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) {
    // A flood of these must not flood the log: counted, one line a second.
    if (uint64_t n; g_unparsed.Count(&n)) {
      logger::Infof("Message Received : [{}]", text.substr(0, 256));
      logger::Errorf("UnMarshal err = {} (requests not parsed: {})",
                     parsed ? std::string("not an object") : parsed.error().Text(), n);
    }
    return EncodeResponse(false, std::string("Parsing Error"));
  }
  // The logged copy (secrets left out) is made only when the line is written.
  if (logger::IsEnabled(logger::InfoLevel))
    logger::Infof("Message Received : [{}]", tcommon::RedactForLog(*parsed));
  const base::Json* tok = Field(*parsed, "token");
  const std::string* given = tok && tok->is_string() ? &tok->get_ref<const std::string&>() : nullptr;
  auto matches = [given](const std::string& want) {
    return given && !want.empty() && given->size() == want.size() &&
           CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
  };
  // Compared in place under the lock: no copy of the token per request.
  bool authorized = false;
  std::string dir;
  {
    std::lock_guard lk(g_mu);
    if (!g_token.empty())
      authorized = matches(g_token);
    else
      dir = g_tokenDir;
  }
  if (!dir.empty()) {
    // No token could be written at start (a full disk): made at the first
    // request that finds it writable.
    if (auto made = LoadOrCreateToken(dir)) {
      std::lock_guard lk(g_mu);
      if (g_token.empty()) g_token = *made;
      authorized = matches(g_token);
    } else {
      logger::Errorf("command token: {}", made.error());
    }
  }
  if (!authorized) {
    LogRefusal();
    return EncodeResponse(false, std::string("Unauthorized"));
  }
  auto r = handleUICommands(*parsed);
  if (!r) return EncodeResponse(false, r.error().Text());
  if (*r) logger::Debugf("Reply: {}", **r);
  return EncodeResponse(true, *r);
}

void SizeCommandSocket(int sock) {
  if (auto r = platform::SetReceiveBuffer(sock, 32 << 20); !r)
    logger::Errorf("command socket receive buffer: {}", r.error());
}

void startReceving(int sock) {
  SizeCommandSocket(sock);
  utils::Guarded(true, [&] {
    char buf[1024];
    for (;;) {
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      ssize_t n = ::recvmsg(sock, &mh, MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EBADF || errno == ENOTSOCK) return;  // closed at stop
        logger::Errorf("Failed to read from UDP ERROR: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n == 0 && from.sin_family == 0) return;  // shut down at stop
      if (mh.msg_flags & MSG_TRUNC || n > static_cast<ssize_t>(sizeof buf)) {
        logger::Errorf("Failed to read from UDP ERROR: datagram of {} bytes is longer than {}", n, sizeof buf);
        continue;
      }
      if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;  // only local senders
      if (logger::IsEnabled(logger::InfoLevel)) {
        char addr[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        logger::Infof("UDP client : {}:{}", addr, ntohs(from.sin_port));
      }
      std::string answer = handleMessage(std::string(buf, static_cast<std::size_t>(n)));
      if (::sendto(sock, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0)
        logger::Errorf("Failed to write to UDP conn ERROR: {}", std::strerror(errno));
    }
  });
}

base::Status CreateCert(const std::string& transId, bool recreate, bool prod) {
  logger::Errorf("CreateCert called with id[{}]", transId);
  std::string supi;
  WithUeConfig([&](app::UEConfig& c) { supi = c.Supi; });
  return app::CreateCert(transId, supi, recreate, prod);
}

void handleCreateCertCmd(const std::string& transId, bool prod) {
  utils::Guarded(true, [&] {
    if (auto st = CreateCert(transId, false, prod); !st) {
      logger::Errorf("handleCreateCertCmd: ERROR: {}", st.error());
      tcommon::sendReply("GetUserCertificateFailed", 200);
      return;
    }
    tcommon::sendReply("GetUserCertificateSuccess", 200);
  });
}

void SetActionBody(const std::string& action, ActionBody body) {
  std::lock_guard lk(g_mu);
  g_bodies[action] = std::move(body);
}

void SetStatusBody(const std::string& action, StatusBody body) {
  std::lock_guard lk(g_mu);
  g_statusBodies[action] = std::move(body);
}

void SetLoopBody(const std::string& action, LoopBody body) {
  std::lock_guard lk(g_mu);
  g_loopBodies[action] = std::move(body);
}

void SetConnStatusFunc(std::function<std::string()> f) {
  std::lock_guard lk(g_mu);
  g_connStatus = std::move(f);
}

std::string getConnStatus() {
  std::function<std::string()> f;
  {
    std::lock_guard lk(g_mu);
    f = g_connStatus;
  }
  return f ? f() : "SessionDisconnected";
}

std::string DomainSuffix() { return platform::EnvVar("CORVANTA_DOMAIN_SUFFIX").value_or(".corvanta.cloud"); }

}  // namespace talue
