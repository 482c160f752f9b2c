// Tests: a UDP listener on 127.0.0.1 and a free port standing for the UI's
// event port (installed as CORVANTA_EVENT_PORT while it lives). Its receive
// buffer is large, so a long run of messages waits in it whole.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/base/json.h"

namespace tcommon::testing {

class EventListener {
 public:
  EventListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::setenv("CORVANTA_EVENT_PORT", std::to_string(port_).c_str(), 1);
  }
  ~EventListener() {
    ::close(fd_);
    ::unsetenv("CORVANTA_EVENT_PORT");
  }
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  int Port() const { return port_; }
  // The next datagram's text; "" when none comes within `limit`.
  std::string Next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // The event object of the next message (null when none came or it is no
  // event message).
  base::Json NextEvent(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto j = base::ParseJson(Next(limit));
    if (!j || !j->is_object() || !j->contains("args")) return base::Json();
    return (*j)["args"]["event"];
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tcommon::testing
