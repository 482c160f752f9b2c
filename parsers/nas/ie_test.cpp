#include "parsers/nas/ie_defs.h"

#include <gtest/gtest.h>

#include <functional>

#include "parsers/nas/testing/test_util.h"
#include "talmw/talerrors/talerrors.h"

namespace nas {
namespace {

using testing::EncodeWith;
using testing::H;
using testing::Hex;

template <typename T>
std::string Enc(const T& ie, IEI iei) {
  auto r = EncodeWith([&](std::span<uint8_t> b) { return ie.Encode(b, iei); });
  return r ? Hex(*r) : "error:" + r.error().Text();
}
template <typename T>
std::string Enc(const T& ie) {
  auto r = EncodeWith([&](std::span<uint8_t> b) { return ie.Encode(b); });
  return r ? Hex(*r) : "error:" + r.error().Text();
}

TEST(NasGenericIe, HexString) {
  auto enc = [](const HexString& h, IEI iei, size_t fixed) {
    auto r = EncodeWith([&](std::span<uint8_t> b) { return h.Encode(b, iei, fixed); });
    return r ? Hex(*r) : "error:" + r.error().Text();
  };
  EXPECT_EQ(enc("0a0b", 0x38, 0), "38020a0b");
  EXPECT_EQ(enc("0A0B", 0, 0), "020a0b");
  EXPECT_EQ(enc(std::string(32, '1'), 0x21, 16), "21" + std::string(32, '1'));
  EXPECT_EQ(enc(std::string(30, '1'), 0x21, 16), "error:Manadatory param missing");
  EXPECT_EQ(enc("", 0x21, 16), "");
  EXPECT_EQ(enc("", 0x38, 0), "");

  HexString d;
  EXPECT_EQ(d.Decode(H("02 0A 0B"), 0), 3u);
  EXPECT_EQ(d, "0a0b");
  EXPECT_EQ(d.Decode(H("0A 0B"), 2), 2u);
  EXPECT_EQ(d, "0a0b");
  EXPECT_EQ(d.Decode(H("02 0A"), 0).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(d.Decode({}, 0).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(d.Decode(H("01 02"), 16).error(), talerrors::ErrTooShortToParse);
}

TEST(NasGenericIe, ByteBuffer) {
  EXPECT_EQ(Enc(ByteBuffer{1, 2, 3}, 0x78), "780003010203");
  EXPECT_EQ(Enc(ByteBuffer{}, 0x78), "");
  ByteBuffer b;
  EXPECT_EQ(b.Decode(H("00 03 01 02 03 ff")), 5u);
  EXPECT_EQ(Hex(b), "010203");
  EXPECT_EQ(b.Decode(H("00 05 01 02")).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(b.Decode(H("00")).error(), talerrors::ErrTooShortToParse);
}

TEST(NasGenericIe, DotString) {
  EXPECT_EQ(Enc(DotString("internet"), 0x25), "250908" + Hex(H("696e7465726e6574")));
  EXPECT_EQ(Enc(DotString("ims.example"), 0), "0c03696d73076578616d706c65");
  EXPECT_EQ(Enc(DotString(""), 0), "0100");
  DotString d;
  auto in = H("09 08 69 6e 74 65 72 6e 65 74");
  EXPECT_EQ(d.Decode(in), 10u);
  EXPECT_EQ(d, "internet");
  EXPECT_EQ(d.Decode(H("0c03696d73076578616d706c65")), 13u);
  EXPECT_EQ(d, "ims.example");
  EXPECT_EQ(d.Decode(H("03 05 61 62 63")).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(d.Decode(H("05 01 61")).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(d.Decode({}).error(), talerrors::ErrTooShortToParse);
}

TEST(NasCapabilityIe, Vectors) {
  EXPECT_EQ(Enc(MMCapability{.LPPCapability = true, .S1ModeCapability = true}), "100105");
  MMCapability mm;
  EXPECT_EQ(mm.Decode(H("01 02")), 2u);
  EXPECT_EQ(mm, (MMCapability{.HOAttachCapability = true}));
  EXPECT_EQ(mm.Decode(H("01")).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(mm.Decode(H("00 07")).error(), talerrors::ErrTooShortToParse);

  SecCapability sc;
  sc.FiveGEA.FiveGEA0 = sc.FiveGEA.FiveGEA2 = sc.FiveGIA.FiveGIA0 = sc.FiveGIA.FiveGIA2 = true;
  EXPECT_EQ(Enc(sc, 0x2E), "2e02a0a0");
  sc.IsEutraSup = sc.EEA.EEA0 = sc.EIA.EIA0 = true;
  EXPECT_EQ(Enc(sc, 0x2E), "2e04a0a08080");
  SecCapability d;
  EXPECT_EQ(d.Decode(H("04 A0 A0 80 80")), 5u);
  EXPECT_TRUE(d.IsEutraSup && d.FiveGEA.FiveGEA2 && d.FiveGIA.FiveGIA2 && d.EIA.EIA0 && !d.EIA.EIA1);
  SecCapability d3;
  EXPECT_EQ(d3.Decode(H("03 A0 A0 80")), 4u);
  EXPECT_FALSE(d3.IsEutraSup);
  EXPECT_EQ(d3.Decode(H("01 A0")).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(d3.Decode(H("04 A0 A0 80")).error(), talerrors::ErrTooShortToParse);

  EXPECT_EQ(Enc(SNssai{.Sst = 1, .IsSdPres = true, .Sd = 1}, 0x22), "220401000001");
  EXPECT_EQ(Enc(SNssai{.Sst = 1}, 0x22), "220101");
  SNssai s;
  EXPECT_EQ(s.Decode(H("02 01 05")), 3u);
  EXPECT_EQ(s, (SNssai{.Sst = 1}));
  EXPECT_EQ(s.Decode(H("04 01 00")).error(), talerrors::ErrTooShortToParse);
  // S-NSSAIs that carry mapped HPLMN values keep their own SST and SD.
  struct {
    const char* in;
    size_t used;
    SNssai want;
  } withMapped[] = {
      {"02 01 05", 3, {.Sst = 1}},
      {"05 01 a1 b2 c3 05", 6, {.Sst = 1, .IsSdPres = true, .Sd = 0xA1B2C3}},
      {"08 02 00 00 07 05 ff ff ff", 9, {.Sst = 2, .IsSdPres = true, .Sd = 7}},
  };
  for (const auto& c : withMapped) {
    SNssai m;
    EXPECT_EQ(m.Decode(H(c.in)), c.used) << c.in;
    EXPECT_EQ(m, c.want) << c.in;
  }

  EXPECT_EQ(Enc(FiveGRegRes{.SMSOverNasAllowed = true, .RegisterResult = 1}), "0109");
  FiveGRegRes rr;
  EXPECT_EQ(rr.Decode(H("01 19")), 2u);
  EXPECT_EQ(rr, (FiveGRegRes{.NSSAAPerfomed = true, .SMSOverNasAllowed = true, .RegisterResult = 1}));

  EXPECT_EQ(Enc(AddlSecInfo{.RetransInitialNasRequested = true}), "360102");
  AddlSecInfo a;
  EXPECT_EQ(a.Decode(H("01 03")), 2u);
  EXPECT_EQ(a, (AddlSecInfo{true, true}));
  EXPECT_EQ(a.Decode(H("01")).error(), talerrors::ErrTooShortToParse);
}

TEST(NasTaiListIe, Vectors) {
  FiveGTAIList one{.Type = 0, .TAI = {{"20893f", {1}}}};
  EXPECT_EQ(Enc(one), "54070002f839000001");
  FiveGTAIList d;
  EXPECT_EQ(d.Decode(H("07 00 02 F8 39 00 00 01")), 8u);
  EXPECT_EQ(d, one);

  FiveGTAIList two;
  EXPECT_EQ(two.Decode(H("0D 41 02 F8 39 00 00 01 02 F8 39 00 00 02")), 14u);
  EXPECT_EQ(two, (FiveGTAIList{.Type = 2, .TAI = {{"20893f", {1}}, {"20893f", {2}}}}));
  EXPECT_EQ(Enc(two), "540d4102f83900000102f839000002");

  FiveGTAIList bad;
  EXPECT_EQ(bad.Decode(H("07 00 02 F8 39 00 00")).error(), talerrors::ErrTooShortToParse);
  // The element count may not reach past the element's own length.
  EXPECT_EQ(bad.Decode(H("07 01 02 F8 39 00 00 01 00 00 02")).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(bad.Decode(H("00")).error(), talerrors::ErrTooShortToParse);

  EXPECT_EQ(Enc(FiveGTAIList{}), "error:Manadatory param missing");
  EXPECT_EQ(Enc(FiveGTAIList{.Type = 0, .TAI = {{"20893f", {}}}}), "error:Manadatory param missing");
}

TEST(NasTaiListIe, TypeZeroCarriesEveryTacAndTypeOneTheFirstOfARun) {
  FiveGTAIList t0{.Type = 0, .TAI = {{"20893f", {1, 2, 3}}}};
  EXPECT_EQ(Enc(t0), "540d0202f839000001000002000003");
  FiveGTAIList d0;
  ASSERT_TRUE(d0.Decode(H("0d0202f839000001000002000003")));
  EXPECT_EQ(d0, t0);

  // Type 1: one PLMN, the first TAC, and the count of consecutive TACs.
  FiveGTAIList t1{.Type = 1, .TAI = {{"20893f", {7, 8, 9}}}};
  EXPECT_EQ(Enc(t1), "54072202f839000007");
  FiveGTAIList d1;
  EXPECT_EQ(d1.Decode(H("072202f839000007")), 8u);
  EXPECT_EQ(d1, t1);
}

// Every element: encode, decode the octets after the IEI, get the same record.
TEST(NasIe, RoundTrip) {
  struct Case {
    const char* name;
    std::function<::testing::AssertionResult()> run;
  };
  auto rt = [](auto rec, IEI iei) {
    return [rec, iei]() -> ::testing::AssertionResult {
      auto enc = EncodeWith([&](std::span<uint8_t> b) { return rec.Encode(b, iei); });
      if (!enc) return ::testing::AssertionFailure() << enc.error().Text();
      decltype(rec) back{};
      auto n = back.Decode(std::span<const uint8_t>(*enc).subspan(iei ? 1 : 0));
      if (!n) return ::testing::AssertionFailure() << n.error().Text();
      if (*n + (iei ? 1 : 0) != enc->size()) return ::testing::AssertionFailure() << "used " << *n;
      if (!(back == rec)) return ::testing::AssertionFailure() << "differs: " << Hex(*enc);
      return ::testing::AssertionSuccess();
    };
  };
  auto rtNoIei = [](auto rec, size_t ieiLen) {
    return [rec, ieiLen]() -> ::testing::AssertionResult {
      auto enc = EncodeWith([&](std::span<uint8_t> b) { return rec.Encode(b); });
      if (!enc) return ::testing::AssertionFailure() << enc.error().Text();
      decltype(rec) back{};
      auto n = back.Decode(std::span<const uint8_t>(*enc).subspan(ieiLen));
      if (!n) return ::testing::AssertionFailure() << n.error().Text();
      if (!(back == rec)) return ::testing::AssertionFailure() << "differs: " << Hex(*enc);
      return ::testing::AssertionSuccess();
    };
  };
  SecCapability full;
  full.FiveGEA.SetOctet(0xF0);
  full.FiveGIA.SetOctet(0x70);
  full.IsEutraSup = true;
  full.EEA.SetOctet(0xE0);
  full.EIA.SetOctet(0x60);
  SecCapability nr;
  nr.FiveGEA.SetOctet(0x80);
  nr.FiveGIA.SetOctet(0x20);
  std::vector<Case> cases = {
      {"mm capability", rtNoIei(MMCapability{true, false, true}, 1)},
      {"security capability with E-UTRA", rt(full, 0x2E)},
      {"security capability 5G only", rt(nr, 0)},
      {"snssai sst", rt(SNssai{.Sst = 1}, 0x22)},
      {"snssai sst+sd", rt(SNssai{.Sst = 2, .IsSdPres = true, .Sd = 0xABCDEF}, 0)},
      {"registration result", rtNoIei(FiveGRegRes{true, true, 3}, 0)},
      {"tai list type 0", rtNoIei(FiveGTAIList{0, {{"310123", {0x000102, 0xFFFFFE}}}}, 1)},
      {"tai list type 1", rtNoIei(FiveGTAIList{1, {{"20893f", {5, 6}}}}, 1)},
      {"tai list type 2", rtNoIei(FiveGTAIList{2, {{"20893f", {5}}, {"310123", {6}}}}, 1)},
      {"additional security info", rtNoIei(AddlSecInfo{false, true}, 1)},
      {"byte buffer", rt(ByteBuffer{0x02, 0x00, 0x00, 0x04}, 0x78)},
      {"dot string", rt(DotString("ims.mnc001.mcc001.gprs"), 0x25)},
      {"mobile id suci", rt(MobileID{1, "suci-0-208-93-0000-0-0-0000000001"}, 0)},
      {"mobile id guti", rt(MobileID{2, "208f93acef00eddaebfe"}, 0x77)},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.run()) << c.name;

  // HexString takes a fixed length as well.
  for (auto [text, fixed] :
       std::vector<std::pair<std::string, size_t>>{{"0000", 0}, {"00112233445566778899aabbccddeeff", 16}, {"ab", 0}}) {
    HexString h(text), back;
    auto enc = EncodeWith([&](std::span<uint8_t> b) { return h.Encode(b, 0x21, fixed); });
    ASSERT_TRUE(enc);
    ASSERT_TRUE(back.Decode(std::span<const uint8_t>(*enc).subspan(1), fixed));
    EXPECT_EQ(back, h) << text;
  }
}

// An element that does not fit into the rest of the buffer fails, writing nothing past it.
TEST(NasIe, FullBufferFailsWithEncodeFailed) {
  std::vector<uint8_t> buf(4, 0xEE);
  auto r = ByteBuffer{1, 2, 3}.Encode(std::span<uint8_t>(buf).first(3), 0x78);
  EXPECT_EQ(r.error(), talerrors::ErrEncodeFailed);
  EXPECT_EQ(buf[3], 0xEE);
  SNssai s{.Sst = 1, .IsSdPres = true};
  EXPECT_EQ(s.Encode(std::span<uint8_t>(buf).first(4), 0x22).error(), talerrors::ErrEncodeFailed);
  MobileID guti{2, "208f93acef00eddaebfe"};
  EXPECT_EQ(guti.Encode(std::span<uint8_t>(buf), 0).error(), talerrors::ErrEncodeFailed);
}

}  // namespace
}  // namespace nas
