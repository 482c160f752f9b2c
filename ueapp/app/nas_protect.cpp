// Protection of uplink and checking of downlink NAS PDUs through the
// session's security context, and the 5G-AKA response (RES*) with the key
// chain it starts.
#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/authentication.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talc-common/crypto/nas_security.h"
#include "talc-common/milenage/milenage.h"
#include "ueapp/app/crypto_time.h"
#include "ueapp/app/secctxt.h"
#include "ueapp/app/session.h"

namespace app {

const base::Error ErrIntegrityFailed = base::Error::New("Integrity Failed");
const base::Error ErrCipheringFailed = base::Error::New("Ciphering Failed");

namespace {

// The plain 5GMM message types that travel with the "new security context"
// header types.
constexpr uint8_t kSecModeComplete = 0x5E;
// EPD, security header type, MAC (4) and sequence number.
constexpr std::size_t kProtectedHeaderLen = 7;
// The bearer every NAS COUNT of the session is used with.
constexpr auto kBearer = cipint::Bearer3GPP;

cipint::NasEncDecReq Request(const SecCtxt& c, uint8_t secHdrType, uint32_t count) {
  cipint::NasEncDecReq r;
  r.set_sechdrtype(static_cast<cipint::SecHdrType>(secHdrType));
  r.set_count(count);
  r.set_bearerid(kBearer);
  r.set_intalgo(static_cast<cipint::IntAlgo>(c.SecAlgos.IntAlgo));
  r.set_encalgo(static_cast<cipint::EncAlgo>(c.SecAlgos.EncAlgo));
  r.set_knasint(c.KnasInt);
  r.set_knasenc(c.KnasEnc);
  return r;
}

}  // namespace

base::Result<std::vector<uint8_t>> SecCtxt::Protect(std::span<const uint8_t> nasPdu) {
  std::vector<uint8_t> plain(nasPdu.begin(), nasPdu.end());
  if (!SecCtxtCreated || SecAlgos.IntAlgo == 0) return plain;
  const bool smc = nasPdu.size() > 2 && nasPdu[2] == kSecModeComplete;
  const uint8_t type = SecAlgos.EncAlgo != 0 ? (smc ? 4 : 2) : (smc ? 3 : 1);
  const auto req = Request(*this, type, ULNasCount.Value());
  auto r = talc::crypto::NasEncodeDecode(&req, talc::common::TalcCipIntMsgType::CipIntMsgTypeEncUL,
                                         talc::crypto::NasData(nasPdu));
  if (r.Status != cipint::Ok || !r.Bytes) {
    logger::Error(r.Status == cipint::IntegrityFailed ? "Nas Integrity failed" : "Nas Encryption failed");
    return base::Fail(ErrCipheringFailed);
  }
  incrementULCount();
  return std::move(*r.Bytes);
}

base::Result<std::vector<uint8_t>> SecCtxt::Unprotect(std::span<const uint8_t> nasPdu) {
  if (nasPdu.size() < 2 || nasPdu[0] != 0x7E || (nasPdu[1] & 0x0F) == 0) {
    return std::vector<uint8_t>(nasPdu.begin(), nasPdu.end());
  }
  const uint8_t type = nasPdu[1] & 0x0F;
  if (nasPdu.size() < kProtectedHeaderLen || type > 4) {
    logger::Error("Nas Integrity failed");
    return base::Fail(ErrIntegrityFailed);
  }
  // The COUNT the sequence number stands for is checked with and stored
  // only when the PDU is good; a COUNT not above the last accepted one is a
  // replay.
  const NasCount count = candidateDLCount(nasPdu[6]);
  if (DLCountAccepted && count.Value() <= DLNasCount.Value()) {
    logger::Errorf("Nas Integrity failed: downlink COUNT {} already used", count.Value());
    return base::Fail(ErrIntegrityFailed);
  }
  const auto req = Request(*this, type, count.Value());
  auto r = talc::crypto::NasEncodeDecode(&req, talc::common::TalcCipIntMsgType::CipIntMsgTypeDECDL,
                                         talc::crypto::NasData(nasPdu));
  if (r.Status == cipint::IntegrityFailed || (r.Status == cipint::Ok && !r.Bytes)) {
    logger::Error("Nas Integrity failed");
    return base::Fail(ErrIntegrityFailed);
  }
  if (r.Status != cipint::Ok) {
    logger::Error("Nas Encryption failed");
    return base::Fail(ErrCipheringFailed);
  }
  std::vector<uint8_t> plain = std::move(*r.Bytes);
  // With neither integrity nor ciphering in use (5G-IA0 and 5G-EA0) the
  // whole PDU comes back: the message follows the protection octets.
  if (plain.size() == nasPdu.size()) plain.erase(plain.begin(), plain.begin() + kProtectedHeaderLen);
  DLNasCount = count;
  DLCountAccepted = true;
  return plain;
}

base::Result<std::vector<uint8_t>> SecCtxt::UnprotectWithPair(std::span<const uint8_t> nasPdu, SecurityAlgos pair) {
  SecCtxt candidate = *this;
  candidate.SecAlgos = pair;
  candidate.deriveAlgKey();
  auto r = candidate.Unprotect(nasPdu);
  if (r) *this = std::move(candidate);
  return r;
}

// ---- the session's operations ----

std::string UESess::calculateAuthRes(const nas::AuthenticationRequest& authReq) {
  cryptotime::Section crypto;
  const app::UEProfile empty;
  const app::UEProfile& p = UEProfile ? *UEProfile : empty;
  auto macFailure = [] {
    logger::Error("Mac failure occured.");
    return std::string();
  };
  auto k = base::Unhex(p.PermanentKey);
  auto opc = base::Unhex(p.OPc);
  auto amf = base::Unhex(p.AuthenticationManagementField);
  auto rand = base::Unhex(authReq.Rand);
  auto autn = base::Unhex(authReq.Autn);
  if (!k || k->size() != 16 || !opc || opc->size() != 16 || !amf || amf->size() != 2 || !rand || rand->size() != 16 ||
      !autn || autn->size() < 16) {
    return macFailure();
  }
  auto ak = talc::milenage::F5(*k, *opc, *rand);
  if (!ak || ak->size() != 6) return macFailure();
  std::vector<uint8_t> sqn(6);
  for (std::size_t i = 0; i < 6; ++i) sqn[i] = (*autn)[i] ^ (*ak)[i];
  auto xmac = talc::milenage::F1(*k, *opc, *rand, sqn, *amf);
  if (!xmac || xmac->size() != 8 || !std::equal(xmac->begin(), xmac->end(), autn->begin() + 8)) {
    return macFailure();
  }
  auto f = talc::milenage::F2345(*k, *opc, *rand);
  if (!f) return macFailure();
  KeyBytes ckik = f->CK;
  ckik.insert(ckik.end(), f->IK.begin(), f->IK.end());
  const std::string snn = kServingNetworkName;
  KeyBytes out = deriveResStar(ckik, snn, *rand, f->RES);
  std::string resStar = base::Hex(out.data() + 16, 16);
  KeyBytes kausf = deriveKausf(*autn, f->CK, snn, f->IK);
  KeyBytes kseaf = deriveKseaf(kausf, snn);
  SecCtxt->Kamf = base::Hex(deriveKamf(kseaf, p.Supi));
  SecCtxt->deriveAlgKey();
  return resStar;
}

base::Result<std::vector<uint8_t>> UESess::initiateCipIntEncryption(std::span<const uint8_t> nasPdu) {
  cryptotime::Section crypto;
  return SecCtxt->Protect(nasPdu);
}

base::Result<std::vector<uint8_t>> UESess::initiateCipIntDecryption(std::span<const uint8_t> nasPdu) {
  cryptotime::Section crypto;
  return SecCtxt->Unprotect(nasPdu);
}

}  // namespace app
