#include "platform/netif/netlink.h"

namespace platform::netif {

using namespace detail;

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

}  // namespace platform::netif
