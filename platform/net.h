// Sockets the service opens itself: stream connections with a deadline and
// the loopback datagram sockets of its local links. Every descriptor returned
// is close-on-exec and owned by the caller.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace platform {

// The connection did not complete before its deadline.
extern const base::Error ErrConnectTimedOut;

// Connects a blocking stream socket of the address's family to `addr`,
// waiting at most until `deadline` (real time: a listener that never accepts
// would otherwise hold the caller for the kernel's own time-out of minutes).
// A failure carries the system's text ("Connection refused"); past the
// deadline it is ErrConnectTimedOut. A caller that may give up earlier passes
// `stop`: once it reads true the connect ends within a few milliseconds with
// ECANCELED.
base::Result<int> ConnectStream(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>* stop = nullptr);

// The addresses `host` (a name or an address) resolves to through the host's
// resolver, as text, each once and in the resolver's order; `family` is
// AF_INET, AF_INET6 or AF_UNSPEC (both). Fails with "lookup <host>: <the
// resolver's reason>".
base::Result<std::vector<std::string>> LookupHost(const std::string& host, int family = AF_UNSPEC);

// A datagram socket bound to 127.0.0.1:`port`.
base::Result<int> BindLoopbackUdp(uint16_t port);

// A datagram socket connected to 127.0.0.1:`port`; the port the system gave
// its own end goes to `localPort` when that is not null.
base::Result<int> ConnectLoopbackUdp(uint16_t port, uint16_t* localPort = nullptr);

// Sets the receive buffer of a socket to `bytes`: beyond the system's limit
// when the process may (root), else as far as the limit allows. The size in
// force afterwards.
base::Result<int> SetReceiveBuffer(int fd, int bytes);

// Who holds a local datagram socket: the owner the kernel records for it
// and its inode, from the socket tables of the calling thread's network
// namespace (/proc/thread-self/net/udp and udp6).
struct UdpSocketOwner {
  uid_t uid = 0;
  uint64_t inode = 0;
};
// The sockets whose local end is `port` on the IPv4 address `addr` (network
// order), on the wildcard address, or, for IPv6 sockets, on :: or the mapped
// form of `addr`: every socket that could have sent from addr:port. Empty
// when none.
base::Result<std::vector<UdpSocketOwner>> UdpSocketOwners(in_addr addr, uint16_t port);

// The processes that hold the socket of inode `inode` open (read from
// /proc/<pid>/fd; processes that end or cannot be read meanwhile are skipped).
std::vector<pid_t> ProcessesHoldingSocket(uint64_t inode);

// Whether process `pid` has `gid` as its real, effective or a supplementary
// group (/proc/<pid>/status); false when it cannot be read.
bool ProcessHasGroup(pid_t pid, gid_t gid);

}  // namespace platform
