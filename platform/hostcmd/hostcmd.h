// The Windows host commands the service runs, as typed operations on this
// machine's facilities (rtnetlink, /proc, the registry hive, shell scripts of
// the application folder). Nothing passes through PowerShell or a shell
// command line: each operation logs the command line it stands for, built by
// CommandLine, and does the work itself.
//
// An adapter's friendly name is its interface alias (IFLA_IFALIAS) when set,
// else its kernel name. Each facility can be switched off (tests), so the
// callers' "not found" branches can run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace platform::hostcmd {

// The Windows command line for an argument list: arguments separated by one
// blank; an argument holding a blank or a tab enclosed in double quotes; a
// double quote preceded by a backslash, the backslashes right before it
// doubled; the trailing backslashes of a quoted argument doubled; an empty
// argument as "".
std::string CommandLine(const std::vector<std::string>& args);
// The arguments of a command line, read by the same rules (the inverse of
// CommandLine for every argument list).
std::vector<std::string> ParseCommandLine(const std::string& line);

// The programs the Windows commands name.
enum class Facility { PowerShell, Route, Taskkill, Cmd };
// Whether the facility is there ("powershell.exe found on the search path").
bool Available(Facility f);
// Switches a facility off or on again (tests).
void SetAvailable(Facility f, bool on);
// The error of an operation whose facility is off: "<program>: not found".
bool IsUnavailable(const base::Error& e);

// `route print -4`: the IPv4 route table as text (destination, netmask,
// gateway, interface address, metric).
base::Result<std::string> RoutePrint();

// The route program's forms, IPv4, by rtnetlink. D is an address or
// "a.b.c.d/len". Routes they make carry the service's route protocol, and
// their deletes remove only such routes: a route the user or another program
// made is never hit.
//
// `route add D G if N` (mask 255.255.255.255 when none is given): a route to
// D through G on interface N.
base::Status RouteAdd(const std::string& dest, const std::string& gateway, uint32_t index);
// `route delete D`, `route delete D if N`, `route delete D mask M if N`: the
// routes to D (an address alone matches any prefix length unless a mask is
// given), on interface N when given; with `onlink_only` only routes without a
// gateway. An error when D or M does not parse or nothing matched.
struct RouteDeleteArgs {
  std::string dest;
  std::optional<std::string> mask;
  std::optional<uint32_t> index;
  bool onlink_only = false;
};
base::Status RouteDelete(const RouteDeleteArgs& r);
// The command line of a delete ("route delete D [mask M] [if N]").
std::string RouteDeleteLine(const RouteDeleteArgs& r);
// `route delete D` limited to the route RouteAdd made: D through G on N.
base::Status RouteDeleteVia(const std::string& dest, const std::string& gateway, uint32_t index);

// `netsh interface ip add neighbors N ADDR MAC`: a static neighbour entry,
// MAC as "02-50-F3-5D-2B-01" (or with ":"). Refused on an interface without a
// link-layer address (a TUN).
base::Status NetshAddNeighbors(uint32_t index, const std::string& address, const std::string& mac);

// `Restart-NetAdapter -Name X`: link down, then up. `name` may come enclosed
// in one pair of double quotes, as the callers pass it.
base::Status RestartNetAdapter(const std::string& name);

// `Get-DnsClientServerAddress -InterfaceIndex N`: the DNS servers the adapter
// library recorded for that interface ("NameServer"), as a table.
base::Result<std::string> GetDnsClientServerAddress(uint32_t index);
// `netsh interface ip show dnsserver`: every adapter's recorded servers and
// the host resolver's (/etc/resolv.conf, or CORVANTA_RESOLV_CONF).
base::Result<std::string> ShowDnsServers();

// `Get-ComputerInfo`: "Name : value" lines of the host record, memory and
// processor.
base::Result<std::string> GetComputerInfo();

// `Get-NetAdapterBinding` / `Set-NetAdapterBinding -ComponentID C` of an
// adapter: a per-adapter flag in the registry hive, off on a new adapter.
base::Result<bool> GetNetAdapterBinding(const std::string& name, const std::string& component);
base::Status SetNetAdapterBinding(const std::string& name, const std::string& component, bool enabled);

// `taskkill /F /IM name.exe`: SIGKILL to every process of that name (".exe"
// dropped) in the caller's network namespace. The text is what taskkill
// prints; no such process is an error.
base::Result<std::string> Taskkill(const std::string& image);

// `cmd /C X.bat` and `powershell -File 'X.ps1'`: X.sh in the application
// folder, run by /bin/sh. The Windows path's folder is not used (the install
// folder maps to the application folder). The exit status is the result;
// a missing script is an error.
base::Result<int> RunScript(const std::string& windows_path);
// The same for a PowerShell command text of the form
// "powershell ... -File '<path>'"; any other text is refused.
base::Result<int> RunPowerShellFile(const std::string& command_text);

}  // namespace platform::hostcmd
