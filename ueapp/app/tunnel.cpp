// The session's tunnel hand-off: the tunnel of an established PDU session is
// made, brought up, stopped and removed here; the MTU change, the edge host
// lookup and the data-session-release report belong with it.
#include "ueapp/app/tunnel.h"

#include <mutex>
#include <utility>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/records.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/common/state.h"
#include "ueapp/tun/routes.h"
#include "ueapp/tun/tun.h"

namespace app {

namespace {

// The tunnel package's tunnel behind the session's interface.
class TunTalVPN final : public TalVPN {
 public:
  // Takes shared ownership, because SetTalVPN hands the same tunnel on to the tunnel package and
  // both sides then use it.
  explicit TunTalVPN(std::shared_ptr<tun::TalVPN> t) : t_(std::move(t)) {}
  void SetDNS(std::vector<std::string> list) override { t_->SetDNS(std::move(list)); }
  void SetTalVPN() override { tun::SetTalVPN(t_); }
  base::Status Configure(std::function<void(const std::string&)> releaseReporter) override {
    return t_->Configure(std::move(releaseReporter));
  }
  void Stop() override { t_->Stop(); }
  base::Status RemoveRoutesSet2() override { return t_->RemoveRoutesSet2(); }
  void UnSetTalVpn() override { t_->UnSetTalVpn(); }
  std::string GetInterfaceName() const override { return t_->GetInterfaceName(); }
  void CleanupRoute(const std::string& innerAddress) override { t_->CleanupRoute(innerAddress); }

 private:
  std::shared_ptr<tun::TalVPN> t_;
};

std::mutex makerMu;
// The static inside is built on first use, so the default maker exists whatever the order of
// static initialisation. Callers hold makerMu while they use the returned reference.
TalVPNMaker& Maker() {
  static TalVPNMaker maker = TunTalVPNMaker();
  return maker;
}

}  // namespace

TalVPNMaker TunTalVPNMaker() {
  return [](const std::string& localIP, const std::string& remoteIP, const std::string& privateIP,
            const std::string& n3iwfHost) -> std::shared_ptr<TalVPN> {
    return std::make_shared<TunTalVPN>(tun::NewTalVPN(localIP, remoteIP, privateIP, n3iwfHost));
  };
}

void SetTalVPNMaker(TalVPNMaker maker) {
  std::lock_guard l(makerMu);
  Maker() = maker ? std::move(maker) : TunTalVPNMaker();
}

std::shared_ptr<TalVPN> NewTalVPN(const std::string& localIP, const std::string& remoteIP, const std::string& privateIP,
                                  const std::string& n3iwfHost) {
  // The maker is copied under the lock and called after its release, so a slow maker holds up no
  // other caller and one that installs another maker does not deadlock.
  TalVPNMaker maker;
  {
    std::lock_guard l(makerMu);
    maker = Maker();
  }
  return maker(localIP, remoteIP, privateIP, n3iwfHost);
}

base::Result<std::string> findN3iwfHost() {
  auto sas = vici::GetAllIkeSa();
  if (!sas) return base::Fail(sas.error());
  for (const auto& sa : *sas) {
    if (sa.State == "ESTABLISHED") return sa.RemoteHost;
  }
  // A listing without an established SA is a success with an empty host, which keeps it apart from
  // a failed listing.
  return std::string();
}

std::string getN3iwfHost() {
  auto host = findN3iwfHost();
  if (!host) {
    logger::Errorf("Failed to execute ViciCommand[{}]...ERROR: {}", vici::CmdListSas, host.error());
    return "";
  }
  return *host;
}

void UESess::askEdgeHostAhead() {
  auto host = findN3iwfHost();
  // A failed lookup is stored as an empty host and not logged here; StartSvcVPNConn then asks
  // again. The lease beside it marks what the answer belongs to.
  edgeHostAhead_ = {host ? *host : std::string(), lease_};
}

std::string UESess::takeEdgeHostAhead() {
  // Taking the answer empties the slot, so one lookup serves at most one tunnel start.
  EdgeHostAhead ahead = std::exchange(edgeHostAhead_, {});
  // An answer asked under another lease, or under one voided since, counts as none and gives "".
  return ahead.lease == lease_ && !lease_->voided ? ahead.host : std::string();
}

base::Status SetTunMTU(uint32_t mtu) {
  logger::Errorf("Updating MTU. Current[{}] New[{}]", common::TunMTU.Get(), mtu);
  std::shared_ptr<UEUDPServer> srv = server.Get();
  std::shared_ptr<UESess> sess = srv ? srv->GetDefUeSess() : nullptr;
  // Given to sess->Run when there is a session, so the state and the tunnel are read inside that
  // call and not before it.
  auto change = [&]() -> base::Status {
    if (!sess || sess->GetState() != PDU_ESTABLISHED) {
      common::TunMTU.Set(mtu);
      return base::Ok();
    }
    std::shared_ptr<TalVPN> vpn = sess->GetVpn();
    if (!vpn) return base::Failf("VPN is not initialized");
    std::string intf = vpn->GetInterfaceName();
    if (intf.empty()) return base::Failf("VPN Interface not configured");
    logger::Errorf("SetTunMTU:Setting MTU = {},Intf = {}", mtu, intf);
    // The adapter comes first: when it refuses, TunMTU keeps the value from before the call.
    if (auto s = common::SetMtu(intf, mtu); !s) {
      return base::Failf("Failed to update MTU of tun interface[{}] when in Connected State ERROR: {} ", intf,
                         s.error());
    }
    common::TunMTU.Set(mtu);
    return base::Ok();
  };
  // The session's tunnel does not change under the update.
  return sess ? sess->Run(change) : change();
}

base::Status UESess::StartSvcVPNConn() {
  logger::Error("StartSvcVPNConn");
  logger::Errorf("UE_LOG: DATA IPSec Tunnel [SMF-UE-IP: {}, UE-IP: {}, UP-IP: {}]", VPNParameters.SMFUEIPAddress.Get(),
                 VPNParameters.UEIPAddress.Get(), VPNParameters.UPIPAddress.Get());
  logger::Error("Setup VPN Connection. Invoking NewTalVPN");
  // Asked during the request's delay when the daemon had it; asked now
  // otherwise (a failure is logged here, as the set-up's own).
  std::string edgeHost = takeEdgeHostAhead();
  if (edgeHost.empty()) edgeHost = getN3iwfHost();
  std::shared_ptr<TalVPN> t = NewTalVPN(VPNParameters.UEIPAddress.Get(), VPNParameters.UPIPAddress.Get(),
                                        VPNParameters.SMFUEIPAddress.Get(), edgeHost);
  // Stored before Configure runs, so a tunnel that fails to come up stays reachable for
  // StopSvcVPNConn and RemoveWinRoutesSet2.
  vpn.store(t);
  if (!t) return base::Failf("Failed to configure Win TalVPN..ERROR: {}", "no tunnel");
  std::vector<std::string> dns;
  if (Server && Server->UeConfig) {
    // The list is copied under the configuration's lock, which is released before the tunnel is
    // called. Without a server or configuration the tunnel gets an empty list.
    std::lock_guard cl(Server->UeConfig->lock);
    dns = Server->UeConfig->DNS;
  }
  t->SetDNS(std::move(dns));
  t->SetTalVPN();
  // The tunnel keeps the reporter for its life: it must not keep the session.
  std::weak_ptr<UESess> weak = weak_from_this();
  auto reporter = [weak](const std::string& message) {
    if (auto s = weak.lock()) s->SendDataSessionReleaseEvent(message);
  };
  if (auto s = t->Configure(reporter); !s) {
    return base::Failf("Failed to configure Win TalVPN..ERROR: {}", s.error());
  }
  logger::Error("Starting Win VPN connection");
  return base::Ok();
}

base::Status UESess::StopSvcVPNConn() {
  logger::Error("StopSvcVPNConn");
  // The local shared_ptr keeps the tunnel alive through Stop even if vpn is cleared meanwhile. vpn
  // stays set, since removing the routes still needs the tunnel.
  if (std::shared_ptr<TalVPN> t = vpn.load()) {
    common::TalEdgeAddress.Set("");
    t->Stop();
  }
  return base::Ok();
}

base::Status UESess::RemoveWinRoutesSet2() {
  if (std::shared_ptr<TalVPN> t = vpn.load()) {
    // A failure is logged and passed over, so the tunnel is still unset and dropped; a second call
    // then finds vpn empty and does nothing.
    if (auto s = t->RemoveRoutesSet2(); !s) logger::Errorf("RemoveRoutesSet2: {}", s.error());
    t->UnSetTalVpn();
    vpn.store(nullptr);
  }
  return base::Ok();
}

void UESess::SendDataSessionReleaseEvent(const std::string& message) {
  logger::Trace("Entering SendDataSessionReleaseEvent");
  // The tunnel holds the reporter for its life, so a report can come in any state; outside an
  // established PDU session it is dropped.
  if (GetState() != PDU_ESTABLISHED) return;
  sendUeEvent(NewUeEvent(DataSessionReleased, UeEventCodeDataSessionReleased, message, message));
}

}  // namespace app
