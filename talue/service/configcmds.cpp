/*
 * Answers requests that read or change the configuration record from GetUserConfig, the UE
 * configuration and a few shared values in common. A typical setting handler parses one field,
 * changes the record through With, saves it with WriteRecord and returns a short text. Where the
 * outcome of the save matters to the client, it travels separately through sendReply as 200 or
 * 400, so the returned text alone doesn't tell whether the save worked. OnInit stores the app
 * version that OnGetVersion and OnGetInitStatus later read, so it has to run before them for that
 * version to show.
 */
#include "talue/service/configcmds.h"

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "talue/common/events.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "talue/service/logcmds.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"

namespace talue {

// Saves the record as it stands, so callers make their change through With first. The status
// converts to true on success, which is how handlers pick between 200 and 400.
base::Status WriteRecord() { return GetUserConfig()->updateConfig(); }

// The returned text only acknowledges the request; the settings themselves go out in the
// UeInitSuccess event. A failed write is ignored, so that event carries 200 either way.
Answer OnInit(const base::Json& req) {
  std::string version = RequiredText(req, "appversion");
  logger::Info("Init ue");
  common::Version.Set(version);
  auto cfg = GetUserConfig();
  bool ike = cfg->With([](auto& c) { return c.EnableIkeExtSvc; });
  logger::Infof("Received app version: {}, time: {},EnableIkeExtSvc = {}", version, base::FormatGoTime(base::Now()),
                ike);
  base::IgnoreError(WriteRecord(), "updateConfig logs its own failure; the record in memory stays right");
  // Read after WriteRecord on purpose: a write can put back the client rules' value for
  // AlwaysConnected, and the event should carry what the record then holds.
  base::Json data = cfg->With([](auto& c) {
    base::Json d = base::Json::object();
    d["always_on"] = c.AlwaysOn;
    d["private_cert"] = c.EnableUserCerts;
    // TpmInUse wins whenever it is set, even if disabled: with TpmInUse->Enabled false and
    // TpmRead->Enabled true the result is false. TpmRead counts only when TpmInUse is null, and
    // with neither the value is false.
    d["tpm"] = c.TpmInUse ? c.TpmInUse->Enabled : (c.TpmRead ? c.TpmRead->Enabled : false);
    d["enableHROT"] = c.EnableHROT;
    d["ikeService"] = c.EnableIkeExtSvc;
    d["unInstallCode"] = 0;  // the passcode is not relayed
    d["always_connected"] = c.AlwaysConnected;
    return d;
  });
  tcommon::prepareJson(tcommon::EventObject("UeInitSuccess", "", "", 200, data));
  return Text("Init in progress");
}

Answer OnGetSupi(const base::Json&) {
  logger::Error("GetSupi");
  std::string supi;
  WithUeConfig([&](app::UEConfig& c) { supi = c.Supi; });
  return Text(supi);
}

// A field that doesn't parse leaves the record alone and sends no reply, only a log line. If the
// save fails, the reply is 400 and nothing here rolls back the value set in memory.
Answer OnAlwaysOn(const base::Json& req) {
  auto on = OptionalBool(req, "always_on");
  auto cfg = GetUserConfig();
  if (on) {
    cfg->With([&](auto& c) { c.AlwaysOn = *on; });
    bool ok = static_cast<bool>(WriteRecord());
    tcommon::sendReply(ok ? "AlwaysOnSuccess" : "AlwaysOnFailed", ok ? 200 : 400);
  } else {
    logger::Error("Failed to parse always_on into bool");
  }
  // "false" is logged for on both when the client sent false and when the field didn't parse; the
  // error line above tells the two apart.
  logger::Debugf("UserConfig.AlwaysOn =[{}] on =[{}]", cfg->With([](auto& c) { return c.AlwaysOn; }),
                 on ? base::GoBool(*on) : "false");
  return Text("AlwaysOn In Progress");
}

Answer OnCheckCli(const base::Json& req) {
  const base::Json* port = Field(req, "port");
  if (port && port->is_number()) {
    logger::Info("Checking if CLI is already running");
    logger::Info("Add Windows specific to kill CLI");
    return Text("true");
  }
  return Text("false");
}

Answer OnGetUserId(const base::Json&) {
  logger::Error("GetUserId");
  return Text(GetUserConfig()->GetUsername());
}

void ConfigServerEnv(bool prod) {
  if (prod) {
    common::TalClServer.Set(common::TalClProdServer.Get());
    return;
  }
  std::string staging = common::TalClStagingServer.Get();
  // rfind with position 0 can match only at the very start, so this is a prefix test. It is
  // case-sensitive, and an empty base fails it too. On refusal TalClServer keeps its current
  // value.
  if (staging.rfind("https://", 0) != 0) {
    logger::Errorf("ConfigEnv: staging base {} is not HTTPS; the client service stays at {}", staging,
                   common::TalClServer.Get());
    return;
  }
  common::TalClServer.Set(staging);
}

Answer OnConfigEnv(const base::Json& req) {
  logger::Errorf("{}", tcommon::RedactForLog(req));
  // The condition tests whether a bool was parsed, not its value, so prod = false still reaches
  // ConfigServerEnv and selects staging.
  if (auto prod = OptionalBool(req, "prod"))
    ConfigServerEnv(*prod);
  else
    logger::Error("Failed to convert prod key to bool");
  return Text("Env Update In Progress");
}

Answer OnGetConfig(const base::Json&) {
  base::Json j = common::remoteConfig.Get();
  return Text(j.dump());
}

Answer OnGetVersion(const base::Json&) { return Text(common::Version.Get()); }

Answer OnGetWorkspace(const base::Json&) {
  logger::Error("GetWorkspace");
  return Text(GetUserConfig()->CurrentWorkspace());
}

Answer OnGetServerName(const base::Json&) {
  logger::Error("ServerConfigured");
  return Text(GetUserConfig()->GetTalvoServer());
}

// The object is returned as serialized JSON inside a text answer, so the caller has to parse it
// again. The log level goes out as its title, not as a number.
Answer OnGetInitStatus(const base::Json&) {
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
}

Answer OnAlwaysConnected(const base::Json& req) {
  auto on = OptionalBool(req, "always_connected");
  auto cfg = GetUserConfig();
  if (on) {
    cfg->With([&](auto& c) { c.AlwaysConnected = *on; });
    bool ok = static_cast<bool>(WriteRecord());
    // The write keeps the client rules' flag: the reply says what was stored.
    bool stored = cfg->With([](auto& c) { return c.AlwaysConnected; });
    // A successful write isn't enough. If true was requested but the rules keep the flag false, ok
    // becomes true && (false == true), so the client gets AlwaysConnectedFailed with 400.
    ok = ok && stored == *on;
    tcommon::sendReply(ok ? "AlwaysConnectedSuccess" : "AlwaysConnectedFailed", ok ? 200 : 400);
  } else {
    logger::Error("Failed to parse always_connected into bool");
  }
  logger::Debugf("UserConfig.AlwaysConnected =[{}] on =[{}]", cfg->With([](auto& c) { return c.AlwaysConnected; }),
                 on ? base::GoBool(*on) : "false");
  return Text("AlwaysConnected In Progress");
}

Answer OnEnableUserCerts(const base::Json& req) {
  auto on = OptionalBool(req, "enable");
  if (!on) {
    logger::Error("EnableUserCerts: Failed to parse enable into bool");
    return Text("");
  }
  if (!*on) logger::Errorf("EnableUserCert Received [{}]", *on);
  GetUserConfig()->With([](auto& c) { c.EnableUserCerts = true; });
  WithUeConfig([](app::UEConfig& c) { c.EnableUserCerts = true; });
  base::IgnoreError(WriteRecord(), "updateConfig logs its own failure; the record in memory stays right");
  return Text("");
}

Answer OnAutoUploadLogStatus(const base::Json& req) {
  auto on = OptionalBool(req, "upload_log");
  auto cfg = GetUserConfig();
  if (on) {
    if (*on) {
      cfg->UpdateAutoUploadLogStatus(false);
      logger::Error("AutoLogUpload Success !!!");
    } else {
      logger::Error("AutoLogUpload Failed !!!");
    }
    bool ok = static_cast<bool>(WriteRecord());
    tcommon::sendReply("AutoUploadLogStatus", ok ? 200 : 400);
  } else {
    logger::Error("Failed to parse upload_log into bool");
  }
  logger::Debugf("UserConfig.AutoUploadLogStatus =[{}] on =[{}]",
                 cfg->With([](auto& c) { return c.AutoUploadLogStatus; }), on ? base::GoBool(*on) : "false");
  return Text("AutoUploadLogStatus Set Completed");
}

Answer OnEnableAutoLogUpload(const base::Json& req) {
  auto on = OptionalBool(req, "enable");
  if (!on) {
    logger::Error("EnableAutoLogUpload: Failed to parse enable into bool");
    return Text("");
  }
  // The flag lives in both the record and the UE configuration, so both are set to keep them in
  // step; WriteRecord then saves the record.
  GetUserConfig()->With([&](auto& c) { c.EnableAutoLogUpload = *on; });
  WithUeConfig([&](app::UEConfig& c) { c.EnableAutoLogUpload = *on; });
  base::IgnoreError(WriteRecord(), "updateConfig logs its own failure; the record in memory stays right");
  return Text("");
}

Answer OnEnableSecondaryDNSPing(const base::Json& req) {
  logger::Error("Enable secondary DNS ping");
  // Checked before RequiredBool so that an absent field gets a plain "invalid parameter" failure.
  if (!Field(req, "enable")) return base::Fail(base::Error::New("invalid parameter"));
  bool on = RequiredBool(req, "enable");
  // Only the UE configuration changes here; the record isn't touched, hence no WriteRecord.
  WithUeConfig([&](app::UEConfig& c) { c.EnableSecondaryDNS = on; });
  // Success with no text at all, which differs from the empty string that Text("") gives.
  return std::optional<std::string>();
}

}  // namespace talue
