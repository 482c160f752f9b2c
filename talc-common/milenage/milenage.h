// MILENAGE (TS 35.206) with the operator variant already applied (OPc):
// f1 (MAC-A), f2 (RES), f3 (CK), f4 (IK) and f5 (AK). The block cipher is AES
// under K; rotations and constants are the defaults of TS 35.206
// (r1 = 64, r2 = 0, r3 = 32, r4 = 64 bits; c1 = 0, c2 = 1, c3 = 2, c4 = 4).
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

// AK: the first 6 octets of OUT2.
base::Result<std::vector<uint8_t>> F5(std::span<const uint8_t> k, std::span<const uint8_t> opc,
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
