/*
 * Carries calls both ways between the service and two C libraries. Outgoing calls in `lib` forward
 * to the global function of the same name and hand its return code back untouched; gateway queries
 * also convert the library's record into a SvcRouteEvent, but only when the code is 0.
 * Registration stores its handles in the two globals, and deregistration passes the same globals
 * back, so it has to follow a registration. Incoming callbacks enter through the extern "C"
 * functions at the end, which delegate to the bodies in `tun`.
 */
#include "ueapp/tun/binding.h"

#include <cstring>

#include "ueapp/tun/gateway.h"

namespace tun {

P_ADAPTER_CALLBACK_HANDLE Handle = nullptr;
ROUTE_CALLBACK_HANDLE EventHandle{};

namespace {
// Builds the value byte by byte, so neither the host's byte order nor alignment matters: bytes 10
// 27 00 00 (hex) give 0x2710, or 10000. Each byte is widened before its shift, because a top byte
// of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

// Walks the record by fixed offsets: destination at 0, prefix length at 1024, gateway at 1028,
// interface index at 2052 and metric at 2056, ending at 2060. A change to a field's size or order
// must be made in these steps too. `route` must not be null.
void SvcRouteEvent::UnpackRoute(const ROUTE_EVENT* route) {
  uint8_t raw[sizeof(ROUTE_EVENT)];
  std::memcpy(raw, route, sizeof raw);
  const uint8_t* p = raw;
  std::memcpy(NetworkDestination, p, 1024);
  p += 1024;
  PrefixLength = LE32(p);
  p += 4;
  std::memcpy(Gateway, p, 1024);
  p += 1024;
  IfIndex = LE32(p);
  p += 4;
  RouteMetric = LE32(p);
}

std::string SvcRouteEvent::GatewayText() const {
  // Scans all 1024 bytes instead of stopping at the first zero, so "ab", a zero and "c" give
  // "abc".
  std::string s;
  for (char c : Gateway) {
    if (c != '\0') s += c;
  }
  return s;
}

namespace lib {

// Each text goes over as a NUL-terminated copy of its own (std::string keeps
// one), released when the call returns.
uint32_t AddRemoveRouteUsingIndexAndPrefixLen(const std::string& dest, const std::string& mask, uint8_t prefix,
                                              const std::string& gateway, uint32_t index, uint32_t metric, uint32_t add,
                                              uint32_t family) {
  std::string d = dest, m = mask, g = gateway;
  // The leading :: is essential here and in the wrappers below: without it the name would resolve
  // to the wrapper itself, which would call itself without end.
  return ::AddRemoveRouteUsingIndexAndPrefixLen(d.c_str(), m.c_str(), prefix, g.c_str(), index, metric, add, family);
}

uint32_t SetServerRoutesOnDefaultPhysicalAdapter(const std::string& server, int32_t add, const std::string& gateway,
                                                 uint32_t index) {
  std::string s = server, g = gateway;
  return ::SetServerRoutesOnDefaultPhysicalAdapter(s.c_str(), add, g.c_str(), index);
}

uint32_t GetActiveGateway(SvcRouteEvent* out) {
  ROUTE_EVENT r;
  // Zeroed first because GatewayText reads past the first zero byte: stack leftovers behind a
  // short gateway would otherwise end up in its text.
  std::memset(&r, 0, sizeof r);
  uint32_t rc = ::GetActiveGateway(&r);
  if (rc == 0) out->UnpackRoute(&r);
  return rc;
}

uint32_t GetActiveGatewayForIndex(SvcRouteEvent* out, uint32_t index) {
  ROUTE_EVENT r;
  std::memset(&r, 0, sizeof r);
  uint32_t rc = ::GetActiveGatewayForIndex(&r, index);
  if (rc == 0) out->UnpackRoute(&r);
  return rc;
}

uint32_t GetAdapterFriendlyName(uint32_t index, std::string* name) {
  char buf[256] = {};
  uint32_t rc = ::GetAdapterFriendlyName(index, buf, sizeof buf);
  // `name` is assigned only on success, so a caller's earlier text survives a failure.
  if (rc == 0) name->assign(buf, strnlen(buf, sizeof buf));
  return rc;
}

uint32_t GetAdapterMetricUsingIndex(uint32_t index, uint32_t* metric) {
  return ::GetAdapterMetricUsingIndex(index, metric);
}
uint32_t RegisterAdapterCallbacks(PADAPTER_CALLBACKS callbacks) {
  // The library writes through this address, and DeRegisterAdapterCallbacks passes the same one,
  // so there is room for one registration at a time.
  return ::RegisterAdapterCallbacks(callbacks, &Handle);
}
uint32_t RegisterRouteCallbacks(PFN_ROUTE_CALLBACK callback) {
  return ::RegisterRouteCallbacks(callback, &EventHandle);
}
uint32_t DeRegisterAdapterCallbacks() { return ::DeRegisterAdapterCallbacks(&Handle); }
uint32_t DeRegisterRouteCallback() { return ::DeRegisterRouteCallback(&EventHandle); }
uint32_t IsWindowsUserAdmin() { return ::IsWindowsUserAdmin(); }
uint32_t UpdateDnsUsingIndex(const std::string& dns, uint32_t index) {
  std::string d = dns;
  return ::UpdateDnsUsingIndex(d.c_str(), index);
}

int32_t WinAddIpToAdapter(const std::string& address, const std::string& mask, uint32_t* context) {
  std::string a = address, m = mask;
  return ::WinAddIpToAdapter(a.c_str(), m.c_str(), context);
}
int32_t WinRemoveIPFromAdapter(uint32_t context) { return ::WinRemoveIPFromAdapter(context); }
int32_t WinSetMtuForControlAdapter(uint32_t mtu) { return ::WinSetMtuForControlAdapter(mtu); }
int32_t WinSetMtuForDataAdapter(uint32_t mtu) { return ::WinSetMtuForDataAdapter(mtu); }
int32_t WinSetInterfaceMetric(uint32_t index, uint32_t metric) { return ::WinSetInterfaceMetric(index, metric); }
int32_t WinUpdateDnsForAdapter(const std::string& adapter, const std::string& dns) {
  std::string a = adapter, d = dns;
  return ::WinUpdateDnsForAdapter(a.c_str(), d.c_str());
}
int32_t WinGetTalvoAdapterIndex(uint32_t* index) { return ::WinGetTalvoAdapterIndex(index); }
int32_t WinGetControlTalvoAdapterIndex(uint32_t* index) { return ::WinGetControlTalvoAdapterIndex(index); }
int32_t WinCheckNetworkAdapterStatus(uint32_t index) { return ::WinCheckNetworkAdapterStatus(index); }
int32_t WinGetNetworkAdapterStatusFromIndex(uint32_t index) { return ::WinGetNetworkAdapterStatusFromIndex(index); }
int32_t WinInstall(uint32_t flags) { return ::WinInstall(flags); }
int32_t WinUnInstall() { return ::WinUnInstall(); }

}  // namespace lib
}  // namespace tun

// The exported entry points run the callback bodies on the library's thread.
extern "C" {
uint32_t SvcAddInterface(PADAPTER_EVENT event) { return tun::SvcAddInterfaceCallback(event); }
uint32_t SvcDeleteInterface(PADAPTER_EVENT event) { return tun::SvcDeleteInterfaceCallback(event); }
uint32_t SvcRouteEventCallback(uint32_t type, PROUTE_EVENT event) {
  return tun::SvcRouteEventCallbackBody(type, event);
}
uint32_t SvcUpdateInterface(PADAPTER_EVENT event) { return tun::SvcUpdateInterfaceCallback(event); }
}
