/*
 * Answers interface, address, metric and link requests with Windows-style codes, made from the
 * errno values of the netlink helpers by CodeFromErrno. Interface queries go through
 * ListInterfaces, which serves a kept listing until its notification socket has something waiting;
 * GetInterface picks one entry from it. The kept listing and the table of address contexts are
 * shared between threads, each under its own mutex. Setting an interface metric writes the
 * registry first and then moves routes whose priorities contain the old value.
 */
#include "platform/netif/netif.h"

#include "platform/netif/netlink.h"

#include <sys/stat.h>

namespace platform::netif {

// Several errno values share one code, so the cause cannot be recovered from it: ENODEV and ESRCH
// both give 1168. Values not listed become the general failure.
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
  // The twelve bytes after the address stay zero, which equality relies on because it compares all
  // sixteen.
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
  // Length is 4 for anything but IPv6, so an address of no family with zero bytes also counts as
  // unspecified.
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

// The index fills the last group as twelve hexadecimal digits, so index 26 ends in 00000000001A
// and the same index gives the same name each time.
std::string AdapterName(uint32_t index) { return fmt::format("{{6A1C0D7E-5B2F-4C3A-9E41-{:012X}}}", index); }

using namespace detail;

namespace {

// Addresses added through AddAddress, by the context handed back.
std::mutex g_ctx_mu;
std::map<uint32_t, AddrRec> g_contexts;
uint32_t g_next_context = 0x100;

}  // namespace

// ---- interfaces ----

namespace {

// The network namespace of the calling thread and of the process's main
// thread (their inodes); 0 when unknown.
uint64_t NetnsOf(const char* path) {
  // stat follows the link to the namespace itself, so equal numbers mean the same namespace.
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

// The last listing of links and addresses (every family) of the process's
// own network namespace, kept until the kernel tells of a change there: a
// socket of the link and address notification groups, opened before the
// listing is taken, holds what changed since (a change by any process,
// including a link's state, name, alias and MTU). A listing asked for while
// nothing waits on it is the kept one. A thread in another namespace, and a
// child process (whose copy of the socket its parent reads), list afresh.
struct KeptListing {
  // Guards the fields below; ListInterfaces holds it through the dumps, so callers wait for one
  // listing instead of each taking their own.
  std::mutex mu;
  int watch = -1;
  // With `pid`, tells where `watch` was opened; a difference in either means the socket cannot be
  // relied on.
  uint64_t netns = 0;
  pid_t pid = 0;
  bool valid = false;
  std::vector<Interface> links;
  std::vector<AddrRec> addrs;
};
KeptListing& Kept() {
  static auto* k = new KeptListing();  // a task may list while the process ends
  return *k;
}

// Opens the notification socket of the namespace the thread is in.
int OpenWatch() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Route groups are left out, since routes are no part of the listing.
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what waits on the socket; true when nothing changed since the last
// call. A lost notification (the socket's queue overflowed) counts as a change.
bool NothingChanged(int fd) {
  bool quiet = true;
  char buf[8192];
  for (;;) {
    // Only the arrival of a message matters, so its content is dropped and one longer than the
    // buffer does no harm.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return quiet;
    quiet = false;
    // After an overflow the loop goes on emptying the queue; another error ends it as a change.
    if (n < 0 && errno != ENOBUFS) return false;
  }
}

void Fill(int family, const std::vector<Interface>& links, const std::vector<AddrRec>& addrs,
          std::vector<Interface>* out) {
  *out = links;
  // The pointers lead into `out`, which must not grow while they are in use.
  std::map<uint32_t, Interface*> by_index;
  for (auto& itf : *out) by_index[itf.index] = &itf;
  for (auto& a : addrs) {
    if (family != AF_UNSPEC && a.addr.address.family != family) continue;
    auto it = by_index.find(a.index);
    // Links and addresses come from separate dumps, so an address may belong to an interface
    // absent from the list; it is dropped.
    if (it != by_index.end()) it->second->unicast.push_back(a.addr);
  }
}

uint32_t ListAfresh(int family, std::vector<Interface>* out) {
  out->clear();
  std::vector<Interface> links;
  if (int e = DumpLinks(&links)) return CodeFromErrno(e);
  std::vector<AddrRec> addrs;
  if (int e = DumpAddrs(family, &addrs)) return CodeFromErrno(e);
  Fill(family, links, addrs, out);
  return kOk;
}

}  // namespace

uint32_t ListInterfaces(int family, std::vector<Interface>* out) {
  const uint64_t ns = NetnsOf("/proc/thread-self/ns/net");
  if (ns == 0 || ns != NetnsOf("/proc/self/ns/net")) return ListAfresh(family, out);
  KeptListing& k = Kept();
  std::lock_guard l(k.mu);
  // In a forked child this closes only the child's copy of the descriptor; the parent's socket
  // stays open.
  if (k.watch >= 0 && (k.netns != ns || k.pid != ::getpid())) {
    ::close(k.watch);
    k.watch = -1;
  }
  if (k.watch < 0) {
    k.valid = false;
    k.watch = OpenWatch();
    k.netns = ns;
    k.pid = ::getpid();
    if (k.watch < 0) return ListAfresh(family, out);
  }
  // The queue is emptied before the dumps, never after: a change that arrives while they run stays
  // queued and makes the next call list again.
  if (!NothingChanged(k.watch)) k.valid = false;
  if (!k.valid) {
    out->clear();
    // Filled aside and moved in only when both dumps succeed; after a failure `valid` is still
    // false and the next call tries again.
    std::vector<Interface> links;
    if (int e = DumpLinks(&links)) return CodeFromErrno(e);
    std::vector<AddrRec> addrs;
    // Both families are read whatever was asked for, so the kept listing can serve later calls;
    // Fill does the filtering.
    if (int e = DumpAddrs(AF_UNSPEC, &addrs)) return CodeFromErrno(e);
    k.links = std::move(links);
    k.addrs = std::move(addrs);
    k.valid = true;
  }
  Fill(family, k.links, k.addrs, out);
  return kOk;
}

// `family` only narrows the addresses returned: an interface with none of that family is still
// found.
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
  // EXCL makes an address that is already there fail with kErrObjectExists, and then no context is
  // made for it.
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
    // Copied so that the lock is not held during the kernel request.
    rec = it->second;
  }
  uint32_t rc = DeleteAddress(rec.index, rec.addr.address, rec.addr.prefix);
  // An address already gone counts as done and its context is dropped; after other failures the
  // context stays, so the call can be repeated.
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
  // Read before the registry is written, because the old value is needed to take the existing
  // priorities apart.
  uint32_t old = InterfaceMetricOf(family, index, nullptr);
  const bool written = static_cast<bool>(registry::SetDword(InterfaceKey(AdapterName(index)), MetricValue(family), metric));
  ForgetInterfaceMetrics();
  if (!written) return kErrAccessDenied;
  if (old == metric) return kOk;
  // Move the interface's own routes so their effective metric follows.
  std::vector<RawRoute> raw;
  if (int e = DumpRoutes(family, &raw)) return CodeFromErrno(e);
  for (auto& rr : raw) {
    // Routes made by the kernel or learned from router advertisements stay as they are.
    if (rr.r.index != index || rr.linux_protocol == RTPROT_KERNEL || rr.linux_protocol == RTPROT_RA) continue;
    // Going from metric 25 to 35, a route of priority 281 has its own metric 256 and moves to 291;
    // one of priority 10, below the old metric, counts as 0 and moves to 35.
    uint32_t route_metric = rr.priority > old ? rr.priority - old : 0;
    // The route is put back at its new priority only if taking it away at the old one succeeded,
    // so a route that vanished meanwhile is not revived.
    if (ModifyRoute(false, rr.r, true, rr.priority) == 0) ModifyRoute(true, rr.r, true, route_metric + metric);
  }
  return kOk;
}

uint32_t SetMtu(uint32_t index, uint32_t mtu) {
  return CodeFromErrno(ModifyLink(index, [&](nlmsghdr* nlh, ifinfomsg*) { mnl_attr_put_u32(nlh, IFLA_MTU, mtu); }));
}

uint32_t SetLinkUp(uint32_t index, bool up) {
  return CodeFromErrno(ModifyLink(index, [&](nlmsghdr*, ifinfomsg* ifi) {
    // The change mask limits the request to IFF_UP; the other flags keep their state.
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
  // An empty path tells the callers that the index has no interface.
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
  // Reading the old value also checks that the interface exists; `previous` is set even if the
  // write then fails.
  if (uint32_t rc = GetForwarding(family, index, &old)) return rc;
  if (previous) *previous = old;
  std::ofstream f(ForwardingPath(family, index));
  f << (on ? "1" : "0");
  // The text sits in the stream's buffer until flushed, so a refusal by the kernel shows in the
  // stream's state only after this.
  f.flush();
  return f ? kOk : kErrAccessDenied;
}

}  // namespace platform::netif
