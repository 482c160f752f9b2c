// The service's binding to the adapter library TalvoDriverInterface and to
// netshim: one thin wrapper per imported function, the service's copy of a
// route record, and the four entry points the program exports for the
// library's callbacks.
//
// Both libraries are linked as shared libraries and bound when the program
// is loaded; a text is handed over as a NUL-terminated copy made for the one
// call (a text with a zero byte inside ends there on the library's side).
#pragma once

#include <cstdint>
#include <string>

#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
#include "netshim/netshim.h"

static_assert(sizeof(ROUTE_EVENT) == 2060, "ROUTE_EVENT crosses the library boundary with a fixed size");
static_assert(sizeof(ADAPTER_EVENT) == 3088, "ADAPTER_EVENT crosses the library boundary with a fixed size");

namespace tun {

// The service's own copy of a ROUTE_EVENT.
struct SvcRouteEvent {
  char NetworkDestination[1024] = {};
  uint32_t PrefixLength = 0;
  char Gateway[1024] = {};
  uint32_t IfIndex = 0;
  uint32_t RouteMetric = 0;

  // Copies the 2060 bytes of `route` and reads the fields little-endian.
  void UnpackRoute(const ROUTE_EVENT* route);
  // `Gateway` with every zero byte dropped.
  std::string GatewayText() const;
};

// Registration handles, written by the library at registration.
extern P_ADAPTER_CALLBACK_HANDLE Handle;
extern ROUTE_CALLBACK_HANDLE EventHandle;

namespace lib {

// TalvoDriverInterface.
uint32_t AddRemoveRouteUsingIndexAndPrefixLen(const std::string& dest, const std::string& mask, uint8_t prefix,
                                              const std::string& gateway, uint32_t index, uint32_t metric, uint32_t add,
                                              uint32_t family);
uint32_t SetServerRoutesOnDefaultPhysicalAdapter(const std::string& server, int32_t add, const std::string& gateway,
                                                 uint32_t index);
uint32_t GetActiveGateway(SvcRouteEvent* out);
uint32_t GetActiveGatewayForIndex(SvcRouteEvent* out, uint32_t index);
// The friendly name: the buffer's text up to its first zero byte (all 256
// bytes when there is none).
uint32_t GetAdapterFriendlyName(uint32_t index, std::string* name);
uint32_t GetAdapterMetricUsingIndex(uint32_t index, uint32_t* metric);
uint32_t RegisterAdapterCallbacks(PADAPTER_CALLBACKS callbacks);
uint32_t RegisterRouteCallbacks(PFN_ROUTE_CALLBACK callback);
uint32_t DeRegisterAdapterCallbacks();
uint32_t DeRegisterRouteCallback();
uint32_t IsWindowsUserAdmin();
uint32_t UpdateDnsUsingIndex(const std::string& dns, uint32_t index);

// netshim.
int32_t WinAddIpToAdapter(const std::string& address, const std::string& mask, uint32_t* context);
int32_t WinRemoveIPFromAdapter(uint32_t context);
int32_t WinSetMtuForControlAdapter(uint32_t mtu);
int32_t WinSetMtuForDataAdapter(uint32_t mtu);
int32_t WinSetInterfaceMetric(uint32_t index, uint32_t metric);
int32_t WinUpdateDnsForAdapter(const std::string& adapter, const std::string& dns);
int32_t WinGetTalvoAdapterIndex(uint32_t* index);
int32_t WinGetControlTalvoAdapterIndex(uint32_t* index);
int32_t WinCheckNetworkAdapterStatus(uint32_t index);
int32_t WinGetNetworkAdapterStatusFromIndex(uint32_t index);
// Imported with the others; the service never calls them.
int32_t WinInstall(uint32_t flags);
int32_t WinUnInstall();

}  // namespace lib
}  // namespace tun

// The program's exports, called by the adapter library through the pointers
// handed over at registration.
extern "C" {
__attribute__((visibility("default"))) uint32_t SvcAddInterface(PADAPTER_EVENT event);
__attribute__((visibility("default"))) uint32_t SvcDeleteInterface(PADAPTER_EVENT event);
__attribute__((visibility("default"))) uint32_t SvcRouteEventCallback(uint32_t type, PROUTE_EVENT event);
__attribute__((visibility("default"))) uint32_t SvcUpdateInterface(PADAPTER_EVENT event);
}
