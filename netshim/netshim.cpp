// The adapter operations of netshim over the platform layer.
#include "netshim/netshim.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netif/netif.h"
#include "platform/netstate/netstate.h"
#include "platform/registry.h"
#include "platform/vadapter/vadapter.h"

namespace netif = platform::netif;
namespace netstate = platform::netstate;

namespace netshim {
namespace {

constexpr const char* kControl = "TalvoVirtualAdapter-1";
constexpr const char* kData = "TalvoVirtualAdapter-2";
// Kernel names of the adapters WinInstall makes.
constexpr const char* kControlIfname = "talvo1";
constexpr const char* kDataIfname = "talvo2";

// The interface whose description is `description`.
bool Find(const char* description, netif::Interface* out) {
  std::vector<netif::Interface> list;
  if (netif::ListInterfaces(AF_INET, &list) != netif::kOk) return false;
  for (auto& itf : list) {
    if (itf.description == description) {
      *out = std::move(itf);
      return true;
    }
  }
  return false;
}

// Prefix length of a dotted mask; -1 unless it is contiguous IPv4.
int PrefixOfMask(const char* mask) {
  in_addr a{};
  if (::inet_pton(AF_INET, mask, &a) != 1) return -1;
  uint32_t m = ntohl(a.s_addr);
  int bits = __builtin_popcount(m);
  uint32_t want = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return m == want ? bits : -1;
}

int32_t SetMtu(const char* description, uint32_t mtu) {
  netif::Interface itf;
  if (!Find(description, &itf)) return NETSHIM_NOT_FOUND;
  return netif::SetMtu(itf.index, mtu) == netif::kOk ? NETSHIM_OK : NETSHIM_FAILURE;
}

int32_t Index(const char* description, uint32_t* index) {
  if (!index) return NETSHIM_INVALID_ARGS;
  netif::Interface itf;
  if (!Find(description, &itf)) return NETSHIM_NOT_FOUND;
  *index = itf.index;
  return NETSHIM_OK;
}

// A DNS text: one address, or two joined by ","; empty unsets.
bool ValidDns(std::string_view dns) {
  if (dns.empty()) return true;
  auto comma = dns.find(',');
  std::vector<std::string_view> parts;
  if (comma == std::string_view::npos) {
    parts = {dns};
  } else {
    parts = {dns.substr(0, comma), dns.substr(comma + 1)};
  }
  for (auto p : parts) {
    if (!netif::IpAddress::Parse(p)) return false;
  }
  return true;
}

// Status of a connection as the network class gives it.
int32_t Status(uint32_t index) {
  std::vector<netstate::Connection> list;
  if (netstate::ListConnections(&list) != 0) return 9;
  for (auto& c : list) {
    if (c.index != index) continue;
    switch (c.network_class & 0xFF) {
      case netstate::kIdentifying: return 7;
      case netstate::kIdentified: return 8;
      default: return 9;
    }
  }
  return 9;  // no network connection on that interface
}

std::mutex g_dns_mu;  // one registry update and resolver rewrite at a time

}  // namespace
}  // namespace netshim

using namespace netshim;

extern "C" {

NETSHIM_API int32_t WinAddIpToAdapter(const char* address, const char* mask, uint32_t* context) {
  if (!address || !mask || !context) return NETSHIM_INVALID_ARGS;
  auto addr = netif::IpAddress::Parse(address, AF_INET);
  int prefix = PrefixOfMask(mask);
  if (!addr || prefix < 0) return NETSHIM_INVALID_ARGS;
  netif::Interface itf;
  if (!Find(kData, &itf)) return NETSHIM_NOT_FOUND;
  uint32_t ctx = 0;
  uint32_t rc = netif::AddAddress(itf.index, *addr, static_cast<uint8_t>(prefix), &ctx);
  if (rc == netif::kErrObjectExists) {
    // Already there (left by a run that ended without its teardown): taken
    // over, so that its removal goes by the context given now.
    (void)netif::DeleteAddress(itf.index, *addr, static_cast<uint8_t>(prefix));
    rc = netif::AddAddress(itf.index, *addr, static_cast<uint8_t>(prefix), &ctx);
  }
  if (rc != netif::kOk) return NETSHIM_FAILURE;
  *context = ctx;
  return NETSHIM_OK;
}

NETSHIM_API int32_t WinRemoveIPFromAdapter(uint32_t context) {
  uint32_t rc = netif::DeleteAddressByContext(context);
  if (rc == netif::kErrNotFound) return NETSHIM_NOT_FOUND;
  return rc == netif::kOk ? NETSHIM_OK : NETSHIM_FAILURE;
}

NETSHIM_API int32_t WinSetMtuForControlAdapter(uint32_t mtu) { return SetMtu(kControl, mtu); }
NETSHIM_API int32_t WinSetMtuForDataAdapter(uint32_t mtu) { return SetMtu(kData, mtu); }
NETSHIM_API int32_t WinGetTalvoAdapterIndex(uint32_t* index) { return Index(kData, index); }
NETSHIM_API int32_t WinGetControlTalvoAdapterIndex(uint32_t* index) { return Index(kControl, index); }

NETSHIM_API int32_t WinSetInterfaceMetric(uint32_t index, uint32_t metric) {
  uint32_t rc = netif::SetInterfaceMetric(AF_INET, index, metric);
  if (rc == netif::kErrNotFound) return NETSHIM_NOT_FOUND;
  return rc == netif::kOk ? NETSHIM_OK : NETSHIM_FAILURE;
}

NETSHIM_API int32_t WinUpdateDnsForAdapter(const char* adapter, const char* dns) {
  if (!adapter || !dns || !ValidDns(dns)) return NETSHIM_INVALID_ARGS;
  netif::Interface itf;
  bool found = false;
  if (*adapter == '\0') {
    found = Find(kData, &itf);
  } else if (std::strcmp(adapter, kData) == 0 || std::strcmp(adapter, kControl) == 0) {
    found = Find(adapter, &itf);
  } else {
    return NETSHIM_INVALID_ARGS;
  }
  if (!found) return NETSHIM_NOT_FOUND;
  std::lock_guard l(g_dns_mu);
  if (!platform::registry::SetString(netif::InterfaceKey(itf.adapter_name), "NameServer", dns)) {
    return NETSHIM_FAILURE;
  }
  return netstate::NotifyDnsChange(itf.adapter_name) == 0 ? NETSHIM_OK : NETSHIM_FAILURE;
}

NETSHIM_API int32_t WinCheckNetworkAdapterStatus(uint32_t index) { return Status(index); }
NETSHIM_API int32_t WinGetNetworkAdapterStatusFromIndex(uint32_t index) { return Status(index); }

NETSHIM_API int32_t WinInstall(uint32_t flags) {
  (void)flags;
  namespace vad = platform::vadapter;
  if (vad::CreateAdapter(kControlIfname, kControl) != vad::kOk) return NETSHIM_FAILURE;
  if (vad::CreateAdapter(kDataIfname, kData) != vad::kOk) {
    vad::DeleteAdapter(kControlIfname);
    return NETSHIM_FAILURE;
  }
  return NETSHIM_OK;
}

NETSHIM_API int32_t WinUnInstall(void) {
  namespace vad = platform::vadapter;
  uint32_t a = vad::DeleteAdapter(kControlIfname);
  uint32_t b = vad::DeleteAdapter(kDataIfname);
  return a == vad::kOk && b == vad::kOk ? NETSHIM_OK : NETSHIM_FAILURE;
}

}  // extern "C"
