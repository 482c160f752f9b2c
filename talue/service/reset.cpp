/*
 * Switches the system's IKE service around a session and carries out the full service reset. A UI
 * request stores the flag that both script steps read, and starts the service at once unless a
 * session is up. The reset works from the session down to the adapters and ends in ResetAllSVc,
 * which ends the process, so its order matters. Disconnect, adapter restart and service start are
 * taken from CurrentRoot(), so a root may replace them or leave them empty.
 */
#include "talue/service/reset.h"

#include "common/base/clock.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/hostcmd/hostcmd.h"
#include "platform/services/services.h"
#include "talue/service/commands.h"
#include "talue/service/ikedaemon.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "ueapp/app/server.h"

namespace talue {

namespace {

bool IkeExtEnabled() {
  return GetUserConfig()->With([](auto& c) { return c.EnableIkeExtSvc; });
}

// Runs a script; its failure text, or none.
std::string RunScript(const char* path) {
  auto r = platform::hostcmd::RunScript(path);
  if (!r) return r.error().Text();
  // A script can run and still fail, so a non-zero status becomes text too: 2 gives "exit status
  // 2". Callers read an empty string as success.
  if (*r != 0) return fmt::format("exit status {}", *r);
  return {};
}

}  // namespace

void StopIKEEXTSvc() {
  utils::Guarded(true, [] {
    if (!IkeExtEnabled()) return;
    logger::Error("Calling StopIKEEXTSvc.");
    if (auto e = RunScript(kStopIkeExtScript); !e.empty()) logger::Errorf("Error:STOP_IKEEXT.bat = [{}] ", e);
  });
}

void StartIKEEXTSvc() {
  utils::Guarded(true, [] {
    if (!IkeExtEnabled()) return;
    logger::Error("StartIKEEXTSvc.");
    if (auto e = RunScript(kStartIkeExtScript); !e.empty()) logger::Errorf("Error:START_IKEEXT.bat = [{}] ", e);
  });
}

base::Status ResetService() {
  utils::Guarded(true, [] {
    logger::Error("User requested for ResetService");
    if (getConnStatus() == "SessionConnected") {
      if (auto f = CurrentRoot()->disconnect) {
        base::IgnoreError(f(), "the reset goes on whatever the session's answer; Disconnect logs its own failures");
      }
      // Disconnect may only have sent its release request; the pause leaves time for the network's
      // answer before the session is cleaned up below.
      base::GetClock().Sleep(5 * base::Second);
    }
    isResetService = true;
    if (auto s = app::server.Get()) {
      if (auto sess = s->GetDefUeSess(); sess && !sess->IsStateIdle()) sess->Cleanup();
    }
    if (auto f = CurrentRoot()->restartAdapater) {
      f(TalvoDataAdpName());
      f(TalvoCtlAdpName());
    } else {
      logger::Error("RestartAdapater is not bound; adapters not restarted");
    }
    ResetAllSVc();
  });
  return base::Ok();
}

Answer OnEnableIkeSvc(const base::Json& req) {
  bool on = RequiredBool(req, "enable_ike");
  logger::Errorf("EnableIkeExtSvc:={}", on);
  // Stored before the start below, because StartIKEEXTSvc reads the record and does nothing while
  // EnableIkeExtSvc is off.
  GetUserConfig()->UpdateIkeServiceFlag(on);
  base::IgnoreError(WriteRecord(), "updateConfig logs its own failure; the record in memory stays right");
  if (!on) return Text("EnableIkeSvc in Progress");
  if (GetUserConfig()->IsVPNConnected()) {
    logger::Error("Vpn is in Connected starte, will IKEEXT service after disconnect");
    return Text("EnableIkeSvc in Progress");
  }
  logger::Error("Enabling IKEEXT service");
  if (auto start = CurrentRoot()->startIKEEXTSvc)
    start();
  else
    logger::Error("StartIKEEXTSvc: not available in this build");
  return Text("EnableIkeSvc in Progress");
}

void ResetAllSVc() {
  utils::Guarded(true, [] {
    logger::Error("Resetting All svc !!!");
    // A failure is only logged: the process ends with status 1 either way.
    if (auto e = RunScript(kStopIpSecScript); !e.empty()) logger::Errorf("Error:STOP_IPSEC.bat = [{}] ", e);
    base::GetClock().Sleep(3 * base::Second);
    platform::services::Exit(1);
  });
}

}  // namespace talue
