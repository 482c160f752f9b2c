#include <gtest/gtest.h>

#include "common/utils/logger/log.h"
#include "parsers/nas/ie_defs.h"
#include "parsers/nas/testing/test_util.h"
#include "talmw/talerrors/talerrors.h"

namespace nas {
namespace {

using testing::EncodeWith;
using testing::H;
using testing::Hex;

std::string Enc(MobileID id, IEI iei = 0) {
  auto r = EncodeWith([&](std::span<uint8_t> b) { return id.Encode(b, iei); });
  return r ? Hex(*r) : "error:" + r.error().Text();
}

MobileID Dec(std::string_view hex, size_t* used = nullptr) {
  MobileID id;
  auto r = id.Decode(H(hex));
  EXPECT_TRUE(r) << hex;
  if (used != nullptr && r) *used = *r;
  return id;
}

// The value octets follow TS 24.501 9.11.3.4.
TEST(NasMobileId, EncodeVectors) {
  struct Case {
    MobileID id;
    IEI iei;
    const char* want;
  } cases[] = {
      // IMSI SUCI, null scheme, two-digit MNC
      {{1, "suci-0-208-93-0000-0-0-0000000001"}, 0, "000d0102f839000000000000000010"},
      // three-digit MNC: MNC digit 3 in octet 2, digits 2 and 1 in octet 3
      {{1, "suci-0-208-123-0000-0-0-0000000001"}, 0, "000d01023821000000000000000010"},
      // short routing indicator: unused digits 1111 after the used ones; scheme in the low
      // half-octet; key identifier binary; MSIN of odd length ends with a 1111 filler
      {{1, "suci-0-208-93-12-0-10-12345"},
       0,
       "000b0102f839"
       "21ff"
       "00"
       "0a"
       "2143f5"},
      // a protection scheme other than null carries its scheme output as octets
      {{1, "suci-0-001-01-0-1-7-a1b2c3"},
       0,
       "000b01"
       "00f110"
       "f0ff"
       "01"
       "07"
       "a1b2c3"},
      // raw form: the value octets as given, low nibble first
      {{1, "0102"}, 0, "0003011020"},
      // NAI SUCI
      {{1, "suci-1-realm-0-0-0-user"},
       0,
       "002311"
       "74797065312e726964302e7363686964302e75736572696475736572407265616c6d"},
      // NAI SUCI of the NULL scheme whose realm and user name hold "-": the
      // texts on either side of the first "-0-0-0-"
      {{1, "suci-1-corp.example-1.net-0-0-0-first.last-2"},
       0,
       "003811"
       "74797065312e726964302e7363686964302e75736572696466697273742e6c6173742d3240636f72702e6578616d706c652d312e6e657"
       "4"},
      // ... and with an empty realm and user name
      {{1, "suci-1--0-0-0-"},
       0,
       "001a11"
       "74797065312e726964302e7363686964302e75736572696440"},
      // 5G-GUTI: text octets low nibble first
      {{2, "208f93acef00eddaebfe"},
       0x77,
       "77000bf2"
       "02f839cafe00deadbeef"},
      // IMEI (15 digits, odd: bit 4 set) and IMEISV (16 digits, even)
      {{3, "490154203237518"},
       0,
       "00084b"
       "09512430325781"},
      {{5, "4901542032375181"},
       0,
       "000945"
       "09512430325781f1"},
      {{4, ""}, 0, "0001f4"},
      {{0, ""}, 0, "000100"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.id, c.iei), c.want) << c.id.ID;
}

TEST(NasMobileId, BadSuciTextsFail) {
  auto out = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(out);
  EXPECT_EQ(Enc({1, "suci-0-208-93-0000-0-0"}), "error:Message Encode failed");
  EXPECT_EQ(Enc({1, "suci-1-realm-0-0-0"}), "error:Message Encode failed");
  EXPECT_EQ(Enc({1, "suci-0-208-93-12345-0-0-1"}), "error:Message Encode failed");
  EXPECT_EQ(Enc({1, "suci-0-2x8-93-0-0-0-1"}), "error:Message Encode failed");
  EXPECT_EQ(Enc({3, ""}), "error:Message Encode failed");
  EXPECT_EQ(Enc({3, "12a4"}), "error:Message Encode failed");
  logger::SetOutput(old);
  auto lines = out->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Imsi based suci is not in correct formart:suci-0-208-93-0000-0-0 "), std::string::npos);
  EXPECT_NE(lines[1].find("Nai based suci is not in correct formart:suci-1-realm-0-0-0 "), std::string::npos);
}

// The encoder's debug lines: the IMEI split and the value built, octets as a
// decimal list.
TEST(NasMobileId, EncoderDebugLines) {
  auto out = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(out);
  const auto level = logger::GetLevel();
  logger::SetLevel(logger::DebugLevel);
  Enc({1, "suci-0-208-93-0000-0-0-0000000001"});
  Enc({3, "490154203237518"});
  logger::SetLevel(level);
  logger::SetOutput(old);
  std::string all;
  for (const auto& l : out->Lines()) all += l + "\n";
  for (const char* want : {"Modified ID:[2 248 57 0 0 0 0 0 0 0 0 16] len : 12 ID: suci-0-208-93-0000-0-0-0000000001",
                           "Original IMEI:490154203237518", "Modified IMEI:90154203237518 and FirstDigit:4",
                           "Modified ID:[9 81 36 48 50 87 129] len : 7 ID: 490154203237518"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
}

TEST(NasMobileId, DecodeVectors) {
  size_t used = 0;
  EXPECT_EQ(Dec("000d0102f839000000000000000010", &used), (MobileID{1, "suci-0-208-93-0000-0-0-0000000001"}));
  EXPECT_EQ(used, 15u);
  EXPECT_EQ(Dec("000d01023821000000000000000010").ID, "suci-0-208-123-0000-0-0-0000000001");
  // Older layout: routing indicator padded in front, scheme in the high half-octet,
  // key identifier and scheme output as digit text with the nibbles of each octet
  // swapped; it reads back as the text it was written from.
  EXPECT_EQ(Dec("000b0102f839ff211000"
                "2143f5")
                .ID,
            "suci-0-208-93-12-1-0-12345");
  EXPECT_EQ(Dec("000b0102f839ff211001"
                "2143f5")
                .ID,
            "suci-0-208-93-12-1-10-12345");
  EXPECT_EQ(Dec("000c0102f8396f871070"
                "1a2b3c4d")
                .ID,
            "suci-0-208-93-678-1-7-a1b2c3d4");
  EXPECT_EQ(Dec("000b0102f839"
                "21ff"
                "00"
                "0a"
                "2143f5")
                .ID,
            "suci-0-208-93-12-0-10-12345");
  // Value shorter than the SUCI's fixed part: no text.
  EXPECT_EQ(Dec("0003011020"), (MobileID{1, ""}));
  // GUTI: the two-digit MNC filler comes back as "f" and F nibbles of the TMSI survive.
  EXPECT_EQ(Dec("000bf2"
                "02f839cafe00deadbeef",
                &used)
                .ID,
            "208f93acef00eddaebfe");
  EXPECT_EQ(used, 13u);
  EXPECT_EQ(Dec("00084b09512430325781").ID, "490154203237518");
  EXPECT_EQ(Dec("00094509512430325781f1").ID, "4901542032375181");
  // An encoder that never set the odd/even bit still decodes without an extra digit.
  EXPECT_EQ(Dec("00094309512430325781f1").ID, "4901542032375181");
  EXPECT_EQ(Dec("0001f4"), (MobileID{4, ""}));
}

TEST(NasMobileId, TruncatedInputFails) {
  for (const char* hex : {"", "00", "0000", "0005f200", "000d0102f839"}) {
    MobileID id;
    EXPECT_EQ(id.Decode(H(hex)).error(), talerrors::ErrTooShortToParse) << hex;
  }
}

TEST(NasMobileId, RoundTrips) {
  const MobileID ids[] = {
      {1, "suci-0-208-93-0000-0-0-0000000001"},
      {1, "suci-0-310-123-1-0-0-123456789"},
      {1, "suci-0-208-93-678-0-255-0000000001"},
      {1, "suci-0-001-01-0-2-3-00ff10"},
      {1, "suci-1-realm.example-678-0-0-user17"},
      {1, "suci-1-corp.example-1.net-0-0-0-first.last-2"},
      {2, "208f93acef00eddaebfe"},
      {3, "490154203237518"},
      {5, "4901542032375181"},
      {4, ""},
  };
  for (const auto& id : ids) {
    auto enc = EncodeWith([&](std::span<uint8_t> b) { return id.Encode(b, 0); });
    ASSERT_TRUE(enc) << id.ID;
    MobileID back;
    auto n = back.Decode(*enc);
    ASSERT_TRUE(n) << id.ID;
    EXPECT_EQ(*n, enc->size());
    EXPECT_EQ(back, id) << Hex(*enc);
  }
  // The NAI form does not carry the key identifier: it comes back as 0.
  auto enc = EncodeWith([](std::span<uint8_t> b) { return MobileID{1, "suci-1-r-0-0-5-u"}.Encode(b, 0); });
  ASSERT_TRUE(enc);
  MobileID back;
  ASSERT_TRUE(back.Decode(*enc));
  EXPECT_EQ(back.ID, "suci-1-r-0-0-0-u");
}

}  // namespace
}  // namespace nas
