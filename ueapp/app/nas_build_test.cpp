// The NAS messages the session builds: every code, the configuration
// switches behind the offered algorithms and the pair they leave in the
// security context, each message checked by tshark's dissector (one pcap).
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/base/gofmt.h"
#include "parsers/nas/registration.h"
#include "tools/nascheck/nascheck.h"
#include "tools/testpeers/require.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"

namespace app {
namespace {

using testing::LogCapture;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One message to build and what to expect of it. An empty `wantHex` skips the byte comparison. A
// set `pair` also marks the case as a registration request: the test then decodes the PDU and
// compares its capability with the one the session kept.
struct BuildCase {
  std::string name;
  NasMsgType code;
  std::function<void(UEConfig&)> configure;         // the switches for this case
  Fields want;                                      // tshark field -> first value
  std::vector<std::string> absent;                  // fields tshark must not show
  std::string wantHex;                              // the whole PDU, when given
  std::optional<std::pair<uint8_t, uint8_t>> pair;  // (IntAlgo, EncAlgo) after building
};

// Changes nothing, so the case runs with the switches that Reset() puts in place, not with those
// of a newly made UEConfig.
void Defaults(UEConfig&) {}

// Offered algorithms as tshark shows them: 5G-EA0, 5G-EA2, 5G-IA0, 5G-IA2.
Fields Offered(bool ea0, bool ea2, bool ia0, bool ia2) {
  auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  // The flags for 5G-EA1 and 5G-IA1 are expected to be 0 in every combination, because the builder
  // has no switch that offers them.
  return {{"nas_5gs.mm.5g_ea0", b(ea0)},     {"nas_5gs.mm.128_5g_ea2", b(ea2)}, {"nas_5gs.mm.ia0", b(ia0)},
          {"nas_5gs.mm.5g_128_ia2", b(ia2)}, {"nas_5gs.mm.128_5g_ea1", "0"},    {"nas_5gs.mm.5g_128_ia1", "0"}};
}

// `a` is taken by value, so the shared lists regReq and estReq stay unchanged from case to case.
Fields Join(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<BuildCase> Cases() {
  // What the registration requests have in common, whatever algorithms they offer. Values are the
  // text tshark prints, so some are decimal (126 is 0x7e) and some hex. The NAI comes from the
  // SUCI set in SetUp, with the user placed before the realm.
  const Fields regReq = {{"nas_5gs.epd", "126"},
                         {"nas_5gs.security_header_type", "0"},
                         {"nas_5gs.mm.message_type", "0x41"},
                         {"nas_5gs.mm.for", "1"},
                         {"nas_5gs.mm.5gs_reg_type", "1"},
                         {"nas_5gs.mm.nas_key_set_id.h1", "0"},
                         {"nas_5gs.mm.suci.supi_fmt", "1"},
                         {"nas_5gs.mm.suci.nai", "type1.rid0.schid0.useriduser@realm"},
                         {"nas_5gs.mm.s1_mode_b0", "0"},
                         {"nas_5gs.mm.ho_attach_b1", "0"},
                         {"nas_5gs.mm.lpp_cap_b2", "0"},
                         {"nas_5gs.mm.sst", "1"},
                         {"nas_5gs.mm.mm_sd", "1"}};
  // Both layers in one list: 0x67 is the outer transport and 0xc1 the session message inside it.
  // The session type and DNN are missing because they differ between the IPv4 and IPv6 cases,
  // which add their own.
  const Fields estReq = {{"nas_5gs.mm.message_type", "0x67"},
                         {"nas_5gs.mm.pld_cont_type", "1"},
                         {"nas_5gs.pdu_session_id", "1"},
                         {"nas_5gs.mm.req_type", "1"},
                         {"nas_5gs.mm.sst", "1"},
                         {"nas_5gs.sm.message_type", "0xc1"},
                         {"nas_5gs.sm.int_prot_max_data_rate_ul", "255"},
                         {"nas_5gs.sm.int_prot_max_data_rate_dl", "255"},
                         {"nas_5gs.sm.sc_mode", "1"},
                         {"nas_5gs.sm.rqos", "1"},
                         {"nas_5gs.sm.mh6_pdu", "0"},
                         {"nas_5gs.sm.max_nb_sup_pkt_flt.nb", "34"}};
  // A true argument disables an algorithm. The order is integrity before ciphering, while
  // Offered() takes ciphering first, so the two argument lists do not line up. For example,
  // both(false, true, true, false) leaves null integrity and 5G-EA2, which gives the pair (0, 2).
  auto both = [](bool nullInt, bool nullCip, bool intDis, bool cipDis) {
    // Captures by copy, because the returned function is called after the four parameters are
    // gone.
    return [=](UEConfig& c) {
      c.NullIntegProtDisabled = nullInt;
      c.NullCipherDisabled = nullCip;
      c.IntegProtDisabled = intDis;
      c.CipherDisabled = cipDis;
    };
  };
  // The order matters, as packet i of the capture is matched with case i. The whole PDUs can be
  // read by field: in the release complete, 7e0067 is the outer header, 01 the container type,
  // 0004 the payload length, 2e0100d4 the session message for session 1, and 1201 the session
  // identity again in the outer message.
  return {
      {"registration request, defaults: 5G-EA2 and 5G-IA2, pair (2, 2)",
       NasRegReq,
       Defaults,
       Join(regReq, Offered(false, true, false, true)),
       {},
       "",
       std::pair<uint8_t, uint8_t>{2, 2}},
      {"registration request, only the null algorithms: pair (0, 0)",
       NasRegReq,
       both(false, false, true, true),
       Join(regReq, Offered(true, false, true, false)),
       {},
       "",
       std::pair<uint8_t, uint8_t>{0, 0}},
      {"registration request, every algorithm: the last offered wins",
       NasRegReq,
       both(false, false, false, false),
       Join(regReq, Offered(true, true, true, true)),
       {},
       "",
       std::pair<uint8_t, uint8_t>{2, 2}},
      {"registration request, null integrity and 5G-EA2",
       NasRegReq,
       both(false, true, true, false),
       Join(regReq, Offered(false, true, true, false)),
       {},
       "",
       std::pair<uint8_t, uint8_t>{0, 2}},
      {"registration request, 5G-IA2 and null ciphering",
       NasRegReq,
       both(true, false, false, true),
       Join(regReq, Offered(true, false, false, true)),
       {},
       "",
       std::pair<uint8_t, uint8_t>{2, 0}},
      {"security mode complete: the IMEI, no container",
       NasSecModeRsp,
       Defaults,
       {{"nas_5gs.mm.message_type", "0x5e"},
        {"nas_5gs.mm.type_id", "3"},
        {"nas_5gs.mm.odd_even", "1"},
        {"nas_5gs.mm.imei", "41970416360572081"}},
       {"nas_5gs.mm.nas_msg_cont"},
       "",
       std::nullopt},
      {"registration complete",
       NasRegComp,
       Defaults,
       {{"nas_5gs.mm.message_type", "0x43"}},
       {},
       "7e0043",
       std::nullopt},
      {"de-registration request: non-3GPP, 5G-GUTI",
       NasDeregReq,
       Defaults,
       {{"nas_5gs.mm.message_type", "0x45"},
        {"nas_5gs.mm.switch_off", "0"},
        {"nas_5gs.mm.re_reg_req", "0"},
        {"nas_5gs.mm.acc_type", "2"},
        {"nas_5gs.mm.nas_key_set_id.h1", "0"},
        {"nas_5gs.mm.type_id", "2"}},
       {},
       "",
       std::nullopt},
      {"de-registration accept",
       NasDeregAcc,
       Defaults,
       {{"nas_5gs.mm.message_type", "0x48"}},
       {},
       "7e0048",
       std::nullopt},
      {"PDU session establishment request, IPv4 and dnn1",
       NasPduEstReq,
       Defaults,
       Join(estReq, {{"nas_5gs.sm.pdu_session_type", "1"}, {"nas_5gs.cmn.dnn", "dnn1"}}),
       {"nas_5gs.mm.mm_sd"},
       "",
       std::nullopt},
      {"PDU session establishment request, IPv6 and dnn2",
       NasPduEstReq,
       [](UEConfig& c) { c.IPv6Enabled = true; },
       Join(estReq, {{"nas_5gs.sm.pdu_session_type", "2"}, {"nas_5gs.cmn.dnn", "dnn2"}}),
       {"nas_5gs.mm.mm_sd"},
       "",
       std::nullopt},
      {"PDU session release complete: container type and session only",
       NasPduRelCmp,
       Defaults,
       {{"nas_5gs.mm.message_type", "0x67"}, {"nas_5gs.sm.message_type", "0xd4"}, {"nas_5gs.pdu_session_id", "1"}},
       {"nas_5gs.mm.req_type", "nas_5gs.mm.sst", "nas_5gs.cmn.dnn", "nas_5gs.sm.5gsm_cause"},
       "7e0067"
       "01"
       "0004"
       "2e0100d4"
       "1201",
       std::nullopt},
      {"PDU session release request: container type and session only",
       NasPduRelReq,
       Defaults,
       {{"nas_5gs.mm.message_type", "0x67"}, {"nas_5gs.sm.message_type", "0xd1"}, {"nas_5gs.pdu_session_id", "1"}},
       {"nas_5gs.mm.req_type", "nas_5gs.mm.sst", "nas_5gs.cmn.dnn", "nas_5gs.sm.5gsm_cause"},
       "7e0067"
       "01"
       "0004"
       "2e0100d1"
       "1201",
       std::nullopt},
  };
}

// Gives the session a profile and lets tests set the configuration switches. Tests reach the
// session's internals through UESessTesting.
class NasBuild : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // A SUCI with all seven dash-separated parts, and digits for the other two identities, so the
    // messages can be encoded. The failure test replaces these values with ones that cannot.
    UESessTesting::UEProfile(*sess_)->Suci = "suci-1-realm-0-0-0-user";
    UESessTesting::UEProfile(*sess_)->Imei = "41970416360572081";
    UESessTesting::UEProfile(*sess_)->GuTi = "77572365086292761930";
  }
  // Builds as session work, on the session's strand.
  base::Result<std::vector<uint8_t>> Build(NasMsgType code) {
    // Run hands back the lambda's result, so the lambda has finished by then and may capture
    // `code` by reference.
    return sess_->Run([&] { return sess_->createNasPdu(code); });
  }
  // Called before each table case so that switches and algorithms from the case before do not
  // carry over. It leaves only 5G-EA2 and 5G-IA2 enabled, with IPv4.
  void Reset() {
    config_->NullIntegProtDisabled = config_->NullCipherDisabled = true;
    config_->IntegProtDisabled = config_->CipherDisabled = false;
    config_->IPv6Enabled = false;
    UESessTesting::SecCtxt(*sess_) = NewSecCtxt();
    // The builder writes only 0 or 2, so a 7 found afterwards shows that the field was not
    // touched.
    UESessTesting::SecCtxt(*sess_)->SecAlgos = {7, 7};  // not a pair any case leaves
  }
};

// Works in two passes. The first builds all the PDUs and checks bytes and session state; the
// second has tshark dissect them together and checks the fields it shows.
TEST_F(NasBuild, EveryMessageAsTsharkShowsIt) {
  std::vector<std::vector<uint8_t>> pdus;
  const auto cases = Cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Must come after Reset(), which would otherwise undo the switches of this case.
    c.configure(*config_);
    auto pdu = Build(c.code);
    // Stops the test, since a missing PDU would shift every later packet against its case.
    ASSERT_TRUE(pdu) << pdu.error().Text();
    if (!c.wantHex.empty()) {
      EXPECT_EQ(base::Hex(*pdu), c.wantHex);
    }
    if (c.pair) {
      EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.IntAlgo, c.pair->first);
      // Decoding the PDU shows that the capability sent is the one kept, not merely that both came
      // from the same switches.
      EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.EncAlgo, c.pair->second);
      // The session keeps what it offered, for the Security Mode Command.
      nas::Parser p;
      auto back = p.Decode(nullptr, *pdu);
      ASSERT_TRUE(back);
      // The cast gives null if the decoded message is of another type, so it is checked before
      // use.
      auto* rr = dynamic_cast<nas::RegistrationRequest*>(back->Message.get());
      ASSERT_NE(rr, nullptr);
      ASSERT_TRUE(rr->SecCapability);
      // Octet() recomputes the byte from the flags on both sides, so the comparison covers the
      // flags themselves rather than the stored byte.
      EXPECT_EQ(rr->SecCapability->FiveGEA.Octet(), UESessTesting::OfferedSecCap(*sess_).FiveGEA.Octet());
      EXPECT_EQ(rr->SecCapability->FiveGIA.Octet(), UESessTesting::OfferedSecCap(*sess_).FiveGIA.Octet());
      EXPECT_EQ(rr->ReqSNssai, (std::vector<nas::SNssai>{{.Sst = 1, .IsSdPres = true, .Sd = 1}}));
    } else {
      EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.IntAlgo, 7) << "only a registration request sets the pair";
    }
    pdus.push_back(*pdu);
  }
  // Placed after the first pass, so the byte and state checks have already run whatever happens
  // when tshark is not available.
  REQUIRE_PEER(nascheck::Available(), "tshark");
  auto pkts = nascheck::Dissect(pdus, nascheck::PcapPath("ueapp_nas_build"));
  ASSERT_TRUE(pkts) << pkts.error().Text();
  // The loop below indexes both lists with the same i, so the counts must agree first.
  ASSERT_EQ(pkts->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& pkt = (*pkts)[i];
    // Compared with an empty list instead of testing for emptiness, so a failure prints the
    // problems found.
    EXPECT_EQ(pkt.Problems(), std::vector<std::string>{});
    for (const auto& [field, value] : cases[i].want) EXPECT_EQ(pkt.Value(field), value) << field;
    for (const auto& field : cases[i].absent) EXPECT_FALSE(pkt.Has(field)) << field;
  }
}

// The realm and user name are carried unchanged, "-" included.
TEST_F(NasBuild, SuciWithDashesInRealmAndUser) {
  // Dashes stand inside both the realm and the user name, so splitting at every dash gives nine
  // pieces instead of seven. The parts in between have to be located some other way.
  UESessTesting::UEProfile(*sess_)->Suci = "suci-1-corp.example-1.net-0-0-0-first.last-2";
  auto pdu = Build(NasRegReq);
  ASSERT_TRUE(pdu) << pdu.error().Text();
  REQUIRE_PEER(nascheck::Available(), "tshark");
  auto pkts = nascheck::Dissect({*pdu}, nascheck::PcapPath("ueapp_nas_build_dashes"));
  ASSERT_TRUE(pkts) << pkts.error().Text();
  EXPECT_EQ((*pkts)[0].Problems(), std::vector<std::string>{});
  // Everything after the @ is the realm, "corp.example-1.net", and the user name keeps its final
  // "-2".
  EXPECT_EQ((*pkts)[0].Value("nas_5gs.mm.suci.nai"), "type1.rid0.schid0.useridfirst.last-2@corp.example-1.net");
}

// Covers both ways a build can fail: a code without a case, and a body the codec refuses. Either
// way the caller gets an error and no bytes.
TEST_F(NasBuild, UnknownCodeAndEncodingFailureBuildNothing) {
  LogCapture logs;
  UESessTesting::SecCtxt(*sess_)->SecAlgos = {7, 7};
  // None of these codes has a case in createNasPdu; 0 and 255 are the ends of the range a uint8_t
  // can hold.
  for (uint8_t code : {0, 2, 13, 17, 22, 255}) {
    auto pdu = Build(NasMsgType(code));
    ASSERT_FALSE(pdu) << int(code);
    EXPECT_EQ(pdu.error().Text(), fmt::format("Unknown Message Type[{}]", code));
  }
  // One line for each of the six codes: an unknown code is logged once as well as returned.
  EXPECT_EQ(logs.With("Unknown Message Type[").size(), 6u);
  // A SUCI the codec cannot write: an error, the pair and the kept capability
  // untouched.
  UESessTesting::UEProfile(*sess_)->Suci = "suci-1-realm-0-0";
  auto pdu = Build(NasRegReq);
  ASSERT_FALSE(pdu);
  // 65 is 0x41, the registration request's message type, and "msg" shows that the outer layer
  // failed.
  EXPECT_EQ(logs.With("Failed to Encode msg Type[65] ERROR: ").size(), 1u);
  // Holds because the algorithms and the offer are stored after encoding. Setting them earlier
  // would leave a pair that was never sent.
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.IntAlgo, 7);
  // No registration request has succeeded in this session, so the kept capability is still the
  // default one.
  EXPECT_EQ(UESessTesting::OfferedSecCap(*sess_), nas::SecCapability{});
  // An IMEI that is not digits.
  UESessTesting::UEProfile(*sess_)->Imei = "x";
  EXPECT_FALSE(Build(NasSecModeRsp));
  // The creation line is written before anything is encoded, so a build that fails leaves one too.
  EXPECT_EQ(logs.With("UE_LOG: Creating NAS PDU Message[7]").size(), 1u);
}

}  // namespace
}  // namespace app
