// Network List Manager facilities, emulated from the kernel's interface and
// route state: a network connection is an interface that is up, not loopback,
// and has an IPv4 address or a global IPv6 address; it reaches the internet
// when a default route of its family runs through it. Its network is
// "identified" then, "unidentified" otherwise, and "identifying" while a test
// (or a caller) says so. Connectivity changes, power suspend/resume, the DHCP
// change notice and the resolver cache flush live here too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::netstate {

// Network classes, as NA_NetworkClass numbers them.
inline constexpr uint32_t kIdentifying = 1;
inline constexpr uint32_t kIdentified = 2;
inline constexpr uint32_t kUnidentified = 3;

// Connectivity bits, as NLM_CONNECTIVITY numbers them (0 = disconnected).
inline constexpr uint32_t kIPv4Subnet = 0x10;
inline constexpr uint32_t kIPv4Internet = 0x40;
inline constexpr uint32_t kIPv6Subnet = 0x100;
inline constexpr uint32_t kIPv6Internet = 0x400;

struct Connection {
  uint32_t index = 0;
  std::string adapter_id;     // the adapter's GUID text in braces
  std::string connection_id;  // GUID text of the connection
  uint32_t connectivity = 0;
  bool internet = false;
  uint32_t network_class = kUnidentified;
  std::string name;         // the network's name
  std::string description;  // the network's description
};

// The network connections of the machine, in interface order.
uint32_t ListConnections(std::vector<Connection>* out);
// Whether the machine is connected to any network.
uint32_t IsConnected(bool* connected);

// Renames the network of a connection (kept in the registry's network profiles).
uint32_t SetNetworkName(const std::string& connection_id, const std::string& name);
uint32_t SetNetworkDescription(const std::string& connection_id, const std::string& description);

// Marks the network of an interface as being identified (or not any more).
void SetIdentifying(uint32_t index, bool identifying);

// Connectivity changes of the connections: `fn(connection_id, connectivity)`
// on a thread of the facility. Ending the subscription waits for a running call.
class Subscription {
 public:
  virtual ~Subscription() = default;
};
uint32_t SubscribeConnectivity(std::function<void(const std::string&, uint32_t)> fn,
                               std::unique_ptr<Subscription>* out);
// Delivers a connectivity change to the subscribers as if the system had seen it.
void InjectConnectivityChange(const std::string& connection_id, uint32_t connectivity);

// Power notifications: types 4 (suspending) and 7 (resumed), delivered on a
// thread of the facility.
inline constexpr uint32_t kPowerSuspend = 4;
inline constexpr uint32_t kPowerResumeSuspend = 7;
uint32_t RegisterSuspendResume(std::function<void(uint32_t type)> fn, uint64_t* handle);
uint32_t UnregisterSuspendResume(uint64_t handle);
// Delivers a power event to every registration and waits until they ran.
void InjectPowerEvent(uint32_t type);

// The DHCP client's change notice for an adapter: the adapters' static DNS
// servers in the registry reach the host resolver. Its file is
// /etc/resolv.conf, or the one CORVANTA_RESOLV_CONF names.
// - When the file is systemd-resolved's stub (it links into
//   /run/systemd/resolve/ or names 127.0.0.53), each adapter with servers
//   gets `resolvectl dns <link> <servers...>` and `resolvectl domain <link>
//   "~."`; an adapter whose servers went gets `resolvectl revert <link>`.
// - Otherwise the file is rewritten with the servers first and the original
//   lines after. The original (its bytes, or the link it was) is kept (in the
//   data folder for /etc/resolv.conf, beside a file CORVANTA_RESOLV_CONF
//   names) and put back exactly when no adapter has servers any more.
uint32_t NotifyDnsChange(const std::string& adapter_name);
// At the start: puts back what a run that ended without its teardown (a
// crash) left changed in the host resolver.
uint32_t RecoverHostResolver();
// Flushes the resolver cache (the host keeps none: nothing to do).
uint32_t FlushResolverCache();

}  // namespace platform::netstate
