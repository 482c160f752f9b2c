#include "nwu-vici/app/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/commander.h"
#include "platform/net.h"

namespace vici {

namespace {
std::mutex g_uri_mu;
std::string& UriSlot() {
  static auto* s = new std::string(kDefaultViciUri);
  return *s;
}

using QuickAck = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_QUICKACK>;

base::Error Transport(const asio::error_code& ec) {
  if (ec == asio::error::eof) return ErrTransportEOF;
  return base::Errorf("vici: transport error: {}", ec.message());
}

std::atomic<std::size_t> g_max_events{kDefaultMaxQueuedEvents};
std::atomic<std::size_t> g_max_bytes{kDefaultMaxQueuedBytes};

}  // namespace

const base::Error ErrTransportEOF = base::Error::New("vici: transport error: EOF");

std::size_t MaxQueuedEvents() { return g_max_events.load(); }
void SetMaxQueuedEvents(std::size_t n) { g_max_events.store(n == 0 ? kDefaultMaxQueuedEvents : n); }
std::size_t MaxQueuedBytes() { return g_max_bytes.load(); }
void SetMaxQueuedBytes(std::size_t n) { g_max_bytes.store(n == 0 ? kDefaultMaxQueuedBytes : n); }

std::string ViciUri() {
  std::lock_guard l(g_uri_mu);
  return UriSlot();
}

void SetViciUri(std::string uri) {
  std::lock_guard l(g_uri_mu);
  UriSlot() = std::move(uri);
}

std::string Event::String() const { return fmt::format("{{{} {} {}}}", name, msg.String(), base::FormatGoTime(time)); }

struct Session::Impl {
  asio::io_context io;
  asio::generic::stream_protocol::socket sock{io};
  bool tcp = false;  // TCP options apply
  std::mutex close_mu;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  asio::error_code ec;
  impl_->sock.close(ec);
}

base::Result<std::shared_ptr<Session>> Session::New(const std::string& uri, base::Duration timeout) {
  constexpr std::string_view kTcp = "tcp://";
  constexpr std::string_view kUnix = "unix://";
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto impl = std::make_unique<Impl>();
  asio::error_code ec;
  int fd = -1;
  int family = AF_UNIX;
  if (uri.starts_with(kUnix)) {
    std::string path = uri.substr(kUnix.size());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path)
      return base::Failf("vici: endpoint {:?} has no usable path", uri);
    std::memcpy(a.sun_path, path.data(), path.size());
    auto c = platform::ConnectStream(reinterpret_cast<sockaddr*>(&a), sizeof a, deadline);
    if (!c) return base::Failf("dial unix {}: connect: {}", path, c.error());
    fd = *c;
  } else if (uri.starts_with(kTcp)) {
    std::string hostport = uri.substr(kTcp.size());
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostport.size()) {
      return base::Failf("vici: endpoint {:?} has no host and port", uri);
    }
    std::string host = hostport.substr(0, colon);
    std::string port = hostport.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(impl->io);
    auto endpoints = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
    if (ec) return base::Failf("dial tcp {}: {}", hostport, ec.message());
    base::Error err = base::Error::New(std::strerror(EHOSTUNREACH));
    for (const auto& e : endpoints) {
      auto ep = e.endpoint();
      auto c = platform::ConnectStream(ep.data(), static_cast<socklen_t>(ep.size()), deadline);
      if (c) {
        fd = *c;
        family = ep.protocol().family();
        break;
      }
      err = c.error();
    }
    if (fd < 0) {
      if (err.Is(platform::ErrConnectTimedOut)) return base::Failf("dial tcp {}: connect: i/o timeout", hostport);
      return base::Failf("dial tcp {}: connect: {}", hostport, err);
    }
    impl->tcp = true;
  } else {
    return base::Failf("vici: unsupported endpoint {:?}", uri);
  }
  impl->sock.assign(asio::generic::stream_protocol(family, SOCK_STREAM), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Fail(Transport(ec));
  }
  if (impl->tcp) impl->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

base::Status Session::Write(const Packet& p) { return WriteAll({&p, 1}); }

base::Status Session::Write(std::initializer_list<Packet> packets) {
  return WriteAll({packets.begin(), packets.size()});
}

base::Status Session::WriteAll(std::span<const Packet> packets) {
  if (closed_) return base::Fail(base::Error::New("vici: transport error: session closed"));
  std::string bytes;
  for (const Packet& p : packets) {
    auto one = EncodePacket(p);
    if (!one) return base::Fail(one.error());
    if (bytes.empty()) {
      bytes = std::move(*one);
    } else {
      bytes += *one;
    }
  }
  asio::error_code ec;
  asio::write(impl_->sock, asio::buffer(bytes), ec);
  if (ec) return base::Fail(Transport(ec));
  return {};
}

base::Result<Packet> Session::Read(std::string* keep) {
  if (closed_) return base::Fail(base::Error::New("vici: transport error: session closed"));
  asio::error_code ec;
  // The daemon writes the length and the body as two segments; without a quick
  // ACK the second one waits for the delayed-ACK timer.
  if (impl_->tcp) impl_->sock.set_option(QuickAck(true), ec);
  unsigned char len[4];
  asio::read(impl_->sock, asio::buffer(len), ec);
  if (ec) return base::Fail(Transport(ec));
  std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  if (n == 0 || n > kMaxPacketSize) return base::Failf("vici: invalid packet length {}", n);
  std::string body(n, '\0');
  if (impl_->tcp) impl_->sock.set_option(QuickAck(true), ec);
  asio::read(impl_->sock, asio::buffer(body), ec);
  if (ec) return base::Fail(Transport(ec));
  auto p = DecodePacket(body);
  if (p && keep) *keep = std::move(body);
  return p;
}

base::Status Session::Queue(std::string name, std::string body) {
  if (pending_.size() >= MaxQueuedEvents()) {
    base::IgnoreError(Close(), "a session on its way out; nothing more is read from it");
    return base::Failf("vici: more than {} events queued; session closed", MaxQueuedEvents());
  }
  const std::size_t cap = MaxQueuedBytes();
  while (!pending_.empty() && pendingBytes_ + body.size() > cap) {
    pendingBytes_ -= pending_.front().body.size();
    pending_.pop_front();
    ++dropped_;
  }
  if (dropped_ > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now - droppedLogged_ >= std::chrono::seconds(1)) {
      logger::Errorf("vici: {} queued events dropped, oldest first: more than {} bytes queued", dropped_, cap);
      droppedLogged_ = now;
      dropped_ = 0;
    }
  }
  pendingBytes_ += body.size();
  pending_.push_back(Queued{std::move(name), std::move(body), base::Now()});
  return {};
}

base::Result<Event> Session::Decoded(Queued q) {
  auto p = DecodePacket(q.body);
  if (!p) return base::Fail(p.error());
  return Event{std::move(q.name), std::move(p->msg), q.time};
}

base::Result<Packet> Session::ReadReply() {
  for (;;) {
    std::string body;
    auto p = Read(&body);
    if (!p) return p;
    if (p->type != kEvent) return p;
    if (auto q = Queue(std::move(p->name), std::move(body)); !q) return base::Fail(q.error());
  }
}

base::Result<Message> Session::CommandRequest(const std::string& cmd, const Message& msg) {
  std::lock_guard l(io_mu_);
  if (auto s = Write(Packet{kCmdRequest, cmd, msg}); !s) return base::Fail(s.error());
  auto p = ReadReply();
  if (!p) return base::Fail(p.error());
  if (p->type == kCmdUnknown) return base::Failf("vici: unknown command {:?}", cmd);
  if (p->type != kCmdResponse) return base::Failf("vici: unexpected packet type {} in reply to {:?}", p->type, cmd);
  if (const Value* s = p->msg.Get("success"); s && !(s->IsText() && s->Text() == "yes")) {
    return base::Failf("command failed: {}", p->msg.Text("errmsg"));
  }
  return std::move(p->msg);
}

base::Status Session::Register(uint8_t type, const std::string& event) {
  if (auto s = Write(Packet{type, event, {}}); !s) return s;
  return Confirmed(event);
}

base::Status Session::Confirmed(const std::string& event) {
  auto p = ReadReply();
  if (!p) return base::Fail(p.error());
  if (p->type == kEventUnknown) return base::Failf("vici: unknown event {:?}", event);
  if (p->type != kEventConfirm) {
    return base::Failf("vici: unexpected packet type {} in reply to event registration {:?}", p->type, event);
  }
  return {};
}

// A registration waits for its confirmation at most the command time limit:
// then the session is closed, which ends the blocked read.
base::Status Session::RegisterWithin(uint8_t type, const std::string& event) {
  std::lock_guard l(io_mu_);
  base::Duration limit = CommandTimeout();
  std::weak_ptr<Session> self = weak_from_this();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto timer = base::Timer::AfterFunc(limit, [self, fired] {
    if (auto s = self.lock()) {
      fired->store(true);
      base::IgnoreError(s->Close(), "a session on its way out; nothing more is read from it");
    }
  });
  auto st = Register(type, event);
  timer->Stop();
  if (fired->load()) {
    return base::Failf("vici: no confirmation of event registration {:?} within {}; session closed", event,
                       base::FormatDuration(limit));
  }
  return st;
}

base::Status Session::Subscribe(const std::string& event) { return RegisterWithin(kEventRegister, event); }

base::Status Session::Unsubscribe(const std::string& event) { return RegisterWithin(kEventUnregister, event); }

base::Result<std::vector<Message>> Session::StreamedCommandRequest(const std::string& cmd, const std::string& event,
                                                                   const Message& msg) {
  std::lock_guard l(io_mu_);
  if (auto s = Write({Packet{kEventRegister, event, {}}, Packet{kCmdRequest, cmd, msg}, Packet{kEventUnregister, event, {}}});
      !s) {
    return base::Fail(s.error());
  }
  if (auto s = Confirmed(event); !s) {
    base::IgnoreError(Close(), "the refused request's answers are still on their way; the session cannot be reused");
    return base::Fail(s.error());
  }
  // Events of the command's type queued during the registration belong to it.
  std::vector<Message> out;
  std::size_t outBytes = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->name == event) {
      pendingBytes_ -= it->body.size();
      outBytes += it->body.size();
      auto e = Decoded(std::move(*it));
      it = pending_.erase(it);
      if (e) out.push_back(std::move(e->msg));
    } else {
      ++it;
    }
  }
  for (;;) {
    std::string body;
    auto p = Read(&body);
    if (!p) return base::Fail(p.error());
    if (p->type == kEvent) {
      if (p->name != event) {
        if (auto q = Queue(std::move(p->name), std::move(body)); !q) return base::Fail(q.error());
        continue;
      }
      if (out.size() >= MaxQueuedEvents()) {
        base::IgnoreError(Close(), "a session on its way out; nothing more is read from it");
        return base::Failf("vici: {:?} streamed more than {} results; session closed", cmd, MaxQueuedEvents());
      }
      outBytes += body.size();
      if (outBytes > MaxQueuedBytes()) {
        base::IgnoreError(Close(), "a session on its way out; nothing more is read from it");
        return base::Failf("vici: {:?} streamed more than {} bytes of results; session closed", cmd, MaxQueuedBytes());
      }
      out.push_back(std::move(p->msg));
      continue;
    }
    if (p->type == kCmdUnknown) {
      // The unregistration's answer follows; read, the session stays usable.
      base::IgnoreError(Confirmed(event), "the command's own failure is the one reported");
      return base::Failf("vici: unknown command {:?}", cmd);
    }
    if (p->type != kCmdResponse) {
      base::IgnoreError(Close(), "the answers are out of step; the session cannot be reused");
      return base::Failf("vici: unexpected packet type {} in reply to {:?}", p->type, cmd);
    }
    out.push_back(std::move(p->msg));
    break;
  }
  if (auto s = Confirmed(event); !s) return base::Fail(s.error());
  return out;
}

base::Result<Event> Session::NextEvent() {
  std::lock_guard l(io_mu_);
  while (!pending_.empty()) {
    Queued q = std::move(pending_.front());
    pending_.pop_front();
    pendingBytes_ -= q.body.size();
    if (auto e = Decoded(std::move(q))) return e;
  }
  for (;;) {
    auto p = Read();
    if (!p) return base::Fail(p.error());
    if (p->type == kEvent) return Event{std::move(p->name), std::move(p->msg), base::Now()};
    // A reply without a request cannot belong to anything; skip it.
  }
}

base::Status Session::Close() {
  std::lock_guard l(impl_->close_mu);
  if (closed_.exchange(true)) return base::Fail(base::Error::New("vici: session already closed"));
  // Only shut the connection down here: a read blocked on it in another task
  // returns, and the descriptor is released with the last owner of the session.
  asio::error_code ec;
  impl_->sock.shutdown(asio::socket_base::shutdown_both, ec);
  if (ec && ec != asio::error::not_connected) return base::Fail(Transport(ec));
  return {};
}

}  // namespace vici
