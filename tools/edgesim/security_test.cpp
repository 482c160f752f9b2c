// The network's key chain against values computed here with the openssl
// command (HMAC-SHA-256 and SHA-256), never with the project's KDF.
#include "tools/edgesim/security.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "common/base/gofmt.h"
#include "platform/process.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talc-common/crypto/nas_security.h"
#include "talc-common/milenage/milenage.h"

namespace edgesim {
namespace {

Bytes H(std::string_view hex) { return base::Unhex(hex).value(); }
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
Bytes Txt(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// The last word of openssl's output line, as lowercase hexadecimal.
std::string Openssl(const std::vector<std::string>& args, const Bytes& input) {
  platform::RunOptions o;
  o.stdin_data.assign(input.begin(), input.end());
  o.timeout = std::chrono::seconds(20);
  auto r = platform::Run("openssl", args, o);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Text());
  if (!r) return "";
  std::string out = r->out;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  // With no space in the output, find_last_of gives npos and npos + 1 wraps to 0, so the whole
  // output is taken.
  return Lower(out.substr(out.find_last_of(' ') + 1));
}
std::string Hmac(const Bytes& key, const Bytes& in) {
  // The key travels as hexadecimal since raw octets such as 00 cannot pass in an argument; the
  // message goes through stdin unchanged.
  return Openssl({"mac", "-digest", "SHA256", "-macopt", "hexkey:" + base::Hex(key), "HMAC"}, in);
}
// `openssl dgst -r` prints the digest first, then " *stdin".
std::string Sha256(const Bytes& in) {
  platform::RunOptions o;
  o.stdin_data.assign(in.begin(), in.end());
  auto r = platform::Run("openssl", {"dgst", "-sha256", "-r"}, o);
  EXPECT_TRUE(r && r->exit_code == 0);
  // SHA-256 gives 32 octets, so the first 64 characters are the digest and the marker behind them
  // is cut off.
  return r ? Lower(r->out.substr(0, 64)) : "";
}
// 16 octets are 32 hexadecimal digits. The text must have at least that many, or the subtraction
// wraps.
std::string Last16(const std::string& hex) { return hex.substr(hex.size() - 32); }

// TS 35.208 test set 1.
const Bytes kK = H("465b5ce8b199b49faa5f0a2ee238a6bc");
const Bytes kOpc = H("cd63cb71954a9f4e48a5994e37a02baf");
const Bytes kRand = H("23553cbe9637a89d218ae64dae47bf35");
const Bytes kSqn = H("ff9bb4d0b607");
const Bytes kAmf = H("b9b9");
const Bytes kRes = H("a54211d5e3ba50bf");
const Bytes kCkIk =
    H("b40ba9a3c58b2a05bbf0d987b21bf8cb"
      "f769bcd751044604127672711c6d3441");
const Bytes kSqnXorAk = H("55f328b43577");  // ff9bb4d0b607 xor aa689c648370
const std::string kSnn = "5g.mcc450.mnc060.3gppnetwork.org";
const std::string kSupi = "nai-edgeuser@corvanta.test";

TEST(EdgesimSecurity, AkaVectorAndKeyChainAgainstOpenssl) {
  // The KDF strings below state the name's length as the literal 0020, which is 32, so a name of
  // another length would make them wrong.
  ASSERT_EQ(kSnn.size(), 32u);
  auto v = MakeAkaVector({kK, kOpc, kAmf}, kSqn, kRand, kSnn);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(base::Hex(v->autn),
            "55f328b43577"
            "b9b9"
            "4a9ffac354dfafb3");  // SQN xor AK || AMF || MAC-A

  const Bytes snnL = Cat({Txt(kSnn), H("0020")});
  // A KDF string is a function code followed by parameters, with the two-octet length behind each:
  // 6b, then the name and 0020, RAND and 0010 (16 octets), RES and 0008 (8 octets).
  const std::string xres = Last16(Hmac(kCkIk, Cat({H("6b"), snnL, kRand, H("0010"), kRes, H("0008")})));
  EXPECT_EQ(base::Hex(v->xresStar), xres);
  EXPECT_EQ(base::Hex(v->hxresStar), Last16(Sha256(Cat({kRand, H(xres)}))));
  const std::string kausf = Hmac(kCkIk, Cat({H("6a"), snnL, kSqnXorAk, H("0006")}));
  EXPECT_EQ(base::Hex(v->kausf), kausf);

  SecurityContext ctx(kSnn, kSupi);
  ctx.SetKausf(v->kausf);
  const std::string kseaf = Hmac(H(kausf), Cat({H("6c"), snnL}));
  EXPECT_EQ(base::Hex(ctx.Kseaf()), kseaf);
  // The SUPI without its nai- prefix is what enters the KDF; it has 22 characters, hence the
  // length 0016 below.
  const std::string user = "edgeuser@corvanta.test";
  const std::string kamf = Hmac(H(kseaf), Cat({H("6d"), Txt(user), H("0016"), H("0000"), H("0002")}));
  EXPECT_EQ(base::Hex(ctx.Kamf()), kamf);

  for (uint8_t nea : {0, 1, 2}) {
    for (uint8_t nia : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "NEA" << int(nea) << " NIA" << int(nia));
      ctx.SelectAlgorithms(nea, nia);
      // The braces around nea make a vector of one octet holding that value. The octet 01 here and
      // 02 for the integrity key keep the two keys apart even when both identifiers are equal, as
      // with NEA2 and NIA2.
      EXPECT_EQ(base::Hex(ctx.KnasEnc()), Last16(Hmac(H(kamf), Cat({H("69"), H("01"), H("0001"), {nea}, H("0001")}))));
      EXPECT_EQ(base::Hex(ctx.KnasInt()), Last16(Hmac(H(kamf), Cat({H("69"), H("02"), H("0001"), {nia}, H("0001")}))));
    }
  }
  EXPECT_EQ(base::Hex(ctx.Kn3iwf(0)), Hmac(H(kamf), Cat({H("6e"), H("00000000"), H("0004"), H("02"), H("0001")})));
  // A COUNT with two different octets pins the big-endian order, 00000102, which COUNT 0 cannot
  // show.
  EXPECT_EQ(base::Hex(ctx.Kn3iwf(0x0102)), Hmac(H(kamf), Cat({H("6e"), H("00000102"), H("0004"), H("02"), H("0001")})));
  // Just the part up to the first hyphen is a prefix; a later hyphen belongs to the value.
  EXPECT_EQ(keys::SupiValue("nai-a-b@c"), "a-b@c");
  EXPECT_EQ(keys::SupiValue("plain"), "plain");
}

TEST(EdgesimSecurity, AutsResynchronisesSqn) {
  const AkaCredentials c{kK, kOpc, kAmf};
  // AUTS as a UE at SQN_MS = the set's SQN makes it: SQN_MS xor AK* (f5* of the
  // set) || MAC-S (f1* over SQN_MS, RAND and the all-zero AMF).
  const Bytes akStar = H("451e8beca43b");
  Bytes auts(6);
  for (int i = 0; i < 6; ++i) auts[i] = kSqn[i] ^ akStar[i];
  auto macS = talc::milenage::F1Star(kK, kOpc, kRand, kSqn, H("0000"));
  ASSERT_TRUE(macS);
  auts.insert(auts.end(), macS->begin(), macS->end());
  auto r = CheckAuts(c, kRand, auts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->macOk);
  EXPECT_EQ(base::Hex(r->sqnMs), "ff9bb4d0b607");

  // The next challenge carries SQN_MS + 1.
  const Bytes next = AddSqn(r->sqnMs, 1);
  EXPECT_EQ(base::Hex(next), "ff9bb4d0b608");
  auto v = MakeAkaVector(c, next, kRand, kSnn);
  ASSERT_TRUE(v);
  EXPECT_EQ(base::Hex(Bytes(v->autn.begin(), v->autn.begin() + 6)), "55f328b43578");  // ff9bb4d0b608 xor AK

  // Octet 10 lies in MAC-S, which fills octets 6 to 13, so the AUTS is still well formed and
  // yields a result with macOk false. One of 13 octets is too short and yields no result.
  auts[10] ^= 1;
  EXPECT_FALSE(CheckAuts(c, kRand, auts)->macOk);
  EXPECT_FALSE(CheckAuts(c, kRand, Bytes(13, 0)));
  // SQN is a 48-bit number, so adding one to its highest value wraps to zero.
  EXPECT_EQ(base::Hex(AddSqn(H("ffffffffffff"), 1)), "000000000000");
}

// Downlink protection read back by the library's downlink check, uplink
// PDUs made by the library's uplink protection; COUNTs of both directions.
TEST(EdgesimSecurity, ProtectAndCheck) {
  SecurityContext ctx(kSnn, kSupi);
  ctx.SetKausf(Bytes(32, 7));
  ctx.SelectAlgorithms(2, 2);
  auto req = [&](uint8_t hdr, uint32_t count) {
    cipint::NasEncDecReq r;
    r.set_sechdrtype(static_cast<cipint::SecHdrType>(hdr));
    // The COUNT is an input of the MAC, so the library accepts a PDU just when it was protected
    // with the COUNT given here.
    r.set_count(count);
    r.set_bearerid(cipint::Bearer3GPP);
    r.set_intalgo(cipint::NIA2);
    r.set_encalgo(cipint::NEA2);
    r.set_knasint(base::Hex(ctx.KnasInt()));
    r.set_knasenc(base::Hex(ctx.KnasEnc()));
    return r;
  };
  const Bytes plain = {0x7e, 0x00, 0x43};
  for (uint32_t i = 0; i < 3; ++i) {
    auto pdu = ctx.Protect(plain, 2);
    ASSERT_TRUE(pdu);
    // Octet 6 is the sequence number, behind the discriminator, the header type and the four MAC
    // octets.
    EXPECT_EQ((*pdu)[6], i);
    auto r = req(2, i);
    auto back = talc::crypto::NasEncodeDecode(&r, talc::common::TalcCipIntMsgType::CipIntMsgTypeDECDL,
                                              talc::crypto::NasData(*pdu));
    EXPECT_EQ(back.Status, cipint::Ok);
    EXPECT_EQ(back.Bytes.value_or(Bytes{}), plain);
  }
  EXPECT_EQ(ctx.DlCount(), 3u);
  auto bad = ctx.ProtectWithBadMac(plain, 2);
  auto rb = req(2, 3);
  EXPECT_EQ(talc::crypto::NasEncodeDecode(&rb, talc::common::TalcCipIntMsgType::CipIntMsgTypeDECDL,
                                          talc::crypto::NasData(*bad))
                .Status,
            cipint::IntegrityFailed);

  // Uplink: COUNTs 0, 1 pass; a broken MAC fails and leaves the COUNT.
  for (uint32_t i = 0; i < 2; ++i) {
    // The first uplink has header type 4, the one that takes a new security context into use; the
    // next has type 2.
    auto r = req(i == 0 ? 4 : 2, i);
    auto up = talc::crypto::NasEncodeDecode(&r, talc::common::TalcCipIntMsgType::CipIntMsgTypeEncUL,
                                            talc::crypto::NasData(plain));
    if (i == 1) {
      Bytes broken = *up.Bytes;
      // Octet 3 is inside the MAC (octets 2 to 5). The intact PDU passes right after with the same
      // COUNT, which it could not if the failed check had advanced it.
      broken[3] ^= 0x10;
      EXPECT_FALSE(ctx.Check(broken));
      EXPECT_EQ(ctx.UlCount(), 1u);
    }
    auto c = ctx.Check(*up.Bytes);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(c->wasProtected);
    EXPECT_EQ(c->count, i);
    EXPECT_EQ(c->plain, plain);
  }
  EXPECT_EQ(ctx.UlCount(), 2u);
  // A plain PDU comes back as it is.
  auto p = ctx.Check(Bytes{0x7e, 0x00, 0x48});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->wasProtected);
}

}  // namespace
}  // namespace edgesim
