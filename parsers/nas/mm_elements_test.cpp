// 5GMM messages as networks and UEs send them, with elements that the
// decoders do not keep: every one is first dissected by Wireshark's nas-5gs
// dissector, and what the decoder keeps must be what tshark shows. An element
// passed over by its format leaves nothing behind; an element walked into
// octet by octet would hand its inner octets to the elements the body keeps.
#include <gtest/gtest.h>

#include <functional>

#include "parsers/nas/authentication.h"
#include "parsers/nas/body.h"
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

using testing::H;

template <typename T>
const T& Body(const Message& m) {
  const auto* b = dynamic_cast<const T*>(m.Message.get());
  if (b == nullptr) throw std::runtime_error("decoded body of another type");
  return *b;
}

std::string Num(unsigned v) { return std::to_string(v); }
// A value the record leaves at 0 when the element is absent, as tshark shows it.
std::string NumOrAbsent(unsigned v) { return v == 0 ? "" : Num(v); }
std::string Bool(bool b) { return b ? "1" : "0"; }

template <typename R, typename F>
std::string Join(const R& range, F&& f) {
  std::string s;
  for (const auto& v : range) s += (s.empty() ? "" : ",") + f(v);
  return s;
}

// "0000" -> "00:00", as tshark prints octet strings.
std::string Colons(std::string_view hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += (s.empty() ? "" : ":") + std::string(hex.substr(i, 2));
  return s;
}

// The 5G-TMSI of a 5G-GUTI record ID (each octet low nibble first), in decimal.
std::string Tmsi(const std::string& guti) {
  if (guti.size() != 20) return "bad GUTI " + guti;
  uint32_t v = 0;
  for (size_t i = 12; i < 20; i += 2) v = v << 8 | std::stoul(std::string{guti[i + 1], guti[i]}, nullptr, 16);
  return Num(v);
}

struct Kept {
  std::string field;                               // tshark's field; "name[]" for every value joined with ","
  std::function<std::string(const Message&)> got;  // the same from the decoded record
};

struct SkipCase {
  std::string name;
  std::string hex;
  std::vector<Kept> kept;
  std::function<void(const Message&)> more = [](const Message&) {};  // what tshark's tree cannot say alone
};

std::vector<SkipCase> Cases() {
  std::vector<SkipCase> c;
  const auto regRes = [](const Message& m) { return Body<RegistrationAccept>(m).RegRes; };
  const auto acceptSst = [](const Message& m) {
    return Join(Body<RegistrationAccept>(m).AllowedNssai, [](const SNssai& s) { return Num(s.Sst); });
  };
  c.push_back(
      {"registration accept, T3512 whose value octet is the allowed NSSAI IEI, T3502, network feature "
       "support, emergency numbers, negotiated DRX",
       "7E 00 42 01 09"
       " 77 00 0B F2 02 F8 39 CA FE 00 DE AD BE EF"  // 5G-GUTI
       " 54 07 00 02 F8 39 00 00 01"                 // TAI list
       " 15 02 01 01"                                // allowed NSSAI
       " 21 02 00 00"                                // 5GS network feature support
       " 5E 01 15"                                   // T3512 value
       " 16 01 2C"                                   // T3502 value
       " 34 04 03 01 21 F2"                          // emergency number list: 112
       " 51 01 02",                                  // negotiated DRX parameters
       {{"nas_5gs.mm.reg_res.res", [=](const Message& m) { return Num(regRes(m).RegisterResult); }},
        {"nas_5gs.mm.reg_res.sms_all", [=](const Message& m) { return Bool(regRes(m).SMSOverNasAllowed); }},
        {"nas_5gs.5g_tmsi", [](const Message& m) { return Tmsi(Body<RegistrationAccept>(m).MobileID->ID); }},
        {"e212.5gstai.mcc",
         [](const Message& m) { return Body<RegistrationAccept>(m).TaiList->TAI[0].PlmnID.substr(0, 3); }},
        {"nas_5gs.tac[]",
         [](const Message& m) {
           return Join(Body<RegistrationAccept>(m).TaiList->TAI[0].Tac, [](uint32_t t) { return Num(t); });
         }},
        {"nas_5gs.mm.sst[]", acceptSst}}});
  c.push_back({"registration accept, an EAP message (not kept) whose identifier is the allowed NSSAI IEI",
               "7E 00 42 01 01"
               " 15 02 01 07"           // allowed NSSAI
               " 78 00 04 03 15 00 04"  // EAP success, identifier 0x15
               " 51 01 15",             // negotiated DRX parameters
               {{"nas_5gs.mm.reg_res.res", [=](const Message& m) { return Num(regRes(m).RegisterResult); }},
                {"eap.id", [](const Message&) { return std::string("21"); }},
                {"nas_5gs.mm.sst[]", acceptSst}}});
  c.push_back(
      {"security mode command, selected EPS algorithms, replayed S1 capabilities of E0 E0 after the "
       "IMEISV request",
       "7E 00 5D 21 01 02 E0 60"
       " E1"            // IMEISV request
       " 57 12"         // selected EPS NAS security algorithms (TV)
       " 36 01 02"      // additional 5G security information
       " 38 02 00 00"   // ABBA
       " 19 02 E0 E0",  // replayed S1 UE security capabilities
       {{"nas_5gs.mm.nas_sec_algo_enc",
         [](const Message& m) { return Num(Body<SecurityModeCommand>(m).SecAlgos.EncAlgo); }},
        {"nas_5gs.mm.nas_sec_algo_ip",
         [](const Message& m) { return Num(Body<SecurityModeCommand>(m).SecAlgos.IntAlgo); }},
        {"nas_5gs.mm.nas_key_set_id", [](const Message& m) { return Num(Body<SecurityModeCommand>(m).NgKsi); }},
        {"nas_5gs.mm.5g_ea0",
         [](const Message& m) { return Bool(Body<SecurityModeCommand>(m).SecCapability.FiveGEA.FiveGEA0); }},
        {"nas_5gs.mm.5g_128_ia2",
         [](const Message& m) { return Bool(Body<SecurityModeCommand>(m).SecCapability.FiveGIA.FiveGIA2); }},
        {"nas_eps.emm.imeisv_req", [](const Message& m) { return Bool(Body<SecurityModeCommand>(m).IMEISVReq); }},
        {"nas_5gs.mm.rinmr",
         [](const Message& m) { return Bool(Body<SecurityModeCommand>(m).AddlSecInfo.RetransInitialNasRequested); }},
        {"nas_5gs.mm.abba_contents", [](const Message& m) { return Colons(Body<SecurityModeCommand>(m).Abba); }}}});
  c.push_back(
      {"registration request, last visited TAI with a TAC of 0x10, requested DRX, a NAS message container "
       "that holds a 5GMM capability and a requested NSSAI",
       "7E 00 41 79 00 0D 01 02 F8 39 00 00 00 00 00 00 00 00 10"
       " 2E 02 80 20"           // UE security capability
       " 52 02 F8 39 00 10 01"  // last visited registered TAI (TV, 6 value octets)
       " 51 01 02"              // requested DRX parameters
       " 71 00 1A 7E 00 41 79 00 0D 01 02 F8 39 00 00 00 00 00 00 00 00 10 10 01 03 2F 02 01 01",
       {{"nas_5gs.mm.5gs_reg_type", [](const Message& m) { return Num(Body<RegistrationRequest>(m).RegType.RegType); }},
        {"nas_5gs.mm.for", [](const Message& m) { return Bool(Body<RegistrationRequest>(m).RegType.FORSet); }},
        {"nas_5gs.mm.nas_key_set_id.h1", [](const Message& m) { return Num(Body<RegistrationRequest>(m).NgKsi); }},
        {"nas_5gs.mm.suci.msin",
         [](const Message& m) {
           const auto& id = Body<RegistrationRequest>(m).MobileID.ID;
           return id.substr(id.rfind('-') + 1);
         }},
        {"nas_5gs.mm.5g_ea0",
         [](const Message& m) { return Bool(Body<RegistrationRequest>(m).SecCapability->FiveGEA.FiveGEA0); }},
        {"nas_5gs.mm.5g_128_ia2",
         [](const Message& m) { return Bool(Body<RegistrationRequest>(m).SecCapability->FiveGIA.FiveGIA2); }},
        {"nas_5gs.mm.message_type[]", [](const Message&) { return std::string("0x41,0x41"); }}},
       [](const Message& m) {
         // tshark shows the capability and the NSSAI only inside the container
         EXPECT_FALSE(Body<RegistrationRequest>(m).MMCapability);
         EXPECT_TRUE(Body<RegistrationRequest>(m).ReqSNssai.empty());
       }});
  c.push_back(
      {"registration request, 5GMM capability and NSSAI of its own around the skipped elements",
       "7E 00 41 09 00 0D 01 02 F8 39 00 00 00 00 00 00 00 00 10"
       " 10 01 01"              // 5GMM capability: S1 mode
       " 2F 05 04 01 00 00 02"  // requested NSSAI
       " 52 02 F8 39 2F 10 01"  // last visited registered TAI
       " 17 02 E0 E0"           // S1 UE network capability
       " 51 01 02",             // requested DRX parameters
       {{"nas_5gs.mm.s1_mode_b0",
         [](const Message& m) { return Bool(Body<RegistrationRequest>(m).MMCapability->S1ModeCapability); }},
        {"nas_5gs.mm.sst[]",
         [](const Message& m) {
           return Join(Body<RegistrationRequest>(m).ReqSNssai, [](const SNssai& s) { return Num(s.Sst); });
         }},
        {"nas_5gs.mm.mm_sd", [](const Message& m) { return Num(Body<RegistrationRequest>(m).ReqSNssai.at(0).Sd); }}}});
  c.push_back({"registration reject, T3346 whose value octet is the EAP IEI, T3502, EAP failure",
               "7E 00 44 16"
               " 5F 01 78"               // T3346 value
               " 16 01 2C"               // T3502 value
               " 78 00 04 04 07 00 04",  // EAP failure
               {{"nas_5gs.mm.5gmm_cause", [](const Message& m) { return Num(Body<RegistrationReject>(m).MMCause); }},
                {"eap.code", [](const Message& m) { return Num(Body<RegistrationReject>(m).EapMessage.at(0)); }}}});
  c.push_back({"UE-terminated de-registration request, cause, T3346 whose value octet is the cause IEI, rejected NSSAI",
               "7E 00 47 09"
               " 58 0B"         // 5GMM cause
               " 5F 01 58"      // T3346 value
               " 6D 02 10 01",  // rejected NSSAI
               {{"nas_5gs.mm.acc_type",
                 [](const Message& m) { return Num(Body<UETermDeregistrationRequest>(m).DeregType.AccessType); }},
                {"nas_5gs.mm.re_reg_req",
                 [](const Message& m) { return Bool(Body<UETermDeregistrationRequest>(m).DeregType.ReRegReqd); }},
                {"nas_5gs.mm.5gmm_cause",
                 [](const Message& m) { return Num(*Body<UETermDeregistrationRequest>(m).MMCause); }}}});
  c.push_back(
      {"DL NAS transport, additional information that holds a cause element, back-off timer",
       "7E 00 68 01 00 05 2E 01 01 D3 24"
       " 12 01"        // PDU session ID
       " 24 02 58 12"  // additional information
       " 37 01 21",    // back-off timer value
       {{"nas_5gs.mm.pld_cont_type", [](const Message& m) { return Num(Body<DLNasTransport>(m).PayloadType); }},
        {"nas_5gs.sm.message_type",
         [](const Message& m) { return fmt::format("{:#04x}", Body<DLNasTransport>(m).Payload.at(3)); }},
        {"nas_5gs.mm.5gmm_cause", [](const Message& m) { return NumOrAbsent(Body<DLNasTransport>(m).MMCause); }}},
       [](const Message& m) { EXPECT_EQ(Body<DLNasTransport>(m).PduSessID, 1); }});
  c.push_back({"UL NAS transport, old PDU session ID whose value octet is the S-NSSAI IEI, additional information",
               "7E 00 67 01 00 04 2E 01 01 D1"
               " 12 01"                             // PDU session ID
               " 59 22"                             // old PDU session ID (TV)
               " 81"                                // request type
               " 22 01 01"                          // S-NSSAI
               " 25 09 08 69 6E 74 65 72 6E 65 74"  // DNN
               " 24 01 25",                         // additional information
               {{"nas_5gs.mm.req_type", [](const Message& m) { return Num(Body<ULNasTransport>(m).ReqType); }},
                {"nas_5gs.mm.sst", [](const Message& m) { return Num(Body<ULNasTransport>(m).SNssai->Sst); }},
                {"nas_5gs.cmn.dnn", [](const Message& m) { return std::string(Body<ULNasTransport>(m).DNN); }}},
               [](const Message& m) { EXPECT_EQ(Body<ULNasTransport>(m).PduSessID, 1); }});
  c.push_back(
      {"authentication request, 5G-AKA with RAND octets that look like elements",
       "7E 00 56 02 02 00 00"
       " 21 78 00 10 20 10 21 22 23 24 25 26 27 28 29 2A 2B"      // RAND (TV, 16 value octets)
       " 20 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",  // AUTN
       {{"nas_5gs.mm.nas_key_set_id", [](const Message& m) { return Num(Body<AuthenticationRequest>(m).NgKsi); }},
        {"gsm_a.dtap.rand", [](const Message& m) { return Colons(Body<AuthenticationRequest>(m).Rand); }},
        {"gsm_a.dtap.autn", [](const Message& m) { return Colons(Body<AuthenticationRequest>(m).Autn); }}},
       [](const Message& m) { EXPECT_TRUE(Body<AuthenticationRequest>(m).EapMessage.empty()); }});
  return c;
}

TEST(NasMmSkip, UnkeptElementsArePassedOverAsTsharkReadsThem) {
  const auto cases = Cases();
  std::vector<std::vector<uint8_t>> pdus;
  for (const auto& sc : cases) pdus.push_back(H(sc.hex));
  std::vector<nascheck::Packet> pkts;
  if (!testpeers::PeerMissing(nascheck::Available(), "tshark")) {
    auto r = nascheck::Dissect(pdus, nascheck::PcapPath("nas_mm_skip"));
    ASSERT_TRUE(r) << r.error().Text();
    pkts = std::move(*r);
  } else if (std::getenv("CI") != nullptr) {
    FAIL() << "tshark is not installed";
  }
  Parser p;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& sc = cases[i];
    SCOPED_TRACE(sc.name + " = " + testing::Hex(pdus[i]));
    auto m = p.Decode(nullptr, pdus[i]);
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) continue;
    sc.more(*m);
    if (pkts.empty()) continue;
    const auto& pkt = pkts[i];
    EXPECT_EQ(pkt.Problems(), std::vector<std::string>{});
    if (std::getenv("NASCHECK_DUMP") != nullptr) std::cout << pkt.layers.dump(1) << "\n";
    for (const auto& k : sc.kept) {
      std::string shown;
      if (k.field.ends_with("[]")) {
        shown = Join(pkt.Values(k.field.substr(0, k.field.size() - 2)), [](const std::string& v) { return v; });
      } else {
        shown = pkt.Value(k.field);
      }
      EXPECT_EQ(k.got(*m), shown) << k.field;
    }
  }
}

// Every prefix of those messages gives one of two answers: ErrTooShortToParse
// (an element cut short), or a message of its own whose encoding reads back
// to the same encoding (the encoder writes some optional elements with their
// defaults, and leaves out what was skipped or not kept, so it need not be the
// prefix). None is read past its end (each prefix is its own allocation, so
// ASan sees any).
TEST(NasMmSkip, EveryPrefixIsAShorterMessageOrTooShort) {
  Parser p;
  for (const auto& sc : Cases()) {
    const auto whole = H(sc.hex);
    for (size_t n = 0; n < whole.size(); ++n) {
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
      auto r = p.Decode(nullptr, cut);
      if (!r) {
        EXPECT_EQ(r.error(), talerrors::ErrTooShortToParse) << sc.name << " cut at " << n << ": " << r.error().Text();
        continue;
      }
      auto back = p.Encode(nullptr, *r);
      if (!back) {
        EXPECT_EQ(back.error(), talerrors::ErrMandParamMissing) << sc.name << " cut at " << n;
        continue;
      }
      auto again = p.Decode(nullptr, *back);
      ASSERT_TRUE(again) << sc.name << " cut at " << n << ": " << again.error().Text();
      auto twice = p.Encode(nullptr, *again);
      ASSERT_TRUE(twice) << sc.name << " cut at " << n << ": " << twice.error().Text();
      EXPECT_EQ(testing::Hex(*twice), testing::Hex(*back)) << sc.name << " cut at " << n;
    }
  }
}

TEST(NasMmSkip, ElementRunningPastTheMessageFails) {
  struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"TLV length past the end", "7E 00 42 01 01 5E 05 15"},
      {"TLV without its length", "7E 00 42 01 01 5E"},
      {"TLV-E length past the end", "7E 00 42 01 01 79 00 10 01"},
      {"TLV-E with one length octet", "7E 00 42 01 01 7A 00"},
      {"fixed TV cut short", "7E 00 41 01 00 01 F0 52 02 F8 39"},
      {"fixed TV of the downlink cut short", "7E 00 5D 21 01 02 E0 60 57"},
  };
  Parser p;
  for (const auto& c : cases) {
    auto r = p.Decode(nullptr, H(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), talerrors::ErrTooShortToParse) << c.name;
  }
}

// The same identifier has a different format in another message: 0x21 is the
// RAND (TV, 16 octets) of an authentication request but the network feature
// support (TLV) of a registration accept; 0x58 is a TV cause in a DL NAS
// transport but a TLV elsewhere.
TEST(NasMmSkip, FormatFollowsTheMessage) {
  const std::vector<uint8_t> rand = H("78 00 10 20 10 21 22 23 24 25 26 27 28 29 2A 2B");
  EXPECT_EQ(SkipMmElement(NAS_AUTH_REQUEST, 0x21, rand), 16u);
  EXPECT_EQ(SkipMmElement(NAS_REGISTER_ACCEPT, 0x21, H("02 00 00")), 3u);
  EXPECT_EQ(SkipMmElement(NAS_DLNAS_TRANSPORT, 0x58, H("16")), 1u);
  EXPECT_EQ(SkipMmElement(NAS_REGISTER_REQUEST, 0x52, H("02 F8 39 00 10 01")), 6u);
  EXPECT_EQ(SkipMmElement(NAS_REGISTER_ACCEPT, 0x52, H("01 00")), 2u);  // not a TV there
  EXPECT_EQ(SkipMmElement(NAS_ULNAS_TRANSPORT, 0x59, H("22")), 1u);
  EXPECT_EQ(SkipMmElement(NAS_SECMODE_COMMAND, 0x57, H("12")), 1u);
  EXPECT_EQ(SkipMmElement(NAS_REGISTER_ACCEPT, 0x9A, {}), 0u);
  EXPECT_EQ(SkipMmElement(NAS_REGISTER_ACCEPT, 0x7A, H("00 02 01 02")), 4u);
  EXPECT_EQ(SkipMmElement(NAS_REGISTER_ACCEPT, 0x7A, H("00 03 01 02")).error(), talerrors::ErrTooShortToParse);
}

}  // namespace
}  // namespace nas
