#include "platform/netif/netif.h"

#include "platform/netif/netlink.h"

namespace platform::netif {

uint32_t CodeFromErrno(int err) {
  switch (err) {
    case 0: return kOk;
    case EEXIST: return kErrObjectExists;
    case ENOENT:
    case ESRCH:
    case ENODEV:
    case ENXIO: return kErrNotFound;
    case EINVAL:
    case ERANGE:
    case EAFNOSUPPORT:
    case EOPNOTSUPP: return kErrInvalidParameter;
    case EPERM:
    case EACCES: return kErrAccessDenied;
    case ENETUNREACH:
    case EHOSTUNREACH: return kErrNetworkUnreachable;
    case ENOMEM:
    case ENOBUFS: return kErrNotEnoughMemory;
    default: return kErrGenFailure;
  }
}

std::string InterfaceKey(const std::string& adapter_name) { return std::string(kInterfacesKey) + adapter_name; }

// ---- addresses ----

IpAddress IpAddress::V4(uint32_t network_order) {
  IpAddress a;
  a.family = AF_INET;
  std::memcpy(a.bytes.data(), &network_order, 4);
  return a;
}

IpAddress IpAddress::Any(int family) {
  IpAddress a;
  a.family = family;
  return a;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text, int family) {
  std::string t(text);
  IpAddress a;
  if (family != AF_INET6 && inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (family != AF_INET && inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

uint32_t IpAddress::V4Value() const {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

bool IpAddress::IsUnspecified() const {
  for (int i = 0; i < Length(); i++)
    if (bytes[i] != 0) return false;
  return true;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family != AF_INET && family != AF_INET6) return "";
  inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string AdapterName(uint32_t index) { return fmt::format("{{6A1C0D7E-5B2F-4C3A-9E41-{:012X}}}", index); }

using namespace detail;

namespace {

// Addresses added through AddAddress, by the context handed back.
std::mutex g_ctx_mu;
std::map<uint32_t, AddrRec> g_contexts;
uint32_t g_next_context = 0x100;

}  // namespace

// ---- interfaces ----

uint32_t ListInterfaces(int family, std::vector<Interface>* out) {
  out->clear();
  if (int e = DumpLinks(out)) return CodeFromErrno(e);
  std::vector<AddrRec> addrs;
  if (int e = DumpAddrs(family, &addrs)) return CodeFromErrno(e);
  std::map<uint32_t, Interface*> by_index;
  for (auto& itf : *out) by_index[itf.index] = &itf;
  for (auto& a : addrs) {
    auto it = by_index.find(a.index);
    if (it != by_index.end()) it->second->unicast.push_back(a.addr);
  }
  return kOk;
}

uint32_t GetInterface(uint32_t index, int family, Interface* out) {
  std::vector<Interface> all;
  if (uint32_t rc = ListInterfaces(family, &all)) return rc;
  for (auto& itf : all) {
    if (itf.index == index) {
      *out = std::move(itf);
      return kOk;
    }
  }
  return kErrNotFound;
}

uint32_t IndexOfName(const std::string& name, uint32_t* index) {
  unsigned i = if_nametoindex(name.c_str());
  if (i == 0) return kErrNotFound;
  *index = i;
  return kOk;
}

uint32_t AddAddress(uint32_t index, const IpAddress& addr, uint8_t prefix, uint32_t* context) {
  if (addr.family != AF_INET && addr.family != AF_INET6) return kErrInvalidParameter;
  if (int e = ModifyAddr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, addr, prefix)) return CodeFromErrno(e);
  std::lock_guard l(g_ctx_mu);
  uint32_t ctx = g_next_context++;
  g_contexts[ctx] = AddrRec{index, UnicastAddress{addr, prefix}};
  if (context) *context = ctx;
  return kOk;
}

uint32_t DeleteAddress(uint32_t index, const IpAddress& addr, uint8_t prefix) {
  return CodeFromErrno(ModifyAddr(RTM_DELADDR, 0, index, addr, prefix));
}

uint32_t DeleteAddressByContext(uint32_t context) {
  AddrRec rec;
  {
    std::lock_guard l(g_ctx_mu);
    auto it = g_contexts.find(context);
    if (it == g_contexts.end()) return kErrNotFound;
    rec = it->second;
  }
  uint32_t rc = DeleteAddress(rec.index, rec.addr.address, rec.addr.prefix);
  if (rc == kOk || rc == kErrNotFound) {
    std::lock_guard l(g_ctx_mu);
    g_contexts.erase(context);
  }
  return rc;
}

// ---- interface metric, MTU, link ----

uint32_t GetInterfaceMetric(int family, uint32_t index, uint32_t* metric, bool* automatic) {
  if (!IndexExists(index)) return kErrNotFound;
  *metric = InterfaceMetricOf(family, index, automatic);
  return kOk;
}

uint32_t SetInterfaceMetric(int family, uint32_t index, uint32_t metric) {
  if (!IndexExists(index)) return kErrNotFound;
  uint32_t old = InterfaceMetricOf(family, index, nullptr);
  const bool written = static_cast<bool>(registry::SetDword(InterfaceKey(AdapterName(index)), MetricValue(family), metric));
  ForgetInterfaceMetrics();
  if (!written) return kErrAccessDenied;
  if (old == metric) return kOk;
  // Move the interface's own routes so their effective metric follows.
  std::vector<RawRoute> raw;
  if (int e = DumpRoutes(family, &raw)) return CodeFromErrno(e);
  for (auto& rr : raw) {
    if (rr.r.index != index || rr.linux_protocol == RTPROT_KERNEL || rr.linux_protocol == RTPROT_RA) continue;
    uint32_t route_metric = rr.priority > old ? rr.priority - old : 0;
    if (ModifyRoute(false, rr.r, true, rr.priority) == 0) ModifyRoute(true, rr.r, true, route_metric + metric);
  }
  return kOk;
}

uint32_t SetMtu(uint32_t index, uint32_t mtu) {
  return CodeFromErrno(ModifyLink(index, [&](nlmsghdr* nlh, ifinfomsg*) { mnl_attr_put_u32(nlh, IFLA_MTU, mtu); }));
}

uint32_t SetLinkUp(uint32_t index, bool up) {
  return CodeFromErrno(ModifyLink(index, [&](nlmsghdr*, ifinfomsg* ifi) {
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
  }));
}

uint32_t SetDescription(uint32_t index, const std::string& description) {
  return CodeFromErrno(
      ModifyLink(index, [&](nlmsghdr* nlh, ifinfomsg*) { mnl_attr_put_str(nlh, IFLA_IFALIAS, description.c_str()); }));
}

namespace {
std::string ForwardingPath(int family, uint32_t index) {
  std::string name = NameOf(index);
  if (name.empty()) return "";
  return fmt::format("/proc/sys/net/{}/conf/{}/forwarding", family == AF_INET6 ? "ipv6" : "ipv4", name);
}
}  // namespace

uint32_t GetForwarding(int family, uint32_t index, bool* on) {
  std::string path = ForwardingPath(family, index);
  if (path.empty()) return kErrNotFound;
  std::ifstream f(path);
  int v = 0;
  if (!(f >> v)) return kErrGenFailure;
  *on = v != 0;
  return kOk;
}

uint32_t SetForwarding(int family, uint32_t index, bool on, bool* previous) {
  bool old = false;
  if (uint32_t rc = GetForwarding(family, index, &old)) return rc;
  if (previous) *previous = old;
  std::ofstream f(ForwardingPath(family, index));
  f << (on ? "1" : "0");
  f.flush();
  return f ? kOk : kErrAccessDenied;
}

}  // namespace platform::netif
