/*
 * Watches whether the internet is still reachable while a session is up, and takes the session
 * down when it is not. InternetStatus loops on a ticker and a stop queue, and on a tick with an
 * established session hands a check to the shared workers. The check pings the configured DNS
 * servers first and then a public host; failing either stage leads to Teardown, which ends by
 * sending an event to the UE. The current stop queue and the replaceable check sit behind one
 * mutex.
 */
#include "talue/common/connectivity.h"

#include <mutex>
#include <string>
#include <vector>

#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/short_task.h"
#include "common/utils/ping.h"
#include "ueapp/app/server.h"
#include "ueapp/common/cloud.h"
#include "ueapp/tun/tun.h"

namespace tcommon {

common::Shared<std::string> PublicProbeHost{kDefaultPublicProbeHost};

namespace {

// Guards g_stop and g_check. It is held just long enough to copy, swap or close them, never during
// a check.
std::mutex g_mu;
StopQueue g_stop;  // InternetStatusCh
ConnectivityCheck g_check;

// Returns a copy, so the caller runs the check without the lock; a check sleeps and pings for many
// seconds.
ConnectivityCheck Check() {
  std::lock_guard l(g_mu);
  if (g_check) return g_check;
  return CheckConnectivityStatus;
}

// One ping of `host` (count 2, `timeoutSec` per reply); the loss in percent,
// 100 when the host is not a valid ping host or the ping cannot be run.
uint64_t PingLoss(const std::string& host, bool ipv6, uint32_t timeoutSec, const char* cmdLine, bool trace) {
  if (!utils::ValidPingHost(host)) {
    logger::Errorf("CheckConnectivityStatus: not a valid ping host [{}]", host);
    return 100;
  }
  auto cmd = utils::NewPingCmd(host, ipv6);
  cmd->WithCount(2).WithTimeout(timeoutSec).FormCmd();
  // The format text arrives as a parameter and so cannot be checked at compile time, hence
  // fmt::runtime. It needs one placeholder, for the command.
  if (trace)
    logger::Tracef(fmt::runtime(cmdLine), cmd->GetCmd());
  else
    logger::Infof(fmt::runtime(cmdLine), cmd->GetCmd());
  cmd->Start();
  return cmd->Stats().PacketLoss;
}

// The teardown after a failed probe: the collector report in a task, the IKE
// SAs and the session cleaned up, the wait, then the UE event.
void Teardown(const std::shared_ptr<app::UEUDPServer>& srv, const std::string& reason, const std::string& details,
              base::Duration wait) {
  // Read before the task starts and captured by value: the report names the edge in use at the
  // failure, and the task may outlive this call.
  std::string edge = common::TalEdgeAddress.Get();
  utils::GoGuarded([reason, details, edge] {
    base::IgnoreError(common::LogEventUpdate("UeEvent", "Failed", reason, edge, details, "", ""),
                      "a report to the cloud is best effort");
  });
  srv->StopRegisterSessionWithIKE();
  if (auto sess = srv->GetDefUeSess()) sess->Cleanup();
  logger::Info("CheckConnectivityStatus:waiting for charon clean up....");
  // Blocks the calling thread. The event goes out after this pause, so its receiver hears of the
  // release once the clean-up has had time to run.
  base::Sleep(wait);
  auto ev = std::make_shared<app::UeEvent>();
  ev->EventName = app::String(app::DataSessionReleased);
  ev->UserMsg = "Internet is not reachable";
  ev->DevMsg = "Internet is not reachable";
  ev->Code = app::UeEventCodeDataSessionReleased;
  ev->Data = "{}";
  if (srv->UeConfig && srv->UeConfig->UeEvtRecv) srv->UeConfig->UeEvtRecv->Send(ev);
}

// Formats for the report: two entries a and b give "[a b]", an empty list gives "[]".
std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

StopQueue NewInternetStatusCh() {
  auto q = std::make_shared<base::Chan<bool>>(0);
  std::lock_guard l(g_mu);
  // A queue replaced here is closed, so its watcher never outlives it (two
  // starts at once would otherwise leave the first watcher unstoppable).
  if (g_stop) g_stop->Close();
  g_stop = q;
  return q;
}

StopQueue InternetStatusCh() {
  std::lock_guard l(g_mu);
  return g_stop;
}

// Answers true once per queue: the reset makes a second call return false. The watcher keeps its
// own shared pointer, so the closed queue stays valid for it.
bool CloseInternetStatusCh() {
  std::lock_guard l(g_mu);
  if (!g_stop) return false;
  g_stop->Close();
  g_stop.reset();
  return true;
}

// Takes effect at the next tick, because the watcher asks for the check each time. An empty
// function brings back CheckConnectivityStatus.
void SetConnectivityCheck(ConnectivityCheck check) {
  std::lock_guard l(g_mu);
  g_check = std::move(check);
}

void InternetStatus(bool ipv6, StopQueue stop) {
  utils::Guarded(true, [&] {
    logger::Info("New InternetStatus routine: Started !!");
    // Without a queue from the caller the watcher registers its own, so CloseInternetStatusCh can
    // still end it. This also closes the queue of an earlier watcher.
    if (!stop) stop = NewInternetStatusCh();
    auto ticker = base::Ticker::New(kInternetCheckPeriod);
    for (;;) {
      // The handlers set flags because a lambda cannot break out of the loop around it.
      bool end = false;
      bool tick = false;
      base::Select({base::Case(*stop,
                               [&](std::optional<bool> v) {
                                 // A closed queue or true ends the watcher; false is ignored.
                                 if (!v || *v) end = true;
                               }),
                    base::Case(ticker->C(), [&](std::optional<base::TimePoint>) { tick = true; })});
      if (end) {
        logger::Info("InternetStatus: Closing Internet check status routine.");
        break;
      }
      if (!tick) continue;
      logger::Trace("InternetStatus:  Periodic Internt check Timer triggred.");
      // Looked up afresh on each tick, so a replaced server or session is picked up without
      // restarting the watcher.
      auto srv = app::server.Get();
      auto sess = srv ? srv->GetDefUeSess() : nullptr;
      if (!sess) continue;
      if (sess->IsStatePduEstablished()) {
        logger::Trace("InternetStatus: Session Connected !! Checking internet connectivity ");
        auto check = Check();
        // On the shared workers: a periodic check starts no thread of its own.
        utils::GoShort([check, ipv6] { check(ipv6); });
      } else {
        logger::Info("InternetStatus: Session Disconnected, No Internet check.");
      }
    }
    ticker->Stop();
  });
}

void CheckConnectivityStatus(bool ipv6) {
  utils::Guarded(true, [&] {
    auto srv = app::server.Get();
    if (!srv || !srv->UeConfig) return;
    std::vector<std::string> dns;
    bool secondaryOn = false;
    {
      // Copies the settings and lets go of the lock, so the pings and sleeps below do not hold up
      // other users of the configuration.
      std::lock_guard l(srv->UeConfig->lock);
      dns = srv->UeConfig->DNS;
      secondaryOn = srv->UeConfig->EnableSecondaryDNS;
    }
    logger::Infof("CheckConnectivityStatus:checking internet connectivity for Desktop, dns = [{}]",
                  dns.empty() ? "" : dns[0]);
    if (dns.empty() || dns[0].empty()) return;  // nothing to probe

    bool answered = false;
    for (int i = 1; i <= 2 && !answered; ++i) {
      uint64_t loss = PingLoss(dns[0], ipv6, 1, "CheckConnectivityStatus:ping cmd[{}]", false);
      logger::Infof("CheckConnectivityStatus:ping packetLoss: [{}], dns1: [{}], retry count = [{}]", loss, dns[0], i);
      // Any loss counts as a failure: with two pings, one lost reply is 50 percent and leads to
      // another try. The pause follows the second failure too.
      if (loss == 0)
        answered = true;
      else
        base::Sleep(5 * base::Second);
    }
    if (!answered) {
      std::string resolver = tun::PublicResolverAddress.Get();
      for (int pass = 1; pass <= 2 && !answered; ++pass) {
        std::string second = dns[0];
        // Picks the second DNS server unless it is missing, empty or the public resolver, in which
        // case the first is tried again. With secondary DNS off nothing is pinged here, and the
        // two passes just add 10 seconds before giving up.
        if (dns.size() > 1 && !dns[1].empty() && dns[1] != resolver) second = dns[1];
        if (secondaryOn && !second.empty()) {
          logger::Infof("CheckConnectivityStatus:ping secondary DNS[{}]", second);
          uint64_t loss = PingLoss(second, ipv6, 1, "CheckConnectivityStatus:ping cmd[{}]", false);
          if (loss == 0) {
            answered = true;
            break;
          }
          logger::Infof("CheckConnectivityStatus:ping packetLoss: [{}], dns2: [{}], retry count = [{}]", loss, second,
                        pass);
        }
        base::Sleep(5 * base::Second);
      }
    }
    std::string edge = common::TalEdgeAddress.Get();
    if (!answered) {
      logger::Error("CheckConnectivityStatus:internet is not reachable");
      Teardown(srv, "Ping to DNS IP's failed",
               fmt::format("Ping failed on Dns = {}, Vpn Connected to taledge = {}", JoinList(dns), edge),
               10 * base::Second);
      return;
    }

    std::string host = PublicProbeHost.Get();
    // A DNS answer alone is not enough; the public host must reply as well. It gets three tries
    // with 3 seconds between them, and the first without loss ends the check.
    for (int i = 0; i < 3; ++i) {
      uint64_t loss = PingLoss(host, ipv6, 10, "CheckConnectivityStatus:pingCmd [{}]", true);
      if (loss == 0) {
        logger::Infof("CheckConnectivityStatus:ping to {} succeeded, retry count = [{}]", host, i);
        return;
      }
      if (i < 2) {
        logger::Infof("CheckConnectivityStatus:ping to {} failed, retry count = [{}], checking again after 3 sec", host,
                      i);
        base::Sleep(3 * base::Second);
      }
    }
    logger::Errorf("CheckConnectivityStatus:internet is not reachable, ping to {} failed 3 times", host);
    std::string reason = "Ping " + host + " failed";
    Teardown(srv, reason, reason + ". Vpn Connected to taledge = " + edge, 6 * base::Second);
  });
}

}  // namespace tcommon
