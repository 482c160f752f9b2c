#include <gtest/gtest.h>

#include <functional>

#include "common/utils/logger/log.h"
#include "parsers/nas/authentication.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/registration.h"
#include "parsers/nas/testing/test_util.h"
#include "talmw/talerrors/talerrors.h"

namespace nas {
namespace {

using testing::H;
using testing::Hex;

std::string Enc(const MessageBase& body) {
  std::vector<uint8_t> buf(2048);
  auto n = body.Encode(nullptr, buf);
  if (!n) return "error:" + n.error().Text();
  return Hex(std::span(buf).first(*n));
}

template <typename T>
base::Result<T> Dec(std::string_view hex) {
  T body;
  auto s = body.Decode(nullptr, H(hex));
  if (!s) return base::Fail(s.error());
  return body;
}

template <typename T>
void ExpectRoundTrip(const T& body) {
  std::vector<uint8_t> buf(2048);
  auto n = body.Encode(nullptr, buf);
  ASSERT_TRUE(n) << n.error().Text();
  T back;
  auto s = back.Decode(nullptr, std::span(buf).first(*n));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(back == body) << Hex(std::span(buf).first(*n));
}

const std::string kSuci = "suci-0-208-93-0000-0-0-0000000001";
const std::string kSuciLv = "000d0102f839000000000000000010";

SecCapability Cap(uint8_t ea, uint8_t ia) {
  SecCapability c;
  c.FiveGEA.SetOctet(ea);
  c.FiveGIA.SetOctet(ia);
  return c;
}

// ---- Registration ----

TEST(NasRegistration, RequestEncoding) {
  RegistrationRequest r;
  r.RegType = {true, RegType(1)};
  r.MobileID = {1, kSuci};
  EXPECT_EQ(Enc(r), "09" + kSuciLv);
  r.NgKsi = 7;
  EXPECT_EQ(Enc(r), "79" + kSuciLv);

  r.ReqSNssai = {{.Sst = 1, .IsSdPres = true, .Sd = 1}};
  EXPECT_TRUE(Enc(r).ends_with("2f050401000001"));
  r.ReqSNssai = {{.Sst = 1}};
  EXPECT_TRUE(Enc(r).ends_with("2f020101"));
  r.ReqSNssai.clear();
  r.MMCapability = MMCapability{.S1ModeCapability = true};
  r.SecCapability = Cap(0xA0, 0xA0);
  EXPECT_EQ(Enc(r), "79" + kSuciLv + "100101" + "2e02a0a0");

  RegistrationRequest bad;
  bad.MobileID = {1, "suci-0-208"};
  EXPECT_EQ(Enc(bad), "error:Message Encode failed");
}

TEST(NasRegistration, RequestDecoding) {
  auto r = Dec<RegistrationRequest>("79" + kSuciLv + "99" + "100101" + "2e02a0a0" + "2f07010104010000 02");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RegType, (FiveGRegType{true, RegType(1)}));
  EXPECT_EQ(r->NgKsi, 7);
  EXPECT_EQ(r->MobileID, (MobileID{1, kSuci}));
  EXPECT_EQ(r->MMCapability, MMCapability{.S1ModeCapability = true});
  ASSERT_TRUE(r->SecCapability);
  EXPECT_TRUE(r->SecCapability->FiveGEA.FiveGEA2);
  EXPECT_EQ(r->ReqSNssai, (std::vector<SNssai>{{.Sst = 1}, {.Sst = 1, .IsSdPres = true, .Sd = 2}}));

  EXPECT_EQ(Dec<RegistrationRequest>("").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<RegistrationRequest>("79 00 0d 01").error(), talerrors::ErrTooShortToParse);
  // a known IEI as the last octet, a capability cut short
  EXPECT_EQ(Dec<RegistrationRequest>("79" + kSuciLv + "2e").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<RegistrationRequest>("79" + kSuciLv + "2e04a0a0").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<RegistrationRequest>("79" + kSuciLv + "2f").error(), talerrors::ErrTooShortToParse);
}

TEST(NasRegistration, AcceptCompleteReject) {
  auto a = Dec<RegistrationAccept>("0101");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->RegRes.RegisterResult, 1);
  EXPECT_FALSE(a->MobileID || a->TaiList);
  EXPECT_TRUE(a->AllowedNssai.empty());

  auto n1 = Dec<RegistrationAccept>("0101 15020101");
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1->AllowedNssai, (std::vector<SNssai>{{.Sst = 1}}));
  auto n2 = Dec<RegistrationAccept>("0101 1507010104010000 02");
  ASSERT_TRUE(n2);
  EXPECT_EQ(n2->AllowedNssai, (std::vector<SNssai>{{.Sst = 1}, {.Sst = 1, .IsSdPres = true, .Sd = 2}}));
  auto n0 = Dec<RegistrationAccept>("0101 1500");
  ASSERT_TRUE(n0);
  EXPECT_TRUE(n0->AllowedNssai.empty());
  EXPECT_EQ(Dec<RegistrationAccept>("").error(), talerrors::ErrTooShortToParse);

  RegistrationAccept full;
  full.RegRes = {.SMSOverNasAllowed = true, .RegisterResult = 1};
  full.MobileID = MobileID{2, "208f93acef00eddaebfe"};
  full.TaiList = FiveGTAIList{0, {{"20893f", {1}}}};
  full.AllowedNssai = {{.Sst = 1}, {.Sst = 2, .IsSdPres = true, .Sd = 0x10203}};
  EXPECT_EQ(Enc(full),
            "0109"
            "77000bf202f839cafe00deadbeef"
            "54070002f839000001"
            "150701010402010203");
  ExpectRoundTrip(full);

  EXPECT_EQ(Enc(RegistrationComplete{}), "");
  EXPECT_TRUE(Dec<RegistrationComplete>("").has_value());
  EXPECT_TRUE(Dec<RegistrationComplete>("01 02 03").has_value());

  RegistrationReject rej;
  rej.MMCause = 3;
  EXPECT_EQ(Enc(rej), "03");
  rej.EapMessage = {1, 2, 3, 4, 5};
  EXPECT_EQ(Enc(rej), "037800050102030405");
  ExpectRoundTrip(rej);
  auto r = Dec<RegistrationReject>("03 99");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MMCause, 3);
  EXPECT_TRUE(r->EapMessage.empty());
  EXPECT_EQ(Dec<RegistrationReject>("").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<RegistrationReject>("03 78 00 05 01").error(), talerrors::ErrTooShortToParse);
}

// ---- Authentication ----

const std::string k16 = "00112233445566778899aabbccddeeff";

TEST(NasAuthentication, RequestEncoding) {
  AuthenticationRequest a;
  a.NgKsi = 0x1A;
  a.Abba = "0000";
  a.Rand = k16;
  a.Autn = k16;
  EXPECT_EQ(Enc(a),
            "0a020000"
            "21" +
                k16 + "2010" + k16);
  EXPECT_EQ(Enc(a).size(), 39u * 2);

  AuthenticationRequest eap;
  eap.Abba = "0000";
  eap.EapMessage = {1, 2, 0, 6, 1, 0};
  EXPECT_EQ(Enc(eap),
            "00020000"
            "780006"
            "010200060100");

  struct {
    const char* what;
    AuthenticationRequest r;
  } missing[] = {
      {"no abba", AuthenticationRequest{}},
      {"abba only",
       [] {
         AuthenticationRequest r;
         r.Abba = "0000";
         r.Rand = k16;
         return r;
       }()},
      {"empty abba with eap",
       [] {
         AuthenticationRequest r;
         r.EapMessage = {1};
         return r;
       }()},
  };
  for (const auto& m : missing) EXPECT_EQ(Enc(m.r), "error:Manadatory param missing") << m.what;

  AuthenticationRequest shortRand = a;
  shortRand.Rand = k16.substr(2);
  EXPECT_EQ(Enc(shortRand), "error:Manadatory param missing");
}

TEST(NasAuthentication, RequestDecoding) {
  auto a = Dec<AuthenticationRequest>(
      "0a020000"
      "21" +
      k16 + "2010" + k16 + "780002abcd");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->NgKsi, 0x0A);
  EXPECT_EQ(a->Abba, "0000");
  EXPECT_EQ(a->Rand, k16);
  EXPECT_EQ(a->Autn, k16);
  EXPECT_EQ(Hex(a->EapMessage), "abcd");
  EXPECT_EQ(Dec<AuthenticationRequest>("00020000 21 0011").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<AuthenticationRequest>("").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<AuthenticationRequest>("00").error(), talerrors::ErrTooShortToParse);
}

TEST(NasAuthentication, OtherMessages) {
  AuthenticationResponse resp;
  resp.AuthRes = k16;
  EXPECT_EQ(Enc(resp), "2d10" + k16);
  EXPECT_EQ(Enc(AuthenticationResponse{}), "error:Manadatory param missing");
  auto d = Dec<AuthenticationResponse>("55 01 2d 2d 01 ab");  // an unknown TLV first
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AuthRes, "ab");
  EXPECT_TRUE(Dec<AuthenticationResponse>("").has_value());

  AuthenticationResult res;
  EXPECT_EQ(Enc(res), "error:Manadatory param missing");
  res.NgKsi = 2;
  res.EapMessage = {0x03, 0x01, 0x00, 0x04};
  EXPECT_EQ(Enc(res), "02000403010004");
  res.Abba = "0000";
  ExpectRoundTrip(res);
  EXPECT_EQ(Dec<AuthenticationResult>("").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<AuthenticationResult>("02").error(), talerrors::ErrTooShortToParse);

  AuthenticationFailure f;
  f.MMCause = 21;
  EXPECT_EQ(Enc(f), "15");
  f.AuthFail = "0102030405060708090a0b0c0d0e";
  EXPECT_EQ(Enc(f), "15300e0102030405060708090a0b0c0d0e");
  ExpectRoundTrip(f);
  EXPECT_EQ(Dec<AuthenticationFailure>("").error(), talerrors::ErrTooShortToParse);

  EXPECT_EQ(Enc(AuthenticationReject{}), "");
  auto rj = Dec<AuthenticationReject>("");
  ASSERT_TRUE(rj);
  EXPECT_TRUE(rj->EapMessage.empty());
  AuthenticationReject withEap;
  withEap.EapMessage = {4, 1, 0, 4};
  EXPECT_EQ(Enc(withEap), "78000404010004");
  ExpectRoundTrip(withEap);
}

// ---- Identity and security mode ----

TEST(NasIdentitySecurityMode, Identity) {
  IdentityRequest r;
  r.IDType = 1;
  EXPECT_EQ(Enc(r), "01");
  r.IDType = 0x0D;
  EXPECT_EQ(Enc(r), "05");
  EXPECT_EQ(Dec<IdentityRequest>("f3")->IDType, 3);
  EXPECT_EQ(Dec<IdentityRequest>("").error(), talerrors::ErrTooShortToParse);

  IdentityResponse resp;
  resp.MobileID = {1, kSuci};
  EXPECT_EQ(Enc(resp), kSuciLv);
  ExpectRoundTrip(resp);
  resp.MobileID = {3, "490154203237518"};
  ExpectRoundTrip(resp);
  EXPECT_EQ(Dec<IdentityResponse>("").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<IdentityResponse>("000d01").error(), talerrors::ErrTooShortToParse);
  resp.MobileID = {1, "suci-0-1"};
  EXPECT_EQ(Enc(resp), "error:Message Encode failed");
}

TEST(NasIdentitySecurityMode, SecurityModeCommand) {
  SecurityModeCommand c;
  c.SecAlgos = {Nas5GIntAlgo(2), Nas5GEncAlgo(0)};
  c.SecCapability = Cap(0xA0, 0xA0);
  EXPECT_EQ(Enc(c), "020002a0a0e0360100");
  c.IMEISVReq = true;
  EXPECT_EQ(Enc(c), "020002a0a0e1360100");
  c.Abba = "0000";
  c.EapMessage = {1, 2, 0, 4};
  // The EAP message comes before the ABBA, as TS 24.501 orders them.
  EXPECT_EQ(Enc(c),
            "020002a0a0e1360100"
            "78000401020004"
            "38020000");
  ExpectRoundTrip(c);

  SecurityModeCommand none = c;
  none.SecAlgos.IntAlgo = Nas5GIntAlgo(255);
  EXPECT_EQ(Enc(none), "error:Manadatory param missing");
  none.SecAlgos = {Nas5GIntAlgo(1), Nas5GEncAlgo(255)};
  EXPECT_EQ(Enc(none), "error:Manadatory param missing");

  auto d = Dec<SecurityModeCommand>("20 01 02 a0 a0 e1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SecAlgos, (SecurityAlgos{Nas5GIntAlgo(0), Nas5GEncAlgo(2)}));
  EXPECT_EQ(d->NgKsi, 1);
  EXPECT_TRUE(d->SecCapability.FiveGEA.FiveGEA0 && d->SecCapability.FiveGEA.FiveGEA2);
  EXPECT_TRUE(d->IMEISVReq);
  // The older order (ABBA before EAP) is read as well.
  auto old = Dec<SecurityModeCommand>(
      "020002a0a0e1360103"
      "38020000"
      "78000401020004");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Abba, "0000");
  EXPECT_EQ(old->EapMessage, (ByteBuffer{1, 2, 0, 4}));
  EXPECT_EQ(old->AddlSecInfo, (AddlSecInfo{true, true}));
  for (const char* h : {"", "02", "0200", "020002a0", "020002a0a0e036", "020002a0a0e038"}) {
    EXPECT_EQ(Dec<SecurityModeCommand>(h).error(), talerrors::ErrTooShortToParse) << h;
  }
}

TEST(NasIdentitySecurityMode, CompleteAndReject) {
  EXPECT_EQ(Enc(SecurityModeComplete{}), "");
  EXPECT_TRUE(Dec<SecurityModeComplete>("").has_value());
  SecurityModeComplete c;
  c.NasContainer = {0x7E, 0x00, 0x41};
  EXPECT_EQ(Enc(c), "7100037e0041");
  c.ImeiSV = MobileID{3, "490154203237518"};
  EXPECT_EQ(Enc(c),
            "7700084b09512430325781"
            "7100037e0041");
  ExpectRoundTrip(c);
  EXPECT_EQ(Dec<SecurityModeComplete>("71 00 05 7e").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<SecurityModeComplete>("77 00").error(), talerrors::ErrTooShortToParse);

  SecurityModeReject r;
  r.MMCause = 0x17;
  EXPECT_EQ(Enc(r), "17");
  EXPECT_EQ(Dec<SecurityModeReject>("17 ff")->MMCause, 0x17);
  EXPECT_EQ(Dec<SecurityModeReject>("").error(), talerrors::ErrTooShortToParse);
}

// ---- De-registration ----

TEST(NasDeregistration, Requests) {
  UEOrigDeregistrationRequest o;
  o.DeregType.AccessType = 2;
  EXPECT_EQ(Enc(o), "error:Manadatory param missing");
  o.MobileID = MobileID{2, "208f93acef00eddaebfe"};
  EXPECT_EQ(Enc(o), "02000bf202f839cafe00deadbeef");
  o.DeregType = {true, true, 2};
  o.NgKsi = 1;
  EXPECT_TRUE(Enc(o).starts_with("1e"));
  ExpectRoundTrip(o);
  auto d = Dec<UEOrigDeregistrationRequest>("7b" + kSuciLv + "ffff");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DeregType, (DeregType{true, false, 3}));
  EXPECT_EQ(d->NgKsi, 7);
  EXPECT_EQ(Dec<UEOrigDeregistrationRequest>("").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<UEOrigDeregistrationRequest>("7b 00 0d 01").error(), talerrors::ErrTooShortToParse);

  UETermDeregistrationRequest t;
  t.DeregType = {false, true, 1};
  EXPECT_EQ(Enc(t), "05");
  t.MMCause = 0x0B;
  EXPECT_EQ(Enc(t), "05580b");
  ExpectRoundTrip(t);
  auto t1 = Dec<UETermDeregistrationRequest>("02");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->DeregType.AccessType, 2);
  EXPECT_FALSE(t1->MMCause);
  EXPECT_EQ(Dec<UETermDeregistrationRequest>("02 5f 01 58 58 09")->MMCause, 9);  // T3346 passed over whole
  EXPECT_EQ(Dec<UETermDeregistrationRequest>("02 5f 05 58").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<UETermDeregistrationRequest>("02 58").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<UETermDeregistrationRequest>("").error(), talerrors::ErrTooShortToParse);

  EXPECT_EQ(Enc(UEOrigDeregistrationAccept{}), "");
  EXPECT_EQ(Enc(UETermDeregistrationAccept{}), "");
  EXPECT_TRUE(Dec<UEOrigDeregistrationAccept>("aa").has_value());
  EXPECT_TRUE(Dec<UETermDeregistrationAccept>("").has_value());
}

// ---- NAS transport ----

TEST(NasTransport, UplinkEncoding) {
  ULNasTransport u;
  u.PayloadType = 1;
  u.Payload = {0x2E, 0x01, 0x06, 0xD4};
  u.PduSessID = 1;
  EXPECT_EQ(Enc(u), "0100042e0106d41201");
  u.ReqType = 1;
  u.SNssai = SNssai{.Sst = 1};
  u.DNN = "dnn1";
  EXPECT_EQ(Enc(u),
            "0100042e0106d41201"
            "81"
            "220101"
            "250504646e6e31");
  ExpectRoundTrip(u);
  u.PduSessID = 0;
  EXPECT_NE(Enc(u).find("1200"), std::string::npos);

  ULNasTransport noType = u;
  noType.PayloadType = 0;
  EXPECT_EQ(Enc(noType), "error:Manadatory param missing");
  ULNasTransport noPayload = u;
  noPayload.Payload.clear();
  EXPECT_EQ(Enc(noPayload), "error:Manadatory param missing");
}

TEST(NasTransport, UplinkDecoding) {
  auto u = Dec<ULNasTransport>("0100042e0106d4 1205 24 01 33 8f 220101 250504646e6e31");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->PduSessID, 5);
  EXPECT_EQ(u->ReqType, 15);
  EXPECT_EQ(u->SNssai, SNssai{.Sst = 1});
  EXPECT_EQ(u->DNN, "dnn1");
  EXPECT_EQ(Dec<ULNasTransport>("0100042e0106d4 81")->ReqType, 1);
  for (const char* h : {"", "01", "010005aa", "0100042e0106d4 12", "0100042e0106d4 2201", "0100042e0106d4 2503"}) {
    EXPECT_EQ(Dec<ULNasTransport>(h).error(), talerrors::ErrTooShortToParse) << h;
  }
}

TEST(NasTransport, Downlink) {
  DLNasTransport d;
  d.PayloadType = 1;
  d.Payload = {0xAA, 0xBB};
  d.PduSessID = 5;
  EXPECT_EQ(Enc(d), "010002aabb1205");
  d.MMCause = 0x16;
  EXPECT_EQ(Enc(d), "010002aabb12055816");
  ExpectRoundTrip(d);
  DLNasTransport empty;
  empty.PayloadType = 1;
  EXPECT_EQ(Enc(empty), "error:Manadatory param missing");

  auto r = Dec<DLNasTransport>("01 00 02 AA BB 12 05 58 09");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PayloadType, 1);
  EXPECT_EQ(Hex(r->Payload), "aabb");
  EXPECT_EQ(r->PduSessID, 5);
  EXPECT_EQ(r->MMCause, 9);
  EXPECT_EQ(Dec<DLNasTransport>("01 00 05 AA").error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(Dec<DLNasTransport>("01 00 01 AA 58").error(), talerrors::ErrTooShortToParse);
}

// What the decoders log about a received message: records are written with
// their field names, nested records included, as the service's log readers expect.
TEST(NasMmMessages, DecodersLogTheReceivedRecords) {
  struct {
    std::function<base::Status(std::span<const uint8_t>)> decode;
    const char* body;
    const char* line;
  } cases[] = {
      {[](auto b) { return RegistrationRequest{}.Decode(nullptr, b); },
       "79"
       "000d0102f839000000000000000010",
       "Received RegType:{true 1} and NgKsi:7"},
      {[](auto b) { return RegistrationAccept{}.Decode(nullptr, b); }, "0119",
       "Received Register Result:{NSSAAPerfomed:true SMSOverNasAllowed:true RegisterResult:1}"},
      {[](auto b) { return SecurityModeCommand{}.Decode(nullptr, b); },
       "2001"
       "04a0208040",
       "Received SecCapability Result:{FiveGEA:{FiveGEA:160 FiveGEA0:true FiveGEA1:false FiveGEA2:true "
       "FiveGEA3:false FiveGEA4:false FiveGEA5:false FiveGEA6:false FiveGEA7:false} "
       "FiveGIA:{FiveGIA:32 FiveGIA0:false FiveGIA1:false FiveGIA2:true FiveGIA3:false FiveGIA4:false "
       "FiveGIA5:false FiveGIA6:false FiveGIA7:false} IsEutraSup:true "
       "EEA:{EEA:128 EEA0:true EEA1:false EEA2:false EEA3:false EEA4:false EEA5:false EEA6:false EEA7:false} "
       "EIA:{EIA:64 EIA0:false EIA1:true EIA2:false EIA3:false EIA4:false EIA5:false EIA6:false EIA7:false}}"},
      {[](auto b) { return UEOrigDeregistrationRequest{}.Decode(nullptr, b); },
       "7b"
       "000d0102f839000000000000000010",
       "Received DeregType:{IsSwitchOff:true ReRegReqd:false AccessType:3}, NgKsi:7"},
      {[](auto b) { return IdentityResponse{}.Decode(nullptr, b); }, "00084b09512430325781",
       "Received ID:{IDType:3 ID:490154203237518}"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<logger::MemoryOutput>();
    auto old = logger::SetOutput(out);
    auto s = c.decode(H(c.body));
    logger::SetOutput(old);
    ASSERT_TRUE(s) << c.body;
    bool found = false;
    for (const auto& l : out->Lines()) found = found || l.find(std::string("msg=\"") + c.line) != std::string::npos;
    EXPECT_TRUE(found) << c.line;
  }
}

// Whole messages through the parser, both ways.
TEST(NasMmMessages, ThroughTheParser) {
  Parser p;
  auto ul = std::make_unique<ULNasTransport>();
  ul->PayloadType = 1;
  ul->Payload = {0x2E, 0x01, 0x06, 0xD4};
  ul->PduSessID = 1;
  auto wire = p.Encode(nullptr, Message{Header{0x7E, 0, 0, NAS_ULNAS_TRANSPORT}, std::move(ul)});
  ASSERT_TRUE(wire);
  EXPECT_EQ(Hex(*wire), "7e00670100042e0106d41201");
  EXPECT_EQ(Hex(*p.Encode(nullptr, Message{Header{0x7E, 0, 0, NAS_UEORIG_DEREGISTER_ACCEPT},
                                           std::make_unique<UEOrigDeregistrationAccept>()})),
            "7e0046");
  EXPECT_EQ(Hex(*p.Encode(nullptr, Message{Header{0x7E, 0, 0, NAS_UETERM_DEREGISTER_ACCEPT},
                                           std::make_unique<UETermDeregistrationAccept>()})),
            "7e0048");

  auto dl = p.Decode(nullptr, H("7e0068 010002aabb12055809"));
  ASSERT_TRUE(dl);
  ASSERT_NE(GetDLNasTransport(dl->Message.get()), nullptr);
  EXPECT_EQ(GetDLNasTransport(dl->Message.get())->MMCause, 9);
  auto smc = p.Decode(nullptr, H("7e005d 020002a0a0e0360100"));
  ASSERT_TRUE(smc);
  ASSERT_NE(GetSecurityModeCommand(smc->Message.get()), nullptr);
  EXPECT_EQ(GetIdentityRequest(smc->Message.get()), nullptr);
  auto idr = p.Decode(nullptr, H("7e005b 01"));
  ASSERT_TRUE(idr);
  EXPECT_EQ(GetIdentityRequest(idr->Message.get())->IDType, 1);
  auto dereg = p.Decode(nullptr, H("7e0047 05580b"));
  ASSERT_TRUE(dereg);
  EXPECT_EQ(GetUETermDeregistrationRequest(dereg->Message.get())->MMCause, 0x0B);
  auto auth = p.Decode(nullptr, H("7e0056 00020000 780002abcd"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(Hex(GetAuthenticationRequest(auth->Message.get())->EapMessage), "abcd");
}

}  // namespace
}  // namespace nas
