// Real peers for tests: each starts on a free loopback port and is stopped
// (and reaped) when the object goes away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace testpeers {

// A TCP port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A TCP socket listening with `backlog` on a free port of 127.0.0.1, or -1
// when the system refuses; the port goes to `port`.
inline int ListenOnLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A UDP socket bound to a free port of 127.0.0.1, or -1 when the system
// refuses; the port goes to `port`. Holding it keeps the port taken.
inline int BindUdpOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A UDP socket on a free port of 127.0.0.1 that a test hands to the program
// under test (as its destination) and reads datagrams from, one at a time.
class UdpCatcher {
 public:
  // Next() waits at most `wait` for a datagram.
  explicit UdpCatcher(std::chrono::seconds wait = std::chrono::seconds(5)) {
    fd_ = BindUdpOnLoopback(&port_);
    timeval tv{static_cast<time_t>(wait.count()), 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpCatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpCatcher(const UdpCatcher&) = delete;
  UdpCatcher& operator=(const UdpCatcher&) = delete;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The next datagram, or "" when none came in time.
  std::string Next() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener on a free port of 127.0.0.1 that accepts TCP connections (the
// kernel's backlog) and never says a word.
class SilentListener {
 public:
  SilentListener() { fd_ = ListenOnLoopback(8, &port_); }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A server program on a free port of 127.0.0.1: started, waited for until it
// accepts connections (at most 5 s), and stopped and reaped with the object.
class PortServer {
 public:
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;
  bool ok() const { return pid_ > 0 && CanConnect(port_); }
  int port() const { return port_; }

 protected:
  PortServer() : port_(FreePort()) {}
  ~PortServer() { Stop(); }
  void Start(const std::string& program, const std::vector<std::string>& args) {
    auto pid = platform::Spawn(program, args);
    if (pid) pid_ = *pid;
    for (int i = 0; i < 500 && pid_ > 0 && !CanConnect(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  int port_ = 0;
  int pid_ = -1;
};

// redis-server without persistence.
class RedisServer : public PortServer {
 public:
  RedisServer() {
    char tmpl[] = "/tmp/corvanta-redis-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Start("redis-server",
          {"--bind", "127.0.0.1", "--port", std::to_string(port_), "--save", "", "--appendonly", "no", "--dir", dir_});
  }
  ~RedisServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

// nats-server without persistence.
class NatsServer : public PortServer {
 public:
  NatsServer() { Start("nats-server", {"-a", "127.0.0.1", "-p", std::to_string(port_)}); }
  // "nats://127.0.0.1:<port>".
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
};

// A stand-in for a proxy named in the environment: it listens on a free port
// of 127.0.0.1, records the first line of every connection (a CONNECT or a
// proxied request) and closes it. Tests use it to show that nothing goes
// through a proxy.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ListenOnLoopback(16, &port_);
    th_ = std::thread([this] { Loop(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char ch;
      pollfd q{c, POLLIN, 0};
      while (line.size() < 1024 && ::poll(&q, 1, 1000) > 0 && ::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard l(mu_);
        lines_.push_back(line.empty() ? "<connection>" : line);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testpeers
