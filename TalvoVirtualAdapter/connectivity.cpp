// Connectivity of an adapter's network, its name, and the interface metric.
#include <sys/socket.h>

#include "TalvoVirtualAdapter/internal.h"
#include "platform/netstate/netstate.h"

namespace netif = platform::netif;
namespace netstate = platform::netstate;

namespace talvo {
namespace {

enum class Action { Status, Connected, Rename };

// Finds the adapter's network connection and does the action on it.
uint32_t NetworkWalk(const char* description, uint32_t index, Action action, const char* new_name) {
  char guid[260] = {};
  if (GetTalvoAdapterGUID(description, index, guid, sizeof guid) != 0) {
    Log("GetTalvoAdapterGUID: Failed\n");
    return 1;
  }
  std::string wide_name;
  if (action == Action::Rename && ConvertChToWch(new_name, &wide_name) != 0) {
    Log("ConvertChToWch: Failed\n");
    return 1;
  }
  std::vector<netstate::Connection> connections;
  uint32_t rc = netstate::ListConnections(&connections);
  if (rc != 0) {
    Log("GetNetworkConnections: Failed: 0x%x\n", rc);
    return 1;
  }
  for (const auto& c : connections) {
    if (c.adapter_id != guid) continue;
    switch (action) {
      case Action::Status:
        switch (c.network_class & 0xFF) {
          case netstate::kIdentifying: return 7;
          case netstate::kIdentified: return 8;
          case netstate::kUnidentified: return 9;
          default: return 0;
        }
      case Action::Connected: return c.internet ? 0 : 1;
      case Action::Rename:
        if (netstate::SetNetworkName(c.connection_id, wide_name) != 0) return 1;
        if (netstate::SetNetworkDescription(c.connection_id, wide_name) != 0) return 1;
        return 0;
    }
  }
  return action == Action::Connected ? 1 : 0;
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t GetAdapterStatus(const char* description, uint32_t index) {
  return NetworkWalk(description, index, Action::Status, nullptr);
}

TALVO_API uint32_t IsNetworkConnected(const char* description, uint32_t index) {
  return NetworkWalk(description, index, Action::Connected, nullptr);
}

TALVO_API uint32_t SetNetworkName(const char* description, const char* name) {
  if (!description) {
    Log("Adapter: %s : Not Found\n", "(null)");
    Log("GetTalvoAdapterGUID: Failed\n");
    return 1;
  }
  return NetworkWalk(description, 0, Action::Rename, name);
}

TALVO_API uint32_t GetAdapterStatusFromIndex(uint32_t index) {
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) {
    Log("GetAdapterName: Adapter Name not found - IfIndex %d\n", static_cast<int>(index));
    return rc;
  }
  for (const auto& itf : list) {
    if (itf.index != index) continue;
    std::string ansi = itf.description.substr(0, 255);
    return GetAdapterStatus(ansi.c_str(), index);
  }
  Log("GetAdapterName: Adapter Name not found - IfIndex %d\n", static_cast<int>(index));
  return 1;
}

TALVO_API uint32_t SetInterfaceMetric(uint32_t index, uint32_t metric) {
  uint32_t current = 0;
  uint32_t rc = netif::GetInterfaceMetric(AF_INET, index, &current);
  if (rc != 0) {
    Log("SetInterfaceMetric: GetIpInterfaceEntry: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  rc = netif::SetInterfaceMetric(AF_INET, index, metric);
  if (rc != 0) {
    Log("SetInterfaceMetric: SetIpInterfaceEntry: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  return 0;
}

}  // extern "C"
