#include "talc-common/kdf/kdf.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace talc::kdf {

std::vector<uint8_t> GetValue(std::span<const uint8_t> key, uint8_t fc, std::span<const std::vector<uint8_t>> pieces) {
  std::vector<uint8_t> s;
  std::size_t total = 1;
  for (const auto& p : pieces) total += p.size();
  s.reserve(total);
  s.push_back(fc);
  for (const auto& p : pieces) s.insert(s.end(), p.begin(), p.end());

  // OpenSSL wants a key pointer even for a key of no octets.
  static const unsigned char kNoKey[1] = {0};
  const unsigned char* k = key.empty() ? kNoKey : key.data();
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), s.data(), s.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    // HMAC-SHA-256 fails only when the library cannot allocate; there is no
    // result to give.
    std::abort();
  }
  return out;
}

std::vector<uint8_t> Length16(std::size_t n) {
  return {static_cast<uint8_t>((n >> 8) & 0xFF), static_cast<uint8_t>(n & 0xFF)};
}

}  // namespace talc::kdf
