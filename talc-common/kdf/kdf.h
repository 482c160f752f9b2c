// The generic key derivation function of TS 33.220 annex B.2, which
// TS 33.501 annex A uses for every 5G key: HMAC-SHA-256 under the key over
// FC followed by P0, L0, P1, L1 and so on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talc::kdf {

// `pieces` are laid out by the caller in order (P0, L0, P1, L1, ...; each L
// a two-octet big-endian length). Returns the 32 octets of HMAC-SHA-256. An
// empty key or an empty list is accepted.
std::vector<uint8_t> GetValue(std::span<const uint8_t> key, uint8_t fc, std::span<const std::vector<uint8_t>> pieces);

// The two-octet big-endian length of a piece (its L).
std::vector<uint8_t> Length16(std::size_t n);

}  // namespace talc::kdf
