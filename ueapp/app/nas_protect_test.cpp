// The session's NAS security against independent peers: RES* and the key
// chain against the openssl program, protection and checking against the
// edge simulator's network-side context (in process), the wire form against
// tshark; COUNT rules, replay, the candidate-pair check of a Security Mode
// Command, and no key in any log line.
#include <gtest/gtest.h>

#include "common/base/gofmt.h"
#include "parsers/nas/authentication.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/registration.h"
#include "tools/edgesim/security.h"
#include "tools/nascheck/nascheck.h"
#include "tools/testpeers/require.h"
#include "ueapp/app/session.h"
#include "ueapp/app/testing/openssl_test_util.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"

namespace app {
namespace {

using testing::Hex;
using testing::LogCapture;
using testing::OpensslHmac;
using testing::Unhex;

// TS 35.208 test set 1.
const std::string kK = "465b5ce8b199b49faa5f0a2ee238a6bc";
const std::string kOPc = "cd63cb71954a9f4e48a5994e37a02baf";
const std::string kRand = "23553cbe9637a89d218ae64dae47bf35";
const std::string kAmf = "b9b9";
const std::string kRes = "a54211d5e3ba50bf";
const std::string kCk = "b40ba9a3c58b2a05bbf0d987b21bf8cb";
const std::string kIk = "f769bcd751044604127672711c6d3441";
// SQN ff9bb4d0b607 xor AK aa689c648370, AMF, MAC-A (f1).
const std::string kAutn =
    "55f328b43577"
    "b9b9"
    "4a9ffac354dfafb3";
const std::string kSupi = "nai-user@realm";

// Ends the session's receiver task.
void Close(const std::shared_ptr<UESess>& s) { s->CloseItems(); }

std::shared_ptr<UESess> AkaSession() {
  auto p = std::make_shared<UEProfile>();
  p->PermanentKey = kK;
  p->OPc = kOPc;
  p->AuthenticationManagementField = kAmf;
  p->Supi = kSupi;
  auto s = NewUESess(nullptr, "", p);
  UESessTesting::SecCtxt(*s)->SecAlgos = {2, 2};
  return s;
}

nas::AuthenticationRequest AuthReq(std::string autn) {
  nas::AuthenticationRequest r;
  r.Rand = kRand;
  r.Autn = std::move(autn);
  return r;
}

// The openssl program's chain for test set 1.
struct Chain {
  std::string resStar, kamf, knasEnc, knasInt;
};
Chain ExpectedChain(uint8_t enc, uint8_t integ) {
  const std::string snn = Hex(kServingNetworkName);
  Chain c;
  c.resStar = OpensslHmac(kCk + kIk, "6b" + snn + "0020" + kRand + "0010" + kRes + "0008").substr(32);
  std::string kausf = OpensslHmac(kCk + kIk, "6a" + snn + "0020" + kAutn.substr(0, 12) + "0006");
  std::string kseaf = OpensslHmac(kausf, "6c" + snn + "0020");
  c.kamf = OpensslHmac(kseaf, "6d" + Hex("user@realm") + "000a" + "0000" + "0002");
  c.knasEnc = OpensslHmac(c.kamf, fmt::format("69010001{:02x}0001", enc)).substr(32);
  c.knasInt = OpensslHmac(c.kamf, fmt::format("69020001{:02x}0001", integ)).substr(32);
  return c;
}

void ExpectSameContext(const SecCtxt& a, const SecCtxt& b) {
  EXPECT_EQ(a.SecAlgos.IntAlgo, b.SecAlgos.IntAlgo);
  EXPECT_EQ(a.SecAlgos.EncAlgo, b.SecAlgos.EncAlgo);
  EXPECT_EQ(a.SecCtxtCreated, b.SecCtxtCreated);
  EXPECT_EQ(a.Kamf, b.Kamf);
  EXPECT_EQ(a.Kn3iwf, b.Kn3iwf);
  EXPECT_EQ(a.KnasInt, b.KnasInt);
  EXPECT_EQ(a.KnasEnc, b.KnasEnc);
  EXPECT_EQ(a.ULNasCount.Value(), b.ULNasCount.Value());
  EXPECT_EQ(a.DLNasCount.Value(), b.DLNasCount.Value());
  EXPECT_EQ(a.DLCountAccepted, b.DLCountAccepted);
}

TEST(UeNasSecurity, AuthResAndKeyChainAgainstOpenssl) {
  LogCapture logs;
  auto s = AkaSession();
  std::string res = s->Run([&] { return s->calculateAuthRes(AuthReq(kAutn)); });
  Chain want = ExpectedChain(2, 2);
  EXPECT_EQ(res, want.resStar);
  EXPECT_EQ(res.size(), 32u);
  EXPECT_EQ(UESessTesting::SecCtxt(*s)->Kamf, want.kamf);
  EXPECT_EQ(UESessTesting::SecCtxt(*s)->KnasEnc, want.knasEnc);
  EXPECT_EQ(UESessTesting::SecCtxt(*s)->KnasInt, want.knasInt);
  // The whole derivation at trace level shows none of the secrets.
  for (const auto& line : logs.Lines()) {
    for (const std::string& secret : {res, want.kamf, want.knasEnc, want.knasInt, kK, kOPc, kCk, kIk, kRes}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(logs.With("Mac failure").empty());
  Close(s);
}

TEST(UeNasSecurity, AuthResRefusals) {
  std::string flipped = kAutn;
  flipped[20] = flipped[20] == '0' ? '1' : '0';  // a MAC-A octet
  struct Case {
    std::string name;
    std::string autn;
    std::function<void(UEProfile&)> profile;
  } cases[] = {
      {"a flipped MAC octet", flipped, [](UEProfile&) {}},
      {"a short AUTN", kAutn.substr(0, 30), [](UEProfile&) {}},
      {"no AUTN", "", [](UEProfile&) {}},
      {"the NAI profile without K and OPc", kAutn,
       [](UEProfile& p) {
         p.PermanentKey.clear();
         p.OPc.clear();
       }},
      {"a K that is not hexadecimal", kAutn, [](UEProfile& p) { p.PermanentKey = std::string(32, 'x'); }},
      {"an OPc of 15 octets", kAutn, [](UEProfile& p) { p.OPc = kOPc.substr(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto s = AkaSession();
    c.profile(*UESessTesting::UEProfile(*s));
    UESessTesting::SecCtxt(*s)->Kamf = std::string(64, 'a');
    UESessTesting::SecCtxt(*s)->KnasInt = std::string(32, 'b');
    UESessTesting::SecCtxt(*s)->DLNasCount = {1, 2};
    const SecCtxt before = *UESessTesting::SecCtxt(*s);
    std::string res = s->Run([&] { return s->calculateAuthRes(AuthReq(c.autn)); });
    EXPECT_EQ(res, "");
    EXPECT_EQ(logs.With("Mac failure occured.").size(), 1u);
    ExpectSameContext(*UESessTesting::SecCtxt(*s), before);
    Close(s);
  }
}

// A session context and the simulator's, both from the same KAUSF and SUPI,
// for one algorithm pair.
struct Pair {
  SecCtxt ue;
  edgesim::SecurityContext nw{kServingNetworkName, kSupi};
  Pair(uint8_t nea, uint8_t nia) {
    nw.SetKausf(Unhex(OpensslHmac(kCk + kIk, "6a" + Hex(kServingNetworkName) + "0020" + kAutn.substr(0, 12) + "0006")));
    nw.SelectAlgorithms(nea, nia);
    ue.Kamf = base::Hex(nw.Kamf());
    ue.SecAlgos = {nia, nea};
    ue.deriveAlgKey();
    ue.SecCtxtCreated = true;
  }
};

const std::vector<uint8_t> kRegComplete = {0x7E, 0x00, 0x43};
const std::vector<uint8_t> kSecModeComplete = {0x7E, 0x00, 0x5E};

TEST(UeNasSecurity, EveryPairBothWaysWithTheSimulatorAndTshark) {
  std::vector<std::vector<uint8_t>> wire;
  struct Seen {
    uint8_t hdr, seq;
    std::string mac;
    bool ciphered;
  };
  std::vector<Seen> seen;
  for (uint8_t nea : {0, 1, 2}) {
    for (uint8_t nia : {1, 2}) {
      SCOPED_TRACE(fmt::format("NEA{} NIA{}", nea, nia));
      Pair p(nea, nia);
      ASSERT_EQ(p.ue.KnasEnc, base::Hex(p.nw.KnasEnc()));
      ASSERT_EQ(p.ue.KnasInt, base::Hex(p.nw.KnasInt()));
      // Uplink: the session protects, the simulator checks.
      for (const auto& plain : {kSecModeComplete, kRegComplete}) {
        auto up = p.ue.Protect(plain);
        ASSERT_TRUE(up) << up.error().Text();
        const uint8_t wantHdr = plain == kSecModeComplete ? (nea ? 4 : 3) : (nea ? 2 : 1);
        EXPECT_EQ((*up)[1], wantHdr);
        auto checked = p.nw.Check(*up);
        ASSERT_TRUE(checked) << checked.error().Text();
        EXPECT_EQ(checked->plain, plain);
        seen.push_back({wantHdr, (*up)[6], base::Hex(up->data() + 2, 4), nea != 0});
        wire.push_back(*up);
        // A flipped bit fails the simulator's check.
        auto bad = *up;
        bad.back() ^= 0x01;
        EXPECT_FALSE(p.nw.Check(bad));
      }
      EXPECT_EQ(p.ue.ULNasCount.Value(), 2u);
      // Downlink: the simulator protects, the session checks.
      for (uint8_t hdr : {1, 2}) {
        auto down = p.nw.Protect(kRegComplete, hdr);
        ASSERT_TRUE(down) << down.error().Text();
        auto bad = *down;
        bad.back() ^= 0x80;
        auto refused = p.ue.Unprotect(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(), "Integrity Failed");
        auto plain = p.ue.Unprotect(*down);
        ASSERT_TRUE(plain) << plain.error().Text();
        EXPECT_EQ(*plain, kRegComplete);
      }
      EXPECT_EQ(p.ue.DLNasCount.Value(), 1u);
    }
  }
  REQUIRE_PEER(nascheck::Available(), "tshark");
  auto pkts = nascheck::Dissect(wire, nascheck::PcapPath("ueapp_nas_protected"), {"-o", "nas-5gs.null_decipher:TRUE"});
  ASSERT_TRUE(pkts) << pkts.error().Text();
  ASSERT_EQ(pkts->size(), seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& pkt = (*pkts)[i];
    // Under NEA0 the inner message is readable and clean (null deciphering
    // on); a ciphered one is not a message to the dissector.
    if (!seen[i].ciphered) {
      EXPECT_EQ(pkt.Problems(), std::vector<std::string>{});
      EXPECT_TRUE(pkt.Has("nas_5gs.mm.message_type"));
    }
    EXPECT_EQ(pkt.Value("nas_5gs.security_header_type"), std::to_string(seen[i].hdr));
    EXPECT_EQ(pkt.Value("nas_5gs.seq_no"), std::to_string(seen[i].seq));
    std::string mac = pkt.Value("nas_5gs.msg_auth_code");
    EXPECT_EQ(base::Unhex(mac.substr(2)).value_or(KeyBytes{}), Unhex(seen[i].mac)) << mac;
  }
}

TEST(UeNasSecurity, HeaderTypesAndNullIntegrity) {
  SecCtxt plain;  // no context yet
  auto out = plain.Protect(kRegComplete);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kRegComplete);
  EXPECT_EQ(plain.ULNasCount.Value(), 0u);

  Pair p(2, 0);  // 5G-IA0 selected: nothing is protected, the COUNT stays
  out = p.ue.Protect(kRegComplete);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kRegComplete);
  EXPECT_EQ(p.ue.ULNasCount.Value(), 0u);
}

TEST(UeNasSecurity, CountsAcrossOverflowAndReplay) {
  Pair p(2, 2);
  // Uplink: the 257th PDU carries Overflow 1, SQN 0.
  std::vector<uint8_t> last;
  for (int i = 0; i < 257; ++i) {
    auto up = p.ue.Protect(kRegComplete);
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)[6], static_cast<uint8_t>(i));
    auto checked = p.nw.Check(*up);
    ASSERT_TRUE(checked) << i;
    EXPECT_EQ(checked->count, static_cast<uint32_t>(i));
  }
  EXPECT_EQ(p.ue.ULNasCount.Overflow, 1);
  EXPECT_EQ(p.ue.ULNasCount.SQN, 1);

  // Downlink sequence numbers 3, 4, 2 give 3, 4, 258.
  std::vector<std::vector<uint8_t>> down;
  for (int i = 0; i < 259; ++i) down.push_back(*p.nw.Protect(kRegComplete, 2));
  struct Step {
    std::size_t pdu;
    bool ok;
    uint32_t count;  // stored afterwards
  } steps[] = {
      {3, true, 3},     {3, false, 3},    // the same PDU again: a replay
      {4, true, 4},     {2, false, 4},    // stands for 258 but its MAC was made with COUNT 2
      {258, true, 258}, {4, false, 258},  // older
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.pdu);
    auto r = p.ue.Unprotect(down[s.pdu]);
    EXPECT_EQ(r.has_value(), s.ok);
    EXPECT_EQ(p.ue.DLNasCount.Value(), s.count);
  }
  // A PDU with a bad MAC leaves the COUNT; the next good one still verifies.
  auto forged = *p.nw.ProtectWithBadMac(kRegComplete, 2);  // COUNT 259
  EXPECT_FALSE(p.ue.Unprotect(forged));
  EXPECT_EQ(p.ue.DLNasCount.Value(), 258u);
  auto good = *p.nw.Protect(kRegComplete, 2);  // COUNT 260
  EXPECT_TRUE(p.ue.Unprotect(good));
  EXPECT_EQ(p.ue.DLNasCount.Value(), 260u);
}

TEST(UeNasSecurity, ShortProtectedPdusFailWithoutReadingPast) {
  Pair p(2, 2);
  const std::vector<uint8_t> full = *p.nw.Protect(kRegComplete, 2);
  for (std::size_t n = 2; n < 7; ++n) {
    // An exact-size heap copy, so that ASan sees any read past its end.
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = p.ue.Unprotect(cut);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Text(), "Integrity Failed");
  }
  // A plain PDU passes unchanged, whatever the context.
  auto r = p.ue.Unprotect(kRegComplete);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kRegComplete);
  EXPECT_EQ(p.ue.DLNasCount.Value(), 0u);
}

// A Security Mode Command as the network sends it: protected with header
// type 3 under the pair it selects.
std::vector<uint8_t> SecModeCommand(edgesim::SecurityContext& nw, uint8_t nea, uint8_t nia) {
  nas::SecurityModeCommand c;
  c.SecAlgos = {nas::Nas5GIntAlgo(nia), nas::Nas5GEncAlgo(nea)};
  c.SecCapability.FiveGEA.SetOctet(0xE0);
  c.SecCapability.FiveGIA.SetOctet(0x60);
  nas::Parser p;
  auto plain = p.Encode(nullptr, nas::Message{nas::Header{0x7E, 0, 0, nas::NAS_SECMODE_COMMAND},
                                              std::make_unique<nas::SecurityModeCommand>(c)});
  EXPECT_TRUE(plain);
  nw.SelectAlgorithms(nea, nia);
  return *nw.Protect(*plain, 3);
}

TEST(UeNasSecurity, CandidatePairOfTheSecurityModeCommand) {
  for (uint8_t nea : {0, 1, 2}) {
    SCOPED_TRACE(nea);
    LogCapture logs;
    Pair p(2, 2);  // the pair the Registration Request left
    p.ue.SecCtxtCreated = false;
    const std::vector<uint8_t> cmd = SecModeCommand(p.nw, nea, 1);
    // Checked with the context's own pair, it fails and changes nothing.
    const SecCtxt before = p.ue;
    EXPECT_FALSE(p.ue.UnprotectWithPair(cmd, {2, 2}));
    EXPECT_FALSE(p.ue.UnprotectWithPair(cmd, {2, nea}));
    ExpectSameContext(p.ue, before);
    // With the command's pair it verifies, and pair, keys and COUNT are kept.
    auto plain = p.ue.UnprotectWithPair(cmd, {1, nea});
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ((*plain)[2], 0x5D);
    EXPECT_EQ(p.ue.SecAlgos.IntAlgo, 1);
    EXPECT_EQ(p.ue.SecAlgos.EncAlgo, nea);
    EXPECT_EQ(p.ue.KnasInt, base::Hex(p.nw.KnasInt()));
    EXPECT_EQ(p.ue.KnasEnc, base::Hex(p.nw.KnasEnc()));
    EXPECT_TRUE(p.ue.DLCountAccepted);
    EXPECT_EQ(p.ue.DLNasCount.Value(), 0u);
    // The same command again is a replay.
    EXPECT_FALSE(p.ue.UnprotectWithPair(cmd, {1, nea}));
    // A failed check logs the context's text form, never a key.
    for (const auto& line : logs.Lines()) {
      for (const auto& k : {p.ue.Kamf, p.ue.KnasInt, p.ue.KnasEnc, before.KnasInt, before.KnasEnc}) {
        EXPECT_EQ(line.find(k), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
}  // namespace app
