/*
 * Moves IPv4 packets between two TUN devices in separate network namespaces and serves DNS and
 * HTTP at the edge end. Start does the work through Build, which makes the devices, addresses and
 * sockets first and starts the threads that use them afterwards. Attach and Detach then only
 * switch a tc redirect and the carrying_ flag, which the carrier thread checks for each packet.
 * The name of the attached adapter is guarded by mu_; the flag and the counters are atomics. The
 * destructor joins the threads before it closes the descriptors they read.
 */
#include "tools/edgeworld/userplane.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>

#include <httplib.h>

#include "tools/edgeworld/netns.h"

namespace edgeworld {

namespace {

// Drops the command's output and keeps its error, so that Ip and Tc calls fit a chain of Status
// checks.
base::Status Check(const base::Result<std::string>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// An interface name ip and tc take as one (no option, no path).
bool ValidDevice(const std::string& name) {
  // IFNAMSIZ counts the terminating null, so a name of exactly that size is refused as well. A
  // leading '-' would be read as an option by ip or tc.
  if (name.empty() || name.size() >= IFNAMSIZ || name.front() == '-') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

struct UserPlane::Http {
  httplib::Server server;
  std::thread thread;
  // Tells the destructor whether the server will ever reach its listening state.
  bool bound = false;
};

// Defined here because Http is incomplete in the header, where a plain unique_ptr deleter could
// not be instantiated.
void UserPlane::HttpDeleter::operator()(Http* h) const { delete h; }

base::Result<std::unique_ptr<UserPlane>> UserPlane::Start(const World& world, const UserPlaneOptions& opts) {
  auto up = std::unique_ptr<UserPlane>(new UserPlane(world));
  up->opts_ = opts;
  // With the default options this yields 10.45.0.53. Options() returns the filled-in address, not
  // the empty one.
  if (up->opts_.http_address.empty() && !opts.dns_servers.empty()) up->opts_.http_address = opts.dns_servers.front();
  // On failure `up` is destroyed here, so the destructor cleans up after a Build that stopped
  // anywhere. Members not reached yet must therefore keep their unset values (-1, empty, not
  // joinable).
  if (auto s = up->Build(); !s) return base::Fail(s.error());
  return up;
}

base::Status UserPlane::Build() {
  const std::string& U = world_.UeNs();
  const std::string& E = world_.EdgeNs();
  if (!ValidDevice(opts_.sim_device) || !ValidDevice(opts_.edge_device)) {
    return base::Failf("user plane: bad device names {:?}, {:?}", opts_.sim_device, opts_.edge_device);
  }
  auto sim = OpenTunIn(U, opts_.sim_device);
  if (!sim) return base::Fail(sim.error());
  sim_fd_ = *sim;
  auto edge = OpenTunIn(E, opts_.edge_device);
  if (!edge) return base::Fail(edge.error());
  edge_fd_ = *edge;

  // What is written into a TUN must be taken although its source is routed
  // elsewhere (the data adapter on the ue side); no IPv6 chatter on them.
  for (const auto& [ns, dev] : {std::pair{U, opts_.sim_device}, std::pair{E, opts_.edge_device}}) {
    // For rp_filter the kernel applies the larger of the "all" value and the device's own, so
    // clearing the device alone would not be enough. "default" is what interfaces created later
    // start with, such as a data adapter made after this.
    for (const std::string& conf : {std::string("all"), std::string("default"), dev}) {
      if (auto s = SetSysctl(ns, "net/ipv4/conf/" + conf + "/rp_filter", "0"); !s) return s;
    }
    if (auto s = SetSysctl(ns, "net/ipv6/conf/" + dev + "/disable_ipv6", "1"); !s) return s;
    if (auto s = Check(Ip(ns, {"link", "set", dev, "up"})); !s) return s;
  }

  // The data network's addresses on the edge's loopback.
  std::vector<std::string> addrs = opts_.dns_servers;
  if (!opts_.http_address.empty()) addrs.push_back(opts_.http_address);
  for (const auto& [name, addr] : opts_.names) addrs.push_back(addr);
  for (const auto& a : addrs) {
    if (std::find(added_addresses_.begin(), added_addresses_.end(), a) != added_addresses_.end()) continue;
    auto r = Ip(E, {"addr", "add", a + "/32", "dev", "lo"});
    if (r) {
      // Only addresses added here are recorded. One that already existed ("File exists") is used
      // but left in place by the destructor.
      added_addresses_.push_back(a);
    } else if (r.error().Text().find("File exists") == std::string::npos) {
      return base::Fail(r.error());
    }
  }
  if (auto s = Check(Ip(E, {"route", "add", opts_.pdu_address + "/32", "dev", opts_.edge_device})); !s) return s;

  for (const auto& a : opts_.dns_servers) {
    // One socket per address, each bound to it, so that an answer leaves from the address the
    // query was sent to.
    auto fd = OpenSocketIn(E, AF_INET, SOCK_DGRAM);
    if (!fd) return base::Fail(fd.error());
    dns_fds_.push_back(*fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    if (::inet_pton(AF_INET, a.c_str(), &sa.sin_addr) != 1) return base::Failf("user plane: DNS server {:?}", a);
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return base::Failf("user plane: DNS on {}: {}", a, std::strerror(errno));
    }
  }

  // The HTTP service listens on every edge address of the data network.
  http_.reset(new Http());
  http_->server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++http_requests_;
    res.set_content(opts_.http_body, "text/plain");
  });
  // The bind's outcome travels in a shared state the thread may outlive us with.
  auto bound = std::make_shared<std::promise<bool>>();
  std::future<bool> bound_result = bound->get_future();
  bool entered = false;
  http_->thread = StartThreadIn(
      E,
      [bound, h = http_.get(), port = opts_.http_port] {
        // Binding and listening are separate steps, so the outcome of the bind can be reported
        // before the thread blocks in the accept loop.
        bool ok = h->server.bind_to_port("0.0.0.0", port);
        bound->set_value(ok);
        if (ok) h->server.listen_after_bind();
      },
      &entered);
  // Checked before the future is read: only the thread's body fulfils the promise, and get() would
  // wait forever if that body did not run.
  if (!entered) return base::Failf("user plane: cannot enter {}", E);
  http_->bound = bound_result.get();
  if (!http_->bound) return base::Failf("user plane: HTTP service cannot bind port {}", opts_.http_port);

  auto sock = OpenSocketIn(U, AF_INET, SOCK_DGRAM);
  if (!sock) return base::Fail(sock.error());
  ue_sock_ = *sock;
  if (!stop_.Ok()) return base::Failf("user plane: pipe: {}", std::strerror(errno));
  // Started last, once the descriptors both threads read are in place; Build does not change them
  // afterwards.
  carrier_ = std::thread([this] { Carry(); });
  dns_ = std::thread([this] { ServeDns(); });
  return {};
}

UserPlane::~UserPlane() {
  (void)Detach();
  stop_.Stop();
  if (carrier_.joinable()) carrier_.join();
  if (dns_.joinable()) dns_.join();
  if (http_ && http_->thread.joinable()) {
    if (http_->bound) {
      // stop() ends only a server that listens: wait until it does.
      while (!http_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      http_->server.stop();
    }
    http_->thread.join();
  }
  for (int fd : dns_fds_) ::close(fd);
  for (int fd : {sim_fd_, edge_fd_, ue_sock_}) {
    if (fd >= 0) ::close(fd);
  }
  for (const auto& a : added_addresses_) (void)Ip(world_.EdgeNs(), {"addr", "del", a + "/32", "dev", "lo"});
}

base::Status UserPlane::Attach(const std::string& data_device) {
  if (!ValidDevice(data_device)) return base::Failf("user plane: bad device name {:?}", data_device);
  // Called before the lock is taken, because Detach locks mu_ itself and std::mutex is not
  // recursive.
  if (auto s = Detach(); !s) return s;
  std::lock_guard l(mu_);
  const std::string& U = world_.UeNs();
  if (auto s = Check(Tc(U, {"qdisc", "add", "dev", data_device, "clsact"})); !s) return s;
  // A u32 match with value 0 and mask 0 compares no bits, so it accepts every IPv4 packet.
  auto f = Tc(U, {"filter", "add", "dev", data_device, "egress", "protocol", "ip", "u32", "match", "u32", "0", "0",
                  "action", "mirred", "egress", "redirect", "dev", opts_.sim_device});
  if (!f) {
    (void)Tc(U, {"qdisc", "del", "dev", data_device, "clsact"});
    return base::Fail(f.error());
  }
  // Set only when both tc commands succeeded; a failed Attach leaves the user plane detached.
  data_device_ = data_device;
  carrying_ = true;
  return {};
}

base::Status UserPlane::Detach() {
  std::lock_guard l(mu_);
  // Cleared before tc runs, so the carrier starts dropping packets without waiting for the
  // command.
  carrying_ = false;
  if (data_device_.empty()) return {};
  std::string dev = std::move(data_device_);
  data_device_.clear();
  if (DataDeviceGone(dev)) return {};
  return Check(Tc(world_.UeNs(), {"qdisc", "del", "dev", dev, "clsact"}));
}

bool UserPlane::Attached() const {
  std::lock_guard l(mu_);
  return !data_device_.empty();
}

std::string UserPlane::DataDevice() const {
  std::lock_guard l(mu_);
  return data_device_;
}

bool UserPlane::DataDeviceGone(const std::string& dev) const {
  struct ifreq ifr {};
  // At most size - 1 bytes are copied into a zeroed struct, which keeps the name terminated.
  // Errors other than ENODEV count as "still there".
  std::memcpy(ifr.ifr_name, dev.c_str(), std::min(dev.size(), sizeof ifr.ifr_name - 1));
  return ::ioctl(ue_sock_, SIOCGIFINDEX, &ifr) != 0 && errno == ENODEV;
}

void UserPlane::Carry() {
  std::string buf(65536, '\0');
  int ends[2] = {sim_fd_, edge_fd_};
  auto ready = [&](std::size_t i) {
    // Index 0 is the ue side and 1 the edge, so 1 - i is always the opposite end: reading 0 writes
    // to 1 and counts as uplink.
    int from = ends[i], to = ends[1 - i];
    // Empties the device on each wakeup. This relies on non-blocking descriptors: a blocking read
    // would keep the thread from noticing the stop.
    for (;;) {
      ssize_t len = ::read(from, buf.data(), buf.size());
      if (len <= 0) break;
      // The high half of the first byte is the IP version: 0x45 gives 4, while an IPv6 packet's
      // 0x60 gives 6 and is dropped.
      bool ipv4 = (static_cast<uint8_t>(buf[0]) >> 4) == 4;
      // Counted before the write: once the packet is out its receiver may
      // look at the counters, and must find it there.
      auto& carried = i == 0 ? up_ : down_;
      bool sent = false;
      if (carrying_ && ipv4 && world_.PathUp()) {
        ++carried;
        sent = ::write(to, buf.data(), static_cast<std::size_t>(len)) == len;
        // A failed write takes the count back, so the packet ends up in the dropped counter alone.
        if (!sent) --carried;
      }
      if (!sent) ++dropped_;
    }
  };
  // The adapter went away with its qdisc: nothing is attached any more.
  auto idle = [&] {
    std::lock_guard l(mu_);
    if (!data_device_.empty() && DataDeviceGone(data_device_)) {
      data_device_.clear();
      carrying_ = false;
    }
  };
  stop_.Serve({sim_fd_, edge_fd_}, ready, 200, idle);
}

void UserPlane::ServeDns() {
  std::string buf(4096, '\0');
  stop_.Serve(dns_fds_, [&](std::size_t i) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t len =
        ::recvfrom(dns_fds_[i], buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (len <= 0) return;
    auto answer = dns::Answer(std::string_view(buf.data(), static_cast<std::size_t>(len)), opts_.names);
    if (!answer) return;
    // Counted before the send, so a client that holds the answer already finds it in the counter.
    ++dns_queries_;
    (void)::sendto(dns_fds_[i], answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });
}

}  // namespace edgeworld
