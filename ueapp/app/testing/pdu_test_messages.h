// For tests: the network's NAS messages of a PDU session (plain, as the
// network side of a test writes them) and a short name for what the client
// sent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "parsers/nas/deregistration.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/pdu_session.h"

namespace app::testing {

using Bytes = std::vector<uint8_t>;

// An encoding failure is recorded as a test failure and yields empty bytes, so the caller carries
// on instead of dereferencing a missing result.
inline Bytes Encode(nas::Header h, std::unique_ptr<nas::MessageBase> body) {
  nas::Message m{h, std::move(body)};
  auto wire = nas::Parser().Encode(nullptr, m);
  EXPECT_TRUE(wire) << (wire ? "" : wire.error().Text());
  return wire ? *wire : Bytes{};
}

// Encodes twice: the 5GSM message becomes the payload of a 5GMM DL NAS Transport, which is then
// encoded itself. A failure inside leaves an empty payload but is already reported.
inline Bytes DlTransport(nas::MsgType smType, std::unique_ptr<nas::MessageBase> body) {
  auto t = std::make_unique<nas::DLNasTransport>();
  t->PayloadType = 1;
  t->Payload = Encode(nas::Header{nas::kEpd5GSM, 1, 0, smType}, std::move(body));
  t->PduSessID = 1;
  return Encode(nas::Header{nas::kEpd5GMM, 0, 0, nas::NAS_DLNAS_TRANSPORT}, std::move(t));
}

// The defaults give an accept with an address and one IPv4 DNS server. For `dns`, "none" leaves
// out the whole options element, while "empty" sends it without a DNS server, so a test can tell
// the two cases apart.
struct AcceptForm {
  std::string dns = "v4";  // none, empty, v4, v4v6
  bool address = true;
};
inline Bytes Accept(const AcceptForm& f = {}) {
  auto acc = std::make_unique<nas::PduSessionEstAccept>();
  acc->PduSessType = nas::PduSessionTypeIPv4;
  acc->SscMode = 1;
  nas::QosRulesItem rule;
  rule.RuleID = 1;
  rule.OpCode = nas::RuleOpCreate;
  rule.DQRBit = 1;
  // Set by hand, so it must agree with the number of filters pushed to PFList, here one.
  rule.PFCount = 1;
  rule.PFList.push_back(nas::PF{.PFDir = 3, .PFId = 1, .PFCont = {0x01}});
  rule.Precedence = 255;
  rule.Qfi = 1;
  acc->AuthQosRules.QosRules.push_back(rule);
  acc->SessionAmbr = {.UnitDownlink = 6, .AmbrDownlink = 100, .UnitUplink = 6, .AmbrUplink = 100};
  if (f.address) acc->PduAddr = nas::PduAddress{1, "10.45.3.77", ""};
  if (f.dns != "none") {
    nas::ExtendedProtocolConfigOptionsNWToMS pco;
    // A container that is no DNS server comes first: it is passed over.
    pco.AdditionalParamList.push_back({.ContainerID = nas::ContainerPcscfIPv4, .ContainerContent = {10, 0, 0, 9}});
    // Holds for "v4v6" too, so that form carries the IPv4 server first and the IPv6 one after it.
    if (f.dns != "empty") {
      pco.AdditionalParamList.push_back(
          {.ContainerID = nas::ContainerDnsServerIPv4, .ContainerContent = {10, 45, 0, 53}});
    }
    if (f.dns == "v4v6") {
      // Only the first and last octets are set, which gives fd00::53.
      Bytes v6(16, 0);
      v6[0] = 0xfd;
      v6[15] = 0x53;
      pco.AdditionalParamList.push_back({.ContainerID = nas::ContainerDnsServerIPv6, .ContainerContent = v6});
    }
    acc->ExtPco = pco;
  }
  return DlTransport(nas::NAS_PDU_SESS_EST_ACPT, std::move(acc));
}
inline Bytes Reject() {
  auto rej = std::make_unique<nas::PduSessionEstReject>();
  rej->X5GSMCause = nas::SmCause(27);
  return DlTransport(nas::NAS_PDU_SESS_EST_REJ, std::move(rej));
}
inline Bytes ReleaseCommand() {
  auto cmd = std::make_unique<nas::PduSessionRelCmd>();
  cmd->X5GSMCause = nas::SmCause(36);
  return DlTransport(nas::NAS_PDU_SESS_REL_CMD, std::move(cmd));
}
// Both rates go from the 100 of Accept to 200 with the unit unchanged, so an applied modification
// shows in the figures.
inline Bytes ModificationCommand() {
  auto cmd = std::make_unique<nas::PduSessionModCmd>();
  cmd->SessionAmbr = nas::SessionAmbr{.UnitDownlink = 6, .AmbrDownlink = 200, .UnitUplink = 6, .AmbrUplink = 200};
  return DlTransport(nas::NAS_PDU_SESS_MOD_CMD, std::move(cmd));
}
inline const Bytes kDeregAccept = {0x7E, 0x00, 0x46};
// Encoded directly as a 5GMM message, without the transport wrapping of the session messages. With
// nullopt the request has no cause set.
inline Bytes NwDeregRequest(std::optional<uint8_t> cause) {
  auto req = std::make_unique<nas::UETermDeregistrationRequest>();
  req->DeregType = {false, false, 2};
  req->MMCause = cause;
  return Encode(nas::Header{nas::kEpd5GMM, 0, 0, nas::NAS_UETERM_DEREGISTER_REQUEST}, std::move(req));
}

// "67/c1" for an UL NAS Transport carrying a 5GSM message, "45" for a 5GMM
// message; "?" when the PDU does not decode.
inline std::string Kind(const Bytes& pdu) {
  // Both layers are decoded without a security context, so a protected PDU has to be unwrapped
  // before it is passed in.
  nas::Parser p;
  auto m = p.Decode(nullptr, pdu);
  if (!m) return "?";
  unsigned type = static_cast<uint8_t>(m->Header.MsgType);
  if (auto* ul = dynamic_cast<nas::ULNasTransport*>(m->Message.get())) {
    auto inner = p.Decode(nullptr, ul->Payload);
    // An outer type 0x67 whose payload decodes to type 0xc1 gives "67/c1"; if only the payload
    // fails to decode, the result is "67/?" and not a bare "?".
    return fmt::format("{:02x}/{}", type,
                       inner ? fmt::format("{:02x}", static_cast<uint8_t>(inner->Header.MsgType)) : "?");
  }
  return fmt::format("{:02x}", type);
}

}  // namespace app::testing
