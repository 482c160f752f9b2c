#include "platform/netstate/netstate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utils/logger/log.h"
#include "platform/fs.h"
#include "platform/netif/netif.h"
#include "platform/paths.h"
#include "platform/process.h"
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
    base::IgnoreError(registry::SetDword(key, "Identifying", 1),
                      "a hint for other readers; this process holds the state");
  } else if (registry::GetDword(key, "Identifying")) {
    base::IgnoreError(registry::DeleteValue(key, "Identifying"),
                      "a hint for other readers; this process holds the state");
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

namespace {

namespace fs = std::filesystem;

std::mutex g_dns_mu;

// The host resolver's file: CORVANTA_RESOLV_CONF, else the system's own.
std::string ResolverFile() {
  const char* path = std::getenv("CORVANTA_RESOLV_CONF");
  return path && *path ? path : "/etc/resolv.conf";
}

// Where the original is kept while the servers are in force: beside a file
// named by CORVANTA_RESOLV_CONF, in the data folder for the system's own.
std::string BackupPath() {
  const char* path = std::getenv("CORVANTA_RESOLV_CONF");
  if (path && *path) return std::string(path) + ".talbk";
  return DataDir() + "/conf/resolv.conf.talbk";
}

// The interfaces whose DNS settings were handed to systemd-resolved, one a
// line, so teardown (or the next start after a crash) reverts them.
std::string ResolvedMarkPath() { return BackupPath() + ".resolved"; }

// systemd-resolved's stub: the file links into /run/systemd/resolve/, or
// names its stub listener 127.0.0.53.
bool IsResolvedStub(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::read_symlink(path, ec);
    if (!ec && target.is_relative()) target = fs::path(path).parent_path() / target;
    std::string t = fs::weakly_canonical(target, ec).string();
    if (!ec && t.rfind("/run/systemd/resolve/", 0) == 0) return true;
  }
  auto text = ReadFile(path);
  if (!text) return false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key, value;
    if (f >> key >> value && key == "nameserver" && value == "127.0.0.53") return true;
  }
  return false;
}

// Whether `path` is a mount point of this process (`ip netns exec` mounts
// /etc/netns/<ns>/resolv.conf over /etc/resolv.conf for what it starts).
bool IsMountPoint(const std::string& path) {
  std::error_code ec;
  const std::string want = fs::weakly_canonical(path, ec).string();
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, devs, root, mnt;
    if (f >> id >> parent >> devs >> root >> mnt && mnt == want) return true;
  }
  return false;
}

// Puts `data` in the resolver file: by a new file renamed over it, or, when
// it cannot be replaced (a file mounted over the system's own), by writing
// it in place. The adapters' servers written at a connect are not waited for
// on the disk (Flush::Replace): the original they lead is kept flushed in the
// backup, which the next start puts back. The original put back is flushed.
bool WriteResolver(const std::string& path, const std::string& data, Flush flush) {
  std::error_code ec;
  if (!IsMountPoint(path)) return static_cast<bool>(WriteFileAtomic(path, data, 0644, flush));
  if (fs::is_symlink(fs::symlink_status(path, ec))) return false;
  auto fd = OpenFd(path, OpenMode::Truncate, 0644);
  if (!fd) return false;
  std::size_t off = 0;
  bool ok = true;
  while (ok && off < data.size()) {
    ssize_t n = ::write(*fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  ok = ::close(*fd) == 0 && ok;
  return ok;
}

// Keeps what the resolver file is: its bytes, or the link itself.
bool SaveOriginal(const std::string& path, const std::string& backup) {
  std::error_code ec;
  fs::create_directories(fs::path(backup).parent_path(), ec);
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::copy_symlink(path, backup, ec);
    return !ec;
  }
  auto cur = ReadFile(path);
  return static_cast<bool>(WriteFileAtomic(backup, cur ? *cur : std::string(), 0644));
}

// Puts the original back byte for byte, or as the link it was (made beside
// the file and renamed over it, since the backup may sit on another file
// system), and forgets the backup.
bool RestoreOriginal(const std::string& path, const std::string& backup) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(backup, ec))) {
    fs::path target = fs::read_symlink(backup, ec);
    if (ec) return false;
    const std::string tmp = path + ".talnew";
    fs::remove(tmp, ec);
    fs::create_symlink(target, tmp, ec);
    if (ec) return false;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      fs::remove(tmp, ec);
      return false;
    }
  } else {
    auto orig = ReadFile(backup);
    if (!orig || !WriteResolver(path, *orig, Flush::Durable)) return false;
  }
  fs::remove(backup, ec);
  return true;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  auto text = ReadFile(path);
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

bool Resolvectl(const std::vector<std::string>& args) {
  auto r = Run("resolvectl", args, {.timeout = std::chrono::seconds(10), .merge_stderr = true});
  if (!r || r->exit_code != 0) {
    logger::Errorf("resolvectl {}: {}", fmt::join(args, " "), r ? r->out : r.error().Text());
    return false;
  }
  return true;
}

// Reverts every interface named in the mark file; removes it when all went.
bool RevertResolved(const std::set<std::string>& keep) {
  const std::string mark = ResolvedMarkPath();
  std::vector<std::string> left;
  bool ok = true;
  for (const auto& name : ReadLines(mark)) {
    if (keep.contains(name)) {
      left.push_back(name);
    } else if (!Resolvectl({"revert", name})) {
      ok = false;
      left.push_back(name);
    }
  }
  std::error_code ec;
  if (left.empty()) {
    fs::remove(mark, ec);
  } else {
    std::string text;
    for (auto& n : left) text += n + "\n";
    ok = WriteFileAtomic(mark, text, 0644) && ok;
  }
  return ok;
}

// The adapters' static DNS servers from the registry, by interface name.
std::vector<std::pair<std::string, std::vector<std::string>>> AdapterServers() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::vector<netif::Interface> itfs;
  if (netif::ListInterfaces(AF_INET, &itfs) != 0) return out;
  for (auto& itf : itfs) {
    auto v = registry::GetString(netif::InterfaceKey(itf.adapter_name), "NameServer");
    if (!v) continue;
    std::string text = *v;
    for (char& c : text)
      if (c == ',' || c == ';') c = ' ';
    std::istringstream in(text);
    std::vector<std::string> servers;
    for (std::string s; in >> s;) {
      if (!netif::IpAddress::Parse(s)) continue;  // only addresses reach the resolver
      if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
    }
    if (!servers.empty()) out.emplace_back(itf.name, std::move(servers));
  }
  return out;
}

}  // namespace

uint32_t NotifyDnsChange(const std::string& adapter_name) {
  (void)adapter_name;
  std::lock_guard l(g_dns_mu);
  const std::string path = ResolverFile();
  const std::string backup = BackupPath();
  auto perItf = AdapterServers();
  std::error_code ec;
  const bool have_backup = fs::symlink_status(backup, ec).type() != fs::file_type::not_found;
  const bool have_mark = fs::exists(ResolvedMarkPath(), ec);

  // systemd-resolved keeps per-link servers: the adapters' servers go to
  // their own links, with the routing domain "~." so every name is asked
  // there first; nothing is written to the file.
  if (have_mark || (!have_backup && IsResolvedStub(path))) {
    std::set<std::string> set;
    bool ok = true;
    std::string mark;
    for (auto& [name, servers] : perItf) {
      std::vector<std::string> args = {"dns", name};
      args.insert(args.end(), servers.begin(), servers.end());
      ok = Resolvectl(args) && Resolvectl({"domain", name, "~."}) && ok;
      set.insert(name);
    }
    for (const auto& n : ReadLines(ResolvedMarkPath())) set.insert(n);
    for (const auto& n : set) mark += n + "\n";
    if (!perItf.empty()) {
      fs::create_directories(fs::path(ResolvedMarkPath()).parent_path(), ec);
      ok = WriteFileAtomic(ResolvedMarkPath(), mark, 0644) && ok;
    }
    std::set<std::string> keep;
    for (auto& [name, servers] : perItf) keep.insert(name);
    ok = RevertResolved(keep) && ok;
    return ok ? 0 : netif::kErrAccessDenied;
  }

  std::vector<std::string> servers;
  for (auto& [name, list] : perItf)
    for (auto& s : list)
      if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
  if (servers.empty()) {
    if (!have_backup) return 0;
    return RestoreOriginal(path, backup) ? 0 : netif::kErrAccessDenied;
  }
  // The backup keeps exactly what was there: the bytes of a file, or the link
  // itself when the resolver file is a symbolic link (as it often is, to a
  // file a resolver manager keeps), so restoring puts the link back and the
  // manager's later changes reach the system again.
  if (!have_backup && !SaveOriginal(path, backup)) return netif::kErrAccessDenied;
  auto orig = ReadFile(backup);  // through the link: the settings it pointed at
  std::string out = "# Static DNS servers of the adapters (Corvanta); the original settings follow.\n";
  for (auto& s : servers) out += "nameserver " + s + "\n";
  if (orig) out += *orig;
  return WriteResolver(path, out, Flush::Replace) ? 0 : netif::kErrAccessDenied;
}

uint32_t RecoverHostResolver() {
  std::lock_guard l(g_dns_mu);
  std::error_code ec;
  bool ok = true;
  if (fs::exists(ResolvedMarkPath(), ec)) {
    logger::Infof("DNS: reverting the links a former run left with systemd-resolved");
    ok = RevertResolved({});
  }
  const std::string backup = BackupPath();
  if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) {
    logger::Infof("DNS: putting back {} as a former run found it", ResolverFile());
    ok = RestoreOriginal(ResolverFile(), backup) && ok;
  }
  return ok ? 0 : netif::kErrAccessDenied;
}

uint32_t FlushResolverCache() { return 0; }

}  // namespace platform::netstate
