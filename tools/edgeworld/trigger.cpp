/*
 * Listens on UDP sockets and keeps count of the IKE_SA_INIT requests that reach them. Start binds
 * the sockets and then launches one thread, whose Loop sits in Stopper::Serve and passes each
 * datagram to Handle. Handle records the outcome under `mu_` and wakes the waiters, but runs the
 * callback with the lock released, so a callback may call Spis or Packets.
 */
#include "tools/edgeworld/trigger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tools/edgeworld/netns.h"

namespace edgeworld {

namespace {

// Two eight-byte SPIs, four single bytes (next payload, version, exchange type, flags), then
// message id and length of four bytes each.
constexpr std::size_t kIkeHeader = 28;
constexpr uint8_t kIkeSaInitExchange = 34;
constexpr uint8_t kFlagInitiator = 0x08;
constexpr uint8_t kFlagResponse = 0x20;

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::optional<std::string> ParseHeader(std::string_view d) {
  if (d.size() < kIkeHeader) return std::nullopt;
  auto p = reinterpret_cast<const unsigned char*>(d.data());
  bool spi_zero = true;
  for (int i = 0; i < 8; ++i) spi_zero = spi_zero && p[i] == 0;
  if (spi_zero) return std::nullopt;
  for (int i = 8; i < 16; ++i) {
    if (p[i] != 0) return std::nullopt;  // a responder SPI: no first request
  }
  if (p[17] != 0x20) return std::nullopt;  // IKEv2.0
  if (p[18] != kIkeSaInitExchange) return std::nullopt;
  if (!(p[19] & kFlagInitiator) || (p[19] & kFlagResponse)) return std::nullopt;
  if (Be32(p + 20) != 0) return std::nullopt;  // message id
  // The length counts the header and what follows but not a marker, which the caller has cut off
  // already.
  if (Be32(p + 24) != d.size()) return std::nullopt;
  std::string spi;
  for (int i = 0; i < 8; ++i) spi += fmt::format("{:02x}", p[i]);
  return spi;
}

}  // namespace

// Four leading zeros may be a marker or the start of an SPI. The marker reading is tried first,
// and when the rest is no valid header the whole datagram is read as one.
std::optional<IkeSaInit> ParseIkeSaInit(std::string_view d, bool nat_port) {
  if (nat_port && d.size() >= 4 && d.substr(0, 4) == std::string_view("\0\0\0\0", 4)) {
    if (auto spi = ParseHeader(d.substr(4))) return IkeSaInit{*spi, true};
  }
  if (auto spi = ParseHeader(d)) return IkeSaInit{*spi, false};
  return std::nullopt;
}

base::Result<std::unique_ptr<Trigger>> Trigger::Start(const TriggerOptions& opts, Callback cb) {
  // Every early return below destroys `t`, whose destructor closes the sockets gathered so far.
  auto t = std::unique_ptr<Trigger>(new Trigger());
  t->cb_ = std::move(cb);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, opts.address.c_str(), &sa.sin_addr) != 1) {
    return base::Failf("trigger: {:?} is no IPv4 address", opts.address);
  }
  for (uint16_t port : opts.ports) {
    auto fd = OpenSocketIn(opts.netns, AF_INET, SOCK_DGRAM);
    if (!fd) return base::Fail(fd.error());
    // Stored before bind, so that a failing bind does not leak the descriptor.
    t->socks_.push_back({*fd, port});
    sa.sin_port = htons(port);
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return base::Failf("trigger: bind {}:{}: {}", opts.address, port, std::strerror(errno));
    }
  }
  if (!t->stop_.Ok()) return base::Failf("trigger: pipe: {}", std::strerror(errno));
  // Started last, when the callback and the socket list are final: the thread reads both without a
  // lock.
  t->thread_ = std::thread([p = t.get()] { p->Loop(); });
  return t;
}

Trigger::~Trigger() {
  // The order matters: closing before the join could leave the loop polling a number the process
  // has already reused.
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
  for (auto& [fd, port] : socks_) ::close(fd);
}

void Trigger::Loop() {
  std::vector<int> fds;
  for (auto& [fd, port] : socks_) fds.push_back(fd);
  // Larger than any UDP payload, so no datagram is cut short and then fails the length check.
  std::string buf(65536, '\0');
  stop_.Serve(fds, [&](std::size_t i) {
    // poll can report a datagram that is then dropped; a blocking read would hang here and hold up
    // the destructor.
    ssize_t n = ::recv(socks_[i].first, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) Handle(std::string_view(buf.data(), static_cast<std::size_t>(n)), socks_[i].second == 4500);
  });
}

void Trigger::Handle(std::string_view data, bool nat_port) {
  auto init = ParseIkeSaInit(data, nat_port);
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (!init) {
      ++others_;
    } else {
      // Only looks: the SPI is entered after the callback.
      first = packets_.find(init->spi) == packets_.end();
    }
  }
  // A new SPI's callback has run before a waiter hears of the SPI, so what
  // it started or noted is there for whoever waited. (One thread handles
  // every datagram: nothing comes between the two steps.)
  if (first && cb_) cb_(init->spi);
  if (init) {
    std::lock_guard l(mu_);
    ++packets_[init->spi];
    if (first) order_.push_back(init->spi);
  }
  cv_.notify_all();
}

std::vector<std::string> Trigger::Spis() const {
  std::lock_guard l(mu_);
  return order_;
}

int Trigger::Packets(const std::string& spi) const {
  std::lock_guard l(mu_);
  auto it = packets_.find(spi);
  return it == packets_.end() ? 0 : it->second;
}

int Trigger::Others() const {
  std::lock_guard l(mu_);
  return others_;
}

bool Trigger::WaitPackets(const std::string& spi, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  // Returns at once when the count is already reached, and false when time runs out first.
  return cv_.wait_for(l, timeout, [&] {
    auto it = packets_.find(spi);
    return it != packets_.end() && it->second >= n;
  });
}

bool Trigger::WaitSpis(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return order_.size() >= n; });
}

}  // namespace edgeworld
