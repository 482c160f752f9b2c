/*
 * Checks the key derivations against HMACs computed by OpenSSL over hand-written input strings,
 * and the counters against fixed values. The first test walks the whole chain, and each expected
 * key feeds the next step, so a mismatch points at the derivation that caused it.
 */
#include "ueapp/app/secctxt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base/gofmt.h"
#include "ueapp/app/testing/openssl_test_util.h"

namespace app {
namespace {

using testing::Hex;
using testing::OpensslHmac;
using testing::Unhex;

TEST(UeSecCtxt, KeyChainAgainstOpenssl) {
  // TS 35.208 test set 1: CK, IK, and SQN xor AK as AUTN's first octets.
  const std::string ck = "b40ba9a3c58b2a05bbf0d987b21bf8cb";
  const std::string ik = "f769bcd751044604127672711c6d3441";
  // Only the first 12 hex digits, six octets, enter the derivation; the b9 octets are filler that
  // must not affect the result.
  const std::string autn = "55f328b43577b9b9b9b9b9b9b9b9b9b9";
  const std::string snn = Hex(kServingNetworkName);
  // The literal length 0020 in the inputs below is this 32 in hexadecimal.
  ASSERT_EQ(std::string(kServingNetworkName).size(), 32u);

  std::string kausf = OpensslHmac(ck + ik, "6a" + snn + "0020" + "55f328b43577" + "0006");
  EXPECT_EQ(base::Hex(deriveKausf(Unhex(autn), Unhex(ck), kServingNetworkName, Unhex(ik))), kausf);
  std::string kseaf = OpensslHmac(kausf, "6c" + snn + "0020");
  EXPECT_EQ(base::Hex(deriveKseaf(Unhex(kausf), kServingNetworkName)), kseaf);

  // The cases cover a plain prefix, a value with a dash of its own, and a text without a prefix.
  struct Supi {
    std::string supi, value;
  } supis[] = {{"nai-user@realm", "user@realm"}, {"nai-first-last@realm", "first-last@realm"}, {"plain", "plain"}};
  std::string kamf;
  for (const auto& s : supis) {
    SCOPED_TRACE(s.supi);
    EXPECT_EQ(SupiValue(s.supi), s.value);
    std::string want =
        OpensslHmac(kseaf, "6d" + Hex(s.value) + fmt::format("{:04x}", s.value.size()) + "0000" + "0002");
    EXPECT_EQ(base::Hex(deriveKamf(Unhex(kseaf), s.supi)), want);
    // The key of the first identity serves the rest of the test.
    if (kamf.empty()) kamf = want;
  }

  SecCtxt ctx;
  ctx.Kamf = kamf;
  for (uint8_t enc = 0; enc <= 2; ++enc) {
    for (uint8_t integ = 0; integ <= 2; ++integ) {
      SCOPED_TRACE(fmt::format("NEA{} NIA{}", enc, integ));
      ctx.SecAlgos = {integ, enc};
      ctx.deriveAlgKey();
      // Skipping 32 hex digits drops the first 16 octets of the HMAC.
      EXPECT_EQ(ctx.KnasEnc, OpensslHmac(kamf, fmt::format("69010001{:02x}0001", enc)).substr(32));
      EXPECT_EQ(ctx.KnasInt, OpensslHmac(kamf, fmt::format("69020001{:02x}0001", integ)).substr(32));
    }
  }
  ctx.deriveAnKey();
  EXPECT_EQ(ctx.Kn3iwf, OpensslHmac(kamf,
                                    "6e"
                                    "00000000"
                                    "0004"
                                    "02"
                                    "0001"));
  // Overflow 1 and SQN 2 must appear in the input as 00000102.
  ctx.ULNasCount = {1, 2};
  ctx.deriveAnKey();
  EXPECT_EQ(ctx.Kn3iwf, OpensslHmac(kamf,
                                    "6e"
                                    "00000102"
                                    "0004"
                                    "02"
                                    "0001"));
  // The text form shows no key.
  std::string text = ctx.String();
  EXPECT_EQ(text, "{IntAlgo:2 EncAlgo:2 Created:false UL:{1 2} DL:{0 0}}");
  for (const auto& k : {ctx.Kamf, ctx.Kn3iwf, ctx.KnasEnc, ctx.KnasInt}) EXPECT_EQ(text.find(k), std::string::npos);
}

TEST(UeSecCtxt, Counts) {
  SecCtxt ctx;
  EXPECT_EQ(ctx.ULNasCount.Value(), 0u);
  for (int i = 0; i < 255; ++i) ctx.incrementULCount();
  EXPECT_EQ(ctx.ULNasCount.Value(), 255u);
  ctx.incrementULCount();
  EXPECT_EQ(ctx.ULNasCount.Overflow, 1);
  EXPECT_EQ(ctx.ULNasCount.SQN, 0);
  EXPECT_EQ(ctx.ULNasCount.Value(), 256u);

  // Going from 4 to 2 wraps once, giving 256 + 2 = 258; the repeated 2 stays there, and 0 wraps
  // again to 512.
  struct Step {
    uint8_t seq;
    uint32_t want;
  } steps[] = {{3, 3}, {4, 4}, {2, 258}, {2, 258}, {0, 512}};
  for (const auto& s : steps) {
    // The cast makes the trace print a number, since a uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(s.seq));
    NasCount cand = ctx.candidateDLCount(s.seq);
    EXPECT_EQ(cand.Value(), s.want);
    ctx.validateAndSetDLCount(s.seq);
    EXPECT_EQ(ctx.DLNasCount.Value(), s.want);
  }
  // A candidate is only looked at: the stored COUNT stays.
  ctx.candidateDLCount(1);
  EXPECT_EQ(ctx.DLNasCount.Value(), 512u);
}

}  // namespace
}  // namespace app
