// Netlink plumbing shared by the interface, route and notification code of
// this library: the request socket, attribute tables and the parsers of link,
// address and route messages. Not part of the library's interface.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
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
#include "platform/registry.h"

#include "platform/netif/netif.h"

namespace platform::netif::detail {

constexpr size_t kBufSize = 1 << 16;

struct Tb {
  const nlattr* a[IFLA_MAX + RTA_MAX + 64] = {};
};

// The request socket. A thread keeps one between requests: a new socket
// (open, bind, port look-up) per request cost more than many requests do. The
// kept socket serves the thread only while the thread is in the network
// namespace it was opened in, and only after a request that it read to its
// end (an acknowledgement, an error or a dump's last part); one left in the
// middle of a reply is closed. A second Nl alive at once on a thread gets a
// socket of its own.
class Nl {
 public:
  Nl();
  ~Nl();
  Nl(const Nl&) = delete;
  Nl& operator=(const Nl&) = delete;

  // Sends one request and reads replies until the kernel is done; returns an errno.
  int Talk(nlmsghdr* nlh, mnl_cb_t cb, void* data);

  // The socket, for requests sent in turns (CreateRoutes/DeleteRoutes); null when none could be opened.
  mnl_socket* Socket() const { return nl_; }
  uint32_t PortId() const { return portid_; }
  // A caller that left replies unread says so: the socket is not kept.
  void MarkUnclean() { clean_ = false; }

 private:
  mnl_socket* nl_ = nullptr;
  uint32_t portid_ = 0;
  uint64_t netns_ = 0;
  bool clean_ = true;
};

// A fresh sequence number for a request.
uint32_t NextSeq();

// The reply buffer of the calling thread (kBufSize octets), made once.
char* ReplyBuffer();

// RFC 2863 operational states as IFLA_OPERSTATE carries them (<linux/if.h>
// clashes with <net/if.h>).
enum : uint8_t {
  IF_OPER_UNKNOWN,
  IF_OPER_NOTPRESENT,
  IF_OPER_DOWN,
  IF_OPER_LOWERLAYERDOWN,
  IF_OPER_TESTING,
  IF_OPER_DORMANT,
  IF_OPER_UP,
};

struct AddrRec {
  uint32_t index;
  UnicastAddress addr;
};

struct RawRoute {
  Route r;
  uint32_t priority = 0;
  uint8_t linux_protocol = 0;
  bool usable = false;
};
int AttrCb(const nlattr* attr, void* data);
OperStatus MapOper(uint8_t oper, unsigned flags);
bool ParseLink(const nlmsghdr* nlh, Interface* out);
bool ParseAddr(const nlmsghdr* nlh, AddrRec* out);
// Destination, prefix, next hop, interface and priority of a route message.
void FillRoute(const rtmsg* rtm, const Tb& tb, RawRoute* out);
bool ParseRoute(const nlmsghdr* nlh, RawRoute* out);
nlmsghdr* Header(char* buf, uint16_t type, uint16_t flags);
int DumpLinks(std::vector<Interface>* out);
int DumpAddrs(int family, std::vector<AddrRec>* out);
// A route with several next hops (RTA_MULTIPATH) is one row per next hop, as
// the platform's forwarding table lists it; any other route is itself.
std::vector<RawRoute> ExpandNextHops(const nlmsghdr* nlh, const RawRoute& base);
int DumpRoutes(int family, std::vector<RawRoute>* out);
std::string NameOf(uint32_t index);
// Automatic metric from the link speed, as the platform picks it.
uint32_t AutomaticMetric(uint32_t index);
const char* MetricValue(int family);
// The interface metric: the registry value when set, else the automatic one.
// The registry's values are kept per process while the hive stays the same
// file (a write replaces it, so its identity and times change with every
// write); the automatic metric is read from the link every time.
uint32_t InterfaceMetricOf(int family, uint32_t index, bool* automatic);
// Forgets the kept values (a write of this process).
void ForgetInterfaceMetrics();
bool IndexExists(uint32_t index);
// A route's metrics from its kernel priority: the route metric is what the
// priority holds above the interface metric, and the first metric is always
// route metric + interface metric. A priority below the interface metric
// (a route made outside the library, such as a default route with kernel
// metric 0) thus has route metric 0 and first metric = the interface metric.
void SetMetrics(Route* r, uint32_t priority, uint32_t interface_metric);
int ModifyAddr(uint16_t type, uint16_t flags, uint32_t index, const IpAddress& addr, uint8_t prefix);
// Adds (`create`) or deletes a route with an exact kernel priority (0 and no
// `with_priority`: any priority on delete).
bool IsPointToPoint(uint32_t index);
int ModifyRoute(bool create, const Route& r, bool with_priority, uint32_t priority);
int ModifyLink(uint32_t index, const std::function<void(nlmsghdr*, ifinfomsg*)>& fill);
bool LessAddr(const IpAddress& a, const IpAddress& b);

}  // namespace platform::netif::detail
