/*
 * Turns the kernel's rtnetlink notifications into Event values for one handler per subscription.
 * Subscribe binds a socket to the chosen groups and hands it to a Sub, whose thread runs Loop.
 * Loop splits each datagram into messages for Dispatch, which calls the handler on that same
 * thread, so a slow handler delays later events.
 */
#include "platform/netif/netlink.h"

namespace platform::netif {

using namespace detail;

// ---- notifications ----

namespace {

// What the reader thread needs; shared so that a handler that ends its own
// subscription never leaves the thread on freed state.
struct SubState {
  mnl_socket* nl = nullptr;
  // An eventfd polled beside the socket: poll has no timeout, so the flag alone could not wake an
  // idle thread.
  int stop = -1;
  std::atomic<bool> stopped{false};
  std::function<void(const Event&)> handler;
  // Runs when both the Sub and the thread have let go, so no descriptor closes while the loop
  // still polls it.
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
      // A route with two next hops calls the handler twice; stopped is read before each call
      // because the first may end the subscription.
      for (auto& row : ExpandNextHops(nlh, rr)) {  // one event per next hop
        ev.index = row.r.index;
        SetMetrics(&row.r, row.priority, InterfaceMetricOf(ev.family, row.r.index, nullptr));
        ev.route = row.r;
        if (!st.stopped.load()) st.handler(ev);
      }
      return;
    }
    default: return;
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
    // Must not block: a recv that waited here would not notice the stop eventfd.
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
    // The thread captures its own copy of the pointer, not this, so the state outlives a Sub
    // destroyed from its handler.
    thread_ = std::thread([st = st_] { Loop(st); });
  }
  ~Sub() override {
    st_->stopped.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(st_->stop, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // ended from its own handler: the loop stops when the handler returns
    } else {
      // After the join no handler call is running or can start, so the caller may free what the
      // handler uses.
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
  // 4 << 20 asks for 4 MiB, to ride out bursts. Forcing it needs CAP_NET_ADMIN; without that the
  // socket keeps its default size.
  int rcvbuf = 4 << 20;
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  if (mnl_socket_bind(nl, bits, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, since closing the socket may change errno.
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
