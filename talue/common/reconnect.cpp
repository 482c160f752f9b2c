/*
 * Brings the connection back after a loss or a service restart. TryWaitAndReconnect sleeps, may
 * change the server through HandleMaxReconnectTries, then runs TryReconnect; ConnectOnCrash enters
 * TryReconnect directly. TryReconnect loops until the network answers and no session is busy, then
 * starts ConnectTask as a separate task. The workers share retryCount and a count of user
 * disconnects, which they compare with its value at their start to learn that they must stop.
 * LogUeEvent stands apart and reports a failed event to the cloud.
 */
#include "talue/common/reconnect.h"

#include <algorithm>
#include <cctype>

#include "common/base/json.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/ping.h"
#include "platform/hostinfo/hostinfo.h"
#include "talue/common/connectivity.h"
#include "talue/common/diagnostics.h"
#include "talue/common/hooks.h"
#include "talue/common/remoteconfig.h"
#include "talue/common/userconfig.h"
#include "ueapp/app/server.h"
#include "ueapp/common/cloud.h"

namespace tcommon {

std::atomic<int64_t> retryCount{0};
std::atomic<bool> IsReconnectRunning{false};
common::Shared<RemoteConfigFetch> GetRemoteConfigHook{
    RemoteConfigFetch([](const std::string& version, const std::string& user, const std::string& workspace) {
      auto r = GetRemoteConfig(version, user, workspace);
      return r ? base::Ok() : base::Status(base::Fail(r.error()));
    })};

namespace {

// The connect task: a returned error goes to the UE event receiver.
void ConnectTask(ConnectFunc connect, uint64_t since) {
  utils::Guarded(true, [&] {
    // A connect attempt is starting, so the busy-session count begins afresh.
    retryCount = 0;
    if (!connect) return;
    if (UserStoppedReconnect("ConnectTask", since)) return;
    auto r = connect();
    if (r) return;
    auto ev = std::make_shared<app::UeEvent>();
    ev->EventName = app::String(app::SessionConnectFailed);
    ev->UserMsg = r.error().Text();
    ev->DevMsg = "User Registration Rejected";
    ev->Code = app::UeEventCodePDUSetupFailed;
    ev->Data = "{}";
    auto srv = app::server.Get();
    // Without a server, a configuration or a receiver the failure event is dropped.
    if (srv && srv->UeConfig && srv->UeConfig->UeEvtRecv) srv->UeConfig->UeEvtRecv->Send(ev);
  });
}

std::string Lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

namespace {
// Only ever grows, so it remembers a disconnect that a later connect has cleared from the flag. A
// worker that began at 3 still stops if the user disconnects (4) and connects again.
std::atomic<uint64_t> g_disconnects{0};
}  // namespace

uint64_t DisconnectCount() { return g_disconnects.load(); }
void NoteUserDisconnect() { ++g_disconnects; }

bool UserStoppedReconnect(const char* worker, std::optional<uint64_t> since) {
  // A configuration that is absent or of another type counts as not disconnected, which leaves the
  // decision to the counter.
  auto cfg = std::dynamic_pointer_cast<UserConfig>(common::userConfig.Get());
  bool now = cfg && cfg->With([](auto& c) { return c.UserDisconnected; });
  if (!now && (!since || *since == g_disconnects.load())) return false;
  logger::Errorf("{}: the user has disconnected, no further connect attempt", worker);
  return true;
}

void TryWaitAndReconnect(ConnectFunc connect, std::atomic<bool>* isReconnect, bool ipv6, uint32_t waitSec,
                         int64_t retryCounter) {
  IsReconnectRunning = true;
  struct Clear {
    ~Clear() { IsReconnectRunning = false; }
  } clear;
  // Taken before the sleep, so a disconnect during the wait is noticed by the second check.
  const uint64_t since = DisconnectCount();
  utils::Guarded(true, [&] {
    if (UserStoppedReconnect("TryWaitAndReconnect", since)) return;
    base::Sleep(base::Second * waitSec);
    if (UserStoppedReconnect("TryWaitAndReconnect", since)) return;
    logger::Infof("TryReconnect attempt[{}]", retryCounter);
    DumpAllAdapterDnsInfo();
    // With MaxRetry 5, counter 4 goes straight to TryReconnect; counter 5 runs the fallback first,
    // and a true answer ends the worker without an attempt.
    if (retryCounter < MaxRetry || !HandleMaxReconnectTries()) TryReconnect(connect, isReconnect, ipv6);
  });
}

// Picks the next server in steps: from any other server to the smart location, and from there to
// the last connected one if the fetched list shows it as up. It gives up when no last server is
// known or that server is listed but not up.
bool HandleMaxReconnectTries() {
  bool giveUp = false;
  utils::Guarded(true, [&] {
    auto cfg = common::userConfig.Get();
    if (!cfg) return;
    std::string current = cfg->GetTalvoServer();
    std::string last = cfg->LastRecentConnectedServer();
    std::string smart = common::SmartServerAddr.Get();
    // An empty smart address also lands here: the server stays as it is and the reconnect goes on.
    if (current != smart || smart.empty()) {
      logger::Errorf("Reconnect[{}] failed after MaxRetry[{}]...Trying SmartLocation[{}] ", current, MaxRetry, smart);
      if (!smart.empty()) cfg->SetTalvoServer(smart);  // an empty setting is never stored
      return;
    }
    if (last.empty()) {
      logger::Errorf(
          "Reconnect[{}] failed after MaxRetry[{}]...Giving up Reconnect as LastConnectedServer[{}] not found", current,
          MaxRetry, last);
      giveUp = true;
      return;
    }
    logger::Errorf("Reconnect[{}] failed after MaxRetry[{}]...Trying LastConnectedServer[{}] ", current, MaxRetry,
                   last);
    logger::Error("Fetching Server List from remote");
    auto fetch = GetRemoteConfigHook.Get();
    base::Status st = fetch ? fetch("v2", cfg->GetUsername(), cfg->CurrentWorkspace())
                            : base::Status(std::unexpected(base::Errorf("remote configuration fetch is not set")));
    if (!st) {
      logger::Errorf("Failed to fetch Server List from remote...ERROR: {}", st.error());
      // A failed fetch does not give up; the next attempt uses the current server.
      return;
    }
    for (const auto& srv : common::remoteConfig.Get().Servers) {
      if (srv.Addr != last) continue;
      if (Lower(srv.Status) == "up") {
        cfg->SetTalvoServer(last);
        return;
      }
      logger::Errorf("Reconnect[{}] failed after MaxRetry[{}]...Giving up Reconnect as LastConnectedServer[{}] is DOWN",
                     current, MaxRetry, last);
      giveUp = true;
      return;
    }
  });
  return giveUp;
}

void TryReconnect(ConnectFunc connect, std::atomic<bool>* isReconnect, bool ipv6) {
  const uint64_t since = DisconnectCount();
  utils::Guarded(true, [&] {
    for (;;) {
      // Checked before each attempt and after each wait.
      if (UserStoppedReconnect("TryReconnect", since)) return;
      auto srv = app::server.Get();
      auto sess = srv ? srv->GetDefUeSess() : nullptr;
      // With no session or an idle one a connect can start once the network answers; any other
      // state is waited out below.
      if (!sess || sess->IsStateIdle()) {
        logger::Info("checking internet connection");
        std::string host = PublicProbeHost.Get();
        // Starts at total loss, so an invalid probe host counts as no network and leads to another
        // wait.
        uint64_t loss = 100;
        if (utils::ValidPingHost(host)) {
          auto cmd = utils::NewPingCmd(host, ipv6);
          cmd->WithCount(2).WithTimeout(1).FormCmd();
          logger::Infof("ping cmd[{}]", cmd->GetCmd());
          cmd->Start();
          loss = cmd->Stats().PacketLoss;
        } else {
          logger::Errorf("not a valid ping host [{}]", host);
        }
        logger::Infof("ping packetLoss[{}]", loss);
        if (loss == 0) {
          if (UserStoppedReconnect("TryReconnect", since)) return;
          if (isReconnect) *isReconnect = true;
          // Passing `since` on lets the task still see a disconnect made after the check above.
          // The worker returns without waiting for the connect to finish.
          utils::GoGuarded([connect, since] { ConnectTask(connect, since); });
          return;
        }
        DumpAllAdapterDnsInfo();
        base::Sleep(internetCheckInterval);
        continue;
      }
      bool established = sess->IsStatePduEstablished();
      logger::Infof("VPN is not yet in IDLE State, PDUEstablishmentState {}", established);
      // From 0, a session that stays busy gets five waits of 15 s, 75 s in all; the sixth pass
      // calls the reset hook and ends the worker.
      if (retryCount.load() >= MaxRetry) {
        logger::Errorf("Retry Giving up after retryCount = [{}] maxRetry. ResetAllSvc", retryCount.load() + 1);
        retryCount = 0;
        if (auto reset = GetClientResetFunc()) reset();
        return;
      }
      if (established) {
        logger::Info("VPN got PduEstablished.Stoping retry");
        retryCount = 0;
        return;
      }
      int64_t n = ++retryCount;
      logger::Infof("Will try after 15 sec, retryCount = [{}] maxRetry [{}]", n, MaxRetry);
      base::Sleep(base::Second * 15);
    }
  });
}

bool SystemRebooted() {
  uint64_t up = platform::hostinfo::Uptime();
  logger::Infof("System uptime = [{}] seconds", up);
  return up <= 40;
}

void ConnectOnCrash(ConnectFunc connect, std::atomic<bool>* isReconnect, bool isAlwaysOn, bool isConnected, bool ipv6) {
  utils::Guarded(true, [&] {
    logger::Infof("ConnectOnCrash:isAlwaysOn = {},isConnected = {}", isAlwaysOn, isConnected);
    bool rebooted = SystemRebooted();
    // Soon after a boot both flags are needed; after a restart of the service alone either is
    // enough. Always-on but not connected gives no reconnect at 30 s of uptime, but does at 300 s.
    bool go = rebooted ? (isAlwaysOn && isConnected) : (isAlwaysOn || isConnected);
    if (!go) return;
    if (UserStoppedReconnect("ConnectOnCrash")) return;
    logger::Info("ConnectOnCrash:Connecting client again");
    logger::Info("ConnectOnCrash:Checking IpSec status");
    // The result is ignored: the reconnect goes ahead whatever the hook answers.
    if (auto check = GetIPSecStatusFunc()) (void)check();
    TryReconnect(std::move(connect), isReconnect, ipv6);
  });
}

}  // namespace tcommon

namespace tcommon {

base::Status LogUeEvent(const std::string& eventName, const std::string& userMsg, const std::string& devMsg,
                        uint32_t code, const std::string& data) {
  base::Status out = base::Ok();
  utils::Guarded(true, [&] {
    auto srv = app::server.Get();
    auto sess = srv ? srv->GetDefUeSess() : nullptr;
    // Having no session counts as not having received the start, so the caller's text is replaced
    // then too.
    std::string dev = sess && sess->GetEap5gReceived() ? devMsg : "EAP-5G-START not received";
    auto cfg = common::userConfig.Get();
    common::ClientEvent ev;
    ev.ProcType = "UeEvent";
    ev.Result = "Failed";
    ev.Reason = "Event " + eventName;
    ev.TaledgeName = cfg ? cfg->GetTalvoServer() : "";
    base::Json e = base::Json::object();
    e["EventID"] = eventName;
    e["UserMsg"] = userMsg;
    e["DevMsg"] = dev;
    e["Code"] = code;
    // Stored as a JSON string, even when the text is itself JSON.
    e["Data"] = data;
    e["clntversion"] = common::Version.Get();
    ev.AddlInfo = {{"event", e}};
    out = common::LogEventToRemote(std::move(ev));
  });
  return out;
}

}  // namespace tcommon
