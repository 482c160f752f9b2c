// The UE session's handlers for the 5GMM messages of registration: Identity
// Request, Authentication Request (5G-AKA or EAP-TLS), Authentication Reject,
// Security Mode Command, Registration Accept and Registration Reject. Each
// returns an error, which the dispatcher hands to failure handling.
#include "ueapp/app/registration.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/authentication.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/registration.h"
#include "talc-common/eaptls/eaptls.h"
#include "ueapp/app/certs.h"
#include "ueapp/app/crypto_time.h"
#include "ueapp/app/mmcause.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/secrets.h"

namespace app {

common::Shared<std::string> EapTlsOperatorCACert;

// Returned by createEapTlsPeer when the certificate file, the key file or both are absent.
const base::Error ErrEapTlsCertsMissing = base::Error::New("Certifiates required by EAP TLS not found");

namespace {

constexpr uint8_t kEapTypeTls = 13;

// The type name of a decoded message's body, or an error naming what came.
template <typename T>
base::Result<const T*> bodyOf(const nas::Message& msg, const char* what) {
  // The cast yields null both for an absent body and for one of another type, so the two cases
  // share one error. The returned pointer borrows from msg and must not outlive it.
  const auto* b = dynamic_cast<const T*>(msg.Message.get());
  if (!b) return base::Failf("{}: message body missing", what);
  return b;
}

base::Result<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: cannot read the file", path);
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Failf("read {}: failed", path);
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  return std::filesystem::exists(path, ec);
}

// The algorithm `algo` is among those a capability octet offers (bit 8 is
// algorithm 0).
bool offered(uint8_t octet, uint8_t algo) { return algo < 8 && (octet & (0x80 >> algo)) != 0; }

// The command replays exactly what the Registration Request offered and
// selects a pair from it.
base::Status checkSecModeCapabilities(const nas::SecurityModeCommand& cmd, const nas::SecCapability& sent) {
  const nas::SecCapability& got = cmd.SecCapability;
  // The E-UTRA flags must agree first, so EEA and EIA are compared only when both sides carry
  // them.
  if (got.FiveGEA.Octet() != sent.FiveGEA.Octet() || got.FiveGIA.Octet() != sent.FiveGIA.Octet() ||
      got.IsEutraSup != sent.IsEutraSup ||
      (sent.IsEutraSup && (got.EEA.Octet() != sent.EEA.Octet() || got.EIA.Octet() != sent.EIA.Octet()))) {
    return base::Failf(
        "replayed UE security capabilities [EA {:02x} IA {:02x}] differ from those sent [EA {:02x} IA "
        "{:02x}]",
        got.FiveGEA.Octet(), got.FiveGIA.Octet(), sent.FiveGEA.Octet(), sent.FiveGIA.Octet());
  }
  uint8_t ia = cmd.SecAlgos.IntAlgo, ea = cmd.SecAlgos.EncAlgo;
  // Tested against the octets that were sent. With a sent octet of 0x60, algorithm 2 tests 0x80 >>
  // 2 = 0x20 and passes, while algorithm 0 tests 0x80 and is refused. The null algorithms
  // therefore pass only if the request offered them.
  if (!offered(sent.FiveGIA.Octet(), ia) || !offered(sent.FiveGEA.Octet(), ea)) {
    return base::Failf("selected algorithms 5G-IA{} and 5G-EA{} were not offered", ia, ea);
  }
  return base::Ok();
}

}  // namespace

// Callers return Ok on true, so a late or repeated message in the REGISTERED state gets no reply
// and does not reach failure handling.
bool UESess::ignoredWhenRegistered() {
  if (GetState() != REGISTERED) return false;
  logger::Error("UE_LOG: UE was already Registered");
  return true;
}

// ---- Identity Request ----

base::Status UESess::HandleNasIdentityRequest(const nas::Message& msg) {
  logger::Error("UE_LOG: NAS IDENTITY REQ Received");
  if (ignoredWhenRegistered()) return base::Ok();
  auto req = bodyOf<nas::IdentityRequest>(msg, "Identity Request");
  if (!req) return base::Fail(req.error());
  // Works on a copy; without a profile the identity fields are default ones. The type is qualified
  // because the member of the same name hides it here.
  const app::UEProfile profile = UEProfile ? *UEProfile : app::UEProfile{};
  auto rsp = std::make_unique<nas::IdentityResponse>();
  // Identity type 1 is the SUCI. Every other requested type takes the second branch and is
  // answered as type 5 from the Imei field.
  if ((*req)->IDType == 1) {
    rsp->MobileID = nas::MobileID{1, profile.Suci};
  } else {
    rsp->MobileID = nas::MobileID{5, profile.Imei};
  }
  nas::Message m{nas::Header{nas::kEpd5GMM, 0, 0, nas::NAS_IDENTITY_RESPONSE}, std::move(rsp)};
  nas::Parser p;
  auto pdu = p.Encode(nullptr, m);
  if (!pdu) return base::Failf("Failed to Encode NAS Message ERROR: {}", pdu.error());
  if (auto s = SendNasPdu(*pdu); !s) return s;
  logger::Errorf("UE_LOG: NAS IDENTITY RESPONSE Sent with IMEISV: {}", profile.Imei);
  return base::Ok();
}

// ---- Authentication Request ----

base::Status UESess::HandleNasAuthRequest(const nas::Message& msg) {
  logger::Error("UE_LOG: NAS AUTHENTICATION REQ Received");
  if (ignoredWhenRegistered()) return base::Ok();
  auto req = bodyOf<nas::AuthenticationRequest>(msg, "Authentication Request");
  if (!req) return base::Fail(req.error());
  // The presence of an EAP message picks the method: with one, the EAP-TLS peer produces the
  // answer; without one, the 5G-AKA result is calculated from the request itself.
  if (!(*req)->EapMessage.empty()) return HandleAuthEapMsg((*req)->EapMessage);
  return SendNasAuthResponse(**req);
}

base::Status UESess::HandleAuthEapMsg(const std::vector<uint8_t>& eap) {
  // Both paths in the guarded block overwrite this value. It reaches the caller only if a fault
  // cuts the block short, so such a message is reported as failed.
  base::Status result = base::Failf("EAP message handling ended abruptly");
  // A fault in the EAP-TLS handling ends this message only.
  utils::Guarded(true, [&] {
    // An EAP packet has a code, an identifier and a two-byte length before its type, which puts
    // the type at offset 4. A four-byte packet, such as EAP Success, has no type; it becomes 255
    // and ends in the unsupported-type error.
    uint8_t type = eap.size() < 5 ? 255 : eap[4];
    if (type == kEapTypeTls) {
      result = ProcessEapTlsRequest(eap);
      return;
    }
    result = base::Failf("unsupported the EAP-Type: {}", eaptls::String(static_cast<eaptls::Type>(type)));
  });
  return result;
}

// Loads the certificate, key and CA, then creates the peer and starts its handshake. tlsEap is
// assigned only once creation has succeeded, so an earlier failure leaves it null and the next
// EAP-TLS request tries again.
base::Status UESess::createEapTlsPeer() {
  // Without a server or its configuration, user certificates count as disabled and the SUPI is
  // empty.
  const UEConfig* cfg = Server && Server->UeConfig ? Server->UeConfig.get() : nullptr;
  bool userCerts = cfg && cfg->EnableUserCerts;
  std::string supi = cfg ? cfg->Supi : "";
  std::string user = userCerts ? supi : "";
  std::string certPath = common::GetNasCertPemPath(user);
  std::string keyPath = common::GetNasCertKeyPath(user);
  bool missing = false;
  // Checks both files before giving up, so the log names each missing one.
  for (const auto& p : {certPath, keyPath}) {
    if (!exists(p)) {
      logger::Errorf("cert[{}] not present", p);
      missing = true;
    }
  }
  if (missing) return base::Fail(ErrEapTlsCertsMissing);

  eaptls::ConfigV2 tls;
  tls.MinVersion = kEapTlsMinVersion;
  tls.MaxVersion = kEapTlsMaxVersion;
  tls.FragmentSize = kEapTlsFragmentSize;
  auto cert = readFile(certPath);
  if (!cert) return base::Fail(cert.error());
  tls.CertBytes = std::move(*cert);
  // A user's key is read as a secret, using the passcode obtained for the SUPI; otherwise the
  // bytes of the key file are used as they stand.
  if (userCerts) {
    auto key = common::ReadSecret(common::GetProtectedPasscode(supi), keyPath);
    if (!key) return base::Fail(key.error());
    tls.KeyBytes.assign(key->begin(), key->end());
  } else {
    auto key = readFile(keyPath);
    if (!key) return base::Fail(key.error());
    tls.KeyBytes = std::move(*key);
  }
  // The network's certificate is checked against the operator CA only.
  std::string caPath = EapTlsOperatorCACert.Get();
  if (caPath.empty()) caPath = common::IkeSubCACertWindows.Get();
  if (!caPath.empty() && exists(caPath)) {
    auto ca = readFile(caPath);
    if (!ca) return base::Fail(ca.error());
    tls.CABytes = std::move(*ca);
  } else {
    logger::Warnf("operator CA[{}] not present: the network's certificate is checked against the system store", caPath);
  }
  auto peer = eaptls::CreatePeerV2(eaptls::PackageType::Native, tls);
  // Wipes this function's copy of the private key before the result is checked, so it is cleared
  // whether or not the peer was created.
  std::fill(tls.KeyBytes.begin(), tls.KeyBytes.end(), 0);
  if (!peer) return base::Fail(peer.error());
  tlsEap = std::shared_ptr<eaptls::EapTLS>(std::move(*peer));
  if (auto s = tlsEap->Handshake(); !s) return s;
  return base::Ok();
}

// An EAP-TLS exchange spans several Authentication Requests. The first creates the peer, and later
// ones continue with the same tlsEap, which holds the state of the handshake; each reply packet
// goes out in an Authentication Response.
base::Status UESess::ProcessEapTlsRequest(const std::vector<uint8_t>& eap) {
  logger::Error("UE_LOG: EapTLS message received");
  // The cause stays reachable through Is(): the failure handling tells missing
  // or unreadable certificates apart by it.
  auto wrapped = [](const base::Error& e) {
    return base::Fail(base::Error::Wrap(fmt::format("Failed to ProcessEapTlsRequest .. ERROR: {} ", e), e));
  };
  eaptls::PacketReply reply;
  {
    // The enclosing block ends this section before the reply is sent, which keeps the sending
    // outside it. Peer creation, including its file reads, falls inside.
    cryptotime::Section crypto;
    if (!tlsEap) {
      if (auto s = createEapTlsPeer(); !s) return wrapped(s.error());
    }
    reply = tlsEap->ProcessPacket(eap);
  }
  if (reply.err) return wrapped(reply.err);
  // No error but no packet either is still a failure, as there would be nothing to put in the
  // response.
  if (reply.packet.empty()) return base::Failf("EAP Paylaod not present");
  return SendNasAuthResponse(std::vector<uint8_t>(reply.packet.begin(), reply.packet.end()));
}

base::Status UESess::SendNasAuthResponse(const std::vector<uint8_t>& eap) {
  auto rsp = std::make_unique<nas::AuthenticationResponse>();
  rsp->EapMessage = eap;
  return sendAuthResponse(std::move(rsp));
}

base::Status UESess::SendNasAuthResponse(const nas::AuthenticationRequest& req) {
  auto rsp = std::make_unique<nas::AuthenticationResponse>();
  // Empty when AUTN does not verify: the codec then refuses the response.
  rsp->AuthRes = calculateAuthRes(req);
  return sendAuthResponse(std::move(rsp));
}

// The common end of the EAP and 5G-AKA paths. In EAP-TLS it runs for each reply packet, so its
// closing log lines can appear several times in one registration.
base::Status UESess::sendAuthResponse(std::unique_ptr<nas::AuthenticationResponse> rsp) {
  nas::Message m{nas::Header{nas::kEpd5GMM, 0, 0, nas::NAS_AUTH_RESPONSE}, std::move(rsp)};
  nas::Parser p;
  auto pdu = p.Encode(nullptr, m);
  if (!pdu) return base::Failf("Failed to Encode NAS Message ERROR: {}", pdu.error());
  if (auto s = SendNasPdu(*pdu); !s) return s;
  logger::Error("UE_LOG: NAS AUTHENTICATION RESPONSE sent");
  logger::Error("UE_LOG: **** AUTHENTICATION Successful ****");
  return base::Ok();
}

// ---- Authentication Reject ----

base::Status UESess::HandleNasAuthReject() {
  logger::Error("UE_LOG: AUTHENTICATION REJECT  Received");
  if (ignoredWhenRegistered()) return base::Ok();
  // Comes after the state check, so a reject ignored in the REGISTERED state leaves the timer
  // alone.
  StopTimer();
  utils::GoGuarded([] {
    base::IgnoreError(common::LogEventUpdate("UeEvent", "Failed", "Authentication Reject Received", "",
                                             "Authentication Reject Received", "", ""),
                      "a report to the cloud is best effort");
  });
  return base::Failf("Authentication Reject Received");
}

// ---- Security Mode Command ----

base::Status UESess::HandleNasSecModeCommand(const nas::Message* msg) {
  // A null message is a request to derive keys from the finished EAP-TLS handshake; nothing is
  // sent in that case.
  if (!msg) return prepareEapTlsKeys();
  logger::Error("UE_LOG: NAS SECURITY MOD COMMAND Received");
  if (ignoredWhenRegistered()) return base::Ok();
  auto cmd = bodyOf<nas::SecurityModeCommand>(*msg, "Security Mode Command");
  if (!cmd) return base::Fail(cmd.error());
  if (!(*cmd)->EapMessage.empty() && tlsEap) {
    cryptotime::Section crypto;
    (void)tlsEap->ProcessPacket((*cmd)->EapMessage);
    if (tlsEap->HandshakeComplete() && tlsEap->SSLHandshakeComplete()) logger::Error("EAP-TLS Handshake is complete");
  }
  // Must come before the writes to SecCtxt below: a refused command then leaves the algorithms and
  // keys already there unchanged.
  if (auto s = checkSecModeCapabilities(**cmd, OfferedSecCap); !s) {
    return base::Failf("Security Mode Command refused: {}", s.error());
  }
  SecCtxt->SecCtxtCreated = true;
  // NAS keys depend on the algorithm identities, so the selection is stored before deriveAlgKey
  // runs. This also replaces what prepareEapTlsKeys derived before the command had named its
  // algorithms.
  SecCtxt->SecAlgos = {static_cast<uint8_t>((*cmd)->SecAlgos.IntAlgo), static_cast<uint8_t>((*cmd)->SecAlgos.EncAlgo)};
  {
    cryptotime::Section crypto;
    SecCtxt->deriveAlgKey();
    SecCtxt->deriveAnKey();
  }
  logger::Errorf("UE_LOG: NAS SECURITY: Integrity Protection Algorithm: EIA{}, Encryption Algorithm: EEA{}",
                 SecCtxt->SecAlgos.IntAlgo, SecCtxt->SecAlgos.EncAlgo);
  logger::Error("UE_LOG: **** SECURITY CONTEXT Established ****");
  // In 5G NAS the answer to this command is protected with the newly selected algorithms, so it is
  // built only after the keys are derived.
  auto pdu = createNasPdu(NasSecModeRsp);
  if (!pdu) return base::Fail(pdu.error());
  if (auto s = SendNasPdu(*pdu); !s) return s;
  logger::Error("UE_LOG: **** SecModeCommand Response Sent ****");
  return base::Ok();
}

// Walks the 5G key hierarchy from the TLS handshake: EMSK to KAUSF, with the serving network name
// to KSEAF, then with the SUPI to KAMF. The network derives the same chain, so a different name or
// SUPI here gives keys that do not match its own.
base::Status UESess::prepareEapTlsKeys() {
  if (ignoredWhenRegistered()) return base::Ok();
  if (!tlsEap) return base::Failf("SSL Handshake NOT complete");
  if (!tlsEap->SSLHandshakeComplete()) return base::Failf("SSL Handshake NOT complete");
  logger::Error("SSL Handshake is complete");
  cryptotime::Section crypto;
  auto emsk = tlsEap->CalculateEMSK();
  // KAUSF is the first 32 bytes of the EMSK: of 64 bytes, 0 to 31 are used. An empty or shorter
  // result must stop here, or the copy below would read past its end.
  if (emsk.size() < 32) return base::Failf("EMSK not available");
  std::vector<uint8_t> kausf(emsk.begin(), emsk.begin() + 32);
  KeyBytes kseaf = deriveKseaf(kausf, kServingNetworkName);
  KeyBytes kamf = deriveKamf(kseaf, UEProfile ? UEProfile->Supi : "");
  SecCtxt->Kamf = base::Hex(kamf);
  SecCtxt->deriveAlgKey();
  // Wipes the local key buffers once they have served; the hex form of KAMF stays in SecCtxt.
  std::fill(emsk.begin(), emsk.end(), 0);
  std::fill(kausf.begin(), kausf.end(), 0);
  std::fill(kseaf.begin(), kseaf.end(), 0);
  std::fill(kamf.begin(), kamf.end(), 0);
  return base::Ok();
}

// ---- Registration Accept ----

base::Status UESess::HandleNasRegisterAccept() {
  logger::Error("UE_LOG: NAS REGISTRATION ACCEPT Received");
  // Stricter than ignoredWhenRegistered: an accept is ignored in every state but TCP_CONNECTED,
  // not just in REGISTERED.
  if (GetState() != TCP_CONNECTED) {
    logger::Errorf("UE_LOG: UEState[{}], UE was already Registered..Ignoring NAS REGISTRATION ACCEPT", GetState());
    return base::Ok();
  }
  const std::string name = nas::S(nas::MsgType(0x42));
  auto plain = createNasPdu(NasRegComp);
  if (!plain) return base::Fail(plain.error());
  // Stopped only once the Registration Complete has been built; if building fails, the handler
  // returns with the timer untouched.
  StopTimer();
  auto pdu = initiateCipIntEncryption(*plain);
  if (!pdu) return base::Failf("failed to Encrypt NAS PDU for NAS Message[{}]...ERROR: {}", name, pdu.error());
  if (auto s = sendTCPMsg(*pdu); !s) {
    return base::Failf("Failed to send TCP Message for NAS Message[{}]..ERROR: {}", name, s.error());
  }
  logger::Error("UE_LOG: NAS REGISTRATION COMPLETE Sent");
  logger::Errorf("UE_LOG: ***** UE REGISTERED with SUCI: {} *****", UEProfile ? UEProfile->Suci : "");
  logger::Errorf("UE_LOG: ***** UE REGISTRATION TIME: {} *****", TimeStampinMS() - RegStartTime);
  // Set only after the Registration Complete was sent. A failure above leaves the state at
  // TCP_CONNECTED, so a repeated accept is handled again; from here on it would be ignored. An
  // error from the PDU session step below is returned with the state already REGISTERED.
  changeUeState(REGISTERED);
  return SendPDUEstReqAfterDelay();
}

// ---- Registration Reject ----

base::Status UESess::HandleNasRegisterReject(const nas::Message& msg) {
  logger::Error("UE_LOG: NAS REGISTRATION REJECT  Received");
  if (ignoredWhenRegistered()) return base::Ok();
  // Precedes the body check, so even a reject whose body is missing stops the timer.
  StopTimer();
  auto rej = bodyOf<nas::RegistrationReject>(msg, "Registration Reject");
  if (!rej) return base::Fail(rej.error());
  unsigned cause = (*rej)->MMCause;
  // A cause without a mapping gets the general reject error; its number still appears in the log
  // and in the report.
  base::Error err = MMCauseToErr((*rej)->MMCause).value_or(base::Error::New("NAS REGISTRATION REJECT"));
  logger::Errorf("NasRegistrationReject Cause - [{}] , err - [{}] ", cause, err);
  std::string details = fmt::format("Registration Reject Cause[{}] ==> [{}]", cause, err);
  // Captures the text by value, so the report does not depend on this handler's locals still
  // existing.
  utils::GoGuarded([details] {
    base::IgnoreError(common::LogEventUpdate("UeEvent", "Failed", "Registration Reject Received", "", details, "", ""),
                      "a report to the cloud is best effort");
  });
  return base::Fail(err);
}

}  // namespace app
