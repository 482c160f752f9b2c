#include "talue/service/root.h"

#include <mutex>

#include "common/utils/logger/log.h"
#include "talue/common/certcmd.h"
#include "talue/common/clientrules.h"
#include "talue/common/diagnostics.h"
#include "talue/common/remoteconfig.h"
#include "talue/common/tpmverify.h"
#include "talue/service/bringup.h"
#include "talue/service/ikedaemon.h"
#include "talue/service/lifecycle.h"
#include "talue/service/policycmds.h"
#include "talue/service/receiver.h"
#include "talue/service/reset.h"
#include "talue/service/sessionctl.h"
#include "talue/service/status.h"
#include "ueapp/common/cloud.h"
#include "ueapp/tun/gateway.h"
#include "ueapp/tun/routes.h"

namespace talue {

namespace {

// Never destroyed: tasks still running while the process exits read the root,
// and a root destroyed under them freed what they were using.
std::mutex& g_mu = *new std::mutex;
std::shared_ptr<const Root>& g_root = *new std::shared_ptr<const Root>;

void Put(std::shared_ptr<const Root> r) {
  std::lock_guard lk(g_mu);
  g_root = std::move(r);
}

}  // namespace

Root Root::Program() {
  Root r;
  // Session control.
  r.config = Config;
  r.connect = Reconnect;
  r.disconnect = [] { return base::Result<std::string>(Disconnect()); };
  r.logout = [](bool cleanup) {
    base::IgnoreError(Logout(cleanup), "Logout reports no error: each of its steps logs its own");
  };
  r.cleanup = Cleanup;
  r.resolve = SystemResolve;
  r.ping = SystemPing;
  r.fetchRules = FetchRules;
  // The connection status, from the UE application's current session.
  r.connStatus = getConnStatusOfSession;
  r.sessionProbe = ProbeSession;
  // The UE application; GetUserCertificate enrols with the production service.
  r.ueEventReceiver = UeEventReceiver;
  r.enrolUserCert = [](const std::string& transId) { tcommon::HandleCreateCertCmd(transId, true); };
  r.createCert = handleCreateCertCmd;
  r.startSpeedTest = talue::startSpeedTest;
  // The subscriber API and the TPM; EnableTpm writes the record back.
  r.verifyUser = tcommon::VerifyUser;
  r.enableTpm = [](const base::Json& req) {
    return tcommon::HandleEnableTPMUDP(req, [] { return GetUserConfig()->updateConfig(); });
  };
  // The IKE daemon.
  r.startIPSec = StartIPSec;
  r.monitorCharonSvcStatus = MonitorCharonSvcStatus;
  r.checkIpSecStatus = CheckIpSecStatus;
  r.charonInRuningState = CharonInRuningState;
  r.startIKEEXTSvc = StartIKEEXTSvc;
  r.resetService = ResetService;
  // The tunnel, routes and the host's network.
  r.externalIP = common::GetExternalIP;
  r.deleteDefaultDataAdaptorRoute = tun::DeleteDefaultDataAdaptorRoute;
  r.registerWindowsCallbacks = tun::RegisterWindowsCallbacks;
  r.registerRouteEventCallbacks = tun::RegisterRouteEventCallbacks;
  r.removeTERoutes = tun::RemoveTERoutes;
  r.restartAdapater = tcommon::RestartAdapater;
  r.getDniDneStatus = tcommon::GetDniDneStatus;
  r.dumpRouteAndDnsInfo = tcommon::DumpRouteAndDnsInfo;
  r.closeCheckInternetStatus = CloseCheckInternetStatus;
  // Reconnects.
  r.connectOnCrash = tcommon::ConnectOnCrash;
  r.tryWaitAndReconnect = tcommon::TryWaitAndReconnect;
  r.tryReconnect = [] {
    auto connect = CurrentRoot()->connect;
    if (!connect) {
      logger::Error("TryReconnect: no connect operation bound");
      return;
    }
    bool ipv6 = GetUserConfig()->With([](auto& c) { return c.IPv6; });
    tcommon::TryReconnect(connect, &isReconnect, ipv6);
  };
  // The cloud: the client rules and the remote configuration read the
  // record's user, workspace and subscriber identity afresh at every pass.
  r.syncClientRules = [] {
    auto cfg = GetUserConfig();
    if (!cfg) return;
    tcommon::SyncClientRules([cfg] { return cfg->CurrentWorkspace(); }, [cfg] { return cfg->GetUsername(); },
                             [cfg] { return cfg->updateConfig(); });
  };
  r.periodicFetchRemoteConfig = [] {
    auto cfg = GetUserConfig();
    if (!cfg) return;
    tcommon::PeriodicFetchRemoteConfig(
        "v2", [cfg] { return cfg->GetUsername(); }, [cfg] { return cfg->CurrentWorkspace(); },
        [cfg] { return cfg->CurrentSupi(); });
  };
  return r;
}

std::shared_ptr<const Root> CurrentRoot() {
  std::lock_guard lk(g_mu);
  if (!g_root) g_root = std::make_shared<const Root>(Root::Program());
  return g_root;
}

Root ChangedRoot(const std::function<void(Root&)>& change) {
  Root r = *CurrentRoot();
  change(r);
  return r;
}

void InstallRoot(Root root) { Put(std::make_shared<const Root>(std::move(root))); }

ScopedRoot::ScopedRoot(Root root) : former_(CurrentRoot()) { InstallRoot(std::move(root)); }

ScopedRoot::~ScopedRoot() { Put(former_); }

}  // namespace talue
