/*
 * Runs a blocking receive loop on one IPv4 UDP socket and lets other threads send through that
 * socket. StartUdpServer resolves and binds the address, then filters each datagram by sender,
 * decodes it and passes it with its context id to the dispatch callback. The mutex guards the
 * descriptor and the listening, ended and closed flags, but is not held during socket reads or
 * writes. Close ends the loop, while the descriptor itself lives until the destructor.
 */
#include "nwu-vici/app/udp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/crash.h"
#include "platform/net.h"

namespace vici {

std::string UDPAddr::IP() const {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return buf;
}

uint16_t UDPAddr::Port() const { return ntohs(sa.sin_port); }

std::string UDPAddr::String() const { return fmt::format("{}:{}", IP(), Port()); }

base::Result<UDPAddr> UDPAddr::Resolve(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return base::Failf("address {}: missing port in address", hostport);
  std::string host = hostport.substr(0, colon);
  std::string portText = hostport.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check refuses trailing text such as "80x", and "70000" parses but exceeds 65535. Port
  // 0 passes and leaves the choice to bind.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return base::Failf("address {}: invalid port", hostport);
  }
  if (host.empty()) host = "127.0.0.1";
  auto addrs = platform::LookupHost(host, AF_INET);
  if (!addrs) return base::Fail(addrs.error());
  UDPAddr a;
  a.sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, addrs->front().c_str(), &a.sa.sin_addr);
  a.sa.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

VICIUDPServer::VICIUDPServer(std::string service, NWuDispatch dispatch, std::string nwuAddress)
    : service(std::move(service)), dispatch_(std::move(dispatch)), nwuAddress_(std::move(nwuAddress)) {}

VICIUDPServer::~VICIUDPServer() {
  // Close takes and releases mu_ itself, so it has to come before the lock below. StartUdpServer
  // must have returned before destruction, because its loop uses the descriptor and these members.
  Close();
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status VICIUDPServer::Listen(UDPAddr& local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("listen udp {}: socket: {}", local.String(), std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.sa), sizeof local.sa) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Failf("listen udp {}: bind: {}", local.String(), std::strerror(e));
  }
  // Reads the bound address back into local, so after a request for port 0 the logs and LocalAddr
  // show the port really assigned.
  socklen_t len = sizeof local.sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.sa), &len);
  std::lock_guard l(mu_);
  // Close may have run before there was a descriptor to shut down. Checking under the lock that
  // publishes fd_ keeps the loop from blocking on a socket nobody would wake.
  if (closed_) {
    ::close(fd);
    return base::Failf("listen udp {}: use of closed network connection", local.String());
  }
  fd_ = fd;
  local_ = local;
  listening_ = true;
  cv_.notify_all();
  return base::Ok();
}

// Compares the address only, so any source port is accepted; an nwuAddress_ that does not parse
// matches no sender.
bool VICIUDPServer::FromNWu(const UDPAddr& sender) const {
  in_addr want{};
  return ::inet_pton(AF_INET, nwuAddress_.c_str(), &want) == 1 && want.s_addr == sender.sa.sin_addr.s_addr;
}

base::Status VICIUDPServer::StartUdpServer() {
  logger::Trace("Entering UdpServer:StartudpServer");
  // Runs on every return, including a failed resolve or bind, so a thread in WaitListening wakes
  // at once and does not sit out its limit.
  struct Exit {
    VICIUDPServer* s;
    ~Exit() {
      {
        std::lock_guard l(s->mu_);
        s->ended_ = true;
      }
      s->cv_.notify_all();
      logger::Trace("Exiting UdpServer:StartudpServer");
    }
  } exit{this};

  auto local = UDPAddr::Resolve(service);
  if (!local) {
    logger::Tracef("Error VICIUDPServer, Cannot resolve udpservie[{}]", service);
    return base::Fail(local.error());
  }
  logger::Tracef("UDP: Resolved Address[{}]", local->String());
  in_addr nwu{};
  if (::inet_pton(AF_INET, nwuAddress_.c_str(), &nwu) != 1) {
    logger::Trace("Error VICIUDPServer, ListenPaket failed");
    return base::Failf("NWu address {:?} is not an IPv4 address", nwuAddress_);
  }
  if (auto s = Listen(*local); !s) {
    logger::Trace("Error VICIUDPServer, ListenPaket failed");
    return s;
  }
  logger::Tracef("UDP: Listen success. Conn details: [{}]", local->String());

  // The descriptor is copied so that recvfrom blocks without mu_; holding it there would stall
  // SendTo and Close.
  int fd;
  {
    std::lock_guard l(mu_);
    fd = fd_;
  }
  for (;;) {
    // A datagram longer than this buffer is cut to its length and the rest is lost, so n never
    // exceeds kNWuReadBufferLen.
    uint8_t buf[kNWuReadBufferLen];
    UDPAddr from;
    socklen_t fromLen = sizeof from.sa;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.sa), &fromLen);
    // Taken before the lock and the logging, which could change errno.
    int err = errno;
    bool closed;
    {
      std::lock_guard l(mu_);
      closed = closed_;
    }
    if (n < 0 && err == EINTR && !closed) continue;
    // A result of 0 may be an empty datagram or a socket that was shut down, so closed_ decides,
    // not n. A signal's EINTR was retried above; other read errors end the loop.
    if (closed || n < 0) {
      base::Error e = closed ? base::Errorf("read udp {}: use of closed network connection", local->String())
                             : base::Errorf("read udp {}: {}", local->String(), std::strerror(err));
      logger::Trace("Error VICIUDPServer, ListenPaket failed");
      return base::Fail(e);
    }
    logger::Tracef("UDP: Received new msg from [{}]", from.String());
    if (!FromNWu(from)) {
      logger::Errorf("UDP: Dropping datagram of {} octets from [{}]: not the NWu address {}", n, from.String(),
                     nwuAddress_);
      continue;
    }
    base::RunGuarded(
        [&] {
          if (auto s = udpHandleRxMsg(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)), from); !s) {
            // A decoding failure is only logged, and the loop goes on to the next datagram.
            logger::Errorf("Failure during UDP msg handling...ERROR: {}", s.error());
          }
        },
        HandleCrash(true));
  }
}

base::Status VICIUDPServer::udpHandleRxMsg(std::span<const uint8_t> datagram, const UDPAddr& sender) {
  logger::Trace("Entering VICIUDPServer:UdpHanldeRxMsg");
  logger::Tracef("Rx Raw Buffer: {}", base::Hex(datagram.data(), datagram.size()));
  VICIUDPMsg msg;
  NWuReader r(datagram);
  if (auto s = UnMarshalTxRxMsg(r, msg); !s) return s;
  int idx = Utils.GetAttrIndex(msg.numTlvs, msg.aTLV, AttrContextID);
  // A context id item too short to hold an id counts as none.
  if (idx < 0 || msg.aTLV[idx].aVal.size() < 4) {
    logger::Trace("udpHandleRxMsg: couldn't get ueContextId");
    return base::Ok();
  }
  uint64_t ctxID = Utils.GetContextIdFromBytes(msg.aTLV[idx].aVal);
  // The id is extracted beforehand because msg is moved away here. With no dispatch set, the
  // decoded message is dropped and Ok is still returned.
  if (dispatch_) dispatch_(ctxID, std::move(msg), sender);
  logger::Trace("Exiting VICIUDPServer:UdpHanldeRxMsg");
  return base::Ok();
}

base::Status VICIUDPServer::SendTo(std::span<const uint8_t> data, const UDPAddr& to) {
  int fd;
  {
    std::lock_guard l(mu_);
    // Tested before fd_, which stays non-negative after Close and so cannot show that the endpoint
    // is closed.
    if (closed_) return base::Failf("write udp {}->{}: use of closed network connection", local_.String(), to.String());
    if (fd_ < 0) return base::Failf("write udp {}: endpoint not listening", to.String());
    fd = fd_;
  }
  ssize_t n =
      ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.sa), sizeof to.sa);
  if (n < 0) return base::Failf("write udp {}->{}: {}", local_.String(), to.String(), std::strerror(errno));
  return base::Ok();
}

void VICIUDPServer::Close() {
  std::lock_guard l(mu_);
  // Set under the lock that the loop takes after each recvfrom, so a reader woken by the shutdown
  // sees it. It is never reset, so a closed server cannot listen again.
  closed_ = true;
  // Wakes a read blocked on the socket; the descriptor stays until destruction.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool VICIUDPServer::WaitListening(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // Waiting on ended_ too gives an early answer when startup fails. listening_ stays true after
  // the loop ends, hence the second test in the return.
  cv_.wait_for(l, limit, [&] { return listening_ || ended_; });
  return listening_ && !ended_;
}

UDPAddr VICIUDPServer::LocalAddr() const {
  std::lock_guard l(mu_);
  return local_;
}

}  // namespace vici
