// The EAP-5G exchanges of the session with the IKE daemon's plug-in: NAS
// messages carried in EAP-Response/5G-NAS packets.
#include <array>

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "ueapp/app/nas_util.h"
#include "ueapp/app/session.h"

namespace app {

namespace {

// The fixed AN parameters of the Registration Request: GUAMI, selected PLMN
// identity, requested NSSAI and establishment cause, each type, length,
// value.
constexpr std::array<uint8_t, 32> kAnParams = {
    0x01, 0x09, 0x01, 0x07, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  //
    0x02, 0x07, 0x03, 0x05, 0x21, 0x22, 0x23, 0x24, 0x25,              //
    0x03, 0x04, 0x04, 0x02, 0x31, 0x32,                                //
    0x04, 0x04, 0x04, 0x02, 0x41, 0x42,
};

}  // namespace

std::string NasPduForLog(std::span<const uint8_t> pdu) {
  // An Authentication Response carries RES*: only its length is shown.
  if (pdu.size() > 2 && pdu[0] == 0x7E && (pdu[1] & 0x0F) == 0 && pdu[2] == 0x57) {
    return fmt::format("<authentication response, {} octets>", pdu.size());
  }
  return SpacedHex(pdu);
}

base::Status UESess::sendEapNas(const N3iwfEap5gEap5gNasRequest& msg, bool withAN) {
  std::lock_guard l(mu);
  // The identifier goes up (wrapping) before every packet.
  ++identifier;
  const std::size_t n = msg.nasPdu.size();
  N3iwfEap5gEapHeader hdr;
  hdr.code = EapCodeResponse;
  hdr.identifier = identifier;
  hdr.length = static_cast<uint16_t>(Eap5gHeaderLen + n + (withAN ? 36 : 4));
  hdr.eapType = EapTypeExpanded;
  hdr.vendorID = Eap5gVendorId3GPP;
  hdr.vendorType = Eap5gVendorTypeEap5G;
  hdr.messageID = Eap5gNas;
  hdr.spare = 0;
  logger::Debugf("Msg Len {}, Nas {}", hdr.length, n);
  ByteWriter w;
  if (auto s = marshalEap5gHeader(w, hdr); !s) return s;
  logger::Debugf("EAP encoded Buffer after EAP Header:{}", SpacedHex(w.Bytes()));
  if (withAN) {
    (void)N3iwfWriteBinary(w, static_cast<uint16_t>(kAnParams.size()));
    w.Put(kAnParams.data(), kAnParams.size());
    logger::Debugf("EAP encoded Buffer after AN Params:{}", SpacedHex(w.Bytes()));
  } else {
    (void)N3iwfWriteBinary(w, static_cast<uint16_t>(0));
  }
  (void)N3iwfWriteBinary(w, static_cast<uint16_t>(n));
  w.Put(msg.nasPdu.data(), n);
  logger::Debugf("EAP NAS PDU: {}", NasPduForLog(msg.nasPdu));

  N3iwfEap5gUDPMsg m = NewTwoTlvMsg(Eap5gMsgEapResponse, contextID.identifier, TlvEap, w.Take());
  ByteWriter out;
  if (auto s = marshalUDPMsg(out, m); !s) return s;
  logger::Debugf("UDP message to CtxtID : {}", contextID.identifier);
  if (withAN) {
    logger::Debugf("Ueap5gStartHandler : udp Msg len :{}", out.Bytes().size());
  } else {
    logger::Infof("Ueap5gStartHandler : udp Msg len :{}", out.Bytes().size());
  }
  auto s = sendToNwu(out.Bytes(), out.Bytes().size(), "eap5G");
  if (!s) logger::Errorf("Failed to send to Nwu..ERROR: {}", s.error());
  return s;
}

base::Status UESess::parseAndSendEapNASReqWithAN(const N3iwfEap5gEap5gNasRequest& msg) {
  logger::Trace("Entering:  parseAndSendEapNASReqWithAN");
  return sendEapNas(msg, true);
}

base::Status UESess::parseAndSendEapNASReq(const N3iwfEap5gEap5gNasRequest& msg) {
  logger::Trace("Entering:  parseAndSendEapNASReq");
  return sendEapNas(msg, false);
}

}  // namespace app
