/*
 * Takes a user session from stored settings to a started registration, and ends it again by
 * disconnect, log-out or stop. A connect checks the IKE daemon, loads the IKE configuration for
 * the resolved server address, prepares routes and then hands over to the UE application; the
 * outcome arrives later as events. Connects hold g_connectLock throughout, and a disconnect waits
 * for it for a limited time, so the two do not normally overlap. The user record and the UE
 * configuration hold some of the same values, each under a lock of its own, and Config and Logout
 * change both. The UI handlers at the end answer at once or pass the work to tasks.
 */
#include "talue/service/sessionctl.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "common/base/clock.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/ping.h"
#include "common/utils/short_task.h"
#include "nwu-vici/app/records.h"
#include "platform/net.h"
#include "platform/netif/netif.h"
#include "platform/netstate/netstate.h"
#include "platform/services/services.h"
#include "talue/common/clientrules.h"
#include "talue/common/events.h"
#include "talue/common/reconnect.h"
#include "talue/service/bringup.h"
#include "talue/service/commands.h"
#include "talue/service/ikedaemon.h"
#include "talue/service/lifecycle.h"
#include "talue/service/reset.h"
#include "talue/service/root.h"
#include "talue/service/status.h"
#include "ueapp/app/certs.h"
#include "ueapp/app/server.h"
#include "ueapp/app/useraccess.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/alwaysconnected.h"
#include "ueapp/tun/gateway.h"
#include "ueapp/tun/routes.h"

namespace talue {

// Counts the connects that found charon not running while ViciErrorEvent was set. It goes back to
// 0 when a connect gets as far as its registration, or when the limit is reached and the services
// are reset.
std::atomic<int64_t> ipSecReadyChkCnt{0};

namespace {

// Held for the whole of a connect. It is a timed mutex because Disconnect gives up waiting after 5
// s.
std::timed_mutex g_connectLock;

std::shared_ptr<app::UEUDPServer> Server() { return app::server.Get(); }
std::shared_ptr<app::UESess> Session() {
  auto s = Server();
  return s ? s->GetDefUeSess() : nullptr;
}

void SendConnectFailed() { tcommon::sendReply("SessionConnectFailed", 412); }

base::Error Err(const std::string& text) { return base::Error::New(text); }

// Returns a copy taken under the configuration's lock, so the caller can use it without holding
// that lock; "" when there is no application or configuration.
std::string IkeServerOf(const std::shared_ptr<app::UEUDPServer>& s) {
  if (!s || !s->UeConfig) return "";
  std::lock_guard l(s->UeConfig->lock);
  return s->UeConfig->IkeServer;
}

void UpdateDisconnectedSince() {
  if (auto ac = GetUserConfig()->GetAlwaysConnectedConfig()) ac->UpdateDisconnectedSince();
}

// The IPv4 text of an address that is IPv4 or IPv4-mapped IPv6; empty else.
std::string AsIPv4(const std::string& text) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return text;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return "";
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, prefix, 12) != 0) return "";
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf);
  return buf;
}

// Joins the items with single spaces inside brackets: a and b give "[a b]", an empty list "[]".
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) { return platform::LookupHost(host); }

void FetchRules(const std::string& workspace, const std::string& username) {
  // The callback looks the record up again when it runs, and a record that is not there counts as
  // stored.
  tcommon::FetchNApplyRules(workspace, username, [] {
    auto cfg = GetUserConfig();
    return cfg ? cfg->updateConfig() : base::Ok();
  });
}

PingResult SystemPing(const std::string& address) {
  utils::PingCmd p(address, false);
  p.WithCount(2).FormCmd().Start();
  auto st = p.Stats();
  // One reply to the two requests is enough to count as answered.
  return {st.PacketsReceived > 0, st.MinRTTms};
}

// Success may carry an empty string, when the name resolves to no address at all; only a lookup
// that keeps failing gives an error.
base::Result<std::string> getIp(const std::string& host) {
  auto root = CurrentRoot();
  const Resolver resolve = root->resolve ? root->resolve : Resolver(SystemResolve);
  const Pinger ping = root->ping ? root->ping : Pinger(SystemPing);
  std::vector<std::string> addrs;
  // i runs from 0 to 5, which makes six lookups with a second's sleep between them; the sixth
  // failure returns its error without sleeping.
  for (int i = 0;; ++i) {
    auto r = resolve(host);
    if (r) {
      addrs = *r;
      break;
    }
    logger::Errorf("Try[{}]: Failed to resolve[{}] ERROR: {}", i, host, r.error());
    if (i == 5) {
      logger::Error("Giving up host resolution after 5 retries");
      return base::Fail(r.error());
    }
    base::GetClock().Sleep(base::Second);
  }
  logger::Errorf("{} resolved all addresses {}", host, ListText(addrs));
  if (addrs.empty()) return std::string();
  // A single address is returned as it stands, without a ping, even when it is IPv6.
  if (addrs.size() == 1) return addrs[0];
  // Answering IPv4 addresses first, by lowest minimum (the earlier on a
  // tie); a silent one never wins with its 0-ms figure. None answering: the
  // first IPv4 address. Only IPv6 addresses: the first of them.
  std::string best, firstV4;
  // Also a ceiling: an address whose minimum is 10000 ms or more cannot win by its time and is
  // chosen only as the first IPv4 address. With 30 ms, 12 ms and a silent third, the second wins.
  double bestRtt = 10000;
  for (const auto& a : addrs) {
    // An IPv4-mapped address goes on in its dotted form, so the ping and the returned text are
    // both plain IPv4.
    std::string v4 = AsIPv4(a);
    if (v4.empty()) {
      logger::Errorf("Ignoring IPv6 address[{}]", a);
      continue;
    }
    if (firstV4.empty()) firstV4 = v4;
    PingResult pr = ping(v4);
    logger::Errorf("minRtt[{}] for address {}", pr.minRttMs, v4);
    if (pr.answered && pr.minRttMs < bestRtt) {
      bestRtt = pr.minRttMs;
      best = v4;
    }
  }
  // addrs[0] exists here, since lists of fewer than two were returned above.
  if (best.empty()) best = firstV4.empty() ? addrs[0] : firstV4;
  logger::Errorf("final addr: {}", best);
  return best;
}

base::Status Config(const std::string& workspace, const std::string& supi, const std::string& username,
                    const std::string& serveraddr) {
  base::Status written = base::Ok();
  utils::Guarded(true, [&] {
    logger::Errorf("Config called with workspace[{}], supi[{}], username[{}], serveraddr[{}]", workspace, supi,
                   username, serveraddr);
    auto cfg = GetUserConfig();
    auto srv = Server();
    std::shared_ptr<app::UEConfig> ue = srv ? srv->UeConfig : nullptr;
    std::string user, server, stored;
    // An empty argument keeps the stored value. The merged user and server are read back under the
    // same lock, so the UE configuration below gets the pair that the record holds. Supi is only
    // read here, and is written once it proves to differ.
    cfg->With([&](auto& c) {
      if (!workspace.empty()) c.Workspace = workspace;
      if (!username.empty()) c.UserName = username;
      if (!serveraddr.empty()) c.DefaultServer = serveraddr;
      user = c.UserName;
      server = c.DefaultServer;
      stored = c.Supi;
    });
    std::string use = supi.empty() ? stored : supi;
    bool renewed = false;
    if (ue) {
      std::lock_guard l(ue->lock);
      ue->UserID = user;
      ue->IkeServer = server;
      // The comparison is with the UE configuration, not the record: if no supi is given and the
      // record holds "A" while the UE configuration is still empty, "A" is copied over and counts
      // as renewed.
      if (use != ue->Supi) {
        ue->Supi = use;
        renewed = true;
      }
    }
    // The UE configuration's lock has been released by now, so the record's lock is not taken
    // inside it. The access log runs in a task, so the caller does not wait for it.
    if (renewed) {
      cfg->With([&](auto& c) { c.Supi = use; });
      UpdateUserInfo();
      utils::GoGuarded([] {
        if (auto st = app::LogUserAccess(); !st) logger::Errorf("Failed to LogUserAccess ERROR: {}", st.error());
      });
    }
    // The record is stored even when the supi is unchanged, since the user, workspace or server
    // may have changed; this status is what Config returns.
    written = cfg->updateConfig();
    setCurrState(getConnStatus(), true);
  });
  return written;
}

base::Status loadConfig() {
  WaitIpsecStarted();
  auto srv = Server();
  if (!srv) return base::Failf("Server not initialized");
  // An established session keeps the configuration it runs on, and the caller sees success.
  if (auto s = srv->GetDefUeSess(); s && s->IsStatePduEstablished()) {
    logger::Error("Config NOT loaded, as service is already in CONNECTED state");
    return base::Ok();
  }
  srv->PopulateNaiUE();
  auto conns = vici::GetAllIkeConns();
  if (!conns) {
    // The daemon could not be asked for its connections. The status check runs in its own task,
    // because connect calls this with g_connectLock held and would otherwise keep the lock for as
    // long as the check takes.
    logger::Errorf("GetAllIkeConns failed ={}", conns.error());
    isGetIkeConnFail = true;
    utils::GoGuarded([] { CheckIpSecStatus(); });
    return base::Fail(conns.error());
  }
  auto cfg = GetUserConfig();
  std::string server = cfg->With([](auto& c) { return c.DefaultServer; });
  auto ip = getIp(server);
  if (!ip) {
    logger::Errorf("Get IP failed, err {}", ip.error());
    return base::Fail(ip.error());
  }
  bool load = conns->empty() || (!conns->front().RemoteAddrs.empty() && conns->front().RemoteAddrs.front() != *ip);
  if (load) {
    std::string before = IkeServerOf(srv);
    std::string supi;
    if (srv->UeConfig) {
      std::lock_guard l(srv->UeConfig->lock);
      supi = srv->UeConfig->Supi;
    }
    srv->LoadIPSecConfig(*ip, supi, srv->EdgeIdentity, {});
    if (srv->UeConfig) {
      std::lock_guard l(srv->UeConfig->lock);
      // The load is given the resolved address. If it changed IkeServer, the record's server name
      // is put there instead, so the name and not the address stays in the configuration.
      if (srv->UeConfig->IkeServer != before) srv->UeConfig->IkeServer = server;
    }
  }
  return base::Ok();
}

// Runs after the configuration is loaded and before the registration starts. Its steps return
// nothing to the connect: a route that cannot be deleted is logged and the connect goes on.
void doPreConnect() {
  logger::Error("doPreConnect");
  logger::Error("Removing any old default vpn route before connect");
  StopIKEEXTSvc();
  if (auto st = tun::DeleteDefaultDataAdaptorRoute(); !st) logger::Errorf("{}", st.error());
  auto cfg = GetUserConfig();
  // Read in one call, so that the three values belong to the same state of the record.
  auto [ws, user, server] = cfg->With([](auto& c) { return std::tuple{c.Workspace, c.UserName, c.DefaultServer}; });
  // The function is copied out of the root and run in a task with its own copies of the names, so
  // the connect does not wait for the fetch.
  RulesFetch rules = CurrentRoot()->fetchRules;
  if (rules)
    utils::GoGuarded([rules, ws, user] { rules(ws, user); });
  else
    logger::Error("FetchNApplyRules is not bound; client rules not fetched");
  auto srv = Server();
  // Undoes the false that an earlier Disconnect set on the session.
  if (auto s = Session()) s->SetReTrySession(true);
  logger::Errorf("Connect [{}]", IkeServerOf(srv));
  tun::AddTERoutes(server);
}

namespace {

// The connect of the user (which clears a former disconnect) and of the
// reconnect workers (which a user's disconnect stops, checked under the
// lock that a disconnect takes too, so none starts after it).
base::Result<std::string> connect(bool byUser) {
  // The answer that stands unless a branch below sets another.
  base::Result<std::string> out = base::Fail(Err("Connect Failed, Server not initialized"));
  utils::Guarded(true, [&] {
    std::lock_guard lk(g_connectLock);
    // The second before the IKE initiation counts from here: the checks, the
    // configuration load and the route work below run inside it.
    const base::TimePoint started = base::Now();
    logger::Error("Connect Called");
    auto cfg = GetUserConfig();
    if (byUser) {
      cfg->With([](auto& c) { c.UserDisconnected = false; });
    } else if (tcommon::UserStoppedReconnect("Connect")) {
      // A cancelled reconnect is a value and not an error, and no failure event goes to the UI.
      out = std::string("Connect Cancelled, the user has disconnected");
      return;
    }
    base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
    // Guards against a second connect over a session that is up or coming up. Unlike the failures
    // below, it sends no SessionConnectFailed.
    if (getConnStatus() != "SessionDisconnected") {
      out = base::Fail(Err("Connect Failed, Session is not in Dissonnected state"));
      return;
    }
    auto srv = Server();
    auto st = checkCharonSvcStatus();
    if (!st || *st != platform::services::State::Running) {
      if (srv && srv->UeConfig && srv->UeConfig->ViciErrorEvent) {
        logger::Errorf("ViciErrorEvent = [{}],resetting all svc", srv->UeConfig->ViciErrorEvent.load());
        // Starting from 0 with a limit of n, the first n such connects raise the count and fail
        // with the event below; the next one finds the count at n and resets the services.
        if (ipSecReadyChkCnt < tcommon::MaxRetry) {
          ++ipSecReadyChkCnt;
          logger::Errorf("ipSecReadyChkCnt = [{}] < MaxRetry [{}]", ipSecReadyChkCnt.load(), tcommon::MaxRetry);
        } else {
          logger::Errorf("ipSecReadyChkCnt = [{}] >= MaxRetry [{}], Restarting all svc !!", ipSecReadyChkCnt.load(),
                         tcommon::MaxRetry);
          ipSecReadyChkCnt = 0;
          // Written and stored before the reset, because the reset ends the process and nothing
          // later could save it. Connected becomes true unless the user has asked to disconnect.
          cfg->With([](auto& c) { c.Connected = !c.UserDisconnected; });
          base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
          if (auto reset = CurrentRoot()->resetService)
            base::IgnoreError(reset(), "ResetService reports no error: it logs what it does and ends the process");
          out = base::Fail(Err("Connect Failed, Charon is not in running state"));
          return;  // the process has ended
        }
      }
      logger::Errorf("Charon is not in Running State, CurrState = {}, err = {}", st ? static_cast<uint32_t>(*st) : 0,
                     st ? "<nil>" : st.error().Text());
      SendConnectFailed();
      out = base::Fail(Err("Connect Failed, Charon is not in running state"));
      return;
    }
    // From here on srv and its configuration are used without further tests; the daemon check
    // above tests them for itself.
    if (!srv || !srv->UeConfig || !srv->UeConfig->UeEvtRecv) {
      SendConnectFailed();
      out = base::Fail(Err("Connect Failed,Server not initialized"));
      return;
    }
    bool init;
    {
      // The flag is copied so that gsLock is not held during the configuration load, which can
      // sleep between lookups.
      std::lock_guard l(gsLock);
      init = currState && currState->InitComplete;
    }
    if (!init) {
      SendConnectFailed();
      out = base::Fail(Err("Connect Failed, State Uninitialised"));
      return;
    }
    if (auto lc = loadConfig(); !lc) {
      logger::Errorf("Failed to Connect ERROR: {}", lc.error());
      SendConnectFailed();
      out = base::Fail(base::Errorf("Connect Failed, err = {}", lc.error()));
      return;
    }
    doPreConnect();
    // Reached only when all checks and the load have passed. A connect that fails between the
    // daemon check and here leaves the count as it was.
    ipSecReadyChkCnt = 0;
    srv->StartRegisterSessionWithIKE(started);
    logger::Error("Started Registration process and sending command to IPSec");
    // Says only that the registration was started, not that it succeeded.
    out = std::string("Register Sent");
  });
  return out;
}

// Ends a connect attempt that has not reached a registration: the IKE
// connection goes, the session is cleaned up (timer, NAS connection, tunnel)
// and the user learns that the session is down.
void cancelAttempt(const std::shared_ptr<app::UEUDPServer>& srv, const std::shared_ptr<app::UESess>& s) {
  // No session counts as IDLE: there is then nothing to stop, but the event is still sent, so the
  // user gets an answer.
  app::UEState st = s ? s->GetState() : app::IDLE;
  logger::Errorf("Disconnect: ending the connect attempt in state [{}]", app::String(st));
  if (s && st != app::IDLE) {
    if (srv) srv->StopRegisterSessionWithIKE();
    s->Cleanup();
  }
  // From a task of its own: the event receiver itself may be the caller
  // (a log-out it handles), and it is the one who takes the event.
  if (srv && srv->UeConfig && srv->UeConfig->UeEvtRecv) {
    utils::GoGuarded([q = srv->UeConfig->UeEvtRecv] {
      q->Send(app::NewUeEvent(app::SessionDisconnected, app::UeEventCodeSuccess, "connection released",
                              "connect attempt cancelled by the user"));
    });
  }
}

}  // namespace

base::Result<std::string> Connect() { return connect(true); }

base::Result<std::string> Reconnect() { return connect(false); }

std::string Disconnect() {
  // This text is also the answer when a deregistration is sent or an attempt is cancelled; only
  // the refusal below changes it.
  std::string out = "PDU Release Sent";
  utils::Guarded(true, [&] {
    // Tested before the lock and before NoteUserDisconnect, so a refused disconnect does not wait
    // and does not stop the reconnect workers.
    if (GetUserConfig()->With([](auto& c) { return c.AlwaysConnected; })) {
      logger::Error("User has Enabled AlwaysConnected !! Unable to stop it");
      out = "Disconnect not allowed";
      return;
    }
    // A connect under way has started what it starts before this goes on;
    // a reconnect worker waiting now starts nothing, even after a new
    // connect of the user's.
    // Bounded: a connect blocked on the event receiver (which may be the
    // caller, in a log-out) must not stop the disconnect for good.
    // (A deadline on the system clock: the timed lock that takes it is one
    // ThreadSanitizer follows, unlike the steady clock's.)
    std::unique_lock lk(g_connectLock, std::defer_lock);
    if (!lk.try_lock_until(std::chrono::system_clock::now() + std::chrono::seconds(5)))
      logger::Error("Disconnect: a connect is still starting; going on");
    tcommon::NoteUserDisconnect();
    auto srv = Server();
    auto s = Session();
    // Set before any message that ends the session goes out; the next connect sets it back to
    // true.
    if (s) s->SetReTrySession(false);
    logger::Errorf("Disconnect [{}]", IkeServerOf(srv));
    switch (s ? s->GetState() : app::IDLE) {
      case app::PDU_ESTABLISHED:
        srv->SendPDURelReq();
        logger::Error("Started Disconnection process ");
        return;
      case app::REGISTERED:
      case app::PDU_ESTABLISHING:
        // Registered: the network learns it by a deregistration, whose
        // accept ends in SessionDisconnected.
        if (auto st = s->SendDeregReq(); !st) {
          logger::Errorf("Disconnect: deregistration not sent ERROR: {}", st.error());
          cancelAttempt(srv, s);
          return;
        }
        logger::Error("Started Deregistration process ");
        return;
      case app::IDLE:
      case app::REGISTERING:
      case app::TCP_CONNECTING:
      case app::TCP_CONNECTED: cancelAttempt(srv, s); return;
      default:
        // A release or deregistration under way ends with its own event.
        logger::Errorf("Disconnect: the session is already ending [{}]", app::String(s->GetState()));
        return;
    }
  });
  // The returns above leave only the guarded body, so this runs after each of them.
  UpdateDisconnectedSince();
  return out;
}

base::Status Logout(bool cleanup) {
  utils::Guarded(true, [&] {
    // No reconnect worker starts another attempt for a user who has gone.
    GetUserConfig()->With([](auto& c) { c.UserDisconnected = true; });
    tcommon::NoteUserDisconnect();
    if (auto s = Session()) {
      // The answer is dropped because the session is cleaned up next in any case, even if
      // Disconnect refused under AlwaysConnected.
      if (!s->IsStateIdle()) (void)Disconnect();
      logger::Error("UeSess cleaning up");
      s->Cleanup();
    }
    if (cleanup) {
      auto st = app::RemoveUserCerts();
      logger::Errorf("Cleanup on Logout ERROR: {}", st ? "<nil>" : st.error().Text());
    }
    if (auto st = vici::UnloadIkeConns(kIkeConnName); !st) logger::Errorf("Logout: UnloadIkeConns ERROR: {}", st.error());
    auto cfg = GetUserConfig();
    // DefaultServer is not cleared, so the next sign-in can leave the server empty and keep this
    // one.
    cfg->With([](auto& c) {
      c.Supi.clear();
      c.UserName.clear();
      c.Workspace.clear();
      c.Connected = false;
    });
    if (auto srv = Server(); srv && srv->UeConfig) {
      std::lock_guard l(srv->UeConfig->lock);
      // Config compares a new supi with this field. Once it is empty, the same user signing in
      // again counts as renewed, and UpdateUserInfo runs again.
      srv->UeConfig->Supi.clear();
      srv->UeConfig->UserID.clear();
    }
    auto* acl = common::GetAccessControlInstance();
    // Clears both the allowed and the denied addresses. The keys are collected first and deleted
    // in one call, so entries are not removed while the list is being walked.
    for (bool allow : {true, false}) {
      std::vector<std::string> keys;
      for (auto& [k, v] : acl->GetIPList(allow)) keys.push_back(k);
      if (!keys.empty()) acl->HardDelIPs(allow, keys);
    }
    base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
  });
  return base::Ok();
}

void Cleanup() {
  utils::Guarded(true, [] {
    if (auto s = Session()) s->Cleanup();
    StopIPSec();
    logger::Info("Cleanup");
    // Sent just before the exit below, since no event can follow it.
    tcommon::prepareJson(tcommon::EventObject("CleanupSuccess", "", "", 200));
  });
  platform::services::Exit(0);
}

// Takes down the session and its network changes without ending the process. A step that fails is
// logged and the next one still runs. The order goes from the network's side inwards, and
// charon-svc is stopped last, after the IKE connection has been ended.
void StopTeardown() {
  utils::Guarded(true, [] {
    logger::Error("Stop: removing the session and what it made");
    // The IKE daemon's monitor must not start it again meanwhile.
    isResetService = true;
    auto srv = Server();
    auto s = Session();
    if (s) {
      s->SetReTrySession(false);
      // The deregistration must go out before the IKE connection and the tunnel are taken down
      // below. In other states there is no registration to withdraw, or its end is already under
      // way.
      switch (s->GetState()) {
        case app::REGISTERED:
        case app::PDU_ESTABLISHING:
        case app::PDU_ESTABLISHED:
        case app::PDU_ESTABLISHED_KVDM:
          // The network hears of it; its answer is not waited for.
          if (auto st = s->SendDeregReq(); !st) logger::Errorf("Stop: deregistration not sent ERROR: {}", st.error());
          break;
        default: break;
      }
    }
    if (srv) srv->StopRegisterSessionWithIKE();
    // The tunnel: its address, routes and DNS servers.
    if (s) s->Cleanup();
    if (auto cfg = GetUserConfig()) tun::RemoveTERoutes(cfg->GetTalvoServer(), true);
    // Whatever is left of the service's routes and of the resolver's change.
    if (platform::netif::DeleteServiceRoutes() != 0) logger::Error("Stop: the service's routes could not all be removed");
    if (platform::netstate::RecoverHostResolver() != 0)
      logger::Error("Stop: the host resolver's former settings could not be put back");
    // The routes and the resolver are put back before this, so a daemon that will not stop does
    // not leave them changed.
    if (auto st = controlService(talvoIPSecSvc, 1, platform::services::State::Stopped); !st)
      logger::Errorf("Stop: charon-svc not stopped ERROR: {}", st.error());
    logger::Error("Stop: done");
  });
}

namespace {

// The workspace of a user name: after its first at sign, up to the next
// full stop or at sign.
std::string WorkspaceOf(const std::string& username) {
  auto at = username.find('@');
  if (at == std::string::npos) throw FieldError{"Failed to decode username "};
  std::string rest = username.substr(at + 1);
  return rest.substr(0, rest.find_first_of(".@"));
}

}  // namespace

Answer OnConfig(const base::Json& req) {
  logger::Error("Config");
  // All three fields are read before anything is changed, so a FieldError leaves the settings
  // untouched.
  std::string username = RequiredText(req, "username");
  std::string server = RequiredText(req, "server");
  std::string supi = RequiredText(req, "supi");
  // The answer is the same as for a real update, but nothing is stored and no event follows.
  if (getConnStatus() == "SessionConnected") {
    logger::Info("Vpn in Connected State,Do not update config");
    return Text("Config Update in progress");
  }
  // Called here and not in the task, so that its FieldError still reaches the dispatcher and
  // becomes the failed answer.
  std::string ws = WorkspaceOf(username);
  logger::Infof("username = {}, server = {}, supi = {}, workspace = {}", username, server, supi, ws);
  // The task takes copies, since the handler has returned by the time it may run. The UI learns
  // the outcome from the event that the task sends, not from this answer.
  utils::GoShort([ws, supi, username, server] {
    // A record that could not be stored is a failure, never "ConfigUpdated".
    base::Status st = base::Ok();
    if (auto config = CurrentRoot()->config)
      st = config(ws, supi, username, server);
    else
      logger::Error("Config: not available in this build");
    if (!st) {
      logger::Errorf("Config: {}", st.error());
      tcommon::prepareJson(
          tcommon::EventObject("ConfigUpdateFailed", "", st.error().Text(), 400, base::Json::object()));
      return;
    }
    tcommon::sendReply("ConfigUpdated", 200);
  });
  return Text("Config Update in progress");
}

Answer OnDisconnect(const base::Json&) {
  logger::Error("Disconnect Received from UI");
  auto cfg = GetUserConfig();
  // Nothing is stored in this case, so the record does not say that the user disconnected,
  // although the answer reads like that of a normal disconnect.
  if (cfg->With([](auto& c) { return c.AlwaysConnected; })) {
    logger::Error("User has Enabled AlwaysConnected !! Unable to stop it");
    return Text("Disconnection In Progress");
  }
  // Stored before the task starts, so the wish is on record even while Disconnect still waits for
  // a connect to finish. The user's next connect clears it.
  cfg->With([](auto& c) { c.UserDisconnected = true; });
  base::IgnoreError(WriteRecord(), "updateConfig logs its own failure; the record in memory stays right");
  if (auto disconnect = CurrentRoot()->disconnect)
    utils::GoGuarded([disconnect] {
      base::IgnoreError(disconnect(), "Disconnect logs what it does; no one waits for its answer");
    });
  else
    logger::Error("Disconnect: not available in this build");
  return Text("Disconnection In Progress");
}

Answer OnLogout(const base::Json& req) {
  bool cleanup = false;
  // A missing or non-boolean "cleanup" counts as false, so the certificates are removed only on an
  // explicit true.
  if (auto it = req.find("cleanup"); it != req.end() && it->is_boolean()) cleanup = it->get<bool>();
  if (auto logout = CurrentRoot()->logout)
    logout(cleanup);
  else
    logger::Error("Logout: not available in this build");
  // A null message, which is a success without text. Logout runs in the handler itself, so it has
  // finished by the time this is returned.
  return std::optional<std::string>();
}

}  // namespace talue
