#include "talc-common/crypto/kseaf.h"

#include "talc-common/kdf/kdf.h"

namespace talc::crypto {

std::vector<uint8_t> DeriveKseaf(std::span<const uint8_t> kausf, std::string_view servingNetworkName) {
  const std::vector<std::vector<uint8_t>> pieces = {
      std::vector<uint8_t>(servingNetworkName.begin(), servingNetworkName.end()),
      kdf::Length16(servingNetworkName.size()),
  };
  return kdf::GetValue(kausf, 0x6C, pieces);
}

}  // namespace talc::crypto
