/*
 * Runs the UE's two UDP endpoints, eap5G and vici, and hands accepted datagrams to the default UE
 * session. NewUDPServer only sets the server up; StartUDPServer then binds one endpoint and stays
 * in its read loop on the calling thread. Each datagram passes refusalOf, is decoded by
 * udpHandleRxMsg and is posted to the session's queue. StopUDPServers ends the loops through the
 * shared stopping_ flag and a shutdown of the sockets. Endpoint fields and the session pointer are
 * read and written by different threads, so they go through locked accessors.
 */
#include "ueapp/app/server.h"

#include <arpa/inet.h>

#include <thread>
#include <utility>

#include <asio.hpp>

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/net.h"
#include "ueapp/app/pending.h"

namespace app {

common::Shared<std::shared_ptr<UEUDPServer>> server;
common::Shared<LogUserAccessFunc> LogUserAccessHook;

class UdpSocket {
 public:
  // Must stay declared before the socket: the socket is built on it, and members are destroyed in
  // reverse order, so the context outlives the socket.
  asio::io_context io;
  asio::ip::udp::socket sock{io};
};

std::string UdpAddr::String() const { return fmt::format("{}:{}", ip, port); }

// Reads "ip:port" with a numeric IPv4 address; host names are refused, and so is an empty address
// such as ":500". Port 0 is allowed and lets the system choose one when the endpoint is bound.
std::optional<UdpAddr> ParseUdpAddr(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  asio::error_code ec;
  auto ip = asio::ip::make_address_v4(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  const std::string digits = text.substr(colon + 1);
  // These checks keep std::stoul from throwing: it sees one to five digits, at most 99999, and the
  // range test below refuses what does not fit in 16 bits.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long port = std::stoul(digits);
  if (port > 65535) return std::nullopt;
  return UdpAddr{ip.to_string(), static_cast<uint16_t>(port)};
}

// Sends synchronously on the caller's thread. A bad address and a failed send both come back as a
// status, not as an exception.
base::Status SendDatagram(UdpSocket& sock, const UdpAddr& to, const std::vector<uint8_t>& buf) {
  asio::error_code ec;
  auto ip = asio::ip::make_address_v4(to.ip, ec);
  if (ec) return base::Failf("{}", ec.message());
  sock.sock.send_to(asio::buffer(buf), asio::ip::udp::endpoint(ip, to.port), 0, ec);
  if (ec) return base::Failf("write udp {}: {}", to.String(), ec.message());
  return base::Ok();
}

std::optional<UdpAddr> UDPServerParams::SrcAddress() const {
  std::lock_guard l(mu_);
  return srcAddress_;
}
void UDPServerParams::SetSrcAddress(const UdpAddr& a) {
  std::lock_guard l(mu_);
  srcAddress_ = a;
}
std::shared_ptr<UdpSocket> UDPServerParams::Socket() const {
  std::lock_guard l(mu_);
  return Conn;
}
void UDPServerParams::SetSocket(std::shared_ptr<UdpSocket> s) {
  std::lock_guard l(mu_);
  Conn = std::move(s);
}
std::string UDPServerParams::Service() const {
  std::lock_guard l(mu_);
  return service;
}
std::string UDPServerParams::Port() const {
  std::lock_guard l(mu_);
  return port;
}
// Port and service change under one lock, so Service() never returns an address with a port that
// is half updated.
void UDPServerParams::SetPort(const std::string& p) {
  std::lock_guard l(mu_);
  port = p;
  service = address + ":" + p;
}

// Opens no socket; that is left to StartUDPServer. An unreadable plug-in endpoint does not make
// the call fail, so the server is returned either way.
std::shared_ptr<UEUDPServer> NewUDPServer(std::shared_ptr<app::UEConfig> config, const std::string& port,
                                          const std::string& viciPort, const std::string& plugin) {
  std::shared_ptr<UEUDPServer> srv(new UEUDPServer());
  server.Set(srv);
  srv->UeConfig = std::move(config);
  srv->eap5g = std::make_shared<UDPServerParams>();
  srv->eap5g->name = "eap5G";
  srv->eap5g->SetPort(port);
  logger::Errorf("EAP5G UDP Port details: {}, ", srv->eap5g->Service());
  srv->vici = std::make_shared<UDPServerParams>();
  srv->vici->name = "vici";
  srv->vici->SetPort(viciPort);
  logger::Errorf("VICI UDP Port details: {}", srv->vici->Service());
  if (auto p = ParseUdpAddr(plugin)) {
    srv->plugin_ = *p;
  } else {
    // No datagram is accepted from an endpoint that cannot be read.
    logger::Errorf("Plug-in endpoint [{}] is not an address and port; the link accepts nothing", plugin);
  }
  return srv;
}

UEUDPServer::~UEUDPServer() { StopUDPServers(); }

// Returns a shared pointer copied under the lock, so the session stays alive for the caller even
// if SetDefUeSess replaces it meanwhile. It can be null when no session is set.
std::shared_ptr<UESess> UEUDPServer::GetDefUeSess() {
  std::lock_guard l(mu_);
  return DefUeSess;
}

void UEUDPServer::SetDefUeSess(std::shared_ptr<UESess> s) {
  std::lock_guard l(mu_);
  DefUeSess = std::move(s);
}

// Any name other than "eap5G" selects the vici endpoint. The pointer is still owned by the server
// and must not outlive it.
UDPServerParams* UEUDPServer::GetPort(const std::string& name) { return name == "eap5G" ? eap5g.get() : vici.get(); }

// Returns why a datagram is refused, or an empty string when it is accepted. The comparisons that
// need no system lookup come first, so a datagram from another address is turned away before
// socket owners are searched.
std::string UEUDPServer::refusalOf(const UDPServerParams& ep, const UdpAddr& src,
                                   std::optional<uint8_t> msgID) const {
  if (plugin_.ip.empty()) return fmt::format("from {}: no plug-in endpoint is set", src.String());
  if (src != plugin_) return fmt::format("from {}: not the plug-in endpoint {}", src.String(), plugin_.String());
  const bool childStatus = msgID && (*msgID == Eap5gMsgChildSaCreated || *msgID == Eap5gMsgChildSaDeleted);
  // Child SA status messages belong to vici and the others to eap5G, so the two sides must agree.
  // Eap5gMsgChildSaCreated on eap5G compares true with false and is refused. Without a message
  // number the test is skipped.
  if (msgID && childStatus != (&ep == vici.get())) {
    return fmt::format("message {} is not taken on the {} endpoint", *msgID, ep.name);
  }
  // The port alone names no one: whoever holds it now must be root, as the
  // IKE daemon is. A socket that closed since it sent is no one's.
  asio::error_code ec;
  const auto ip = asio::ip::make_address_v4(src.ip, ec);
  if (ec) return fmt::format("from {}: not an IPv4 address", src.String());
  in_addr a{};
  // in_addr holds network byte order, while to_uint() gives the host's.
  a.s_addr = htonl(ip.to_uint());
  auto owners = platform::UdpSocketOwners(a, src.port);
  if (!owners) return fmt::format("from {}: its socket's owner not known: {}", src.String(), owners.error());
  if (owners->empty()) return fmt::format("from {}: no socket holds that port now", src.String());
  // A port can be held by several sockets, and one owner that is not root is enough to refuse.
  for (const auto& o : *owners) {
    if (o.uid != 0) return fmt::format("from {}: the socket belongs to user {}, not root", src.String(), o.uid);
  }
  return "";
}

namespace {

// Opens `sock` and binds it to `local`. While another process holds the
// port the bind is tried again every `interval` of the process clock, each
// try logged, until `limit` has passed or `stopping` is set; the last
// error is returned.
asio::error_code BindListener(UdpSocket& sock, const UDPServerParams& ep, const asio::ip::udp::endpoint& local,
                              base::Duration interval, base::Duration limit, const std::atomic<bool>& stopping) {
  base::Clock& clock = base::GetClock();
  const base::TimePoint start = clock.Now();
  for (int attempt = 1;; ++attempt) {
    asio::error_code ec;
    sock.sock.open(asio::ip::udp::v4(), ec);
    if (!ec) sock.sock.bind(local, ec);
    if (!ec) {
      if (attempt > 1)
        logger::Errorf("StartUDPServer[{}]: {} bound at attempt {}, after {}", ep.name, ep.Service(), attempt,
                       base::FormatDuration(clock.Since(start)));
      return ec;
    }
    asio::error_code ignored;
    // The next attempt opens this same socket again, and opening one that is still open would
    // fail.
    sock.sock.close(ignored);
    // Only a port in use is worth waiting for; other errors return at once.
    if (ec != asio::error::address_in_use || stopping.load()) return ec;
    const base::Duration waited = clock.Since(start);
    // The limit is tested before the sleep, so the last try can come after it. With an interval of
    // 2 s and a limit of 5 s, tries fall at about 0, 2, 4 and 6 s. An interval of zero gives up
    // after the first try instead of spinning.
    if (waited >= limit || interval <= base::Duration::zero()) {
      logger::Errorf("StartUDPServer[{}]: {} is still in use by another process after {} ({} attempts); "
                     "the endpoint does not listen",
                     ep.name, ep.Service(), base::FormatDuration(waited), attempt);
      return ec;
    }
    logger::Errorf("StartUDPServer[{}]: {} is in use by another process, trying again in {} (attempt {})", ep.name,
                   ep.Service(), base::FormatDuration(interval), attempt);
    clock.Sleep(interval);
    // ec still holds the error of the last bind, so a stop during the sleep is reported as a
    // failure to listen.
    if (stopping.load()) return ec;
  }
}

}  // namespace

// Blocks until the server is stopped, which returns Ok, or until resolving, binding or reading
// fails, which returns the error. Callers that need to go on meanwhile must give it a thread of
// its own and can use WaitListening to learn when the port is bound.
base::Status UEUDPServer::StartUDPServer(bool /*startIKE*/, const std::string& portName) {
  // Kept outside the lambda, because a return in there leaves only the lambda and cannot carry the
  // status out.
  base::Status result = base::Ok();
  utils::Guarded(true, [&] {
    logger::Error("Entering UEUDPServer:StartUdpServer");
    UDPServerParams* ep = GetPort(portName);
    auto sock = std::make_shared<UdpSocket>();
    asio::error_code ec;
    asio::ip::udp::resolver resolver(sock->io);
    auto addr = ParseUdpAddr(ep->Service());
    asio::ip::udp::endpoint local;
    if (addr) {
      auto results = resolver.resolve(asio::ip::udp::v4(), addr->ip, std::to_string(addr->port), ec);
      if (!ec && !results.empty()) local = results.begin()->endpoint();
    }
    if (!addr || ec) {
      base::Error e = ec ? base::Errorf("{}", ec.message()) : base::Errorf("address {}: missing port", ep->Service());
      logger::Errorf("Error UEUDPServer, Cannot resolve udpservie: {}", e);
      logger::Error("Exiting UEUDPServer:StartUdpServer");
      result = base::Fail(e);
      return;
    }
    ec = BindListener(*sock, *ep, local, BindRetryInterval, BindRetryLimit, stopping_);
    if (ec) {
      base::Error e = base::Errorf("listen udp {}: {}", ep->Service(), ec.message());
      logger::Errorf("Error UEUDPServer, ListenPaket failed..ERROR: {}", e);
      logger::Error("Exiting UEUDPServer:StartUdpServer");
      result = base::Fail(e);
      return;
    }
    // Reads back the port actually bound, which matters when port 0 was asked for. It is stored
    // before the socket, because WaitListening takes the socket as its sign; whoever it wakes then
    // finds the final port.
    auto bound = sock->sock.local_endpoint(ec);
    if (!ec) ep->SetPort(std::to_string(bound.port()));
    ep->SetSocket(sock);
    logger::Errorf("UDP: Listen success: {}", ep->Service());
    logger::Error("Entering: NewViciIKE");
    for (;;) {
      logger::Errorf("StartUDPServer[{}]: Waiting For Client", ep->name);
      std::vector<uint8_t> buf(UdpReadBufferLen);
      asio::ip::udp::endpoint from;
      std::size_t n = sock->sock.receive_from(asio::buffer(buf), from, 0, ec);
      // Tested before ec, since the shutdown that wakes the read may surface as an error, and a
      // requested stop must not be reported as a failed read.
      if (stopping_.load()) {
        logger::Errorf("StartUDPServer[{}]: endpoint closed", ep->name);
        logger::Error("Exiting UEUDPServer:StartUdpServer");
        return;
      }
      if (ec) {
        base::Error e = base::Errorf("read udp {}: {}", ep->Service(), ec.message());
        logger::Errorf("Failed to read from UDP Conn..ERROR: {}", e);
        logger::Error("Exiting UEUDPServer:StartUdpServer");
        result = base::Fail(e);
        return;
      }
      UdpAddr src{from.address().to_string(), from.port()};
      // The first octet is the message number. An empty datagram has none, and buf[0] would then
      // be only the buffer's initial zero.
      std::string why = from.address().is_v4()
                            ? refusalOf(*ep, src, n > 0 ? std::optional<uint8_t>(buf[0]) : std::nullopt)
                            : fmt::format("from {}: not an IPv4 sender", src.String());
      if (!why.empty()) {
        (ep == eap5g.get() ? eapRefused_ : viciRefused_).Refuse(why);
        // A refused datagram does not end the loop.
        continue;
      }
      // Set only after acceptance, so a refused sender cannot replace the stored address.
      ep->SetSrcAddress(src);
      logger::Errorf("UDP: Received new msg from: {}", src.String());
      base::IgnoreError(udpHandleRxMsg(src, std::span<const uint8_t>(buf.data(), n)),
                        "a datagram that cannot be handled is logged there and dropped");
    }
  });
  return result;
}

// Decodes one datagram and queues it for the default session. Every drop is logged or counted here
// and the status is still Ok, so a bad message does not stop the listener.
base::Status UEUDPServer::udpHandleRxMsg(const UdpAddr& /*srcaddr*/, std::span<const uint8_t> buf) {
  utils::Guarded(true, [&] {
    logger::Error("Entering UEUDPServer:N3iwfEap5gUdpHanldeMsg");
    logger::Debugf("Received Buffer: {}", LogDatagram(buf));
    auto msg = std::make_shared<N3iwfEap5gUDPMsg>();
    ByteReader r(buf);
    if (auto s = unMarshalUDPMsg(r, *msg); !s) {
      logger::Errorf("udpHandleRxMsg: Dropping datagram of {} bytes..ERROR: {}", buf.size(), s.error());
      return;
    }
    logger::Errorf("Received CtxtId Buffer : {}",
                   LogValue(msg->aTLV[0].aVal, CarriesKey(msg->msgID) || msg->aTLV[0].aType == TlvKey));
    N3iwfEap5gContextID ctx = udpGetContextID(msg->aTLV[0].aVal);
    logger::Errorf("UE Context Id: {}, ikeid :{:x}", ctx.identifier, ctx.ikeIdx);
    std::shared_ptr<UESess> sess = GetDefUeSess();
    if (!sess) {
      logger::Error("udpHandleRxMsg: No UE session, dropping message");
      return;
    }
    std::string theirs;
    // Asked before AdoptContext, so that a session already closed does not take on a context.
    const bool open = sess->TakesItems();
    // The first message names the registration; a message of any other
    // context is not this session's.
    if (open) {
      // AdoptContext returns the identifier the session holds. If that differs from the one
      // received, it is kept in theirs and the message is refused below.
      if (std::string ours = sess->AdoptContext(ctx.identifier); ours != ctx.identifier) theirs = std::move(ours);
    }
    if (!open) {
      logger::Error("udpHandleRxMsg: UE session queue is closed, dropping message");
      return;
    }
    if (!theirs.empty()) {
      contextRefused_.Refuse(fmt::format("message {} of context [{}], the session's is [{}]", msg->msgID,
                                         ctx.identifier, theirs));
      return;
    }
    auto item = std::make_shared<UEMsg>();
    item->eapMsg = msg;
    logger::Errorf("UESess :{}", fmt::ptr(sess.get()));
    // The queue may have closed since TakesItems was asked, so the post can still fail.
    if (!sess->PostItem(item)) {
      logger::Error("udpHandleRxMsg: UE session queue closed, message dropped");
      return;
    }
    logger::Error("udpHandleRxMsg: Posted Message to UESess");
  });
  return base::Ok();
}

void UEUDPServer::CleanupDefSess() { CleanupSess(GetDefUeSess()); }

// Accepts null, which CleanupDefSess passes on when no default session is set. The steps go to the
// session as one callable through Run.
void UEUDPServer::CleanupSess(const std::shared_ptr<UESess>& sess) {
  logger::Errorf("CleanupDefSess[{}]", fmt::ptr(sess.get()));
  if (!sess) return;
  sess->Run([&] {
    sess->StopTimer();
    // The item being handled ends; items still on their way are dropped.
    sess->CloseItems();
    sess->CloseTimerSignal();
  });
}

void UEUDPServer::StopUDPServers() {
  // Set before the shutdown, so a woken listener already sees it and ends as a normal stop.
  // BindListener reads the same flag between its tries, which covers an endpoint that has no
  // socket yet. The call does not wait for the listeners to end.
  stopping_.store(true);
  for (const auto& ep : {eap5g, vici}) {
    if (!ep) continue;
    if (auto sock = ep->Socket()) {
      asio::error_code ec;
      // Wakes the listener blocked in its read; it then ends.
      sock->sock.shutdown(asio::socket_base::shutdown_both, ec);
    }
  }
}

// Polls every 2 ms for the socket that StartUDPServer stores after a good bind. It measures with
// the steady clock, so the limit is real time whatever clock base::GetClock() supplies.
bool UEUDPServer::WaitListening(const std::string& portName, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  UDPServerParams* ep = GetPort(portName);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ep->Socket()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last look catches a socket stored during the final sleep, and makes a limit of zero a plain
  // query.
  return ep->Socket() != nullptr;
}

}  // namespace app
