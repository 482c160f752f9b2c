#include "talc-common/crypto/aes.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace talc::crypto {
namespace {

// Fetched once: an explicit fetch spares OpenSSL a provider look-up per call.
EVP_CIPHER* ecbCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return c;
}
EVP_CIPHER* cbcCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return c;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Blocks handed to the cipher per call: long messages go in pieces of this
// size, so the scratch space stays on the stack.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kChunk = 32 * kBlock;

void xorInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < n; ++i) dst[i] = a[i] ^ b[i];
}

// The contexts of the last key each thread used, one for ciphering and one for
// the MAC, keyed once: a session protects every PDU under the same two keys, so
// a new key schedule comes only with a new security context. Neither context
// is set up again per PDU (that costs OpenSSL more than the AES itself on a
// short message): the counter blocks go through a plain block cipher, and the
// MAC's chaining continues from where the last message left it (see AesCmac).
// A failed call forgets the key, so the next one starts afresh. The key
// copies and subkeys are wiped when replaced and when the thread ends.
struct CtrSlot {
  std::array<uint8_t, 16> key{};
  bool keyed = false;
  CipherCtx ecb;
  bool holds(std::span<const uint8_t> k) const { return keyed && std::equal(k.begin(), k.end(), key.begin()); }
  void forget() {
    OPENSSL_cleanse(key.data(), key.size());
    keyed = false;
  }
  ~CtrSlot() { forget(); }
};

struct CmacSlot {
  std::array<uint8_t, 16> key{};
  bool keyed = false;
  CipherCtx cbc;  // AES-128-CBC without padding; its chaining value is `chain`
  uint8_t chain[kBlock] = {};
  uint8_t k1[kBlock] = {}, k2[kBlock] = {};
  bool holds(std::span<const uint8_t> k) const { return keyed && std::equal(k.begin(), k.end(), key.begin()); }
  void forget() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(k1, sizeof k1);
    OPENSSL_cleanse(k2, sizeof k2);
    OPENSSL_cleanse(chain, sizeof chain);
    keyed = false;
  }
  ~CmacSlot() { forget(); }
};

thread_local CtrSlot ctrSlot;
thread_local CmacSlot cmacSlot;

bool keyCtr(CtrSlot& s, std::span<const uint8_t> key) {
  if (s.holds(key)) return true;
  s.forget();
  if (ecbCipher() == nullptr) return false;
  if (!s.ecb) s.ecb.reset(EVP_CIPHER_CTX_new());
  if (!s.ecb || EVP_EncryptInit_ex2(s.ecb.get(), ecbCipher(), key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(s.ecb.get(), 0) != 1) {
    return false;
  }
  std::copy(key.begin(), key.end(), s.key.begin());
  s.keyed = true;
  return true;
}

// Whole blocks through the CBC context; the chaining value follows the last
// block out.
bool cbcBlocks(CmacSlot& s, const uint8_t* in, std::size_t n, uint8_t* out) {
  int len = 0;
  if (EVP_EncryptUpdate(s.cbc.get(), out, &len, in, static_cast<int>(n)) != 1 || static_cast<std::size_t>(len) != n) {
    return false;
  }
  std::memcpy(s.chain, out + n - kBlock, kBlock);
  return true;
}

// One doubling in GF(2^128) of RFC 4493's subkey generation.
void dbl(const uint8_t in[kBlock], uint8_t out[kBlock]) {
  const uint8_t carry = in[0] >> 7;
  for (std::size_t i = 0; i + 1 < kBlock; ++i) out[i] = static_cast<uint8_t>(in[i] << 1 | in[i + 1] >> 7);
  out[kBlock - 1] = static_cast<uint8_t>(in[kBlock - 1] << 1) ^ (carry ? 0x87 : 0);
}

bool keyCmac(CmacSlot& s, std::span<const uint8_t> key) {
  if (s.holds(key)) return true;
  s.forget();
  if (cbcCipher() == nullptr) return false;
  if (!s.cbc) s.cbc.reset(EVP_CIPHER_CTX_new());
  static const uint8_t zero[kBlock] = {};
  if (!s.cbc || EVP_EncryptInit_ex2(s.cbc.get(), cbcCipher(), key.data(), zero, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(s.cbc.get(), 0) != 1) {
    return false;
  }
  // L = AES(key, 0): the chaining value is zero, so the block goes in as is.
  uint8_t l[kBlock];
  if (!cbcBlocks(s, zero, kBlock, l)) return false;
  dbl(l, s.k1);
  dbl(s.k1, s.k2);
  OPENSSL_cleanse(l, sizeof l);
  std::copy(key.begin(), key.end(), s.key.begin());
  s.keyed = true;
  return true;
}

}  // namespace

base::Status AesCtrInto(std::span<const uint8_t> key, const std::array<uint8_t, 16>& iv,
                        std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (key.size() != 16) return base::Failf("aes-ctr: key of {} octets, want 16", key.size());
  if (ecbCipher() == nullptr) return base::Failf("aes-ctr: cipher not available");
  if (out.size() != data.size()) return base::Failf("aes-ctr: output of {} octets for {}", out.size(), data.size());
  if (data.empty()) return base::Ok();
  auto& slot = ctrSlot;
  if (!keyCtr(slot, key)) {
    slot.forget();
    return base::Failf("aes-ctr: encryption failed");
  }
  // The keystream is the cipher of the counter blocks, made a piece at a time.
  std::array<uint8_t, 16> ctr = iv;
  alignas(16) uint8_t blocks[kChunk];
  alignas(16) uint8_t stream[kChunk];
  std::size_t used = 0;
  bool ok = true;
  for (std::size_t off = 0; off < data.size() && ok; off += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - off);
    const std::size_t nb = (n + kBlock - 1) / kBlock;
    for (std::size_t b = 0; b < nb; ++b) {
      std::memcpy(blocks + b * kBlock, ctr.data(), kBlock);
      for (int i = kBlock - 1; i >= 0 && ++ctr[i] == 0; --i) {
      }
    }
    int len = 0;
    used = std::max(used, nb * kBlock);
    ok = EVP_EncryptUpdate(slot.ecb.get(), stream, &len, blocks, static_cast<int>(nb * kBlock)) == 1 &&
         static_cast<std::size_t>(len) == nb * kBlock;
    if (ok) xorInto(out.data() + off, data.data() + off, stream, n);
  }
  OPENSSL_cleanse(stream, used);
  if (!ok) {
    slot.forget();
    return base::Failf("aes-ctr: encryption failed");
  }
  return base::Ok();
}

base::Result<std::vector<uint8_t>> AesCtr(std::span<const uint8_t> key, const std::array<uint8_t, 16>& iv,
                                          std::span<const uint8_t> data) {
  std::vector<uint8_t> out(data.size());
  if (auto ok = AesCtrInto(key, iv, data, out); !ok) return base::Fail(ok.error());
  return out;
}

// CBC-MAC over the message with RFC 4493's last-block rule, on a CBC context
// that is never set up again: the chaining value a message starts from is
// whatever the one before left (its tag), so the first block goes in XORed
// with it, which is the same as starting from a zero IV.
base::Result<std::array<uint8_t, 16>> AesCmac(std::span<const uint8_t> key,
                                              std::initializer_list<std::span<const uint8_t>> parts) {
  if (key.size() != 16) return base::Failf("aes-cmac: key of {} octets, want 16", key.size());
  auto& slot = cmacSlot;
  if (!keyCmac(slot, key)) {
    slot.forget();
    return base::Failf("aes-cmac: cannot set up the mac");
  }
  // The last block is held back until the message is known to end there.
  alignas(16) uint8_t buf[kChunk + kBlock];
  alignas(16) uint8_t out[kChunk + kBlock];
  std::size_t fill = 0;
  bool first = true;
  auto flush = [&](std::size_t n) {
    if (first) {
      xorInto(buf, buf, slot.chain, kBlock);
      first = false;
    }
    if (!cbcBlocks(slot, buf, n, out)) return false;
    std::memmove(buf, buf + n, fill - n);
    fill -= n;
    return true;
  };
  for (const auto& p : parts) {
    std::size_t at = 0;
    while (at < p.size()) {
      if (fill == sizeof buf && !flush(kChunk)) {
        slot.forget();
        return base::Failf("aes-cmac: update failed");
      }
      const std::size_t n = std::min(sizeof buf - fill, p.size() - at);
      std::memcpy(buf + fill, p.data() + at, n);
      fill += n;
      at += n;
    }
  }
  // A whole last block takes K1; a short or empty one is padded and takes K2.
  const uint8_t* sub = slot.k1;
  if (fill == 0 || fill % kBlock != 0) {
    const std::size_t padded = (fill / kBlock + 1) * kBlock;
    buf[fill] = 0x80;
    std::memset(buf + fill + 1, 0, padded - fill - 1);
    fill = padded;
    sub = slot.k2;
  }
  xorInto(buf + fill - kBlock, buf + fill - kBlock, sub, kBlock);
  if (!flush(fill)) {
    slot.forget();
    return base::Failf("aes-cmac: final failed");
  }
  std::array<uint8_t, 16> tag{};
  std::memcpy(tag.data(), slot.chain, kBlock);
  return tag;
}

}  // namespace talc::crypto
