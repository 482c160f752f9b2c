// The NAS security context of a UE session: the algorithm pair, the key
// hierarchy below KAMF (kept as lower-case hexadecimal text) and the NAS
// COUNTs of both directions; and the key derivations of the UE side.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace app {

// The errors of protection ("Ciphering Failed") and of a downlink check
// ("Integrity Failed"); callers match them with Is().
extern const base::Error ErrIntegrityFailed;
extern const base::Error ErrCipheringFailed;

// The serving network name both authentication methods derive with.
inline constexpr const char* kServingNetworkName = "5g.mcc450.mnc060.3gppnetwork.org";

struct SecurityAlgos {
  uint8_t IntAlgo = 0;
  uint8_t EncAlgo = 0;
};

struct NasCount {
  uint16_t Overflow = 0;
  uint8_t SQN = 0;
  // 0x00 ‖ Overflow ‖ SQN.
  uint32_t Value() const { return (static_cast<uint32_t>(Overflow) << 8) | SQN; }
};

struct SecCtxt {
  SecurityAlgos SecAlgos;
  bool SecCtxtCreated = false;
  std::string Kamf;
  std::string Kn3iwf;
  std::string KnasInt;
  std::string KnasEnc;
  NasCount ULNasCount;
  NasCount DLNasCount;
  // A downlink PDU has been accepted at DLNasCount: a later one must come
  // with a greater COUNT.
  bool DLCountAccepted = false;

  // After each successful protection: SQN + 1, wrapping into Overflow.
  void incrementULCount();
  // The downlink COUNT a received sequence number stands for.
  NasCount candidateDLCount(uint8_t sequenceNumber) const;
  // Stores the COUNT of a received sequence number (a smaller number than
  // the stored one moves Overflow on).
  void validateAndSetDLCount(uint8_t sequenceNumber);
  // KNASenc and KNASint from Kamf for the current pair.
  void deriveAlgKey();
  // KN3IWF from Kamf and the uplink COUNT.
  void deriveAnKey();
  // Protects a plain uplink PDU: unchanged while no context exists or with
  // 5G-IA0; else header type 4/3 for a Security Mode Complete, 2/1 for the
  // rest (ciphered or not). The uplink COUNT moves only after a good
  // protection.
  base::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> nasPdu);
  // Checks and deciphers a downlink PDU with the COUNT its sequence number
  // stands for; that COUNT is stored only when the PDU is good, and a COUNT
  // not above the last accepted one is refused (replay). A plain PDU passes
  // unchanged; a protected one under 7 octets is "Integrity Failed".
  base::Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> nasPdu);
  // Unprotect under a candidate pair whose NAS keys are derived from Kamf
  // into a scratch copy; pair, keys and COUNT are committed only on success.
  base::Result<std::vector<uint8_t>> UnprotectWithPair(std::span<const uint8_t> nasPdu, SecurityAlgos pair);
  // "{IntAlgo:2 EncAlgo:2 Created:true UL:{0 1} DL:{0 0}}": never a key.
  std::string String() const;
};

inline std::shared_ptr<SecCtxt> NewSecCtxt() { return std::make_shared<SecCtxt>(); }

using KeyBytes = std::vector<uint8_t>;

// KAUSF := KDF(CK ‖ IK, 0x6A, SNN, L, SQN⊕AK (AUTN octets 1-6), 0x0006).
KeyBytes deriveKausf(std::span<const uint8_t> autn, std::span<const uint8_t> ck, const std::string& srvNwName,
                     std::span<const uint8_t> ik);
// The whole output of KDF(CK ‖ IK, 0x6B, SNN, L, RAND, 0x0010, RES, L); RES*
// is its last 16 octets.
KeyBytes deriveResStar(std::span<const uint8_t> ckik, const std::string& srvNwName, std::span<const uint8_t> rand,
                       std::span<const uint8_t> res);
// KSEAF := KDF(KAUSF, 0x6C, SNN, L).
KeyBytes deriveKseaf(std::span<const uint8_t> kAusf, const std::string& srvNwName);
// KAMF := KDF(KSEAF, 0x6D, SUPI value (after "nai-"), L, ABBA 0x0000, 0x0002).
KeyBytes deriveKamf(std::span<const uint8_t> kSeaf, const std::string& supi);
// The SUPI's value without its type prefix: "nai-u-x@r" gives "u-x@r"; a
// text without "-" is taken whole.
std::string SupiValue(const std::string& supi);

}  // namespace app
