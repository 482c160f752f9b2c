#include "talc-common/crypto/snow3g/snow3g.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/gofmt.h"
#include "talc-common/crypto/testing/test_vectors.h"

namespace talc::snow3g {
namespace {

std::vector<uint8_t> H(std::string_view hex) {
  auto v = base::Unhex(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v.value_or(std::vector<uint8_t>{});
}

std::string Hex(std::span<const uint8_t> b) { return base::Hex(b.data(), b.size()); }

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Snow3gTest, SBoxes) {
  // A few entries of the AES S-box, and SQ at 0 and 1 (g49(0) = 0, g49(1) = 1).
  EXPECT_EQ(SR(0x00), 0x63);
  EXPECT_EQ(SR(0x01), 0x7C);
  EXPECT_EQ(SR(0x53), 0xED);
  EXPECT_EQ(SR(0xFF), 0x16);
  EXPECT_EQ(SQ(0x00), 0x25);
  EXPECT_EQ(SQ(0x01), 0x24);
  std::set<int> r, q;
  for (int x = 0; x < 256; ++x) {
    r.insert(SR(static_cast<uint8_t>(x)));
    q.insert(SQ(static_cast<uint8_t>(x)));
  }
  EXPECT_EQ(r.size(), 256u) << "SR is a permutation";
  EXPECT_EQ(q.size(), 256u) << "SQ is a permutation";
}

TEST(Snow3gTest, Mul64) {
  const uint64_t p = 0x8123456789ABCDEFULL;
  EXPECT_EQ(mul64(p, 1), p);
  EXPECT_EQ(mul64(p, 2), (p << 1) ^ 0x1B) << "x * P reduces by 0x1B";
  EXPECT_EQ(mul64(p, 0x0F0F0F0F12345678ULL), mul64(0x0F0F0F0F12345678ULL, p));
  EXPECT_EQ(mul64(p, 0), 0u);
}

// f8 of every published UEA2 set and of the 128-EEA1 sets (bearer and
// direction as given), both ways.
TEST(Snow3gTest, F8PublishedSets) {
  std::vector<testdata::CipherSet> sets(std::begin(testdata::kUEA2), std::end(testdata::kUEA2));
  sets.insert(sets.end(), std::begin(testdata::kEEA1), std::end(testdata::kEEA1));
  for (const auto& s : sets) {
    SCOPED_TRACE(s.name);
    auto key = H(s.key);
    auto buf = H(s.plain);
    ASSERT_TRUE(Encrypt(key, s.count, s.bearer, s.direction, buf, s.length));
    EXPECT_EQ(Hex(buf), Lower(s.cipher));
    ASSERT_TRUE(Encrypt(key, s.count, s.bearer, s.direction, buf, s.length));
    // Deciphering gives the plain text back, with the unused low bits of the
    // last octet zero.
    auto plain = H(s.plain);
    if (s.length % 8) plain.back() &= static_cast<uint8_t>(0xFF << (8 - s.length % 8));
    EXPECT_EQ(Hex(buf), Hex(plain));
  }
}

// f9 of the published UIA2 sets, and of the 128-EIA1 sets with FRESH formed
// from the bearer (BEARER in the five most significant bits).
TEST(Snow3gTest, F9PublishedSets) {
  for (const auto& s : testdata::kUIA2) {
    SCOPED_TRACE(s.name);
    auto mac = CalculateMac(H(s.key), s.count, s.fresh, s.direction, H(s.message), s.length);
    ASSERT_TRUE(mac) << mac.error().Text();
    EXPECT_EQ(Hex(*mac), Lower(s.mac));
  }
  for (const auto& s : testdata::kEIA1) {
    SCOPED_TRACE(s.name);
    auto mac = CalculateMac(H(s.key), s.count, s.fresh << 27, s.direction, H(s.message), s.length);
    ASSERT_TRUE(mac) << mac.error().Text();
    EXPECT_EQ(Hex(*mac), Lower(s.mac));
  }
}

TEST(Snow3gTest, F8TouchesOnlyTheBitsAsked) {
  const auto key = H(testdata::kUEA2[0].key);
  // Length 0: nothing changes.
  std::vector<uint8_t> buf(8, 0xA5);
  ASSERT_TRUE(Encrypt(key, 1, 2, 1, buf, 0));
  EXPECT_EQ(buf, std::vector<uint8_t>(8, 0xA5));

  // 20 bits of a 16-octet buffer: octets 3 and on stay as they were, although
  // the keystream word covers octet 3; the low four bits of octet 2 are zero.
  std::vector<uint8_t> full(16, 0xFF);
  ASSERT_TRUE(Encrypt(key, 1, 2, 1, full, 128));
  std::vector<uint8_t> part(16, 0xFF);
  ASSERT_TRUE(Encrypt(key, 1, 2, 1, part, 20));
  EXPECT_EQ(part[0], full[0]);
  EXPECT_EQ(part[1], full[1]);
  EXPECT_EQ(part[2], full[2] & 0xF0);
  for (std::size_t i = 3; i < part.size(); ++i) EXPECT_EQ(part[i], 0xFF) << i;

  // Only the low five bits of the bearer and the low bit of the direction count.
  std::vector<uint8_t> a(16, 0), b(16, 0);
  ASSERT_TRUE(Encrypt(key, 7, 0x03, 1, a, 128));
  ASSERT_TRUE(Encrypt(key, 7, 0xE3, 3, b, 128));
  EXPECT_EQ(a, b);
}

TEST(Snow3gTest, F9LastBlockBits) {
  const auto& s = testdata::kEIA1[3];  // 768 bits: a multiple of 64
  const auto key = H(s.key);
  auto msg = H(s.message);
  auto base = CalculateMac(key, s.count, s.fresh << 27, s.direction, msg, s.length);
  ASSERT_TRUE(base);
  // The last block is a full 64-bit block: its last bit counts.
  msg.back() ^= 0x01;
  auto flipped = CalculateMac(key, s.count, s.fresh << 27, s.direction, msg, s.length);
  ASSERT_TRUE(flipped);
  EXPECT_NE(*flipped, *base);
  // Octets past the length never count.
  msg.back() ^= 0x01;
  msg.push_back(0x77);
  auto longer = CalculateMac(key, s.count, s.fresh << 27, s.direction, msg, s.length);
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, *base);

  // A 1-bit message is the top bit of the first octet.
  std::vector<uint8_t> one{0x80}, oneLow{0xFF}, zero{0x7F};
  auto m1 = CalculateMac(key, 1, 2, 0, one, 1);
  auto m2 = CalculateMac(key, 1, 2, 0, oneLow, 1);
  auto m0 = CalculateMac(key, 1, 2, 0, zero, 1);
  ASSERT_TRUE(m1 && m2 && m0);
  EXPECT_EQ(*m1, *m2);
  EXPECT_NE(*m1, *m0);
}

TEST(Snow3gTest, Refusals) {
  const std::vector<uint8_t> key(16, 1), shortKey(15, 1);
  std::vector<uint8_t> buf(4, 0);
  struct Case {
    const char* what;
    bool ok;
  } cases[] = {
      {"f8 short key", bool(Encrypt(shortKey, 0, 0, 0, buf, 8))},
      {"f8 buffer shorter than the length", bool(Encrypt(key, 0, 0, 0, buf, 33))},
      {"f9 short key", bool(CalculateMac(shortKey, 0, 0, 0, buf, 8))},
      {"f9 zero length", bool(CalculateMac(key, 0, 0, 0, buf, 0))},
      {"f9 buffer shorter than the length", bool(CalculateMac(key, 0, 0, 0, buf, 33))},
      {"f9 length near 2^64", bool(CalculateMac(key, 0, 0, 0, buf, UINT64_MAX))},
      {"f9 length near 2^64, 64 bits short", bool(CalculateMac(key, 0, 0, 0, buf, UINT64_MAX - 63))},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.what;
  EXPECT_EQ(buf, std::vector<uint8_t>(4, 0)) << "a refused call changes nothing";
  EXPECT_TRUE(Encrypt(key, 0, 0, 0, buf, 32));
}

}  // namespace
}  // namespace talc::snow3g
