// netshim without WinInstall: the loader must refuse a program bound to it.
#include <cstdint>

extern "C" {
// C linkage exports the bare names the loader looks up. Keep each of the binding's other netshim
// imports defined here, so that WinInstall stays the only unresolved one.
int32_t WinAddIpToAdapter(const char*, const char*, uint32_t*) { return 1; }
int32_t WinRemoveIPFromAdapter(uint32_t) { return 1; }
int32_t WinSetMtuForControlAdapter(uint32_t) { return 1; }
int32_t WinSetMtuForDataAdapter(uint32_t) { return 1; }
int32_t WinGetTalvoAdapterIndex(uint32_t*) { return 1; }
int32_t WinGetControlTalvoAdapterIndex(uint32_t*) { return 1; }
int32_t WinSetInterfaceMetric(uint32_t, uint32_t) { return 1; }
int32_t WinUpdateDnsForAdapter(const char*, const char*) { return 1; }
// The gateway search accepts only status 8, so 9 reads as offline.
int32_t WinCheckNetworkAdapterStatus(uint32_t) { return 9; }
int32_t WinGetNetworkAdapterStatusFromIndex(uint32_t) { return 9; }
int32_t WinUnInstall(void) { return 1; }
}
