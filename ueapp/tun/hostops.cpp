#include "ueapp/tun/hostops.h"

#include <sys/socket.h>

#include "ueapp/common/acl.h"
#include "platform/netif/netif.h"

namespace tun {

namespace netif = platform::netif;

std::string CommandText(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

namespace {

// "02-50-F3-5D-2B-01" (or with ":") into bytes.
std::optional<std::vector<uint8_t>> ParseMac(const std::string& text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (i + 2 > text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = hex(text[i]), b = hex(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(a * 16 + b));
    i += 2;
    if (i < text.size()) {
      if (text[i] != '-' && text[i] != ':') return std::nullopt;
      if (++i == text.size()) return std::nullopt;
    }
  }
  if (out.size() != 6) return std::nullopt;
  return out;
}

}  // namespace

base::Status NetshAddNeighbors(uint32_t index, const std::string& address, const std::string& mac) {
  auto addr = netif::IpAddress::Parse(address);
  auto lladdr = ParseMac(mac);
  if (!addr) return base::Failf("netsh: [{}] is not an IP address", address);
  if (!lladdr) return base::Failf("netsh: [{}] is not a link-layer address", mac);
  netif::Interface itf;
  if (netif::GetInterface(index, AF_UNSPEC, &itf) != netif::kOk) {
    return base::Failf("netsh: the interface with index {} was not found", index);
  }
  if (itf.physical_address.empty()) {
    return base::Failf("netsh: the interface {} ({}) has no link-layer address", index, itf.name);
  }
  uint32_t rc = netif::AddNeighbor(index, *addr, *lladdr);
  if (rc != netif::kOk) return base::Failf("netsh: the neighbor entry could not be added: error {}", rc);
  return base::Ok();
}

std::string RouteDeleteText(const RouteDelete& r) {
  std::vector<std::string> args = {"route", "delete", r.dest};
  if (r.mask) {
    args.push_back("mask");
    args.push_back(*r.mask);
  }
  if (r.index) {
    args.push_back("if");
    args.push_back(std::to_string(*r.index));
  }
  return CommandText(args);
}

base::Status RunRouteDelete(const RouteDelete& r) {
  std::optional<common::IPNet> dest;
  bool any_prefix = false;
  if (r.dest.find('/') != std::string::npos) {
    auto n = common::ParseCIDR(r.dest);
    if (n) dest = *n;
  } else if (auto a = common::ParseIP(r.dest)) {
    dest = *a;
    any_prefix = !r.mask;
  }
  if (!dest || dest->family != 4) return base::Failf("route: bad destination {}", r.dest);
  if (r.mask) {
    auto m = common::ParseIP(*r.mask);
    if (!m || m->family != 4) return base::Failf("route: bad mask {}", *r.mask);
    uint32_t v = uint32_t{m->bytes[0]} << 24 | uint32_t{m->bytes[1]} << 16 | uint32_t{m->bytes[2]} << 8 | m->bytes[3];
    int bits = __builtin_popcount(v);
    if (v != (bits ? ~uint32_t{0} << (32 - bits) : 0)) return base::Failf("route: bad mask {}", *r.mask);
    dest->bits = bits;
  }
  std::vector<netif::Route> routes;
  if (uint32_t rc = netif::ListRoutes(AF_INET, &routes)) return base::Failf("route: the route table could not be read: {}", rc);
  int deleted = 0;
  for (const auto& rt : routes) {
    common::IPNet have;
    have.family = 4;
    std::memcpy(have.bytes, rt.destination.bytes.data(), 4);
    if (std::memcmp(have.bytes, dest->bytes, 4) != 0) continue;
    if (!any_prefix && rt.prefix != dest->bits) continue;
    if (r.index && rt.index != *r.index) continue;
    if (r.onlink_only && !rt.next_hop.IsUnspecified() && rt.next_hop.family == AF_INET) continue;
    if (rt.kernel_protocol != netif::kServiceRouteProtocol) continue;  // only the service's own routes
    if (netif::DeleteRoute(rt) == netif::kOk) deleted++;
  }
  if (deleted == 0) return base::Failf("The route deletion failed: Element not found.");
  return base::Ok();
}

}  // namespace tun

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "platform/registry.h"

namespace tun {

namespace {
std::atomic<bool> g_listing{true};
const char* kListingMissing = "powershell: not found";
}  // namespace

base::Status RunRouteAdd(const std::string& dest, const std::string& gateway, uint32_t index) {
  auto d = netif::IpAddress::Parse(dest, AF_INET);
  auto g = netif::IpAddress::Parse(gateway, AF_INET);
  if (!d) return base::Failf("route: bad destination {}", dest);
  if (!g) return base::Failf("route: bad gateway {}", gateway);
  netif::Route r;
  r.destination = *d;
  r.prefix = 32;
  r.next_hop = *g;
  r.index = index;
  r.kernel_protocol = netif::kServiceRouteProtocol;
  uint32_t rc = netif::CreateRoute(r);
  if (rc == netif::kErrObjectExists) return base::Failf("The route addition failed: The object already exists.");
  if (rc != netif::kOk) return base::Failf("The route addition failed: error {}", rc);
  return base::Ok();
}

base::Status RunRouteDeleteVia(const std::string& dest, const std::string& gateway, uint32_t index) {
  auto d = netif::IpAddress::Parse(dest, AF_INET);
  auto g = netif::IpAddress::Parse(gateway, AF_INET);
  if (!d || !g) return base::Failf("route: bad destination {}", dest);
  netif::Route r;
  r.destination = *d;
  r.prefix = 32;
  r.next_hop = *g;
  r.index = index;
  r.kernel_protocol = netif::kServiceRouteProtocol;
  if (netif::DeleteRoute(r) != netif::kOk) return base::Failf("The route deletion failed: Element not found.");
  return base::Ok();
}

void SetListingAvailable(bool on) { g_listing = on; }
bool IsListingUnavailable(const base::Error& e) { return e && e.Text() == kListingMissing; }

base::Status MarkPhysical(uint32_t index, bool physical) {
  return platform::registry::SetDword(netif::InterfaceKey(netif::AdapterName(index)), "PhysicalAdapter",
                                      physical ? 1 : 0);
}

base::Result<std::string> GetNetAdapterPhysical() {
  if (!g_listing) return base::Fail(base::Error::New(kListingMissing));
  std::vector<netif::Interface> list;
  if (netif::ListInterfaces(AF_UNSPEC, &list) != netif::kOk) return base::Failf("Get-NetAdapter: the adapters could not be read");
  std::string out = "\r\nifIndex Status\r\n------- ------\r\n";
  for (const auto& itf : list) {
    std::error_code ec;
    bool physical = std::filesystem::exists("/sys/class/net/" + itf.name + "/device", ec) ||
                    platform::registry::GetDword(netif::InterfaceKey(itf.adapter_name), "PhysicalAdapter").value_or(0) == 1;
    if (!physical || itf.loopback) continue;
    const char* status = itf.oper == netif::OperStatus::Up ? "Up" : "Disconnected";
    out += fmt::format("{:>7} {}\r\n", itf.index, status);
  }
  out += "\r\n\r\n";
  return out;
}

}  // namespace tun
