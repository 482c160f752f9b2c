/* netshim: adapter operations on the control adapter "TalvoVirtualAdapter-1"
 * and the data adapter "TalvoVirtualAdapter-2" (found by their descriptions):
 * the data adapter's address, both adapters' MTU and indexes, interface
 * metrics, the data adapter's DNS servers and connection status. Every
 * export answers 0 for success and another number for failure, except the
 * two status operations, which answer 7 (identifying), 8 (internet access)
 * or 9 (no internet access). Calls from several threads at once are fine. */
#ifndef NETSHIM_H
#define NETSHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NETSHIM_BUILD)
#define NETSHIM_API __attribute__((visibility("default")))
#else
#define NETSHIM_API
#endif

/* Failures. */
#define NETSHIM_OK 0
#define NETSHIM_INVALID_ARGS 4
#define NETSHIM_NOT_FOUND 5
#define NETSHIM_FAILURE 1

NETSHIM_API int32_t WinAddIpToAdapter(const char* address, const char* mask, uint32_t* context);
NETSHIM_API int32_t WinRemoveIPFromAdapter(uint32_t context);
NETSHIM_API int32_t WinSetMtuForControlAdapter(uint32_t mtu);
NETSHIM_API int32_t WinSetMtuForDataAdapter(uint32_t mtu);
NETSHIM_API int32_t WinGetTalvoAdapterIndex(uint32_t* index);
NETSHIM_API int32_t WinGetControlTalvoAdapterIndex(uint32_t* index);
NETSHIM_API int32_t WinSetInterfaceMetric(uint32_t index, uint32_t metric);
NETSHIM_API int32_t WinUpdateDnsForAdapter(const char* adapter, const char* dns);
NETSHIM_API int32_t WinCheckNetworkAdapterStatus(uint32_t index);
NETSHIM_API int32_t WinGetNetworkAdapterStatusFromIndex(uint32_t index);
NETSHIM_API int32_t WinInstall(uint32_t flags);
NETSHIM_API int32_t WinUnInstall(void);

#ifdef __cplusplus
}
#endif

#endif
