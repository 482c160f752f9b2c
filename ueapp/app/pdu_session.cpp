// The session's PDU session: the establishment and release requests it sends
// over the NAS connection, and the network's answers inside DL NAS Transport
// (establishment accept and reject, release command).
#include <arpa/inet.h>

#include <chrono>

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/pdu_session.h"
#include "ueapp/app/bgtests.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/app/tunnel.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"

namespace app {

namespace {

// The configuration's value, or the default without a configuration.
template <typename F>
auto ConfigValue(UESess& s, F get, decltype(get(std::declval<UEConfig&>())) fallback) {
  // Tests the server before its configuration, as either may be null. The getter's return type is
  // also the fallback's type, so a literal such as 40 converts to the type of the field it stands
  // in for.
  return s.GetServer() && s.GetServer()->UeConfig ? get(*s.GetServer()->UeConfig) : fallback;
}

// The text of an address container's contents; "" when the length does not
// fit the family.
std::string AddressText(int family, const std::vector<uint8_t>& octets) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && octets.size() == 4) return inet_ntop(AF_INET, octets.data(), buf, sizeof buf) ? buf : "";
  if (family == AF_INET6 && octets.size() == 16) return inet_ntop(AF_INET6, octets.data(), buf, sizeof buf) ? buf : "";
  return "";
}

}  // namespace

// A protected uplink PDU of the code given, or the error of building or
// protecting it.
base::Result<std::vector<uint8_t>> UESess::protectedNasPdu(NasMsgType code) {
  auto plain = createNasPdu(code);
  if (!plain) return base::Fail(plain.error());
  return initiateCipIntEncryption(*plain);
}

// Does nothing in PDU_ESTABLISHED; from other states it moves on before the PDU is built. A
// failure to build or send therefore leaves the session in PDU_ESTABLISHING with no timer started
// here, and the caller learns of it by the error.
base::Status UESess::SendPDUEstReq() {
  logger::Error("SendPDUEstReq");
  if (GetState() == PDU_ESTABLISHED) return base::Ok();
  changeUeState(PDU_ESTABLISHING);
  auto pdu = protectedNasPdu(NasPduEstReq);
  if (!pdu) return base::Failf("SendPDUEstReq: Failed to Encrypt NAS PDU ERROR: {}", pdu.error());
  PduStartTime = TimeStampinMS();
  if (auto s = sendTCPMsg(*pdu); !s)
    return base::Failf("SendPDUEstReq: Failed to send TCP Message ERROR: {}", s.error());
  // Armed only once the request is written. The timer's type then marks an accept as awaited:
  // HandleNasPduEstAccept ignores one that comes while another timer, or none, is set.
  StartTimer(PDUEstablishmentTimer, ConfigValue(
                                        *this, [](UEConfig& c) { return c.PduEstTimerVal; }, 40));
  logger::Error("UE_LOG: PDU ESTABLISHMENT REQUEST sent");
  return base::Ok();
}

base::Status UESess::SendPDUEstReqAfterDelay() {
  int64_t wait = ConfigValue(
      *this, [](UEConfig& c) { return c.PduEstWaitTimer; }, 1);
  logger::Errorf("UE_LOG: Sending PDU ESTABLISHMENT REQUEST: After Delay : {}", wait);
  // Taken before the edge host is asked, so that pauseLeft can count the time the asking takes as
  // part of the delay.
  const base::TimePoint from = base::Now();
  // Remembers the session as it was before the pause. If it was cleaned up meanwhile, say from
  // REGISTERED to IDLE, the mark no longer fits and no request goes out.
  const PauseMark mark = markPause();
  // The edge host and the child SA's status, which the tunnel needs with the
  // accept, are had meanwhile. A caller outside the session's work waits
  // through the delay itself: its set-up asks for the host at the accept.
  if (strand_->RunningInThisThread()) askEdgeHostAhead();
  return afterPause(pauseLeft(wait * base::Second, from), [this, mark] {
    if (!unchangedSince(mark)) {
      logger::Errorf("UE_LOG: PDU ESTABLISHMENT REQUEST not sent: the session went from [{}] to [{}] during the delay",
                     mark.state, GetState());
      // A skipped request is no failure: an error here would be taken for a failed set-up of a
      // session that has already moved on.
      return base::Ok();
    }
    return SendPDUEstReq();
  });
}

void UESess::SendPDURelReq() {
  // Run puts the work on the session's strand, so the state check and the state change cannot
  // interleave with the handling of a network message there.
  Run([this] { sendPDURelReqNow(); });
}

void UESess::sendPDURelReqNow() {
  logger::Error("SendPDURelReq");
  if (GetState() != PDU_ESTABLISHED) {
    logger::Error("UE_LOG: Ignoring PDURelReq as PDU is not in Established state");
    return;
  }
  changeUeState(PDU_RELEASING);
  // Stays empty when the PDU could not be built, which skips the send below but not the timer or
  // the stopping of the tunnel.
  std::vector<uint8_t> msg;
  if (auto pdu = protectedNasPdu(NasPduRelReq); !pdu) {
    logger::Errorf("SendPDURelReq: Failed to Encrypt NAS PDU ERROR: {}", pdu.error());
  } else {
    msg = std::move(*pdu);
  }
  // One stamp for both: HandleNasPduReleaseCommand measures the release time from PduReleaseTime.
  PduReleaseTime = SessDisconnectStartTime = TimeStampinMS();
  if (!msg.empty()) {
    if (auto s = sendTCPMsg(msg); !s) {
      logger::Errorf("SendPDURelReq: Failed to send TCP Message ERROR: {}", s.error());
    } else {
      logger::Error("UE_LOG: PDU SESSION RELEASE REQUEST sent");
    }
  }
  // Whether or not the request got out, the release ends by the network's
  // command or by this timer (then deregistration and the failure event).
  StartTimer(PDUReleaseTimer, ConfigValue(
                                  *this, [](UEConfig& c) { return c.PduRelTimerVal; }, 6));
  // The tunnel stops at once, without waiting for the network's release command.
  if (auto s = StopSvcVPNConn(); !s) logger::Errorf("SendPDURelReq: Failed to stop VPN ERROR: {}", s.error());
}

base::Status UESess::HandleNasDLNasTransport(const nas::Message& msg) {
  logger::Error("UE_LOG: NAS DL TRANSPORT Received");
  auto* dl = nas::GetDLNasTransport(msg.Message.get());
  if (!dl) return base::Failf("failed to Decode NAS Message ERROR: {}", "no DL NAS Transport body");
  nas::Parser parser;
  // The payload is a complete NAS message of its own, hence the second decoding. The handlers get
  // a reference into `inner`, which lives only until this method returns.
  auto inner = parser.Decode(nullptr, dl->Payload);
  if (!inner) return base::Failf("failed to Decode NAS Message ERROR: {}", inner.error());
  switch (static_cast<uint8_t>(inner->Header.MsgType)) {
    case nas::NAS_PDU_SESS_EST_ACPT: return HandleNasPduEstAccept(*inner);
    case nas::NAS_PDU_SESS_EST_REJ: return HandleNasPduEstReject();
    case nas::NAS_PDU_SESS_REL_CMD: return HandleNasPduReleaseCommand();
    // A modification command, for one, ends here as "unknown DL Transport message cb".
    default: return base::Failf("unknown DL Transport message {:x}", static_cast<unsigned>(inner->Header.MsgType));
  }
}

base::Status UESess::HandleNasPduEstAccept(const nas::Message& msg) {
  logger::Error("UE_LOG: PDU SESSION ESTABLISHMENT ACCEPT Received");
  // The timer type serves as the flag for an outstanding request. It no longer matches once the
  // timer has expired or an earlier accept has stopped it, so a late or repeated accept leaves the
  // tunnel alone.
  if (ueTimerType != PDUEstablishmentTimer) {
    logger::Error("USE_LOG: PDUEstReq is not sent yet or has already expired. Ignoring...");
    return base::Ok();
  }
  if (GetState() == PDU_ESTABLISHED) {
    logger::Error("UE_LOG: PDU Session was already Established");
    return base::Ok();
  }
  // From here on a failure is reported by the returned error, not by the timer running out.
  StopTimer();
  auto* accept = nas::GetPduSessionEstAccept(msg.Message.get());
  if (!accept) return base::Failf("failed to Decode NAS Message ERROR: {}", "no PDU Session Establishment Accept body");

  std::shared_ptr<UEConfig> cfg = Server ? Server->UeConfig : nullptr;
  // An accept without this element keeps the configured DNS list; one that has it but names no
  // server replaces the list with an empty one.
  if (accept->ExtPco) {
    std::vector<std::string> dns;
    for (const auto& c : accept->ExtPco->AdditionalParamList) {
      std::string text;
      if (c.ContainerID == nas::ContainerDnsServerIPv4)
        text = AddressText(AF_INET, c.ContainerContent);
      else if (c.ContainerID == nas::ContainerDnsServerIPv6)
        text = AddressText(AF_INET6, c.ContainerContent);
      else
        continue;
      if (text.empty()) {
        logger::Errorf("DNS container {} of {} octets is no address; skipped", c.ContainerID,
                       c.ContainerContent.size());
        continue;
      }
      dns.push_back(std::move(text));
    }
    logger::Errorf("Received DNS list = [{}]", base::GoList(dns));
    if (cfg) {
      // The list is built and logged first, so the lock is held only for the move, which leaves
      // `dns` without its contents.
      std::lock_guard cl(cfg->lock);
      cfg->DNS = std::move(dns);
    }
  } else {
    logger::Error("ExtPco is nil");
  }

  // The setting picks one family, IPv4 without a configuration. There is no falling back to the
  // other: with IPv6 enabled, an accept carrying only an IPv4 address fails as missing its
  // address.
  bool v6 = cfg && cfg->IPv6Enabled;
  std::string address;
  if (accept->PduAddr) address = v6 ? accept->PduAddr->Ipv6Addr : accept->PduAddr->Ipv4Addr;
  // The tunnel cannot do without the address: a set-up failure of this step.
  if (address.empty()) return base::Failf("PDU address missing");
  SMFUEIPAddr = address;
  // Must be set before StartSvcVPNConn, which takes no arguments and builds the tunnel with this
  // address.
  VPNParameters.SMFUEIPAddress.Set(address);
  logger::Errorf("UE_LOG: UP IP ADDR Allocated by N3IWF: {}", VPNParameters.UPIPAddress.Get());
  logger::Errorf("UE_LOG: UE IP ADDR Allocated by SMF :{}", address);

  if (auto s = StartSvcVPNConn(); !s) return base::Failf("Failed to Start VPN Connection..ERROR: {}", s.error());

  PduEstTime = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
  int64_t now = TimeStampinMS();
  logger::Error("UE_LOG: ***** PDU SESSION ESTABLISHED  *****");
  logger::Errorf("UE_LOG: ***** PDU ESTABLISHMENT TIME: {} *****", now - PduStartTime);
  logger::Errorf("UE_LOG: ***** SESSION SETUP TIME: {} *****", now - SessConnectStartTime);
  // Reached only with the tunnel up, and done before the event is sent, so whoever reacts to
  // SessionConnected finds the session established.
  changeUeState(PDU_ESTABLISHED);

  auto ev = NewUeEvent(SessionConnected, UeEventCodeSuccess, "connection setup done", "PDU setup success");
  ev->Data = "{\"SMFUEIPAddr\":\"" + address + "\"}";
  sendUeEvent(std::move(ev));

  // The task holds its own reference, so the tunnel object outlives the clean-up of routes even if
  // the session drops it meanwhile.
  if (std::shared_ptr<TalVPN> t = vpn.load()) {
    utils::GoGuarded([t, address] { t->CleanupRoute(address); });
  }
  common::VpnConnected.Set(true);

  std::string edge = common::TalEdgeAddress.Get();
  if (common::IsPrivateIP(edge)) {
    logger::Errorf("Taledge [{}] is private IP. Not checking for VPN bypass.", edge);
  } else {
    logger::Errorf("Taledge [{}] is not private IP. Will check for VPN bypass.", edge);
    utils::GoGuarded([self = shared_from_this()] { CheckVpnBypass(self); });
  }
  common::CurrentPublicIp.Set(common::GetExternalIP());
  return base::Ok();
}

base::Status UESess::HandleNasPduEstReject() {
  logger::Error("UE_LOG: PDU SESSION ESTABLISHMENT REJECT Received");
  if (GetState() == PDU_ESTABLISHED) {
    logger::Error("UE_LOG: PDU Session was already Established");
    return base::Ok();
  }
  // Stopped so that the rejected request does not fail a second time when its timer runs out.
  StopTimer();
  return base::Failf("PDU Establishment Reject Received");
}

base::Status UESess::HandleNasPduReleaseCommand() {
  logger::Error("UE_LOG: PDU SESSION RELEASE COMMAND Received");
  UEState st = GetState();
  if (st != PDU_ESTABLISHED && st != PDU_RELEASING) {
    logger::Errorf("UE_LOG: Current State[{}] cant handle PDU Release.Ignoring...", st);
    return base::Ok();
  }
  // A running release timer means the command answers our own request, giving PDU_RELEASED;
  // otherwise the network began the release. The difference lasts to the end: deregistration moves
  // on to DE_REGISTERING or DE_REGISTER_POST_NW_PDU_RELEASE, and the final event carries 200 or
  // 300.
  UEState next = NW_INITIATED_PDU_RELEASE;
  if (ueTimerType == PDUReleaseTimer) {
    StopTimer();
    next = PDU_RELEASED;
  }
  constexpr unsigned kReleaseCommand = nas::NAS_PDU_SESS_REL_CMD;
  auto pdu = protectedNasPdu(NasPduRelCmp);
  if (!pdu) {
    return base::Failf("Failed to Encrypt NAS PDU for NAS Message[{}] ERROR: {}", kReleaseCommand, pdu.error());
  }
  if (auto s = sendTCPMsg(*pdu); !s) {
    return base::Failf("Failed to send PDU SESSION RELEASE COMPLETE Message[{}] ERROR: {}", kReleaseCommand, s.error());
  }
  logger::Error("UE_LOG: PDU SESSION RELEASE COMPLETE Sent");
  logger::Error("UE_LOG: ***** PDU SESSION RELEASED  *****");
  logger::Errorf("UE_LOG: ***** PDU RELEASE TIME: {} *****", TimeStampinMS() - PduReleaseTime);
  // Has to come before the delayed deregistration, which chooses its next state by this one and
  // gives up if the session is cleaned up during its pause.
  changeUeState(next);
  return SendDeregReqAfterDelay();
}

}  // namespace app
