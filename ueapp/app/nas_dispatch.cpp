// The session's NAS front end for downlink PDUs: unprotection, decoding and
// dispatch to the procedure handlers, then failure handling; and the uplink
// path of the EAP-5G phase (SendNasPdu).
#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/identity_secmode.h"
#include "ueapp/app/crypto_time.h"
#include "ueapp/app/nas_util.h"
#include "ueapp/app/session.h"

namespace app {

namespace {

constexpr std::size_t kProtectedHeaderLen = 7;
// Octet 10 of a protected PDU: the inner message's type.
constexpr std::size_t kInnerMsgTypeOffset = 9;

bool IsPlain(std::span<const uint8_t> pdu) { return pdu.size() < 2 || pdu[0] != nas::kEpd5GMM || (pdu[1] & 0x0F) == 0; }

// A Security Mode Command integrity protected with a new security context
// (security header type 3): the octets are whole and in the clear.
bool IsProtectedSecModeCommand(std::span<const uint8_t> pdu) {
  return pdu.size() > kInnerMsgTypeOffset && pdu[0] == nas::kEpd5GMM && (pdu[1] & 0x0F) == 3 &&
         pdu[kInnerMsgTypeOffset] == nas::NAS_SECMODE_COMMAND;
}

base::Error IntegrityFailure(const base::Error& err, std::span<const uint8_t> pdu, const SecCtxt& ctx) {
  base::Error e = base::Error::Wrap(fmt::format("NAS message Integrity check failed. ERROR: {}", err), err);
  // The context's text form holds the pair and the COUNTs, never a key.
  logger::Errorf("{} PDU: {} SecCtxt: {}", e, base::Hex(pdu.data(), pdu.size()), ctx.String());
  return e;
}

base::Error DecodingFailure(const base::Error& err) {
  base::Error e = base::Error::Wrap(fmt::format("NAS message decoding failed. ERROR: {}", err), err);
  logger::Error(e.Text());
  return e;
}

base::Result<nas::Message> Decode(std::span<const uint8_t> plain) {
  if (plain.size() < 2) return base::Fail(DecodingFailure(base::Errorf("NAS PDU of {} octets", plain.size())));
  nas::Parser p;
  auto m = p.Decode(nullptr, plain);
  if (!m) return base::Fail(DecodingFailure(m.error()));
  return m;
}

}  // namespace

base::Result<nas::Message> UESess::decryptDecodeNasMsg(std::span<const uint8_t> pdu) {
  if (pdu.size() < 2) return Decode(pdu);
  // Once the security context exists only protected messages are taken: a
  // plain one is handled as a failed integrity check.
  if (SecCtxt->SecCtxtCreated && IsPlain(pdu)) {
    logger::Error("Plain NAS message refused: the NAS security context exists");
    return base::Fail(IntegrityFailure(ErrIntegrityFailed, pdu, *SecCtxt));
  }
  auto plain = initiateCipIntDecryption(pdu);
  if (!plain) return base::Fail(IntegrityFailure(plain.error(), pdu, *SecCtxt));
  return Decode(*plain);
}

base::Result<std::vector<uint8_t>> UESess::checkSecModeCommand(std::span<const uint8_t> pdu) {
  if (!IsProtectedSecModeCommand(pdu)) return base::Fail(ErrIntegrityFailed);
  // The pair the command selects is read from the command itself (not
  // ciphered under this header type); its MAC is then checked with the keys
  // of that pair, and pair, keys and COUNT are kept only when it verifies.
  nas::Parser p;
  auto inner = p.Decode(nullptr, pdu.subspan(kProtectedHeaderLen));
  if (!inner) return base::Fail(DecodingFailure(inner.error()));
  auto* cmd = nas::GetSecurityModeCommand(inner->Message.get());
  if (!cmd) return base::Fail(DecodingFailure(base::Errorf("not a Security Mode Command")));
  SecurityAlgos pair{static_cast<uint8_t>(cmd->SecAlgos.IntAlgo), static_cast<uint8_t>(cmd->SecAlgos.EncAlgo)};
  auto plain = [&] {
    cryptotime::Section crypto;
    return SecCtxt->UnprotectWithPair(pdu, pair);
  }();
  if (!plain) return base::Fail(IntegrityFailure(plain.error(), pdu, *SecCtxt));
  return plain;
}

base::Status UESess::ProcessUENASMessage(std::span<const uint8_t> pdu) {
  uint32_t msgType = 0;
  const uint32_t* outer = nasMsgType_;
  nasMsgType_ = &msgType;
  const base::Status st = dispatchNasPdu(pdu, msgType);
  nasMsgType_ = outer;
  const base::Error err = st ? base::Error() : st.error();
  if (err) logger::Errorf("ProcessUENASMessage: doFailure({}, {})", err, msgType);
  doFailure(err, msgType);
  return err ? base::Fail(err) : base::Ok();
}

base::Status UESess::dispatchNasPdu(std::span<const uint8_t> pdu, uint32_t& msgType) {
  msgType = 0;
  base::Result<nas::Message> msg = base::Fail(ErrIntegrityFailed);
  if (IsProtectedSecModeCommand(pdu)) {
    logger::Trace("SEC Mode Command Received");
    if (tlsEap) {
      // The EAP-TLS session's keys come first, so that the command's MAC
      // can be checked at all.
      if (auto s = HandleNasSecModeCommand(nullptr); !s) return s;
    }
    auto plain = checkSecModeCommand(pdu);
    msg = plain ? Decode(*plain) : base::Result<nas::Message>(base::Fail(plain.error()));
  } else {
    msg = decryptDecodeNasMsg(pdu);
  }
  if (!msg) {
    if (GetState() == PDU_ESTABLISHED) {
      logger::Errorf("UE_LOG: UEState[{}].. Ignoring ERROR: {}", GetState(), msg.error());
      return base::Ok();
    }
    return base::Fail(msg.error());
  }
  const nas::MsgType type = msg->Header.MsgType;
  msgType = type;
  logger::Errorf("NAS Message Type Received :{:x}", static_cast<unsigned>(type));
  if (msg->Header.ExtProtoDesc != nas::kEpd5GMM) {
    return base::Failf("UnExpected NAS Msg[{}] Received", nas::S(type));
  }
  base::Status s;
  switch (type) {
    case nas::NAS_REGISTER_ACCEPT: s = HandleNasRegisterAccept(); break;
    case nas::NAS_REGISTER_REJECT: s = HandleNasRegisterReject(*msg); break;
    case nas::NAS_UEORIG_DEREGISTER_ACCEPT: s = HandleNasDeregisterAccept(); break;
    case nas::NAS_UETERM_DEREGISTER_REQUEST: s = HandleNasDeregisterRequest(*msg); break;
    case nas::NAS_AUTH_REQUEST: s = HandleNasAuthRequest(*msg); break;
    case nas::NAS_AUTH_REJECT: s = HandleNasAuthReject(); break;
    case nas::NAS_IDENTITY_REQUEST: s = HandleNasIdentityRequest(*msg); break;
    case nas::NAS_SECMODE_COMMAND: s = HandleNasSecModeCommand(&*msg); break;
    case nas::NAS_DLNAS_TRANSPORT: s = HandleNasDLNasTransport(*msg); break;
    default: return base::Failf("UnExpected NAS Msg[{}] Received", nas::S(type));
  }
  return s;
}

base::Status UESess::TcpNASMsgRxHandler(std::span<const uint8_t> pdu) {
  utils::Guarded(true, [&] {
    logger::Debugf("TCP Msg: {}", base::Hex(pdu.data(), pdu.size()));
    base::IgnoreError(ProcessUENASMessage(pdu), "a failed message ends the session through doFailure there");
  });
  return base::Ok();
}

base::Status UESess::SendNasPdu(std::span<const uint8_t> pdu) {
  auto protectedPdu = initiateCipIntEncryption(pdu);
  if (!protectedPdu) return base::Failf("Failed to Encrypt NAS PDU ERROR: {}", protectedPdu.error());
  N3iwfEap5gEap5gNasRequest req;
  req.nasPduLen = static_cast<uint16_t>(protectedPdu->size());
  req.nasPdu = std::move(*protectedPdu);
  if (auto s = parseAndSendEapNASReq(req); !s) {
    logger::Errorf("SendNasPdu: Failed to parseAndSendEapNASReq..ERROR: {}", s.error());
    return s;
  }
  return base::Ok();
}

}  // namespace app
