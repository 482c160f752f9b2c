#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

const base::Error ErrConnectTimedOut = base::Error::New(std::strerror(ETIMEDOUT));

namespace {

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

base::Result<int> ConnectStream(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(SysError(errno));
  auto fail = [fd](int e) {
    ::close(fd);
    return base::Fail(SysError(e));
  };
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(errno);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return fail(errno);
      if (n > 0) break;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

base::Result<int> BindLoopbackUdp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError(errno));
  sockaddr_in sa = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(SysError(e));
  }
  if (localPort) {
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    *localPort = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0 ? ntohs(local.sin_port) : 0;
  }
  return fd;
}

}  // namespace platform
