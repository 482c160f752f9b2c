/*
 * Keeps the service charon-svc installed and running, and brings the tunnel back when it fails.
 * StartIPSec does the bring-up: it removes any earlier service, installs and starts a new one,
 * waits until it runs, then publishes the event manager and adapter data and releases the started
 * signal. After that signal MonitorCharonSvcStatus polls the service, while CheckIpSecStatus
 * probes it on demand; both recover through StopIPSec, ReStartIpSec and CharonInRuningState. The
 * atomic flags keep those two from recovering at the same time, and servicesIsReady is false while
 * a recovery is under way.
 */
#include "talue/service/ikedaemon.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/session.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/hostcmd/hostcmd.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "talue/common/diagnostics.h"
#include "talue/common/events.h"
#include "talue/common/hooks.h"
#include "talue/common/reconnect.h"
#include "talue/service/bringup.h"
#include "talue/service/lifecycle.h"
#include "talue/service/reset.h"
#include "talue/service/root.h"
#include "talue/service/status.h"
#include "ueapp/app/config.h"
#include "ueapp/app/server.h"
#include "ueapp/common/cloud.h"
#include "ueapp/tun/tun.h"

namespace talue {

namespace fs = std::filesystem;
namespace svc = platform::services;

// True while the monitor recovers the daemon; CheckIpSecStatus then returns at once and leaves the
// recovery to it.
std::atomic<bool> monIpSecCheckOn{false};
// True while CheckIpSecStatus handles an error event; the monitor skips its polls until
// UpdateViciErrorEventFlag clears it.
std::atomic<bool> viciErrorEventCheckOn{false};
// Ends the monitor's loop and makes CheckIpSecStatus return before it probes anything.
std::atomic<bool> isResetService{false};
// Makes CheckIpSecStatus reconnect even with no established session and AlwaysConnected off. It is
// cleared before the reconnect, so a value set during the reconnect is not lost.
std::atomic<bool> isGetIkeConnFail{false};
std::atomic<uint32_t> CtlAdpIndex{0};

namespace {

// Guards the two adapter names, which StartIPSec writes together.
std::mutex g_mu;
std::string g_dataAdpName, g_ctlAdpName;

// The daemon-started signal; null once released.
std::mutex g_sig_mu;
// With capacity 0 a send completes only by handing its value to a receiver, so nothing is left
// buffered for a later one.
std::shared_ptr<base::Chan<bool>> g_ipsecStarted = std::make_shared<base::Chan<bool>>(0);

// The lock of the on-demand check.
std::mutex g_checkLock;

// The event manager made at bring-up (none without a controller).
std::atomic<vici::ViciEventManager*> g_evm{nullptr};

// Goes through the replaceable clock, so that the tests' manual clock can run through the long
// pauses here.
void Sleep(base::Duration d) { base::GetClock().Sleep(d); }

// An unset variable and an empty one read the same, so both lead to the defaults below.
std::string Env(const char* name) { return platform::EnvVar(name).value_or(""); }

std::string DefaultViciUri() { return "unix://" + RunDir() + "/charon.vici"; }

// Does nothing until bring-up has made an event manager, and nothing at all when there was no
// controller to make one for.
void SetCharonDown(bool flag) {
  if (auto* m = g_evm.load()) m->WithCharonDownFlag(flag);
}

std::shared_ptr<app::UEUDPServer> Server() { return app::server.Get(); }

std::shared_ptr<app::UESess> Session() {
  auto s = Server();
  return s ? s->GetDefUeSess() : nullptr;
}

bool SessionEstablished() {
  auto s = Session();
  return s && s->IsStatePduEstablished();
}

bool AlwaysConnected() {
  return GetUserConfig()->With([](auto& c) { return c.AlwaysConnected; });
}
bool AutoLogUpload() {
  return GetUserConfig()->With([](auto& c) { return c.EnableAutoLogUpload; });
}

void CleanupSession() {
  if (auto s = Session()) s->Cleanup();
}

// The hooks of the root may be unbound; each helper copies the function first and calls it only if
// it is set.
void StopInternetWatcher() {
  if (auto f = CurrentRoot()->closeCheckInternetStatus) f();
}

// Restarts the data adapter and then the control adapter by name.
void RestartBothAdapters() {
  auto f = CurrentRoot()->restartAdapater;
  if (!f) {
    logger::Error("RestartAdapater is not bound; adapters not restarted");
    return;
  }
  f(TalvoDataAdpName());
  f(TalvoCtlAdpName());
}

void TryReconnect() {
  if (auto f = CurrentRoot()->tryReconnect) f();
}

// Does nothing at all, the configuration save included, unless automatic log upload is enabled.
void DumpDiagnostics() {
  if (!AutoLogUpload()) return;
  if (auto f = CurrentRoot()->dumpRouteAndDnsInfo) f();
  base::IgnoreError(GetUserConfig()->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
}

void ReportCrash(std::string details) {
  // The text is moved into the closure, so it stays valid after the caller has returned.
  utils::GoGuarded([details = std::move(details)] {
    if (auto st = common::LogEventUpdate("UeEvent", "Failed", "Charon-svc is stopped/crash", "", details, "", ""); !st)
      logger::Errorf("LogEventUpdate: {}", st.error());
  });
}

std::string ErrText(const base::Error& e) { return e ? e.Text() : "<nil>"; }

void ReadDataAdpIndex() { tcommon::DataAdpIndex = static_cast<uint32_t>(tun::GetDataAdaptorIndex()); }

// The running state of a query result as the log lines print it: the state
// number (0 when the query failed) and the query's error.
struct QueriedState {
  uint32_t state;
  base::Error err;
};
// Splits a result for logging. A running service gives state 4 and an error printed as "<nil>"; a
// failed query gives state 0 and its own error.
QueriedState Split(const base::Result<svc::State>& r) {
  if (!r) return {0, r.error()};
  return {static_cast<uint32_t>(*r), base::Error()};
}

// A query that fails counts as not running, so a service that cannot be opened is recovered just
// like a stopped one.
bool IsRunning(const base::Result<svc::State>& r) { return r && *r == svc::State::Running; }

}  // namespace

std::string TalvoDataAdpName() {
  std::lock_guard lk(g_mu);
  return g_dataAdpName;
}
std::string TalvoCtlAdpName() {
  std::lock_guard lk(g_mu);
  return g_ctlAdpName;
}

std::string RunDir() { return platform::DataDir() + "/run"; }

std::string CharonViciUri() {
  std::string v = Env("CORVANTA_CHARON_VICI");
  return v.empty() ? DefaultViciUri() : v;
}

std::string ClientViciUri() {
  std::string v = Env("CORVANTA_VICI_URI");
  return v.empty() ? DefaultViciUri() : v;
}

// A configuration that already exists is kept as it is, so a changed template or endpoint takes
// effect only once the old file is gone.
base::Status PrepareStrongswanConf() {
  const std::string data = platform::DataDir();
  std::error_code ec;
  fs::create_directories(data + "/log", ec);
  // The run folder holds the daemon's VICI socket: root only.
  fs::create_directories(RunDir(), ec);
  // Applied on each call, so a folder that already existed with a wider mode is narrowed too.
  if (auto st = platform::SetMode(RunDir(), 0700); !st) logger::Errorf("Failed to set mode of {} ERROR: {}", RunDir(), st.error());
  const std::string dst = data + "/conf/charon/strongswan.conf";
  if (fs::exists(dst)) return base::Ok();
  fs::create_directories(data + "/conf/charon", ec);
  auto tmpl = platform::ReadFile(platform::AppDir() + "/conf/strongswan.conf");
  if (!tmpl) return base::Fail(tmpl.error());
  std::string text = *tmpl;
  auto replace = [&](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a value holding its own placeholder cannot
    // loop forever. With "@DATA@/log" and the value "/d", the match is at 0 and the next search
    // starts at 2.
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
  };
  replace("@DATA@", data);
  replace("@VICI_SOCKET@", CharonViciUri());
  // Another caller may create the file after the check above. The exclusive create then refuses to
  // overwrite it, and that refusal counts as success.
  auto st = platform::CreateFileExclusive(dst, text, 0644);
  if (!st && st.error() == platform::ErrFileExists) return base::Ok();
  return st;
}

// ---- the signal ----

void WaitIpsecStarted() {
  // Only the pointer is taken under the lock. Waiting with the lock held would block
  // ReleaseIpsecStarted, which needs it to find the channel; the shared pointer keeps the channel
  // alive after the release drops it.
  std::shared_ptr<base::Chan<bool>> ch;
  {
    std::lock_guard lk(g_sig_mu);
    ch = g_ipsecStarted;
  }
  if (ch) (void)ch->Recv();
}

void ReleaseIpsecStarted() {
  logger::Info("IPSec Started");
  std::shared_ptr<base::Chan<bool>> ch;
  {
    std::lock_guard lk(g_sig_mu);
    ch = g_ipsecStarted;
  }
  // A second release only logs its line, since the channel is already gone.
  if (!ch) return;
  (void)ch->Send(true);
  ch->Close();
  std::lock_guard lk(g_sig_mu);
  // Drops only the channel that was just closed; one put in place by ResetIpsecStarted in the
  // meantime stays.
  if (g_ipsecStarted == ch) g_ipsecStarted.reset();
}

bool IpsecStartedPending() {
  std::lock_guard lk(g_sig_mu);
  return g_ipsecStarted != nullptr;
}

std::size_t IpsecStartedWaiters() {
  std::lock_guard lk(g_sig_mu);
  return g_ipsecStarted ? g_ipsecStarted->WaitingReceivers() : 0;
}

// Callers already waiting hold the earlier channel and are not moved to the new one.
void ResetIpsecStarted() {
  std::lock_guard lk(g_sig_mu);
  g_ipsecStarted = std::make_shared<base::Chan<bool>>(0);
}

// ---- service control ----

std::string ServicePath() {
  return CurrentPaths().servicePath.empty() ? platform::AppDir() + "/bin/charon-svc" : CurrentPaths().servicePath;
}

// Builds the record the service is installed with. The daemon gets its settings through this
// environment list, so StartIPSec has to set the variables before ReStartIpSec installs the
// service.
svc::Config CharonServiceConfig(const std::string& program) {
  svc::Config c;
  c.display_name = talvoIPSecSvc;
  c.program = program;
  c.args = {"is", "auto-started"};
  c.env.push_back("STRONGSWAN_CONF=" + platform::DataDir() + "/conf/charon/strongswan.conf");
  for (const char* k : {"NWU_MODE", "EAP5G_SERVER_IP", "EAP5G_CLIENT_IP", "EAP5G_SERVER_PORT", "EAP5G_CLIENT_PORT",
                        "NWU_SVCVICI_CLIENT_IP", "NWU_SVCVICI_CLIENT_PORT"}) {
    // Variables that are not set are left out of the record instead of being passed as empty.
    if (auto v = platform::EnvVar(k)) c.env.push_back(std::string(k) + "=" + *v);
  }
  c.ready_check = CharonViciUri();
  return c;
}

// Returns the absolute path of an existing program that is not a folder. A missing path without an
// extension gets a second try with kExeSuffix; as that suffix is empty here, q equals p, the retry
// is skipped and the first error is returned.
base::Result<std::string> exePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return base::Failf("{}", ec.message());
  logger::Infof("path = [{}]", p.string());
  auto check = [](const fs::path& f) -> base::Result<std::string> {
    auto st = platform::StatFile(f.string());
    if (!st) return base::Fail(st.error());
    if (st->directory) return base::Failf("{} is directory", f.string());
    return f.string();
  };
  auto first = check(p);
  if (first) return first;
  bool missingOrDir = !fs::exists(p, ec) || fs::is_directory(p, ec);
  if (missingOrDir && p.extension().empty()) {
    fs::path q = p.string() + kExeSuffix;
    if (q != p) {
      if (auto second = check(q)) return second;
    }
  }
  return first;
}

base::Status installService(const std::string& name, const std::string& desc) {
  const std::string sp = ServicePath();
  logger::Infof("Charon-svc path = {}", sp);
  auto exe = exePath(sp);
  if (!exe) return base::Fail(exe.error());
  svc::Manager m;
  // An existing service is an error and is not updated, which is why each restart runs StopIPSec
  // before ReStartIpSec.
  if (m.Open(name)) return base::Failf("service {} already exists", name);
  svc::Config cfg = CharonServiceConfig(*exe);
  cfg.display_name = desc;
  if (auto st = m.Install(name, cfg); !st) return st;
  if (auto st = m.InstallEventSource(name, kEventMessageFile, 7); !st) {
    // Without this removal the next install would stop at "already exists".
    base::IgnoreError(m.Delete(name), "the event source's failure is the one reported; the half-installed service goes on a best effort");
    return base::Failf("SetupEventLogSource() failed: {}", st.error());
  }
  return base::Ok();
}

base::Status startService(const std::string& name) {
  svc::Manager m;
  if (auto r = m.Open(name); !r) return base::Failf("could not access service: {}", r.error());
  if (auto st = m.Start(name, {"is", "manual-started"}); !st)
    return base::Failf("could not start service: {}", st.error());
  return base::Ok();
}

// Asks the service to stop and polls until it reaches the wanted state. The control number appears
// only in the error text; the request itself is the manager's Stop.
base::Status controlService(const std::string& name, uint32_t control, svc::State wanted) {
  svc::Manager m;
  if (auto r = m.Open(name); !r) return base::Failf("could not access service: {}", r.error());
  if (auto st = m.Stop(name); !st) return base::Failf("could not send control={}: {}", control, st.error());
  auto& clock = base::GetClock();
  const auto timeout = clock.Now() + 10 * base::Second;
  auto q = m.Query(name);
  if (!q) return base::Failf("could not retrieve service status: {}", q.error());
  while (*q != wanted) {
    // With instant queries, the 33rd pause ends at 9.9 s and one more follows; the query at 10.2 s
    // is the last before the timeout is reported.
    if (clock.Now() > timeout)
      return base::Failf("timeout waiting for service to go to state={}", static_cast<uint32_t>(wanted));
    Sleep(300 * base::Millisecond);
    q = m.Query(name);
    if (!q) return base::Failf("could not retrieve service status: {}", q.error());
  }
  return base::Ok();
}

base::Status removeService(const std::string& name) {
  // A failed stop is only logged: the service may already be down, and its record still has to be
  // deleted.
  if (auto st = controlService(name, 1, svc::State::Stopped); !st)
    logger::Errorf("Stopping Charon Service Error = [{}]", st.error());
  Sleep(5 * base::Second);
  svc::Manager m;
  // The usual result on a first bring-up, when there is nothing to remove yet; StopIPSec answers
  // it by killing by name.
  if (!m.Open(name)) return base::Failf("service {} is not installed", name);
  if (auto st = m.Delete(name); !st) return st;
  if (auto st = m.RemoveEventSource(name); !st) return base::Failf("RemoveEventLogSource() failed: {}", st.error());
  return base::Ok();
}

// An error means the service could not be opened or queried; a service that is installed but
// stopped is a successful result with another state.
base::Result<svc::State> checkCharonSvcStatus() {
  svc::Manager m;
  if (auto r = m.Open(talvoIPSecSvc); !r) return base::Failf("could not access service: {}", r.error());
  auto q = m.Query(talvoIPSecSvc);
  if (!q) return base::Failf("Query({}) failed: {}", talvoIPSecSvc, q.error());
  return *q;
}

base::Status deleteIPSecSvcRegistry() {
  // The service's own key is tried only after the event source's key was deleted without error.
  if (auto st = platform::registry::DeleteKey(svc::EventSourceKey(talvoIPSecSvc)); !st) return st;
  return platform::registry::DeleteKey(svc::ServiceKey(talvoIPSecSvc));
}

// Works by program name, so it also ends a daemon that has no service record, and any other
// process of that name.
void KillIpSec() {
  utils::Guarded(true, [] {
    logger::Error("Killing ipSec");
    auto r = platform::hostcmd::Taskkill("charon-svc.exe");
    std::string out = r ? *r : "", err = r ? "" : r.error().Text();
    if (!out.empty()) fmt::print("{}", out);
    if (!err.empty()) fmt::print(stderr, "{}\n", err);
    if (!r)
      logger::Errorf("taskkill /F /IM charon-svc.exe  : cmd.Run() failed with {}\n", r.error());
    else
      logger::Debug("taskkill /F /IM charon-svc.exe restarted successfully");
    logger::Debugf("taskkill /F /IM charon-svc.exe : Stdout msg = {}", out);
    logger::Errorf("taskkill /F /IM charon-svc.exe  : Stderr msg = {}", err);
  });
}

// Removes the service, falling back to a kill by name, and then deletes its registry keys on
// either path. It reports nothing to the caller and takes at least 15 s: 5 s in removeService and
// 10 s here.
void StopIPSec() {
  utils::Guarded(true, [] {
    logger::Info("StopIPSec Called");
    logger::Debug("Talvo-Windows-Stoping windows Charon service");
    if (auto st = removeService(talvoIPSecSvc); !st) {
      KillIpSec();
      logger::Errorf("Remove charon-svc srr = [{}]", st.error());
    } else {
      logger::Error("Removed charon-svc successfully");
    }
    Sleep(10 * base::Second);
    if (auto st = deleteIPSecSvcRegistry(); !st) logger::Errorf("Failed to delete the charon-svc registry keys ERROR: {}", st.error());
  });
}

// Installs and starts the service but only logs failures, so callers must poll the state to learn
// whether the daemon runs. A failed install does not prevent the start, which can still succeed on
// a service that is already there.
void ReStartIpSec() {
  utils::Guarded(true, [] {
    // Comes before the install because the service's environment names this file.
    if (auto st = PrepareStrongswanConf(); !st) logger::Errorf("strongswan.conf: {}", st.error());
    if (auto st = installService(talvoIPSecSvc, talvoIPSecSvc); !st)
      logger::Errorf("Error Installing charon-svc = [{}]", st.error());
    else
      logger::Error("charon-svc Installation Successful");
    Sleep(5 * base::Second);
    if (auto st = startService(talvoIPSecSvc); !st)
      logger::Errorf("Error Starting charon-svc = [{}]", st.error());
    else
      logger::Error("charon-svc Started Successful");
  });
}

// Runs the whole bring-up on the caller's thread. The fixed pauses alone take at least 40 s: 15 in
// StopIPSec, 10 before the restart, 5 within it and 10 after it.
void StartIPSec() {
  // True means the release at the end is skipped. It is set only on the path that gives up, so
  // waiters are not let go as if the daemon were running.
  bool released = false;
  utils::Guarded(true, [&] {
    // 1. The EAP-5G plug-in's values; a value already set is kept.
    auto set = [](const char* k, const std::string& v) { ::setenv(k, v.c_str(), 0); };
    set("NWU_MODE", "client");
    set("EAP5G_SERVER_IP", "127.0.0.1");
    set("EAP5G_CLIENT_IP", "127.0.0.1");
    set("EAP5G_SERVER_PORT", "6000");
    set("EAP5G_CLIENT_PORT", app::UeSimPort());
    set("NWU_SVCVICI_CLIENT_IP", "127.0.0.1");
    set("NWU_SVCVICI_CLIENT_PORT", app::UeSimSvcViciPort());
    // Sets the endpoint that CheckIpSecStatus later dials; it has to be in place before the
    // listeners start.
    vici::SetViciUri(ClientViciUri());
    // 2.
    logger::Error("Starting IPSec");
    // 3.
    logger::Debug("Stoping charon daemon if running ");
    // Clears away a service left by an earlier run, since installService refuses a name that
    // exists.
    StopIPSec();
    // 4.
    if (GetUserConfig()->With([](auto& c) { return c.Connected; })) {
      // The saved record still says connected although the daemon has just been stopped, so the UI
      // is told that the session is gone.
      auto resp = tcommon::prepareJson(
          tcommon::EventObject("DataSessionReleased", "connection is released", "IKE connection is DOWN", 300));
      logger::Infof("Response: {}, Error:{}", resp, "<nil>");
    }
    // 5.
    Sleep(10 * base::Second);
    logger::Debug("Staring charon daemon as ueapp initiated ");
    ReStartIpSec();
    Sleep(10 * base::Second);
    // 6.
    for (int i = 1;; ++i) {
      // Seven polls with six 10 s waits between them: a daemon that is still not running after
      // about 60 s ends the process.
      auto r = checkCharonSvcStatus();
      if (IsRunning(r)) break;
      auto [state, err] = Split(r);
      if (i == 7) {
        logger::Errorf(
            "############# Failed to connect to charon service err = [{}] or state is not running [{}] ############## ",
            ErrText(err), state);
        logger::Error("############# Talvo Service will restart ############## ");
        svc::Exit(1);
        released = true;  // the process has ended; nobody is handed the signal
        return;
      }
      logger::Errorf("Charon state = {}, Wait till move into running state[{}]", ErrText(err), state);
      Sleep(10 * base::Second);
    }
    // 7.
    logger::Errorf("Charon is in Running state = [{}]", static_cast<uint32_t>(svc::State::Running));
    if (CharonViciUri().rfind("unix://", 0) == 0) {
      if (auto st = platform::SetMode(CharonViciUri().substr(7), 0600); !st)
        logger::Errorf("Failed to set mode of the VICI socket ERROR: {}", st.error());
    }
    servicesIsReady = true;
    if (auto s = Server()) {
      auto* m = vici::NewViciEventManager(s);
      // Published before listening starts, so SetCharonDown can reach the manager as soon as
      // events may arrive.
      g_evm = m;
      m->ListenAllEvents();
    } else {
      logger::Error("UE application is not up; IKE event listeners not started");
    }
    // 8.
    tcommon::DataAdpIndex = static_cast<uint32_t>(tun::GetDataAdaptorIndex());
    CtlAdpIndex = tun::GetCtlAdaptorIndex();
    if (auto st = tun::SetTalvoAdapterMetric(tcommon::DataAdpIndex, 1); !st) logger::Errorf("{}", st.error());
    {
      // The names are looked up before the lock is taken, so readers wait only for the two
      // assignments.
      std::string d = tun::GetAdapterName(tcommon::DataAdpIndex.load());
      std::string c = tun::GetAdapterName(CtlAdpIndex.load());
      std::lock_guard lk(g_mu);
      g_dataAdpName = d;
      g_ctlAdpName = c;
    }
    if (auto f = CurrentRoot()->getDniDneStatus) f(TalvoDataAdpName());
    // 9.
    logger::Error("IpSecStarted :MD");
  });
  // Comes last, so that whoever waited finds the listeners, adapter indexes and names already set
  // up.
  if (!released) ReleaseIpsecStarted();
}

// Has no path that returns false: it returns true, or ends the process through ResetService. The
// callers' tests of the result therefore never take a failure branch.
bool CharonInRuningState() {
  for (int i = 1;; ++i) {
    auto r = checkCharonSvcStatus();
    if (IsRunning(r)) {
      logger::Errorf("Charon is in Running state = [{}]", static_cast<uint32_t>(svc::State::Running));
      return true;
    }
    auto [state, err] = Split(r);
    if (i == 7) {
      logger::Errorf(
          "############# Failed to connect to charon service err = [{}] or state is not running [{}] ############## ",
          ErrText(err), state);
      logger::Error("############# Talvo Service will restart ############## ");
      logger::Error("Ipsec fail to start, Resetting All SVC !");
      auto cfg = GetUserConfig();
      // Saved before the reset ends the process, so that the next bring-up finds the record
      // connected and reports the session as released.
      cfg->With([](auto& c) { c.Connected = true; });
      base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
      base::IgnoreError(ResetService(), "ResetService reports no error: it logs what it does and ends the process");
      return true;  // reached only when the exit function returns (tests)
    }
    logger::Errorf("Charon state = {}, Wait till move into running state[{}]", ErrText(err), state);
    Sleep(10 * base::Second);
  }
}

void MonitorCharonSvcStatus() {
  utils::Guarded(true, [] {
    // Without this wait the monitor would take a service that is not installed yet for a crash and
    // recover it in the middle of the bring-up.
    WaitIpsecStarted();
    ReadDataAdpIndex();
    while (!isResetService) {
      if (viciErrorEventCheckOn) {
        logger::Errorf(
            "MonitorCharonSvcStatus: viciErrorEventCheckOn = [{}],Reset charon is in progress,no need to check status "
            "here gain",
            viciErrorEventCheckOn.load());
      } else if (auto r = checkCharonSvcStatus(); !IsRunning(r)) {
        auto [state, err] = Split(r);
        // Raised before the daemon is touched, so that a check started by errors from the stop
        // returns at once and does not begin a second recovery.
        monIpSecCheckOn = true;
        SetCharonDown(true);
        StopInternetWatcher();
        logger::Errorf("MonitorCharonSvcStatus:Cleanup charon service, charonStatus err1 = [{}], currstatus = [{}]",
                       ErrText(err), state);
        servicesIsReady = false;
        StopIPSec();
        DumpDiagnostics();
        ReportCrash(fmt::format("err = {}, Svc-Status = {}", ErrText(err), state));
        Sleep(10 * base::Second);
        logger::Error("MonitorCharonSvcStatus:Starting charon service again");
        ReStartIpSec();
        Sleep(60 * base::Second);
        // A session that was up, or is meant to be always up, is cleaned, the daemon awaited and
        // the adapters restarted before the reconnect. Otherwise the adapters and the daemon are
        // brought back without one.
        if (SessionEstablished() || AlwaysConnected()) {
          CleanupSession();
          if (CharonInRuningState()) {
            SetCharonDown(false);
            servicesIsReady = true;
          }
          RestartBothAdapters();
          TryReconnect();
        } else {
          RestartBothAdapters();
          if (CharonInRuningState()) {
            SetCharonDown(false);
            servicesIsReady = true;
          }
        }
        // Read again because the adapters were restarted and the index may have changed.
        ReadDataAdpIndex();
        logger::Errorf("After Charon Restart DataAdaptorIndex = [{}]", tcommon::DataAdpIndex.load());
        monIpSecCheckOn = false;
      }
      // Skips the 30 s pause when a reset began during this round, so that the monitor ends
      // sooner.
      if (isResetService) break;
      Sleep(30 * base::Second);
    }
    logger::Errorf("MonitorCharonSvcStatus:isResetService [{}] returning from MonitorCharonSvcStatus",
                   isResetService.load());
  });
}

// Raises the flag only when the controller has recorded an error event; a check started for
// another reason leaves the monitor polling.
void CheckViciErrorEventCheckOn() {
  auto s = Server();
  if (s && s->UeConfig && s->UeConfig->ViciErrorEvent) {
    viciErrorEventCheckOn = true;
    logger::Errorf("CheckViciErrorEventCheckOn:ViciErrorEvent is = [{}]", s->UeConfig->ViciErrorEvent.load());
  }
}

void UpdateViciErrorEventFlag() {
  auto s = Server();
  if (s && s->UeConfig) {
    logger::Errorf("UpdateViciErrorEventFlag:ViciErrorEvent Was = [{}], Setting [false]",
                   s->UeConfig->ViciErrorEvent.load());
    s->UeConfig->ViciErrorEvent = false;
    viciErrorEventCheckOn = false;
  }
}

// Recovers the daemon if it is not running or refuses a connection, and also if it accepts one but
// cannot list its SAs. This catches a daemon that hangs while its service still reads as running,
// which the monitor does not see.
void CheckIpSecStatus() {
  utils::Guarded(true, [] {
    // Callers queue here; each one runs its own check after the one before it has finished.
    std::lock_guard lk(g_checkLock);
    // Both early returns leave the controller's ViciErrorEvent set, because the recovery in
    // progress is not this call's to close.
    if (monIpSecCheckOn) {
      logger::Error(
          "CheckIpSecStatus:MonitorCharonSvcStatus is already detected charon is down, returning from here .");
      return;
    }
    if (viciErrorEventCheckOn) {
      logger::Errorf("CheckIpSecStatus:viciErrorEventCheckOn = [{}] Already in progress returning from here",
                     viciErrorEventCheckOn.load());
      return;
    }
    logger::Errorf("CheckIpSecStatus:viciErrorEventCheckOn = [{}],Setting viciErrorEventCheckOn = [true]",
                   viciErrorEventCheckOn.load());
    CheckViciErrorEventCheckOn();
    logger::Error("-------CheckingIpSecStatus------");
    if (isResetService) {
      logger::Errorf("isResetService [{}] returning from CheckIpSecStatus", isResetService.load());
      return;
    }
    // Both the connection and the service state must be good; a running service whose socket
    // refuses the probe is restarted too.
    auto probe = vici::Session::New(vici::ViciUri(), 20 * base::Second);
    auto r = checkCharonSvcStatus();
    if (!probe || !IsRunning(r)) {
      auto [state, err] = Split(r);
      // Copied before probe is overwritten below; otherwise the log and the crash report would
      // give "closed" in place of the dial's own error.
      base::Error dialErr = probe ? base::Error() : probe.error();
      probe = base::Fail(base::Error::New("closed"));  // the probe connection is closed
      SetCharonDown(true);
      StopInternetWatcher();
      logger::Errorf(
          "Charon got chrashed err - [{}],Cleanup charon service, charonStatus err1 = [{}], currstatus = [{}]",
          ErrText(dialErr), ErrText(err), state);
      servicesIsReady = false;
      StopIPSec();
      DumpDiagnostics();
      ReportCrash(fmt::format("err = {} ,Status = {}, Dial Sock err = {}, ", ErrText(err), state, ErrText(dialErr)));
      Sleep(10 * base::Second);
      logger::Error("Starting charon service again");
      ReStartIpSec();
      if (isGetIkeConnFail) {
        // Waits for the daemon, as the other branches do, so the listeners
        // reconnect and the status reads ready again.
        isGetIkeConnFail = false;
        if (CharonInRuningState()) servicesIsReady = true;
        SetCharonDown(false);
        // Reconnects without looking at the session, and is the one branch here that leaves the
        // adapters alone.
        TryReconnect();
      } else if (SessionEstablished() || AlwaysConnected()) {
        logger::Error("Vpn Was connected, Will do cleanup");
        // The stale session is cleared before the adapters restart, and the reconnect waits until
        // the daemon runs again.
        CleanupSession();
        RestartBothAdapters();
        Sleep(60 * base::Second);
        if (CharonInRuningState()) servicesIsReady = true;
        SetCharonDown(false);
        TryReconnect();
      } else {
        logger::Error("Vpn Was not connected");
        Sleep(60 * base::Second);
        RestartBothAdapters();
        if (CharonInRuningState()) servicesIsReady = true;
        SetCharonDown(false);
      }
      ReadDataAdpIndex();
      logger::Errorf("After Charon Restart DataAdaptorIndex = [{}]", tcommon::DataAdpIndex.load());
    } else {
      probe = base::Fail(base::Error::New("closed"));
      logger::Error("Check for GetAllIkeSa ------");
      auto sas = vici::GetAllIkeSa();
      logger::Infof("ike {} err: {}", sas ? sas->size() : 0, sas ? "<nil>" : sas.error().Text());
      // Only a failed listing counts as a fault. A daemon with no SAs returns an empty list and is
      // left running.
      if (!sas) {
        logger::Error("Charon swanctl is failing - Restarting charon ...");
        SetCharonDown(true);
        StopInternetWatcher();
        servicesIsReady = false;
        StopIPSec();
        CleanupSession();
        Sleep(10 * base::Second);
        ReStartIpSec();
        Sleep(60 * base::Second);
        RestartBothAdapters();
        SetCharonDown(false);
        if (CharonInRuningState()) servicesIsReady = true;
      } else {
        logger::Error("-------IpSec Running Ok------");
      }
      // Reached after a good listing as well as after a restart, so an always-connected client
      // asks for a reconnect on each check that gets here.
      if (isGetIkeConnFail || AlwaysConnected()) {
        isGetIkeConnFail = false;
        TryReconnect();
      }
    }
    // Done last, as the monitor resumes its polls once the flag is cleared and would otherwise
    // meet a daemon still being restarted.
    UpdateViciErrorEventFlag();
  });
}

vici::ViciEventManager* IkeEventManager() { return g_evm.load(); }

// The pointer stays in g_evm, so IkeEventManager still returns the manager after its shutdown.
void ShutdownIkeEventListeners() {
  if (auto* m = g_evm.load()) m->Shutdown();
}

}  // namespace talue
