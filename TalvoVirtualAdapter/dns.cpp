// DNS servers of adapters in the registry, with a backup for restoring, and MTU.
#include <sys/socket.h>

#include "TalvoVirtualAdapter/internal.h"
#include "platform/netstate/netstate.h"
#include "platform/registry.h"

namespace netif = platform::netif;
namespace reg = platform::registry;

namespace talvo {
namespace {

constexpr const char* kNameServer = "NameServer";
constexpr const char* kBackup = "NameServerTalBk";

uint32_t CodeOf(const base::Error& e) { return e.Is(reg::ErrNotFound) ? 2 : 5; }

// Sets the servers with a backup of what was there, or restores the backup.
// A set while a backup exists keeps that backup: it holds the setting from
// before the first set, which a restore must bring back.
uint32_t UpdateRegistryHelper(const std::string& key, const std::string& dns, uint32_t set) {
  if (!reg::KeyExists(key)) {
    Log("RegOpenKeyEx: Failed: %ld\n", 2l);
    return 1;
  }
  if (set) {
    Log("Call for Set DNS!!! Dns = [%s]\n", dns.c_str());
    auto old = reg::GetString(key, kNameServer);
    if (!old) {
      Log("REG_KEY RegGetValueA: Failed: %ld\n", static_cast<long>(CodeOf(old.error())));
      return 1;
    }
    bool have_backup = reg::GetString(key, kBackup).has_value();
    if (auto st = reg::SetString(key, kNameServer, dns); !st) {
      Log("REG_KEY RegSetValueEx: Failed: %ld\n", static_cast<long>(CodeOf(st.error())));
      return 1;
    }
    if (!have_backup) {
      if (auto st = reg::SetString(key, kBackup, *old); !st) {
        Log("REG_KEY_BK RegSetValueEx: Failed: %ld\n", static_cast<long>(CodeOf(st.error())));
        return 1;
      }
    }
    return 0;
  }
  Log("Call for UnSet DNS!!! Dns = [%s]\n", dns.c_str());
  auto saved = reg::GetString(key, kBackup);
  if (!saved) {
    Log("REG_KEY_BK is not present: %ld\n", static_cast<long>(CodeOf(saved.error())));
    return 2;
  }
  if (auto st = reg::SetString(key, kNameServer, *saved); !st) {
    Log("REG_KEY RegSetValueEx: Failed: %ld\n", static_cast<long>(CodeOf(st.error())));
    return 1;
  }
  if (auto st = reg::DeleteValue(key, kBackup); !st)
    Log("REG_KEY_BK RegDeleteValueA: Failed: %ld\n", static_cast<long>(CodeOf(st.error())));
  return 0;
}

uint32_t NotifyDnsChange(const std::string& adapter_name) {
  if (adapter_name.size() >= 256) {
    Log("MultiByteToWideChar Failed: %lu\n", 122ul);
    return 1;
  }
  if (platform::netstate::NotifyDnsChange(adapter_name) != 0) return 1;
  uint32_t rc = platform::netstate::FlushResolverCache();
  if (rc != 0) {
    Log("FlushDns Failed: %lu: %ld\n", static_cast<unsigned long>(rc), 0l);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t UpdateDnsUsingIndex(const char* dns, uint32_t index) {
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) return rc;
  std::string text = dns ? dns : "";
  uint32_t set = text.empty() ? 0 : 1;
  Log("Received index %d ", static_cast<int>(index));
  for (const auto& itf : list) {
    if (itf.index != index) continue;
    Log("Adapter: %s, index =%d , Received Index = %d\n", itf.description.substr(0, 255).c_str(),
        static_cast<int>(itf.index), static_cast<int>(index));
    std::string key = netif::InterfaceKey(itf.adapter_name.substr(0, 255));
    Log("REG_SUBKEY => %s\n", key.c_str());
    uint32_t rc = UpdateRegistryHelper(key, text, set);
    if (rc == 2) return 0;
    if (rc == 0) return NotifyDnsChange(itf.adapter_name) == 0 ? 0 : 1;
    Log("UpdateRegistryHelper: Failed\n");
    return 1;
  }
  return 0;
}

TALVO_API uint32_t UpdateDnsForAdapterUsingIndex(const char* dns) {
  std::vector<netif::Interface> list;
  if (uint32_t rc = GetAdapterAddressList(&list)) return rc;
  std::string text = dns ? dns : "";
  uint32_t set = text.empty() ? 0 : 1;
  for (const auto& itf : list) {
    UpdateRegistryHelper(netif::InterfaceKey(itf.adapter_name), text, set);
    NotifyDnsChange(itf.adapter_name);
  }
  return 0;
}

TALVO_API uint32_t UpdateDnsForAdapter(const char* description, const char* dns) {
  char guid[256] = {};
  if (GetTalvoAdapterGUID(description, 0, guid, sizeof guid) != 0) {
    Log("GetTalvoAdapterIndex: Failed\n");
    return 1;
  }
  std::string key = netif::InterfaceKey(guid);
  if (!reg::KeyExists(key)) {
    Log("UpdateRegistryHelper: Failed\n");
    return 1;
  }
  if (auto st = reg::SetString(key, kNameServer, dns ? dns : ""); !st) {
    Log("RegSetValueEx: Failed: %ld\n", static_cast<long>(CodeOf(st.error())));
    Log("UpdateRegistryHelper: Failed\n");
    return 1;
  }
  if (NotifyDnsChange(guid) != 0) {
    Log("NotifyDnsChange: Failed\n");
    return 1;
  }
  return 0;
}

TALVO_API uint32_t UpdateMtuForAdpater(const char* description, uint32_t mtu) {
  uint32_t index = 0;
  if (GetTalvoAdapterIndex(description, &index) != 0) {
    Log("GetTalvoAdapterIndex: Failed\n");
    return 1;
  }
  netif::Interface itf;
  uint32_t rc = netif::GetInterface(index, AF_INET, &itf);
  if (rc != 0) {
    Log("GetIpInterfaceEntry: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  rc = netif::SetMtu(index, mtu);
  if (rc != 0) {
    Log("SetIpInterfaceEntry: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  return 0;
}

}  // extern "C"
