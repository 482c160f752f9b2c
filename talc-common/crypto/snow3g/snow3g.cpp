#include "talc-common/crypto/snow3g/snow3g.h"

#include <cstring>

namespace talc::snow3g {
namespace {

// ---- field arithmetic used to build the tables -----------------------------

// MULx(V, c): V shifted left by one within the octet, xor c when the top bit
// of V was set.
constexpr uint8_t mulX(uint8_t v, uint8_t c) { return static_cast<uint8_t>((v & 0x80) ? ((v << 1) ^ c) : (v << 1)); }

// MULxPOW(V, i, c): MULx applied i times.
constexpr uint8_t mulXPow(uint8_t v, unsigned i, uint8_t c) {
  for (unsigned k = 0; k < i; ++k) v = mulX(v, c);
  return v;
}

// Product in GF(2^8) with the reduction constant c (the low eight bits of the
// field polynomial).
constexpr uint8_t gfMul(uint8_t a, uint8_t b, uint8_t c) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = mulX(a, c);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, unsigned n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// The AES S-box: the inverse in GF(2^8) modulo x^8+x^4+x^3+x+1 followed by the
// AES affine map.
constexpr std::array<uint8_t, 256> makeSR() {
  std::array<uint8_t, 256> t{};
  for (unsigned x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    if (x != 0) {
      // x^254 = x^-1
      uint8_t r = 1;
      uint8_t b = static_cast<uint8_t>(x);
      unsigned e = 254;
      while (e != 0) {
        if (e & 1) r = gfMul(r, b, 0x1B);
        b = gfMul(b, b, 0x1B);
        e >>= 1;
      }
      inv = r;
    }
    t[x] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return t;
}

// SQ(x) = g49(x) xor 0x25, with the Dickson polynomial
// g49(x) = x + x^9 + x^13 + x^15 + x^33 + x^41 + x^45 + x^47 + x^49 over
// GF(2^8) modulo x^8+x^6+x^5+x^3+1.
constexpr std::array<uint8_t, 256> makeSQ() {
  std::array<uint8_t, 256> t{};
  for (unsigned x = 0; x < 256; ++x) {
    std::array<uint8_t, 50> pw{};
    pw[0] = 1;
    for (unsigned k = 1; k < 50; ++k) pw[k] = gfMul(pw[k - 1], static_cast<uint8_t>(x), 0x69);
    uint8_t g = pw[1] ^ pw[9] ^ pw[13] ^ pw[15] ^ pw[33] ^ pw[41] ^ pw[45] ^ pw[47] ^ pw[49];
    t[x] = static_cast<uint8_t>(g ^ 0x25);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kSR = makeSR();
constexpr std::array<uint8_t, 256> kSQ = makeSQ();

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | uint32_t(b3);
}

// MULalpha and DIValpha for every octet.
constexpr std::array<uint32_t, 256> makeAlpha(unsigned e0, unsigned e1, unsigned e2, unsigned e3) {
  std::array<uint32_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    auto v = static_cast<uint8_t>(c);
    t[c] = word(mulXPow(v, e0, 0xA9), mulXPow(v, e1, 0xA9), mulXPow(v, e2, 0xA9), mulXPow(v, e3, 0xA9));
  }
  return t;
}

constexpr std::array<uint32_t, 256> kMulAlpha = makeAlpha(23, 245, 48, 239);
constexpr std::array<uint32_t, 256> kDivAlpha = makeAlpha(16, 39, 6, 64);

// S1 and S2 as four tables each: table j gives the contribution of octet j of
// the input word (octet 0 most significant) to the whole output word.
//   r0 = m(a0) ^ a1 ^ a2 ^ m(a3) ^ a3
//   r1 = m(a0) ^ a0 ^ m(a1) ^ a2 ^ a3
//   r2 = a0 ^ m(a1) ^ a1 ^ m(a2) ^ a3
//   r3 = a0 ^ a1 ^ m(a2) ^ a2 ^ m(a3)
using STables = std::array<std::array<uint32_t, 256>, 4>;

constexpr STables makeS(const std::array<uint8_t, 256>& box, uint8_t c) {
  STables t{};
  for (unsigned x = 0; x < 256; ++x) {
    uint8_t a = box[x];
    uint8_t m = mulX(a, c);
    uint8_t ma = static_cast<uint8_t>(m ^ a);
    t[0][x] = word(m, ma, a, a);
    t[1][x] = word(a, m, ma, a);
    t[2][x] = word(a, a, m, ma);
    t[3][x] = word(ma, a, a, m);
  }
  return t;
}

constexpr STables kS1 = makeS(kSR, 0x1B);
constexpr STables kS2 = makeS(kSQ, 0x69);

inline uint32_t sBox(const STables& t, uint32_t w) {
  return t[0][w >> 24] ^ t[1][(w >> 16) & 0xFF] ^ t[2][(w >> 8) & 0xFF] ^ t[3][w & 0xFF];
}

// ---- generator ----------------------------------------------------------

inline uint32_t& lfsr(State& st, unsigned i) { return st.lfsrS[(st.head + i) & 15]; }

inline uint32_t clockFSM(State& st) {
  uint32_t f = (lfsr(st, 15) + st.fsmR1) ^ st.fsmR2;
  uint32_t r = st.fsmR2 + (st.fsmR3 ^ lfsr(st, 5));
  st.fsmR3 = sBox(kS2, st.fsmR2);
  st.fsmR2 = sBox(kS1, st.fsmR1);
  st.fsmR1 = r;
  return f;
}

inline uint32_t lfsrFeedback(State& st) {
  uint32_t s0 = lfsr(st, 0);
  uint32_t s11 = lfsr(st, 11);
  return (s0 << 8) ^ kMulAlpha[s0 >> 24] ^ lfsr(st, 2) ^ (s11 >> 8) ^ kDivAlpha[s11 & 0xFF];
}

// s0..s14 take s1..s15 and s15 takes v: in the ring the slot of the old s0
// becomes the new s15.
inline void shiftIn(State& st, uint32_t v) {
  st.lfsrS[st.head] = v;
  st.head = (st.head + 1) & 15;
}

inline void clockLFSRInitializationMode(State& st, uint32_t f) { shiftIn(st, lfsrFeedback(st) ^ f); }

inline void clockLFSRKeyStreamMode(State& st) { shiftIn(st, lfsrFeedback(st)); }

// The step that starts every keystream: one FSM clock whose output is dropped
// and one LFSR clock in keystream mode.
inline void keystreamStart(State& st) {
  (void)clockFSM(st);
  clockLFSRKeyStreamMode(st);
}

inline uint32_t keystreamWord(State& st) {
  uint32_t z = clockFSM(st) ^ lfsr(st, 0);
  clockLFSRKeyStreamMode(st);
  return z;
}

inline uint32_t load32(const uint8_t* p) { return word(p[0], p[1], p[2], p[3]); }

inline uint64_t load64(const uint8_t* p) { return (uint64_t(load32(p)) << 32) | load32(p + 4); }

// MUL64x(V): V shifted left by one within 64 bits, xor 0x1B when the top bit
// was set.
inline uint64_t mul64X(uint64_t v) { return (v & 0x8000000000000000ULL) ? ((v << 1) ^ 0x1B) : (v << 1); }

// Multiplication by a fixed P in GF(2^64), four bits of the other factor at a
// time: nib[k][n] is the product of P with the 4-bit polynomial n placed at
// bit 4k, so V * P is the xor of one entry for each nibble of V.
struct Mul64Table {
  std::array<std::array<uint64_t, 16>, 16> nib{};
  explicit Mul64Table(uint64_t p) {
    for (unsigned k = 0; k < 16; ++k) {
      auto& t = nib[k];
      t[0] = 0;
      for (unsigned b = 0; b < 4; ++b) {
        t[1u << b] = p;  // x^(4k+b) * P
        p = mul64X(p);
      }
      for (unsigned n = 3; n < 16; ++n) {
        if (n & (n - 1)) t[n] = t[n & (n - 1)] ^ t[n & (0u - n)];
      }
    }
  }
  uint64_t mul(uint64_t v) const {
    uint64_t r = 0;
    for (unsigned k = 0; k < 16; ++k) r ^= nib[k][(v >> (4 * k)) & 0xF];
    return r;
  }
};

}  // namespace

uint8_t SR(uint8_t x) { return kSR[x]; }
uint8_t SQ(uint8_t x) { return kSQ[x]; }
uint32_t s1(uint32_t w) { return sBox(kS1, w); }
uint32_t s2(uint32_t w) { return sBox(kS2, w); }
uint32_t mulAlpha(uint8_t c) { return kMulAlpha[c]; }
uint32_t divAlpha(uint8_t c) { return kDivAlpha[c]; }

// MUL64(V, P): the xor, over every set bit i of P, of MUL64xPOW(V, i).
uint64_t mul64(uint64_t v, uint64_t p) {
  uint64_t r = 0;
  for (unsigned i = 0; i < 64; ++i) {
    if ((p >> i) & 1) r ^= v;
    v = mul64X(v);
  }
  return r;
}

void Initialize(State& st, std::span<const uint8_t, 16> key, const std::array<uint32_t, 4>& iv) {
  const uint32_t k3 = load32(key.data());
  const uint32_t k2 = load32(key.data() + 4);
  const uint32_t k1 = load32(key.data() + 8);
  const uint32_t k0 = load32(key.data() + 12);
  const uint32_t one = 0xFFFFFFFFu;
  st.head = 0;
  auto& s = st.lfsrS;
  s[15] = k3 ^ iv[0];
  s[14] = k2;
  s[13] = k1;
  s[12] = k0 ^ iv[1];
  s[11] = k3 ^ one;
  s[10] = k2 ^ one ^ iv[2];
  s[9] = k1 ^ one ^ iv[3];
  s[8] = k0 ^ one;
  s[7] = k3;
  s[6] = k2;
  s[5] = k1;
  s[4] = k0;
  s[3] = k3 ^ one;
  s[2] = k2 ^ one;
  s[1] = k1 ^ one;
  s[0] = k0 ^ one;
  st.fsmR1 = st.fsmR2 = st.fsmR3 = 0;
  for (int i = 0; i < 32; ++i) {
    uint32_t f = clockFSM(st);
    clockLFSRInitializationMode(st, f);
  }
}

void GenerateKeystream(State& st, uint32_t* out, std::size_t n) {
  keystreamStart(st);
  for (std::size_t i = 0; i < n; ++i) out[i] = keystreamWord(st);
}

base::Status Encrypt(std::span<const uint8_t> key, uint32_t count, uint32_t bearer, uint32_t direction,
                     std::span<uint8_t> data, uint32_t length) {
  if (key.size() != 16) return base::Failf("snow3g: key of {} octets, want 16", key.size());
  const std::size_t nbytes = (static_cast<std::size_t>(length) + 7) / 8;
  if (data.size() < nbytes) {
    return base::Failf("snow3g: {} bits asked of a buffer of {} octets", length, data.size());
  }
  if (length == 0) return base::Ok();

  const uint32_t iv2 = ((bearer & 0x1F) << 27) | ((direction & 1) << 26);
  State st;
  Initialize(st, key.first<16>(), {iv2, count, iv2, count});
  keystreamStart(st);

  uint8_t* p = data.data();
  std::size_t i = 0;
  for (; i + 4 <= nbytes; i += 4) {
    uint32_t z = keystreamWord(st);
    p[i] ^= static_cast<uint8_t>(z >> 24);
    p[i + 1] ^= static_cast<uint8_t>(z >> 16);
    p[i + 2] ^= static_cast<uint8_t>(z >> 8);
    p[i + 3] ^= static_cast<uint8_t>(z);
  }
  if (i < nbytes) {
    uint32_t z = keystreamWord(st);
    for (unsigned j = 0; i < nbytes; ++i, ++j) p[i] ^= static_cast<uint8_t>(z >> (24 - 8 * j));
  }
  if (length % 8 != 0) p[nbytes - 1] &= static_cast<uint8_t>(0xFF << (8 - length % 8));
  return base::Ok();
}

base::Result<std::array<uint8_t, 4>> CalculateMac(std::span<const uint8_t> key, uint32_t count, uint32_t fresh,
                                                  uint32_t direction, std::span<const uint8_t> data, uint64_t length) {
  if (key.size() != 16) return base::Failf("snow3g: key of {} octets, want 16", key.size());
  if (length == 0) return base::Failf("snow3g: MAC over a message of 0 bits");
  // Compared in bits: rounding the length up to octets would wrap near 2^64.
  if (length > uint64_t(data.size()) * 8) {
    return base::Failf("snow3g: {} bits asked of a buffer of {} octets", length, data.size());
  }
  const uint32_t dir = direction & 1;
  State st;
  Initialize(st, key.first<16>(), {fresh ^ (dir << 15), count ^ (dir << 31), fresh, count});
  std::array<uint32_t, 5> z{};
  GenerateKeystream(st, z.data(), z.size());
  const uint64_t p = (uint64_t(z[0]) << 32) | z[1];
  const uint64_t q = (uint64_t(z[2]) << 32) | z[3];
  const Mul64Table byP(p);

  const uint64_t d = (length + 63) / 64 + 1;
  const uint8_t* msg = data.data();
  uint64_t eval = 0;
  for (uint64_t i = 0; i + 2 < d; ++i) eval = byP.mul(eval ^ load64(msg + 8 * i));

  // The last block: the remaining bits (64 when the length is a multiple of
  // 64), from the most significant end, padded with zero bits.
  const uint64_t rem = length - 64 * (d - 2);
  const uint8_t* tail = msg + 8 * (d - 2);
  uint64_t last = 0;
  for (uint64_t j = 0; j < (rem + 7) / 8; ++j) last |= uint64_t(tail[j]) << (56 - 8 * j);
  if (rem < 64) last &= ~uint64_t(0) << (64 - rem);
  eval = byP.mul(eval ^ last);

  eval = mul64(eval ^ length, q);
  const uint32_t mac = static_cast<uint32_t>(eval >> 32) ^ z[4];
  return std::array<uint8_t, 4>{static_cast<uint8_t>(mac >> 24), static_cast<uint8_t>(mac >> 16),
                                static_cast<uint8_t>(mac >> 8), static_cast<uint8_t>(mac)};
}

}  // namespace talc::snow3g
