// AES-128 in counter mode and AES-CMAC (RFC 4493) through OpenSSL 3, the
// primitives of 128-NEA2 and 128-NIA2.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/base/error.h"

namespace talc::crypto {

// AES-128-CTR from the 16-octet initial counter block (the whole block counts
// up, big-endian); a new buffer of the input's length.
base::Result<std::vector<uint8_t>> AesCtr(std::span<const uint8_t> key, const std::array<uint8_t, 16>& iv,
                                          std::span<const uint8_t> data);

// The same into `out`, which must be as long as `data` and may be the same
// memory.
base::Status AesCtrInto(std::span<const uint8_t> key, const std::array<uint8_t, 16>& iv,
                        std::span<const uint8_t> data, std::span<uint8_t> out);

// The 16-octet AES-CMAC tag under a 16-octet key over the concatenation of
// the parts.
base::Result<std::array<uint8_t, 16>> AesCmac(std::span<const uint8_t> key,
                                              std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace talc::crypto
