// A datagram socket on 127.0.0.1 held by a child process of another user,
// with the groups a test gives it: the local attacker, or a window started
// with the UI users' group. The child sends what it is asked to and counts
// what reaches it until the object lets go; Finish() gives the count. Root
// only (the child changes its user).
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace testpeers {

class ForeignUdp {
 public:
  // `port` 0: a free port (see Port()). Port() is 0 when the child failed.
  ForeignUdp(uid_t uid, gid_t gid, std::vector<gid_t> groups, uint16_t port = 0) {
    int ready[2], result[2];
    if (::pipe(ready) != 0 || ::pipe(hold_) != 0 || ::pipe(result) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold_[1]);
      ::close(result[0]);
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        ::_exit(1);
      uint16_t p = ntohs(sa.sin_port);
      if (::write(ready[1], &p, sizeof p) != sizeof p) ::_exit(1);
      // Datagrams to send, as the parent asks ([port][length][bytes]), until
      // it lets go.
      for (;;) {
        uint16_t to = 0;
        uint32_t len = 0;
        if (::read(hold_[0], &to, sizeof to) != sizeof to || ::read(hold_[0], &len, sizeof len) != sizeof len) break;
        std::vector<char> d(len);
        if (len > 0 && ::read(hold_[0], d.data(), len) != static_cast<ssize_t>(len)) break;
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(to);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      }
      int n = 0;
      char buf[65536];
      while (::recv(fd, buf, sizeof buf, 0) >= 0) ++n;
      (void)::write(result[1], &n, sizeof n);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    ::close(result[1]);
    result_ = result[0];
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~ForeignUdp() { (void)Finish(); }
  ForeignUdp(const ForeignUdp&) = delete;
  ForeignUdp& operator=(const ForeignUdp&) = delete;

  uint16_t Port() const { return port_; }
  // Has the child send `data` from its socket to 127.0.0.1:`to` (the request
  // is small enough to go through the pipe whole).
  void Send(uint16_t to, const std::vector<uint8_t>& data) {
    uint32_t len = static_cast<uint32_t>(data.size());
    (void)::write(hold_[1], &to, sizeof to);
    (void)::write(hold_[1], &len, sizeof len);
    if (len > 0) (void)::write(hold_[1], data.data(), len);
  }
  pid_t Pid() const { return pid_; }

  // Lets the child go; the number of datagrams that reached it (-1: failed).
  int Finish() {
    if (pid_ <= 0) return -1;
    ::close(hold_[1]);
    int n = -1;
    if (::read(result_, &n, sizeof n) != sizeof n) n = -1;
    ::close(result_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return n;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int hold_[2] = {-1, -1};
  int result_ = -1;
};

}  // namespace testpeers
