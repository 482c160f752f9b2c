/*
 * Plays the client's side of a registration on its own thread, driven by what the network sends.
 * run polls two UDP endpoints and, after the completion, a TCP connection; handleDatagram takes
 * the link and EAP framing off, and handleNas answers the NAS message inside, whichever way it
 * came. Keys, algorithms and COUNTs live in State and belong to that thread, while the outcome is
 * shared with Result under mu_. Start must come first, and Result is final only once the thread
 * has ended.
 */
#include "tools/edgesim/test_ue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/base/gofmt.h"
#include "parsers/nas/authentication.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/registration.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talc-common/crypto/kseaf.h"
#include "talc-common/crypto/nas_security.h"
#include "talc-common/eaptls/eaptls.h"
#include "talc-common/kdf/kdf.h"
#include "talc-common/milenage/milenage.h"
#include "tools/edgesim/link.h"

namespace edgesim::testing {
namespace {

using talc::kdf::GetValue;
using talc::kdf::Length16;

Bytes txt(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The KDF gives 32 bytes; NAS keys and RES* are its last 16. The input must have at least 16
// bytes.
Bytes tail16(const Bytes& b) { return Bytes(b.end() - 16, b.end()); }

// The port in the address stays 0, so the kernel picks a free one, which getsockname reads back
// into port. The caller owns the descriptor.
int udpOn(const std::string& ip, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A plain 5GMM header. Protection is not set here but added around the encoded message by protect.
nas::Header mm(nas::MsgType t) { return nas::Header{nas::kEpd5GMM, 0, 0, t}; }

// Encodes without a security context. A message that can't be encoded comes back as empty Bytes,
// not as an error.
Bytes encodeNas(const nas::Header& h, std::unique_ptr<nas::MessageBase> body) {
  nas::Parser p;
  nas::Message m{h, std::move(body)};
  auto r = p.Encode(nullptr, m);
  return r ? *r : Bytes{};
}

}  // namespace

struct TestUe::State {
  sockaddr_in plugin{};  // the sender of the last datagram on the EAP endpoint
  bool havePlugin = false;
  // The context id from the latest datagram, echoed in the replies so that the network can match
  // them to its registration.
  std::string ctx;
  uint8_t eapId = 0;
  int tcp = -1;
  // Bytes read from the NAS connection that don't yet make a whole frame.
  Bytes tcpBuf;
  // Security.
  Bytes kamf, knasEnc, knasInt;
  uint8_t nea = 0, nia = 0;
  // Set once a Security Mode Command has passed its check. Until then protect returns its input
  // unchanged.
  bool secOn = false;
  // Both hold the next COUNT: the one the next uplink message will use, and the lowest one
  // expected downlink.
  uint32_t ulCount = 0, dlCount = 0;
  // Made at the first EAP-TLS challenge and null in an AKA run, which is how the Security Mode
  // Command handling tells the two apart.
  std::unique_ptr<eaptls::EapTLS> tls;
  bool resynced = false;
  // Ends the loop in run. Set on failure, on deregistration and on EAP-Failure.
  bool done = false;
};

TestUe::TestUe(UeOptions o) : o_(std::move(o)), s_(std::make_unique<State>()) {}

// The thread has to be gone before the descriptors are closed, as it polls them. It sees stop_
// after at most one 50 ms poll if it is idle.
TestUe::~TestUe() {
  stop_ = true;
  Join();
  if (eapFd_ >= 0) ::close(eapFd_);
  if (viciFd_ >= 0) ::close(viciFd_);
  if (s_->tcp >= 0) ::close(s_->tcp);
}

base::Status TestUe::Start() {
  eapFd_ = udpOn(o_.linkAddress, eapPort_);
  viciFd_ = udpOn(o_.linkAddress, viciPort_);
  if (eapFd_ < 0 || viciFd_ < 0) return base::Failf("cannot bind the UE's endpoints");
  // Started last, so both ports are known when Start returns and the thread never sees an unbound
  // socket.
  task_ = std::thread([this] { run(); });
  return {};
}

// Waits for the thread to end by itself, at the latest after its timeout, and does not ask it to
// stop. A second call does nothing.
void TestUe::Join() {
  if (task_.joinable()) task_.join();
}

// Returns a copy, which may be half filled while the thread is still running.
TestUe::Outcome TestUe::Result() const {
  std::lock_guard l(mu_);
  return out_;
}

void TestUe::run() {
  State& s = *s_;
  // Records the reason and ends the loop. It takes mu_ itself, so it must not be called where that
  // lock is held.
  auto fail = [&](std::string why) {
    std::lock_guard l(mu_);
    out_.errors.push_back(std::move(why));
    s.done = true;
  };
  auto kdf = [](const Bytes& key, uint8_t fc, std::vector<Bytes> p) { return GetValue(key, fc, p); };
  // Follows the 5G key chain: KAUSF and the network name give KSEAF; KSEAF, the SUPI's digits and
  // an ABBA of 00 00 give KAMF.
  auto deriveFromKausf = [&](const Bytes& kausf) {
    const Bytes kseaf = talc::crypto::DeriveKseaf(kausf, o_.snn);
    const std::string supi = o_.subscriber.Supi();
    // Drops the prefix: "imsi-12345" becomes "12345". Without a dash, find gives npos, npos + 1
    // wraps to 0 and the whole string is used.
    const std::string p0 = supi.substr(supi.find('-') + 1);
    s.kamf = kdf(kseaf, 0x6D, {txt(p0), Length16(p0.size()), {0, 0}, Length16(2)});
  };
  // The first parameter is 1 for the ciphering key and 2 for the integrity key, the other the
  // algorithm number. Both keys are therefore stale when KAMF or an algorithm changes.
  auto deriveNas = [&] {
    s.knasEnc = tail16(kdf(s.kamf, 0x69, {{1}, Length16(1), {s.nea}, Length16(1)}));
    s.knasInt = tail16(kdf(s.kamf, 0x69, {{2}, Length16(1), {s.nia}, Length16(1)}));
  };
  // Shared by both directions; the caller's message type, and not this request, says whether it is
  // uplink or downlink.
  auto request = [&](uint8_t hdr, uint32_t count) {
    cipint::NasEncDecReq r;
    r.set_sechdrtype(static_cast<cipint::SecHdrType>(hdr));
    r.set_count(count);
    r.set_bearerid(cipint::Bearer3GPP);
    r.set_intalgo(static_cast<cipint::IntAlgo>(s.nia));
    r.set_encalgo(static_cast<cipint::EncAlgo>(s.nea));
    r.set_knasint(base::Hex(s.knasInt));
    r.set_knasenc(base::Hex(s.knasEnc));
    return r;
  };
  auto protect = [&](const Bytes& plain) -> Bytes {
    if (!s.secOn) return plain;
    const bool smc = plain.size() > 2 && plain[2] == nas::NAS_SECMODE_COMPLETE;
    // Header type 1 is integrity alone, 2 adds ciphering, and 3 and 4 are the same for a new
    // context. With NEA2 the Security Mode Complete gets 4 and later messages 2; with NEA0 they
    // get 3 and 1.
    const uint8_t hdr = s.nea != 0 ? (smc ? 4 : 2) : (smc ? 3 : 1);
    auto req = request(hdr, s.ulCount);
    auto r = talc::crypto::NasEncodeDecode(&req, talc::common::TalcCipIntMsgType::CipIntMsgTypeEncUL,
                                           talc::crypto::NasData(plain));
    ++s.ulCount;
    return r.Bytes.value_or(Bytes{});
  };
  auto unprotect = [&](const Bytes& pdu) -> std::optional<Bytes> {
    // Security header type 0 means a plain message, which passes unchanged. Anything else needs 7
    // bytes in front: two of header, four of MAC and the sequence number.
    if (pdu.size() < 2 || (pdu[1] & 0x0F) == 0) return pdu;
    if (pdu.size() < 7) return std::nullopt;
    uint32_t overflow = s.dlCount >> 8;
    // Only the low 8 bits of the COUNT are sent, so a number below the expected one is read as a
    // wrap: with dlCount 255, sequence 3 gives 259. A repeated frame is hit too: with dlCount 2,
    // sequence 1 gives 257, for which its MAC was not made.
    if (pdu[6] < (s.dlCount & 0xFF)) ++overflow;
    const uint32_t count = overflow << 8 | pdu[6];
    auto req = request(pdu[1] & 0x0F, count);
    auto r = talc::crypto::NasEncodeDecode(&req, talc::common::TalcCipIntMsgType::CipIntMsgTypeDECDL,
                                           talc::crypto::NasData(pdu));
    if (r.Status != cipint::Ok || !r.Bytes) return std::nullopt;
    // Moved on only after the check has passed, so a dropped message does not disturb the count.
    s.dlCount = count + 1;
    return *r.Bytes;
  };
  // Replies go to the last sender on the EAP endpoint, with the last context id, so a datagram
  // must have arrived first.
  auto sendLink = [&](uint8_t msgId, uint8_t tlv, const Bytes& v) {
    const Bytes d = link::Encode(msgId, s.ctx, tlv, v);
    ::sendto(eapFd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&s.plugin), sizeof s.plugin);
  };
  auto sendEapNas = [&](const Bytes& pdu, bool withAn) {
    ++s.eapId;
    // 13 fixed bytes, a 2-byte AN length, 32 bytes of AN parameters if wanted, a 2-byte NAS length
    // and the PDU. A PDU of 40 bytes gives 57 without AN parameters and 89 with them.
    const uint16_t len = static_cast<uint16_t>(13 + 2 + (withAn ? 32 : 0) + 2 + pdu.size());
    Bytes eap = {2, s.eapId, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 254, 0x28, 0xAF, 0, 0, 0, 3,
                 2, 0};
    eap.push_back(0);
    eap.push_back(withAn ? 32 : 0);
    if (withAn) eap.insert(eap.end(), link::kAnParams.begin(), link::kAnParams.end());
    eap.push_back(static_cast<uint8_t>(pdu.size() >> 8));
    eap.push_back(static_cast<uint8_t>(pdu.size()));
    eap.insert(eap.end(), pdu.begin(), pdu.end());
    sendLink(link::kEapResponse, link::kTlvEap, eap);
  };
  // Puts a big-endian length in front, so 300 bytes start with 01 2C, and sends both in one call.
  // MSG_NOSIGNAL turns a closed connection into a false result instead of a SIGPIPE.
  auto sendTcp = [&](const Bytes& pdu) {
    Bytes f = {static_cast<uint8_t>(pdu.size() >> 8), static_cast<uint8_t>(pdu.size())};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return ::send(s.tcp, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  };
  // Wraps a session message for PDU session 1. Request type, slice and DNN are added only when the
  // session is being established. The result is plain, so callers pass it through protect.
  auto ulTransport = [&](nas::MsgType smType, std::unique_ptr<nas::MessageBase> body, bool full) {
    const Bytes sm = encodeNas(nas::Header{nas::kEpd5GSM, 1, 0, smType}, std::move(body));
    auto t = std::make_unique<nas::ULNasTransport>();
    t->PayloadType = 1;
    t->Payload = sm;
    t->PduSessID = 1;
    if (full) {
      t->ReqType = 1;
      t->SNssai = nas::SNssai{.Sst = 1};
      t->DNN = "dnn1";
    }
    return encodeNas(mm(nas::NAS_ULNAS_TRANSPORT), std::move(t));
  };

  auto handleNas = [&](const Bytes& pdu) {
    // The SMC of an EAP-TLS run needs KAMF before its MAC can be checked.
    if (pdu.size() > 9 && (pdu[1] & 0x0F) == 3 && pdu[9] == nas::NAS_SECMODE_COMMAND) {
      nas::Parser p;
      auto inner = p.Decode(nullptr, std::span(pdu).subspan(7));
      auto* cmd = inner ? nas::GetSecurityModeCommand(inner->Message.get()) : nullptr;
      if (!cmd) return fail("undecodable Security Mode Command");
      if (s.tls) {
        // The EAP-Success travels inside the command and has to reach the TLS peer before the EMSK
        // is asked for.
        if (!cmd->EapMessage.empty()) s.tls->ProcessPacket(cmd->EapMessage);
        const Bytes emsk = s.tls->CalculateEMSK();
        if (emsk.size() != 64) return fail("no EMSK");
        // The first 32 of the EMSK's 64 bytes serve as KAUSF. In an AKA run KAMF is already there
        // from the challenge.
        deriveFromKausf(Bytes(emsk.begin(), emsk.begin() + 32));
      }
      // What was read so far is unverified. It only supplies the keys with which unprotect checks
      // the same message just below.
      s.nea = cmd->SecAlgos.EncAlgo;
      s.nia = cmd->SecAlgos.IntAlgo;
      deriveNas();
    }
    auto plain = unprotect(pdu);
    if (!plain) {
      // Dropped, as the client drops a message that fails its check.
      std::lock_guard l(mu_);
      ++out_.dropped;
      return;
    }
    nas::Parser p;
    auto m = p.Decode(nullptr, *plain);
    if (!m) return fail("undecodable downlink " + base::Hex(*plain));
    switch (m->Header.MsgType) {
      case nas::NAS_AUTH_REQUEST: {
        auto* req = nas::GetAuthenticationRequest(m->Message.get());
        auto resp = std::make_unique<nas::AuthenticationResponse>();
        if (!req->EapMessage.empty()) {
          // Later challenges continue the handshake with the same peer, so it is made once.
          // Handshake has to be called before the first packet is processed.
          if (!s.tls) {
            eaptls::ConfigV2 c;
            c.MinVersion = "tls1_2";
            c.MaxVersion = "tls1_3";
            c.CertBytes = txt(o_.userCertPem);
            c.KeyBytes = txt(o_.userKeyPem);
            c.CABytes = txt(o_.caPem);
            c.FragmentSize = 1200;
            auto peer = eaptls::CreatePeerV2(eaptls::PackageType::Native, c);
            if (!peer) return fail("no EAP-TLS peer: " + peer.error().Text());
            s.tls = std::move(*peer);
            if (auto h = s.tls->Handshake(); !h) return fail("EAP-TLS handshake not started: " + h.error().Text());
          }
          auto [out, err] = s.tls->ProcessPacket(req->EapMessage);
          if (out.empty()) return fail("EAP-TLS peer has no answer: " + err.Text());
          resp->EapMessage = out;
        } else {
          const auto& sub = o_.subscriber;
          const Bytes rand = base::Unhex(req->Rand).value_or(Bytes{});
          const Bytes autn = base::Unhex(req->Autn).value_or(Bytes{});
          auto ak = talc::milenage::F5(sub.k, sub.opc, rand);
          // AUTN is 6 bytes of SQN xor AK, 2 of AMF and 8 of MAC, which makes the 16 required
          // here.
          if (!ak || autn.size() != 16) return fail("bad challenge");
          Bytes sqn(6);
          for (int i = 0; i < 6; ++i) sqn[i] = autn[i] ^ (*ak)[i];
          if (!o_.resyncSqn.empty()) {
            // The first challenge is answered with a synchronisation failure, which is cause 21,
            // whatever its SQN was. The flag lets the next one through to the comparison below.
            if (!s.resynced) {
              // AUTS = SQN_MS xor AK* || MAC-S over the all-zero AMF.
              auto akStar = talc::milenage::F5Star(sub.k, sub.opc, rand);
              auto macS = talc::milenage::F1Star(sub.k, sub.opc, rand, o_.resyncSqn, Bytes{0, 0});
              Bytes auts(6);
              for (int i = 0; i < 6; ++i) auts[i] = o_.resyncSqn[i] ^ (*akStar)[i];
              auts.insert(auts.end(), macS->begin(), macS->end());
              auto f = std::make_unique<nas::AuthenticationFailure>();
              f->MMCause = 21;
              f->AuthFail = base::Hex(auts);
              s.resynced = true;
              sendEapNas(encodeNas(mm(nas::NAS_AUTH_FAILURE), std::move(f)), false);
              return;
            }
            // Both 6-byte values are read as big-endian numbers. A resyncSqn ending in 01 00 is
            // 256, so the new challenge must carry 257.
            uint64_t want = 0, got = 0;
            for (int i = 0; i < 6; ++i) {
              want = want << 8 | o_.resyncSqn[i];
              got = got << 8 | sqn[i];
            }
            if (got != want + 1)
              return fail(fmt::format("SQN {:012x} after resynchronisation, want {:012x}", got, want + 1));
          }
          // The MAC is recomputed with the subscriber's own AMF, so a challenge made with another
          // key, OPc or AMF ends here.
          auto xmac = talc::milenage::F1(sub.k, sub.opc, rand, sqn, sub.amf);
          if (!xmac || !std::equal(xmac->begin(), xmac->end(), autn.begin() + 8)) return fail("AUTN MAC mismatch");
          auto f = talc::milenage::F2345(sub.k, sub.opc, rand);
          const Bytes ckik = [&] {
            Bytes b = f->CK;
            b.insert(b.end(), f->IK.begin(), f->IK.end());
            return b;
          }();
          const Bytes resStar =
              tail16(kdf(ckik, 0x6B, {txt(o_.snn), Length16(o_.snn.size()), rand, Length16(16), f->RES, Length16(8)}));
          // This takes the first 6 bytes of AUTN as they are, so SQN still xored with AK and not
          // the bare sqn found above.
          const Bytes kausf = kdf(
              ckik, 0x6A, {txt(o_.snn), Length16(o_.snn.size()), Bytes(autn.begin(), autn.begin() + 6), Length16(6)});
          deriveFromKausf(kausf);
          resp->AuthRes = base::Hex(resStar);
        }
        sendEapNas(protect(encodeNas(mm(nas::NAS_AUTH_RESPONSE), std::move(resp))), false);
        return;
      }
      case nas::NAS_IDENTITY_REQUEST: {
        auto r = std::make_unique<nas::IdentityResponse>();
        r->MobileID = nas::MobileID{1, o_.subscriber.Suci()};
        sendEapNas(protect(encodeNas(mm(nas::NAS_IDENTITY_RESPONSE), std::move(r))), false);
        return;
      }
      case nas::NAS_SECMODE_COMMAND: {
        // Set before the answer is built, as the Security Mode Complete is the first message that
        // must go out protected.
        s.secOn = true;
        auto c = std::make_unique<nas::SecurityModeComplete>();
        c->ImeiSV = nas::MobileID{3, o_.imei};
        // KN3IWF for the COUNT the complete carries.
        const uint32_t n = s.ulCount;
        {
          std::lock_guard l(mu_);
          // The COUNT was read before protect moves it on. It goes in as four big-endian bytes, 00
          // 00 00 00 for the first message, and the 2 stands for non-3GPP access.
          out_.kn3iwf =
              kdf(s.kamf, 0x6E,
                  {{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, Length16(4), {2}, Length16(1)});
        }
        sendEapNas(protect(encodeNas(mm(nas::NAS_SECMODE_COMPLETE), std::move(c))), false);
        return;
      }
      case nas::NAS_AUTH_REJECT:
      case nas::NAS_REGISTER_REJECT: return fail(fmt::format("rejected: {}", nas::S(m->Header.MsgType)));
      case nas::NAS_REGISTER_ACCEPT: {
        {
          std::lock_guard l(mu_);
          ++out_.regAccepts;
          if (out_.registered) return;  // a repeated accept is not answered again
        }
        // Sent before taking the lock again, so Result never waits on a socket. The session
        // request follows at once, under the next uplink COUNT.
        sendTcp(protect(encodeNas(mm(nas::NAS_REGISTER_COMPLETE), std::make_unique<nas::RegistrationComplete>())));
        {
          std::lock_guard l(mu_);
          out_.registered = true;
        }
        auto req = std::make_unique<nas::PduSessionEstReq>();
        req->IntgrProtMaxDataRate = {.Ul = 0xFF, .Dl = 0xFF};
        req->PduSessType = nas::PduSessionTypeIPv4;
        req->SscMode = 1;
        req->X5GSmCap = nas::SMCapability{.MH6PduCapability = false, .RqosCapability = true};
        req->MaxNumSuppPF = nas::MaxNoOfSupportedPF{34};
        sendTcp(protect(ulTransport(nas::NAS_PDU_SESS_EST_REQ, std::move(req), true)));
        return;
      }
      case nas::NAS_DLNAS_TRANSPORT: {
        auto* t = nas::GetDLNasTransport(m->Message.get());
        auto sm = p.Decode(nullptr, t->Payload);
        if (!sm) return fail("undecodable 5GSM message");
        if (auto* acc = nas::GetPduSessionEstAccept(sm->Message.get())) {
          // An accept without an address leaves an empty string, which shows up in the outcome and
          // in the datagram below.
          std::string addr = acc->PduAddr ? acc->PduAddr->Ipv4Addr : "";
          {
            std::lock_guard l(mu_);
            out_.pduEstablished = true;
            out_.pduAddress = addr;
            if (acc->ExtPco)
              for (const auto& c : acc->ExtPco->AdditionalParamList)
                if (c.ContainerID == nas::ContainerDnsServerIPv4 && c.ContainerContent.size() == 4)
                  out_.dns.push_back(fmt::format("{}.{}.{}.{}", c.ContainerContent[0], c.ContainerContent[1],
                                                 c.ContainerContent[2], c.ContainerContent[3]));
          }
          // Reports the assigned address as text on a socket of its own, so it may arrive after
          // later NAS messages. Port 0 means nobody is listening and nothing is sent.
          if (innerPort_ != 0) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(innerPort_);
            ::inet_pton(AF_INET, o_.linkAddress.c_str(), &a.sin_addr);
            ::sendto(fd, addr.data(), addr.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::close(fd);
          }
          // Without this option the session stays up until the network releases it or a release is
          // requested from outside.
          if (o_.release)
            sendTcp(protect(ulTransport(nas::NAS_PDU_SESS_REL_REQ, std::make_unique<nas::PduSessionRelReq>(), false)));
          return;
        }
        if (sm->Header.MsgType == nas::NAS_PDU_SESS_MOD_CMD) {
          sendTcp(
              protect(ulTransport(nas::NAS_PDU_SESS_MOD_CMPL, std::make_unique<nas::PduSessionModComplete>(), false)));
          return;
        }
        // The end of the session also ends the registration: the deregistration goes out right
        // behind the completion, without waiting for an answer in between.
        if (sm->Header.MsgType == nas::NAS_PDU_SESS_REL_CMD) {
          sendTcp(protect(ulTransport(nas::NAS_PDU_SESS_REL_CMPL, std::make_unique<nas::PduSessionRelCmpl>(), false)));
          auto d = std::make_unique<nas::UEOrigDeregistrationRequest>();
          d->DeregType = {false, false, 2};
          d->MobileID = nas::MobileID{2, "450f6010000421436587"};
          sendTcp(protect(encodeNas(mm(nas::NAS_UEORIG_DEREGISTER_REQUEST), std::move(d))));
          return;
        }
        return fail(fmt::format("unexpected 5GSM message {}", nas::S(sm->Header.MsgType)));
      }
      case nas::NAS_UEORIG_DEREGISTER_ACCEPT: {
        std::lock_guard l(mu_);
        out_.deregistered = true;
        s.done = true;
        return;
      }
      case nas::NAS_UETERM_DEREGISTER_REQUEST: {
        sendTcp(encodeNas(mm(nas::NAS_UETERM_DEREGISTER_ACCEPT), std::make_unique<nas::UETermDeregistrationAccept>()));
        std::lock_guard l(mu_);
        out_.deregistered = true;
        s.done = true;
        return;
      }
      default: return fail(fmt::format("unexpected message {}", nas::S(m->Header.MsgType)));
    }
  };

  auto handleDatagram = [&](const uint8_t* buf, std::size_t n, bool onVici) {
    auto m = link::Decode(std::span(buf, n));
    if (!m || m->tlvs.size() < 2) return;  // dropped, as the service drops it
    // The first TLV is the context id and the second the payload. The id is taken before the
    // payload is looked at, so a reply made below already uses it.
    s.ctx.assign(m->tlvs[0].value.begin(), m->tlvs[0].value.end());
    const Bytes& v = m->tlvs[1].value;
    switch (m->msgId) {
      case link::kEapRequest: {
        if (v.size() < 13) return;
        // Byte 11 is the message id, at the same offset where sendEapNas writes it. A start is
        // answered with the one plain message that carries AN parameters.
        if (v[11] == link::k5gStart) {
          Bytes rr;
          auto req = std::make_unique<nas::RegistrationRequest>();
          req->RegType = {true, nas::RegType(1)};
          req->MobileID = nas::MobileID{1, o_.subscriber.Suci()};
          req->MMCapability = nas::MMCapability{};
          nas::SecCapability caps;
          caps.FiveGEA.FiveGEA0 = o_.offerNea0;
          caps.FiveGEA.FiveGEA1 = caps.FiveGEA.FiveGEA2 = true;
          caps.FiveGIA.FiveGIA1 = caps.FiveGIA.FiveGIA2 = true;
          req->SecCapability = caps;
          req->ReqSNssai = {{.Sst = 1, .IsSdPres = true, .Sd = 1}};
          sendEapNas(encodeNas(mm(nas::NAS_REGISTER_REQUEST), std::move(req)), true);
        } else if (v[11] == link::k5gNas && v.size() >= 15) {
          // Downlink messages have no AN part, so the NAS length is at 13 and 14 and the PDU
          // starts at 15. A length of 00 2A is 42 and needs at least 57 bytes in all.
          const std::size_t len = static_cast<std::size_t>(v[13]) << 8 | v[14];
          if (v.size() < 15 + len) return fail("short 5G-NAS");
          handleNas(Bytes(v.begin() + 15, v.begin() + 15 + static_cast<std::ptrdiff_t>(len)));
        }
        return;
      }
      case link::kSetKey: {
        Bytes key;
        {
          std::lock_guard l(mu_);
          key = out_.kn3iwf;
        }
        // Changes the copy that is sent and not the outcome, where the right key stays for
        // comparison. Before a Security Mode Command the key is empty and is sent that way.
        if (o_.wrongKey && !key.empty()) key[0] ^= 0x01;
        sendLink(link::kSetKey, link::kTlvKey, key);
        return;
      }
      case link::kIkeSaComplete: {
        // Acknowledged before connecting, since the connect below blocks this thread and can fail.
        sendLink(link::kIkeSaComplete, link::kTlvEmpty, {});
        if (v.size() < 16) return fail("short completion");
        const std::string ip = fmt::format("{}.{}.{}.{}", v[11], v[10], v[9], v[8]);
        const uint16_t port = static_cast<uint16_t>(v[12] | v[13] << 8);
        {
          std::lock_guard l(mu_);
          out_.nasEndpoint = fmt::format("{}:{}", ip, port);
        }
        // A test can supply the socket, for instance from another network namespace. Either way
        // the UE owns it and closes it in the destructor.
        s.tcp = o_.tcpSocket ? o_.tcpSocket() : ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (::connect(s.tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("NAS connect failed");
        if (o_.zeroFrame) ::send(s.tcp, "\0\0", 2, MSG_NOSIGNAL);
        return;
      }
      case link::kEapFailure: {
        std::lock_guard l(mu_);
        out_.eapFailure = true;
        s.done = true;
        return;
      }
      case link::kChildCreated: {
        if (v.size() != 9) return fail("child status of another size");
        std::lock_guard l(mu_);
        // The id is big-endian, unlike the address behind it, which is stored last byte first: 00
        // 00 00 2A is 42.
        out_.childId = static_cast<uint32_t>(v[1] << 24 | v[2] << 16 | v[3] << 8 | v[4]);
        out_.upAddress = fmt::format("{}.{}.{}.{}", v[8], v[7], v[6], v[5]);
        (void)onVici;
        return;
      }
      default: return;
    }
  };

  // One limit for the whole run on the real clock, not a new one per message.
  const auto deadline = std::chrono::steady_clock::now() + o_.timeout;
  while (!stop_.load() && !s.done && std::chrono::steady_clock::now() < deadline) {
    // exchange takes a request once. The release is sent from here and not by the requester,
    // because the COUNT and the socket belong to this thread.
    if (releaseNow_.exchange(false) && s.tcp >= 0)
      sendTcp(protect(ulTransport(nas::NAS_PDU_SESS_REL_REQ, std::make_unique<nas::PduSessionRelReq>(), false)));
    pollfd p[3] = {{eapFd_, POLLIN, 0}, {viciFd_, POLLIN, 0}, {s.tcp, POLLIN, 0}};
    // Before the connection exists only the UDP sockets are polled. The 50 ms bound how long a
    // stop, a release request or the deadline can go unnoticed.
    const int n = ::poll(p, s.tcp >= 0 ? 3 : 2, 50);
    if (n <= 0) continue;
    uint8_t buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t r = ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (r <= 0) continue;
      // Only the EAP endpoint sets the reply address, so an answer never goes to whoever sent a
      // datagram to the other one.
      if (i == 0) {
        s.plugin = from;
        s.havePlugin = true;
      }
      handleDatagram(buf, static_cast<std::size_t>(r), i == 1);
    }
    // The connection may have been opened by a datagram just above. Then revents is still 0 from
    // the initialisation, and reading starts with the next pass.
    if (s.tcp >= 0 && (p[2].revents & (POLLIN | POLLHUP))) {
      ssize_t r = ::recv(s.tcp, buf, sizeof buf, 0);
      if (r <= 0) {
        fail("NAS connection closed");
        break;
      }
      s.tcpBuf.insert(s.tcpBuf.end(), buf, buf + r);
      // One read can hold part of a frame or several of them. With a length of 00 05 nothing
      // happens until 7 bytes are there; what follows stays for the next turn.
      while (s.tcpBuf.size() >= 2) {
        const std::size_t len = static_cast<std::size_t>(s.tcpBuf[0]) << 8 | s.tcpBuf[1];
        if (s.tcpBuf.size() < 2 + len) break;
        Bytes pdu(s.tcpBuf.begin() + 2, s.tcpBuf.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        s.tcpBuf.erase(s.tcpBuf.begin(), s.tcpBuf.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        handleNas(pdu);
      }
    }
  }
  // Reaching this point without done or a stop request means that the deadline passed.
  if (!s.done && !stop_.load()) fail("timed out");
  if (s.tls) s.tls->Close();
  // Set last, so whoever sees the end finds the outcome complete.
  ended_ = true;
}

}  // namespace edgesim::testing
