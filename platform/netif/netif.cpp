#include "platform/netif/netif.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/registry.h"

namespace platform::netif {

uint32_t CodeFromErrno(int err) {
  switch (err) {
    case 0: return kOk;
    case EEXIST: return kErrObjectExists;
    case ENOENT: case ESRCH: case ENODEV: case ENXIO: return kErrNotFound;
    case EINVAL: case ERANGE: case EAFNOSUPPORT: case EOPNOTSUPP: return kErrInvalidParameter;
    case EPERM: case EACCES: return kErrAccessDenied;
    case ENETUNREACH: case EHOSTUNREACH: return kErrNetworkUnreachable;
    case ENOMEM: case ENOBUFS: return kErrNotEnoughMemory;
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

std::string AdapterName(uint32_t index) {
  return fmt::format("{{6A1C0D7E-5B2F-4C3A-9E41-{:012X}}}", index);
}

// ---- netlink plumbing ----

namespace {

constexpr size_t kBufSize = 1 << 16;

struct Tb {
  const nlattr* a[IFLA_MAX + RTA_MAX + 64] = {};
};

int AttrCb(const nlattr* attr, void* data) {
  auto* tb = static_cast<Tb*>(data);
  unsigned t = mnl_attr_get_type(attr);
  if (t < sizeof(tb->a) / sizeof(tb->a[0])) tb->a[t] = attr;
  return MNL_CB_OK;
}

class Nl {
 public:
  Nl() {
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
    }
    if (nl_) portid_ = mnl_socket_get_portid(nl_);
  }
  ~Nl() {
    if (nl_) mnl_socket_close(nl_);
  }
  Nl(const Nl&) = delete;
  Nl& operator=(const Nl&) = delete;

  // Sends one request and reads replies until the kernel is done; returns an errno.
  int Talk(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    if (!nl_) return errno ? errno : EIO;
    static std::atomic<uint32_t> seq{static_cast<uint32_t>(time(nullptr))};
    uint32_t s = ++seq;
    nlh->nlmsg_seq = s;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
    std::vector<char> buf(kBufSize);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      int ret = mnl_cb_run(buf.data(), n, s, portid_, cb, data);
      if (ret == MNL_CB_ERROR) return errno ? errno : EIO;
      if (ret == MNL_CB_STOP) return 0;
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  uint32_t portid_ = 0;
};

// RFC 2863 operational states as IFLA_OPERSTATE carries them (<linux/if.h>
// clashes with <net/if.h>).
enum : uint8_t {
  IF_OPER_UNKNOWN, IF_OPER_NOTPRESENT, IF_OPER_DOWN, IF_OPER_LOWERLAYERDOWN, IF_OPER_TESTING, IF_OPER_DORMANT, IF_OPER_UP,
};

OperStatus MapOper(uint8_t oper, unsigned flags) {
  switch (oper) {
    case IF_OPER_NOTPRESENT: return OperStatus::NotPresent;
    case IF_OPER_DOWN: return OperStatus::Down;
    case IF_OPER_LOWERLAYERDOWN: return OperStatus::LowerLayerDown;
    case IF_OPER_TESTING: return OperStatus::Testing;
    case IF_OPER_DORMANT: return OperStatus::Dormant;
    case IF_OPER_UP: return OperStatus::Up;
    default:
      // Devices without carrier reporting (loopback, dummy, TUN) stay "unknown"
      // while they work: they count as up when administratively up and running.
      if ((flags & IFF_UP) && (flags & IFF_RUNNING)) return OperStatus::Up;
      return OperStatus::Down;
  }
}

bool ParseLink(const nlmsghdr* nlh, Interface* out) {
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Tb tb;
  mnl_attr_parse(nlh, sizeof(*ifi), AttrCb, &tb);
  out->index = static_cast<uint32_t>(ifi->ifi_index);
  out->luid = out->index;
  out->flags = ifi->ifi_flags;
  out->loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
  if (tb.a[IFLA_IFNAME]) out->name = mnl_attr_get_str(tb.a[IFLA_IFNAME]);
  out->description = out->name;
  if (tb.a[IFLA_IFALIAS]) {
    std::string alias(static_cast<const char*>(mnl_attr_get_payload(tb.a[IFLA_IFALIAS])),
                      mnl_attr_get_payload_len(tb.a[IFLA_IFALIAS]));
    alias = alias.c_str();
    if (!alias.empty()) out->description = alias;
  }
  if (tb.a[IFLA_ADDRESS]) {
    auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(tb.a[IFLA_ADDRESS]));
    out->physical_address.assign(p, p + mnl_attr_get_payload_len(tb.a[IFLA_ADDRESS]));
  }
  if (tb.a[IFLA_MTU]) out->mtu = mnl_attr_get_u32(tb.a[IFLA_MTU]);
  uint8_t oper = tb.a[IFLA_OPERSTATE] ? mnl_attr_get_u8(tb.a[IFLA_OPERSTATE]) : uint8_t{IF_OPER_UNKNOWN};
  out->oper = MapOper(oper, ifi->ifi_flags);
  out->adapter_name = AdapterName(out->index);
  return true;
}

struct AddrRec {
  uint32_t index;
  UnicastAddress addr;
};

bool ParseAddr(const nlmsghdr* nlh, AddrRec* out) {
  auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  Tb tb;
  mnl_attr_parse(nlh, sizeof(*ifa), AttrCb, &tb);
  const nlattr* a = tb.a[IFA_LOCAL] ? tb.a[IFA_LOCAL] : tb.a[IFA_ADDRESS];
  if (!a) return false;
  out->index = ifa->ifa_index;
  out->addr.address.family = ifa->ifa_family;
  out->addr.prefix = ifa->ifa_prefixlen;
  size_t n = std::min<size_t>(mnl_attr_get_payload_len(a), 16);
  std::memcpy(out->addr.address.bytes.data(), mnl_attr_get_payload(a), n);
  return ifa->ifa_family == AF_INET || ifa->ifa_family == AF_INET6;
}

struct RawRoute {
  Route r;
  uint32_t priority = 0;
  uint8_t linux_protocol = 0;
  bool usable = false;
};

// Destination, prefix, next hop, interface and priority of a route message.
void FillRoute(const rtmsg* rtm, const Tb& tb, RawRoute* out) {
  Route& r = out->r;
  r.destination = IpAddress::Any(rtm->rtm_family);
  r.next_hop = IpAddress::Any(rtm->rtm_family);
  r.prefix = rtm->rtm_dst_len;
  if (tb.a[RTA_DST])
    std::memcpy(r.destination.bytes.data(), mnl_attr_get_payload(tb.a[RTA_DST]),
                std::min<size_t>(mnl_attr_get_payload_len(tb.a[RTA_DST]), 16));
  if (tb.a[RTA_GATEWAY])
    std::memcpy(r.next_hop.bytes.data(), mnl_attr_get_payload(tb.a[RTA_GATEWAY]),
                std::min<size_t>(mnl_attr_get_payload_len(tb.a[RTA_GATEWAY]), 16));
  if (tb.a[RTA_OIF]) r.index = mnl_attr_get_u32(tb.a[RTA_OIF]);
  out->priority = tb.a[RTA_PRIORITY] ? mnl_attr_get_u32(tb.a[RTA_PRIORITY]) : 0;
}

bool ParseRoute(const nlmsghdr* nlh, RawRoute* out) {
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  Tb tb;
  mnl_attr_parse(nlh, sizeof(*rtm), AttrCb, &tb);
  uint32_t table = tb.a[RTA_TABLE] ? mnl_attr_get_u32(tb.a[RTA_TABLE]) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN || rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED)) return false;
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return false;
  FillRoute(rtm, tb, out);
  out->linux_protocol = rtm->rtm_protocol;
  out->r.kernel_protocol = rtm->rtm_protocol;
  out->r.protocol = rtm->rtm_protocol == RTPROT_KERNEL ? 2 : 3;
  out->usable = true;
  return true;
}

nlmsghdr* Header(char* buf, uint16_t type, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  return nlh;
}

int DumpLinks(std::vector<Interface>* out) {
  Nl nl;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = Header(buf.data(), RTM_GETLINK, NLM_F_DUMP);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  return nl.Talk(
      nlh,
      [](const nlmsghdr* m, void* d) -> int {
        if (m->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
        Interface itf;
        ParseLink(m, &itf);
        static_cast<std::vector<Interface>*>(d)->push_back(std::move(itf));
        return MNL_CB_OK;
      },
      out);
}

int DumpAddrs(int family, std::vector<AddrRec>* out) {
  Nl nl;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = Header(buf.data(), RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(family);
  return nl.Talk(
      nlh,
      [](const nlmsghdr* m, void* d) -> int {
        if (m->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
        AddrRec rec{};
        if (ParseAddr(m, &rec)) static_cast<std::vector<AddrRec>*>(d)->push_back(rec);
        return MNL_CB_OK;
      },
      out);
}

// A route with several next hops (RTA_MULTIPATH) is one row per next hop, as
// the platform's forwarding table lists it; any other route is itself.
std::vector<RawRoute> ExpandNextHops(const nlmsghdr* nlh, const RawRoute& base) {
  std::vector<RawRoute> rows;
  Tb tb;
  mnl_attr_parse(nlh, sizeof(rtmsg), AttrCb, &tb);
  const nlattr* mp = tb.a[RTA_MULTIPATH];
  if (mp) {
    auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(mp));
    int len = static_cast<int>(mnl_attr_get_payload_len(mp));
    while (len >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= len) {
      RawRoute row = base;
      row.r.index = static_cast<uint32_t>(nh->rtnh_ifindex);
      row.r.next_hop = IpAddress::Any(base.r.destination.family);
      int alen = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
      for (auto* a = reinterpret_cast<const nlattr*>(RTNH_DATA(nh)); mnl_attr_ok(a, alen);) {
        if (mnl_attr_get_type(a) == RTA_GATEWAY)
          std::memcpy(row.r.next_hop.bytes.data(), mnl_attr_get_payload(a),
                      std::min<size_t>(mnl_attr_get_payload_len(a), 16));
        alen -= MNL_ALIGN(a->nla_len);
        a = mnl_attr_next(a);
      }
      rows.push_back(row);
      len -= RTNH_ALIGN(nh->rtnh_len);
      nh = RTNH_NEXT(nh);
    }
  }
  if (rows.empty()) rows.push_back(base);
  return rows;
}

int DumpRoutes(int family, std::vector<RawRoute>* out) {
  Nl nl;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = Header(buf.data(), RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(family);
  return nl.Talk(
      nlh,
      [](const nlmsghdr* m, void* d) -> int {
        if (m->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
        RawRoute rr;
        if (!ParseRoute(m, &rr)) return MNL_CB_OK;
        auto* routes = static_cast<std::vector<RawRoute>*>(d);
        for (auto& row : ExpandNextHops(m, rr)) routes->push_back(row);
        return MNL_CB_OK;
      },
      out);
}

std::string NameOf(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(index, name)) return "";
  return name;
}

// Automatic metric from the link speed, as the platform picks it.
uint32_t AutomaticMetric(uint32_t index) {
  std::string name = NameOf(index);
  if (name.empty()) return 25;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 25;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
  int ok = -1;
  ::ioctl(fd, SIOCGIFFLAGS, &ifr);
  bool loopback = (ifr.ifr_flags & IFF_LOOPBACK) != 0;
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  ok = ::ioctl(fd, SIOCETHTOOL, &ifr);
  ::close(fd);
  if (loopback) return 75;
  if (ok < 0) return 25;
  uint32_t mbps = ethtool_cmd_speed(&cmd);
  if (mbps == 0 || mbps == static_cast<uint32_t>(SPEED_UNKNOWN) || mbps == 0xFFFFFFFF) return 25;
  if (mbps >= 2000) return 15;
  if (mbps >= 200) return 25;
  if (mbps >= 80) return 35;
  if (mbps >= 20) return 45;
  if (mbps >= 4) return 55;
  return 65;
}

const char* MetricValue(int family) { return family == AF_INET6 ? "InterfaceMetricV6" : "InterfaceMetric"; }

uint32_t InterfaceMetricOf(int family, uint32_t index, bool* automatic) {
  auto v = registry::GetDword(InterfaceKey(AdapterName(index)), MetricValue(family));
  if (automatic) *automatic = !v.has_value();
  if (v) return *v;
  return AutomaticMetric(index);
}

bool IndexExists(uint32_t index) { return !NameOf(index).empty(); }

// A route's metrics from its kernel priority: the route metric is what the
// priority holds above the interface metric, and the first metric is always
// route metric + interface metric. A priority below the interface metric
// (a route made outside the library, such as a default route with kernel
// metric 0) thus has route metric 0 and first metric = the interface metric.
void SetMetrics(Route* r, uint32_t priority, uint32_t interface_metric) {
  r->metric = priority > interface_metric ? priority - interface_metric : 0;
  r->effective_metric = *r->metric + interface_metric;
}

std::mutex g_ctx_mu;
std::map<uint32_t, AddrRec> g_contexts;
uint32_t g_next_context = 0x100;

int ModifyAddr(uint16_t type, uint16_t flags, uint32_t index, const IpAddress& addr, uint8_t prefix) {
  Nl nl;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = Header(buf.data(), type, NLM_F_ACK | flags);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(addr.family);
  ifa->ifa_prefixlen = prefix;
  ifa->ifa_index = index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  mnl_attr_put(nlh, IFA_LOCAL, addr.Length(), addr.bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, addr.Length(), addr.bytes.data());
  if (addr.family == AF_INET && prefix < 31) {
    uint32_t host = ntohl(addr.V4Value());
    uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
    uint32_t brd = htonl(host | ~mask);
    mnl_attr_put_u32(nlh, IFA_BROADCAST, brd);
  }
  return nl.Talk(nlh, nullptr, nullptr);
}

// Adds (`create`) or deletes a route with an exact kernel priority (0 and no
// `with_priority`: any priority on delete).
bool IsPointToPoint(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(index, name)) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
  bool p2p = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_POINTOPOINT);
  ::close(fd);
  return p2p;
}

int ModifyRoute(bool create, const Route& r, bool with_priority, uint32_t priority) {
  Nl nl;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  int family = r.destination.family ? r.destination.family : AF_INET;
  // Routes to one prefix through different next hops may share a metric, as
  // the platform allows: IPv4 appends beside them, IPv6 adds a sibling. The
  // very same route again answers EEXIST either way.
  uint16_t create_flags = NLM_F_CREATE | (family == AF_INET ? NLM_F_APPEND : 0);
  nlmsghdr* nlh = Header(buf.data(), create ? RTM_NEWROUTE : RTM_DELROUTE, NLM_F_ACK | (create ? create_flags : 0));
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(family);
  rtm->rtm_dst_len = r.prefix;
  rtm->rtm_table = RT_TABLE_MAIN;
  // A delete naming a protocol matches only routes of that protocol.
  rtm->rtm_protocol = r.kernel_protocol ? r.kernel_protocol : create ? RTPROT_STATIC : RTPROT_UNSPEC;
  bool gateway = r.next_hop.family == family && !r.next_hop.IsUnspecified();
  rtm->rtm_scope = create ? (gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK) : RT_SCOPE_NOWHERE;
  if (family == AF_INET6) rtm->rtm_scope = create ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
  rtm->rtm_type = create ? RTN_UNICAST : RTN_UNSPEC;
  IpAddress dst = r.destination.family ? r.destination : IpAddress::Any(family);
  mnl_attr_put(nlh, RTA_DST, dst.Length(), dst.bytes.data());
  if (gateway) mnl_attr_put(nlh, RTA_GATEWAY, r.next_hop.Length(), r.next_hop.bytes.data());
  if (r.index) mnl_attr_put_u32(nlh, RTA_OIF, r.index);
  // A point-to-point link (a TUN) has no neighbours to resolve: its next hop
  // is reachable by definition, also when no prefix of the link holds it.
  if (create && gateway && r.index && IsPointToPoint(r.index)) rtm->rtm_flags |= RTNH_F_ONLINK;
  if (with_priority) mnl_attr_put_u32(nlh, RTA_PRIORITY, priority);
  return nl.Talk(nlh, nullptr, nullptr);
}

int ModifyLink(uint32_t index, const std::function<void(nlmsghdr*, ifinfomsg*)>& fill) {
  Nl nl;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = Header(buf.data(), RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  fill(nlh, ifi);
  return nl.Talk(nlh, nullptr, nullptr);
}

bool LessAddr(const IpAddress& a, const IpAddress& b) {
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + a.Length(), b.bytes.begin(),
                                      b.bytes.begin() + b.Length());
}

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

// ---- routes ----

uint32_t ListRoutes(int family, std::vector<Route>* out) {
  out->clear();
  std::vector<RawRoute> raw;
  if (int e = DumpRoutes(family, &raw)) return CodeFromErrno(e);
  std::map<std::pair<int, uint32_t>, uint32_t> metrics;  // interface metric per family and index
  out->reserve(raw.size());
  for (auto& rr : raw) {
    auto key = std::make_pair(rr.r.destination.family, rr.r.index);
    auto it = metrics.find(key);
    if (it == metrics.end()) it = metrics.emplace(key, InterfaceMetricOf(key.first, key.second, nullptr)).first;
    SetMetrics(&rr.r, rr.priority, it->second);
    out->push_back(rr.r);
  }
  std::stable_sort(out->begin(), out->end(), [](const Route& a, const Route& b) {
    if (a.destination.family != b.destination.family) return a.destination.family < b.destination.family;
    if (!(a.destination == b.destination)) return LessAddr(a.destination, b.destination);
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.effective_metric < b.effective_metric;
  });
  return kOk;
}

uint32_t CreateRoute(const Route& r) {
  int family = r.destination.family ? r.destination.family : AF_INET;
  uint32_t metric = r.metric.value_or(kDefaultRouteMetric);
  uint32_t ifm = r.index ? InterfaceMetricOf(family, r.index, nullptr) : 0;
  // The sum saturates: the least preferred route never wraps to the most preferred.
  uint32_t priority = metric > UINT32_MAX - ifm ? UINT32_MAX : metric + ifm;
  return CodeFromErrno(ModifyRoute(true, r, true, priority));
}

uint32_t DeleteRoute(const Route& r) { return CodeFromErrno(ModifyRoute(false, r, false, 0)); }

uint32_t GetBestRoute(const IpAddress& dest, Route* out) {
  if (dest.IsUnspecified()) {
    // The kernel treats the unspecified address as local; the platform answers
    // with the default route it would use for any other destination.
    std::vector<Route> routes;
    if (uint32_t rc = ListRoutes(dest.family, &routes)) return rc;
    const Route* best = nullptr;
    for (auto& r : routes)
      if (r.prefix == 0 && (!best || r.effective_metric < best->effective_metric)) best = &r;
    if (!best) return kErrNetworkUnreachable;
    *out = *best;
    return kOk;
  }
  Nl nl;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = Header(buf.data(), RTM_GETROUTE, NLM_F_ACK);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(dest.family);
  rtm->rtm_dst_len = static_cast<uint8_t>(dest.Length() * 8);
  rtm->rtm_flags = RTM_F_FIB_MATCH;
  mnl_attr_put(nlh, RTA_DST, dest.Length(), dest.bytes.data());
  RawRoute rr;
  int e = nl.Talk(
      nlh,
      [](const nlmsghdr* m, void* d) -> int {
        if (m->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
        auto* rr = static_cast<RawRoute*>(d);
        auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        Tb tb;
        mnl_attr_parse(m, sizeof(*rtm), AttrCb, &tb);
        FillRoute(rtm, tb, rr);
        rr->usable = rtm->rtm_type == RTN_UNICAST;
        if (!tb.a[RTA_OIF]) *rr = ExpandNextHops(m, *rr).front();  // several next hops: the first
        return MNL_CB_OK;
      },
      &rr);
  if (e) return CodeFromErrno(e == ENETUNREACH || e == EHOSTUNREACH || e == ENOENT ? ENETUNREACH : e);
  if (!rr.usable) return kErrNetworkUnreachable;
  SetMetrics(&rr.r, rr.priority, InterfaceMetricOf(rr.r.destination.family, rr.r.index, nullptr));
  *out = rr.r;
  return kOk;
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
  if (!registry::SetDword(InterfaceKey(AdapterName(index)), MetricValue(family), metric)) return kErrAccessDenied;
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

// ---- notifications ----

namespace {

// What the reader thread needs; shared so that a handler that ends its own
// subscription never leaves the thread on freed state.
struct SubState {
  mnl_socket* nl = nullptr;
  int stop = -1;
  std::atomic<bool> stopped{false};
  std::function<void(const Event&)> handler;
  ~SubState() {
    if (nl) mnl_socket_close(nl);
    if (stop >= 0) ::close(stop);
  }
};

void Dispatch(SubState& st, const nlmsghdr* nlh) {
  Event ev{};
  switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      Interface itf;
      ParseLink(nlh, &itf);
      ev.kind = nlh->nlmsg_type == RTM_NEWLINK ? Event::LinkNew : Event::LinkDel;
      ev.index = itf.index;
      break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      AddrRec rec{};
      if (!ParseAddr(nlh, &rec)) return;
      ev.kind = nlh->nlmsg_type == RTM_NEWADDR ? Event::AddrNew : Event::AddrDel;
      ev.index = rec.index;
      ev.family = rec.addr.address.family;
      break;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      RawRoute rr;
      if (!ParseRoute(nlh, &rr)) return;
      ev.kind = nlh->nlmsg_type == RTM_NEWROUTE ? Event::RouteNew : Event::RouteDel;
      ev.replace = (nlh->nlmsg_flags & NLM_F_REPLACE) != 0;
      ev.family = rr.r.destination.family;
      for (auto& row : ExpandNextHops(nlh, rr)) {  // one event per next hop
        ev.index = row.r.index;
        SetMetrics(&row.r, row.priority, InterfaceMetricOf(ev.family, row.r.index, nullptr));
        ev.route = row.r;
        if (!st.stopped.load()) st.handler(ev);
      }
      return;
    }
    default:
      return;
  }
  if (!st.stopped.load()) st.handler(ev);
}

void Loop(std::shared_ptr<SubState> st) {
  std::vector<char> buf(kBufSize);
  pollfd fds[2] = {{mnl_socket_get_fd(st->nl), POLLIN, 0}, {st->stop, POLLIN, 0}};
  while (!st->stopped.load()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t len = ::recv(fds[0].fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (len <= 0) continue;  // ENOBUFS: the kernel dropped some; carry on with the next
    const nlmsghdr* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
    int rem = static_cast<int>(len);
    while (mnl_nlmsg_ok(nlh, rem) && !st->stopped.load()) {
      Dispatch(*st, nlh);
      nlh = mnl_nlmsg_next(nlh, &rem);
    }
  }
}

class Sub : public Subscription {
 public:
  explicit Sub(std::shared_ptr<SubState> st) : st_(std::move(st)) {
    thread_ = std::thread([st = st_] { Loop(st); });
  }
  ~Sub() override {
    st_->stopped.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(st_->stop, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // ended from its own handler: the loop stops when the handler returns
    } else {
      thread_.join();
    }
  }

 private:
  std::shared_ptr<SubState> st_;
  std::thread thread_;
};

}  // namespace

uint32_t Subscribe(unsigned groups, std::function<void(const Event&)> handler, std::unique_ptr<Subscription>* out) {
  unsigned bits = 0;
  if (groups & kLinks) bits |= RTMGRP_LINK;
  if (groups & kAddresses) bits |= RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (groups & kIPv4Routes) bits |= RTMGRP_IPV4_ROUTE;
  if (groups & kIPv6Routes) bits |= RTMGRP_IPV6_ROUTE;
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) return CodeFromErrno(errno);
  int rcvbuf = 4 << 20;
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  if (mnl_socket_bind(nl, bits, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(nl);
    return CodeFromErrno(e);
  }
  auto st = std::make_shared<SubState>();
  st->nl = nl;
  st->stop = ::eventfd(0, EFD_CLOEXEC);
  st->handler = std::move(handler);
  *out = std::make_unique<Sub>(std::move(st));
  return kOk;
}

}  // namespace platform::netif
