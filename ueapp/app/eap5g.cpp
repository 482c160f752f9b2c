// The EAP-5G exchanges of the session with the IKE daemon's plug-in: the
// dispatch of each local message, the EAP-5G packets (5G-Start, 5G-NAS,
// 5G-Stop), NAS messages carried in EAP-Response/5G-NAS packets, the key
// exchange, the EAP completion that leads to the NAS TCP connection, EAP
// failure and the child SA status.
#include <array>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include <sys/socket.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "platform/netif/netif.h"
#include "ueapp/app/nas_util.h"
#include "ueapp/app/observer.h"
#include "ueapp/app/server.h"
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

// The NAS endpoint used when the EAP completion carries a NAS address of 0.
constexpr const char* kDefaultNasEndpoint = "192.168.124.100:6002";

// Where the EAP completion's parameters send the NAS connection.
std::string NasServiceOf(const IkeSaParams& p) {
  // An address of 0 drops the port from the payload as well: the whole default endpoint is used,
  // whatever nasPort holds.
  if (p.nasIP == 0) return kDefaultNasEndpoint;
  return Unit32IPAddrToString(p.nasIP) + ":" + std::to_string(convUint32PortToUint16Port(p.nasPort));
}

}  // namespace

// Shared by the whole process, unlike the key held in a session's SecCtxt. An installed key has no
// effect until the configuration's PreDefKeySet is on, and an empty vector counts as no key.
common::Shared<std::vector<uint8_t>> PreDefinedAnKey;

namespace {

// Held as an atomic shared pointer so that a dispatch which has loaded the observer keeps it alive
// for its call, even if another thread replaces or clears it meanwhile.
std::atomic<std::shared_ptr<const Eap5gMessageObserver>> eap5gObserver;

}  // namespace

// An empty function is stored as a null pointer, which clears the observer, so the dispatch needs
// only one null test.
void SetEap5gMessageObserver(Eap5gMessageObserver o) {
  eap5gObserver.store(o ? std::make_shared<const Eap5gMessageObserver>(std::move(o)) : nullptr);
}

// Turns a NAS PDU into text for the log. Only a plain Authentication Response is recognised, as a
// nonzero low nibble in the second octet means a security header follows; such PDUs, and those
// under three octets, are shown in hex.
std::string NasPduForLog(std::span<const uint8_t> pdu) {
  // An Authentication Response carries RES*: only its length is shown.
  if (pdu.size() > 2 && pdu[0] == 0x7E && (pdu[1] & 0x0F) == 0 && pdu[2] == 0x57) {
    return fmt::format("<authentication response, {} octets>", pdu.size());
  }
  return SpacedHex(pdu);
}

// Builds the packet from the inside out: EAP header, AN parameters or their zero length, NAS
// length and PDU, then the whole as the second TLV of a link message. The identifier is the
// session's own counter, not the one of the request being answered, and it is not taken back when
// the send fails: from 254, two calls leave 255 and then 0 even if nothing went out.
base::Status UESess::sendEapNas(const N3iwfEap5gEap5gNasRequest& msg, bool withAN) {
  // The identifier goes up (wrapping) before every packet.
  ++identifier;
  const std::size_t n = msg.nasPdu.size();
  N3iwfEap5gEapHeader hdr;
  hdr.code = EapCodeResponse;
  hdr.identifier = identifier;
  // The header is written before the body, so the length has to be worked out ahead. The 36 is the
  // AN length field (2), the 32 octets of kAnParams and the NAS length field (2); the 4 is the two
  // length fields alone. With the 13-octet header a PDU of n octets gives 49 + n or 17 + n. A
  // change in the size of kAnParams must change the 36 too.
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
    base::IgnoreError(N3iwfWriteBinary(w, static_cast<uint16_t>(kAnParams.size())), "a write to memory does not fail");
    w.Put(kAnParams.data(), kAnParams.size());
    logger::Debugf("EAP encoded Buffer after AN Params:{}", SpacedHex(w.Bytes()));
  } else {
    // The AN length field is present even without parameters; leaving it out would make the
    // receiver take the NAS length for the AN length.
    base::IgnoreError(N3iwfWriteBinary(w, static_cast<uint16_t>(0)), "a write to memory does not fail");
  }
  base::IgnoreError(N3iwfWriteBinary(w, static_cast<uint16_t>(n)), "a write to memory does not fail");
  w.Put(msg.nasPdu.data(), n);
  logger::Debugf("EAP NAS PDU: {}", NasPduForLog(msg.nasPdu));

  // The context identifier goes first, so the plug-in can tell which session the packet belongs
  // to; the EAP packet is the second TLV.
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

// The form for the Registration Request that answers a 5G-Start: the fixed AN parameters go in
// front of the NAS PDU.
base::Status UESess::parseAndSendEapNASReqWithAN(const N3iwfEap5gEap5gNasRequest& msg) {
  logger::Trace("Entering:  parseAndSendEapNASReqWithAN");
  return sendEapNas(msg, true);
}

base::Status UESess::parseAndSendEapNASReq(const N3iwfEap5gEap5gNasRequest& msg) {
  logger::Trace("Entering:  parseAndSendEapNASReq");
  return sendEapNas(msg, false);
}

// Routes one link message to its handler. It returns Ok whatever the handler did, so a failure
// shows only in the log, in an event or in the session's state, not in the result.
base::Status UESess::ProcessEAP5GMessage(UEUDPServer* /*udp*/, const N3iwfEap5gUDPMsg& rxMsg) {
  if (auto o = eap5gObserver.load()) (*o)(rxMsg);
  logger::Trace("Entering UESess:ProcessEAP5GMessage");
  static const attrTlvType kNone;
  // The first TLV is the context identifier and the second the payload. A message without a second
  // one gets the empty kNone, which is static so that the reference stays valid, and the handlers
  // then see an empty value instead of an index past the end.
  const attrTlvType& pld = rxMsg.aTLV.size() > 1 ? rxMsg.aTLV[1] : kNone;
  switch (rxMsg.msgID) {
    case Eap5gMsgEapRequest:
      logger::Info("IkeEapRequest or Response Received");
      if (pld.aType == TlvEap) {
        logger::Info("EAP5G Payload Received");
        base::IgnoreError(parseEapPayload(pld.aLen, pld.aVal),
                          "the payload's handling logs and ends the session itself");
      } else {
        logger::Errorf("received Invalid Type : {}", pld.aType);
      }
      break;
    case Eap5gMsgSetKey: {
      // Before the security mode procedure there is no Kn3iwf yet. The key is then empty and is
      // still sent, as a key TLV of length 0, so the plug-in's request does get an answer.
      std::vector<uint8_t> key = base::Unhex(SecCtxt->Kn3iwf).value_or(std::vector<uint8_t>{});
      const bool predef = Server && Server->UeConfig && Server->UeConfig->PreDefKeySet;
      // The installed key replaces the derived one only if the switch is on and the key is not
      // empty; with the switch off, an installed key is ignored.
      if (auto installed = PreDefinedAnKey.Get(); predef && !installed.empty()) key = std::move(installed);
      logger::Error("UE_LOG: EAP KN3IWF Set for IPSEC SA");
      base::IgnoreError(eapReqSendSetKey(key),
                        "a key that was not sent is logged; the registration timer ends the wait");
      break;
    }
    // Only the size is logged, which keeps the content out of the log; nothing in the session
    // changes.
    case Eap5gMsgSetKeyResponse: logger::Tracef("Rx <<<<<<<<<<<<< SET-KEY-RSP: {}", pld.aVal.size()); break;
    case Eap5gMsgIkeSaComplete: {
      logger::Error("UE_LOG: EAP COMPLETE REQUEST Received");
      bool reachedTcp = false;
      // A failure before the NAS connection step is reported here. Once reachedTcp is set,
      // connectNasAfterPause calls doFailure itself, and a second call here would end the session
      // twice for one error.
      if (auto s = eapCustIkeCompleteReqHandler(pld.aLen, pld.aVal, reachedTcp); !s && !reachedTcp) {
        doFailure(s.error(), 0);
      }
      break;
    }
    case Eap5gMsgEapFailure:
      logger::Error("UE_LOG: EAP FAILURE Received");
      // There is no check of the state: an EAP failure ends the session during registration and
      // with an established PDU session alike.
      sendUeEvent(NewUeEvent(SessionConnectFailed, UeEventCodeAuthenticationFailed, "server connection failed",
                             "EAP failure received"));
      Cleanup();
      break;
    case Eap5gMsgChildSaCreated:
      base::IgnoreError(viciCreateChildStatusHandler(pld.aLen, pld.aVal), "the handler logs what it read");
      break;
    case Eap5gMsgChildSaDeleted:
      base::IgnoreError(viciDeleteChildStatusHandler(pld.aLen, pld.aVal), "the handler logs what it read");
      break;
    default: logger::Errorf("Invalid TXRx Message ID : {}", rxMsg.msgID); break;
  }
  logger::Trace("Exiting UESess:ProcessEAP5GMessage");
  return base::Ok();
}

// Handles one EAP packet from the plug-in. Each path returns Ok, including a header that cannot be
// read, so callers cannot tell from the result whether anything was sent. The size of pld is what
// bounds the reading; the length argument is not used.
base::Status UESess::parseEapPayload(uint16_t /*pLen*/, const std::vector<uint8_t>& pld) {
  logger::Trace("Entering UESess:parseEapPayload");
  logger::Debugf("EAP Payload Received : {}", SpacedHex(pld));
  ByteReader r(pld);
  N3iwfEap5gEapHeader hdr;
  if (auto s = unMarshalEap5gHeader(r, hdr); !s) {
    logger::Errorf("parseEapPayload: EAP-5G header not read: {}", s.error());
    return base::Ok();
  }
  logger::Errorf("parseEapPayload: Received Msg ID : {:x}", hdr.messageID);
  switch (hdr.messageID) {
    case Eap5gStart:
      logger::Error("UE_LOG: EAP 5G START Received");
      // Set before the state is looked at, so it also records a 5G-Start that leads to no
      // Registration Request.
      Eap5gReceived = true;
      switch (GetState()) {
        // A new 5G-Start in an established session means the tunnel is being set up afresh. The
        // release is reported, the IKE side is stopped and the session is cleaned up to IDLE; no
        // Registration Request answers this start.
        case PDU_ESTABLISHED:
          logger::Error("UE_LOG: EAP 5G START Received in CONNECTED STATE");
          sendUeEvent(NewUeEvent(DataSessionReleased, UeEventCodeDataSessionReleased, "trying to reconnect",
                                 "5G start received in connected state"));
          if (Server) Server->StopRegisterSessionWithIKE();
          Cleanup();
          return base::Ok();
        case REGISTERING: {
          // The PDU is built anew for each 5G-Start, so a repeated start while still REGISTERING
          // gets a second full request, with the next identifier.
          auto pdu = createNasPdu(NasRegReq);
          if (!pdu) {
            // Nothing goes out; the registration timer ends the attempt.
            logger::Errorf("Failed to send to Nwu..ERROR: {}", pdu.error());
            return base::Ok();
          }
          N3iwfEap5gEap5gNasRequest req;
          // The size must be read before the move on the next line empties the PDU.
          req.nasPduLen = static_cast<uint16_t>(pdu->size());
          req.nasPdu = std::move(*pdu);
          if (auto s = parseAndSendEapNASReqWithAN(req); !s) return base::Ok();
          logger::Error("UE_LOG: NAS REGISTRATION REQUEST sent");
          logger::Errorf("UE_LOG: NAS REGISTRATION REQUEST sent with SUCI :{}", UEProfile ? UEProfile->Suci : "");
          break;
        }
        default: logger::Errorf("UE_LOG:No Call for registration as state == [{}] ", GetState()); return base::Ok();
      }
      break;
    case Eap5gNas: {
      logger::Trace("N3iwfEap5gEap5gNas");
      uint16_t n = 0;
      if (auto s = N3iwfReadBinary(r, n); !s) return base::Ok();
      // The buffer is limited to what the packet still holds, so a declared length cannot cause a
      // larger allocation. With 10 declared and 4 left the buffer gets 4 octets, and the test
      // below drops the message. Octets after the declared length are ignored.
      std::vector<uint8_t> nas(std::min<std::size_t>(n, r.Remaining()));
      if (nas.size() < n) {
        logger::Errorf("NAS Msg Length {} beyond the packet's {} octets", n, r.Remaining());
        return base::Ok();
      }
      base::IgnoreError(N3iwfReadBinary(r, nas), "the length was checked above");
      logger::Errorf("NAS Msg Length: {:02x}", n);
      logger::Debugf("NAS Msg : {}", SpacedHex(nas));
      base::IgnoreError(ProcessUENASMessage(nas), "a failed message ends the session through doFailure there");
      break;
    }
    // A 5G-Stop is only logged; the state stays as it was and no answer is sent.
    case Eap5gStop:
      logger::Errorf("Unexpected message[{}] received", static_cast<unsigned>(Eap5gStop));
      return base::Ok();
    default: logger::Errorf("Invalid EAP message ID: {}", hdr.messageID); return base::Ok();
  }
  logger::Trace("Exiting N3iwfEap5gUdpServer:N3iwfEap5gParseEapPaylaod");
  return base::Ok();
}

// Answers the key request under the same message ID, with the key in a TlvKey attribute. Only the
// message's size is logged, never the key.
base::Status UESess::eapReqSendSetKey(const std::vector<uint8_t>& kn3iwfKey) {
  logger::Trace("Entering:UESIMEap5GMsg:  eapReqSendSetKey");
  ByteWriter w;
  if (auto s = marshalUDPMsg(w, NewTwoTlvMsg(Eap5gMsgSetKey, contextID.identifier, TlvKey, kn3iwfKey)); !s) return s;
  logger::Errorf("Ueap5gStartHandler : udp Msg len :{}", w.Bytes().size());
  auto s = sendToNwu(w.Bytes(), w.Bytes().size(), "eap5G");
  if (!s) {
    logger::Errorf("Failed to send to Nwu.. ERROR: {}", s.error());
    return s;
  }
  logger::Trace("Exiting:UESIMEap5GMsg:  eapReqSendSetKey");
  return base::Ok();
}

// Takes the completion in a fixed order: read the parameters, compare the edge, store, acknowledge
// to the plug-in, then start the NAS connection. The result alone does not say who reports an
// error; reachedTcp does.
base::Status UESess::eapCustIkeCompleteReqHandler(uint16_t /*pLen*/, const std::vector<uint8_t>& pld,
                                                  bool& reachedTcp) {
  reachedTcp = false;
  logger::Trace("Entering:UESIMEap5GMsg:  eapCustIkeCompleteReqHandler");
  // Fields the payload does not hold are read as 0.
  IkeSaParams params;
  base::IgnoreError(ReadIkeSaParams(pld, params), "fields the payload does not hold are read as 0");
  const std::string nasService = NasServiceOf(params);
  if (!edgeNasEndpoint.empty() && nasService != edgeNasEndpoint) {
    // Not the edge this session registered with: nothing changes.
    otherNasRefused.Refuse(fmt::format("[{}], the session's edge is [{}]", nasService, edgeNasEndpoint));
    return base::Ok();
  }
  edgeNasEndpoint = nasService;
  IKEParams = params;
  logger::Errorf("IKE Parameters Received in EAP-COMP: {{{} {} {} {}}}", IKEParams.ikeID, IKEParams.ueIP,
                 IKEParams.nasIP, IKEParams.nasPort);
  logger::Errorf("UE-IP {}, NAS-IP {}, NAS-Port {}", Unit32IPAddrToString_reverse(IKEParams.ueIP),
                 Unit32IPAddrToString(IKEParams.nasIP), convUint32PortToUint16Port(IKEParams.nasPort));
  VPNParameters.UEIPAddress.Set(Unit32IPAddrToString_reverse(IKEParams.ueIP));
  ByteWriter w;
  if (auto s = marshalUDPMsg(w, NewTwoTlvMsg(Eap5gMsgIkeSaComplete, contextID.identifier, TlvEmpty, {})); !s) {
    return s;
  }
  logger::Errorf("Ueap5gStartHandler : udp Msg len :{}", w.Bytes().size());
  auto s = sendToNwu(w.Bytes(), w.Bytes().size(), "eap5G");
  if (!s) {
    logger::Errorf("Failed to send to Nwu..ERROR: {}", s.error());
    return s;
  }
  logger::Tracef("Sending EAP-CUSTM IKE-SA-COMPLETE-RSP {}", w.Bytes().size());
  logger::Tracef("Parsed IKE Parameters {{{} {} {} {}}}", IKEParams.ikeID, IKEParams.ueIP, IKEParams.nasIP,
                 IKEParams.nasPort);
  // Set just before the handover: from here on a failed connection is reported by
  // connectNasAfterPause.
  reachedTcp = true;
  return eapCompleteHandler();
}

// Connects to the NAS one second after the acknowledgement, through afterPause.
base::Status UESess::eapCompleteHandler() {
  const uint16_t port = convUint32PortToUint16Port(IKEParams.nasPort);
  logger::Errorf(" IkeEapSuccess Received: NAS IP: {}, Port: {}", IKEParams.nasIP, port);
  base::IgnoreError(setUEIPAddr(IKEParams.ueIP), "the address is only logged there");
  // The mark must be taken before the pause. Taken inside the callback, it would compare the
  // session with itself and miss a cleanup that happened during the second.
  const PauseMark mark = markPause();
  return afterPause(base::Second, [this, mark] { return connectNasAfterPause(mark); });
}

// Runs when the pause is over and uses the IKEParams the session holds at that moment.
base::Status UESess::connectNasAfterPause(const PauseMark& mark) {
  if (!unchangedSince(mark)) {
    // Ended meanwhile (the registration timer, the service core): whoever
    // cleaned up reported it.
    logger::Errorf("UE_LOG: NAS connection not started: the session went from [{}] to [{}] during the delay",
                   mark.state, GetState());
    return base::Ok();
  }
  const uint16_t port = convUint32PortToUint16Port(IKEParams.nasPort);
  std::string nasService = Unit32IPAddrToString(IKEParams.nasIP) + ":" + std::to_string(port);
  logger::Tracef("Establish TCP Connection with NAS IP {}", nasService);
  if (IKEParams.nasIP == 0) {
    logger::Error("NAS IP Received as 0. Using Default Hardcoded IP");
    // The same rule that eapCustIkeCompleteReqHandler used for its edge check, so the connection
    // goes to the endpoint that was compared there.
    nasService = NasServiceOf(IKEParams);
    logger::Tracef("Establish TCP Connection with updated NAS IP {}", nasService);
  }
  // The state changes before the attempt, so whatever runs during the connect, and doFailure after
  // it, finds TCP_CONNECTING.
  changeUeState(TCP_CONNECTING);
  // nasConnect, when set, takes the place of the real connection; the tests use it to record the
  // endpoint.
  auto s = nasConnect ? nasConnect(nasService) : establishNASConnection(nasService);
  if (!s) {
    doFailure(s.error(), 0);
    return s;
  }
  return base::Ok();
}

// Assigns no address to an interface: it logs the UE address and lists the interfaces for
// diagnosis. It returns Ok even when the listing fails, so that cannot stop the connection.
base::Status UESess::setUEIPAddr(uint32_t ipAddr) {
  logger::Tracef("UE IP Addr: {}", Unit32IPAddrToString_reverse(ipAddr));
  // The listing runs at every level, so a failure to list is written as an
  // error; below the info level the dump itself would not be written.
  std::vector<platform::netif::Interface> ifs;
  if (uint32_t rc = platform::netif::ListInterfaces(AF_UNSPEC, &ifs); rc != 0) {
    logger::Errorf("Interfaces not listed: {}", rc);
    return base::Ok();
  }
  if (!logger::IsEnabled(logger::InfoLevel)) return base::Ok();
  for (const auto& i : ifs) {
    logger::Infof("Interface: {} flags: {:#x}", i.name, i.flags);
    for (const auto& a : i.unicast) logger::Tracef("  address: {}/{}", a.address.ToString(), a.prefix);
  }
  return base::Ok();
}

namespace {

// Any status other than NWuStatusSuccess is shown as failed. The payload 01 0000002A 647DA8C0 is
// logged as CHILD_SA FAILED, child ID 2a, address 192.168.125.100.
void LogChildResult(const NWuChildResult& st) {
  logger::Errorf("RESULT: Status: {}, IKEChildID: {:x}, UPIPAddr: {}",
                 st.Status == NWuStatusSuccess ? "CHILD_SA SUCCESS" : "CHILD_SA FAILED", st.IKEChildID,
                 Unit32IPAddrToString(st.UPIPAddress));
}

}  // namespace

// Status is cleared first so that a short payload cannot leave values of an earlier child SA
// behind. The address and child ID go into VPNParameters whatever the reported status is.
base::Status UESess::viciCreateChildStatusHandler(uint16_t /*pLen*/, const std::vector<uint8_t>& pld) {
  logger::Error("Entering:UESIMEap5GMsg:  viciCreateChildStatusHandler");
  Status = {};
  base::IgnoreError(ReadNWuChildResult(pld, Status), "a short payload leaves the rest 0, which the log line shows");
  VPNParameters.UPIPAddress.Set(Unit32IPAddrToString(Status.UPIPAddress));
  VPNParameters.UPChildID.Set(Status.IKEChildID);
  LogChildResult(Status);
  logger::Error("Exiting:UESIMEap5GMsg:  viciCreateChildStatusHandler");
  return base::Ok();
}

// Updates Status only. VPNParameters keeps the values of the last created child SA: after a
// creation with ID 2a and a deletion with ID 2b, Status holds 2b while UPChildID is still 2a.
base::Status UESess::viciDeleteChildStatusHandler(uint16_t /*pLen*/, const std::vector<uint8_t>& pld) {
  logger::Error("Entering:UESIMEap5GMsg:  viciDeleteChildStatusHandler");
  Status = {};
  base::IgnoreError(ReadNWuChildResult(pld, Status), "a short payload leaves the rest 0, which the log line shows");
  LogChildResult(Status);
  logger::Error("Exiting:UESIMEap5GMsg:  viciDeleteChildStatusHandler");
  return base::Ok();
}

}  // namespace app
