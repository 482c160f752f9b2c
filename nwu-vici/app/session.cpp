#include "nwu-vici/app/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "common/base/gofmt.h"

namespace vici {

namespace {
std::mutex g_uri_mu;
std::string& UriSlot() {
  static auto* s = new std::string(kDefaultViciUri);
  return *s;
}

using QuickAck = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_QUICKACK>;

base::Error Transport(const asio::error_code& ec) {
  if (ec == asio::error::eof) return base::Error::New("vici: transport error: EOF");
  return base::Errorf("vici: transport error: {}", ec.message());
}
}  // namespace

std::string ViciUri() {
  std::lock_guard l(g_uri_mu);
  return UriSlot();
}

void SetViciUri(std::string uri) {
  std::lock_guard l(g_uri_mu);
  UriSlot() = std::move(uri);
}

std::string Event::String() const {
  return fmt::format("{{{} {} {}}}", name, msg.String(), base::FormatGoTime(time));
}

struct Session::Impl {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  std::mutex close_mu;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  asio::error_code ec;
  impl_->sock.close(ec);
}

base::Result<std::shared_ptr<Session>> Session::New(const std::string& uri) {
  constexpr std::string_view kTcp = "tcp://";
  if (!uri.starts_with(kTcp)) return base::Failf("vici: unsupported endpoint {:?}", uri);
  std::string hostport = uri.substr(kTcp.size());
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hostport.size()) {
    return base::Failf("vici: endpoint {:?} has no host and port", uri);
  }
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto impl = std::make_unique<Impl>();
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec) return base::Failf("dial tcp {}: {}", hostport, ec.message());
  asio::connect(impl->sock, endpoints, ec);
  if (ec) return base::Failf("dial tcp {}: connect: {}", hostport, ec.message());
  impl->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

base::Status Session::Write(const Packet& p) {
  if (closed_) return base::Fail(base::Error::New("vici: transport error: session closed"));
  auto bytes = EncodePacket(p);
  if (!bytes) return base::Fail(bytes.error());
  asio::error_code ec;
  asio::write(impl_->sock, asio::buffer(*bytes), ec);
  if (ec) return base::Fail(Transport(ec));
  return {};
}

base::Result<Packet> Session::Read() {
  if (closed_) return base::Fail(base::Error::New("vici: transport error: session closed"));
  asio::error_code ec;
  // The daemon writes the length and the body as two segments; without a quick
  // ACK the second one waits for the delayed-ACK timer.
  impl_->sock.set_option(QuickAck(true), ec);
  unsigned char len[4];
  asio::read(impl_->sock, asio::buffer(len), ec);
  if (ec) return base::Fail(Transport(ec));
  std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  if (n == 0 || n > kMaxPacketSize) return base::Failf("vici: invalid packet length {}", n);
  std::string body(n, '\0');
  impl_->sock.set_option(QuickAck(true), ec);
  asio::read(impl_->sock, asio::buffer(body), ec);
  if (ec) return base::Fail(Transport(ec));
  return DecodePacket(body);
}

base::Result<Packet> Session::ReadReply() {
  for (;;) {
    auto p = Read();
    if (!p) return p;
    if (p->type != kEvent) return p;
    pending_.push_back(Event{std::move(p->name), std::move(p->msg), base::Now()});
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
  auto p = ReadReply();
  if (!p) return base::Fail(p.error());
  if (p->type == kEventUnknown) return base::Failf("vici: unknown event {:?}", event);
  if (p->type != kEventConfirm) {
    return base::Failf("vici: unexpected packet type {} in reply to event registration {:?}", p->type, event);
  }
  return {};
}

base::Status Session::Subscribe(const std::string& event) {
  std::lock_guard l(io_mu_);
  return Register(kEventRegister, event);
}

base::Status Session::Unsubscribe(const std::string& event) {
  std::lock_guard l(io_mu_);
  return Register(kEventUnregister, event);
}

base::Result<std::vector<Message>> Session::StreamedCommandRequest(const std::string& cmd, const std::string& event,
                                                                   const Message& msg) {
  std::lock_guard l(io_mu_);
  if (auto s = Register(kEventRegister, event); !s) return base::Fail(s.error());
  // Events of the command's type queued during the registration belong to it.
  std::vector<Message> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->name == event) {
      out.push_back(std::move(it->msg));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto s = Write(Packet{kCmdRequest, cmd, msg}); !s) return base::Fail(s.error());
  for (;;) {
    auto p = Read();
    if (!p) return base::Fail(p.error());
    if (p->type == kEvent) {
      if (p->name == event) {
        out.push_back(std::move(p->msg));
      } else {
        pending_.push_back(Event{std::move(p->name), std::move(p->msg), base::Now()});
      }
      continue;
    }
    if (p->type == kCmdUnknown) return base::Failf("vici: unknown command {:?}", cmd);
    if (p->type != kCmdResponse) return base::Failf("vici: unexpected packet type {} in reply to {:?}", p->type, cmd);
    out.push_back(std::move(p->msg));
    break;
  }
  if (auto s = Register(kEventUnregister, event); !s) return base::Fail(s.error());
  return out;
}

base::Result<Event> Session::NextEvent() {
  std::lock_guard l(io_mu_);
  if (!pending_.empty()) {
    Event e = std::move(pending_.front());
    pending_.pop_front();
    return e;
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
  impl_->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  if (ec && ec != asio::error::not_connected) return base::Fail(Transport(ec));
  return {};
}

}  // namespace vici
