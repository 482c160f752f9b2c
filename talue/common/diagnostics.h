// Network diagnostics and adapter repair: the route table, DNS servers and
// system details written into the service log, an adapter restart, the
// "dni_dne" binding switched off on the data adapter, and the two LAN
// reachability scripts run when a session comes up or ends. None returns a
// result; every outcome is a log line. Each runs the typed host command that
// stands for its Windows command (platform/hostcmd) and logs the argument
// list through the command-line quoting.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tcommon {

// The data adapter's interface index (written by the IKE daemon bring-up;
// 0 while unknown).
extern std::atomic<uint32_t> DataAdpIndex;

// The fixed script commands.
inline constexpr const char* kLanRemoveCommand =
    "powershell -ExecutionPolicy Bypass -File 'C:\\Program Files (x86)\\Corvanta\\RemoveLanReachability.ps1'";
inline constexpr const char* kLanReAddCommand =
    "powershell -ExecutionPolicy Bypass -File 'C:\\Program Files (x86)\\Corvanta\\AddLanReachability.ps1'";

void DumpRouteAndDnsInfo();
void GetDataAdaptorDnsInfo();
void DumpAllAdapterDnsInfo();
void DumpSystemDetailsInfo();
void RestartAdapater(const std::string& name);
void GetDniDneStatus(const std::string& name);
void DisableDniDne(const std::string& name);
// status true: a session has come up; false: it ended.
void HandleAllowLanTraffic(bool status);
void AllowLanTraffic(bool status, const std::string& command);

}  // namespace tcommon
