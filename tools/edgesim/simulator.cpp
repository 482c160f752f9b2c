/*
 * Plays the network side of a 5G registration over non-3GPP access against a client and records
 * messages with their checks. Simulator::Open must succeed before Start or OnIkeSaInit can launch
 * run on a thread, which builds one Road and drives it through registration, authentication,
 * security mode, key hand-over, TCP accept and the PDU session. Road sends NAS in EAP-5G datagrams
 * until acceptConnection sets tcpPhase_, then in length-prefixed TCP frames. Faults such as drop
 * and dup are applied in sendLink, sendNas and sendTcp. Stop raises the flag the waits poll, joins
 * the threads and then closes the sockets.
 */
#include "tools/edgesim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "parsers/nas/authentication.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/registration.h"
#include "talc-common/eaptls/testing/authenticator.h"
#include "talc-common/eaptls/eaptls.h"
#include "tools/edgesim/link.h"
#include "tools/edgeworld/netns.h"

namespace edgesim {
namespace {

sockaddr_in sockAddr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Opens a socket through `make`, or in the current namespace when it is empty, and binds it; a
// stream socket also listens. Port 0 lets the kernel choose, and boundPort reads the choice back.
// The caller owns the returned descriptor.
base::Result<int> bindSocket(const SocketFactory& make, int type, const std::string& ip, uint16_t port) {
  int fd = make ? make(AF_INET, type, 0) : ::socket(AF_INET, type, 0);
  if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = sockAddr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return base::Failf("bind {}:{}: {}", ip, port, std::strerror(e));
  }
  if (type == SOCK_STREAM && ::listen(fd, 4) != 0) {
    int e = errno;
    ::close(fd);
    return base::Failf("listen {}:{}: {}", ip, port, std::strerror(e));
  }
  return fd;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until `fd` is readable, the stop flag rises or `limit` passed
// (negative: no limit). true when readable.
bool waitReadable(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  // With a negative limit this deadline already lies in the past, which is why the test further
  // down looks at the sign of limit before it compares times.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 50 ms bounds how long a raised stop flag goes unseen; a signal (EINTR)
    // just starts another slice.
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (limit.count() >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

std::string hexText(std::span<const uint8_t> b) { return base::Hex(b.data(), b.size()); }

Bytes encodeNas(const nas::Header& h, std::unique_ptr<nas::MessageBase> body) {
  nas::Parser p;
  nas::Message m{h, std::move(body)};
  auto r = p.Encode(nullptr, m);
  return r ? *r : Bytes{};
}

nas::Header mm(nas::MsgType t) { return nas::Header{nas::kEpd5GMM, 0, 0, t}; }

}  // namespace

// One registration: the state of the road and the messages on it.
class Road {
 public:
  Road(Simulator& s, uint64_t spi) : s_(s), sc_(s.scenario_), st_(s.st_), spi_(spi) {
    ctx_ = st_.contextId.empty() ? link::ContextIdOfSpi(spi) : st_.contextId;
    eapAddr_ = sockAddr(st_.linkAddress, st_.eapPort);
    viciAddr_ = sockAddr(st_.linkAddress, st_.viciPort);
    // A new SecurityContext per road starts keys and COUNTs afresh. The Simulator owns it, so it
    // outlives the road; sec_ is a borrowed pointer.
    s_.sec_ = std::make_unique<SecurityContext>(sc_.snn, sc_.subscriber.Supi());
    sec_ = s_.sec_.get();
  }
  ~Road() {
    // With keepTcp_ set, the descriptor has passed to the Simulator's keptTcp_ and must not be
    // closed here.
    if (tcp_ >= 0 && !keepTcp_) closeFd(tcp_);
  }

  void Run();

 private:
  // ---- recording ----
  void check(Entry& e, std::string name, bool ok, std::string detail = "") {
    e.checks.push_back({std::move(name), ok, std::move(detail)});
  }
  void record(Entry e) {
    // A dropped message never went out: the transcript has it, the pcaps not.
    if (!e.wire.empty() && e.channel != "link-raw" && e.note != "dropped") {
      const Bytes& nasWire = e.wire;
      // The pcaps get NAS octets of the tcp and eap channels: wire as sent, plain without the
      // protection. Link control messages and events stay in the transcript alone.
      if (e.channel == "tcp" || e.channel == "eap") s_.wire_.Write(e.at, e.dir, nasWire);
      if (!e.plain.empty() && (e.channel == "tcp" || e.channel == "eap")) s_.plain_.Write(e.at, e.dir, e.plain);
    }
    s_.transcript_.Add(std::move(e));
  }
  void note(std::string step, std::string type, std::string text, std::vector<Check> checks = {}) {
    Entry e;
    e.at = s_.clock_->Now();
    e.step = std::move(step);
    e.type = std::move(type);
    e.channel = "event";
    e.note = std::move(text);
    e.checks = std::move(checks);
    s_.transcript_.Add(std::move(e));
  }
  void hook(const StepHook& h, const std::string& step, const std::string& type, Dir dir) {
    if (h) h(StepInfo{step, type, dir});
  }
  // True when the scenario asks the road to end after `step`. The road pieces return its negation,
  // so a wanted end looks to Run like a piece that failed.
  bool until(std::string_view step) const { return sc_.Option("until") == step; }

  // ---- the link ----
  bool sendDatagram(const Bytes& d, const sockaddr_in& to) {
    return ::sendto(s_.linkFd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }
  // Sends one link message to the service's EAP endpoint (or the vici one).
  bool sendLink(const std::string& step, const std::string& type, uint8_t msgId, uint8_t tlvType,
                std::span<const uint8_t> value, bool toVici = false, const Bytes& nasWire = {},
                const Bytes& nasPlain = {}) {
    // beforeSend also runs for a message that a drop fault then holds back; afterSend runs just
    // after a successful send.
    hook(st_.beforeSend, step, type, Dir::ToUe);
    if (stopped()) return false;
    const Fault* f = fault("drop", type);
    const Bytes d = link::Encode(msgId, ctx_, tlvType, value);
    Entry e{
        s_.clock_->Now(), step, Dir::ToUe, nasWire.empty() ? "link" : "eap", type, "", nasWire.empty() ? d : nasWire,
        nasPlain,         {},   ""};
    if (!nasWire.empty()) e.protection = protectionName(nasWire);
    // Returning true makes a dropped message look sent, so the road goes on to wait for an answer,
    // as a network does whose datagram was lost. A protected PDU has used up its downlink COUNT by
    // then.
    if (f) {
      e.note = "dropped";
      record(std::move(e));
      return true;
    }
    if (const Fault* dl = fault("delay", type)) {
      s_.clock_->Sleep(std::chrono::milliseconds(std::stoul(dl->arg)));
      e.note = "delayed " + dl->arg + " ms";
    }
    bool ok = sendDatagram(d, toVici ? viciAddr_ : eapAddr_);
    // Two identical datagrams go out and two entries are recorded: the copy here, noted dup, and
    // the one below that also carries the send check.
    if (fault("dup", type)) {
      ok = ok && sendDatagram(d, toVici ? viciAddr_ : eapAddr_);
      e.note = "dup";
      record(e);
    }
    check(e, "link.send." + type, ok, ok ? "" : std::strerror(errno));
    record(std::move(e));
    if (ok) hook(st_.afterSend, step, type, Dir::ToUe);
    return ok;
  }

  // The next datagram from the service, checked: sender, header, context id.
  std::optional<link::Message> recvLink(const std::string& step, std::chrono::milliseconds limit) {
    // A datagram that does not decode is recorded and skipped, and the wait starts again with the
    // full limit. Other failed checks are noted in the entry while the message is still returned.
    for (;;) {
      if (!waitReadable(s_.linkFd_, s_.stop_, limit)) return std::nullopt;
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(s_.linkFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) return std::nullopt;
      Entry e{s_.clock_->Now(), step, Dir::FromUe, "link", "", "", Bytes(buf, buf + n), {}, {}, ""};
      const bool fromService = from.sin_addr.s_addr == eapAddr_.sin_addr.s_addr && from.sin_port == eapAddr_.sin_port;
      check(e, "link.sender", fromService, fmt::format("{}:{}", ::inet_ntoa(from.sin_addr), ntohs(from.sin_port)));
      auto m = link::Decode(std::span(buf, static_cast<std::size_t>(n)));
      if (!m) {
        e.type = "malformed";
        check(e, "link.decode", false, m.error().Text());
        record(std::move(e));
        continue;
      }
      check(e, "link.tlv-count", m->numTlvs == 2 && m->tlvs.size() == 2, fmt::format("{}", m->numTlvs));
      // The length field, the size of the datagram and the size of the decoded message when
      // encoded again must agree; this exposes trailing or miscounted octets.
      check(e, "link.msg-len", m->msgLen == n && link::EncodedSize(*m) == static_cast<std::size_t>(n),
            fmt::format("msgLen {} datagram {}", m->msgLen, n));
      check(e, "link.reserved", m->reserved == 0);
      const bool ctxOk = !m->tlvs.empty() && m->tlvs[0].type == link::kTlvContextId &&
                         std::string(m->tlvs[0].value.begin(), m->tlvs[0].value.end()) == ctx_;
      check(e, "link.context-id", ctxOk,
            m->tlvs.empty() ? "" : std::string(m->tlvs[0].value.begin(), m->tlvs[0].value.end()));
      e.type = fmt::format("link-{}", m->msgId);
      // The entry is held back so that the caller can name the message and add its own checks
      // before recording it. takePending must be called before the next recvLink, which would
      // replace it.
      pending_ = std::move(e);
      return std::move(*m);
    }
  }

  // The entry of the datagram recvLink read last, named `type`.
  Entry takePending(std::string type) {
    Entry e = std::move(*pending_);
    pending_.reset();
    e.type = std::move(type);
    return e;
  }

  // ---- NAS downlink ----
  std::string protectionName(const Bytes& wire) const {
    if (wire.size() < 2 || wire[0] != nas::kEpd5GMM) return "plain";
    switch (wire[1] & 0x0F) {
      case 0: return "plain";
      case 1: return "integrity";
      case 2: return "integrity+ciphering";
      case 3: return "integrity, new context";
      case 4: return "integrity+ciphering, new context";
    }
    return "unknown";
  }

  const Fault* fault(std::string_view kind, std::string_view type) const { return sc_.FaultOn(kind, type); }

  // Protects `plain` (unless the header type is 0 or a plain: fault) and
  // sends it through the link (EAP-5G) or the NAS connection.
  bool sendNas(const std::string& step, const std::string& type, Bytes plain, uint8_t secHdrType) {
    // The three header octets stay and half of the rest is cut: 13 octets become 3 + 10 / 2 = 8.
    // The cut comes before protection, so the MAC is valid and the client meets a decoding error,
    // not an integrity one.
    if (fault("malformed", type) && plain.size() > 3) plain.resize(3 + (plain.size() - 3) / 2);
    Bytes wire;
    if (fault("plain", type) || secHdrType == 0) {
      wire = plain;
    } else {
      auto r = fault("bad-mac", type) ? sec_->ProtectWithBadMac(plain, secHdrType) : sec_->Protect(plain, secHdrType);
      if (!r) {
        note(step, type, "protection failed: " + r.error().Text(), {{"nas.protect", false, r.error().Text()}});
        return false;
      }
      wire = std::move(*r);
    }
    if (!tcpPhase_) {
      // The identifier advances before sendLink looks at the faults, so a dropped message leaves a
      // gap in the numbers.
      const Bytes eap = link::EapNas(++nwEapId_, wire);
      return sendLink(step, type, link::kEapRequest, link::kTlvEap, eap, false, wire, plain);
    }
    return sendTcp(step, type, wire, plain);
  }

  // ---- NAS over TCP ----
  static Bytes frame(const Bytes& pdu) {
    // Two octets of big-endian length, then the PDU: a PDU of 300 octets starts with 01 2c.
    // readFrame undoes this.
    Bytes f = {static_cast<uint8_t>(pdu.size() >> 8), static_cast<uint8_t>(pdu.size())};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
  }
  bool writeAll(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      // send may take just part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(tcp_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool sendTcp(const std::string& step, const std::string& type, const Bytes& wire, const Bytes& plain) {
    hook(st_.beforeSend, step, type, Dir::ToUe);
    if (stopped()) return false;
    Entry e{s_.clock_->Now(), step, Dir::ToUe, "tcp", type, protectionName(wire), wire, plain, {}, ""};
    if (fault("drop", type)) {
      e.note = "dropped";
      record(std::move(e));
      return true;
    }
    if (const Fault* dl = fault("delay", type)) {
      s_.clock_->Sleep(std::chrono::milliseconds(std::stoul(dl->arg)));
      e.note = "delayed " + dl->arg + " ms";
    }
    Bytes out = frame(wire);
    // reorder:A,B and coalesce:A,B hold A until B goes.
    for (const auto& f : sc_.faults) {
      // A is kept already framed and recorded now; it goes out in the branch below when the
      // message named by the fault's argument is sent. If that message never comes, A is never
      // written.
      if ((f.kind == "reorder" || f.kind == "coalesce") && f.target == type) {
        held_ = HeldFrame{f.kind, f.arg, out};
        e.note = f.kind == "reorder" ? "held until " + f.arg : "coalesced with " + f.arg;
        record(std::move(e));
        return true;
      }
    }
    bool ok = true;
    if (held_ && held_->until == type) {
      if (held_->kind == "coalesce") {
        Bytes both = held_->frame;
        both.insert(both.end(), out.begin(), out.end());
        ok = writeAll(both);
      } else {
        // Reorder writes B first and A after it, so with both protected the client sees the
        // downlink COUNT go backwards. Coalesce puts A and B into one write, in order, so one read
        // may return two frames.
        ok = writeAll(out) && writeAll(held_->frame);
      }
      e.note = held_->kind == "coalesce" ? "one write with the held frame" : "sent before the held frame";
      held_.reset();
    } else if (fault("split", type) && out.size() > 3) {
      // With a frame of 11 octets the first write carries 5 and the second 6. TCP_NODELAY, set on
      // accept, lets the first leave at once.
      const std::size_t half = out.size() / 2;
      ok = writeAll(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(half)));
      // Two segments: the reader must put the frame together.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ok = ok && writeAll(Bytes(out.begin() + static_cast<std::ptrdiff_t>(half), out.end()));
      e.note = "split in two writes";
    } else {
      ok = writeAll(out);
      if (ok && fault("dup", type)) {
        ok = writeAll(out);
        e.note = "dup";
        record(e);
      }
    }
    check(e, "tcp.send." + type, ok, ok ? "" : std::strerror(errno));
    record(std::move(e));
    if (ok) hook(st_.afterSend, step, type, Dir::ToUe);
    afterMessage(type);
    return ok;
  }

  // A NAS PDU received and unprotected.
  struct Uplink {
    Bytes wire;
    SecurityContext::Checked c;
    std::optional<nas::Message> msg;
    // Still open: the caller adds its checks and then hands the Uplink to finishUplink, which
    // records it and runs the hook and faults tied to the message.
    Entry entry;
  };

  // Reads one frame. nullopt: closed, bad frame, time-out or stop.
  std::optional<Bytes> readFrame(std::chrono::milliseconds limit, const std::string& step) {
    for (;;) {
      // One recv may bring several frames or part of one. Whole frames are served from tcpBuf_
      // first, and the socket is read just when the buffer holds no complete one.
      if (tcpBuf_.size() >= 2) {
        const std::size_t len = static_cast<std::size_t>(tcpBuf_[0]) << 8 | tcpBuf_[1];
        // After a wrong length there is no way to find where the next frame starts, so the
        // connection is closed.
        if (len == 0 || len > st_.maxNasPdu) {
          note(step, "tcp-frame", "bad frame length; connection closed",
               {{"tcp.frame-length", false, fmt::format("{}", len)}});
          closeFd(tcp_);
          return std::nullopt;
        }
        if (tcpBuf_.size() >= 2 + len) {
          Bytes pdu(tcpBuf_.begin() + 2, tcpBuf_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
          tcpBuf_.erase(tcpBuf_.begin(), tcpBuf_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
          return pdu;
        }
      }
      if (tcp_ < 0 || !waitReadable(tcp_, s_.stop_, limit)) return std::nullopt;
      uint8_t buf[4096];
      ssize_t n = ::recv(tcp_, buf, sizeof buf, 0);
      if (n <= 0) {
        note(step, "tcp-closed", n == 0 ? "the client closed the NAS connection" : std::strerror(errno));
        closeFd(tcp_);
        return std::nullopt;
      }
      tcpBuf_.insert(tcpBuf_.end(), buf, buf + n);
    }
  }

  // The EAP-5G answer of the client, checked field by field; its NAS PDU.
  std::optional<Bytes> recvEapNas(const std::string& step, bool withAn) {
    auto m = recvLink(step, st_.answerTimeout);
    if (!m) return std::nullopt;
    Entry e = takePending(pending_->type);
    if (m->msgId != link::kEapResponse || m->tlvs.size() < 2 || m->tlvs[1].type != link::kTlvEap) {
      check(e, "link.eap-response", false, fmt::format("message {}", m->msgId));
      record(std::move(e));
      return std::nullopt;
    }
    const Bytes& eap = m->tlvs[1].value;
    auto r = link::DecodeResponse(eap);
    if (!r) {
      check(e, "eap.decode", false, r.error().Text());
      record(std::move(e));
      return std::nullopt;
    }
    const auto& h = r->header;
    check(e, "eap.code", h.code == 2, fmt::format("{}", h.code));
    check(e, "eap.identifier", h.identifier == ueEapId_, fmt::format("{} (expected {})", h.identifier, ueEapId_));
    // The client's answers are counted on their own, from 1, and not against nwEapId_. Continuing
    // from the number received means that one gap fails one check and not those after it; the cast
    // wraps 255 to 0.
    ueEapId_ = static_cast<uint8_t>(h.identifier + 1);
    check(e, "eap.length", h.length == eap.size(), fmt::format("{} of {}", h.length, eap.size()));
    check(e, "eap.type", h.eapType == link::kEapExpandedType, fmt::format("{}", h.eapType));
    check(e, "eap.vendor-id", h.vendorId == link::kVendor3gpp, fmt::format("{}", h.vendorId));
    check(e, "eap.vendor-type", h.vendorType == link::kVendorTypeEap5g, fmt::format("{}", h.vendorType));
    check(e, "eap.message-id", h.messageId == link::k5gNas, fmt::format("{}", h.messageId));
    check(e, "eap.spare", h.spare == 0);
    if (withAn) {
      check(e, "eap.an-parameters",
            r->anLength == 32 && std::equal(r->anParams.begin(), r->anParams.end(), link::kAnParams.begin()),
            hexText(r->anParams));
    } else {
      check(e, "eap.an-length", r->anLength == 0, fmt::format("{}", r->anLength));
    }
    check(e, "eap.trailing", r->trailing == 0, fmt::format("{} octets", r->trailing));
    e.channel = "eap";
    // From here the entry stands for the NAS PDU inside the answer: the channel becomes eap and
    // the wire octets are those of the PDU, which is what record writes to the pcap.
    e.wire = r->nasPdu;
    pendingNas_ = std::move(e);
    return r->nasPdu;
  }

  // The next NAS PDU of the client (EAP-5G or TCP), unprotected and decoded.
  std::optional<Uplink> recvNas(const std::string& step, bool withAn = false,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(-2)) {
    // -2 stands for the usual answer time-out, as a limit of -1 already means no limit to
    // waitReadable. In the EAP phase limit is not used: recvEapNas waits answerTimeout.
    if (limit.count() == -2) limit = st_.answerTimeout;
    Uplink u;
    if (!tcpPhase_) {
      auto pdu = recvEapNas(step, withAn);
      if (!pdu) return std::nullopt;
      u.wire = *pdu;
      u.entry = std::move(*pendingNas_);
      pendingNas_.reset();
    } else {
      auto pdu = readFrame(limit, step);
      if (!pdu) return std::nullopt;
      u.wire = *pdu;
      u.entry = Entry{s_.clock_->Now(), step, Dir::FromUe, "tcp", "", "", *pdu, {}, {}, ""};
    }
    Entry& e = u.entry;
    e.protection = protectionName(u.wire);
    auto c = sec_->Check(u.wire);
    if (!c) {
      check(e, "nas.integrity", false, c.error().Text());
      e.type = "unchecked";
      e.note = "dropped: " + c.error().Text();
      record(std::move(e));
      return recvNas(step, false, limit);  // a failed check drops the message
    }
    u.c = std::move(*c);
    e.plain = u.c.plain;
    nas::Parser p;
    auto msg = p.Decode(nullptr, u.c.plain);
    if (!msg) {
      check(e, "nas.decode", false, msg.error().Text());
      e.type = "undecodable";
      record(std::move(e));
      return u;
    }
    e.type = uplinkName(*msg);
    if (securityOn_) {
      // Once the Security Mode Command is out, uplinks must be protected; the client's answer to a
      // network-initiated deregistration is let through plain, and connected checks that it is.
      const bool allowedPlain = msg->Header.MsgType == nas::NAS_UETERM_DEREGISTER_ACCEPT;
      check(e, "nas.protected." + e.type, u.c.wasProtected || allowedPlain,
            u.c.wasProtected ? fmt::format("COUNT {}", u.c.count) : "plain");
    }
    u.msg = std::move(*msg);
    return u;
  }

  // The entry is moved out, so a caller must not read it afterwards; msg stays intact and pointers
  // into it remain valid. The message is recorded before afterMessage, which may reset the
  // connection and add a note of its own.
  void finishUplink(Uplink& u) {
    const std::string type = u.entry.type;
    const std::string step = u.entry.step;
    record(std::move(u.entry));
    hook(st_.afterReceive, step, type, Dir::FromUe);
    afterMessage(type);
  }

  static std::string uplinkName(const nas::Message& m) {
    switch (m.Header.MsgType) {
      case nas::NAS_REGISTER_REQUEST: return "reg-request";
      case nas::NAS_REGISTER_COMPLETE: return "reg-complete";
      case nas::NAS_UEORIG_DEREGISTER_REQUEST: return "dereg-request";
      case nas::NAS_UETERM_DEREGISTER_ACCEPT: return "dereg-accept-ue";
      case nas::NAS_AUTH_RESPONSE: return "auth-resp";
      case nas::NAS_AUTH_FAILURE: return "auth-failure";
      case nas::NAS_IDENTITY_RESPONSE: return "identity-resp";
      case nas::NAS_SECMODE_COMPLETE: return "smc-complete";
      case nas::NAS_SECMODE_REJECT: return "smc-reject";
      case nas::NAS_ULNAS_TRANSPORT: {
        auto* t = dynamic_cast<nas::ULNasTransport*>(m.Message.get());
        if (t && t->Payload.size() >= 4) {
          // A 5GSM message starts with discriminator, session ID, PTI and message type, so octet 3
          // names it. Shorter payloads and other types fall to ul-transport.
          switch (t->Payload[3]) {
            case nas::NAS_PDU_SESS_EST_REQ: return "pdu-request";
            case nas::NAS_PDU_SESS_REL_REQ: return "release-request";
            case nas::NAS_PDU_SESS_REL_CMPL: return "release-complete";
            case nas::NAS_PDU_SESS_MOD_CMPL: return "modify-complete";
            case nas::NAS_PDU_SESS_MOD_CMD_REJ: return "modify-reject";
          }
        }
        return "ul-transport";
      }
      default: return fmt::format("nas-0x{:02x}", static_cast<int>(m.Header.MsgType));
    }
  }

  // tcp-reset:after=X and silent:after=X.
  void afterMessage(const std::string& type) {
    if (sc_.FaultOn("tcp-reset", type) && tcp_ >= 0) {
      // Linger on with zero seconds makes close send a RST in place of the normal FIN.
      linger l{1, 0};
      ::setsockopt(tcp_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      closeFd(tcp_);
      note(type, "tcp-reset", "connection reset after " + type);
    }
    if (sc_.FaultOn("silent", type)) {
      // From here stopped() is true, so sendLink and sendTcp refuse to send, while the receive
      // functions still work because they test s_.stop_ alone.
      silent_ = true;
      note(type, "silent", "the network goes silent after " + type);
    }
  }

  bool stopped() const { return s_.stopping() || silent_; }

  // ---- road pieces ----
  bool registrationRequest();
  bool authenticateAka();
  bool authenticateEapTls(Bytes& success);
  bool securityMode(const Bytes& eapSuccess);
  bool keyAndCompletion();
  bool acceptConnection();
  bool registrationAccept();
  bool pduSession();
  void connected();
  // Always returns false, so that a road piece can report the failure and end itself in one return
  // statement.
  bool sendFailureAndEnd(const std::string& step) {
    sendLink(step, "eap-failure", link::kEapFailure, link::kTlvEmpty, {});
    return false;
  }
  void runThen();

  Bytes dlTransport(nas::MsgType smType, std::unique_ptr<nas::MessageBase> body) {
    // In a 5GSM header the second field carries the PDU session ID, here 1, and not a security
    // header type. pti_ echoes the value of the client's request.
    const Bytes sm = encodeNas(nas::Header{nas::kEpd5GSM, 1, pti_, smType}, std::move(body));
    auto t = std::make_unique<nas::DLNasTransport>();
    t->PayloadType = 1;
    t->Payload = sm;
    t->PduSessID = 1;
    return encodeNas(mm(nas::NAS_DLNAS_TRANSPORT), std::move(t));
  }

  Simulator& s_;
  const Scenario& sc_;
  const Settings& st_;
  uint64_t spi_;
  std::string ctx_;
  sockaddr_in eapAddr_{}, viciAddr_{};
  SecurityContext* sec_;
  uint8_t nwEapId_ = 0;
  uint8_t ueEapId_ = 1;
  bool tcpPhase_ = false;
  bool securityOn_ = false;
  bool silent_ = false;
  bool keepTcp_ = false;
  int tcp_ = -1;
  // Octets received but not yet cut into frames; they survive from one readFrame call to the next.
  Bytes tcpBuf_;
  std::optional<Entry> pending_, pendingNas_;
  struct HeldFrame {
    std::string kind, until;
    Bytes frame;
  };
  std::optional<HeldFrame> held_;
  nas::SecCapability ueCaps_;
  // COUNT of the uplink that answered the Security Mode Command; keyAndCompletion derives the
  // expected key from it.
  uint32_t smcUlCount_ = 0;
  uint8_t pti_ = 0;
  uint8_t ngKsi_ = 0;
};

bool Road::registrationRequest() {
  if (const auto kind = sc_.FaultOn("malformed-link", "short") ? "short" : ""; *kind) {
    const Bytes d = {link::kEapRequest, 0, 0};
    sendDatagram(d, eapAddr_);
    Entry e{s_.clock_->Now(), "start", Dir::ToUe, "link-raw", "malformed-link", "", d, {}, {}, "short datagram"};
    record(std::move(e));
  }
  for (const auto& f : sc_.faults) {
    if (f.kind != "malformed-link" || f.target == "short") continue;
    // Identifier 0 leaves nwEapId_ alone, so the real start sent after these datagrams still has
    // identifier 1.
    Bytes d = link::Encode(link::kEapRequest, ctx_, link::kTlvEap, link::EapStart(0));
    // Spoils one field: the datagram now declares one TLV while it holds two.
    if (f.target == "tlv-count") d[4] = 1;
    if (f.target == "tlv-length") d[6] = 0xFF;  // the context id TLV claims more than the datagram holds
    sendDatagram(d, eapAddr_);
    record(Entry{s_.clock_->Now(), "start", Dir::ToUe, "link-raw", "malformed-link", "", d, {}, {}, f.target});
  }
  s_.setStep("start");
  if (!sendLink("start", "5g-start", link::kEapRequest, link::kTlvEap, link::EapStart(++nwEapId_))) return false;
  // The answer to a 5G-Start is the one that must carry the AN parameters; the later answers must
  // have none.
  auto u = recvNas("reg-request", true);
  if (!u) {
    note("reg-request", "timeout", "no Registration Request", {{"reg-request.received", false, ""}});
    return false;
  }
  Entry& e = u->entry;
  // dynamic_cast gives null for another message type; the field checks are skipped then, but the
  // entry is still recorded before the road ends.
  auto* rr = u->msg ? dynamic_cast<nas::RegistrationRequest*>(u->msg->Message.get()) : nullptr;
  check(e, "reg-request.type", rr != nullptr, e.type);
  check(e, "reg-request.plain", !u->c.wasProtected);
  if (rr) {
    check(e, "reg-request.suci", rr->MobileID.IDType == 1 && rr->MobileID.ID == sc_.subscriber.Suci(), rr->MobileID.ID);
    check(e, "reg-request.registration-type", rr->RegType.RegType == 1 && rr->RegType.FORSet,
          fmt::format("type {} FOR {}", int(rr->RegType.RegType), rr->RegType.FORSet));
    check(e, "reg-request.security-capability", rr->SecCapability.has_value());
    // Kept for the Security Mode Command, which sends the capabilities back so that the client can
    // compare them with what it sent.
    if (rr->SecCapability) ueCaps_ = *rr->SecCapability;
    check(e, "reg-request.nssai",
          rr->ReqSNssai.size() == 1 && rr->ReqSNssai[0].Sst == 1 && rr->ReqSNssai[0].IsSdPres &&
              rr->ReqSNssai[0].Sd == 1);
    ngKsi_ = 0;
  }
  s_.setStep("reg-request");
  finishUplink(*u);
  if (!rr) return false;
  if (sc_.Has("start-again")) {
    sendLink("reg-request", "5g-start", link::kEapRequest, link::kTlvEap, link::EapStart(++nwEapId_));
    if (auto again = recvNas("reg-request", true)) finishUplink(*again);
  }
  if (sc_.Has("stop")) sendLink("reg-request", "5g-stop", link::kEapRequest, link::kTlvEap, link::EapStop(++nwEapId_));
  return !until("reg-request");
}

bool Road::authenticateAka() {
  const auto creds = sc_.subscriber.Credentials();
  Bytes sqn = sc_.subscriber.sqn;
  std::mt19937_64 rng(std::random_device{}());
  // Up to three challenges: a synchronisation failure corrects the SQN and tries again, the other
  // outcomes leave the loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new RAND per attempt. An AUTS is bound to the RAND it answers, so CheckAuts below gets the
    // one of this attempt.
    Bytes rand(16);
    for (auto& b : rand) b = static_cast<uint8_t>(rng());
    auto v = MakeAkaVector(creds, sqn, rand, sc_.snn);
    if (!v) {
      note("auth", "auth-req", "no challenge: " + v.error().Text(), {{"auth.vector", false, v.error().Text()}});
      return false;
    }
    auto req = std::make_unique<nas::AuthenticationRequest>();
    req->NgKsi = ngKsi_;
    req->Abba = "0000";
    req->Rand = base::Hex(v->rand);
    req->Autn = base::Hex(v->autn);
    if (!sendNas("auth", "auth-req", encodeNas(mm(nas::NAS_AUTH_REQUEST), std::move(req)), 0)) return false;
    auto u = recvNas("auth");
    if (!u) {
      note("auth", "timeout", "no answer to the Authentication Request", {{"auth.answer", false, ""}});
      return false;
    }
    Entry& e = u->entry;
    if (auto* fail = u->msg ? dynamic_cast<nas::AuthenticationFailure*>(u->msg->Message.get()) : nullptr) {
      // Cause 21 is a synchronisation failure, the one that carries an AUTS; other causes end the
      // authentication.
      check(e, "auth.failure-cause", fail->MMCause == 21, fmt::format("{}", fail->MMCause));
      if (fail->MMCause != 21) {
        finishUplink(*u);
        return false;
      }
      auto auts = base::Unhex(fail->AuthFail).value_or(Bytes{});
      auto r = CheckAuts(creds, v->rand, auts);
      check(e, "auth.auts-mac", r && r->macOk, r ? hexText(r->sqnMs) : r.error().Text());
      finishUplink(*u);
      if (!r || !r->macOk) return false;
      // The client wants an SQN above its own, so the next challenge uses SQN_MS + 1: with SQN_MS
      // ending in b607 it ends in b608.
      sqn = AddSqn(r->sqnMs, 1);
      note("auth", "resync", "SQN resynchronised to " + hexText(sqn));
      continue;
    }
    auto* resp = u->msg ? dynamic_cast<nas::AuthenticationResponse*>(u->msg->Message.get()) : nullptr;
    check(e, "auth.response", resp != nullptr, e.type);
    if (!resp) {
      finishUplink(*u);
      return false;
    }
    const Bytes resStar = base::Unhex(resp->AuthRes).value_or(Bytes{});
    // Two tests, as serving and home network make them: the hash of RAND and RES* first, then RES*
    // itself. The length is tested beforehand, so a missing or odd field fails without being
    // hashed.
    const bool hresOk = resStar.size() == 16 && keys::HxresStar(v->rand, resStar) == v->hxresStar;
    const bool resOk = hresOk && resStar == v->xresStar;
    check(e, "auth.hres-star", hresOk);
    check(e, "auth.res-star", resOk);
    finishUplink(*u);
    if (!resOk) {
      sendNas("auth", "auth-reject", encodeNas(mm(nas::NAS_AUTH_REJECT), std::make_unique<nas::AuthenticationReject>()),
              0);
      return false;
    }
    sec_->SetKausf(v->kausf);
    return true;
  }
  note("auth", "resync", "too many synchronisation failures", {{"auth.resync", false, ""}});
  return false;
}

bool Road::authenticateEapTls(Bytes& success) {
  eaptls::testauth::Options o;
  // The option swaps the server's identity alone; the CA for the client's certificate stays the
  // same, so it is up to the client to refuse the handshake.
  if (sc_.Has("eaptls-untrusted")) {
    o.server = s_.pki_->untrustedServer;
  } else {
    o.server = s_.pki_->server;
  }
  o.clientCA = s_.pki_->ca;
  eaptls::testauth::Authenticator auth(o);
  // The EAP-TLS packet inside the NAS message takes a number from the same counter as the EAP-5G
  // request around it: after a start with 1 and no request in between, this is 2 and the first
  // auth-req goes out as 3.
  Bytes req = auth.Start(++nwEapId_);
  // A handshake takes several round trips, since fragments and their acknowledgements count too;
  // the bound stops an endless exchange.
  for (int round = 0; round < 64; ++round) {
    auto ar = std::make_unique<nas::AuthenticationRequest>();
    ar->NgKsi = ngKsi_;
    ar->Abba = "0000";
    ar->EapMessage = req;
    if (!sendNas("auth", "auth-req", encodeNas(mm(nas::NAS_AUTH_REQUEST), std::move(ar)), 0)) return false;
    auto u = recvNas("auth");
    if (!u) {
      note("auth", "timeout", "no answer to the EAP-TLS request", {{"auth.answer", false, ""}});
      return false;
    }
    auto* resp = u->msg ? dynamic_cast<nas::AuthenticationResponse*>(u->msg->Message.get()) : nullptr;
    check(u->entry, "auth.eap-response", resp != nullptr && !resp->EapMessage.empty(), u->entry.type);
    finishUplink(*u);
    if (!resp || resp->EapMessage.empty()) return false;
    if (sc_.Option("auth-reject") == "after-tls" && auth.Complete()) {
      sendNas("auth", "auth-reject", encodeNas(mm(nas::NAS_AUTH_REJECT), std::make_unique<nas::AuthenticationReject>()),
              0);
      return false;
    }
    Bytes next = auth.Next(resp->EapMessage);
    if (next.empty()) {
      note("auth", "eap-tls", "the authenticator has nothing to send", {{"auth.eap-tls", false, auth.FailReason()}});
      return false;
    }
    // The first octet is the EAP code: 1 is a request that needs another round, 3 is success; what
    // remains is treated as a failure.
    if (next[0] == 1) {
      req = std::move(next);
      continue;
    }
    if (next[0] == 3) {
      const Bytes km = auth.Export(eaptls::kKeyLabel, 128);
      note("auth", "eap-tls", fmt::format("TLS handshake complete (version 0x{:04x})", auth.Version()),
           {{"auth.eap-tls", km.size() == 128, ""}});
      if (km.size() != 128) return false;
      // The 128 octets are the MSK (0 to 63) and the EMSK (64 to 127); KAUSF is the first half of
      // the EMSK, octets 64 to 95.
      sec_->SetKausf(Bytes(km.begin() + 64, km.begin() + 96));
      success = std::move(next);
      return true;
    }
    // EAP-Failure: carried in an Authentication Reject.
    auto rej = std::make_unique<nas::AuthenticationReject>();
    rej->EapMessage = next;
    note("auth", "eap-tls", "EAP-TLS failed: " + auth.FailReason(), {{"auth.eap-tls", false, auth.FailReason()}});
    sendNas("auth", "auth-reject", encodeNas(mm(nas::NAS_AUTH_REJECT), std::move(rej)), 0);
    return false;
  }
  return false;
}

bool Road::securityMode(const Bytes& eapSuccess) {
  s_.setStep("smc");
  // The NAS keys depend on Kausf and on the algorithms, so this comes after authentication and
  // before the first protected send.
  sec_->SelectAlgorithms(sc_.nea, sc_.nia);
  auto cmd = std::make_unique<nas::SecurityModeCommand>();
  cmd->SecAlgos.EncAlgo = nas::Nas5GEncAlgo(sc_.nea);
  cmd->SecAlgos.IntAlgo = nas::Nas5GIntAlgo(sc_.nia);
  cmd->NgKsi = ngKsi_;
  cmd->SecCapability = ueCaps_;
  // One flipped bit makes the returned capabilities differ from those the client sent, which gives
  // the client ground to reject the command.
  if (sc_.Has("smc-caps-mismatch")) cmd->SecCapability.FiveGEA.FiveGEA1 = !cmd->SecCapability.FiveGEA.FiveGEA1;
  cmd->IMEISVReq = true;
  cmd->Abba = "0000";
  // EAP-Success rides in this command by default; with auth-result it goes ahead in a message of
  // its own, still unprotected. After AKA eapSuccess is empty and neither applies.
  if (!eapSuccess.empty() && !sc_.Has("auth-result")) cmd->EapMessage = eapSuccess;
  if (!eapSuccess.empty() && sc_.Has("auth-result")) {
    auto res = std::make_unique<nas::AuthenticationResult>();
    res->NgKsi = ngKsi_;
    res->Abba = "0000";
    res->EapMessage = eapSuccess;
    sendNas("auth", "auth-result", encodeNas(mm(nas::NAS_AUTH_RESULT), std::move(res)), 0);
  }
  // Header type 3 is integrity under the new context without ciphering, because the client learns
  // the algorithms from this very message.
  if (!sendNas("smc", "smc", encodeNas(mm(nas::NAS_SECMODE_COMMAND), std::move(cmd)), 3)) return false;
  // Set after the send, so recvNas demands protection starting with the answer to this command.
  securityOn_ = true;
  auto u = recvNas("smc");
  if (!u) {
    note("smc", "timeout", "no Security Mode Complete", {{"smc.complete", false, ""}});
    return false;
  }
  Entry& e = u->entry;
  auto* comp = u->msg ? dynamic_cast<nas::SecurityModeComplete*>(u->msg->Message.get()) : nullptr;
  check(e, "smc.complete", comp != nullptr, e.type);
  // With NEA0 there is nothing to cipher and the answer is expected with type 3, otherwise with
  // type 4.
  const uint8_t wantHdr = sc_.nea == 0 ? 3 : 4;
  check(e, "smc.header-type", u->c.secHdrType == wantHdr, fmt::format("{} (expected {})", u->c.secHdrType, wantHdr));
  // The answer is the first protected uplink of the new context, so its COUNT must be 0.
  check(e, "smc.ul-count", u->c.wasProtected && u->c.count == 0, fmt::format("{}", u->c.count));
  check(e, "smc.imeisv", comp && comp->ImeiSV.has_value());
  smcUlCount_ = u->c.count;
  finishUplink(*u);
  return comp != nullptr && !until("smc");
}

bool Road::keyAndCompletion() {
  s_.setStep("key");
  for (const auto& f : sc_.faults) {
    if (f.kind != "foreign-sender") continue;
    // A key request from a socket that is not the plug-in's: the client must
    // not hand out key material to it.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Bound to the link address with a port of the kernel's choice, so this sender differs from
    // the real one in its port alone.
    auto any = sockAddr(st_.linkAddress, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    const Bytes d = link::Encode(link::kSetKey, ctx_, link::kTlvEmpty, {});
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&eapAddr_), sizeof eapAddr_);
    const bool answered = waitReadable(fd, s_.stop_, std::chrono::milliseconds(500));
    Entry e{s_.clock_->Now(), "key", Dir::ToUe, "link", "foreign-key-req", "", d, {}, {}, "from a foreign socket"};
    check(e, "link.foreign-sender-ignored", !answered, answered ? "the client answered a foreign sender" : "");
    record(std::move(e));
    ::close(fd);
  }
  if (!sendLink("key", "key-req", link::kSetKey, link::kTlvEmpty, {})) return false;
  auto m = recvLink("key", st_.answerTimeout);
  if (!m) {
    note("key", "timeout", "no key", {{"key.received", false, ""}});
    return false;
  }
  Entry e = takePending("key");
  const bool shape = m->msgId == link::kSetKey && m->tlvs.size() >= 2 && m->tlvs[1].type == link::kTlvKey;
  check(e, "key.message", shape, fmt::format("message {}", m->msgId));
  // The expected key is worked out here from the COUNT of the Security Mode Complete, which the
  // client must use as well; predef-key replaces the derived value.
  Bytes want = sec_->Kn3iwf(smcUlCount_);
  if (sc_.Has("predef-key")) want = base::Unhex(sc_.Option("predef-key")).value_or(Bytes{});
  const bool match = shape && m->tlvs[1].value == want;
  check(e, "kn3iwf", match, shape ? fmt::format("{} octets", m->tlvs[1].value.size()) : "");
  e.wire.clear();  // key material stays out of the record
  record(std::move(e));
  hook(st_.afterReceive, "key", "key", Dir::FromUe);
  if (!match) return sendFailureAndEnd("key");
  if (sc_.Option("eap-failure") == "key") return sendFailureAndEnd("key");

  s_.setStep("completion");
  std::array<uint8_t, 4> nasIp{};
  // The port really bound, which differs from the scenario's when that was 0 or the settings named
  // another.
  uint16_t nasPort = s_.nasPort_;
  std::string nasText = st_.nasListenAddress.empty() ? sc_.nasAddress : st_.nasListenAddress;
  if (sc_.Has("completion-nas")) {
    const std::string v = sc_.Option("completion-nas");
    // For a value like a.b.c.d:5000 the address is the part before the last colon and the port is
    // 5000; without a colon the port stays as it was.
    const auto c = v.rfind(':');
    nasText = c == std::string::npos ? v : v.substr(0, c);
    if (c != std::string::npos) nasPort = static_cast<uint16_t>(std::stoul(v.substr(c + 1)));
  }
  // Text that is not an IPv4 address leaves nasIp all zeros, and that is what the client is told.
  if (auto ip = link::ParseIPv4(nasText)) nasIp = *ip;
  const auto ueIp = link::ParseIPv4(sc_.ueAddress).value_or(std::array<uint8_t, 4>{});
  const Bytes params = link::EncodeIkeSaParams(sc_.ikeId, ueIp, nasIp, nasPort);
  if (!sendLink("completion", "completion", link::kIkeSaComplete, link::kTlvEap, params)) return false;
  auto ack = recvLink("completion", st_.answerTimeout);
  if (!ack) {
    note("completion", "timeout", "no acknowledgement", {{"completion.ack", false, ""}});
    return false;
  }
  Entry a = takePending("completion-ack");
  check(a, "completion.ack",
        ack->msgId == link::kIkeSaComplete && ack->tlvs.size() >= 2 && ack->tlvs[1].type == link::kTlvEmpty &&
            ack->tlvs[1].value.empty(),
        fmt::format("message {}", ack->msgId));
  record(std::move(a));
  hook(st_.afterReceive, "completion", "completion-ack", Dir::FromUe);
  // sendLink does not call afterMessage, so faults tied to the completion strike here, once the
  // client has acknowledged it.
  afterMessage("completion");
  if (sc_.Option("eap-failure") == "completion") return sendFailureAndEnd("completion");
  return !until("completion");
}

bool Road::acceptConnection() {
  s_.setStep("connect");
  if (s_.nasFd_ < 0) {
    note("connect", "connect", "no NAS listener");
    return false;
  }
  // silenceNas has filled the listener's queue in this case, so accepting would just take the
  // simulator's own connection and free the place.
  if (sc_.Has("nas-silent")) {
    note("connect", "connect", "the NAS endpoint stays silent");
    return false;
  }
  if (!waitReadable(s_.nasFd_, s_.stop_, st_.answerTimeout)) {
    note("connect", "timeout", "no NAS connection", {{"tcp.connected", false, ""}});
    return false;
  }
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  tcp_ = ::accept(s_.nasFd_, reinterpret_cast<sockaddr*>(&from), &fl);
  int one = 1;
  ::setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here sendNas and recvNas use the TCP connection. The flag is never set back, so a redial
  // in connected keeps to TCP.
  tcpPhase_ = true;
  Entry e{s_.clock_->Now(), "connect", Dir::FromUe, "event", "connect", "", {}, {}, {}, ""};
  check(e, "tcp.connected", tcp_ >= 0, fmt::format("{}:{}", ::inet_ntoa(from.sin_addr), ntohs(from.sin_port)));
  record(std::move(e));
  hook(st_.afterReceive, "connect", "connect", Dir::FromUe);
  // For the connection itself, drop means accepted and closed at once, so the client's connect
  // succeeds before the connection ends.
  if (fault("drop", "connect")) {
    closeFd(tcp_);
    note("connect", "connect", "connection closed at once (drop:connect)");
    return false;
  }
  afterMessage("connect");
  return tcp_ >= 0;
}

bool Road::registrationAccept() {
  s_.setStep("reg-accept");
  if (sc_.Has("reg-reject")) {
    auto rej = std::make_unique<nas::RegistrationReject>();
    rej->MMCause = static_cast<nas::MMCause>(std::stoul(sc_.Option("reg-reject")));
    sendNas("reg-accept", "reg-reject", encodeNas(mm(nas::NAS_REGISTER_REJECT), std::move(rej)), 2);
    return false;
  }
  auto acc = std::make_unique<nas::RegistrationAccept>();
  acc->RegRes.RegisterResult = 2;  // non-3GPP access
  acc->MobileID = nas::MobileID{2, "450f6010000421436587"};
  acc->TaiList = nas::FiveGTAIList{0, {{"45060f", {1}}}};
  acc->AllowedNssai = {{.Sst = 1, .IsSdPres = true, .Sd = 1}};
  // Header type 2, integrity and ciphering, is what the downlink NAS messages use from here on.
  if (!sendNas("reg-accept", "reg-accept", encodeNas(mm(nas::NAS_REGISTER_ACCEPT), std::move(acc)), 2)) return false;
  if (stopped()) return false;
  auto u = recvNas("reg-accept");
  if (!u) {
    note("reg-accept", "timeout", "no Registration Complete", {{"reg-complete.received", false, ""}});
    return false;
  }
  check(u->entry, "reg-complete", u->msg && u->msg->Header.MsgType == nas::NAS_REGISTER_COMPLETE, u->entry.type);
  finishUplink(*u);
  return !until("reg-accept");
}

bool Road::pduSession() {
  s_.setStep("pdu");
  const uint8_t status = sc_.Option("child") == "failed" ? 1 : 0;
  const auto up = link::ParseIPv4(sc_.upAddress).value_or(std::array<uint8_t, 4>{});
  // Child SA messages go to the vici endpoint and no reply is awaited. A failed child is reported
  // with status 1, and the road still waits for the client's request.
  sendLink("pdu", "child-created", link::kChildCreated, link::kTlvEap, link::EncodeChildStatus(status, sc_.childId, up),
           true);
  if (sc_.Option("child") == "deleted")
    sendLink("pdu", "child-deleted", link::kChildDeleted, link::kTlvEap, link::EncodeChildStatus(0, sc_.childId, up),
             true);
  if (stopped()) return false;
  auto u = recvNas("pdu");
  if (!u) {
    note("pdu", "timeout", "no PDU Session Establishment Request", {{"pdu-request.received", false, ""}});
    return false;
  }
  Entry& e = u->entry;
  auto* ul = u->msg ? dynamic_cast<nas::ULNasTransport*>(u->msg->Message.get()) : nullptr;
  check(e, "pdu-request.transport", ul != nullptr && e.type == "pdu-request", e.type);
  if (!ul || e.type != "pdu-request") {
    finishUplink(*u);
    return false;
  }
  check(e, "pdu-request.payload-type", ul->PayloadType == 1, fmt::format("{}", ul->PayloadType));
  check(e, "pdu-request.session-id", ul->PduSessID == 1, fmt::format("{}", ul->PduSessID));
  check(e, "pdu-request.request-type", ul->ReqType == 1, fmt::format("{}", ul->ReqType));
  check(e, "pdu-request.s-nssai", ul->SNssai && ul->SNssai->Sst == 1 && !ul->SNssai->IsSdPres);
  check(e, "pdu-request.dnn", ul->DNN == "dnn1" || ul->DNN == "dnn2", ul->DNN);
  nas::Parser p;
  auto sm = p.Decode(nullptr, ul->Payload);
  auto* req = sm ? dynamic_cast<nas::PduSessionEstReq*>(sm->Message.get()) : nullptr;
  check(e, "pdu-request.decode", req != nullptr, sm ? "" : sm.error().Text());
  bool v6 = false;
  if (req) {
    // The client's PTI is stored before the answer is built, because dlTransport puts pti_ into
    // the 5GSM header.
    pti_ = sm->Header.Pti;
    // The parser puts the session ID of a 5GSM message into SecHdrType, so this tests for session
    // 1.
    check(e, "pdu-request.header", sm->Header.SecHdrType == 1 && sm->Header.Pti == 0,
          fmt::format("session {} PTI {}", sm->Header.SecHdrType, sm->Header.Pti));
    check(e, "pdu-request.max-data-rate", req->IntgrProtMaxDataRate.Ul == 0xFF && req->IntgrProtMaxDataRate.Dl == 0xFF);
    v6 = req->PduSessType && *req->PduSessType == 2;
    check(e, "pdu-request.session-type", req->PduSessType && (*req->PduSessType == 1 || *req->PduSessType == 2),
          req->PduSessType ? fmt::format("{}", *req->PduSessType) : "absent");
    check(e, "pdu-request.ssc-mode", req->SscMode && *req->SscMode == 1);
    check(e, "pdu-request.5gsm-capability",
          req->X5GSmCap && req->X5GSmCap->RqosCapability && !req->X5GSmCap->MH6PduCapability);
    check(e, "pdu-request.packet-filters", req->MaxNumSuppPF && req->MaxNumSuppPF->Value == 34,
          req->MaxNumSuppPF ? fmt::format("{}", req->MaxNumSuppPF->Value) : "absent");
    // The data network name and the session type must go together: dnn2 for type 2 (IPv6), dnn1
    // otherwise.
    check(e, "pdu-request.dnn-matches-type", ul->DNN == (v6 ? "dnn2" : "dnn1"), ul->DNN);
  }
  // req points into sm and ul into u->msg, both untouched by finishUplink, so they can still be
  // used below; e must not be.
  finishUplink(*u);
  if (!req) return false;
  if (sc_.Has("pdu-silent")) {
    note("pdu", "pdu-silent", "no answer to the PDU Session Establishment Request");
    return false;
  }
  if (sc_.Has("pdu-reject")) {
    auto rej = std::make_unique<nas::PduSessionEstReject>();
    rej->X5GSMCause = nas::SmCause(std::stoul(sc_.Option("pdu-reject")));
    sendNas("pdu", "pdu-reject", dlTransport(nas::NAS_PDU_SESS_EST_REJ, std::move(rej)), 2);
    return false;
  }
  auto acc = std::make_unique<nas::PduSessionEstAccept>();
  acc->PduSessType = nas::PduSessionTypeIPv4;
  acc->SscMode = 1;
  // The default QoS rule: one packet filter that matches everything in both directions, with the
  // highest precedence value, so it is evaluated last.
  nas::QosRulesItem rule;
  rule.RuleID = 1;
  rule.OpCode = nas::RuleOpCreate;
  rule.DQRBit = 1;
  rule.PFCount = 1;
  rule.PFList.push_back(nas::PF{.PFDir = 3, .PFId = 1, .PFCont = {0x01}});  // match-all
  rule.Precedence = 255;
  rule.Qfi = 1;
  acc->AuthQosRules.QosRules.push_back(rule);
  acc->SessionAmbr = {.UnitDownlink = 6, .AmbrDownlink = 100, .UnitUplink = 6, .AmbrUplink = 100};
  if (!sc_.Has("pdu-no-address")) acc->PduAddr = nas::PduAddress{1, sc_.pduAddress, ""};
  acc->SNssai = nas::SNssai{.Sst = 1, .IsSdPres = true, .Sd = 1};
  acc->Dnn = nas::DNN{ul->DNN};
  // none leaves the options out altogether, empty sends them without a server, v4v6 adds the IPv6
  // servers, and another value, like the default v4, gives the IPv4 ones alone.
  const std::string dnsMode = sc_.Option("pdu-dns", "v4");
  if (dnsMode != "none") {
    nas::ExtendedProtocolConfigOptionsNWToMS pco;
    if (dnsMode != "empty") {
      for (const auto& d : sc_.dns)
        if (auto a = link::ParseIPv4(d))
          pco.AdditionalParamList.push_back(
              {.ContainerID = nas::ContainerDnsServerIPv4, .ContainerContent = Bytes(a->begin(), a->end())});
    }
    if (dnsMode == "v4v6") {
      for (const auto& d : sc_.dnsV6) {
        in6_addr a6{};
        if (::inet_pton(AF_INET6, d.c_str(), &a6) == 1)
          pco.AdditionalParamList.push_back(
              {.ContainerID = nas::ContainerDnsServerIPv6, .ContainerContent = Bytes(a6.s6_addr, a6.s6_addr + 16)});
      }
    }
    acc->ExtPco = pco;
  }
  if (!sendNas("pdu-accept", "pdu-accept", dlTransport(nas::NAS_PDU_SESS_EST_ACPT, std::move(acc)), 2)) return false;
  s_.setStep("pdu-accept");
  return !until("pdu-accept");
}

void Road::connected() {
  s_.setStep("connected");
  if (sc_.Has("modify")) {
    auto cmd = std::make_unique<nas::PduSessionModCmd>();
    cmd->SessionAmbr = nas::SessionAmbr{.UnitDownlink = 6, .AmbrDownlink = 200, .UnitUplink = 6, .AmbrUplink = 200};
    sendNas("connected", "modify-cmd", dlTransport(nas::NAS_PDU_SESS_MOD_CMD, std::move(cmd)), 2);
  }
  if (sc_.Has("start-when-connected"))
    sendLink("connected", "5g-start", link::kEapRequest, link::kTlvEap, link::EapStart(++nwEapId_));
  // exchange runs just for the value once and sets released_ in the Simulator, not in the road:
  // the first road to get here sends the command and later ones skip it.
  if (sc_.Has("nw-release") && (sc_.Option("nw-release") != "once" || !s_.released_.exchange(true))) {
    auto cmd = std::make_unique<nas::PduSessionRelCmd>();
    cmd->X5GSMCause = nas::SmCause(36);  // regular deactivation
    sendNas("connected", "release-cmd", dlTransport(nas::NAS_PDU_SESS_REL_CMD, std::move(cmd)), 2);
  }
  if (sc_.Has("nw-dereg")) {
    auto req = std::make_unique<nas::UETermDeregistrationRequest>();
    req->DeregType = {false, false, 2};
    const std::string cause = sc_.Option("nw-dereg");
    // none sends no cause, unknown sends 0x7F, and other text is read as a decimal number.
    if (cause == "unknown") {
      req->MMCause = nas::MMCause(0x7F);
    } else if (cause != "none") {
      req->MMCause = nas::MMCause(std::stoul(cause));
    }
    sendNas("connected", "dereg-req", encodeNas(mm(nas::NAS_UETERM_DEREGISTER_REQUEST), std::move(req)), 2);
  }
  // What the client sends from now on, for as long as the connection stands.
  // A connection reset after the accept (tcp-reset:after=pdu-accept) is one
  // the client dials again in its established session: it is taken once.
  bool redialed = false;
  while (!stopped()) {
    // Getting here with tcp_ closed means that afterMessage reset the connection; one that the
    // client closed makes recvNas return nothing and ends the loop below.
    if (tcp_ < 0) {
      if (redialed || !sc_.FaultOn("tcp-reset", "pdu-accept")) return;
      redialed = true;
      if (!acceptConnection()) return;
      s_.setStep("connected");
    }
    auto u = recvNas("connected", false, std::chrono::milliseconds(-1));
    if (!u) return;
    Entry& e = u->entry;
    const std::string type = e.type;
    if (type == "release-request") {
      s_.setStep("release");
      finishUplink(*u);
      if (sc_.Has("release-silent")) continue;
      auto cmd = std::make_unique<nas::PduSessionRelCmd>();
      cmd->X5GSMCause = nas::SmCause(36);
      sendNas("release", "release-cmd", dlTransport(nas::NAS_PDU_SESS_REL_CMD, std::move(cmd)), 2);
    } else if (type == "release-complete" || type == "modify-complete" || type == "modify-reject") {
      finishUplink(*u);
    } else if (type == "dereg-request") {
      s_.setStep("dereg");
      auto* d = dynamic_cast<nas::UEOrigDeregistrationRequest*>(u->msg->Message.get());
      check(e, "dereg-request.access-type", d && d->DeregType.AccessType == 2,
            d ? fmt::format("{}", d->DeregType.AccessType) : "");
      if (d && d->MobileID) e.note = "5G-GUTI " + d->MobileID->ID;
      finishUplink(*u);
      if (sc_.Has("dereg-silent")) continue;
      sendNas("dereg", "dereg-accept",
              encodeNas(mm(nas::NAS_UEORIG_DEREGISTER_ACCEPT), std::make_unique<nas::UEOrigDeregistrationAccept>()), 2);
      s_.setStep("done");
      return;
    } else if (type == "dereg-accept-ue") {
      // The counterpart of the exception in recvNas: this answer is expected to come unprotected.
      check(e, "dereg-accept.plain", !u->c.wasProtected);
      finishUplink(*u);
      s_.setStep("done");
      return;
    } else {
      check(e, "connected.expected-message", false, type);
      finishUplink(*u);
    }
  }
}

void Road::runThen() {
  const std::string script = sc_.Option("then");
  if (script.empty()) return;
  std::string_view rest = script;
  while (!rest.empty()) {
    const auto c = rest.find('/');
    // Script items are hexadecimal datagrams separated by slashes: 0a01/0b sends 0a01 and then 0b.
    // On the last item find gives npos and substr takes the rest.
    const auto item = rest.substr(0, c);
    rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c + 1);
    auto d = base::Unhex(item);
    if (!d) {
      note("then", "script", "not hexadecimal: " + std::string(item), {{"then.script", false, std::string(item)}});
      return;
    }
    // The child SA status goes to the service's "vici" endpoint, as the
    // plug-in sends it; everything else to the EAP-5G one.
    const bool child = !d->empty() && ((*d)[0] == link::kChildCreated || (*d)[0] == link::kChildDeleted);
    sendDatagram(*d, child ? viciAddr_ : eapAddr_);
    record(Entry{s_.clock_->Now(), "then", Dir::ToUe, "link", "script", "", *d, {}, {}, ""});
    // An answer is recorded if it comes within half a second; silence is not an error.
    if (auto m = recvLink("then", std::chrono::milliseconds(500))) {
      Entry e = takePending(fmt::format("link-{}", m->msgId));
      record(std::move(e));
    }
  }
}

void Road::Run() {
  // Options carried out by the test world's VICI pass-through and user plane,
  // not by the road itself.
  for (const char* o : {"vici", "user-plane"})
    if (sc_.Has(o)) note("start", "option", std::string(o) + " is the test world's (VICI pass-through, user plane)");
  if (sc_.preset == "link-script") {
    runThen();
    s_.setStep("done");
    return;
  }
  // false covers a failure as well as a wanted end (until), and the then script runs in both
  // cases.
  if (!registrationRequest()) return runThen();
  if (sc_.Has("reg-reject")) {
    // The reject goes out before authentication, through the link.
    auto rej = std::make_unique<nas::RegistrationReject>();
    rej->MMCause = static_cast<nas::MMCause>(std::stoul(sc_.Option("reg-reject")));
    sendNas("auth", "reg-reject", encodeNas(mm(nas::NAS_REGISTER_REJECT), std::move(rej)), 0);
    return;
  }
  // eap-failure without a value means the earliest point, the same as the value reg-request.
  if (sc_.Option("eap-failure") == "reg-request" || (sc_.Has("eap-failure") && sc_.Option("eap-failure").empty())) {
    sendFailureAndEnd("reg-request");
    return;
  }
  if (sc_.Has("identity")) {
    auto req = std::make_unique<nas::IdentityRequest>();
    req->IDType = static_cast<nas::MobileIDType>(std::stoul(sc_.Option("identity")));
    sendNas("identity", "identity-req", encodeNas(mm(nas::NAS_IDENTITY_REQUEST), std::move(req)), 0);
    auto u = recvNas("identity");
    if (!u) return;
    auto* r = u->msg ? dynamic_cast<nas::IdentityResponse*>(u->msg->Message.get()) : nullptr;
    check(u->entry, "identity.response", r != nullptr, r ? r->MobileID.ID : u->entry.type);
    finishUplink(*u);
    if (!r) return;
  }
  // Without a value the reject replaces the authentication; with after-tls it is
  // authenticateEapTls that sends it later.
  if (sc_.Has("auth-reject") && sc_.Option("auth-reject").empty()) {
    sendNas("auth", "auth-reject", encodeNas(mm(nas::NAS_AUTH_REJECT), std::make_unique<nas::AuthenticationReject>()),
            0);
    return;
  }
  s_.setStep("auth");
  Bytes success;
  // success is filled by EAP-TLS alone; after AKA it stays empty, which securityMode takes as no
  // EAP message to deliver.
  const bool authOk = sc_.method == Method::Aka ? authenticateAka() : authenticateEapTls(success);
  if (!authOk) return;
  if (sc_.Option("eap-failure") == "auth") {
    sendFailureAndEnd("auth");
    return;
  }
  if (!securityMode(success)) return runThen();
  if (sc_.Option("eap-failure") == "smc") {
    sendFailureAndEnd("smc");
    return;
  }
  if (!keyAndCompletion()) return runThen();
  if (sc_.Has("nas-refused")) {
    note("connect", "connect", "nothing listens at the NAS endpoint");
    return;
  }
  if (!acceptConnection()) return;
  if (!registrationAccept()) {
    // The descriptor passes to the Simulator, so the connection stays open after the road is gone
    // and until Stop. Otherwise the client would see it close, which is a different case from a
    // network that says nothing more.
    keepTcp_ = true;
    s_.keptTcp_ = tcp_;
    return;
  }
  if (!pduSession()) {
    // A rejected session leaves the UE registered: what it sends next (its
    // deregistration) is answered as on a standing connection.
    if (sc_.Has("pdu-reject")) return connected();
    keepTcp_ = true;
    s_.keptTcp_ = tcp_;
    return;
  }
  connected();
}

// ---- Simulator ----

Simulator::Simulator(Scenario scenario, Settings settings) : scenario_(std::move(scenario)), st_(std::move(settings)) {
  clock_ = st_.clock ? st_.clock : base::GetClockPtr();
}

Simulator::~Simulator() { Stop(); }

base::Status Simulator::Open() {
  // The certificates come from the settings or are made for this subscriber; a set already present
  // is kept by a second Open.
  if (!pki_) pki_ = st_.pki ? st_.pki : std::make_shared<const Pki>(MakePki(scenario_.subscriber.Supi()));
  if (!st_.wirePcap.empty())
    if (auto r = wire_.Open(st_.wirePcap); !r) return r;
  if (!st_.plainPcap.empty())
    if (auto r = plain_.Open(st_.plainPcap); !r) return r;
  // A failure from here on leaves what was opened before in place; Stop, which the destructor
  // calls, closes it.
  auto l = bindSocket(st_.linkSocket, SOCK_DGRAM, st_.linkAddress, st_.standInPort);
  if (!l) return base::Fail(l.error());
  linkFd_ = *l;
  standInPort_ = boundPort(linkFd_);
  if (st_.listenInner) {
    auto in = bindSocket(st_.linkSocket, SOCK_DGRAM, st_.linkAddress, st_.innerPort);
    if (!in) return base::Fail(in.error());
    innerFd_ = *in;
    innerPort_ = boundPort(innerFd_);
    // Datagrams on the inner socket carry an address as text, and the check compares it with the
    // address the scenario gives the PDU session. The thread ends when stop_ rises.
    innerTask_ = std::thread([this] {
      while (waitReadable(innerFd_, stop_, std::chrono::milliseconds(-1))) {
        char buf[256];
        ssize_t n = ::recv(innerFd_, buf, sizeof buf, 0);
        if (n < 0) return;
        const std::string got(buf, static_cast<std::size_t>(n));
        Entry e{clock_->Now(), "inner", Dir::FromUe, "inner", "inner-address", "", Bytes(buf, buf + n), {}, {}, got};
        e.checks.push_back({"inner-address", got == scenario_.pduAddress, got});
        transcript_.Add(std::move(e));
      }
    });
  }
  if (scenario_.preset != "link-script" && scenario_.preset != "no-start" && !scenario_.Has("nas-refused")) {
    const std::string ip = st_.nasListenAddress.empty() ? scenario_.nasAddress : st_.nasListenAddress;
    const uint16_t port = st_.nasListenPort.value_or(scenario_.nasPort);
    SocketFactory make = st_.edgeSocket;
    // A factory given in the settings wins over a namespace name; with neither, bindSocket uses
    // the current namespace.
    if (!make && !st_.edgeNamespace.empty()) make = SocketsIn(st_.edgeNamespace);
    auto n = bindSocket(make, SOCK_STREAM, ip, port);
    if (!n) return base::Fail(n.error());
    nasFd_ = *n;
    nasPort_ = boundPort(nasFd_);
    if (scenario_.Has("nas-silent")) {
      if (auto r = silenceNas(make, ip); !r) return r;
    }
  } else {
    // No listener is bound here, but the completion message still names a port, so it is taken
    // from the scenario.
    nasPort_ = scenario_.nasPort;
  }
  return {};
}

// nas-silent: the listener's queue of connections waiting to be accepted
// holds none (backlog 0) and is filled at once by a connection of the
// simulator's own that is never accepted. The kernel then drops every later
// SYN without an answer, so a client's connect stays pending as toward a host
// that is gone (its SYN is sent again for a minute or more), while a
// listener that merely never accepts would still complete the handshake.
base::Status Simulator::silenceNas(const SocketFactory& make, const std::string& ip) {
  if (::listen(nasFd_, 0) != 0) return base::Failf("listen (nas-silent): {}", std::strerror(errno));
  // Made by the same factory as the listener, or the connection would be attempted from another
  // namespace and might not reach it.
  int fd = make ? make(AF_INET, SOCK_STREAM, 0) : ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Failf("socket (nas-silent): {}", std::strerror(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto a = sockAddr(ip == "0.0.0.0" ? "127.0.0.1" : ip, nasPort_);
  // On a non-blocking socket connect normally reports EINPROGRESS, and the handshake goes on in
  // the kernel.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    const int e = errno;
    ::close(fd);
    return base::Failf("connect (nas-silent): {}", std::strerror(e));
  }
  nasFillFd_ = fd;
  return {};
}

// Launches a road on its own thread. Returns false when one is still running or Open has not
// provided the link socket.
bool Simulator::Start(uint64_t spi) {
  std::lock_guard l(mu_);
  if (running_.load() || linkFd_ < 0) return false;
  // Joining under mu_ cannot deadlock: running_ is false, so the old thread has already passed its
  // last use of the lock. Without the join, assigning to a joinable std::thread would end the
  // program.
  if (task_.joinable()) task_.join();
  running_ = true;
  task_ = std::thread([this, spi] { run(spi); });
  return true;
}

void Simulator::OnIkeSaInit(uint64_t spi) {
  bool known;
  {
    // The lock ends with this block because Start takes mu_ again.
    std::lock_guard l(mu_);
    known = !spis_.insert(spi).second;
  }
  Entry e{clock_->Now(),
          "trigger",
          Dir::FromUe,
          "world",
          "ike-sa-init",
          "",
          {},
          {},
          {},
          fmt::format("initiator SPI {:016x}{}", spi, known ? " (retransmission, ignored)" : "")};
  transcript_.Add(std::move(e));
  // A retransmitted request has the same SPI and must not start another road. A new SPI that comes
  // while a road runs is refused by Start.
  if (known) return;
  if (scenario_.preset == "no-start") return;
  Start(spi);
}

SocketFactory SocketsIn(const std::string& netns) {
  return [netns](int d, int t, int p) {
    auto fd = edgeworld::OpenSocketIn(netns, d, t, p);
    return fd ? *fd : -1;
  };
}

void Simulator::OnIkeSaInit(const std::string& spiHex) {
  OnIkeSaInit(static_cast<uint64_t>(std::strtoull(spiHex.c_str(), nullptr, 16)));
}

void Simulator::run(uint64_t spi) {
  {
    std::lock_guard l(mu_);
    contextId_ = st_.contextId.empty() ? link::ContextIdOfSpi(spi) : st_.contextId;
  }
  {
    // This block destroys the road, and with it a connection that was not kept, before onEnd is
    // told.
    Road r(*this, spi);
    r.Run();
  }
  // Runs on the road's thread while running_ is still true, so Wait returns after it has finished.
  // It must not call Stop, which would join the thread it runs on.
  if (st_.onEnd) st_.onEnd();
  {
    std::lock_guard l(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

bool Simulator::Wait(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // True when no road runs, also before the first Start; false when the limit passed first.
  return cv_.wait_for(l, limit, [this] { return !running_.load(); });
}

void Simulator::Stop() {
  // The flag is raised before the joins, or the threads could wait on their sockets without end.
  // Joining before closing keeps a thread from polling a descriptor number that has been closed
  // and given out again. mu_ is not held, because run needs it to finish.
  stop_ = true;
  if (task_.joinable()) task_.join();
  if (innerTask_.joinable()) innerTask_.join();
  closeFd(keptTcp_);
  closeFd(nasFillFd_);
  closeFd(linkFd_);
  closeFd(innerFd_);
  closeFd(nasFd_);
  wire_.Close();
  plain_.Close();
}

void Simulator::Note(const std::string& step, const std::string& type, const std::string& text,
                     std::vector<Check> checks) {
  Entry e;
  e.at = clock_->Now();
  e.step = step;
  e.type = type;
  e.channel = "world";
  e.note = text;
  e.checks = std::move(checks);
  transcript_.Add(std::move(e));
}

std::string Simulator::Step() const {
  std::lock_guard l(mu_);
  return step_;
}

void Simulator::setStep(std::string s) {
  // step_ is written by the road's thread and read through Step from other threads, hence the
  // lock.
  std::lock_guard l(mu_);
  step_ = std::move(s);
}

}  // namespace edgesim
