/*
 * Turns tunnel settings and access lists into routes, and takes them out again at tear-down.
 * Destinations pass through ParseRouteDest before the adapter library adds them, while most single
 * removals go through the host's route command. Allowed and DNS destinations leave by the data
 * adapter and the inner gateway; denied ones leave by the physical adapter and its gateway. The
 * access lists call aclHandler, which holds only a weak reference to the tunnel. RemoveRoutesSet2
 * is the tear-down, and its order matters because later steps use what earlier ones refresh or
 * copy.
 */
#include "ueapp/tun/routes.h"

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"
#include "platform/hostcmd/hostcmd.h"
#include "ueapp/common/acl.h"
#include "ueapp/tun/binding.h"

namespace tun {

namespace hostcmd = platform::hostcmd;

namespace {

// Mask and prefix state the same length twice because the library call takes both, so a new row
// must keep them in agreement.
struct PrivSubnet {
  const char* net;
  const char* mask;
  uint8_t prefix;
};
constexpr PrivSubnet SIAPrivSubnets[] = {
    {"10.0.0.0", "255.0.0.0", 8},
    {"172.16.0.0", "255.240.0.0", 12},
    {"192.168.0.0", "255.255.0.0", 16},
};

std::string MaskText(int bits) {
  // Zero bits needs its own case, since shifting a 32-bit value by 32 is undefined. For 12 bits
  // the shift is 20, giving 0xFFF00000 and the text 255.240.0.0.
  uint32_t m = bits ? ~uint32_t{0} << (32 - bits) : 0;
  return fmt::format("{}.{}.{}.{}", m >> 24, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff);
}

// An IPv4 entry: one that IsIPv6 reports, without an error, as not IPv6.
bool IsV4Entry(const std::string& key) {
  auto v6 = common::IsIPv6(key);
  return v6 && !*v6;
}

// Adds a route through the data or physical adapter with the destination
// rules of the route operations.
void AddRoute(const std::string& dest, const std::string& gw, uint64_t index, uint32_t metric, bool denied) {
  auto d = ParseRouteDest(dest);
  if (!d) return;
  if (denied) {
    logger::Infof("addDeniedRoute :prefixLen = {}", d->prefix);
  } else {
    logger::Infof("prefixLen = {}", d->prefix);
  }
  logger::Infof("Route add params {} {} {} {}", d->dest, d->mask, gw, index);
  uint32_t rc = lib::AddRemoveRouteUsingIndexAndPrefixLen(d->dest, d->mask, d->prefix, gw, static_cast<uint32_t>(index),
                                                          metric, 1, 4);
  // A failed add is logged and not returned, so one bad entry does not stop the caller's loop over
  // the remaining destinations.
  if (rc != 0) {
    logger::Errorf("Route add params {} {} {} {}", d->dest, d->mask, gw, index);
  } else {
    logger::Infof("Success!! Add Route [{}]", dest);
  }
}

// The inner gateway of a tunnel's allowed and DNS routes; "" when none.
std::string InnerGateway(TalVPN& t) {
  auto g = GetGateWay(t.privateIP + "/24");
  if (!g || g->empty()) {
    logger::Error("Failed to Get SMFIP GateWay !!!, Will not add route.");
    return "";
  }
  logger::Infof("Gw of smf ip is {}", *g);
  // Kept on the tunnel because RemoveWindowsSpecificRoutes needs the same gateway text to delete
  // the default route.
  t.talGateWayIp = *g;
  return *g;
}

}  // namespace

std::optional<RouteDest> ParseRouteDest(const std::string& text) {
  // This must come before the test for a slash, which would otherwise turn the default route into
  // a /32 host route.
  if (text == "0.0.0.0") return RouteDest{"0.0.0.0", 0, "0.0.0.0"};
  if (text.find('/') == std::string::npos) return RouteDest{text, 32, "255.255.255.255"};
  auto n = common::ParseCIDR(text);
  if (!n) {
    logger::Errorf("Failed to parse CIDR address [{}] err = [{}].Route will not add", text, n.error());
    return std::nullopt;
  }
  return RouteDest{common::IPNetString(*n, false), static_cast<uint8_t>(n->bits), MaskText(n->bits)};
}

// Adds one allowed destination on the given adapter through the inner gateway. The destination is
// parsed first, so a bad text returns before the gateway is worked out and stored. With a
// non-empty allow list the metric passed is 0xFFFFFFFF instead of 1.
void addTunRoute(TalVPN& t, const std::string& dest, uint64_t index) {
  if (!ParseRouteDest(dest)) return;
  std::string gw = InnerGateway(t);
  if (gw.empty()) return;
  uint32_t metric = 1;
  if (!common::GetAccessControlInstance()->IsAllowListEmpty()) {
    logger::Info("SPA is enabled setting default metric");
    metric = 0xFFFFFFFF;
  }
  AddRoute(dest, gw, index, metric, false);
}

void addDnsRoute(TalVPN& t, const std::string& dest, uint64_t index) {
  // The library reads anything but an IPv4 address as 0.0.0.0.
  if (auto a = common::ParseIP(dest); !a || a->family != 4) {
    logger::Errorf("DNS server [{}] is not an IPv4 address, no route added for it", dest);
    return;
  }
  std::string gw = InnerGateway(t);
  if (gw.empty()) return;
  // A DNS server is a plain address, so it becomes a /32 route, and its metric stays 1 whatever
  // the allow list holds.
  AddRoute(dest, gw, index, 1, false);
}

// Sends a denied destination out through the physical gateway. Its prefix is normally longer than
// that of the tunnel's default route, so it wins the route lookup and the traffic stays outside
// the tunnel.
void addDeniedRoute(TalVPN& t, const std::string& dest, uint64_t index) {
  auto [gw, idx] = t.Gateway();
  (void)idx;
  AddRoute(dest, gw, index, 1, true);
}

void removeTunRoute(TalVPN&, const std::string& dest, uint64_t index) {
  // The route is matched by destination and interface, with no gateway given. That lets the same
  // function remove denied routes when the caller passes the physical adapter's index.
  hostcmd::RouteDeleteArgs r{dest, std::nullopt, static_cast<uint32_t>(index)};
  logger::Infof("Remove Route Cmd ==> {}", hostcmd::RouteDeleteLine(r));
  if (auto s = hostcmd::RouteDelete(r); !s) logger::Errorf("{}", s.error());
}

// Installs the IPv6 and IPv4 default routes on the data adapter. A failed IPv6 route is only
// logged and set-up goes on, whereas a failed IPv4 route is returned and makes Configure stop.
base::Status addRouteToAdaptor(TalVPN& t) {
  common::TalEdgeAddress.Set(t.TalEdgeAddr);
  uint32_t data = static_cast<uint32_t>(t.dataAdpIndex);
  if (lib::AddRemoveRouteUsingIndexAndPrefixLen("::/0", "0.0.0.0", 0, "::/0", data, 1, 1, 6) != 0) {
    logger::Errorf("Route params {} {} {} {}", "::/0", "0.0.0.0", "::/0", data);
  } else {
    logger::Info("Success!! Add Default IPV6 WinAddRemoveRoute ");
  }
  auto [gw, idx] = t.Gateway();
  (void)idx;
  logger::Infof("defGateWayIp= {{{}}}, smfGwIp = {{{}}}", gw, t.smfGwIp);
  uint32_t rc = lib::AddRemoveRouteUsingIndexAndPrefixLen("0.0.0.0", "0.0.0.0", 0, t.smfGwIp, data, 1, 1, 4);
  if (rc != 0) {
    logger::Errorf("Route params {} {} {} {}", "0.0.0.0", "0.0.0.0", t.smfGwIp, data);
    return base::Failf("Failed to Add default IPV4 route, WinAddRemoveRoute ,err = {}", rc);
  }
  logger::Info("Success!! Add Default IPV4 WinAddRemoveRoute ");
  return base::Ok();
}

// Adds or removes the private networks on the physical adapter. A failed row is logged and the
// loop goes on, so removal also works when only some of the rows were ever added.
void addRemovePrivateSubnetsOnDefaultGw(TalVPN& t, bool add) {
  auto [gw, idx] = t.Gateway();
  const char* what = add ? "Add" : "Remove";
  for (const auto& row : SIAPrivSubnets) {
    uint32_t rc = lib::AddRemoveRouteUsingIndexAndPrefixLen(row.net, row.mask, row.prefix, gw,
                                                            static_cast<uint32_t>(idx), 1, add ? 1 : 0, 4);
    if (rc != 0) {
      logger::Errorf("Failed !! {} Private Subnet Route params {}, {}, {}, {}, {}", what, row.net, row.mask, row.prefix,
                     gw, idx);
    } else {
      logger::Infof("Success!! {} Private Subnet Route {}, {}, {}, {}, {}", what, row.net, row.mask, row.prefix, gw,
                    idx);
    }
  }
}

// Applies the access lists to the routing table. With add set, it installs the allowed and then
// the denied routes; otherwise it removes the entries marked for deletion. The list lock is held
// throughout, so both lists and the emptiness tests describe one state.
base::Status aclHandler(const std::weak_ptr<TalVPN>& weak, bool add) {
  auto t = weak.lock();
  if (!t) return base::Failf("client already disconnected");
  auto* acl = common::GetAccessControlInstance();
  auto guard = acl->Lock();
  auto allow = acl->GetIPList(true);
  auto deny = acl->GetIPList(false);
  uint64_t data = t->dataAdpIndex;
  uint64_t phys = t->Gateway().second;
  if (add) {
    std::vector<std::string> dests;
    if (acl->IsAllowListEmpty()) {
      dests = {"0.0.0.0/0"};
      logger::Infof("AllowdListisEmpty = {}, Adding Default Route = {}", "true", base::GoList(dests));
    } else {
      logger::Infof("AllowdList is not Empty! Removing Defualt Ip = {} , adaptor index {}", "0.0.0.0/0", data);
      // Once specific destinations are allowed, the catch-all must leave the data adapter, or
      // traffic outside the list would still enter the tunnel.
      removeTunRoute(*t, "0.0.0.0/0", data);
      for (const auto& [key, attr] : allow) {
        // The routes added below are IPv4 only, so IPv6 keys and keys that cannot be classified
        // are skipped.
        if (!IsV4Entry(key)) continue;
        logger::Infof("appending ip = {} ", key);
        dests.push_back(key);
      }
      for (const auto& d : acl->GetDomains(true)) logger::Infof("Domain[{}] ACL Handling not yet implemented", d);
    }
    for (const auto& d : dests) {
      logger::Infof("Allowed list : adding Ip = {} , adaptor index {}", d, data);
      addTunRoute(*t, d, data);
    }
    if (acl->IsDenyListEmpty()) {
      logger::Info("Denied List is empty");
      return base::Ok();
    }
    logger::Info("Denied List is not empty");
    std::vector<std::string> denied;
    for (const auto& [key, attr] : deny) {
      if (!IsV4Entry(key)) continue;
      logger::Infof("Denied List ip {} ", key);
      denied.push_back(key);
    }
    for (const auto& d : denied) {
      logger::Infof("Denied List ip {}, adp {} ", d, phys);
      addDeniedRoute(*t, d, phys);
    }
    for (const auto& d : acl->GetDomains(false)) logger::Infof("Domain[{}] ACL Handling not yet implemented", d);
    return base::Ok();
  }
  if (!acl->IsAllowListEmpty()) {
    for (const auto& [key, attr] : allow) {
      // Unmarked entries keep their routes. An entry is removed from the adapter it was added on:
      // allowed ones from the data adapter, denied ones further down from the physical adapter.
      if (attr.MarkDel && IsV4Entry(key)) removeTunRoute(*t, key, data);
    }
  }
  if (!acl->IsDenyListEmpty()) {
    for (const auto& [key, attr] : deny) {
      if (attr.MarkDel && IsV4Entry(key)) removeTunRoute(*t, key, phys);
    }
  }
  return base::Ok();
}

// Removes the edge pin and the default routes of the data adapter. Each removal is tried whatever
// happened before it, and only a failed unpin shows in the returned status.
base::Status RemoveWindowsSpecificRoutes(TalVPN& t) {
  auto [gw, idx] = t.Gateway();
  logger::Infof("Taledge Address {}", t.TalEdgeAddr);
  logger::Infof("UnSetting server [{}] to routes ", t.TalEdgeAddr);
  // A private (or missing) edge address was never pinned. A failed unpin
  // does not keep the default routes below on the data adapter either: they
  // would outlive the tunnel.
  base::Status out = base::Ok();
  if (t.TalEdgeAddr.empty() || common::IsPrivateIP(t.TalEdgeAddr)) {
    logger::Infof("Taledge Address [{}] is Private Ip, no route to unset for it.", t.TalEdgeAddr);
  } else if (uint32_t rc =
                 lib::SetServerRoutesOnDefaultPhysicalAdapter(t.TalEdgeAddr, 0, gw, static_cast<uint32_t>(idx));
             rc != 0) {
    logger::Errorf("SetServerRoutes {}", rc);
    out = base::Failf("Failed to Unset SetServerRoutes ,err = {}", rc);
  } else {
    logger::Info("Success!!  to Unset SetServerRoutes ");
  }
  uint32_t rc = 0;
  uint32_t data = static_cast<uint32_t>(t.dataAdpIndex);
  // The default route may have been added with either of two gateways. Configure uses the inner
  // gateway when it can derive one and the physical gateway otherwise, so both forms are deleted
  // and a failure is only logged.
  rc = lib::AddRemoveRouteUsingIndexAndPrefixLen("0.0.0.0", "0.0.0.0", 0, gw, data, 1, 0, 4);
  if (rc != 0) logger::Errorf("Failed to Remove route 0.0.0.0 gw = {} WinAddRemoveRoute ,err = {}", gw, rc);
  rc = lib::AddRemoveRouteUsingIndexAndPrefixLen("0.0.0.0", "0.0.0.0", 0, t.talGateWayIp, data, 1, 0, 4);
  if (rc != 0) logger::Errorf("Failed to Remove 0.0.0.0 gw = {}  WinAddRemoveRoute ,err = {}", t.talGateWayIp, rc);
  if (lib::AddRemoveRouteUsingIndexAndPrefixLen("::/0", "0.0.0.0", 0, "::/0", data, 1, 0, 6) != 0) {
    logger::Errorf("Route params {} {} {} {}", "::/0", "0.0.0.0", "::/0", data);
  } else {
    logger::Info("Success!! Removed Default IPV6 WinAddRemoveRoute ");
  }
  return out;
}

// Tears down the tunnel's routes, DNS settings and inner address. It keeps going after failures
// and answers Ok, so that one stuck route does not leave the others behind.
base::Status TalVPN::RemoveRoutesSet2() {
  common::VpnPublicIp.Set("");
  SetTEAddr("");
  for (const auto& d : DnsList()) removeTunRoute(*this, d, dataAdpIndex);
  auto* acl = common::GetAccessControlInstance();
  std::vector<std::string> allow, deny;
  {
    auto guard = acl->Lock();
    // The lists are copied so that the lock is released before SoftDelIPs runs; the denied copy is
    // used again for the earlier gateways below.
    allow = acl->GetIPs(true);
    deny = acl->GetIPs(false);
  }
  acl->SoftDelIPs(true, allow);
  acl->SoftDelIPs(false, deny);
  // What earlier gateways of this tunnel carried goes as well.
  std::vector<std::pair<std::string, uint64_t>> earlier;
  {
    std::unique_lock l(mutex);
    // Swapping empties the member under the lock, so the slow route calls run without it and a
    // second tear-down does not repeat them.
    earlier.swap(earlierGateways);
  }
  for (const auto& [gw, idx] : earlier) {
    if (!TalEdgeAddr.empty() && !common::IsPrivateIP(TalEdgeAddr) &&
        lib::SetServerRoutesOnDefaultPhysicalAdapter(TalEdgeAddr, 0, gw, static_cast<uint32_t>(idx)) != 0) {
      logger::Errorf("SetServerRoutes {} via earlier gateway {}", TalEdgeAddr, gw);
    }
    for (const auto& d : deny) {
      if (IsV4Entry(d)) removeTunRoute(*this, d, idx);
    }
  }
  acl->WithoutAclHandler();
  // This comes before the default routes are removed, because it looks up the data adapter's index
  // again and the removal uses that index.
  cleanup(*this);
  base::IgnoreError(RemoveWindowsSpecificRoutes(*this), "tear-down goes on; each route not removed is logged");
  if (acl->IsSiaEnabled() && !acl->IsSpaEnabled()) {
    logger::Info("SIA only enabled, Removing Private Subnets Routes");
    addRemovePrivateSubnetsOnDefaultGw(*this, false);
  }
  base::IgnoreError(UnsetTunAdaptorDns(*this), "tear-down goes on; the failure is logged there");
  if (!TalEdgeAddr.empty()) removeTunRoute(*this, TalEdgeAddr, Gateway().second);
  return base::Ok();
}

// Needs no tunnel object, since it asks the library for the data adapter. Only a failed lookup is
// an error; a route that could not be deleted is logged and the answer is still Ok.
base::Status DeleteDefaultDataAdaptorRoute() {
  uint32_t index = 0;
  if (int32_t rc = lib::WinGetTalvoAdapterIndex(&index); rc != 0) {
    return base::Failf("Error WinGetDataAdapterIndex err = {}", rc);
  }
  logger::Infof("WinGetDataAdapterIndex Success , Index = {} ", index);
  hostcmd::RouteDeleteArgs r{"0.0.0.0", std::nullopt, index};
  logger::Infof("Remove Route Cmd ==> {}", hostcmd::RouteDeleteLine(r));
  if (auto s = hostcmd::RouteDelete(r); !s) logger::Errorf("{}", s.error());
  return base::Ok();
}

void TalVPN::CleanupRoute(const std::string& innerAddress) {
  base::RunGuarded(
      [&] {
        std::string net = innerAddress.substr(0, innerAddress.find('.')) + ".0.0.0";
        logger::Infof("CleanupRoute: route {}", net);
        base::Sleep(15 * base::Second);
        // Only a route of the data adapter without a gateway: the allowed
        // networks (through the inner gateway) and the user's routes stay.
        hostcmd::RouteDeleteArgs classNet{net, std::nullopt, static_cast<uint32_t>(dataAdpIndex), true};
        if (auto s = hostcmd::RouteDelete(classNet); !s) {
          logger::Error("route delete  : cmd.Run()");
        } else {
          logger::Info("route delete successfully");
        }
        base::Sleep(base::Second);
        logger::Infof("Controlidx {}, {}", ctlAdpIndex, ctlAdpIndex);
        // The multicast route is removed from the control adapter only, and is attempted even if
        // the first deletion failed.
        hostcmd::RouteDeleteArgs multicast{"224.0.0.0/4", "240.0.0.0", static_cast<uint32_t>(ctlAdpIndex)};
        if (auto s = hostcmd::RouteDelete(multicast); !s) {
          logger::Error("route delete  : cmd1.Run()");
        } else {
          logger::Info("route delete 1 successfully");
        }
      },
      base::DefaultGuard());
}

}  // namespace tun
