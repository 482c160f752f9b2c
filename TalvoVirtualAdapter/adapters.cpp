// Adapter lists, lookups and the exports on one adapter's IPv4 address.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "TalvoVirtualAdapter/internal.h"

namespace netif = platform::netif;

namespace talvo {

uint32_t GetAdapterAddressList(std::vector<netif::Interface>* out) {
  uint32_t rc = netif::ListInterfaces(AF_INET, out);
  if (rc != 0) {
    Log("GetAdapterAddresses: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  return 0;
}

uint32_t GetAdapterInfoList(std::vector<netif::Interface>* out) {
  uint32_t rc = netif::ListInterfaces(AF_INET, out);
  if (rc != 0) {
    Log("GetAdapterInfo: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  return 0;
}

uint32_t ConvertChToWch(const char* text, std::string* out) {
  // Texts are UTF-8 on this platform; the wide form holds at most 260 characters.
  size_t n = text ? std::strlen(text) : 0;
  if (!text || n >= 260) {
    Log("MultibyteToWideChar: Failed: %lu\n", 122ul);
    return 1;
  }
  *out = text;
  return 0;
}

void CopyText(char* dst, size_t size, const std::string& text) {
  if (!dst || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

bool RouteAddress(const char* who, const char* text, int family, netif::IpAddress* out) {
  constexpr std::size_t kMaxText = 64;  // an IPv6 text is at most 45 characters
  if (text == nullptr || ::strnlen(text, kMaxText) >= kMaxText) {
    Log("%s: Invalid Arguments: %s\n", who, text ? "address text too long" : "(null)");
    return false;
  }
  // A prefix written after the address ("::/0", as the service names the
  // IPv6 default route) is allowed; the prefix length comes separately.
  std::string_view t(text);
  if (auto slash = t.find('/'); slash != std::string_view::npos) {
    std::string_view bits = t.substr(slash + 1);
    unsigned n = 0;
    bool ok = !bits.empty() && bits.size() <= 3;
    for (char c : bits) {
      ok = ok && c >= '0' && c <= '9';
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || n > (family == AF_INET ? 32u : 128u)) {
      Log("%s: Invalid Arguments: %s\n", who, text);
      return false;
    }
    t = t.substr(0, slash);
  }
  auto a = netif::IpAddress::Parse(std::string(t), family);
  if (!a || a->family != family) {
    Log("%s: Invalid Arguments: %s\n", who, text);
    return false;
  }
  *out = *a;
  return true;
}

uint32_t GetTalvoAdapterGUID(const char* description, uint32_t index, char* out, uint32_t size) {
  std::string wide;
  if (description && ConvertChToWch(description, &wide)) return 1;
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) return rc;
  for (auto& itf : list) {
    bool match = description ? itf.description.find(wide) != std::string::npos : itf.index == index;
    if (match) {
      CopyText(out, size, itf.adapter_name);
      return 0;
    }
  }
  Log("Adapter: %s : Not Found\n", description ? description : "(null)");
  return 5;
}

uint32_t GetDataAdapterGuid(std::string* guid) {
  std::string wide;
  if (ConvertChToWch("TalvoVirtualAdapter-2", &wide)) return 1;
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) return rc;
  for (auto& itf : list) {
    if (itf.description.find(wide) != std::string::npos) {
      *guid = itf.adapter_name;
      return 0;
    }
  }
  Log("Adapter: %s : Not Found\n", "TalvoVirtualAdapter-2");
  return 5;
}

namespace {

uint32_t MaskOf(uint32_t value) {
  switch (value) {
    case 8: return htonl(0xFF000000u);
    case 16: return htonl(0xFFFF0000u);
    case 24: return htonl(0xFFFFFF00u);
    case 32: return 0xFFFFFFFFu;
    default: return value;
  }
}

uint32_t MaskNumberOfText(const char* mask) {
  std::string m(mask);
  if (m == "255.0.0.0") return 8;
  if (m == "255.255.0.0") return 16;
  if (m == "255.255.255.0") return 24;
  if (m == "255.255.255.255") return 32;
  in_addr a{};
  inet_pton(AF_INET, mask, &a);
  return a.s_addr;
}

// Prefix length of a contiguous mask in network byte order; -1 otherwise.
int PrefixOfMask(uint32_t mask) {
  uint32_t h = ntohl(mask);
  int p = __builtin_popcount(h);
  uint32_t expect = p == 0 ? 0 : ~0u << (32 - p);
  return h == expect ? p : -1;
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t GetTalvoAdapterIndex(const char* description, uint32_t* index) {
  if (index) *index = 0;
  std::string wide;
  if (ConvertChToWch(description, &wide)) return 1;
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) return rc;
  for (auto& itf : list) {
    if (itf.description == wide) {
      if (index) *index = itf.index;
      return 0;
    }
  }
  Log("Adapter: %s : Not Found\n", description);
  return 5;
}

TALVO_API uint32_t AddIpToAdapter(uint32_t address, uint32_t mask, const char* description, uint32_t* context) {
  if (address == 0 || mask == 0 || description == nullptr) {
    Log("VerifyArguments: Failed\n Entered arguments: IpAddress: %d IpMask: %d AdapterName: %s\n",
        static_cast<int>(address), static_cast<int>(mask), description ? description : "(null)");
    return 4;
  }
  Log("ms %d\n", static_cast<int>(mask));
  NotifyNetworkStatus();
  uint32_t m = MaskOf(mask);
  uint32_t index = 0;
  uint32_t rc = GetTalvoAdapterIndex(description, &index);
  if (rc != 0) {
    Log("AddIpToAdapter: GetTalvoAdapterIndex: Failed\n");
    return rc;
  }
  int prefix = PrefixOfMask(m);
  uint32_t ctx = 0;
  rc = prefix < 0 ? netif::kErrInvalidParameter
                  : netif::AddAddress(index, netif::IpAddress::V4(address), static_cast<uint8_t>(prefix), &ctx);
  if (rc != 0) {
    Log("AddIPAddress: Failed: %d\n", static_cast<int>(rc));
    return rc;
  }
  if (context) *context = ctx;
  return 0;
}

TALVO_API uint32_t AddIpToAdapterWrapper(const char* address, const char* mask, const char* description,
                                         uint32_t* context) {
  if (!address || !mask || !description || !context) return 4;
  uint32_t m = MaskNumberOfText(mask);
  in_addr a{};
  inet_pton(AF_INET, address, &a);
  return AddIpToAdapter(a.s_addr, m, description, context);
}

TALVO_API uint32_t RemoveIPFromAdapter(uint32_t context) {
  uint32_t rc = netif::DeleteAddressByContext(context);
  if (rc != 0) {
    Log("DeleteIPAddress: Failed: %d\n", static_cast<int>(rc));
    return 1;
  }
  return 0;
}

TALVO_API uint32_t GetTalvoDataAdapterIp(const char* description, char* address) {
  uint32_t index = 0;
  if (GetTalvoAdapterIndex(description, &index) != 0) {
    Log("GetTalvoDataAdapterIp:GetTalvoAdapterIndex: Failed\n");
    return 1;
  }
  std::string wide;
  if (ConvertChToWch(description, &wide)) return 1;
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) return rc;
  Log("GetTalvoDataAdapterIp: \n");
  for (auto& itf : list) {
    if (itf.index != index) continue;
    if (itf.unicast.empty()) {
      Log("GetTalvoDataAdapterIp: Adapter: %s : No IPv4 address\n", description);
      return 1;
    }
    const auto& u = itf.unicast.front().address;
    Log("GetTalvoDataAdapterIp %s <--> %s, Family = %s\n", itf.description.c_str(), wide.c_str(),
        u.family == AF_INET ? "IPv4" : "IPv6");
    char text[256] = {};
    CopyText(text, sizeof text, u.ToString());
    if (address) CopyText(address, 256, text);
    Log("GetTalvoDataAdapterIp Address is [%s]\n", text);
    return 0;
  }
  Log("GetTalvoDataAdapterIp:Adapter: %s : Not Found\n", description);
  return 5;
}

TALVO_API uint32_t GetAdapterFriendlyName(uint32_t index, char* name, uint32_t size) {
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) return rc;
  if (list.empty()) return 1;
  for (auto& itf : list) {
    if (itf.index != index) continue;
    std::string ansi = itf.name.substr(0, 255);
    if (size > 0 && name) CopyText(name, size, ansi);
    return 0;
  }
  return 1;
}

TALVO_API uint32_t IsWindowsUserAdmin(void) {
  if (geteuid() == 0) {
    Log("User is Admin\n");
    return 0;
  }
  Log("User is not Admin\n");
  return 1;
}

}  // extern "C"
