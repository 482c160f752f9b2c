/*
 * Puts the UE application into service, taking the replaceable steps from the current Root; a step
 * that is not set is logged or passed over. InitTalUe loads the host settings and calls InitUeApp,
 * which has UeAppMain build one UE configuration shared by the event receiver and the controller.
 * InitUeApp then starts the periodic tasks, installs the hooks and, for a stored user, hands the
 * record's settings to the reconnect task. That task and the one of AlwaysConnectedEnable both get
 * the address of the same isReconnect flag.
 */
#include "talue/service/bringup.h"

#include "talue/service/ikedaemon.h"
#include "talue/service/receiver.h"
#include "talue/service/reset.h"
#include "talue/service/root.h"
#include "talue/service/sessionctl.h"

#include <cstdlib>
#include <mutex>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/env.h"
#include "talmw/utils/env.h"
#include "talue/common/bgtests.h"
#include "talue/common/clientrules.h"
#include "talue/common/connectivity.h"
#include "talue/common/diagnostics.h"
#include "talue/common/hooks.h"
#include "talue/common/remoteconfig.h"
#include "talue/service/lifecycle.h"
#include "talue/service/status.h"
#include "ueapp/app/server.h"
#include "ueapp/app/useraccess.h"
#include "ueapp/common/cloud.h"
#include "ueapp/tun/gateway.h"
#include "ueapp/tun/routes.h"

namespace talue {

std::atomic<bool> isReconnect{false};
std::atomic<int64_t> retryCounter{0};

namespace {

// Holds the built-in default until LoadHostSettings or SetTLeratorAddr replaces it.
common::Shared<std::string> g_accelerator{kDefaultAcceleratorAddr};

// A root's own go may run the body at once in the calling thread instead of in a new task, so code
// after a call must hold in both cases.
void Go(const Root& h, std::function<void()> body) {
  if (h.go)
    h.go(std::move(body));
  else
    utils::GoGuarded(std::move(body));
}

std::string EnvOr(const char* name, const char* def) { return platform::EnvVar(name).value_or(def); }

}  // namespace

std::optional<SessionView> ProbeSession() {
  auto srv = app::server.Get();
  if (!srv) return std::nullopt;
  auto sess = srv->GetDefUeSess();
  if (!sess) return std::nullopt;
  SessionView v;
  v.state = sess->GetState();
  // Never the session's own lock: the session holds it across its waits and
  // while it hands an event to the UE event receiver, which reads the status
  // before it takes the next one. The address is kept, whole, beside it.
  v.smfUeIpAddr = app::VPNParameters.SMFUEIPAddress.Get();
  // The lock covers only the copy of the server name. Without a UE configuration the view is still
  // returned, with ikeServer as SessionView sets it.
  if (srv->UeConfig) {
    std::lock_guard l(srv->UeConfig->lock);
    v.ikeServer = srv->UeConfig->IkeServer;
  }
  return v;
}

std::string tLeratorAddr() { return g_accelerator.Get(); }
void SetTLeratorAddr(const std::string& host) { g_accelerator.Set(host); }

void LoadHostSettings() {
  common::SmartServerAddr.Set(EnvOr("CORVANTA_SMART_SERVER", kDefaultSmartServerAddr));
  g_accelerator.Set(EnvOr("CORVANTA_ACCELERATOR_SERVER", kDefaultAcceleratorAddr));
  tcommon::PublicProbeHost.Set(EnvOr("CORVANTA_PROBE_HOST", tcommon::kDefaultPublicProbeHost));
}

base::Status InitTalUe() {
  utils::Guarded(true, [] {
    // Cloud reports: the user access report and identity. The NAS codec
    // gets no alarm poster: the service has no event channel to post on, and
    // a codec failure reaches the log through the caller that got it.
    LoadHostSettings();
    app::InstallUserAccessHooks();
    // The background test scheduler the test set-up starts.
    tcommon::StartSchedulerHook.Set([](const std::shared_ptr<app::UEUDPServer>& s) { s->StartBackgroundTests(); });
    // Last, because it starts the controller and the background tests, which need the host
    // settings and the scheduler hook set above.
    InitUeApp();
  });
  return base::Ok();
}

void UeAppMain() {
  utils::Guarded(true, [] {
    auto root = CurrentRoot();
    const Root& h = *root;
    auto cfg = GetUserConfig();
    logger::Info("UeAppMain Called");
    logger::Info("Staring Ueapp");
    auto ue = app::NewUEConfigFromEnv();
    logger::Infof("UEConfig. IntegProtDisabled:{}, CipherDisabled:{}", ue->IntegProtDisabled, ue->CipherDisabled);
    logger::Infof("UEConfig. NullIntegProtDisabled:{}, NullCipherDisabled:{}", ue->NullIntegProtDisabled,
                  ue->NullCipherDisabled);
    // The record and the UE configuration are brought into line: user certificates go from the
    // record to ue, while automatic log upload is turned on in both.
    cfg->With([&](auto& c) {
      ue->EnableUserCerts = c.EnableUserCerts;
      c.EnableAutoLogUpload = true;
    });
    ue->EnableAutoLogUpload = true;
    // These values are fixed here whatever the environment says; PDUEST_WAIT_TIMER sets a separate
    // field, PduEstWaitTimer.
    ue->RegTimerVal = 40;
    ue->PduEstTimerVal = 40;
    ue->DeregTimerVal = 5;
    ue->PduRelTimerVal = 6;
    ue->EnableSecondaryDNS = true;
    ue->ViciErrorEvent = false;
    if (h.checkIpSecStatus) ue->IpSecStatus = h.checkIpSecStatus;
    logger::Infof("PREDEF KEY : {}", ue->PreDefKeySet);
    std::string port = app::UeSimPort();
    // The queue must exist before the receiver starts, since the receiver and the controller share
    // this ue and meet at its queue.
    ue->UeEvtRecv = std::make_shared<app::UeEventQueue>();

    // The function is copied into the task, because h is a local reference and the task can
    // outlive this call.
    if (h.ueEventReceiver)
      Go(h, [r = h.ueEventReceiver, ue] { r(ue); });
    else
      logger::Error("UE event receiver is not set");

    std::string viciPort = app::UeSimSvcViciPort();
    auto srv = app::NewUDPServer(ue, port, viciPort, app::PluginEndpoint());

    tcommon::StartBackgroundTests(srv);

    // Each endpoint starts in a task of its own that shares ownership of srv. A failed start only
    // reaches the log.
    Go(h, [srv] {
      if (auto st = srv->StartUDPServer(false, "vici"); !st) logger::Errorf("StartUDPServer[vici]: {}", st.error());
    });
    Go(h, [srv] {
      if (auto st = srv->StartUDPServer(false, "eap5G"); !st) logger::Errorf("StartUDPServer[eap5G]: {}", st.error());
    });
    {
      // gsLock guards currState, which is made here if nothing has set it yet. InitComplete says
      // that the start has been set going, not that the endpoints already listen.
      std::lock_guard lk(gsLock);
      if (!currState) currState = std::make_shared<ServiceState>();
      currState->InitComplete = true;
    }
    logger::Info("Started UeAppMain ************");
  });
}

void InitUeApp() {
  utils::Guarded(true, [] {
    logger::Info("Entering InitUeApp");
    UeAppMain();
    auto root = CurrentRoot();
    const Root& h = *root;
    auto cfg = GetUserConfig();

    // Without the hook both addresses become empty. The call runs in this thread, so they are set
    // before the tasks below start.
    std::string ip = h.externalIP ? h.externalIP() : "";
    common::PublicIp.Set(ip);
    common::CurrentPublicIp.Set(ip);
    logger::Infof("OnStart Got Public Ip = {}", ip);

    if (h.startIPSec)
      Go(h, h.startIPSec);
    else
      logger::Error("IKE daemon bring-up is not set");

    // Runs in this thread, so it has returned before the route is deleted and the callbacks are
    // registered.
    if (h.config)
      base::IgnoreError(h.config("", "", "", ""),
                        "Config fails only when the record cannot be written, which updateConfig logs");
    else
      logger::Error("Config is not set");

    if (h.deleteDefaultDataAdaptorRoute) {
      // A failure here is logged and the bring-up goes on.
      if (auto st = h.deleteDefaultDataAdaptorRoute(); !st) logger::Error("GetDataAdaptorIndex failed");
    }
    if (h.registerWindowsCallbacks) h.registerWindowsCallbacks();
    if (h.registerRouteEventCallbacks) h.registerRouteEventCallbacks();

    if (h.syncClientRules)
      Go(h, h.syncClientRules);
    else
      logger::Error("client rules task is not set");
    if (h.periodicFetchRemoteConfig)
      Go(h, h.periodicFetchRemoteConfig);
    else
      logger::Error("remote configuration task is not set");
    if (h.monitorCharonSvcStatus)
      Go(h, h.monitorCharonSvcStatus);
    else
      logger::Error("IKE daemon monitor is not set");

    // The hook shares ownership of the record, so it can run after this function has returned.
    tcommon::SetClientResetFunc([cfg] { cfg->CheckResetService(); });
    // The record's log upload dumps the network state; its VPN check reads
    // the controller's session.
    cfg->SetDumpRouteAndDnsFunc(tcommon::DumpRouteAndDnsInfo);
    // Looks the session up at each call, so the answer follows the current one; with no controller
    // or no session it is false.
    cfg->SetIsVpnConnectedFunc([] {
      auto srv = app::server.Get();
      auto sess = srv ? srv->GetDefUeSess() : nullptr;
      return sess && sess->IsStatePduEstablished();
    });
    if (h.charonInRuningState) tcommon::SetIPSecStatusFunc(h.charonInRuningState);
    common::tryReconnect.Set([](const std::string& reason) { AlwaysConnectedEnable(reason); });

    // Waits on the clock given to base::SetClock, so under a manual clock this function ends only
    // once that clock is advanced.
    base::Sleep(base::Second);

    std::string user = cfg->GetUsername();
    // With no stored user the record, isReconnect and the reconnect task are all left alone.
    if (!user.empty()) {
      bool alwaysOn = false, connected = false, ipv6 = false;
      // Connected is decided and the three settings are copied in one access, so the task gets
      // values that belong together. A stored Connected of true with UserDisconnected set becomes
      // false, and the task still starts, with connected false.
      cfg->With([&](auto& c) {
        if (c.UserDisconnected) {
          logger::Error("Last Diconnection User Has Manually Disoconnected");
          c.Connected = false;
        } else {
          c.Connected = true;
        }
        alwaysOn = c.AlwaysConnected;
        connected = c.Connected;
        ipv6 = c.IPv6;
      });
      isReconnect = true;
      base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
      if (h.connectOnCrash) {
        // Handing out the address of isReconnect is sound for a task of any length, as the flag
        // lives as long as the program.
        Go(h, [f = h.connectOnCrash, c = h.connect, alwaysOn, connected, ipv6] {
          f(c, &isReconnect, alwaysOn, connected, ipv6);
        });
      }
    }
    logger::Info("Exitng InitUeApp");
  });
}

void AlwaysConnectedEnable(const std::string& reason) {
  utils::Guarded(true, [&] {
    logger::Infof("AlwaysConnectedEnable = [{}], Starting Client", reason);
    // Set before the check, so the flag is true even when the call returns early because the VPN
    // is connected.
    isReconnect = true;
    auto srv = app::server.Get();
    auto sess = srv ? srv->GetDefUeSess() : nullptr;
    bool connected = sess && sess->IsStatePduEstablished();
    // Claimed before the check, so two calls at once start one reconnect.
    bool running = tcommon::IsReconnectRunning.exchange(true);
    if (connected || running) {
      // Only the call that made the claim gives it back. If running was already true, the claim
      // belongs to another call, and clearing it would let a second reconnect start.
      if (!running) tcommon::IsReconnectRunning = false;
      logger::Infof("AlwaysConnectedEnable:VpnConnected = [{}], IsReconnectRunning progress = [{}]", connected,
                    running);
      return;
    }
    // Counted after the claim, so calls turned away above do not raise it. The first call to get
    // here after a reset to 0 passes on n = 1.
    int64_t n = ++retryCounter;
    logger::Infof("AlwaysConnectedEnable:VpnConnected = [{}], IsReconnectRunning progress = [{}], Calling Connect",
                  connected, running);
    auto root = CurrentRoot();
    const Root& h = *root;
    bool ipv6 = GetUserConfig()->With([](auto& c) { return c.IPv6; });
    if (!h.tryWaitAndReconnect) {
      // No worker will start, so the claim is dropped here; kept, it would turn away every later
      // call.
      tcommon::IsReconnectRunning = false;
      return;
    }
    // The claim is still held when the task starts and nothing here clears it, so later calls
    // return early until IsReconnectRunning is reset elsewhere.
    Go(h, [f = h.tryWaitAndReconnect, c = h.connect, ipv6, n] { f(c, &isReconnect, ipv6, 10, n); });
  });
}

void UpdateUserInfo() {
  utils::Guarded(true, [] {
    auto cfg = GetUserConfig();
    // Starts from an empty block instead of editing the current one, so fields not filled below,
    // such as the city or the session id, lose their old values.
    common::UserInfo info;
    info.Timestamp = common::GetTimestamp();
    cfg->With([&](auto& c) {
      info.Supi = c.Supi;
      info.UserId = c.UserName;
    });
    info.ClientOS = common::GetOS();
    info.ClientVersion = common::Version.Get();
    common::Info.Set(info);
  });
}

}  // namespace talue
