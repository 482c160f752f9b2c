/*
 * Relays vici frames between clients and an upstream daemon and changes what clients see of one
 * IKE SA. The accept thread dials the daemon for each client and starts two threads per
 * connection: one notes the client's commands and registrations while forwarding them, the other
 * uses those notes to rewrite or add list-sa events on the way back. MarkEstablished and the Emit
 * methods change the SA and children that later listings show. That state is guarded by mu_ and
 * each connection's notes by Conn::mu; where both are held, Conn::mu is taken first.
 */
#include "tools/edgeworld/vici_passthrough.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "tools/edgeworld/netns.h"

namespace edgeworld {

namespace {

constexpr std::string_view kTcp = "tcp://";
constexpr std::string_view kUnix = "unix://";

struct Endpoint {
  bool is_unix = false;
  std::string path;        // unix
  std::string host, port;  // tcp
};

base::Result<Endpoint> ParseEndpoint(const std::string& uri) {
  Endpoint e;
  if (uri.starts_with(kUnix)) {
    e.is_unix = true;
    e.path = uri.substr(kUnix.size());
    if (e.path.empty() || e.path.front() != '/') return base::Failf("vici endpoint {:?}: no absolute path", uri);
    // A path as long as sun_path is refused too, since the terminating null needs a byte. UnixAddr
    // copies without a check of its own and relies on this.
    if (e.path.size() >= sizeof(sockaddr_un{}.sun_path)) return base::Failf("vici endpoint {:?}: path too long", uri);
    return e;
  }
  if (!uri.starts_with(kTcp)) return base::Failf("vici endpoint {:?}: neither tcp:// nor unix://", uri);
  std::string hp = uri.substr(kTcp.size());
  // The last colon separates the port, because an IPv6 host contains colons itself.
  auto colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hp.size()) {
    return base::Failf("vici endpoint {:?}: no host and port", uri);
  }
  e.host = hp.substr(0, colon);
  e.port = hp.substr(colon + 1);
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  return e;
}

// On success the caller owns the list and must free it with freeaddrinfo.
base::Result<addrinfo*> Resolve(const Endpoint& e) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: no name lookup takes place, and a host such as "localhost" is refused.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &res);
  if (rc != 0 || !res) return base::Failf("vici endpoint {}:{}: {}", e.host, e.port, ::gai_strerror(rc));
  return res;
}

sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// A connected stream socket toward `uri`, opened inside `netns`.
base::Result<int> Dial(const std::string& uri, const std::string& netns) {
  auto e = ParseEndpoint(uri);
  if (!e) return base::Fail(e.error());
  if (e->is_unix) {
    // A socket belongs to the namespace it was created in, so the connect below needs no namespace
    // switch.
    auto fd = OpenSocketIn(netns, AF_UNIX, SOCK_STREAM);
    if (!fd) return fd;
    sockaddr_un sa = UnixAddr(e->path);
    if (::connect(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(*fd);
      return base::Failf("dial unix {}: {}", e->path, std::strerror(err));
    }
    return fd;
  }
  auto ai = Resolve(*e);
  if (!ai) return base::Fail(ai.error());
  auto fd = OpenSocketIn(netns, (*ai)->ai_family, SOCK_STREAM);
  if (!fd) {
    ::freeaddrinfo(*ai);
    return fd;
  }
  int rc = ::connect(*fd, (*ai)->ai_addr, (*ai)->ai_addrlen);
  int err = errno;
  ::freeaddrinfo(*ai);
  if (rc != 0) {
    ::close(*fd);
    return base::Failf("dial tcp {}:{}: {}", e->host, e->port, std::strerror(err));
  }
  // Sends small frames at once instead of holding them back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error; a SIGPIPE would by default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // An end of stream in the middle counts as failure, so callers get all n bytes or false.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void QuickAck(int fd) {
  // The daemon writes a packet's length and body as two segments; without a
  // quick ACK the second waits for the delayed-ACK timer (harmless on unix sockets).
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// One packet's whole frame (length field and body); nullopt at the end of the
// stream or on a length the protocol does not allow.
std::optional<std::string> ReadFrame(int fd) {
  std::string frame(4, '\0');
  // TCP_QUICKACK does not stay set, so it is renewed before each of the two reads.
  QuickAck(fd);
  if (!ReadAll(fd, frame.data(), 4)) return std::nullopt;
  auto u = reinterpret_cast<const unsigned char*>(frame.data());
  // The length is big-endian and excludes its own four bytes: 00 00 01 02 means 258 bytes of body
  // and a frame of 262.
  std::size_t n = (std::size_t{u[0]} << 24) | (std::size_t{u[1]} << 16) | (std::size_t{u[2]} << 8) | u[3];
  // Checked before the resize, so the peer's length field cannot demand more than kMaxPacketSize.
  if (n == 0 || n > vici::kMaxPacketSize) return std::nullopt;
  frame.resize(4 + n);
  QuickAck(fd);
  if (!ReadAll(fd, frame.data() + 4, n)) return std::nullopt;
  return frame;
}

std::optional<vici::Packet> Decode(const std::string& frame) {
  // Skips the length field; the frame must hold at least four bytes, which ReadFrame guarantees.
  auto p = vici::DecodePacket(std::string_view(frame).substr(4));
  if (!p) return std::nullopt;
  return std::move(*p);
}

bool Send(int fd, uint8_t type, const std::string& name, const vici::Message& m) {
  auto bytes = vici::EncodePacket(vici::Packet{type, name, m});
  return bytes && WriteAll(fd, *bytes);
}

}  // namespace

// Builds the section shown for a child in listings and events. Only the name, id, state and
// traffic selectors vary; reqid repeats uniqueid and the rest is fixed.
vici::Message ChildSa::Section() const {
  vici::Message m;
  m.Set("name", name);
  m.Set("uniqueid", uniqueid);
  m.Set("reqid", uniqueid);
  m.Set("state", state);
  m.Set("mode", "TUNNEL");
  m.Set("protocol", "ESP");
  m.Set("encap", "yes");
  m.Set("local-ts", local_ts);
  m.Set("remote-ts", remote_ts);
  return m;
}

struct ViciPassThrough::Conn {
  int client = -1;
  int daemon = -1;
  // The relay thread and EmitEvent both write to the client. Holding this for a whole frame keeps
  // one frame from landing inside another.
  std::mutex write_mu;  // writes toward the client
  std::mutex mu;        // the fields below
  std::string cmd;      // the command in flight
  vici::Message request;
  bool sa_seen = false;                                    // the command's list-sa events held the SA
  // The daemon's confirmations are matched by order alone: the oldest entry belongs to the next
  // answer. The flag is true for a registration, false for its removal.
  std::deque<std::pair<bool, std::string>> registrations;  // awaiting the daemon's answer
  std::set<std::string> events;                            // confirmed registrations
  std::thread to_daemon, to_client;
  // Directions that have ended; 2 means the connection can be let go. A failed dial sets 2
  // directly, as no threads were started.
  std::atomic<int> finished{0};

  // Wakes threads blocked in recv or send but leaves the descriptors open, so their numbers cannot
  // be reused while a thread still holds them.
  void Shutdown() {
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (daemon >= 0) ::shutdown(daemon, SHUT_RDWR);
  }
  // Joins before closing. The sockets must have been shut down by then, or the joins would wait
  // for the peers to hang up.
  ~Conn() {
    if (to_daemon.joinable()) to_daemon.join();
    if (to_client.joinable()) to_client.join();
    if (client >= 0) ::close(client);
    if (daemon >= 0) ::close(daemon);
  }
  bool WriteClient(std::string_view bytes) {
    std::lock_guard l(write_mu);
    return WriteAll(client, bytes);
  }
};

base::Result<std::unique_ptr<ViciPassThrough>> ViciPassThrough::Start(const PassThroughOptions& opts) {
  auto p = std::unique_ptr<ViciPassThrough>(new ViciPassThrough());
  p->opts_ = opts;
  // Only parsed here, so that a malformed address fails at the start; the daemon is dialled anew
  // for each client.
  if (auto up = ParseEndpoint(opts.upstream); !up) return base::Fail(up.error());
  auto e = ParseEndpoint(opts.listen);
  if (!e) return base::Fail(e.error());
  if (e->is_unix) {
    // A socket file left by an earlier run is replaced; anything else is not touched.
    struct stat st {};
    if (::lstat(e->path.c_str(), &st) == 0) {
      // lstat does not follow links, so a symbolic link at this path is refused even if it leads
      // to a socket.
      if (!S_ISSOCK(st.st_mode)) return base::Failf("vici listen {}: exists and is no socket", e->path);
      ::unlink(e->path.c_str());
    }
    auto fd = OpenSocketIn(opts.listen_netns, AF_UNIX, SOCK_STREAM);
    if (!fd) return base::Fail(fd.error());
    // Stored at once, so that on the error returns below the destructor closes it.
    p->listen_fd_ = *fd;
    sockaddr_un sa = UnixAddr(e->path);
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return base::Failf("vici listen {}: bind: {}", e->path, std::strerror(errno));
    }
    // Only the owner (root) may talk to the daemon through it.
    ::chmod(e->path.c_str(), 0770);
    // Set only after the bind succeeded; the destructor removes the file only when this is set.
    p->unix_path_ = e->path;
    p->uri_ = opts.listen;
  } else {
    auto ai = Resolve(*e);
    if (!ai) return base::Fail(ai.error());
    auto fd = OpenSocketIn(opts.listen_netns, (*ai)->ai_family, SOCK_STREAM);
    if (!fd) {
      ::freeaddrinfo(*ai);
      return base::Fail(fd.error());
    }
    p->listen_fd_ = *fd;
    int one = 1;
    ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = ::bind(*fd, (*ai)->ai_addr, (*ai)->ai_addrlen);
    int err = errno;
    ::freeaddrinfo(*ai);
    if (rc != 0) return base::Failf("vici listen {}: bind: {}", opts.listen, std::strerror(err));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // ParseEndpoint took the brackets off an IPv6 host; they are put back here so the result
    // parses again.
    bool v6 = e->host.find(':') != std::string::npos;
    p->uri_ = v6 ? fmt::format("tcp://[{}]:{}", e->host, port) : fmt::format("tcp://{}:{}", e->host, port);
  }
  if (::listen(p->listen_fd_, 16) != 0) return base::Failf("vici listen {}: {}", opts.listen, std::strerror(errno));
  if (!p->stop_.Ok()) return base::Failf("vici listen: pipe: {}", std::strerror(errno));
  p->accept_thread_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

ViciPassThrough::~ViciPassThrough() {
  // The accept thread ends first, so no connection can be added once the list is taken below.
  stop_.Stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    // Taken out under the lock but ended outside it, because the relay threads need mu_ themselves
    // before they can finish.
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Shutdown();
  conns.clear();  // joins their threads
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void ViciPassThrough::AcceptLoop() {
  stop_.Serve({listen_fd_}, [this](std::size_t) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted_;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->client = fd;
    // Finished connections are destroyed after the lock is released, since their destructor joins
    // threads.
    std::vector<std::shared_ptr<Conn>> done;
    {
      std::lock_guard l(mu_);
      // Connections whose both directions ended are let go here.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->finished == 2) {
          done.push_back(std::move(*it));
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      // Listed before the daemon is dialled, so Open() already counts a client that is still
      // waiting for its upstream.
      conns_.push_back(c);
    }
    done.clear();
    Serve(c);
  });
}

void ViciPassThrough::Serve(std::shared_ptr<Conn> c) {
  // Runs on the accept thread, so further clients wait until this dial has ended.
  auto up = Dial(opts_.upstream, opts_.upstream_netns);
  if (!up) {
    c->Shutdown();
    // The client sees its connection closed, and a later accept removes the entry.
    c->finished = 2;
    return;
  }
  c->daemon = *up;
  // The threads hold no reference: the connection joins them when it goes.
  Conn* raw = c.get();
  raw->to_client = std::thread([this, raw] {
    DaemonToClient(*raw);
    // Whichever direction ends first shuts both sockets, which makes the other thread's read fail
    // and end too.
    raw->Shutdown();
    ++raw->finished;
  });
  raw->to_daemon = std::thread([this, raw] {
    ClientToDaemon(*raw);
    raw->Shutdown();
    ++raw->finished;
  });
}

void ViciPassThrough::ClientToDaemon(Conn& conn) {
  Conn* c = &conn;
  for (;;) {
    auto frame = ReadFrame(c->client);
    if (!frame) return;
    // A frame that cannot be decoded is still forwarded unchanged; decoding serves only the notes
    // kept here.
    if (auto p = Decode(*frame)) {
      std::lock_guard l(c->mu);
      if (p->type == vici::kCmdRequest) {
        // Noted before the frame is sent on. The other way round, the daemon's answer could reach
        // the other thread before the command is known.
        c->cmd = p->name;
        c->request = std::move(p->msg);
        c->sa_seen = false;
      } else if (p->type == vici::kEventRegister || p->type == vici::kEventUnregister) {
        c->registrations.emplace_back(p->type == vici::kEventRegister, p->name);
      }
    }
    if (!WriteAll(c->daemon, *frame)) return;
  }
}

void ViciPassThrough::DaemonToClient(Conn& conn) {
  Conn* c = &conn;
  for (;;) {
    auto frame = ReadFrame(c->daemon);
    if (!frame) return;
    std::string out = std::move(*frame);
    std::string before;  // a list-sa event the daemon did not send
    if (auto p = Decode(out)) {
      std::lock_guard l(c->mu);
      // True only while a list-sas is in flight whose filters admit the SA and the SA is marked
      // established; otherwise the daemon's frames pass as they are.
      bool listing = c->cmd == "list-sas" && Established() && ListsSa(c->request);
      switch (p->type) {
        case vici::kEvent:
          if (listing && p->name == "list-sa") {
            bool seen = false;
            if (Rewrite(p->msg, &seen)) {
              c->sa_seen = c->sa_seen || seen;
              // If encoding fails, the daemon's original frame goes out instead.
              auto bytes = vici::EncodePacket(*p);
              if (bytes) out = std::move(*bytes);
            }
          }
          break;
        case vici::kCmdResponse:
        case vici::kCmdUnknown:
          // The daemon finished its listing without the SA, so an event is made up for it, but
          // only for a client that registered for list-sa.
          if (listing && p->type == vici::kCmdResponse && !c->sa_seen && c->events.count("list-sa")) {
            vici::Message m;
            m.Set(opts_.ike_name, EstablishedSa());
            auto bytes = vici::EncodePacket(vici::Packet{vici::kEvent, "list-sa", m});
            if (bytes) before = std::move(*bytes);
          }
          // Either answer ends the command, so later list-sa events are no longer taken for its
          // results.
          c->cmd.clear();
          c->request = {};
          break;
        case vici::kEventConfirm:
        case vici::kEventUnknown:
          if (!c->registrations.empty()) {
            auto [reg, name] = c->registrations.front();
            c->registrations.pop_front();
            // The registration counts only once the daemon confirms it. An "unknown" answer still
            // uses up its queue entry, which keeps later answers matched.
            if (p->type == vici::kEventConfirm) {
              if (reg) {
                c->events.insert(name);
              } else {
                c->events.erase(name);
              }
            }
          }
          break;
        default: break;
      }
    }
    // Goes out ahead of the response, because the response ends the listing for the client. Both
    // writes happen after the connection's lock is released.
    if (!before.empty() && !c->WriteClient(before)) return;
    if (!c->WriteClient(out)) return;
  }
}

bool ViciPassThrough::ListsSa(const vici::Message& request) const {
  // Without an "ike" filter the SA is listed; with one, it must be text equal to the configured
  // name.
  if (const vici::Value* v = request.Get("ike"); v && !(v->IsText() && v->Text() == opts_.ike_name)) return false;
  // As the daemon reads it: a number, where 0 (or no number) filters nothing.
  auto number = [](const std::string& t) {
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text has to be digits: "12" gives 12, while "12x" and "" give 0 and so do not
    // filter.
    return ec == std::errc() && p == t.data() + t.size() ? n : 0ULL;
  };
  if (const vici::Value* v = request.Get("ike-id"); v && v->IsText()) {
    unsigned long long want = number(v->Text());
    std::lock_guard l(mu_);
    if (want != 0 && want != number(sa_.Text("uniqueid"))) return false;
  }
  return true;
}

// Changes the event in place and returns false, leaving it untouched, when it holds no section for
// the configured name.
bool ViciPassThrough::Rewrite(vici::Message& msg, bool* seen) const {
  vici::Value* v = msg.Get(opts_.ike_name);
  if (!v || !v->IsSection()) return false;
  *seen = true;
  vici::Message& sa = v->Section();
  sa.Set("state", "ESTABLISHED");
  sa.Set("remote-host", opts_.edge_address);
  sa.Set("remote-port", "4500");
  // The plug-in daemon's SA holds exactly the children it brought up.
  std::lock_guard l(mu_);
  vici::Message kids;
  for (const auto& [key, child] : children_) kids.Set(key, child.Section());
  // Replaces the daemon's own list of children instead of adding to it, even when no child is up.
  sa.Set("child-sas", kids);
  return true;
}

// Asks the daemon over a connection of its own for the SA's current fields, then overlays the
// established state. The SA is marked even if the daemon cannot be asked; the returned status then
// carries the error.
base::Status ViciPassThrough::MarkEstablished() {
  vici::Message found;
  base::Status st;
  auto fd = Dial(opts_.upstream, opts_.upstream_netns);
  if (!fd) {
    st = base::Fail(fd.error());
  } else {
    vici::Message req;
    req.Set("ike", opts_.ike_name);
    bool ok = Send(*fd, vici::kEventRegister, "list-sa", {});
    bool confirmed = false, replied = false;
    // Events may come before the confirmation; the reply ends the listing.
    while (ok && !replied) {
      auto frame = ReadFrame(*fd);
      if (!frame) break;
      auto p = Decode(*frame);
      if (!p) break;
      // The listing is requested only after the registration is confirmed, so its events are not
      // missed.
      if (p->type == vici::kEventConfirm && !confirmed) {
        confirmed = true;
        ok = Send(*fd, vici::kCmdRequest, "list-sas", req);
      } else if (p->type == vici::kEvent && p->name == "list-sa" && confirmed) {
        if (const vici::Value* v = p->msg.Get(opts_.ike_name); v && v->IsSection()) found = v->Section();
      } else if (p->type == vici::kCmdResponse || p->type == vici::kCmdUnknown || p->type == vici::kEventUnknown) {
        replied = true;
      }
    }
    if (!replied) st = base::Failf("vici {}: list-sas got no answer", opts_.upstream);
    ::close(*fd);
  }
  // The daemon listed no such SA or was not reached, so a minimal one is made up and clients still
  // have something to see.
  if (found.Empty()) {
    found.Set("uniqueid", "1");
    found.Set("version", "2");
    found.Set("initiator", "yes");
  }
  found.Set("state", "ESTABLISHED");
  found.Set("remote-host", opts_.edge_address);
  found.Set("remote-port", "4500");
  // Children are kept apart in children_ and added whenever the SA is shown; the daemon's would be
  // stale.
  found.Delete("child-sas");
  // Taken only after the exchange with the daemon, so relayed listings do not wait for the
  // network.
  std::lock_guard l(mu_);
  sa_ = std::move(found);
  established_ = true;
  return st;
}

void ViciPassThrough::ClearEstablished() {
  std::lock_guard l(mu_);
  // sa_ keeps its last fields, and a later child event still uses them.
  established_ = false;
  children_.clear();
}

bool ViciPassThrough::Established() const {
  std::lock_guard l(mu_);
  return established_;
}

vici::Message ViciPassThrough::EstablishedSa() const {
  std::lock_guard l(mu_);
  // Works on a copy, so callers can change or encode the result without the lock.
  vici::Message sa = sa_;
  vici::Message kids;
  for (const auto& [key, child] : children_) kids.Set(key, child.Section());
  sa.Set("child-sas", kids);
  return sa;
}

// Returns how many clients the event was written to; 0 also when it cannot be encoded.
int ViciPassThrough::EmitEvent(const std::string& name, const vici::Message& msg) {
  auto bytes = vici::EncodePacket(vici::Packet{vici::kEvent, name, msg});
  if (!bytes) return 0;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    // The copied pointers keep the connections alive while they are written to without mu_, so a
    // slow client does not hold up the others' listings.
    conns = conns_;
  }
  int n = 0;
  for (auto& c : conns) {
    bool registered;
    {
      std::lock_guard l(c->mu);
      registered = c->events.count(name) > 0;
    }
    // One ended direction is enough to skip a client, as its sockets are then shut down or about
    // to be.
    if (registered && c->finished == 0 && c->WriteClient(*bytes)) ++n;
  }
  return n;
}

vici::Message ViciPassThrough::EventMessage(bool up, const vici::Message& sa) const {
  vici::Message m;
  // A down event has no "up" key at all, rather than one with the value "no".
  if (up) m.Set("up", "yes");
  m.Set(opts_.ike_name, sa);
  return m;
}

int ViciPassThrough::EmitIkeUpDown(bool up) {
  // A failed query is ignored here: the SA is marked with the made-up fields and the event goes
  // out anyway.
  if (up && !Established()) (void)MarkEstablished();
  // Taken before the state is cleared, so a down event still names the children that go down with
  // the SA.
  vici::Message sa = EstablishedSa();
  if (!up) {
    sa.Set("state", "DELETING");
    ClearEstablished();
  }
  return EmitEvent("ike-updown", EventMessage(up, sa));
}

int ViciPassThrough::EmitChildUpDown(bool up, const ChildSa& child) {
  vici::Message sa;
  {
    std::lock_guard l(mu_);
    if (up) {
      // Stored before the event is sent, so a client that answers the event with list-sas already
      // sees the change.
      children_[child.Key()] = child;
    } else {
      children_.erase(child.Key());
    }
    sa = sa_;
  }
  // sa_ is empty until MarkEstablished has run once, so a child event sent earlier gets a minimal
  // SA around it.
  if (sa.Empty()) {
    sa.Set("uniqueid", "1");
    sa.Set("state", "ESTABLISHED");
    sa.Set("remote-host", opts_.edge_address);
  }
  vici::Message kids;
  // The event carries just the child concerned, not the others, and on a down event this child has
  // already left children_.
  kids.Set(child.Key(), child.Section());
  sa.Set("child-sas", kids);
  return EmitEvent("child-updown", EventMessage(up, sa));
}

int ViciPassThrough::Open() const {
  std::lock_guard l(mu_);
  int n = 0;
  // A connection counts as open until both directions have ended; each comparison adds 1 or 0.
  for (const auto& c : conns_) n += c->finished < 2;
  return n;
}

}  // namespace edgeworld
