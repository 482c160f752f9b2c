// The VPN-bypass check: does the computer's public address still show
// through the tunnel after a PDU session came up?
#include <fmt/format.h>

#include "common/utils/crash.h"
#include "common/utils/short_task.h"
#include "common/utils/logger/log.h"
#include "ueapp/app/bgtests.h"
#include "ueapp/app/events.h"
#include "ueapp/app/server.h"
#include "ueapp/app/statewatch.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/cloud.h"

namespace app {

namespace {

constexpr base::Duration kFirstWait = base::Second * 30;
constexpr base::Duration kProbeWait = base::Second * 20;
constexpr int kProbes = 6;

std::shared_ptr<UESess> Established() {
  auto srv = server.Get();
  if (!srv) return nullptr;
  auto sess = srv->GetDefUeSess();
  return sess && sess->IsStatePduEstablished() ? sess : nullptr;
}

// Pauses `d` on the clock; false when the PDU session ended meanwhile.
bool WaitInSession(base::Chan<bool>& end, base::Duration d) {
  base::Sleep(d);
  return !end.Closed();
}

}  // namespace

void CheckVpnBypass() { CheckVpnBypass(Established()); }

void CheckVpnBypass(std::shared_ptr<UESess> sess) {
  utils::Guarded(true, [&] {
    if (!common::GetAccessControlInstance()->IsAllowListEmpty()) {
      logger::Info("Only SPA is Enabled, Include list not empty. No Check for Vpn bypass");
      return;
    }
    // The check belongs to the PDU session in force now: once that session
    // ended, the check ends at its next wake without another probe, also
    // when the same UE is in a later PDU session by then.
    auto end = sess && sess->IsStatePduEstablished() ? PduSessionEnd(sess.get()) : nullptr;
    if (!end) {  // no PDU session: nothing to check
      end = std::make_shared<base::Chan<bool>>();
      end->Close();
    }
    const auto Ours = [&] { return !end->Closed() && sess->IsStatePduEstablished(); };
    bool live = WaitInSession(*end, kFirstWait);
    bool bypass = false;
    std::string before, after;
    for (int probe = 1; probe <= kProbes; ++probe) {
      if (!live || !Ours()) continue;  // passes at once
      const std::string ip = common::GetExternalIP();
      const std::string publicIp = common::PublicIp.Get();
      if (ip.empty()) {
        logger::Error("CheckVpnBypass:Failed to Get Current Public Ip on system. Will try again");
      } else if (ip == publicIp) {
        logger::Errorf("PublicIp, Before [{}] == After [{}]", publicIp, ip);
        bypass = true;
        before = publicIp;
        after = ip;
      } else {
        logger::Infof("PublicIp, Before [{}] != After [{}]", publicIp, ip);
        common::VpnPublicIp.Set(ip);
        common::CurrentPublicIp.Set(ip);
        bypass = false;
      }
      live = WaitInSession(*end, kProbeWait);
    }
    if (!bypass || !Ours()) return;
    common::VpnPublicIp.Set("");
    logger::Error("Packets are getting Bypassed !!!,Calling SendPDURelReq() to disconnect VPN.");
    const std::string edge = common::TalEdgeAddress.Get();
    utils::GoShort([edge, before, after] {
      if (auto s = common::LogEventUpdate("UeEvent", "Failed", "Packets are getting Bypassed", edge,
                                          "Traffic Bypassing", before, after);
          !s) {
        logger::Errorf("LogEventUpdate failed..ERROR: {}", s.error());
      }
    });
    auto srv = server.Get();
    if (!srv) return;
    srv->SendPDURelReq();
    auto ev = std::make_shared<UeEvent>();
    ev->EventName = String(DataSessionReleased);
    ev->Code = 300;
    ev->UserMsg = "Packets are getting Bypassed";
    ev->DevMsg = "Packets are getting Bypassed";
    ev->Data = "{}";
    if (srv->UeConfig && srv->UeConfig->UeEvtRecv) srv->UeConfig->UeEvtRecv->Send(std::move(ev));
  });
}

}  // namespace app
