#include "platform/netif/netlink.h"

#include <sys/stat.h>

namespace platform::netif::detail {

namespace {

// The network namespace the calling thread is in (its inode); 0 when unknown.
uint64_t ThreadNetns() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

// The request socket a thread keeps between requests, and the namespace it
// belongs to.
struct KeptSocket {
  mnl_socket* nl = nullptr;
  uint32_t portid = 0;
  uint64_t netns = 0;
  ~KeptSocket() {
    if (nl) mnl_socket_close(nl);
  }
};
thread_local KeptSocket t_kept;

// A datagram socket for interface ioctls, kept per thread likewise.
struct KeptIoctl {
  int fd = -1;
  uint64_t netns = 0;
  ~KeptIoctl() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local KeptIoctl t_ioctl;

// The thread's ioctl socket in its current namespace; -1 when none.
int IoctlSocket() {
  const uint64_t ns = ThreadNetns();
  if (t_ioctl.fd >= 0 && (ns == 0 || ns != t_ioctl.netns)) {
    ::close(t_ioctl.fd);
    t_ioctl.fd = -1;
  }
  if (t_ioctl.fd < 0) {
    t_ioctl.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    t_ioctl.netns = ns;
  }
  return t_ioctl.fd;
}

// Whether the last datagram read ends the request `seq`: it holds the
// acknowledgement or error, or a dump's last part.
bool EndsRequest(const char* buf, ssize_t n, uint32_t seq) {
  int len = static_cast<int>(n);
  for (auto* m = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(m, len); m = mnl_nlmsg_next(m, &len)) {
    if (m->nlmsg_seq == seq && (m->nlmsg_type == NLMSG_ERROR || m->nlmsg_type == NLMSG_DONE)) return true;
  }
  return false;
}

}  // namespace

Nl::Nl() {
  const uint64_t ns = ThreadNetns();
  if (t_kept.nl && ns != 0 && ns == t_kept.netns) {
    nl_ = t_kept.nl;
    portid_ = t_kept.portid;
    netns_ = ns;
    t_kept.nl = nullptr;
    return;
  }
  nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl_);
    nl_ = nullptr;
  }
  if (nl_) portid_ = mnl_socket_get_portid(nl_);
  netns_ = ns;
}

Nl::~Nl() {
  if (!nl_) return;
  // Kept when it was read to its end and the thread keeps none yet (a socket
  // of another namespace gives way).
  if (clean_ && netns_ != 0 && (!t_kept.nl || t_kept.netns != netns_)) {
    if (t_kept.nl) mnl_socket_close(t_kept.nl);
    t_kept.nl = nl_;
    t_kept.portid = portid_;
    t_kept.netns = netns_;
    return;
  }
  mnl_socket_close(nl_);
}

uint32_t NextSeq() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(time(nullptr))};
  return ++seq;
}

char* ReplyBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kBufSize]);
  return buf.get();
}

int Nl::Talk(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
  if (!nl_) return errno ? errno : EIO;
  uint32_t s = NextSeq();
  nlh->nlmsg_seq = s;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
  // A callback may make a request of its own (a second Nl): the buffer is
  // then its own too.
  std::unique_ptr<char[]> own;
  char* buf = ReplyBuffer();
  if (cb) {
    own.reset(new char[kBufSize]);
    buf = own.get();
  }
  clean_ = false;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf, kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const bool last = EndsRequest(buf, n, s);
    int ret = mnl_cb_run(buf, n, s, portid_, cb, data);
    if (ret == MNL_CB_ERROR) {
      int e = errno ? errno : EIO;
      clean_ = last;
      return e;
    }
    if (ret == MNL_CB_STOP) {
      clean_ = last;
      return 0;
    }
  }
}

int AttrCb(const nlattr* attr, void* data) {
  auto* tb = static_cast<Tb*>(data);
  unsigned t = mnl_attr_get_type(attr);
  if (t < sizeof(tb->a) / sizeof(tb->a[0])) tb->a[t] = attr;
  return MNL_CB_OK;
}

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

namespace {

// A dump that a change interrupted (the kernel marks it NLM_F_DUMP_INTR, which
// reaches us as EINTR) may miss rows or repeat them: it is taken again from
// the start, a few times at most. `fill` completes the request; `cb` appends
// the rows to `out`, which keeps what it held before.
template <typename Row>
int Dump(uint16_t type, const std::function<void(nlmsghdr*)>& fill, mnl_cb_t cb, std::vector<Row>* out) {
  constexpr int kAttempts = 10;
  const std::size_t before = out->size();
  int e = EINTR;
  for (int attempt = 0; attempt < kAttempts && e == EINTR; attempt++) {
    out->erase(out->begin() + static_cast<std::ptrdiff_t>(before), out->end());
    Nl nl;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = Header(buf.data(), type, NLM_F_DUMP);
    fill(nlh);
    e = nl.Talk(nlh, cb, out);
  }
  return e;
}

}  // namespace

int DumpLinks(std::vector<Interface>* out) {
  return Dump(
      RTM_GETLINK,
      [](nlmsghdr* nlh) {
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
      },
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
  return Dump(
      RTM_GETADDR,
      [family](nlmsghdr* nlh) {
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = static_cast<uint8_t>(family);
      },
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
  return Dump(
      RTM_GETROUTE,
      [family](nlmsghdr* nlh) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = static_cast<uint8_t>(family);
      },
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
  int fd = IoctlSocket();
  if (fd < 0) return "";
  ifreq ifr{};
  ifr.ifr_ifindex = static_cast<int>(index);
  if (::ioctl(fd, SIOCGIFNAME, &ifr) != 0) return "";
  return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
}

// Automatic metric from the link speed, as the platform picks it.
uint32_t AutomaticMetric(uint32_t index) {
  std::string name = NameOf(index);
  if (name.empty()) return 25;
  int fd = IoctlSocket();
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

namespace {

// The hive file's identity and times: a write replaces the file, so any write
// changes them.
struct HiveStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{}, ctime{};
  off_t size = -1;
  bool operator==(const HiveStamp& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec &&
           size == o.size;
  }
};

HiveStamp StampOfHive() {
  HiveStamp h;
  h.path = registry::HivePath();
  struct stat st {};
  if (::stat(h.path.c_str(), &st) == 0) {
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.mtime = st.st_mtim;
    h.ctime = st.st_ctim;
    h.size = st.st_size;
  }
  return h;
}

// The registry's interface metrics (none: automatic) of one hive.
std::mutex g_metric_mu;
HiveStamp g_metric_stamp;
bool g_metric_valid = false;
std::map<std::pair<int, uint32_t>, std::optional<uint32_t>> g_metrics;

}  // namespace

void ForgetInterfaceMetrics() {
  std::lock_guard l(g_metric_mu);
  g_metric_valid = false;
  g_metrics.clear();
}

uint32_t InterfaceMetricOf(int family, uint32_t index, bool* automatic) {
  // The stamp is taken before the read: a write in between only makes the
  // next call read again.
  HiveStamp stamp = StampOfHive();
  std::optional<uint32_t> value;
  bool known = false;
  const auto key = std::make_pair(family, index);
  {
    std::lock_guard l(g_metric_mu);
    if (!g_metric_valid || !(g_metric_stamp == stamp)) {
      g_metrics.clear();
      g_metric_stamp = stamp;
      g_metric_valid = true;
    }
    if (auto it = g_metrics.find(key); it != g_metrics.end()) {
      value = it->second;
      known = true;
    }
  }
  if (!known) {
    auto v = registry::GetDword(InterfaceKey(AdapterName(index)), MetricValue(family));
    if (v) value = *v;
    std::lock_guard l(g_metric_mu);
    if (g_metric_valid && g_metric_stamp == stamp) g_metrics[key] = value;
  }
  if (automatic) *automatic = !value.has_value();
  if (value) return *value;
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
  int fd = IoctlSocket();
  if (fd < 0) return false;
  ifreq ifr{};
  ifr.ifr_ifindex = static_cast<int>(index);
  if (::ioctl(fd, SIOCGIFNAME, &ifr) != 0) return false;
  return ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_POINTOPOINT);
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

}  // namespace platform::netif::detail
