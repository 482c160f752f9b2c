#include "talc-common/milenage/milenage.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <openssl/evp.h>

namespace talc::milenage {
namespace {

using Block = std::array<uint8_t, 16>;

// One AES block encryption under K (`encrypt`): an ECB context keyed once
// and used for every block of one computation.
class Cipher {
 public:
  static base::Result<Cipher> New(std::span<const uint8_t> k) {
    const EVP_CIPHER* alg = nullptr;
    switch (k.size()) {
      case 16: alg = EVP_aes_128_ecb(); break;
      case 24: alg = EVP_aes_192_ecb(); break;
      case 32: alg = EVP_aes_256_ecb(); break;
      default: return base::Failf("crypto/aes: invalid key size {}", k.size());
    }
    Cipher c;
    c.ctx_.reset(EVP_CIPHER_CTX_new());
    if (!c.ctx_ || EVP_EncryptInit_ex(c.ctx_.get(), alg, nullptr, k.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.ctx_.get(), 0) != 1) {
      return base::Failf("crypto/aes: cannot set up the cipher");
    }
    return c;
  }

  base::Result<Block> encrypt(const Block& in) const {
    Block out{};
    int len = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 || len != 16) {
      return base::Failf("crypto/aes: block encryption failed");
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

Block xorBlock(const Block& a, const Block& b) {
  Block r{};
  for (std::size_t i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
  return r;
}

// rot(x, r): the block turned towards the most significant end by r octets.
Block rot(const Block& x, std::size_t octets) {
  Block r{};
  for (std::size_t j = 0; j < 16; ++j) r[j] = x[(j + octets) % 16];
  return r;
}

base::Result<Block> checkOpc(std::span<const uint8_t> opc) {
  if (opc.size() < 16) return base::Failf("milenage: OPc of {} octets, want 16", opc.size());
  Block b{};
  std::copy_n(opc.begin(), 16, b.begin());
  return b;
}

// TEMP = E(RAND xor OPc); a short RAND counts its missing octets as zero.
base::Result<Block> calcTemp(const Cipher& c, std::span<const uint8_t> rand, const Block& opc) {
  if (rand.size() > 16) return base::Failf("milenage: RAND of {} octets, want 16", rand.size());
  Block in = opc;
  for (std::size_t i = 0; i < rand.size(); ++i) in[i] ^= rand[i];
  return c.encrypt(in);
}

// What every function starts from: OPc, the cipher keyed with K and TEMP.
struct Keyed {
  Cipher c;
  Block opc;
  Block temp;
};

base::Result<Keyed> keyed(std::span<const uint8_t> k, std::span<const uint8_t> opcIn, std::span<const uint8_t> rand) {
  auto opc = checkOpc(opcIn);
  if (!opc) return base::Fail(opc.error());
  auto c = Cipher::New(k);
  if (!c) return base::Fail(c.error());
  auto temp = calcTemp(*c, rand, *opc);
  if (!temp) return base::Fail(temp.error());
  return Keyed{std::move(*c), *opc, *temp};
}

// OUTn = E(rot(TEMP xor OPc, r) with the last octet xor c) xor OPc, for f2
// to f5.
base::Result<Block> outN(const Cipher& c, const Block& temp, const Block& opc, std::size_t rOctets, uint8_t cn) {
  Block in = rot(xorBlock(temp, opc), rOctets);
  in[15] ^= cn;
  auto e = c.encrypt(in);
  if (!e) return base::Fail(e.error());
  return xorBlock(*e, opc);
}

// OUT1 = E(TEMP xor rot(IN1 xor OPc, 64 bits)) xor OPc, IN1 = SQN||AMF||SQN||AMF.
base::Result<Block> f1base(std::span<const uint8_t> k, std::span<const uint8_t> opcIn, std::span<const uint8_t> rand,
                           std::span<const uint8_t> sqn, std::span<const uint8_t> amf) {
  if (sqn.size() + amf.size() < 8) {
    return base::Failf("milenage: SQN and AMF of {} octets together, want 8", sqn.size() + amf.size());
  }
  auto kd = keyed(k, opcIn, rand);
  if (!kd) return base::Fail(kd.error());

  std::array<uint8_t, 8> sqnAmf{};
  std::size_t n = 0;
  for (uint8_t b : sqn) {
    if (n == 8) break;
    sqnAmf[n++] = b;
  }
  for (uint8_t b : amf) {
    if (n == 8) break;
    sqnAmf[n++] = b;
  }
  Block in1{};
  for (std::size_t i = 0; i < 8; ++i) in1[i] = in1[i + 8] = sqnAmf[i];
  auto e = kd->c.encrypt(xorBlock(kd->temp, rot(xorBlock(in1, kd->opc), 8)));
  if (!e) return base::Fail(e.error());
  return xorBlock(*e, kd->opc);
}

}  // namespace

base::Result<std::vector<uint8_t>> F1(std::span<const uint8_t> k, std::span<const uint8_t> opc,
                                      std::span<const uint8_t> rand, std::span<const uint8_t> sqn,
                                      std::span<const uint8_t> amf) {
  auto out1 = f1base(k, opc, rand, sqn, amf);
  if (!out1) return base::Fail(out1.error());
  return std::vector<uint8_t>(out1->begin(), out1->begin() + 8);
}

base::Result<std::vector<uint8_t>> F1Star(std::span<const uint8_t> k, std::span<const uint8_t> opc,
                                          std::span<const uint8_t> rand, std::span<const uint8_t> sqn,
                                          std::span<const uint8_t> amf) {
  auto out1 = f1base(k, opc, rand, sqn, amf);
  if (!out1) return base::Fail(out1.error());
  return std::vector<uint8_t>(out1->begin() + 8, out1->end());
}

base::Result<std::vector<uint8_t>> F5Star(std::span<const uint8_t> k, std::span<const uint8_t> opcIn,
                                          std::span<const uint8_t> rand) {
  auto kd = keyed(k, opcIn, rand);
  if (!kd) return base::Fail(kd.error());
  auto out5 = outN(kd->c, kd->temp, kd->opc, 12, 8);
  if (!out5) return base::Fail(out5.error());
  return std::vector<uint8_t>(out5->begin(), out5->begin() + 6);
}

base::Result<std::vector<uint8_t>> F5(std::span<const uint8_t> k, std::span<const uint8_t> opcIn,
                                      std::span<const uint8_t> rand) {
  auto kd = keyed(k, opcIn, rand);
  if (!kd) return base::Fail(kd.error());
  auto out2 = outN(kd->c, kd->temp, kd->opc, 0, 1);
  if (!out2) return base::Fail(out2.error());
  return std::vector<uint8_t>(out2->begin(), out2->begin() + 6);
}

base::Result<F2345Result> F2345(std::span<const uint8_t> k, std::span<const uint8_t> opcIn,
                                std::span<const uint8_t> rand) {
  auto kd = keyed(k, opcIn, rand);
  if (!kd) return base::Fail(kd.error());
  auto out2 = outN(kd->c, kd->temp, kd->opc, 0, 1);
  if (!out2) return base::Fail(out2.error());
  auto out3 = outN(kd->c, kd->temp, kd->opc, 4, 2);
  if (!out3) return base::Fail(out3.error());
  auto out4 = outN(kd->c, kd->temp, kd->opc, 8, 4);
  if (!out4) return base::Fail(out4.error());
  F2345Result r;
  r.RES.assign(out2->begin() + 8, out2->end());
  r.CK.assign(out3->begin(), out3->end());
  r.IK.assign(out4->begin(), out4->end());
  r.AK.assign(out2->begin(), out2->begin() + 6);
  return r;
}

}  // namespace talc::milenage
