// The host commands the tunnel runs (netsh's static neighbour entry, the
// route program's deletes), as typed operations on the platform layer. Each
// logs nothing itself; the caller logs the command line it stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace tun {

// The command line of an argument list, each argument one element.
std::string CommandText(const std::vector<std::string>& args);

// `netsh interface ip add neighbors IDX ADDR MAC`: a static neighbour entry.
// Refused on an interface without a link-layer address (a TUN).
base::Status NetshAddNeighbors(uint32_t index, const std::string& address, const std::string& mac);

// `route delete D [mask M] [if N]`: deletes the IPv4 routes to D (an address
// or "a.b.c.d/len"; an address alone matches any prefix length unless a mask
// is given), on interface N when given; with `onlink_only` only routes
// without a gateway. Only routes the service made (its route protocol) are
// deleted. An error when D does not parse or nothing matched.
struct RouteDelete {
  std::string dest;
  std::optional<std::string> mask;
  std::optional<uint32_t> index;
  bool onlink_only = false;
};
base::Status RunRouteDelete(const RouteDelete& r);
// The Windows command line of a delete.
std::string RouteDeleteText(const RouteDelete& r);

// `route add D G if N` (mask 255.255.255.255): a host route to D through G
// on interface N, with D and G IPv4 addresses.
base::Status RunRouteAdd(const std::string& dest, const std::string& gateway, uint32_t index);
// `route delete D` limited to the route `RunRouteAdd` made: D through G on N.
base::Status RunRouteDeleteVia(const std::string& dest, const std::string& gateway, uint32_t index);

// `Get-NetAdapter -Physical | Format-Table -Property "ifIndex","status"`: the
// table PowerShell prints (CRLF lines: a blank line, the header, the dashes,
// one row per physical adapter with the index and "Up", "Disconnected" or
// "Disabled" right-aligned, two blank lines after). Physical: an interface
// with a bus device (/sys/class/net/NAME/device) or one whose TCP/IP key has
// the DWORD "PhysicalAdapter" = 1 (set by MarkPhysical). An error
// "powershell: not found" when the listing is switched off.
base::Result<std::string> GetNetAdapterPhysical();
void SetListingAvailable(bool on);
bool IsListingUnavailable(const base::Error& e);
// Marks an interface as a hardware adapter (tests mark their veth ends).
base::Status MarkPhysical(uint32_t index, bool physical);

}  // namespace tun
