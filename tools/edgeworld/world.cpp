/*
 * Builds the two joined namespaces by running `ip` commands, switches the carrier and the routes
 * between uplinks, and removes everything at the end. Create() sweeps leftovers, picks the names
 * and calls Build(), which makes namespaces, links and addresses before the routes that depend on
 * them. RouteVia() makes the routes both at the start and on a move, and records the uplink and
 * priority that its next call needs to delete the old ones. Carrier queries go through one socket
 * kept open in the ue namespace.
 */
#include "tools/edgeworld/world.h"

#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/netif/netif.h"
#include "tools/edgeworld/netns.h"

namespace edgeworld {

namespace {

// Keeps the names of several worlds of one process apart; atomic, so worlds made on different
// threads get different numbers.
std::atomic<int> g_seq{0};

base::Status Check(const base::Result<std::string>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// The process id in a world namespace name, or 0 when it is no such name.
int PidOf(const std::string& name, std::string_view p) {
  if (!name.starts_with(p)) return 0;
  std::size_t i = p.size();
  int pid = 0;
  std::size_t digits = 0;
  // Nine digits at most, so the value fits an int. A tenth digit ends the loop and then fails the
  // letter check below.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 9) {
    pid = pid * 10 + (name[i] - '0');
    ++i;
    ++digits;
  }
  // With the prefix "edgew", "edgew4711u0" gives 4711, while "edgewx4711" has no digit in this
  // place and gives 0.
  if (digits == 0 || i >= name.size() || (name[i] != 'u' && name[i] != 'e')) return 0;
  return pid;
}

// Signal 0 only tests for existence. EPERM means the process exists but belongs to another user,
// so it counts as alive.
bool ProcessAlive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string World::UeDevice(int n) { return fmt::format("up{}", n); }
std::string World::EdgeDevice(int n) { return fmt::format("ed{}", n); }

void World::SweepStale(const std::string& prefix) {
  if (prefix.empty()) return;
  for (const auto& name : ListNamespaces()) {
    int pid = PidOf(name, prefix);
    if (pid <= 0 || pid == ::getpid() || ProcessAlive(pid)) continue;
    // What the ended process left running there (its IKE daemon, say) would
    // keep the namespace and its links alive after the name is gone.
    if (auto pids = Ip("", {"netns", "pids", name})) {
      std::istringstream in(*pids);
      int p = 0;
      while (in >> p) {
        // kill() takes 0 as the caller's process group and negative ids as groups too, so only ids
        // above 1 are signalled.
        if (p > 1 && p != ::getpid()) ::kill(p, SIGKILL);
      }
    }
    (void)Ip("", {"netns", "del", name});
  }
}

base::Result<std::unique_ptr<World>> World::Create(const WorldOptions& opts) {
  SweepStale();
  auto w = std::unique_ptr<World>(new World());
  w->opts_ = opts;
  int seq = g_seq++;
  w->ue_ns_ = fmt::format("{}{}u{}", kNamespacePrefix, ::getpid(), seq);
  w->edge_ns_ = fmt::format("{}{}e{}", kNamespacePrefix, ::getpid(), seq);
  // On failure `w` is destroyed here, and its destructor removes whichever namespaces Build() had
  // already made.
  if (auto s = w->Build(); !s) return base::Fail(s.error());
  return w;
}

base::Status World::Build() {
  if (auto s = Check(Ip("", {"netns", "add", ue_ns_})); !s) return s;
  // Set right after each add, so the destructor deletes only a namespace this world made.
  ue_made_ = true;
  if (auto s = Check(Ip("", {"netns", "add", edge_ns_})); !s) return s;
  edge_made_ = true;
  std::string pfx = fmt::format("/{}", opts_.prefix);
  // On a loopback device the kernel's own route for a /24 would make the whole network local;
  // `noprefixroute` leaves just the NAS address answering.
  std::vector<std::vector<std::string>> edge = {
      {"link", "set", "lo", "up"},
      {"addr", "add", opts_.edge_address + "/32", "dev", "lo"},
      {"addr", "add", fmt::format("{}/{}", kNasAddress, kNasPrefix), "dev", "lo", "noprefixroute"},
      {"addr", "add", std::string(kUserPlaneAddress) + "/32", "dev", "lo"},
      {"addr", "add", opts_.probe_address + "/32", "dev", "lo"},
  };
  std::vector<std::vector<std::string>> ue = {{"link", "set", "lo", "up"}};
  std::vector<std::vector<std::string>> edge_links;
  for (int n = 0; n < Uplinks(); ++n) {
    std::string ud = UeDevice(n), ed = EdgeDevice(n);
    // One command makes both ends and puts the peer straight into the edge namespace, so the ed
    // devices can be set up only in a later batch.
    ue.push_back({"link", "add", ud, "type", "veth", "peer", "name", ed, "netns", edge_ns_});
    ue.push_back({"addr", "add", UeAddress(n) + pfx, "dev", ud});
    ue.push_back({"link", "set", ud, "up"});
    edge_links.push_back({"addr", "add", Gateway(n) + pfx, "dev", ed});
    edge_links.push_back({"link", "set", ed, "up"});
  }
  if (auto s = IpBatch(edge_ns_, edge); !s) return s;
  if (auto s = IpBatch(ue_ns_, ue); !s) return s;
  if (auto s = IpBatch(edge_ns_, edge_links); !s) return s;
  // The kernel accepts a gateway only if it is reachable over a device that is up, so the routes
  // come after all links and addresses.
  if (auto s = RouteVia(0, "add"); !s) return s;
  auto sock = OpenSocketIn(ue_ns_, AF_INET, SOCK_DGRAM);
  if (!sock) return base::Fail(sock.error());
  ue_sock_ = *sock;
  return {};
}

base::Status World::RouteVia(int n, const char* verb) {
  auto metric = opts_.uplink_priority ? base::Result<uint32_t>(*opts_.uplink_priority) : UplinkMetric(n);
  if (!metric) return base::Fail(metric.error());
  const std::string priority = std::to_string(*metric);
  const std::vector<std::string> destinations = {"default", kNasNetwork, kUserPlaneAddress};
  std::vector<std::vector<std::string>> cmds;
  for (const auto& dst : destinations)
    cmds.push_back({"route", verb, dst, "via", Gateway(n), "dev", UeDevice(n), "metric", priority});
  // A replace takes the place of the route of the same priority; the old
  // uplink's routes of another priority go once the new ones stand, so a
  // default route exists throughout.
  const bool moved = std::string_view(verb) == "replace" && *metric != route_priority_;
  // With priority 0 on both uplinks the replace is enough. Going from metric 25 to 40, it adds
  // three routes beside the old ones, and three deletes follow.
  if (moved) {
    const std::string old = std::to_string(route_priority_);
    for (const auto& dst : destinations)
      cmds.push_back(
          {"route", "del", dst, "via", Gateway(current_uplink_), "dev", UeDevice(current_uplink_), "metric", old});
  }
  if (auto s = IpBatch(ue_ns_, cmds); !s) return s;
  // Changed only after the batch has succeeded; the deletes above needed the old values.
  current_uplink_ = n;
  route_priority_ = *metric;
  return {};
}

base::Result<uint32_t> World::UplinkMetric(int n) const {
  if (n < 0 || n >= Uplinks()) return base::Failf("world: no uplink {}", n);
  uint32_t rc = 0, metric = 0;
  const std::string dev = UeDevice(n);
  // Device names and indexes belong to a namespace, so the lookup runs inside it. A failure to
  // enter comes back as `s`, a platform error in `rc`.
  if (auto s = RunIn(ue_ns_,
                     [&] {
                       uint32_t index = 0;
                       rc = platform::netif::IndexOfName(dev, &index);
                       if (rc == 0) rc = platform::netif::GetInterfaceMetric(AF_INET, index, &metric);
                     });
      !s)
    return base::Fail(s.error());
  if (rc != 0) return base::Failf("world: interface metric of {}: error {}", dev, rc);
  return metric;
}

World::~World() {
  // An open socket holds its namespace alive even after the name is deleted, so it is closed
  // first.
  if (ue_sock_ >= 0) ::close(ue_sock_);
  if (ue_made_) (void)Ip("", {"netns", "del", ue_ns_});
  if (edge_made_) (void)Ip("", {"netns", "del", edge_ns_});
}

base::Status World::SetUplinkUp(int n, bool up) {
  if (n < 0 || n >= Uplinks()) return base::Failf("world: no uplink {}", n);
  if (auto s = Check(Ip(edge_ns_, {"link", "set", EdgeDevice(n), up ? "up" : "down"})); !s) return s;
  // The kernel tells the ue end about its carrier a moment later.
  for (int i = 0; i < 300; ++i) {
    // 300 rounds of 10 ms allow about three seconds for the change to arrive.
    if (UplinkUp(n) == up) {
      // Neighbour lookups made while the cable was out would still be failing
      // their probes for a while: the returning link starts afresh.
      if (up) return Check(Ip(ue_ns_, {"neigh", "flush", "dev", UeDevice(n)}));
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Failf("world: uplink {} did not go {}", n, up ? "up" : "down");
}

bool World::UplinkUp(int n) const {
  if (n < 0 || n >= Uplinks() || ue_sock_ < 0) return false;
  struct ifreq ifr {};
  std::string dev = UeDevice(n);
  // The zeroed struct supplies the terminator that this copy leaves out.
  std::memcpy(ifr.ifr_name, dev.c_str(), dev.size());
  if (::ioctl(ue_sock_, SIOCGIFFLAGS, &ifr) != 0) return false;
  // IFF_UP is the administrative state and stays set when the far end goes down; IFF_RUNNING
  // follows the carrier.
  return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
}

bool World::PathUp() const {
  for (int n = 0; n < Uplinks(); ++n) {
    if (UplinkUp(n)) return true;
  }
  return false;
}

base::Status World::UseUplink(int n) {
  // Needed here because RouteVia() checks the range only when it has to read the interface metric;
  // with a fixed priority it would go on.
  if (n < 0 || n >= Uplinks()) return base::Failf("world: no uplink {}", n);
  return RouteVia(n, "replace");
}

}  // namespace edgeworld
