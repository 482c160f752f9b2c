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
// without a gateway. An error when D does not parse or nothing matched.
struct RouteDelete {
  std::string dest;
  std::optional<std::string> mask;
  std::optional<uint32_t> index;
  bool onlink_only = false;
};
base::Status RunRouteDelete(const RouteDelete& r);
// The Windows command line of a delete.
std::string RouteDeleteText(const RouteDelete& r);

}  // namespace tun
