#include "platform/netstate/netstate.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/netif/netif.h"
#include "platform/registry.h"

namespace platform::netstate {

namespace {

constexpr const char* kProfilesKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\";

std::string ConnectionId(uint32_t index) { return fmt::format("{{0C0EC7ED-7A1B-4D5C-8E6F-{:012X}}}", index); }

bool HasUsableAddress(const netif::Interface& itf) {
  for (auto& u : itf.unicast) {
    if (u.address.family == AF_INET) return true;
    if (u.address.family == AF_INET6 && !(u.address.bytes[0] == 0xfe && (u.address.bytes[1] & 0xc0) == 0x80))
      return true;
  }
  return false;
}

bool HasFamily(const netif::Interface& itf, int family) {
  for (auto& u : itf.unicast)
    if (u.address.family == family) return true;
  return false;
}

}  // namespace

uint32_t ListConnections(std::vector<Connection>* out) {
  out->clear();
  std::vector<netif::Interface> itfs;
  if (uint32_t rc = netif::ListInterfaces(AF_UNSPEC, &itfs)) return rc;
  std::vector<netif::Route> v4, v6;
  if (uint32_t rc = netif::ListRoutes(AF_INET, &v4)) return rc;
  if (uint32_t rc = netif::ListRoutes(AF_INET6, &v6)) return rc;
  auto has_default = [](const std::vector<netif::Route>& routes, uint32_t index) {
    for (auto& r : routes)
      if (r.prefix == 0 && r.index == index) return true;
    return false;
  };
  for (auto& itf : itfs) {
    if (itf.loopback || itf.oper != netif::OperStatus::Up || !HasUsableAddress(itf)) continue;
    Connection c;
    c.index = itf.index;
    c.adapter_id = itf.adapter_name;
    c.connection_id = ConnectionId(itf.index);
    bool in4 = HasFamily(itf, AF_INET) && has_default(v4, itf.index);
    bool in6 = HasFamily(itf, AF_INET6) && has_default(v6, itf.index);
    if (HasFamily(itf, AF_INET)) c.connectivity |= in4 ? kIPv4Internet : kIPv4Subnet;
    if (HasFamily(itf, AF_INET6)) c.connectivity |= in6 ? kIPv6Internet : kIPv6Subnet;
    c.internet = in4 || in6;
    std::string key = kProfilesKey + c.connection_id;
    bool identifying = registry::GetDword(key, "Identifying").value_or(0) != 0;
    c.network_class = identifying ? kIdentifying : (c.internet ? kIdentified : kUnidentified);
    auto name = registry::GetString(key, "ProfileName");
    c.name = name ? *name : (c.internet ? "Network" : "Unidentified network");
    auto desc = registry::GetString(key, "Description");
    c.description = desc ? *desc : c.name;
    out->push_back(std::move(c));
  }
  return 0;
}

uint32_t IsConnected(bool* connected) {
  std::vector<Connection> cs;
  if (uint32_t rc = ListConnections(&cs)) return rc;
  *connected = false;
  for (auto& c : cs)
    if (c.connectivity != 0) *connected = true;
  return 0;
}

uint32_t SetNetworkName(const std::string& connection_id, const std::string& name) {
  return registry::SetString(kProfilesKey + connection_id, "ProfileName", name) ? 0 : netif::kErrAccessDenied;
}

uint32_t SetNetworkDescription(const std::string& connection_id, const std::string& description) {
  return registry::SetString(kProfilesKey + connection_id, "Description", description) ? 0 : netif::kErrAccessDenied;
}

// Kept in the network's profile, so every copy of this layer in the process
// (the service and the libraries it loads) sees the same state.
void SetIdentifying(uint32_t index, bool identifying) {
  std::string key = kProfilesKey + ConnectionId(index);
  if (identifying) {
    (void)registry::SetDword(key, "Identifying", 1);
  } else if (registry::GetDword(key, "Identifying")) {
    (void)registry::DeleteValue(key, "Identifying");
  }
}

// ---- connectivity events ----

namespace {

class ConnSub;
std::mutex g_subs_mu;
std::set<ConnSub*> g_subs;

class ConnSub : public Subscription {
 public:
  explicit ConnSub(std::function<void(const std::string&, uint32_t)> fn) : fn_(std::move(fn)) {
    std::vector<Connection> cs;
    ListConnections(&cs);
    for (auto& c : cs) last_[c.connection_id] = c.connectivity;
  }
  ~ConnSub() override {
    {
      std::lock_guard l(g_subs_mu);
      g_subs.erase(this);
    }
    watch_.reset();               // waits for a running kernel event
    std::lock_guard l(call_mu_);  // and for a running injected one
  }
  void Start() {
    netif::Subscribe(
        netif::kLinks | netif::kAddresses | netif::kIPv4Routes | netif::kIPv6Routes,
        [this](const netif::Event&) { Recompute(); }, &watch_);
    std::lock_guard l(g_subs_mu);
    g_subs.insert(this);
  }
  void Deliver(const std::string& id, uint32_t value) {
    std::lock_guard l(call_mu_);
    fn_(id, value);
  }

 private:
  void Recompute() {
    std::vector<Connection> cs;
    if (ListConnections(&cs)) return;
    std::map<std::string, uint32_t> now;
    for (auto& c : cs) now[c.connection_id] = c.connectivity;
    std::vector<std::pair<std::string, uint32_t>> changes;
    for (auto& [id, v] : now) {
      auto it = last_.find(id);
      if (it == last_.end() || it->second != v) changes.emplace_back(id, v);
    }
    for (auto& [id, v] : last_)
      if (!now.count(id) && v != 0) changes.emplace_back(id, 0);
    last_ = std::move(now);
    for (auto& [id, v] : changes) Deliver(id, v);
  }

  std::function<void(const std::string&, uint32_t)> fn_;
  std::map<std::string, uint32_t> last_;
  std::unique_ptr<netif::Subscription> watch_;
  std::mutex call_mu_;
};

}  // namespace

uint32_t SubscribeConnectivity(std::function<void(const std::string&, uint32_t)> fn,
                               std::unique_ptr<Subscription>* out) {
  auto s = std::make_unique<ConnSub>(std::move(fn));
  s->Start();
  *out = std::move(s);
  return 0;
}

void InjectConnectivityChange(const std::string& connection_id, uint32_t connectivity) {
  std::lock_guard l(g_subs_mu);
  std::vector<std::thread> threads;
  for (ConnSub* s : g_subs)
    threads.emplace_back([s, connection_id, connectivity] { s->Deliver(connection_id, connectivity); });
  for (auto& t : threads) t.join();
}

// ---- power ----

namespace {
std::mutex g_power_mu;
std::map<uint64_t, std::function<void(uint32_t)>> g_power;
uint64_t g_next_power = 1;
}  // namespace

uint32_t RegisterSuspendResume(std::function<void(uint32_t)> fn, uint64_t* handle) {
  if (!fn || !handle) return netif::kErrInvalidParameter;
  std::lock_guard l(g_power_mu);
  *handle = g_next_power++;
  g_power[*handle] = std::move(fn);
  return 0;
}

uint32_t UnregisterSuspendResume(uint64_t handle) {
  std::lock_guard l(g_power_mu);  // a delivery in progress holds it: none runs after this returns
  return g_power.erase(handle) ? 0 : netif::kErrNotFound;
}

void InjectPowerEvent(uint32_t type) {
  std::lock_guard l(g_power_mu);
  std::vector<std::thread> threads;
  for (auto& [h, fn] : g_power) threads.emplace_back([&fn = fn, type] { fn(type); });
  for (auto& t : threads) t.join();
}

// ---- DNS ----

uint32_t NotifyDnsChange(const std::string& adapter_name) {
  (void)adapter_name;
  const char* path = std::getenv("CORVANTA_RESOLV_CONF");
  if (!path || !*path) return 0;
  std::vector<netif::Interface> itfs;
  if (uint32_t rc = netif::ListInterfaces(AF_INET, &itfs)) return rc;
  std::vector<std::string> servers;
  for (auto& itf : itfs) {
    auto v = registry::GetString(netif::InterfaceKey(itf.adapter_name), "NameServer");
    if (!v) continue;
    std::string text = *v;
    for (char& c : text)
      if (c == ',' || c == ';') c = ' ';
    std::istringstream in(text);
    std::string s;
    while (in >> s) {
      if (!netif::IpAddress::Parse(s)) continue;  // only addresses reach the resolver file
      if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
    }
  }
  // The backup keeps exactly what was there: a copy of a regular file, or the
  // link itself when the resolver file is a symbolic link (as it often is, to
  // a file a resolver manager keeps), so restoring puts the link back and the
  // manager's later changes reach the system again.
  std::string backup = std::string(path) + ".talbk";
  namespace fs = std::filesystem;
  std::error_code ec;
  bool have_backup = fs::symlink_status(backup, ec).type() != fs::file_type::not_found;
  if (servers.empty()) {
    if (!have_backup) return 0;
    if (fs::is_symlink(fs::symlink_status(backup, ec))) {
      if (::rename(backup.c_str(), path) != 0) return netif::kErrAccessDenied;
      return 0;
    }
    auto orig = ReadFile(backup);
    if (!orig || !WriteFileAtomic(path, *orig, 0644)) return netif::kErrAccessDenied;
    fs::remove(backup, ec);
    return 0;
  }
  if (!have_backup) {
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      fs::copy_symlink(path, backup, ec);
      if (ec) return netif::kErrAccessDenied;
    } else {
      auto cur = ReadFile(path);
      if (!WriteFileAtomic(backup, cur ? *cur : std::string(), 0644)) return netif::kErrAccessDenied;
    }
  }
  auto orig = ReadFile(backup);  // through the link: the settings it pointed at
  std::string out = "# Static DNS servers of the adapters (Corvanta); the original settings follow.\n";
  for (auto& s : servers) out += "nameserver " + s + "\n";
  if (orig) out += *orig;
  return WriteFileAtomic(path, out, 0644) ? 0 : netif::kErrAccessDenied;
}

uint32_t FlushResolverCache() { return 0; }

}  // namespace platform::netstate
