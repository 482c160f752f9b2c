// Following the physical network under the tunnel: the adapter library's
// callbacks, the search for the physical adapter with the active gateway,
// and the host routes around the tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
#include "common/base/error.h"

namespace tun {

// Bodies of the four exported callbacks; each answers 0.
uint32_t SvcAddInterfaceCallback(PADAPTER_EVENT event);
uint32_t SvcDeleteInterfaceCallback(PADAPTER_EVENT event);
uint32_t SvcUpdateInterfaceCallback(PADAPTER_EVENT event);
uint32_t SvcRouteEventCallbackBody(uint32_t type, PROUTE_EVENT event);

void RegisterWindowsCallbacks();
void RegisterRouteEventCallbacks();

// The gateway change: pins the edge through a new active gateway and
// re-applies the access lists.
base::Status WinGetActiveGateway();
// The indexes of the physical adapters that are up, from the adapter listing.
std::vector<uint32_t> GetUpPhysicalAdapterList();
// The listing's rows 4..n-3 (of its CRLF lines) with the status "Up".
std::vector<uint32_t> ParsePhysicalAdapterTable(const std::string& out);

// Host routes around the tunnel: through the active physical gateway to the
// selected server (or the DNS servers of the server list's entries).
void AddRoute(const std::string& dest, const std::string& gateway, uint32_t index);
void RemoveRoute(const std::string& dest);
void AddTERoutes(const std::string& server);
void RemoveTERoutes(const std::string& server, bool hardRemove);

// The physical adapter with internet access and the lowest metric, and its
// gateway; index 0 when there is none.
std::pair<std::string, uint32_t> GetPhysicalAdapterActiveGateway();
// The interface metric (4294967295, never chosen, when it cannot be read).
uint32_t GetAdapterMetricFromIndex(uint32_t index);
// The default gateway of an interface.
base::Result<std::string> GetAdapterGatewayFromIndex(uint32_t index);
bool CheckAdapterInternetStatus(uint32_t index);

}  // namespace tun
