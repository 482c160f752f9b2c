// The active physical default gateway and the pinning of the edge server's
// host route through it.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "TalvoVirtualAdapter/internal.h"
#include "common/base/clock.h"

namespace netif = platform::netif;

namespace talvo {

uint32_t GetRouteList(std::vector<netif::Route>* routes) {
  if (!routes) return 4;
  uint32_t rc = netif::ListRoutes(AF_INET, routes);
  if (rc != 0) {
    Log("GetRouteList: GetIpForwardTable: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  return 0;
}

namespace {

void ClearRouteEvent(ROUTE_EVENT* r) {
  r->NetworkDestination[0] = 0;
  r->Gateway[0] = 0;
  r->PrefixLength = 0;
  r->IfIndex = 0;
  r->RouteMetric = 0;
}

void FillGateway(ROUTE_EVENT* r, const netif::Route& row) {
  CopyText(r->Gateway, sizeof r->Gateway, row.next_hop.ToString());
  r->IfIndex = row.index;
  r->RouteMetric = row.effective_metric;
}

// A gateway row: destination 0.0.0.0, whatever its prefix length (a 0.0.0.0/1
// half-default counts like the default route itself).
bool IsDefault(const netif::Route& r) { return r.destination.IsUnspecified(); }

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t GetActiveGateway(PROUTE_EVENT route) {
  if (!route) return 4;
  ClearRouteEvent(route);
  uint32_t virt[2] = {0, 0};
  const char* names[2] = {"TalvoVirtualAdapter-1", "TalvoVirtualAdapter-2"};
  for (int i = 0; i < 2; i++) {
    uint32_t rc = GetTalvoAdapterIndex(names[i], &virt[i]);
    if (rc != 0 && rc != 5) {
      Log("GetTalvoAdapterIndex: Failed: %s\n", names[i]);
      return 1;
    }
  }
  std::vector<netif::Route> rows;
  if (GetRouteList(&rows) != 0) {
    Log("GetRouteList: Failed\n");
    return 1;
  }
  const netif::Route* choice = nullptr;
  for (const auto& row : rows) {
    if (!IsDefault(row) || (virt[0] && row.index == virt[0]) || (virt[1] && row.index == virt[1])) continue;
    if (!choice || choice->effective_metric == 0 || row.effective_metric < choice->effective_metric) choice = &row;
  }
  if (!choice || choice->effective_metric == 0) return 10;
  FillGateway(route, *choice);
  return 0;
}

TALVO_API uint32_t GetActiveGatewayForIndex(PROUTE_EVENT route, uint32_t index) {
  if (!route) return 4;
  ClearRouteEvent(route);
  std::vector<netif::Route> rows;
  if (GetRouteList(&rows) != 0) {
    Log("GetRouteList: Failed\n");
    return 1;
  }
  // Only a default route of the interface counts: an interface with other
  // routes but no default has no gateway, so the caller falls back.
  for (const auto& row : rows) {
    if (row.index != index || !IsDefault(row)) continue;
    if (row.effective_metric == 0) break;
    FillGateway(route, row);
    return 0;
  }
  Log("GetActiveGatewayForIndex: No default gateways found given ifIndex %d\n", static_cast<int>(index));
  return 10;
}

TALVO_API uint32_t SetServerRoutesOnDefaultPhysicalAdapter(const char* server, int32_t add, const char* gateway,
                                                           uint32_t index) {
  if (!server || !gateway) return 1;
  netif::IpAddress srv, gw;
  const char* who = "SetServerRoutesOnDefaultPhysicalAdapter";
  if (!RouteAddress(who, server, AF_INET, &srv) || !RouteAddress(who, gateway, AF_INET, &gw)) return TALVO_INVALID_ARGS;
  uint32_t rc = ManageRoute(srv, 32, gw, index, add ? 1 : 0, add ? 1 : 0);
  if (rc != 0) {
    Log("ManageRoute: Failed\n");
    return 1;  // the caller learns that the pin did not happen
  }
  return 0;
}

TALVO_API uint32_t SetServerRoutes(const char* server, int32_t mode) {
  netif::IpAddress srv;
  if (!RouteAddress("SetServerRoutes", server, AF_INET, &srv)) return TALVO_INVALID_ARGS;
  std::vector<netif::Route> rows;
  if (GetRouteList(&rows) != 0) return 1;
  uint32_t result = 0;
  for (const auto& row : rows) {
    uint32_t rc = 0;
    if (mode == 1 && IsDefault(row)) {
      rc = ManageRoute(srv, 32, row.next_hop, row.index, 10, 1);
    } else if (mode == 0 && row.destination == srv) {
      rc = ManageRoute(srv, 32, row.next_hop, row.index, 10, 0);
    } else {
      continue;
    }
    if (rc != 0) {
      Log("ManageRoute: Failed\n");
      result = 1;
    }
  }
  return result;
}

TALVO_API uint32_t SetServerToBestRoute(const char* server, int32_t add) {
  Log("SetServerBestRoute");
  netif::IpAddress srv;
  if (!RouteAddress("SetServerToBestRoute", server, AF_INET, &srv)) return TALVO_INVALID_ARGS;
  netif::Route best;
  uint32_t rc = netif::GetBestRoute(netif::IpAddress::Any(AF_INET), &best);
  if (rc != 0) {
    Log("Couldnt find best route: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  if (ManageRoute(srv, 32, best.next_hop, best.index, 10, add ? 1 : 0) != 0) {
    Log("ManageRoute: Failed\n");
    return 1;
  }
  return 0;
}

TALVO_API uint32_t GetAdapterMetric(const char* description, uint32_t index, uint32_t* metric) {
  std::string wide;
  if (description && ConvertChToWch(description, &wide)) return 1;
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) return rc;
  for (const auto& itf : list) {
    bool match = description ? itf.description.find(wide) != std::string::npos : itf.index == index;
    if (!match) continue;
    uint32_t m = 0;
    if (netif::GetInterfaceMetric(AF_INET, itf.index, &m) != 0) break;
    if (metric) *metric = m;
    return 0;
  }
  Log("Adapter: %s : Not Found\n", description ? description : "(null)");
  return 5;
}

TALVO_API uint32_t UpdateServerRoute(uint32_t server, uint32_t index, int32_t add) {
  uint32_t ifmetric = 0;
  if (GetAdapterMetric(nullptr, index, &ifmetric) != 0) {
    Log("GetAdapterMetric: Failed\n");
    return 1;
  }
  std::vector<netif::Route> rows;
  if (GetRouteList(&rows) != 0) return 1;
  netif::IpAddress srv = netif::IpAddress::V4(server);
  uint32_t highest = 0;
  uint32_t result = 0;
  for (const auto& row : rows) {
    if (!(row.destination == srv)) continue;
    Log("UpdateServerRoute: Got route list : %s, metric %lu\n", row.destination.ToString().c_str(),
        static_cast<unsigned long>(row.effective_metric));
    if (row.effective_metric > highest) highest = row.effective_metric;
  }
  for (const auto& row : rows) {
    if (row.index != index || !IsDefault(row)) continue;
    uint32_t metric = highest > ifmetric ? highest - ifmetric : 1;
    Log("RouteMetric %ld\n", static_cast<long>(metric));
    std::vector<netif::Interface> info;
    if (GetAdapterInfoList(&info) != 0) {
      Log("GetAdapterList: Failed\n");
      Log("Adapter Name not found\n");
      return 1;
    }
    std::string description;
    bool found = false;
    for (const auto& itf : info) {
      if (itf.index == index) {
        description = itf.description;
        found = true;
        break;
      }
    }
    if (!found) {
      Log("Adapter Name not found\n");
      return 1;
    }
    Log("Adapter Name: %s\n", description.c_str());
    base::Sleep(10 * base::Second);
    uint32_t status = GetAdapterStatus(description.c_str(), index);
    if (status != 8) {
      Log("No internet access on interface: %d\n", static_cast<int>(index));
      int tries = 0;
      while (status != 8 && tries < 5) {
        base::Sleep(10 * base::Second);
        status = GetAdapterStatus(description.c_str(), index);
        tries++;
      }
      if (status != 8) return 1;
    }
    Log("Adapter Status: %d\n", static_cast<int>(status));
    if (ManageRoute(srv, 32, row.next_hop, row.index, metric, add ? 1 : 0) != 0) {
      Log("ManageRoute: Failed\n");
      result = 1;
    }
  }
  return result;
}

}  // extern "C"
