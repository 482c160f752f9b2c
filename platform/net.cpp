/*
 * Opens stream and loopback datagram sockets, resolves names, and finds out from /proc who holds a
 * datagram socket. Functions that open a descriptor close it on each later failure, so the caller
 * receives either an open one or an error. To trace a datagram's sender, UdpSocketOwners turns an
 * address and port into inodes, ProcessesHoldingSocket turns an inode into process ids, and
 * ProcessHasGroup tests such a process. The /proc answers are snapshots: a socket or process may
 * be gone by the time they are used.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

const base::Error ErrConnectTimedOut = base::Error::New(std::strerror(ETIMEDOUT));

namespace {

// A time-out reported by the kernel and a deadline passed in ConnectStream both end up as the same
// shared error.
base::Error SysError(int e) {
  if (e == ETIMEDOUT) return ErrConnectTimedOut;
  return base::Error::New(std::strerror(e));
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

base::Result<int> ConnectStream(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>* stop) {
  // Non-blocking from the start, so that connect returns at once and the poll loop below decides
  // how long to wait.
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(SysError(errno));
  // The error number is passed by value, so it is taken from errno before close can overwrite it.
  auto fail = [fd](int e) {
    ::close(fd);
    return base::Fail(SysError(e));
  };
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(errno);
    for (;;) {
      // The cast rounds toward zero: with less than a millisecond left the deadline counts as
      // passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(ETIMEDOUT);
      if (stop && stop->load()) return fail(ECANCELED);
      pollfd p{fd, POLLOUT, 0};
      // Waits in slices so the loop can look at `stop` and the clock again: with 2500 ms left it
      // polls for 10 ms when there is a stop flag, else for 1000 ms. The cap also keeps the value
      // within int. A signal (EINTR) just starts another round with the time left worked out anew.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), stop ? 10 : 1000)));
      if (n < 0 && errno != EINTR) return fail(errno);
      if (n > 0) break;
    }
    // Poll also wakes for a connect that failed, so being writable is no proof of success;
    // SO_ERROR holds the outcome, such as ECONNREFUSED.
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  // Callers get a blocking socket; the other status flags are kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

base::Result<std::vector<std::string>> LookupHost(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry an address
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    else if (p->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    // A linear search keeps the resolver's order while dropping repeats.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.push_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Failf("lookup {}: no such host", host);
  return out;
}

base::Result<int> BindLoopbackUdp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError(errno));
  sockaddr_in sa = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved because close may change errno.
    int e = errno;
    ::close(fd);
    return base::Fail(SysError(e));
  }
  return fd;
}

base::Result<int> ConnectLoopbackUdp(uint16_t port, uint16_t* localPort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError(errno));
  sockaddr_in sa = Loopback(port);
  // Connecting a datagram socket sends nothing: it fixes the peer and makes the system choose the
  // local port. Success does not show that anyone listens there.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(SysError(e));
  }
  if (localPort) {
    // If the local name cannot be read the port is given as 0 and the socket is still returned.
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    *localPort = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0 ? ntohs(local.sin_port) : 0;
  }
  return fd;
}

base::Result<int> SetReceiveBuffer(int fd, int bytes) {
  // The forced form needs CAP_NET_ADMIN; the plain one is held down to the system limit without an
  // error, which is why the size is read back.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
    return base::Fail(SysError(errno));
  // Linux doubles the requested size for its own bookkeeping, so asking for 65536 can give 131072
  // here.
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return base::Fail(SysError(errno));
  return got;
}

namespace {

// One line of /proc/net/udp{,6}: "sl local_address rem_address st ... uid
// timeout inode ...", the address in hexadecimal as the kernel holds it in
// memory, the port in hexadecimal host order.
struct UdpLine {
  std::string localHex;
  uint16_t port = 0;
  uid_t uid = 0;
  uint64_t inode = 0;
};

// Splits on blanks, with each colon-joined pair, such as the two queue sizes, counting as one
// word. On a little-endian machine "0100007F:1F90" gives the address text "0100007F" and port
// 8080. `out` is written only after the checks have passed.
bool ParseUdpLine(const std::string& line, UdpLine* out) {
  std::istringstream in(line);
  std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
  if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) return false;
  auto colon = local.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  unsigned long port = std::strtoul(local.c_str() + colon + 1, &end, 16);
  if (*end != '\0' || port > 65535) return false;
  out->localHex = local.substr(0, colon);
  out->port = static_cast<uint16_t>(port);
  out->uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
  out->inode = std::strtoull(inode.c_str(), nullptr, 10);
  return true;
}

// The address as /proc prints it: each 32-bit word of the address in memory
// order, printed as a host-order number.
std::string WordsHex(const void* addr, std::size_t len) {
  std::string s;
  const auto* p = static_cast<const unsigned char*>(addr);
  for (std::size_t i = 0; i < len; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", w);
    s += buf;
  }
  return s;
}

}  // namespace

base::Result<std::vector<UdpSocketOwner>> UdpSocketOwners(in_addr addr, uint16_t port) {
  in_addr any{};
  in6_addr mapped{}, any6{};
  // Builds ::ffff:a.b.c.d, the form in which an IPv6 socket holds an IPv4 address.
  mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &addr.s_addr, 4);
  const std::string v4[] = {WordsHex(&addr, 4), WordsHex(&any, 4)};
  const std::string v6[] = {WordsHex(&mapped, 16), WordsHex(&any6, 16)};
  std::vector<UdpSocketOwner> out;
  bool read = false;
  for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream in(table);
    if (!in) continue;  // no IPv6 in this kernel
    read = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      UdpLine l;
      if (!ParseUdpLine(line, &l) || l.port != port) continue;
      // Eight digits mean an IPv4 entry; IPv6 entries have 32.
      const auto& want = l.localHex.size() == 8 ? v4 : v6;
      if (l.localHex == want[0] || l.localHex == want[1]) out.push_back({l.uid, l.inode});
    }
  }
  // Keeps "could not look" apart from "no such socket", which is an empty list.
  if (!read) return base::Failf("no datagram socket table readable");
  return out;
}

std::vector<pid_t> ProcessesHoldingSocket(uint64_t inode) {
  namespace fs = std::filesystem;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Each process has its own error code, so an unreadable or vanished one does not end the walk
    // over /proc.
    std::error_code fec;
    for (fs::directory_iterator fd(proc->path() / "fd", fec), fend; !fec && fd != fend; fd.increment(fec)) {
      std::error_code lec;
      // A link that cannot be read gives an empty path, which never matches.
      if (fs::read_symlink(fd->path(), lec).string() == want) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        // One match is enough, so a process holding the socket through several descriptors is
        // listed once.
        break;
      }
    }
  }
  return out;
}

bool ProcessHasGroup(pid_t pid, gid_t gid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    bool gidLine = line.starts_with("Gid:");
    if (!gidLine && !line.starts_with("Groups:")) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    int n = 0;
    for (unsigned long g; words >> g; ++n) {
      // Gid: real, effective, saved, file system; the saved one is not used.
      if (gidLine && n == 2) continue;
      if (static_cast<gid_t>(g) == gid) return true;
    }
  }
  return false;
}

}  // namespace platform
