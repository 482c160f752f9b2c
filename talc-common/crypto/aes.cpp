#include "talc-common/crypto/aes.h"

#include <algorithm>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace talc::crypto {
namespace {

// Fetched once: an explicit fetch spares OpenSSL a provider look-up per call.
EVP_CIPHER* ctrCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  return c;
}

// A CMAC context with its cipher already chosen; each computation works on a
// copy of it, so no call looks the cipher up again.
EVP_MAC_CTX* cmacTemplate() {
  static EVP_MAC_CTX* t = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    if (mac == nullptr) return static_cast<EVP_MAC_CTX*>(nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char cipherName[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
        OSSL_PARAM_construct_end(),
    };
    // Only a keyed CMAC context can be copied: key the template once with a
    // key of zeros; every computation sets its own key on its copy.
    static const unsigned char zeroKey[16] = {};
    if (ctx != nullptr && EVP_MAC_init(ctx, zeroKey, sizeof zeroKey, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return t;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// The contexts of the last key each thread used, one for ciphering and one for
// the MAC: a key's schedule is made once, and each PDU then only sets its
// counter block or restarts the MAC. A session protects every PDU under the
// same two keys, so a new key (and a new schedule) comes only with a new
// security context. The key copies are wiped when the thread ends.
template <class Ctx, class Free>
struct KeySlot {
  std::array<uint8_t, 16> key{};
  bool keyed = false;
  std::unique_ptr<Ctx, Free> ctx;
  bool holds(std::span<const uint8_t> k) const { return keyed && std::equal(k.begin(), k.end(), key.begin()); }
  void remember(std::span<const uint8_t> k) {
    std::copy(k.begin(), k.end(), key.begin());
    keyed = true;
  }
  void forget() {
    OPENSSL_cleanse(key.data(), key.size());
    keyed = false;
  }
  ~KeySlot() { OPENSSL_cleanse(key.data(), key.size()); }
};

thread_local KeySlot<EVP_CIPHER_CTX, CipherCtxFree> ctrSlot;
thread_local KeySlot<EVP_MAC_CTX, MacCtxFree> cmacSlot;

}  // namespace

base::Result<std::vector<uint8_t>> AesCtr(std::span<const uint8_t> key, const std::array<uint8_t, 16>& iv,
                                          std::span<const uint8_t> data) {
  if (key.size() != 16) return base::Failf("aes-ctr: key of {} octets, want 16", key.size());
  if (ctrCipher() == nullptr) return base::Failf("aes-ctr: cipher not available");
  std::vector<uint8_t> out(data.size());
  if (data.empty()) return out;
  auto& slot = ctrSlot;
  if (!slot.ctx) slot.ctx.reset(EVP_CIPHER_CTX_new());
  if (!slot.ctx) return base::Failf("aes-ctr: encryption failed");
  // Same key: only the counter block is set again (the schedule stays).
  const bool same = slot.holds(key);
  int ok = same ? EVP_EncryptInit_ex2(slot.ctx.get(), nullptr, nullptr, iv.data(), nullptr)
                : EVP_EncryptInit_ex2(slot.ctx.get(), ctrCipher(), key.data(), iv.data(), nullptr);
  int len = 0;
  if (ok != 1 ||
      EVP_EncryptUpdate(slot.ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(len) != data.size()) {
    slot.forget();
    return base::Failf("aes-ctr: encryption failed");
  }
  if (!same) slot.remember(key);
  return out;
}

base::Result<std::array<uint8_t, 16>> AesCmac(std::span<const uint8_t> key,
                                              std::initializer_list<std::span<const uint8_t>> parts) {
  if (key.size() != 16) return base::Failf("aes-cmac: key of {} octets, want 16", key.size());
  if (cmacTemplate() == nullptr) return base::Failf("aes-cmac: mac not available");
  auto& slot = cmacSlot;
  if (!slot.ctx) slot.ctx.reset(EVP_MAC_CTX_dup(cmacTemplate()));
  if (!slot.ctx) return base::Failf("aes-cmac: cannot set up the mac");
  // Same key: the MAC restarts on the key it holds (no new subkeys).
  const bool same = slot.holds(key);
  if (EVP_MAC_init(slot.ctx.get(), same ? nullptr : key.data(), same ? 0 : key.size(), nullptr) != 1) {
    slot.forget();
    return base::Failf("aes-cmac: cannot set up the mac");
  }
  if (!same) slot.remember(key);
  for (const auto& p : parts) {
    if (!p.empty() && EVP_MAC_update(slot.ctx.get(), p.data(), p.size()) != 1) {
      slot.forget();
      return base::Failf("aes-cmac: update failed");
    }
  }
  std::array<uint8_t, 16> tag{};
  std::size_t len = 0;
  if (EVP_MAC_final(slot.ctx.get(), tag.data(), &len, tag.size()) != 1 || len != tag.size()) {
    slot.forget();
    return base::Failf("aes-cmac: final failed");
  }
  return tag;
}

}  // namespace talc::crypto
