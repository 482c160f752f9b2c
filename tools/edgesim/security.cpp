/*
 * Computes the network's half of 5G-AKA and of NAS security. MakeAkaVector turns credentials, SQN
 * and RAND into a challenge, whose KAUSF can go to SecurityContext::SetKausf to derive the chain
 * down to the two NAS keys. Protection and checking then use those keys and keep one COUNT per
 * direction, so the order in which PDUs pass through matters. For resynchronisation, CheckAuts
 * recovers the subscriber's SQN, and AddSqn can step an SQN forward.
 */
#include "tools/edgesim/security.h"

#include <openssl/sha.h>

#include "common/base/gofmt.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talc-common/crypto/kseaf.h"
#include "talc-common/crypto/nas_security.h"
#include "talc-common/kdf/kdf.h"
#include "talc-common/milenage/milenage.h"

namespace edgesim {
namespace {

using talc::kdf::GetValue;
using talc::kdf::Length16;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes r(a.begin(), a.end());
  r.insert(r.end(), b.begin(), b.end());
  return r;
}
// The caller must keep n within b.size(), or the iterator would fall before the start. Cutting a
// 32-octet digest to 16 keeps octets 16 to 31.
Bytes lastN(const Bytes& b, std::size_t n) { return Bytes(b.end() - static_cast<std::ptrdiff_t>(n), b.end()); }
Bytes own(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace

namespace keys {

// The KDF key is CK || IK, and each parameter is followed by its 16-bit length. Both sides must
// build the same list in the same order, or RES* and XRES* will differ.
Bytes ResStar(std::span<const uint8_t> ck, std::span<const uint8_t> ik, std::string_view snn,
              std::span<const uint8_t> rand, std::span<const uint8_t> res) {
  const std::vector<Bytes> p = {text(snn), Length16(snn.size()), own(rand), Length16(rand.size()),
                                own(res),  Length16(res.size())};
  return lastN(GetValue(cat(ck, ik), 0x6B, p), 16);
}

Bytes HxresStar(std::span<const uint8_t> rand, std::span<const uint8_t> xresStar) {
  const Bytes in = cat(rand, xresStar);
  Bytes md(SHA256_DIGEST_LENGTH);
  SHA256(in.data(), in.size(), md.data());
  return lastN(md, 16);
}

Bytes Kausf(std::span<const uint8_t> ck, std::span<const uint8_t> ik, std::string_view snn,
            std::span<const uint8_t> sqnXorAk) {
  const std::vector<Bytes> p = {text(snn), Length16(snn.size()), own(sqnXorAk), Length16(sqnXorAk.size())};
  return GetValue(cat(ck, ik), 0x6A, p);
}

Bytes Kseaf(std::span<const uint8_t> kausf, std::string_view snn) { return talc::crypto::DeriveKseaf(kausf, snn); }

// Cuts at the first dash, so "nai-edge-user@x" gives "edge-user@x". Text without a dash comes back
// whole.
std::string SupiValue(std::string_view supi) {
  const auto dash = supi.find('-');
  return std::string(dash == std::string_view::npos ? supi : supi.substr(dash + 1));
}

Bytes Kamf(std::span<const uint8_t> kseaf, std::string_view supi, std::span<const uint8_t> abba) {
  const std::string v = SupiValue(supi);
  const std::vector<Bytes> p = {text(v), Length16(v.size()), own(abba), Length16(abba.size())};
  return GetValue(kseaf, 0x6D, p);
}

// With type 1 and algorithm 2, the function code and parameters are 69 01 0001 02 0001 in hex. The
// type octet keeps the ciphering and integrity keys apart even when both algorithm numbers are
// equal.
Bytes NasKey(std::span<const uint8_t> kamf, uint8_t typeDistinguisher, uint8_t algorithm) {
  const std::vector<Bytes> p = {{typeDistinguisher}, Length16(1), {algorithm}, Length16(1)};
  return lastN(GetValue(kamf, 0x69, p), 16);
}

Bytes Kn3iwf(std::span<const uint8_t> kamf, uint32_t ulCount, uint8_t accessType) {
  // Big-endian whatever the host's byte order: COUNT 0x102 becomes 00 00 01 02.
  const Bytes count = {static_cast<uint8_t>(ulCount >> 24), static_cast<uint8_t>(ulCount >> 16),
                       static_cast<uint8_t>(ulCount >> 8), static_cast<uint8_t>(ulCount)};
  const std::vector<Bytes> p = {count, Length16(4), {accessType}, Length16(1)};
  return GetValue(kamf, 0x6E, p);
}

}  // namespace keys

Bytes AddSqn(std::span<const uint8_t> sqn, uint64_t n) {
  uint64_t v = 0;
  for (uint8_t b : sqn) v = v << 8 | b;
  // The mask keeps 48 bits, so FFFFFFFFFFFF plus 1 gives 000000000000.
  v = (v + n) & 0xFFFFFFFFFFFFull;
  Bytes r(6);
  for (int i = 5; i >= 0; --i, v >>= 8) r[i] = static_cast<uint8_t>(v);
  return r;
}

base::Result<AkaVector> MakeAkaVector(const AkaCredentials& c, std::span<const uint8_t> sqn,
                                      std::span<const uint8_t> rand, std::string_view snn) {
  // Sizes are checked first because the XOR loop below indexes six SQN octets, and AUTN needs 6 +
  // 2 + 8 octets to come to 16.
  if (sqn.size() != 6) return base::Failf("SQN of {} octets, want 6", sqn.size());
  if (rand.size() != 16) return base::Failf("RAND of {} octets, want 16", rand.size());
  if (c.amf.size() != 2) return base::Failf("AMF of {} octets, want 2", c.amf.size());
  auto mac = talc::milenage::F1(c.k, c.opc, rand, sqn, c.amf);
  if (!mac) return base::Fail(mac.error());
  auto f = talc::milenage::F2345(c.k, c.opc, rand);
  if (!f) return base::Fail(f.error());
  AkaVector v;
  v.rand = own(rand);
  v.sqn = own(sqn);
  Bytes sqnXorAk(6);
  for (int i = 0; i < 6; ++i) sqnXorAk[i] = sqn[i] ^ f->AK[i];
  v.autn = sqnXorAk;
  v.autn.insert(v.autn.end(), c.amf.begin(), c.amf.end());
  v.autn.insert(v.autn.end(), mac->begin(), mac->end());
  v.xresStar = keys::ResStar(f->CK, f->IK, snn, rand, f->RES);
  v.hxresStar = keys::HxresStar(rand, v.xresStar);
  // Takes the concealed SQN, the same six octets that open AUTN, not the SQN itself.
  v.kausf = keys::Kausf(f->CK, f->IK, snn, sqnXorAk);
  return v;
}

base::Result<ResyncResult> CheckAuts(const AkaCredentials& c, std::span<const uint8_t> rand,
                                     std::span<const uint8_t> auts) {
  if (auts.size() != 14) return base::Failf("AUTS of {} octets, want 14", auts.size());
  auto akStar = talc::milenage::F5Star(c.k, c.opc, rand);
  if (!akStar) return base::Fail(akStar.error());
  ResyncResult r;
  r.sqnMs.resize(6);
  for (int i = 0; i < 6; ++i) r.sqnMs[i] = auts[i] ^ (*akStar)[i];
  const Bytes zeroAmf = {0, 0};
  auto macS = talc::milenage::F1Star(c.k, c.opc, rand, r.sqnMs, zeroAmf);
  if (!macS) return base::Fail(macS.error());
  // The 14 octets split into 6 of concealed SQN and 8 of MAC-S. A mismatch is a normal result and
  // not an error, and sqnMs is filled either way, so callers must test macOk before using it.
  r.macOk = std::equal(macS->begin(), macS->end(), auts.begin() + 6);
  return r;
}

void SecurityContext::SetKausf(Bytes kausf) {
  kausf_ = std::move(kausf);
  kseaf_ = keys::Kseaf(kausf_, snn_);
  const Bytes abba = {0, 0};
  kamf_ = keys::Kamf(kseaf_, supi_, abba);
  // Derives the NAS keys from the new KAMF with the pair already held; without this they would
  // still belong to the previous KAMF.
  SelectAlgorithms(nea_, nia_);
}

void SecurityContext::SelectAlgorithms(uint8_t nea, uint8_t nia) {
  nea_ = nea;
  nia_ = nia;
  // Before SetKausf there is no KAMF, so the pair is just remembered. SetKausf calls back here,
  // which lets the two calls come in either order.
  if (kamf_.empty()) return;
  knasEnc_ = keys::NasKey(kamf_, 1, nea);
  knasInt_ = keys::NasKey(kamf_, 2, nia);
}

namespace {

cipint::NasEncDecReq request(uint8_t secHdrType, uint32_t count, uint8_t nia, uint8_t nea, const Bytes& kint,
                             const Bytes& kenc) {
  cipint::NasEncDecReq r;
  r.set_sechdrtype(static_cast<cipint::SecHdrType>(secHdrType));
  r.set_count(count);
  r.set_bearerid(cipint::Bearer3GPP);  // bearer 1, as the client uses
  r.set_intalgo(static_cast<cipint::IntAlgo>(nia));
  r.set_encalgo(static_cast<cipint::EncAlgo>(nea));
  r.set_knasint(base::Hex(kint));
  r.set_knasenc(base::Hex(kenc));
  return r;
}

}  // namespace

base::Result<Bytes> SecurityContext::protect(std::span<const uint8_t> plain, uint8_t secHdrType, bool badMac) {
  if (secHdrType == 0) return own(plain);
  if (secHdrType > 4) return base::Failf("security header type {} cannot protect", secHdrType);
  auto req = request(secHdrType, dlCount_, nia_, nea_, knasInt_, knasEnc_);
  auto r = talc::crypto::NasEncodeDecode(&req, talc::common::TalcCipIntMsgType::CipIntMsgTypeEncDL,
                                         talc::crypto::NasData(plain));
  // Returning here leaves dlCount_ where it was, so the next PDU uses the same COUNT.
  if (r.Status != cipint::Ok || !r.Bytes) return base::Failf("protection failed with status {}", int(r.Status));
  Bytes pdu = std::move(*r.Bytes);
  // With NIA0 the library sends the PDU plain; the header type goes on the
  // wire anyway, with a zero MAC and the sequence number.
  if (pdu.size() == plain.size()) {
    Bytes p = {0x7E, secHdrType, 0, 0, 0, 0, static_cast<uint8_t>(dlCount_)};
    p.insert(p.end(), plain.begin(), plain.end());
    pdu = std::move(p);
  }
  // Octet 2 opens the MAC, after the protocol discriminator and the header type. XOR with 0xFF is
  // certain to change it, even when the MAC is zero.
  if (badMac) pdu[2] ^= 0xFF;
  ++dlCount_;
  return pdu;
}

base::Result<Bytes> SecurityContext::Protect(std::span<const uint8_t> plain, uint8_t secHdrType) {
  return protect(plain, secHdrType, false);
}
base::Result<Bytes> SecurityContext::ProtectWithBadMac(std::span<const uint8_t> plain, uint8_t secHdrType) {
  return protect(plain, secHdrType, true);
}

base::Result<SecurityContext::Checked> SecurityContext::Check(std::span<const uint8_t> pdu) {
  if (pdu.size() < 2) return base::Failf("NAS PDU of {} octets", pdu.size());
  Checked c;
  c.secHdrType = pdu[1] & 0x0F;
  // A first octet other than 0x7E also counts as plain, whatever the low half of the second octet
  // holds. Callers should therefore decide by wasProtected, not by secHdrType.
  if (pdu[0] != 0x7E || c.secHdrType == 0) {
    c.plain = own(pdu);
    return c;
  }
  c.wasProtected = true;
  if (c.secHdrType > 4) return base::Failf("unknown security header type {}", c.secHdrType);
  if (pdu.size() < 7) return base::Failf("protected NAS PDU of {} octets", pdu.size());
  const uint8_t seq = pdu[6];
  uint32_t overflow = ulCount_ >> 8;
  // The PDU carries just the low 8 bits of the COUNT, so a sequence number below the expected one
  // is taken as a wrap. With ulCount_ at 0x1FE, sequence 0x01 gives COUNT 0x201, while 0xFF gives
  // 0x1FF.
  if (seq < (ulCount_ & 0xFF)) ++overflow;
  c.count = overflow << 8 | seq;
  auto req = request(c.secHdrType, c.count, nia_, nea_, knasInt_, knasEnc_);
  auto r = talc::crypto::NasEncodeDecode(&req, talc::common::TalcCipIntMsgType::CipIntMsgTypeDecUL,
                                         talc::crypto::NasData(pdu));
  if (r.Status == cipint::IntegrityFailed) return base::Failf("MAC check failed (uplink COUNT {})", c.count);
  if (r.Status != cipint::Ok || !r.Bytes) return base::Failf("deciphering failed with status {}", int(r.Status));
  c.plain = std::move(*r.Bytes);
  // With NIA0 the library hands back the whole PDU: take the inner message.
  if (c.plain.size() == pdu.size()) c.plain.erase(c.plain.begin(), c.plain.begin() + 7);
  // Gaps are accepted: with 5 expected, sequence 9 passes and 10 is expected next. A late PDU with
  // sequence 7 would then be checked with COUNT 0x107, not 7.
  ulCount_ = c.count + 1;
  return c;
}

}  // namespace edgesim
