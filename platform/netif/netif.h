// IP Helper facilities over rtnetlink: interfaces and their addresses, IPv4
// and IPv6 routes with metrics, the best route, interface metrics, MTU,
// descriptions (the interface alias) and change notifications.
//
// Results are the platform's numeric codes, so callers can pass them on as
// the Windows functions they stand in for would: 0 success, 5010 an object
// that exists already, 1168 not found, 87 invalid parameter, and so on.
//
// Interface metric: Linux has one route priority. The interface metric is kept
// per interface in the registry value "InterfaceMetric" of the interface's
// TCP/IP key (absent = automatic, from the link speed) and added to a route's
// own metric to make the kernel priority; a listed route's metric is the
// priority less the interface metric (0 when the priority is below it), its
// effective metric route metric + interface metric.
//
// Routes made outside this layer (a DHCP client's, the user's) are listed by
// the same rule and never moved, except by SetInterfaceMetric, which moves
// every route of the interface as a metric change does. One whose priority is
// below its interface's metric (a default route of kernel metric 0) is listed
// as route metric 0 with the interface metric as its effective metric, but the
// kernel still prefers it to a route of this layer with a lower effective
// metric.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::netif {

// Result codes.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrNotEnoughMemory = 8;
inline constexpr uint32_t kErrGenFailure = 31;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrBufferOverflow = 111;
inline constexpr uint32_t kErrNotFound = 1168;
inline constexpr uint32_t kErrNetworkUnreachable = 1231;
inline constexpr uint32_t kErrObjectExists = 5010;

// The code for an errno value.
uint32_t CodeFromErrno(int err);

// Registry key of an interface's TCP/IP parameters (adapter name appended).
inline constexpr const char* kInterfacesKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
std::string InterfaceKey(const std::string& adapter_name);

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6; 0 = none
  std::array<uint8_t, 16> bytes{};

  static IpAddress V4(uint32_t network_order);
  static IpAddress Any(int family);
  // Parses numeric text of the family (AF_UNSPEC: either).
  static std::optional<IpAddress> Parse(std::string_view text, int family = 0);
  uint32_t V4Value() const;  // network byte order
  bool IsUnspecified() const;
  int Length() const { return family == 10 ? 16 : 4; }
  std::string ToString() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct UnicastAddress {
  IpAddress address;
  uint8_t prefix = 0;
};

// Operational states as IfOperStatus numbers them.
enum class OperStatus : uint32_t {
  Up = 1,
  Down = 2,
  Testing = 3,
  Unknown = 4,
  Dormant = 5,
  NotPresent = 6,
  LowerLayerDown = 7,
};

struct Interface {
  uint32_t index = 0;
  uint64_t luid = 0;
  std::string name;          // kernel name; also the friendly name
  std::string description;   // the alias when set, else the name
  std::string adapter_name;  // GUID text in braces
  std::vector<uint8_t> physical_address;
  OperStatus oper = OperStatus::Unknown;
  uint32_t mtu = 0;
  uint32_t flags = 0;  // IFF_*
  bool loopback = false;
  std::vector<UnicastAddress> unicast;  // in kernel order, filtered by the listing's family
};

// GUID text of an interface index.
std::string AdapterName(uint32_t index);

// All interfaces, with their unicast addresses of `family` (AF_UNSPEC: both).
uint32_t ListInterfaces(int family, std::vector<Interface>* out);
uint32_t GetInterface(uint32_t index, int family, Interface* out);

// Adds an address; `context` names it for DeleteAddressByContext.
uint32_t AddAddress(uint32_t index, const IpAddress& addr, uint8_t prefix, uint32_t* context);
uint32_t DeleteAddressByContext(uint32_t context);
uint32_t DeleteAddress(uint32_t index, const IpAddress& addr, uint8_t prefix);

struct Route {
  IpAddress destination;
  uint8_t prefix = 0;
  IpAddress next_hop;  // unspecified: on-link
  uint32_t index = 0;
  std::optional<uint32_t> metric;  // route metric; none = the default (kDefaultRouteMetric)
  uint32_t effective_metric = 0;   // listing only: route metric + interface metric
  uint8_t protocol = 0;
  // The kernel's route protocol (rtm_protocol). A listing gives each route's;
  // CreateRoute gives the new route this one (0: static); DeleteRoute with a
  // value other than 0 removes only a route of that protocol.
  uint8_t kernel_protocol = 0;
};
inline constexpr uint32_t kDefaultRouteMetric = 256;
// The route protocol of the routes the service makes. Its deletes ask for it,
// so a route with the same destination, gateway and interface that the user
// or another program made is never removed by them.
inline constexpr uint8_t kServiceRouteProtocol = 157;

// The main table of a family, sorted by destination then prefix length then
// effective metric.
uint32_t ListRoutes(int family, std::vector<Route>* out);
// Creates a route (kErrObjectExists when it exists already).
uint32_t CreateRoute(const Route& r);
// Deletes the route with that destination, prefix, next hop and interface
// (and kernel protocol, when set; and metric, when set: then only the route
// of that metric goes, not the first of those that differ only in it).
uint32_t DeleteRoute(const Route& r);
// The route the kernel would take toward `dest` (kErrNetworkUnreachable when none).
uint32_t GetBestRoute(const IpAddress& dest, Route* out);
// The service's IPv4 default route through an interface (CreateRoute of
// 0.0.0.0/0 with kServiceRouteProtocol and an interface) is made as the two
// half-default routes 0.0.0.0/1 and 128.0.0.0/1, so it takes all general
// traffic whatever priority the machine's own default route has (a DHCP
// client's at 0), while more specific routes still win. ListRoutes and
// GetBestRoute show such a pair as that one default route, and DeleteRoute
// of it removes both.

// Removes every route of the service's protocol from the main tables: at the
// start, what a run that ended without its teardown (a crash) left.
uint32_t DeleteServiceRoutes();

// Interface metric of a family (IPv4 or IPv6).
uint32_t GetInterfaceMetric(int family, uint32_t index, uint32_t* metric, bool* automatic = nullptr);
// Sets a fixed metric (automatic off) and moves the interface's routes to it.
uint32_t SetInterfaceMetric(int family, uint32_t index, uint32_t metric);

uint32_t SetMtu(uint32_t index, uint32_t mtu);
uint32_t SetLinkUp(uint32_t index, bool up);
uint32_t SetDescription(uint32_t index, const std::string& description);
uint32_t IndexOfName(const std::string& name, uint32_t* index);

// A static (permanent) neighbour entry; kErrInvalidParameter on an interface
// without a link-layer address or with a link-layer address of another length.
uint32_t AddNeighbor(uint32_t index, const IpAddress& addr, const std::vector<uint8_t>& mac);

// Per-interface forwarding switch of a family; `previous` receives the old value.
uint32_t SetForwarding(int family, uint32_t index, bool on, bool* previous = nullptr);
uint32_t GetForwarding(int family, uint32_t index, bool* on);

// Change notifications from the kernel's link, address and IPv4/IPv6 route groups.
struct Event {
  enum Kind { LinkNew, LinkDel, AddrNew, AddrDel, RouteNew, RouteDel } kind;
  uint32_t index = 0;  // the interface concerned
  int family = 0;
  bool replace = false;  // a route that changed in place
  Route route;           // route events
};

enum Groups : unsigned { kLinks = 1, kAddresses = 2, kIPv4Routes = 4, kIPv6Routes = 8 };

// A subscription runs `handler` on a thread of its own, one event at a time.
// Destroying it returns only after the handler has finished its last call, and
// no call starts afterwards.
class Subscription {
 public:
  virtual ~Subscription() = default;
};
uint32_t Subscribe(unsigned groups, std::function<void(const Event&)> handler, std::unique_ptr<Subscription>* out);

}  // namespace platform::netif
