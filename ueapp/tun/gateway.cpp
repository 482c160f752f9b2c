/*
 * Reacts to adapter notifications by finding the gateway now in use and moving the tunnel's
 * outside routes to it, and keeps host routes to the edge servers. A callback leads to
 * WinGetActiveGateway, which pins the edge through the new gateway, then stores that gateway in
 * the current tunnel, then has the access control redo its routes; that order lets a failed pin be
 * retried. The search picks the online physical adapter with the lowest metric from a parsed
 * table. Host routes are remembered in a mutex-guarded list when added, and removal works from
 * that list alone.
 */
#include "ueapp/tun/gateway.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>

#include "common/base/clock.h"
#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"
#include "platform/hostcmd/hostcmd.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"
#include "ueapp/tun/binding.h"
#include "ueapp/tun/hostops.h"
#include "ueapp/tun/tun.h"

namespace tun {

namespace hostcmd = platform::hostcmd;

namespace {

// Text of a fixed field up to its first zero byte.
std::string FieldText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Shared by the add and delete callbacks. The event's content is not consulted: either
// notification just prompts a fresh gateway check, and only while the VPN is connected.
void AddOrDelete(const char* name, PADAPTER_EVENT) {
  logger::Infof("{} Callback:Entered", name);
  if (common::VpnConnected.Get())
    base::IgnoreError(WinGetActiveGateway(), "the gateway check logs its failures; a callback has no one to tell");
  logger::Infof("{} Callback:Exited", name);
}

}  // namespace

uint32_t SvcAddInterfaceCallback(PADAPTER_EVENT event) {
  AddOrDelete("SvcAddInterface", event);
  return 0;
}

uint32_t SvcDeleteInterfaceCallback(PADAPTER_EVENT event) {
  AddOrDelete("SvcDeleteInterface", event);
  return 0;
}

// Acts only on an event with a nonzero index whose operational status changed to 1; others are
// logged and answered with 0. An index in the physical list refreshes the gateway and the public
// address, while one outside it is treated as a virtual adapter. Listing, address lookup and the
// sleep below all run on the library's thread and hold it meanwhile.
uint32_t SvcUpdateInterfaceCallback(PADAPTER_EVENT event) {
  logger::Info("SvcUpdateInterface Callback:Entered");
  if (event && event->InterfaceIndex != 0 && event->OperStatusChanged == 1 && event->New == 1) {
    std::string desc = FieldText(event->Description, sizeof event->Description);
    uint32_t index = event->InterfaceIndex;
    logger::Infof("Adapter [{}]:[{}] is Up !!!. Checking is it virtual adapter", desc, index);
    // A failed listing comes back as an empty list, so the adapter then takes the virtual branch.
    auto up = GetUpPhysicalAdapterList();
    if (std::find(up.begin(), up.end(), index) != up.end()) {
      logger::Info("SvcUpdateInterfaceCallback:Up/down event is for non virtual ip checking for public ip");
      // Not gated on VpnConnected as in AddOrDelete; without a current tunnel the check ends early
      // by itself. The connection state matters only afterwards, when it selects which variable
      // receives the address.
      base::IgnoreError(WinGetActiveGateway(), "the gateway check logs its failures; a callback has no one to tell");
      std::string ip = common::GetExternalIP();
      if (ip.empty()) {
        logger::Error("SvcUpdateInterfaceCallback: Get Public ip FAILED !!");
      } else if (common::VpnConnected.Get()) {
        common::CurrentPublicIp.Set(ip);
        logger::Infof("SvcUpdateInterfaceCallback: Connected = [{}] = CurrentPublic [{}]", "true", ip);
      } else {
        common::PublicIp.Set(ip);
        logger::Infof("SvcUpdateInterfaceCallback: Connected = [{}] = PublicIp Setting [{}]", "false", ip);
      }
    } else {
      std::string ips = FieldText(event->AddedIPs, sizeof event->AddedIPs);
      logger::Info("<=============== Virtual interface detected.!!! Details as Below ===============>");
      logger::Infof("InterfaceIndex => [{}]", index);
      logger::Infof("Name => [{}]", desc);
      logger::Infof("IP => [{}]", ips);
      logger::Info("<" + std::string(79, '=') + ">");
      // The product's own adapter is recognised by its description and not reported. For others
      // the address field is read again after five seconds, so `event` must stay valid until the
      // callback returns.
      if (desc.find("TalvoVirtualAdapter") == std::string::npos) {
        base::Sleep(5 * base::Second);
        ips = FieldText(event->AddedIPs, sizeof event->AddedIPs);
        std::string details = fmt::format("Virtual Adapter Name = {}, Index = {}, IP = {} ", desc, index, ips);
        std::string edge = common::TalEdgeAddress.Get();
        // Captured by value because the task can outlive this callback's locals and the event
        // record.
        base::Go([details, edge] {
          base::IgnoreError(
              common::LogEventUpdate("UeEvent", "Success", "Virtual Interface Detected", edge, details, "", ""),
              "a report to the cloud is best effort");
        });
      }
    }
  }
  logger::Info("SvcUpdateInterface Callback:Exited");
  return 0;
}

uint32_t SvcRouteEventCallbackBody(uint32_t, PROUTE_EVENT event) {
  if (event) {
    SvcRouteEvent copy;
    copy.UnpackRoute(event);
  }
  return 0;
}

void RegisterWindowsCallbacks() {
  logger::Info("RegisterWindowsCallbacks:Enter");
  // The three entry points share one signature, so swapping two of them would still compile; keep
  // the order add, update, delete.
  ADAPTER_CALLBACKS cb{SvcAddInterface, SvcUpdateInterface, SvcDeleteInterface};
  if (lib::RegisterAdapterCallbacks(&cb) != 0) {
    logger::Error("Failed to RegisterWindowsCallbacks");
  } else {
    logger::Info("Successfully RegisterWindowsCallbacks ");
  }
  logger::Info("RegisterWindowsCallbacks:Exit");
}

void RegisterRouteEventCallbacks() {
  logger::Info("RegisterRouteCallbacks:Enter");
  if (lib::RegisterRouteCallbacks(SvcRouteEventCallback) != 0) {
    logger::Error("Failed to RegisterRouteCallbacks");
  } else {
    logger::Info("Successfully RegisterRouteCallbacks ");
  }
  logger::Info("RegisterRouteCallbacks:Exit");
}

// ---- the gateway change ----

base::Status WinGetActiveGateway() {
  // Takes the gateway from the system search and compares it with the one the tunnel holds. An
  // empty gateway or index 0 is an error; an all-zero gateway, no current tunnel or an unchanged
  // gateway ends in Ok with nothing altered.
  auto [gw, idx] = GetSystemsActiveGatewayIp();
  if (gw.empty() || idx == 0) {
    logger::Error("GetSystemsActiveGatewayIp failed !!");
    return base::Failf("Error GetSystemsActiveGatewayIp gateWay = {},index {}", gw, idx);
  }
  logger::Infof("******** Current Active Gateway = [ {} ], defaultAdpIndex = [ {} ] **********", gw, idx);
  if (gw == "0.0.0.0") return base::Ok();
  auto t = CurrentTalVPN();
  if (!t) {
    logger::Infof("talVpn = {}", "<nil>");
    return base::Ok();
  }
  auto [old_gw, old_idx] = t->Gateway();
  logger::Infof("gatewayIp = {} , activeGateWay {}, defadpIndex = {}", old_gw, gw, old_idx);
  if (gw == old_gw) return base::Ok();
  // The new gateway is taken only once the edge is pinned through it, so a
  // failed pin is tried again at the next notification.
  if (!t->TalEdgeAddr.empty() && !common::IsPrivateIP(t->TalEdgeAddr)) {
    // Reached only for a known, non-private edge address. With an empty or private one no pin is
    // made, yet the new gateway is still stored below.
    uint32_t rc = lib::SetServerRoutesOnDefaultPhysicalAdapter(t->TalEdgeAddr, 1, gw, idx);
    if (rc != 0) {
      logger::Errorf("SetServerRoutes {} on current active gw", t->TalEdgeAddr);
      return base::Failf("Failed to Unset SetServerRoutes on current active gw ,err = {}", rc);
    }
  }
  {
    // The old pair is saved before it is overwritten: moving from gateway A on index 5 to B on
    // index 7 appends (A, 5). The first gateway has no predecessor, so nothing is appended. The
    // lock ends with this block, so the access control's route work runs without it.
    std::unique_lock l(t->mutex);
    if (!t->gateWayIp.empty()) t->earlierGateways.emplace_back(t->gateWayIp, t->DefAdaptorIdx);
    t->gateWayIp = gw;
    t->DefAdaptorIdx = idx;
  }
  logger::Info("Success!!  SetServerRoutes on current active gw ");
  logger::Infof("gatewayIp = {} , activeGateWay {}, defadpIndex = {}", gw, gw, idx);
  logger::Info("Deleting Routes as gateway Change");
  auto* acl = common::GetAccessControlInstance();
  // The allow list only selects the log text; Do(true) runs either way.
  if (acl->IsAllowListEmpty()) {
    logger::Info("Allowed list is Empty Don't remove/add default route");
  } else {
    logger::Info("Readding Routes as gateway Change");
  }
  // A failure here is logged and the result stays Ok. The gateway is already stored, so a later
  // notification with the same gateway returns early and does not repeat this step.
  if (auto s = acl->Do(true); !s) logger::Errorf("Readding routes failed = {}", s.error());
  return base::Ok();
}

// ---- the gateway search ----

std::vector<uint32_t> ParsePhysicalAdapterTable(const std::string& out) {
  // Splits on CRLF. What follows the last separator is kept as a line even when empty, so a text
  // ending in CRLF has one more line than it shows, and the trimming below counts it.
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t next = out.find("\r\n", pos);
    if (next == std::string::npos) {
      lines.push_back(out.substr(pos));
      break;
    }
    lines.push_back(out.substr(pos, next - pos));
    pos = next + 2;
  }
  std::vector<uint32_t> result;
  if (lines.size() < 7) return result;
  for (size_t i = 3; i + 3 < lines.size(); i++) {
    std::vector<std::string> pieces;
    size_t p = 0;
    for (;;) {
      // Splits at every single space, so a run of spaces yields empty pieces. Descriptions hold a
      // varying number of words, so columns can't be counted from the left; the index is found as
      // the piece just before "Up". "My Card 12 Up" gives My, Card, 12, Up, hence 12.
      size_t sp = lines[i].find(' ', p);
      pieces.push_back(lines[i].substr(p, sp == std::string::npos ? std::string::npos : sp - p));
      if (sp == std::string::npos) break;
      p = sp + 1;
    }
    size_t up = std::string::npos;
    for (size_t k = 0; k < pieces.size(); k++) {
      // No break, so the last "Up" wins and a description containing that word earlier does not
      // mislead the search.
      if (pieces[k] == "Up") up = k;
    }
    if (up == std::string::npos || up == 0) continue;
    const std::string& idx = pieces[up - 1];
    logger::Infof("Found interface status index {}", up);
    logger::Infof("index [{}], status [{}]", idx, pieces[up]);
    uint32_t v = 0;
    // Ten digits are the most a uint32_t needs, and ten nines still fit `acc`, so the range check
    // after the loop is exact: 4294967295 passes, 4294967296 is refused. Longer texts are already
    // rejected here, whatever `acc` becomes.
    bool ok = !idx.empty() && idx.size() <= 10;
    uint64_t acc = 0;
    for (char c : idx) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      acc = acc * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || acc > UINT32_MAX) {
      logger::Error("Failed to convert into Interger");
      continue;
    }
    v = static_cast<uint32_t>(acc);
    result.push_back(v);
  }
  return result;
}

std::vector<uint32_t> GetUpPhysicalAdapterList() {
  // Assigned only as the last step of the guarded body, so an unavailable or failed listing
  // returns an empty list, which callers can't tell from having no adapter up.
  std::vector<uint32_t> out;
  base::RunGuarded(
      [&] {
        auto text = GetNetAdapterPhysical();
        if (!text) {
          if (IsListingUnavailable(text.error())) {
            logger::Error("PowerShell not found, can not get the physical adapter list");
          } else {
            logger::Errorf("Failed to Get GetNetAdapterPhysicalList = [{}]", text.error());
          }
          return;
        }
        logger::Infof("{}", *text);
        out = ParsePhysicalAdapterTable(*text);
      },
      base::DefaultGuard());
  return out;
}

std::pair<std::string, uint32_t> GetPhysicalAdapterActiveGateway() {
  // Returns the gateway and index of the best online adapter, or an empty text and 0 on any
  // failure. Index 0 means "none" throughout, which is why `chosen` starts there.
  auto list = GetUpPhysicalAdapterList();
  if (list.empty()) {
    logger::Error("All Physical Adapter are down/disconnected on System !!!");
    return {"", 0};
  }
  uint32_t chosen = 0;
  if (list.size() == 1) {
    logger::Infof("Only one active physical adapter available. Ifindex = [{}]", list[0]);
    // Even a lone adapter must pass the status check; being up is not enough.
    if (!CheckAdapterInternetStatus(list[0])) {
      logger::Infof("Internet Status Down for available adapter. Ifindex = [{}]", list[0]);
    } else {
      chosen = list[0];
    }
  } else {
    uint32_t lowest = 0xFFFFFFFF;
    for (uint32_t idx : list) {
      if (!CheckAdapterInternetStatus(idx)) continue;
      uint32_t m = GetAdapterMetricFromIndex(idx);
      // Strictly less, so the earlier adapter wins a tie: metrics 25, 10, 10 select the second. An
      // adapter whose metric could not be read returns the starting value of `lowest` and can't
      // win, so if all are unreadable `chosen` stays 0.
      if (m < lowest) {
        lowest = m;
        chosen = idx;
      }
    }
    logger::Infof("We found high priority physical adapter is [{}] has metric [{}]", chosen, lowest);
  }
  if (chosen == 0) {
    logger::Error("Internet is down for All PhysicalAdapters ");
    return {"", 0};
  }
  auto gw = GetAdapterGatewayFromIndex(chosen);
  if (!gw) {
    logger::Error("Failed to get Adapter Gateway from Index");
    return {"", 0};
  }
  logger::Infof("Gateway = {} , IfIndex = {} ", *gw, chosen);
  return {*gw, chosen};
}

uint32_t GetAdapterMetricFromIndex(uint32_t index) {
  uint32_t metric = 0;
  uint32_t rc = lib::GetAdapterMetricUsingIndex(index, &metric);
  if (rc != 0) {
    logger::Error("GetAdapterMetricFromIndex failed !!");
    logger::Errorf("Error GetAdapterMetricFromIndex err = {}", rc);
    // Never chosen by the search: an unreadable metric does not win.
    return 0xFFFFFFFF;
  }
  logger::Infof("Metric for adapter {} is {}", index, metric);
  return metric;
}

base::Result<std::string> GetAdapterGatewayFromIndex(uint32_t index) {
  SvcRouteEvent r;
  uint32_t rc = lib::GetActiveGatewayForIndex(&r, index);
  if (rc != 0) {
    logger::Error("GetActiveGatewayForIndex failed !!");
    return base::Failf("Error GetActiveGatewayForIndex err = {}", rc);
  }
  std::string gw = r.GatewayText();
  logger::Infof("Received Gateway  Adapter {},{}", gw, r.IfIndex);
  return gw;
}

bool CheckAdapterInternetStatus(uint32_t index) {
  int32_t status = lib::WinGetNetworkAdapterStatusFromIndex(index);
  logger::Infof("Network status: for adapter index [{}] is status [{}] ", index, status);
  return status == 8;
}

// ---- host routes around the tunnel ----

namespace {
// Guards g_te_routes only; it is not held while a route command runs.
std::mutex g_te_mu;
// The routes AddTERoutes made: destination, gateway, interface.
std::vector<std::tuple<std::string, std::string, uint32_t>> g_te_routes;

// A dnsiparr text as an IPv4 address; anything else is logged and skipped.
std::vector<std::string> DnsAddresses(const common::TaleServer& s) {
  std::vector<std::string> out;
  for (const auto& d : s.GetDnsIps()) {
    auto a = common::ParseIP(d);
    // The address is formatted again and must equal the original text. RemoveRoute finds its
    // records by exact text, so one address must not appear in two spellings.
    if (!a || a->family != 4 || common::IPNetString(*a, false) != d) {
      logger::Errorf("S ={} dnsIp = {} is not an IPv4 address, skipped", s.Addr, d);
      continue;
    }
    out.push_back(d);
  }
  return out;
}

bool IsIPv4Text(const std::string& s) {
  auto a = common::ParseIP(s);
  return a && a->family == 4;
}

// Call only after IsIPv4Text has accepted `s`: the parse result is dereferenced unchecked. Adding
// and removing both go through here, so their destination texts match.
std::string V4Text(const std::string& s) { return common::IPNetString(*common::ParseIP(s), false); }

bool IsSmart(const std::string& server) {
  std::string smart = common::SmartServerAddr.Get();
  // The empty test keeps an empty `server` from counting as smart while no smart address is set.
  return !smart.empty() && server == smart;
}
}  // namespace

void AddRoute(const std::string& dest, const std::string& gateway, uint32_t index) {
  logger::Infof("Add Route Cmd ==> {}",
                hostcmd::CommandLine({"route", "add", dest, gateway, "if", std::to_string(index)}));
  // Recorded only after the command succeeded, so RemoveRoute never tries to delete a route that
  // was refused here.
  if (auto s = hostcmd::RouteAdd(dest, gateway, index); !s) {
    logger::Errorf("{}", s.error());
    return;
  }
  std::lock_guard l(g_te_mu);
  g_te_routes.emplace_back(dest, gateway, index);
}

void RemoveRoute(const std::string& dest) {
  logger::Infof("Remove Route Cmd ==> {}", hostcmd::CommandLine({"route", "delete", dest}));
  // Only the host routes AddRoute made for this destination go.
  std::vector<std::tuple<std::string, std::string, uint32_t>> mine;
  {
    // Matching records are taken out under the lock and the commands run after it is released.
    // Each route is deleted through the gateway and interface it was made with, so one added
    // before a gateway change is still found. The records are gone even if a command then fails.
    std::lock_guard l(g_te_mu);
    for (auto it = g_te_routes.begin(); it != g_te_routes.end();) {
      if (std::get<0>(*it) == dest) {
        mine.push_back(*it);
        it = g_te_routes.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (mine.empty()) {
    logger::Error("The route deletion failed: Element not found.");
    return;
  }
  for (auto& [d, g, i] : mine) {
    if (auto s = hostcmd::RouteDeleteVia(d, g, i); !s) logger::Errorf("{}", s.error());
  }
}

void AddTERoutes(const std::string& server) {
  logger::Infof("AddTERoutes: server[{}]", server);
  // Routes go through the gateway found now, not the one stored in the tunnel. The smart server
  // stands for the DNS addresses of all configured servers, an IPv4 text for itself, and another
  // name for the addresses of the first server with that Addr; an unknown name adds nothing.
  auto [gw, idx] = GetSystemsActiveGatewayIp();
  if (idx == 0) {
    logger::Error("AddTERoutes: Failed");
    return;
  }
  logger::Infof("defaultGw ={},idx = {}", gw, idx);
  auto servers = common::remoteConfig.Get().Servers;
  if (IsSmart(server)) {
    logger::Info("server == common.BestIKEServer");
    for (const auto& s : servers) {
      logger::Infof("S ={{{}}}", s.Addr);
      for (const auto& d : DnsAddresses(s)) {
        logger::Infof("S ={{{}}} dnsIp = {}", s.Addr, d);
        AddRoute(d, gw, idx);
      }
    }
    return;
  }
  if (IsIPv4Text(server)) {
    AddRoute(V4Text(server), gw, idx);
    return;
  }
  for (const auto& s : servers) {
    logger::Infof("S ={{{}}}", s.Addr);
    if (s.Addr != server) continue;
    for (const auto& d : DnsAddresses(s)) {
      logger::Infof("S ={{{}}} dnsIp = {}", s.Addr, d);
      AddRoute(d, gw, idx);
    }
    return;
  }
}

void RemoveTERoutes(const std::string& server, bool hardRemove) {
  logger::Infof("RemoveTERoutes: server[{}], hardRemove[{}]", server, base::GoBool(hardRemove));
  // A soft removal matters only for the smart server: it drops the candidates' routes but keeps
  // the one equal to GetTEAddr(). With candidates A, B, C and B in use, A and C go. A hard removal
  // takes B as well.
  auto servers = common::remoteConfig.Get().Servers;
  if (IsSmart(server)) {
    std::string te = GetTEAddr();
    for (const auto& s : servers) {
      for (const auto& d : DnsAddresses(s)) {
        if (!hardRemove && d == te) continue;
        RemoveRoute(d);
      }
    }
    return;
  }
  // Any other server has no spare candidates, so a soft removal leaves its routes in place.
  if (!hardRemove) return;
  if (IsIPv4Text(server)) {
    RemoveRoute(V4Text(server));
    return;
  }
  for (const auto& s : servers) {
    if (s.Addr != server) continue;
    for (const auto& d : DnsAddresses(s)) RemoveRoute(d);
    return;
  }
}

}  // namespace tun
