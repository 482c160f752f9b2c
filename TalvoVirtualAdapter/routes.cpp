// Routes of the forwarding table, interface metrics and the best gateway.
//
// Forwarding: the library asks for IP forwarding only on the interface of a
// route it added (never for the whole machine), counts the distinct routes it
// added per family, and puts every interface it touched back as it was when
// the family's count returns to 0.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "TalvoVirtualAdapter/internal.h"

namespace netif = platform::netif;

namespace talvo {

namespace {

using RouteKey = std::tuple<std::array<uint8_t, 16>, uint8_t, std::array<uint8_t, 16>, uint32_t>;

struct ForwardingSet {
  std::set<RouteKey> routes;         // routes counted for this family
  std::map<uint32_t, bool> touched;  // interface -> its forwarding before we switched it on
};

std::mutex g_fwd_mu;  // held across a row operation and its count change
ForwardingSet g_fwd[2];

ForwardingSet& SetOf(int family) { return g_fwd[family == AF_INET6 ? 1 : 0]; }

uint32_t Manage(int family, const netif::IpAddress& destination, uint8_t prefix, const netif::IpAddress& gateway,
                uint32_t index, uint32_t metric, uint32_t add) {
  netif::Route row;
  row.destination = destination.family == family ? destination : netif::IpAddress::Any(family);
  row.prefix = prefix;
  row.next_hop = gateway.family == family ? gateway : netif::IpAddress::Any(family);
  row.index = index;
  if (family == AF_INET6 || metric != 0) row.metric = metric;  // IPv4 0: the platform's default
  // The library's routes carry the service's protocol, and its deletes ask for
  // it: a route the user or another program made is never removed here.
  row.kernel_protocol = netif::kServiceRouteProtocol;
  std::lock_guard l(g_fwd_mu);
  uint32_t rc = add ? netif::CreateRoute(row) : netif::DeleteRoute(row);
  if (rc != 0 && rc != netif::kErrObjectExists) {
    Log("CreateIpForwardEntry2: Failed: 0x%08lx\n", static_cast<unsigned long>(rc));
    return 1;
  }
  ForwardingSet& fs = SetOf(family);
  RouteKey key{row.destination.bytes, prefix, row.next_hop.bytes, index};
  if (add) {
    if (fs.routes.count(key) || index == 0) return 0;
    if (!fs.touched.count(index)) {
      bool previous = false;
      uint32_t frc = netif::SetForwarding(family, index, true, &previous);
      if (frc != 0) {
        Log("EnableRouter router failed: 0x%08lx", static_cast<unsigned long>(frc));
        return 1;  // the route stays added
      }
      fs.touched[index] = previous;
    }
    fs.routes.insert(key);
    return 0;
  }
  if (!fs.routes.erase(key) || !fs.routes.empty()) return 0;
  uint32_t result = 0;
  for (auto& [itf, previous] : fs.touched) {
    uint32_t frc = netif::SetForwarding(family, itf, previous);
    if (frc != 0 && frc != netif::kErrNotFound) {
      Log("UnenableRouter router failed: 0x%08lx", static_cast<unsigned long>(frc));
      result = 1;
    }
  }
  fs.touched.clear();
  return result;
}

// The prefix length of a mask text: the table's five texts and any other
// contiguous dotted mask. A null, overlong, unparsable or non-contiguous mask
// is refused.
bool PrefixOfMaskText(const char* who, const char* mask, uint8_t* prefix) {
  in_addr a{};
  if (mask == nullptr || ::strnlen(mask, 16) >= 16 || inet_pton(AF_INET, mask, &a) != 1) {
    Log("%s: Invalid Arguments: mask %s\n", who,
        mask == nullptr             ? "(null)"
        : ::strnlen(mask, 16) >= 16 ? "too long"
                                    : mask);
    return false;
  }
  uint32_t h = ntohl(a.s_addr);
  int p = __builtin_popcount(h);
  if (h != (p == 0 ? 0 : ~0u << (32 - p))) {
    Log("%s: Invalid Arguments: mask %s\n", who, mask);
    return false;
  }
  *prefix = static_cast<uint8_t>(p);
  return true;
}

// Family 4 or 6 of the index exports as the socket family; 0 for any other.
int FamilyOf(uint32_t family) { return family == 4 ? AF_INET : family == 6 ? AF_INET6 : 0; }

}  // namespace

uint32_t ManageRoute(const netif::IpAddress& destination, uint8_t prefix, const netif::IpAddress& gateway,
                     uint32_t index, uint32_t metric, uint32_t add) {
  return Manage(AF_INET, destination, prefix, gateway, index, metric, add);
}

uint32_t ManageRouteV6(const netif::IpAddress& destination, uint8_t prefix, const netif::IpAddress& gateway,
                       uint32_t index, uint32_t metric, uint32_t add) {
  return Manage(AF_INET6, destination, prefix, gateway, index, metric, add);
}

uint32_t ForwardingCount(int family) {
  std::lock_guard l(g_fwd_mu);
  return static_cast<uint32_t>(SetOf(family).routes.size());
}

}  // namespace talvo

using namespace talvo;

extern "C" {

// Every route export refuses a destination, mask or gateway that is not a
// usable address of its family with 4 and changes nothing: the row would
// otherwise carry the all-zero address and ask for forwarding.
TALVO_API uint32_t AddRemoveRoute(const char* destination, const char* mask, const char* gateway,
                                  const char* description, uint32_t metric, uint32_t add, uint32_t family) {
  NotifyNetworkStatus();
  int fam = family == 4 ? AF_INET : AF_INET6;
  uint8_t prefix = 0;
  netif::IpAddress dst, gw;
  if (!PrefixOfMaskText("ManageRoute", mask, &prefix) || !RouteAddress("ManageRoute", destination, fam, &dst) ||
      !RouteAddress("ManageRoute", gateway, fam, &gw)) {
    return TALVO_INVALID_ARGS;
  }
  if (description == nullptr) {
    Log("ManageRoute: Invalid Arguments: AdapterName: %s\n", "(null)");
    return TALVO_INVALID_ARGS;
  }
  uint32_t index = 0;
  if (GetTalvoAdapterIndex(description, &index) != 0 || index == 0) {
    Log("ManageRoute: Invalid Arguments: AdapterName: %s\n", description);
    return TALVO_INVALID_ARGS;
  }
  return fam == AF_INET ? ManageRoute(dst, prefix, gw, index, metric, add)
                        : ManageRouteV6(dst, prefix, gw, index, metric, add);
}

TALVO_API uint32_t AddRemoveRouteUsingIndex(const char* destination, const char* mask, const char* gateway,
                                            uint32_t index, uint32_t metric, uint32_t add, uint32_t family) {
  const char* who = "AddRemoveRouteUsingIndex";
  int fam = FamilyOf(family);
  uint8_t prefix = 0;
  netif::IpAddress dst, gw;
  if (fam == 0) {
    Log("%s: Invalid Arguments: family %lu\n", who, static_cast<unsigned long>(family));
    return TALVO_INVALID_ARGS;
  }
  if (!PrefixOfMaskText(who, mask, &prefix) || !RouteAddress(who, destination, fam, &dst) ||
      !RouteAddress(who, gateway, fam, &gw)) {
    return TALVO_INVALID_ARGS;
  }
  return fam == AF_INET ? ManageRoute(dst, prefix, gw, index, metric, add)
                        : ManageRouteV6(dst, prefix, gw, index, metric, add);
}

TALVO_API uint32_t AddRemoveRouteUsingIndexAndPrefixLen(const char* destination, const char* mask, uint8_t prefix,
                                                        const char* gateway, uint32_t index, uint32_t metric,
                                                        uint32_t add, uint32_t family) {
  (void)mask;
  const char* who = "AddRemoveRouteUsingIndexAndPrefixLen";
  int fam = FamilyOf(family);
  netif::IpAddress dst, gw;
  if (fam == 0 || prefix > (fam == AF_INET ? 32 : 128)) {
    Log("%s: Invalid Arguments: family %lu prefix %u\n", who, static_cast<unsigned long>(family),
        static_cast<unsigned>(prefix));
    return TALVO_INVALID_ARGS;
  }
  if (!RouteAddress(who, destination, fam, &dst) || !RouteAddress(who, gateway, fam, &gw)) return TALVO_INVALID_ARGS;
  return fam == AF_INET ? ManageRoute(dst, prefix, gw, index, metric, add)
                        : ManageRouteV6(dst, prefix, gw, index, metric, add);
}

TALVO_API uint32_t GetAdapterMetricUsingIndex(uint32_t index, uint32_t* metric) {
  uint32_t m = 0;
  uint32_t rc = netif::GetInterfaceMetric(AF_INET, index, &m);
  if (rc != 0) {
    Log("GetAdapterMetricUsingIndex: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  if (metric) *metric = m;
  return 0;
}

TALVO_API uint32_t PopGatewayIP(char* gateway, uint32_t size, uint32_t* index, uint32_t* metric) {
  NotifyNetworkStatus();
  netif::Route best;
  uint32_t rc = netif::GetBestRoute(netif::IpAddress::Any(AF_INET), &best);
  if (rc != 0) {
    Log("Couldnt find best route: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  CopyText(gateway, size, best.next_hop.ToString());
  if (index) *index = best.index;
  uint32_t m = 0;
  rc = netif::GetInterfaceMetric(AF_INET, best.index, &m);
  if (rc != 0) {
    Log("GetIpInterfaceEntry: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  if (metric) *metric = m;
  return 0;
}

}  // extern "C"
