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

// The physical adapter with internet access and the lowest metric, and its
// gateway; index 0 when there is none.
std::pair<std::string, uint32_t> GetPhysicalAdapterActiveGateway();
// The interface metric (0 when it cannot be read).
uint32_t GetAdapterMetricFromIndex(uint32_t index);
// The default gateway of an interface.
base::Result<std::string> GetAdapterGatewayFromIndex(uint32_t index);
bool CheckAdapterInternetStatus(uint32_t index);

}  // namespace tun
