/* TalvoDriverInterface: virtual adapters, addresses, routes, DNS servers,
 * metrics, connectivity and change watchers, as plain C exports over
 * fixed-layout records and caller-owned buffers. Every export returns a
 * 32-bit result code: 0 success, 1 failure, 4 invalid arguments, 5 adapter
 * not found, 10 no default gateway (unless its description says otherwise). */
#ifndef TALVO_DRIVER_INTERFACE_H
#define TALVO_DRIVER_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TALVO_DRIVER_INTERFACE_BUILD)
#define TALVO_API __attribute__((visibility("default")))
#else
#define TALVO_API
#endif

#define TALVO_SUCCESS 0u
#define TALVO_FAILURE 1u
#define TALVO_INVALID_ARGS 4u
#define TALVO_ADAPTER_NOT_FOUND 5u
#define TALVO_NO_DEFAULT_GATEWAY 10u

/* Records are little-endian with natural 4-byte alignment and no hidden
 * padding (sizes and offsets are checked at compile time).
 * A route: the gateway queries and the route watcher fill it. 2060 bytes. */
typedef struct _ROUTE_EVENT {
  char NetworkDestination[1024];
  uint32_t PrefixLength;
  char Gateway[1024];
  uint32_t IfIndex;
  uint32_t RouteMetric;
} ROUTE_EVENT, *PROUTE_EVENT;

/* An interface change. 3088 bytes. */
typedef struct _ADAPTER_EVENT {
  uint32_t InterfaceIndex;
  char Description[1024];
  uint8_t OperStatusChanged;
  uint8_t Reserved[3];
  uint32_t Old;
  uint32_t New;
  char AddedIPs[1024];
  char RemovedIPs[1024];
} ADAPTER_EVENT, *PADAPTER_EVENT;

typedef uint32_t (*PFN_ADAPTER_CALLBACK)(PADAPTER_EVENT event);
typedef uint32_t (*PFN_ROUTE_CALLBACK)(uint32_t notification_type, PROUTE_EVENT event);
typedef uint32_t (*PFN_DISCONNECT_CALLBACK)(void);
typedef uint32_t (*PFN_POWER_CALLBACK)(void* context);

typedef struct _ADAPTER_CALLBACKS {
  PFN_ADAPTER_CALLBACK AddInterface;
  PFN_ADAPTER_CALLBACK UpdateInterface;
  PFN_ADAPTER_CALLBACK DeleteInterface;
} ADAPTER_CALLBACKS, *PADAPTER_CALLBACKS;

typedef struct _ADAPTER_CALLBACK_HANDLE {
  char DummyHandle;
} ADAPTER_CALLBACK_HANDLE, *P_ADAPTER_CALLBACK_HANDLE;

typedef struct _ROUTE_CALLBACK_HANDLE {
  void* RouteChangeHandle;
} ROUTE_CALLBACK_HANDLE, *P_ROUTE_CALLBACK_HANDLE;

typedef struct _TUN_DEVICE TUN_DEVICE, *PTUN_DEVICE;

/* Driver installation. */
TALVO_API uint32_t Install(uint32_t flags, const char* inf_path, const char* hardware_id);
TALVO_API uint32_t Uninstall(const char* hardware_id);

/* Packets through a virtual adapter. */
TALVO_API uint32_t TunCreate(const char* TunDeviceName, PTUN_DEVICE* TunDevice);
TALVO_API uint32_t TunDestroy(PTUN_DEVICE* TunDevice);
TALVO_API uint32_t TunWrite(PTUN_DEVICE TunDevice, uint8_t* packet, uint32_t length);
TALVO_API uint32_t TunRead(PTUN_DEVICE TunDevice, uint8_t* buffer, uint32_t size, uint32_t* length);
TALVO_API uint32_t TunUp(PTUN_DEVICE TunDevice);
TALVO_API uint32_t TunSetDestroyEvent(PTUN_DEVICE TunDevice);

/* Addresses and lookup. */
TALVO_API uint32_t AddIpToAdapter(uint32_t address, uint32_t mask, const char* description, uint32_t* context);
TALVO_API uint32_t AddIpToAdapterWrapper(const char* address, const char* mask, const char* description,
                                         uint32_t* context);
TALVO_API uint32_t RemoveIPFromAdapter(uint32_t context);
TALVO_API uint32_t GetTalvoAdapterIndex(const char* description, uint32_t* index);
TALVO_API uint32_t GetTalvoDataAdapterIp(const char* description, char* address);
TALVO_API uint32_t GetAdapterFriendlyName(uint32_t index, char* name, uint32_t size);
TALVO_API uint32_t IsWindowsUserAdmin(void);

/* Routes. */
TALVO_API uint32_t AddRemoveRoute(const char* destination, const char* mask, const char* gateway,
                                  const char* description, uint32_t metric, uint32_t add, uint32_t family);
TALVO_API uint32_t AddRemoveRouteUsingIndex(const char* destination, const char* mask, const char* gateway,
                                            uint32_t index, uint32_t metric, uint32_t add, uint32_t family);
TALVO_API uint32_t AddRemoveRouteUsingIndexAndPrefixLen(const char* destination, const char* mask, uint8_t prefix,
                                                        const char* gateway, uint32_t index, uint32_t metric,
                                                        uint32_t add, uint32_t family);
TALVO_API uint32_t GetAdapterMetricUsingIndex(uint32_t index, uint32_t* metric);
TALVO_API uint32_t PopGatewayIP(char* gateway, uint32_t size, uint32_t* index, uint32_t* metric);

/* DNS servers and MTU. */
TALVO_API uint32_t UpdateDnsUsingIndex(const char* dns, uint32_t index);
TALVO_API uint32_t UpdateDnsForAdapterUsingIndex(const char* dns);
TALVO_API uint32_t UpdateDnsForAdapter(const char* description, const char* dns);
TALVO_API uint32_t UpdateMtuForAdpater(const char* description, uint32_t mtu);

/* Gateways and server routes. */
TALVO_API uint32_t GetActiveGateway(PROUTE_EVENT route);
TALVO_API uint32_t GetActiveGatewayForIndex(PROUTE_EVENT route, uint32_t index);
TALVO_API uint32_t SetServerRoutesOnDefaultPhysicalAdapter(const char* server, int32_t add, const char* gateway,
                                                           uint32_t index);
TALVO_API uint32_t SetServerRoutes(const char* server, int32_t mode);
TALVO_API uint32_t SetServerToBestRoute(const char* server, int32_t add);
TALVO_API uint32_t UpdateServerRoute(uint32_t server, uint32_t index, int32_t add);
TALVO_API uint32_t GetAdapterMetric(const char* description, uint32_t index, uint32_t* metric);

/* Change watchers. */
TALVO_API uint32_t RegisterAdapterCallbacks(PADAPTER_CALLBACKS callbacks, P_ADAPTER_CALLBACK_HANDLE* handle);
TALVO_API uint32_t DeRegisterAdapterCallbacks(P_ADAPTER_CALLBACK_HANDLE* handle);
TALVO_API uint32_t RegisterRouteCallbacks(PFN_ROUTE_CALLBACK callback, P_ROUTE_CALLBACK_HANDLE handle);
TALVO_API uint32_t DeRegisterRouteCallback(P_ROUTE_CALLBACK_HANDLE handle);

/* Connectivity. */
TALVO_API uint32_t SetNetworkName(const char* description, const char* name);
TALVO_API uint32_t IsNetworkConnected(const char* description, uint32_t index);
TALVO_API uint32_t GetAdapterStatus(const char* description, uint32_t index);
TALVO_API uint32_t GetAdapterStatusFromIndex(uint32_t index);
TALVO_API uint32_t SetInterfaceMetric(uint32_t index, uint32_t metric);

/* Network monitor and power notifications. */
TALVO_API uint32_t Monitor(PFN_DISCONNECT_CALLBACK callback, int32_t start);
TALVO_API uint32_t RegisterTunInterfaceCallbacks(PFN_POWER_CALLBACK suspend, PFN_POWER_CALLBACK resume, void* context);
TALVO_API uint32_t UnRegisterTunInterfaceCallbacks(void);

#ifdef __cplusplus
}
#endif

#endif
