/*
 * Renders the host's physical network adapters as a text table, for a caller that parses rows
 * instead of querying interfaces. MarkPhysical writes a registry value that the listing reads
 * back, so an interface without a bus device can still appear. One process-wide atomic switch
 * makes the listing fail with a fixed text, and IsListingUnavailable recognises that failure by
 * comparing the same text.
 */
#include "ueapp/tun/hostops.h"

#include <sys/socket.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "platform/netif/netif.h"
#include "platform/registry.h"

namespace tun {

namespace netif = platform::netif;

namespace {
std::atomic<bool> g_listing{true};
const char* kListingMissing = "powershell: not found";
}  // namespace

void SetListingAvailable(bool on) { g_listing = on; }
bool IsListingUnavailable(const base::Error& e) { return e && e.Text() == kListingMissing; }

base::Status MarkPhysical(uint32_t index, bool physical) {
  return platform::registry::SetDword(netif::InterfaceKey(netif::AdapterName(index)), "PhysicalAdapter",
                                      physical ? 1 : 0);
}

base::Result<std::string> GetNetAdapterPhysical() {
  if (!g_listing) return base::Fail(base::Error::New(kListingMissing));
  std::vector<netif::Interface> list;
  if (netif::ListInterfaces(AF_UNSPEC, &list) != netif::kOk)
    return base::Failf("Get-NetAdapter: the adapters could not be read");
  std::string out = "\r\nifIndex Status\r\n------- ------\r\n";
  for (const auto& itf : list) {
    std::error_code ec;
    // Both tests fall back to "not physical": exists reports trouble through ec instead of
    // throwing, and a missing registry value reads as 0.
    bool physical =
        std::filesystem::exists("/sys/class/net/" + itf.name + "/device", ec) ||
        platform::registry::GetDword(netif::InterfaceKey(itf.adapter_name), "PhysicalAdapter").value_or(0) == 1;
    if (!physical || itf.loopback) continue;
    const char* status = itf.oper == netif::OperStatus::Up ? "Up" : "Disconnected";
    out += fmt::format("{:>7} {}\r\n", itf.index, status);
  }
  out += "\r\n\r\n";
  return out;
}

}  // namespace tun
