// The network side of a NAS security context: the 5G-AKA challenge (AUTN,
// XRES*, HXRES*, KAUSF), the key chain KAUSF -> KSEAF -> KAMF -> KNASenc,
// KNASint and KN3IWF, the NAS COUNTs of both directions, protection of
// downlink PDUs and the check of uplink ones. No sockets: tests use it in
// process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace edgesim {

using Bytes = std::vector<uint8_t>;

// What a subscriber holds for 5G-AKA.
struct AkaCredentials {
  Bytes k;    // 16 octets
  Bytes opc;  // 16 octets
  Bytes amf;  // 2 octets
};

// One 5G-AKA challenge and what the network keeps of it.
struct AkaVector {
  Bytes rand;       // 16
  Bytes sqn;        // 6, the SQN the AUTN carries
  Bytes autn;       // 16: SQN xor AK || AMF || MAC-A
  Bytes xresStar;   // 16
  Bytes hxresStar;  // 16
  Bytes kausf;      // 32
};

// The key derivations, each one KDF call (HMAC-SHA-256 over FC || P0 || L0 ...).
namespace keys {
Bytes ResStar(std::span<const uint8_t> ck, std::span<const uint8_t> ik, std::string_view snn,
              std::span<const uint8_t> rand, std::span<const uint8_t> res);         // last 16 octets
Bytes HxresStar(std::span<const uint8_t> rand, std::span<const uint8_t> xresStar);  // last 16 of SHA-256
Bytes Kausf(std::span<const uint8_t> ck, std::span<const uint8_t> ik, std::string_view snn,
            std::span<const uint8_t> sqnXorAk);
Bytes Kseaf(std::span<const uint8_t> kausf, std::string_view snn);
// `supi` as the subscriber's text: the part after the type prefix ("nai-",
// "imsi-") goes into P0 whole.
Bytes Kamf(std::span<const uint8_t> kseaf, std::string_view supi, std::span<const uint8_t> abba);
// Algorithm type distinguisher 1 (NAS ciphering) or 2 (NAS integrity); the last 16 octets.
Bytes NasKey(std::span<const uint8_t> kamf, uint8_t typeDistinguisher, uint8_t algorithm);
Bytes Kn3iwf(std::span<const uint8_t> kamf, uint32_t ulCount, uint8_t accessType = 2);
// The SUPI value without its type prefix.
std::string SupiValue(std::string_view supi);
}  // namespace keys

// Builds a challenge for `sqn` (6 octets) with `rand` (16 octets).
base::Result<AkaVector> MakeAkaVector(const AkaCredentials& c, std::span<const uint8_t> sqn,
                                      std::span<const uint8_t> rand, std::string_view snn);

// The outcome of an AUTS check: the subscriber's SQN (SQN_MS) when MAC-S verifies.
struct ResyncResult {
  bool macOk = false;
  Bytes sqnMs;  // 6 octets
};
// AUTS = SQN_MS xor AK* || MAC-S, checked with f5* and f1* (AMF 0x0000).
base::Result<ResyncResult> CheckAuts(const AkaCredentials& c, std::span<const uint8_t> rand,
                                     std::span<const uint8_t> auts);

// A 48-bit SQN plus n (wrapping).
Bytes AddSqn(std::span<const uint8_t> sqn, uint64_t n);

// The security context of one registration.
class SecurityContext {
 public:
  SecurityContext(std::string snn, std::string supi) : snn_(std::move(snn)), supi_(std::move(supi)) {}

  // From KAUSF on: KSEAF and KAMF (ABBA 0x0000).
  void SetKausf(Bytes kausf);
  // The pair the Security Mode Command selects: KNASenc and KNASint.
  void SelectAlgorithms(uint8_t nea, uint8_t nia);
  // KN3IWF for the uplink COUNT of the Security Mode Complete.
  Bytes Kn3iwf(uint32_t ulCount) const { return keys::Kn3iwf(kamf_, ulCount); }

  // Protects a plain downlink PDU with the downlink COUNT and moves it on.
  // Header type 0 sends the PDU as it is.
  base::Result<Bytes> Protect(std::span<const uint8_t> plain, uint8_t secHdrType);
  // Protects with a MAC flipped (a bad-MAC fault); the COUNT moves the same.
  base::Result<Bytes> ProtectWithBadMac(std::span<const uint8_t> plain, uint8_t secHdrType);

  // Checks an uplink PDU. A plain PDU (header type 0) comes back as it is
  // with `wasProtected` false. A protected one is checked against the
  // uplink COUNT estimated from its sequence number; the COUNT moves only
  // when the check passes.
  struct Checked {
    Bytes plain;
    bool wasProtected = false;
    uint8_t secHdrType = 0;
    uint32_t count = 0;  // the uplink COUNT the PDU was checked with
  };
  base::Result<Checked> Check(std::span<const uint8_t> pdu);

  const std::string& Snn() const { return snn_; }
  const std::string& Supi() const { return supi_; }
  const Bytes& Kausf() const { return kausf_; }
  const Bytes& Kseaf() const { return kseaf_; }
  const Bytes& Kamf() const { return kamf_; }
  const Bytes& KnasEnc() const { return knasEnc_; }
  const Bytes& KnasInt() const { return knasInt_; }
  uint8_t Nea() const { return nea_; }
  uint8_t Nia() const { return nia_; }
  uint32_t DlCount() const { return dlCount_; }
  uint32_t UlCount() const { return ulCount_; }  // the next uplink COUNT expected

 private:
  base::Result<Bytes> protect(std::span<const uint8_t> plain, uint8_t secHdrType, bool badMac);

  std::string snn_;
  std::string supi_;
  Bytes kausf_, kseaf_, kamf_, knasEnc_, knasInt_;
  uint8_t nea_ = 0, nia_ = 0;
  uint32_t dlCount_ = 0;
  uint32_t ulCount_ = 0;
};

}  // namespace edgesim
