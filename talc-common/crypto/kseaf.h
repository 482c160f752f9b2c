// KSEAF from KAUSF (TS 33.501 annex A.6).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace talc::crypto {

// GetValue(KAUSF, 0x6C, [serving network name, its length as two octets]).
std::vector<uint8_t> DeriveKseaf(std::span<const uint8_t> kausf, std::string_view servingNetworkName);

}  // namespace talc::crypto
