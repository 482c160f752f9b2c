// The test world of the edge simulator: two network namespaces, the ue side
// (where the program under test and its IKE daemon run) and the edge side
// (where the network lives), joined by a veth pair, the "uplink".
//
//   ue namespace                          edge namespace
//   up0  ue_address/24  ---- veth ----    ed0  gateway/24
//     default via gateway                 lo   edge_address/32
//     192.168.124.0/24 via gateway        lo   192.168.124.100/24 (NAS)
//     192.168.125.100 via gateway         lo   192.168.125.100/32 (user plane)
//                                         lo   probe_address/32 (answers ping)
//
// The two routes to 192.168.124.0/24 and 192.168.125.100 stand for the two
// child SAs of the "taledge" connection. With `second_uplink` a second pair
// (up1 / ed1, ue_address2 and gateway2) lets a test move the default route.
//
// The ue side's routes are made as a DHCP client makes its default route:
// at kernel priority 0 (`uplink_priority`; other values stand for other
// network managers, none for the emulated system's way: route metric 0 plus
// the uplink's interface metric). A full tunnel must take the general
// traffic whatever that priority is.
//
// The namespace names hold the creating process's id; Create() first removes
// namespaces of this kind whose process is gone (a test that crashed), ending
// whatever that process left running inside them, and the destructor removes
// the world's own, with everything inside them.
//
//   auto world = edgeworld::World::Create({});
//   edgeworld::RunIn(world->UeNs(), [] { ... });   // code on the ue side
//   world->SetUplinkUp(0, false);                   // the path is lost
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/base/error.h"

namespace edgeworld {

// The NAS address (with its prefix) and the user-plane address of the edge.
inline constexpr const char* kNasAddress = "192.168.124.100";
inline constexpr int kNasPrefix = 24;
inline constexpr const char* kNasNetwork = "192.168.124.0/24";
inline constexpr const char* kUserPlaneAddress = "192.168.125.100";

// The prefix of every world namespace name: "<prefix><pid>u<n>" for the ue
// side and "<prefix><pid>e<n>" for the edge side.
inline constexpr const char* kNamespacePrefix = "edgew";

struct WorldOptions {
  std::string edge_address = "10.231.100.1";   // where the IKE daemon sends IKE_SA_INIT
  std::string probe_address = "10.231.100.9";  // answers ping on the edge side
  std::string ue_address = "10.231.0.2";       // the ue side's "physical" address (up0)
  std::string gateway = "10.231.0.1";          // the edge side's end of the uplink (ed0)
  int prefix = 24;                             // of ue_address/gateway and ue_address2/gateway2
  // The kernel priority of the uplinks' routes: 0 as dhclient makes them,
  // 100 as NetworkManager's wired, 1024 as systemd-networkd; none: the
  // uplink's interface metric.
  std::optional<uint32_t> uplink_priority = 0;
  bool second_uplink = false;
  std::string ue_address2 = "10.231.1.2";  // up1
  std::string gateway2 = "10.231.1.1";     // ed1
};

class World {
 public:
  // Makes both namespaces, the uplink(s), the addresses and the routes.
  static base::Result<std::unique_ptr<World>> Create(const WorldOptions& opts = {});
  // Removes both namespaces. Processes still running inside them keep them
  // alive until they end (stop them first).
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::string& UeNs() const { return ue_ns_; }
  const std::string& EdgeNs() const { return edge_ns_; }
  const WorldOptions& Options() const { return opts_; }
  const std::string& EdgeAddress() const { return opts_.edge_address; }
  const std::string& ProbeAddress() const { return opts_.probe_address; }
  int Uplinks() const { return opts_.second_uplink ? 2 : 1; }

  // The device names of uplink n (0 or 1) on each side: "up<n>", "ed<n>".
  static std::string UeDevice(int n);
  static std::string EdgeDevice(int n);
  // The ue-side address and the gateway of uplink n.
  const std::string& UeAddress(int n) const { return n == 0 ? opts_.ue_address : opts_.ue_address2; }
  const std::string& Gateway(int n) const { return n == 0 ? opts_.gateway : opts_.gateway2; }

  // Takes uplink n down or up as a lost cable would: the edge end goes down,
  // so the ue end loses its carrier but keeps its addresses and routes.
  base::Status SetUplinkUp(int n, bool up);
  // Whether the ue end of uplink n has its carrier (up and running).
  bool UplinkUp(int n) const;
  // Whether any uplink has its carrier: the path toward the edge exists.
  bool PathUp() const;
  // Moves the default route and the two routes toward the edge's NAS and
  // user-plane addresses to uplink n.
  base::Status UseUplink(int n);
  int CurrentUplink() const { return current_uplink_; }
  // The interface metric of uplink n as the platform layer gives it.
  base::Result<uint32_t> UplinkMetric(int n) const;

  // Removes world namespaces whose process has ended, and ends the processes
  // still running inside them. Create() calls it. Another prefix serves
  // tests of the sweep itself.
  static void SweepStale(const std::string& prefix = kNamespacePrefix);

 private:
  World() = default;
  base::Status Build();
  base::Status RouteVia(int n, const char* verb);

  WorldOptions opts_;
  std::string ue_ns_, edge_ns_;
  bool ue_made_ = false, edge_made_ = false;
  int ue_sock_ = -1;  // a datagram socket in the ue namespace for interface queries
  int current_uplink_ = 0;
  uint32_t route_priority_ = 0;  // of the routes through the current uplink
};

}  // namespace edgeworld
