// MILENAGE (TS 35.206) with the operator variant already applied (OPc):
// f1 (MAC-A), f1* (MAC-S), f2 (RES), f3 (CK), f4 (IK), f5 (AK) and f5* (AK
// for resynchronisation). The block cipher is AES
// under K; rotations and constants are the defaults of TS 35.206
// (r1 = 64, r2 = 0, r3 = 32, r4 = 64, r5 = 96 bits; c1 = 0, c2 = 1, c3 = 2,
// c4 = 4, c5 = 8).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/base/error.h"

namespace talc::milenage {

// MAC-A: the first 8 octets of OUT1.
base::Result<std::vector<uint8_t>> F1(std::span<const uint8_t> k, std::span<const uint8_t> opc,
                                      std::span<const uint8_t> rand, std::span<const uint8_t> sqn,
                                      std::span<const uint8_t> amf);

// MAC-S (resynchronisation): the last 8 octets of OUT1, over the same input as F1.
base::Result<std::vector<uint8_t>> F1Star(std::span<const uint8_t> k, std::span<const uint8_t> opc,
                                          std::span<const uint8_t> rand, std::span<const uint8_t> sqn,
                                          std::span<const uint8_t> amf);

// AK: the first 6 octets of OUT2.
base::Result<std::vector<uint8_t>> F5(std::span<const uint8_t> k, std::span<const uint8_t> opc,
                                      std::span<const uint8_t> rand);

// AK for resynchronisation (the key that hides SQN in AUTS): the first 6
// octets of OUT5 (r5 = 96 bits, c5 = 8).
base::Result<std::vector<uint8_t>> F5Star(std::span<const uint8_t> k, std::span<const uint8_t> opc,
                                          std::span<const uint8_t> rand);

struct F2345Result {
  std::vector<uint8_t> RES;  // OUT2 octets 8..15
  std::vector<uint8_t> CK;   // OUT3
  std::vector<uint8_t> IK;   // OUT4
  std::vector<uint8_t> AK;   // OUT2 octets 0..5
};

// RES, CK, IK and AK from one TEMP.
base::Result<F2345Result> F2345(std::span<const uint8_t> k, std::span<const uint8_t> opc,
                                std::span<const uint8_t> rand);

}  // namespace talc::milenage
