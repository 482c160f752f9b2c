// The routes of the tunnel: default routes through the data adapter, host
// routes of the DNS servers, the private networks on the physical gateway,
// the routes of the access lists (the route handler), and their removal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/error.h"
#include "ueapp/tun/tun.h"

namespace tun {

// A destination text as the route operations read it.
struct RouteDest {
  std::string dest;  // network address, dotted
  uint8_t prefix = 32;
  std::string mask;  // dotted
};
// "0.0.0.0" -> 0.0.0.0/0; an address -> /32; a network -> its network
// address and prefix. None (logged) when the text does not parse.
std::optional<RouteDest> ParseRouteDest(const std::string& text);

base::Status addRouteToAdaptor(TalVPN& t);
void addRemovePrivateSubnetsOnDefaultGw(TalVPN& t, bool add);
void addDnsRoute(TalVPN& t, const std::string& dest, uint64_t index);
void addTunRoute(TalVPN& t, const std::string& dest, uint64_t index);
void addDeniedRoute(TalVPN& t, const std::string& dest, uint64_t index);
void removeTunRoute(TalVPN& t, const std::string& dest, uint64_t index);
// The route handler of the access lists, bound to a tunnel ("client already
// disconnected" when it is gone).
base::Status aclHandler(const std::weak_ptr<TalVPN>& t, bool add);
base::Status RemoveWindowsSpecificRoutes(TalVPN& t);
base::Status DeleteDefaultDataAdaptorRoute();

}  // namespace tun
