/*
 * Serves a line protocol over TCP with one accepting thread and one thread per connection, and
 * writes the two XML answers that go with it. Each connection thread cuts command lines out of its
 * own buffer, records them, runs the hook and then sends the answer, bent by the fault in force.
 * The mutex guards the hook, the recorded commands, the kept payload and the lists of threads and
 * descriptors, while the counters and the fault are atomics. Start() comes first; Stop() ends the
 * threads before it closes any descriptor.
 */
#include "tools/speedsrv/speedsrv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace speedsrv {

namespace {

// send() may take only part of the data, so this loops until all of it is handed over.
// MSG_NOSIGNAL turns a connection closed by the client into an error return; otherwise SIGPIPE
// would end the whole process.
bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A block of `n` bytes of "ABCDEFGHIJ..." with a line feed as the last byte
// when `lineFeedLast`; sent in pieces from one pattern buffer.
bool SendBlock(int fd, uint64_t n, bool lineFeedLast) {
  // Holds no line feed, so the one SendBlock adds is the only one in a block. Each piece starts
  // again at 'A': the letters jump from 'F' to 'A' after every 65536 bytes.
  static const std::string pattern = [] {
    std::string s(65536, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + i % 10);
    return s;
  }();
  // Must come before the subtraction, since 0 - 1 would wrap to a huge unsigned length. For n =
  // 100000 with a line feed, body is 99999, sent as 65536 and 34463 bytes, and then the line feed.
  if (n == 0) return true;
  uint64_t body = lineFeedLast ? n - 1 : n;
  while (body > 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(body, pattern.size()));
    if (!SendAll(fd, pattern.data(), k)) return false;
    body -= k;
  }
  return !lineFeedLast || SendAll(fd, "\n", 1);
}

std::string Attr(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Ten significant digits keep coordinates such as 52.520008 whole; the stream's default of six
// would print 52.52.
std::string Num(double v) {
  std::ostringstream o;
  o.precision(10);
  o << v;
  return o.str();
}

}  // namespace

Server::Server(Fault fault) : fault_(fault) {}

// After an explicit Stop() this second call finds no thread to join and no descriptor to close.
Server::~Server() { Stop(); }

void Server::SetBeforeAnswer(std::function<void(const std::string&)> hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

// When a later step throws, the socket stays in listenFd_ and is closed by Stop() or the
// destructor. The port in `a` stays 0, so bind picks a free one and getsockname reads it back.
void Server::Start(const std::string& address) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("speedsrv: socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("speedsrv: not an IPv4 address: " + address);
  address_ = address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("speedsrv: bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A bound socket that does not listen keeps the port and refuses connections.
  if (fault_.load() == Fault::Refuse) return;
  if (::listen(listenFd_, 64) != 0) throw std::runtime_error(std::string("speedsrv: listen: ") + std::strerror(errno));
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The acceptor is joined first, so no connection can be added afterwards;
// shutting the sockets down then wakes workers blocked in recv or send. stopping_ is not set back,
// so an object serves only once.
void Server::Stop() {
  stopping_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because a worker may still need mu_ in Record() or Answer() before it
  // can finish.
  for (auto& t : workers) t.join();
  {
    // Closed only after the join: a number closed earlier could be reused by the system while a
    // worker still reads from it.
    std::lock_guard l(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void Server::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ again even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Switches off Nagle's delay, so that short replies leave at once and do not distort a
    // measured round trip.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_++;
    // The descriptor and its thread are entered under one lock, so Stop() finds both or neither. A
    // connection accepted during the stop is closed here instead of being served.
    std::lock_guard l(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Record(const std::string& line) {
  {
    std::lock_guard l(mu_);
    commands_.push_back(line);
  }
  // Wakes WaitForCommands(). Serve() records a line before answering it, so a client that has its
  // answer can count on the command being listed.
  cv_.notify_all();
}

void Server::Answer(const std::string& line) {
  // The hook is copied and run without the lock, so it may itself call Commands() or
  // SetBeforeAnswer() without a deadlock. It runs on the connection's thread, and hooks of several
  // connections can overlap.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard l(mu_);
    hook = hook_;
  }
  if (hook) hook(line);
}

void Server::Serve(int fd) {
  // TCP keeps no message borders: one recv may bring part of a line, or a line along with payload
  // and further commands. What is left over stays here for the next step.
  std::string buf;
  char chunk[65536];
  // Reads more into buf; false at the end of the connection.
  auto fill = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // Only shuts the connection down, as the descriptor is still listed in fds_ and Stop() closes
  // it.
  auto closeNow = [&] { ::shutdown(fd, SHUT_RDWR); };
  for (;;) {
    auto nl = buf.find('\n');
    while (nl == std::string::npos) {
      if (!fill()) return;
      nl = buf.find('\n');
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Record(line);
    // Read once per command, so SetFault() acts from the next command on and never changes one
    // half-way.
    const Fault f = fault_.load();
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "QUIT") return;
    if (f == Fault::Silent) continue;
    if (cmd == "PING") {
      Answer(line);
      std::string reply;
      switch (f) {
        case Fault::PongWord: reply = "PONG x\n"; break;
        case Fault::PongAlone: reply = "PONG\n"; break;
        case Fault::Pang: reply = "PANG 1\n"; break;
        default:
          reply = "PONG " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) +
                  "\n";
      }
      if (!SendAll(fd, reply.data(), reply.size())) return;
    } else if (cmd == "DOWNLOAD") {
      // Stays 0 when the number is missing, and then nothing is sent.
      uint64_t n = 0;
      words >> n;
      Answer(line);
      if (f == Fault::ShortBlock || f == Fault::EarlyLineFeed || f == Fault::CloseMidBlock) {
        // For "DOWNLOAD 1000" 500 bytes go out. Except for CloseMidBlock the connection stays open
        // and the next command is read.
        const uint64_t half = n / 2;
        if (!SendBlock(fd, half, f == Fault::EarlyLineFeed)) return;
        downloadBytes_ += half;
        if (f == Fault::CloseMidBlock) return closeNow();
        continue;
      }
      if (!SendBlock(fd, n, true)) return;
      downloadBytes_ += n;
    } else if (cmd == "UPLOAD") {
      uint64_t n = 0;
      words >> n;
      // The announced size includes the command line and its line feed. "UPLOAD 1000 0" takes 14
      // bytes, leaving 986 of payload and the answer "OK 1000 986". A size no larger than the line
      // means no payload, rather than a wrapped subtraction.
      const uint64_t lineLen = line.size() + 1;
      uint64_t want = n > lineLen ? n - lineLen : 0;
      const uint64_t stopAt = f == Fault::CloseMidBlock ? want / 2 : want;
      uint64_t got = 0;
      while (got < stopAt) {
        if (buf.empty() && !fill()) return;
        // Never takes more than the payload still due, so a command sent right behind it stays in
        // buf.
        const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), stopAt - got));
        {
          std::lock_guard l(mu_);
          if (payload_.size() < kKeptPayload) {
            payload_.append(buf, 0, std::min<std::size_t>(k, kKeptPayload - payload_.size()));
          }
        }
        payloadBytes_ += k;
        got += k;
        buf.erase(0, k);
      }
      if (f == Fault::CloseMidBlock) return closeNow();
      Answer(line);
      const std::string reply =
          (f == Fault::NoOk ? "NO " : "OK ") + std::to_string(n) + " " + std::to_string(got) + "\n";
      if (!SendAll(fd, reply.data(), reply.size())) return;
    }
  }
}

std::vector<std::string> Server::Commands() const {
  std::lock_guard l(mu_);
  return commands_;
}

std::string Server::Payload() const {
  std::lock_guard l(mu_);
  return payload_;
}

bool Server::WaitForCommands(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  // Counts all commands since the object was made, not since this call. Returns false when the
  // limit passes with fewer than n.
  return cv_.wait_for(l, limit, [&] { return commands_.size() >= n; });
}

std::string SettingsXml(const std::string& ip, double lat, double lon, const std::string& isp,
                        const std::string& ignoreids) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n"
         "<client ip=\"" +
         Attr(ip) + "\" lat=\"" + Num(lat) + "\" lon=\"" + Num(lon) + "\" isp=\"" + Attr(isp) +
         "\" isprating=\"3.7\" rating=\"0\" ispdlavg=\"0\" ispulavg=\"0\" loggedin=\"0\" country=\"TL\" />\n"
         "<server-config threadcount=\"4\" ignoreids=\"" +
         Attr(ignoreids) + "\" notonmap=\"\" forcepingid=\"\" preferredserverid=\"\"/>\n</settings>\n";
}

std::string ServersXml(const std::vector<ServerEntry>& servers) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n<servers>\n";
  for (const auto& s : servers) {
    // Built before escaping, so a host with special characters is escaped once, as part of the
    // whole URL.
    const std::string url = s.url.empty() ? "http://" + s.host + "/speedtest/upload.php" : s.url;
    out += "<server url=\"" + Attr(url) + "\" lat=\"" + Num(s.lat) + "\" lon=\"" + Num(s.lon) + "\" name=\"" +
           Attr(s.name) + "\" country=\"" + Attr(s.country) + "\" cc=\"TL\" sponsor=\"" + Attr(s.sponsor) + "\" id=\"" +
           std::to_string(s.id) + "\" url2=\"" + Attr(url) + "\" host=\"" + Attr(s.host) + "\" />\n";
  }
  return out + "</servers>\n</settings>\n";
}

}  // namespace speedsrv
