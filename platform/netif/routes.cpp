#include "platform/netif/netlink.h"

namespace platform::netif {

using namespace detail;

// ---- routes ----

namespace {

// A full tunnel's default route. The service's IPv4 default route through an
// interface is made as the two half-default routes 0.0.0.0/1 and
// 128.0.0.0/1: being longer, they win over any default route, whatever
// priority it was made with (a DHCP client's at 0 among them), while more
// specific routes (a pinned host, a LAN) still win over them. The listings
// show them as the one default route the emulated system would list.
bool IsServiceDefault(const Route& r) {
  const int family = r.destination.family ? r.destination.family : AF_INET;
  return family == AF_INET && r.prefix == 0 && r.kernel_protocol == kServiceRouteProtocol && r.index != 0;
}

Route Half(const Route& r, bool upper) {
  Route h = r;
  h.destination = IpAddress::Any(AF_INET);
  if (upper) h.destination.bytes[0] = 0x80;
  h.prefix = 1;
  if (h.next_hop.family != AF_INET) h.next_hop = IpAddress::Any(AF_INET);
  return h;
}

// Whether `r` (a listing's) is the service's lower or upper half.
bool IsServiceHalf(const Route& r, bool upper) {
  if (r.destination.family != AF_INET || r.prefix != 1 || r.kernel_protocol != kServiceRouteProtocol) return false;
  return r.destination == Half(r, upper).destination;
}

// The halves of a pair (same interface, next hop and metric) become the one
// default route they stand for.
void MergeHalves(std::vector<Route>* routes) {
  std::vector<bool> drop(routes->size(), false);
  for (std::size_t i = 0; i < routes->size(); ++i) {
    Route& lower = (*routes)[i];
    if (drop[i] || !IsServiceHalf(lower, false)) continue;
    for (std::size_t j = 0; j < routes->size(); ++j) {
      const Route& upper = (*routes)[j];
      if (drop[j] || !IsServiceHalf(upper, true) || upper.index != lower.index || !(upper.next_hop == lower.next_hop) ||
          upper.effective_metric != lower.effective_metric)
        continue;
      drop[j] = true;
      lower.prefix = 0;
      break;
    }
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < routes->size(); ++i)
    if (!drop[i]) (*routes)[k++] = (*routes)[i];
  routes->resize(k);
}

}  // namespace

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
  MergeHalves(out);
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
  if (IsServiceDefault(r)) {
    if (int e = ModifyRoute(true, Half(r, false), true, priority)) return CodeFromErrno(e);
    if (int e = ModifyRoute(true, Half(r, true), true, priority)) {
      ModifyRoute(false, Half(r, false), true, priority);
      return CodeFromErrno(e);
    }
    return kOk;
  }
  return CodeFromErrno(ModifyRoute(true, r, true, priority));
}

uint32_t DeleteRoute(const Route& r) {
  // The service's default route of an interface is its two halves (a delete
  // that names no protocol takes them too).
  Route own = r;
  if (own.kernel_protocol == 0) own.kernel_protocol = kServiceRouteProtocol;
  if (IsServiceDefault(own)) {
    const int lower = ModifyRoute(false, Half(own, false), false, 0);
    const int upper = ModifyRoute(false, Half(own, true), false, 0);
    if (lower == 0 || upper == 0) return kOk;
    if (r.kernel_protocol == kServiceRouteProtocol && (lower != ESRCH || upper != ESRCH))
      return CodeFromErrno(lower != ESRCH ? lower : upper);
  }
  // With a metric the delete takes that very route: two routes that differ
  // only in their metric (the edge pinned by the tunnel and by the host
  // routes) are each removed by their own delete, in any order.
  if (r.metric) {
    int family = r.destination.family ? r.destination.family : AF_INET;
    uint32_t ifm = r.index ? InterfaceMetricOf(family, r.index, nullptr) : 0;
    uint32_t priority = *r.metric > UINT32_MAX - ifm ? UINT32_MAX : *r.metric + ifm;
    return CodeFromErrno(ModifyRoute(false, r, true, priority));
  }
  return CodeFromErrno(ModifyRoute(false, r, false, 0));
}

uint32_t DeleteServiceRoutes() {
  uint32_t result = kOk;
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<RawRoute> raw;
    if (int e = DumpRoutes(family, &raw)) return CodeFromErrno(e);
    for (auto& rr : raw) {
      if (rr.linux_protocol != kServiceRouteProtocol) continue;
      if (int e = ModifyRoute(false, rr.r, true, rr.priority); e && e != ESRCH) result = CodeFromErrno(e);
    }
  }
  return result;
}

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
        rr->r.kernel_protocol = rtm->rtm_protocol;
        rr->usable = rtm->rtm_type == RTN_UNICAST;
        if (!tb.a[RTA_OIF]) *rr = ExpandNextHops(m, *rr).front();  // several next hops: the first
        return MNL_CB_OK;
      },
      &rr);
  if (e) return CodeFromErrno(e == ENETUNREACH || e == EHOSTUNREACH || e == ENOENT ? ENETUNREACH : e);
  if (!rr.usable) return kErrNetworkUnreachable;
  SetMetrics(&rr.r, rr.priority, InterfaceMetricOf(rr.r.destination.family, rr.r.index, nullptr));
  if (IsServiceHalf(rr.r, false) || IsServiceHalf(rr.r, true)) {
    rr.r.destination = IpAddress::Any(AF_INET);  // the default route it is half of
    rr.r.prefix = 0;
  }
  *out = rr.r;
  return kOk;
}

}  // namespace platform::netif
