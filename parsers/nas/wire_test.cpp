// Every message the codec builds, checked by Wireshark's nas-5gs dissector:
// nothing malformed, and the fields read back as they were encoded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "parsers/nas/authentication.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/registration.h"
#include "parsers/nas/testing/test_util.h"
#include "talmw/talerrors/talerrors.h"
#include "tools/nascheck/nascheck.h"
#include "tools/testpeers/require.h"

namespace nas {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct WireCase {
  std::string name;
  std::function<Message()> build;
  Fields want;  // field -> first value tshark shows
};

template <typename T>
Message Msg(MsgType t, T body) {
  return Message{Header{0x7E, 0, 0, t}, std::make_unique<T>(std::move(body))};
}

SecCapability Cap(uint8_t ea, uint8_t ia, bool eutra = false, uint8_t eea = 0, uint8_t eia = 0) {
  SecCapability c;
  c.FiveGEA.SetOctet(ea);
  c.FiveGIA.SetOctet(ia);
  c.IsEutraSup = eutra;
  c.EEA.SetOctet(eea);
  c.EIA.SetOctet(eia);
  return c;
}

RegistrationRequest RegReq(std::string suci) {
  RegistrationRequest r;
  r.RegType = {true, RegType(1)};
  r.NgKsi = 7;
  r.MobileID = {1, std::move(suci)};
  return r;
}

const std::string k16 = "00112233445566778899aabbccddeeff";

std::vector<WireCase> Cases() {
  std::vector<WireCase> c;
  c.push_back({"registration request, SUCI of a two-digit MNC, capabilities, NSSAI",
               [] {
                 auto r = RegReq("suci-0-208-93-0000-0-0-0000000001");
                 r.MMCapability = MMCapability{.LPPCapability = true, .S1ModeCapability = true};
                 r.SecCapability = Cap(0xA0, 0x20, true, 0x80, 0x40);
                 r.ReqSNssai = {{.Sst = 1}, {.Sst = 2, .IsSdPres = true, .Sd = 0x123456}};
                 return Msg(NAS_REGISTER_REQUEST, std::move(r));
               },
               {{"nas_5gs.mm.message_type", "0x41"},
                {"nas_5gs.mm.5gs_reg_type", "1"},
                {"nas_5gs.mm.for", "1"},
                {"nas_5gs.mm.nas_key_set_id.h1", "7"},
                {"nas_5gs.mm.suci.supi_fmt", "0"},
                {"e212.mcc", "208"},
                {"e212.mnc", "93"},
                {"nas_5gs.mm.suci.routing_indicator", "0000"},
                {"nas_5gs.mm.suci.scheme_id", "0"},
                {"nas_5gs.mm.suci.pki", "0"},
                {"nas_5gs.mm.suci.msin", "0000000001"},
                {"nas_5gs.mm.lpp_cap_b2", "1"},
                {"nas_5gs.mm.ho_attach_b1", "0"},
                {"nas_5gs.mm.s1_mode_b0", "1"},
                {"nas_5gs.mm.5g_ea0", "1"},
                {"nas_5gs.mm.128_5g_ea1", "0"},
                {"nas_5gs.mm.128_5g_ea2", "1"},
                {"nas_5gs.mm.ia0", "0"},
                {"nas_5gs.mm.5g_128_ia2", "1"},
                {"nas_5gs.mm.eea0", "1"},
                {"nas_5gs.mm.128eia1", "1"}}});
  c.push_back({"registration request, SUCI of a three-digit MNC and a short routing indicator",
               [] { return Msg(NAS_REGISTER_REQUEST, RegReq("suci-0-310-123-12-0-0-123456789")); },
               {{"e212.mcc", "310"},
                {"e212.mnc", "123"},
                {"nas_5gs.mm.suci.routing_indicator", "12"},
                {"nas_5gs.mm.suci.msin", "123456789"}}});
  c.push_back({"registration request, SUCI with protection scheme and key identifier",
               [] {
                 return Msg(NAS_REGISTER_REQUEST, RegReq("suci-0-001-01-678-1-10-" + std::string(64, 'a') +
                                                         "0102030405" + "1122334455667788"));
               },
               {{"e212.mcc", "1"},
                {"e212.mnc", "1"},
                {"nas_5gs.mm.suci.routing_indicator", "678"},
                {"nas_5gs.mm.suci.scheme_id", "1"},
                {"nas_5gs.mm.suci.pki", "10"}}});
  c.push_back(
      {"registration request, NAI SUCI",
       [] { return Msg(NAS_REGISTER_REQUEST, RegReq("suci-1-realm.example-678-0-0-user17")); },
       {{"nas_5gs.mm.suci.supi_fmt", "1"}, {"nas_5gs.mm.suci.nai", "type1.rid678.schid0.useriduser17@realm.example"}}});
  c.push_back({"registration accept, 5G-GUTI, TAI lists, allowed NSSAI",
               [] {
                 RegistrationAccept a;
                 a.RegRes = {.SMSOverNasAllowed = true, .RegisterResult = 1};
                 a.MobileID = MobileID{2, "208f93acef00eddaebfe"};
                 a.TaiList = FiveGTAIList{0, {{"20893f", {1, 2}}}};
                 a.AllowedNssai = {{.Sst = 1, .IsSdPres = true, .Sd = 1}};
                 return Msg(NAS_REGISTER_ACCEPT, std::move(a));
               },
               {{"nas_5gs.mm.message_type", "0x42"},
                {"nas_5gs.mm.reg_res.sms_all", "1"},
                {"nas_5gs.mm.reg_res.res", "1"},
                {"nas_5gs.mm.type_id", "2"},
                {"e212.guami.mcc", "208"},
                {"e212.guami.mnc", "93"},
                {"nas_5gs.amf_region_id", "202"},
                {"nas_5gs.amf_set_id", "1016"},
                {"nas_5gs.5g_tmsi", "3735928559"},
                {"nas_5gs.mm.tal_t_li", "0"},
                {"nas_5gs.mm.tal_num_e", "1"},  // elements - 1
                {"e212.5gstai.mcc", "208"},
                {"nas_5gs.tac[]", "1,2"},
                {"nas_5gs.mm.sst", "1"},
                {"nas_5gs.mm.mm_sd", "1"}}});
  c.push_back({"registration accept, TAI list of consecutive TACs",
               [] {
                 RegistrationAccept a;
                 a.RegRes.RegisterResult = 1;
                 a.TaiList = FiveGTAIList{1, {{"310123", {7, 8, 9}}}};
                 return Msg(NAS_REGISTER_ACCEPT, std::move(a));
               },
               {{"nas_5gs.mm.tal_t_li", "1"},
                {"nas_5gs.mm.tal_num_e", "2"},
                {"e212.5gstai.mnc", "123"},
                {"nas_5gs.tac[]", "7"}}});
  c.push_back({"registration accept, TAI list of several PLMNs",
               [] {
                 RegistrationAccept a;
                 a.RegRes.RegisterResult = 3;
                 a.TaiList = FiveGTAIList{2, {{"20893f", {1}}, {"310123", {2}}}};
                 return Msg(NAS_REGISTER_ACCEPT, std::move(a));
               },
               {{"nas_5gs.mm.tal_t_li", "2"},
                {"nas_5gs.mm.tal_num_e", "1"},
                {"e212.5gstai.mnc[]", "93,123"},
                {"nas_5gs.tac[]", "1,2"}}});
  c.push_back({"registration complete",
               [] { return Msg(NAS_REGISTER_COMPLETE, RegistrationComplete{}); },
               {{"nas_5gs.mm.message_type", "0x43"}}});
  c.push_back({"registration reject with EAP failure",
               [] {
                 RegistrationReject r;
                 r.MMCause = 3;
                 r.EapMessage = {0x04, 0x05, 0x00, 0x04};
                 return Msg(NAS_REGISTER_REJECT, std::move(r));
               },
               {{"nas_5gs.mm.message_type", "0x44"}, {"nas_5gs.mm.5gmm_cause", "3"}, {"eap.code", "4"}}});
  c.push_back({"authentication request, 5G-AKA",
               [] {
                 AuthenticationRequest a;
                 a.NgKsi = 2;
                 a.Abba = "0000";
                 a.Rand = k16;
                 a.Autn = k16;
                 return Msg(NAS_AUTH_REQUEST, std::move(a));
               },
               {{"nas_5gs.mm.message_type", "0x56"},
                {"nas_5gs.mm.nas_key_set_id", "2"},
                {"nas_5gs.mm.abba_contents", "00:00"},
                {"gsm_a.dtap.rand", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"},
                {"gsm_a.dtap.autn", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"}}});
  c.push_back({"authentication request, EAP-TLS start",
               [] {
                 AuthenticationRequest a;
                 a.Abba = "0000";
                 a.EapMessage = {0x01, 0x07, 0x00, 0x06, 0x0d, 0x20};
                 return Msg(NAS_AUTH_REQUEST, std::move(a));
               },
               {{"eap.code", "1"}, {"eap.id", "7"}, {"eap.type", "13"}}});
  c.push_back(
      {"authentication response, RES*",
       [] {
         AuthenticationResponse a;
         a.AuthRes = k16;
         return Msg(NAS_AUTH_RESPONSE, std::move(a));
       },
       {{"nas_5gs.mm.message_type", "0x57"}, {"nas_eps.emm.res", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"}}});
  c.push_back({"authentication response, EAP-TLS",
               [] {
                 AuthenticationResponse a;
                 a.EapMessage = {0x02, 0x07, 0x00, 0x06, 0x0d, 0x00};
                 return Msg(NAS_AUTH_RESPONSE, std::move(a));
               },
               {{"eap.code", "2"}, {"eap.type", "13"}}});
  c.push_back({"authentication result, EAP success and ABBA",
               [] {
                 AuthenticationResult a;
                 a.NgKsi = 1;
                 a.EapMessage = {0x03, 0x07, 0x00, 0x04};
                 a.Abba = "0000";
                 return Msg(NAS_AUTH_RESULT, std::move(a));
               },
               {{"nas_5gs.mm.message_type", "0x5a"}, {"eap.code", "3"}, {"nas_5gs.mm.abba_contents", "00:00"}}});
  c.push_back({"authentication failure, synch failure with AUTS",
               [] {
                 AuthenticationFailure a;
                 a.MMCause = 21;
                 a.AuthFail = "0102030405060708090a0b0c0d0e";
                 return Msg(NAS_AUTH_FAILURE, std::move(a));
               },
               {{"nas_5gs.mm.5gmm_cause", "21"}, {"gsm_a.dtap.auts", "01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e"}}});
  c.push_back({"authentication reject, EAP failure",
               [] {
                 AuthenticationReject a;
                 a.EapMessage = {0x04, 0x07, 0x00, 0x04};
                 return Msg(NAS_AUTH_REJECT, std::move(a));
               },
               {{"nas_5gs.mm.message_type", "0x58"}, {"eap.code", "4"}}});
  c.push_back({"identity request",
               [] {
                 IdentityRequest r;
                 r.IDType = 1;
                 return Msg(NAS_IDENTITY_REQUEST, r);
               },
               {{"nas_5gs.mm.message_type", "0x5b"}, {"nas_5gs.mm.type_id", "1"}}});
  c.push_back({"identity response, SUCI",
               [] {
                 IdentityResponse r;
                 r.MobileID = {1, "suci-0-208-93-0000-0-0-0000000001"};
                 return Msg(NAS_IDENTITY_RESPONSE, std::move(r));
               },
               {{"nas_5gs.mm.message_type", "0x5c"}, {"nas_5gs.mm.suci.msin", "0000000001"}}});
  c.push_back({"identity response, IMEI",
               [] {
                 IdentityResponse r;
                 r.MobileID = {3, "490154203237518"};
                 return Msg(NAS_IDENTITY_RESPONSE, std::move(r));
               },
               {{"nas_5gs.mm.type_id", "3"}, {"nas_5gs.mm.odd_even", "1"}, {"nas_5gs.mm.imei", "490154203237518"}}});
  c.push_back({"identity response, the IMEI sent with the IMEISV type",
               [] {
                 IdentityResponse r;
                 r.MobileID = {5, "490154203237518"};
                 return Msg(NAS_IDENTITY_RESPONSE, std::move(r));
               },
               {{"nas_5gs.mm.type_id", "5"}, {"nas_5gs.mm.odd_even", "1"}, {"nas_5gs.mm.imeisv", "490154203237518"}}});
  c.push_back({"security mode command, algorithms, IMEISV request, EAP success, ABBA",
               [] {
                 SecurityModeCommand s;
                 s.SecAlgos = {Nas5GIntAlgo(2), Nas5GEncAlgo(1)};
                 s.NgKsi = 1;
                 s.SecCapability = Cap(0xE0, 0x60);
                 s.IMEISVReq = true;
                 s.AddlSecInfo = {.RetransInitialNasRequested = true};
                 s.EapMessage = {0x03, 0x07, 0x00, 0x04};
                 s.Abba = "0000";
                 return Msg(NAS_SECMODE_COMMAND, std::move(s));
               },
               {{"nas_5gs.mm.message_type", "0x5d"},
                {"nas_5gs.mm.nas_sec_algo_enc", "1"},
                {"nas_5gs.mm.nas_sec_algo_ip", "2"},
                {"nas_5gs.mm.nas_key_set_id", "1"},
                {"nas_5gs.mm.128_5g_ea1", "1"},
                {"nas_eps.emm.imeisv_req", "1"},
                {"nas_5gs.mm.rinmr", "1"},
                {"eap.code", "3"},
                {"nas_5gs.mm.abba_contents", "00:00"}}});
  c.push_back({"security mode complete, IMEISV and NAS message container",
               [] {
                 SecurityModeComplete s;
                 s.ImeiSV = MobileID{5, "4901542032375181"};
                 s.NasContainer = {0x7E, 0x00, 0x41, 0x79, 0x00, 0x0d, 0x01, 0x02, 0xf8, 0x39,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
                 return Msg(NAS_SECMODE_COMPLETE, std::move(s));
               },
               {{"nas_5gs.mm.message_type", "0x5e"},
                {"nas_5gs.mm.type_id", "5"},
                {"nas_5gs.mm.odd_even", "0"},
                {"nas_5gs.mm.imeisv", "4901542032375181"}}});
  c.push_back({"security mode complete, an IMEI in the IMEISV element",
               [] {
                 SecurityModeComplete s;
                 s.ImeiSV = MobileID{3, "490154203237518"};
                 return Msg(NAS_SECMODE_COMPLETE, std::move(s));
               },
               {{"nas_5gs.mm.type_id", "3"}, {"nas_5gs.mm.odd_even", "1"}, {"nas_5gs.mm.imei", "490154203237518"}}});
  c.push_back({"security mode reject",
               [] {
                 SecurityModeReject r;
                 r.MMCause = 0x17;
                 return Msg(NAS_SECMODE_REJECT, r);
               },
               {{"nas_5gs.mm.message_type", "0x5f"}, {"nas_5gs.mm.5gmm_cause", "23"}}});
  c.push_back({"UE-originating de-registration request, 5G-GUTI",
               [] {
                 UEOrigDeregistrationRequest d;
                 d.DeregType = {false, false, 2};
                 d.NgKsi = 3;
                 d.MobileID = MobileID{2, "208f93acef00eddaebfe"};
                 return Msg(NAS_UEORIG_DEREGISTER_REQUEST, std::move(d));
               },
               {{"nas_5gs.mm.message_type", "0x45"},
                {"nas_5gs.mm.switch_off", "0"},
                {"nas_5gs.mm.re_reg_req", "0"},
                {"nas_5gs.mm.nas_key_set_id.h1", "3"},
                {"nas_5gs.mm.acc_type", "2"},
                {"nas_5gs.5g_tmsi", "3735928559"}}});
  c.push_back({"UE-originating de-registration accept",
               [] { return Msg(NAS_UEORIG_DEREGISTER_ACCEPT, UEOrigDeregistrationAccept{}); },
               {{"nas_5gs.mm.message_type", "0x46"}}});
  c.push_back({"UE-terminated de-registration request with cause",
               [] {
                 UETermDeregistrationRequest d;
                 d.DeregType = {false, true, 1};
                 d.MMCause = 0x0B;
                 return Msg(NAS_UETERM_DEREGISTER_REQUEST, std::move(d));
               },
               {{"nas_5gs.mm.message_type", "0x47"},
                {"nas_5gs.mm.re_reg_req", "1"},
                {"nas_5gs.mm.acc_type", "1"},
                {"nas_5gs.mm.5gmm_cause", "11"}}});
  c.push_back({"UE-terminated de-registration accept",
               [] { return Msg(NAS_UETERM_DEREGISTER_ACCEPT, UETermDeregistrationAccept{}); },
               {{"nas_5gs.mm.message_type", "0x48"}}});
  c.push_back({"UL NAS transport of a 5GSM message",
               [] {
                 ULNasTransport u;
                 u.PayloadType = 1;
                 u.Payload = {0x2E, 0x01, 0x01, 0xD1};
                 u.PduSessID = 1;
                 u.ReqType = 1;
                 u.SNssai = SNssai{.Sst = 1, .IsSdPres = true, .Sd = 0xABCDEF};
                 u.DNN = "internet";
                 return Msg(NAS_ULNAS_TRANSPORT, std::move(u));
               },
               {{"nas_5gs.mm.message_type", "0x67"},
                {"nas_5gs.mm.pld_cont_type", "1"},
                {"nas_5gs.sm.message_type", "0xd1"},
                {"nas_5gs.pdu_session_id", "1"},
                {"nas_5gs.mm.req_type", "1"},
                {"nas_5gs.mm.sst", "1"},
                {"nas_5gs.mm.mm_sd", "11259375"},
                {"nas_5gs.cmn.dnn", "internet"}}});
  c.push_back({"DL NAS transport of a 5GSM message with a cause",
               [] {
                 DLNasTransport d;
                 d.PayloadType = 1;
                 d.Payload = {0x2E, 0x01, 0x01, 0xD3, 0x24};
                 d.PduSessID = 1;
                 d.MMCause = 0x16;
                 return Msg(NAS_DLNAS_TRANSPORT, std::move(d));
               },
               {{"nas_5gs.mm.message_type", "0x68"},
                {"nas_5gs.sm.message_type", "0xd3"},
                {"nas_5gs.sm.5gsm_cause", "36"},
                {"nas_5gs.mm.5gmm_cause", "22"}}});
  return c;
}

class NasWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nascheck::Available()) return;
    cases_ = new std::vector<WireCase>(Cases());
    std::vector<std::vector<uint8_t>> pdus;
    Parser p;
    for (const auto& wc : *cases_) {
      auto wire = p.Encode(nullptr, wc.build());
      ASSERT_TRUE(wire) << wc.name << ": " << wire.error().Text();
      pdus.push_back(*wire);
    }
    auto r = nascheck::Dissect(pdus, nascheck::PcapPath("nas_mm_messages"));
    ASSERT_TRUE(r) << r.error().Text();
    packets_ = new std::vector<nascheck::Packet>(std::move(*r));
    pdus_ = new std::vector<std::vector<uint8_t>>(std::move(pdus));
  }
  static void TearDownTestSuite() {
    delete cases_;
    delete packets_;
    delete pdus_;
    cases_ = nullptr;
    packets_ = nullptr;
    pdus_ = nullptr;
  }
  static std::vector<WireCase>* cases_;
  static std::vector<nascheck::Packet>* packets_;
  static std::vector<std::vector<uint8_t>>* pdus_;
};
std::vector<WireCase>* NasWire::cases_ = nullptr;
std::vector<nascheck::Packet>* NasWire::packets_ = nullptr;
std::vector<std::vector<uint8_t>>* NasWire::pdus_ = nullptr;

TEST_F(NasWire, EveryMessageDissectsCleanlyWithItsFields) {
  REQUIRE_PEER(nascheck::Available(), "tshark");
  ASSERT_NE(packets_, nullptr);
  Parser p;
  for (size_t i = 0; i < cases_->size(); ++i) {
    const auto& wc = (*cases_)[i];
    const auto& pkt = (*packets_)[i];
    SCOPED_TRACE(wc.name + " = " + testing::Hex((*pdus_)[i]));
    EXPECT_EQ(pkt.Problems(), std::vector<std::string>{});
    for (const auto& [field, value] : wc.want) {
      if (field.ends_with("[]")) {  // every value, in order
        auto all = pkt.Values(field.substr(0, field.size() - 2));
        std::string joined;
        for (const auto& v : all) joined += (joined.empty() ? "" : ",") + v;
        EXPECT_EQ(joined, value) << field;
      } else {
        EXPECT_EQ(pkt.Value(field), value) << field;
      }
    }
    if (std::getenv("NASCHECK_DUMP") != nullptr) std::cout << pkt.layers.dump(1) << "\n";
    // what the codec wrote, it reads back
    auto back = p.Decode(nullptr, (*pdus_)[i]);
    ASSERT_TRUE(back);
    auto again = p.Encode(nullptr, *back);
    ASSERT_TRUE(again);
    EXPECT_EQ(testing::Hex(*again), testing::Hex((*pdus_)[i]));
  }
}

}  // namespace
}  // namespace nas

namespace nas {
namespace {

// Every prefix of every message above gives one of two answers:
// ErrTooShortToParse, or a shorter message of its own whose encoding reads
// back to the same encoding (the encoder writes some optional elements with
// their defaults, so it need not be the prefix). A shorter message may lack
// an element the encoder insists on (an authentication request without its
// RAND and AUTN): the encoder then refuses it as ErrMandParamMissing. None is
// read past its end (each prefix is its own allocation, so ASan sees any).
TEST(NasTruncation, EveryPrefixIsAShorterMessageOrTooShort) {
  Parser p;
  for (const auto& wc : Cases()) {
    auto wire = p.Encode(nullptr, wc.build());
    ASSERT_TRUE(wire) << wc.name;
    for (size_t n = 0; n < wire->size(); ++n) {
      std::vector<uint8_t> cut(wire->begin(), wire->begin() + n);
      auto r = p.Decode(nullptr, cut);
      if (!r) {
        EXPECT_EQ(r.error(), talerrors::ErrTooShortToParse) << wc.name << " cut at " << n << ": " << r.error().Text();
        continue;
      }
      auto back = p.Encode(nullptr, *r);
      if (!back) {
        EXPECT_EQ(back.error(), talerrors::ErrMandParamMissing) << wc.name << " cut at " << n;
        continue;
      }
      auto again = p.Decode(nullptr, *back);
      ASSERT_TRUE(again) << wc.name << " cut at " << n << ": " << again.error().Text();
      auto twice = p.Encode(nullptr, *again);
      ASSERT_TRUE(twice) << wc.name << " cut at " << n << ": " << twice.error().Text();
      EXPECT_EQ(testing::Hex(*twice), testing::Hex(*back)) << wc.name << " cut at " << n;
    }
  }
}

}  // namespace
}  // namespace nas
