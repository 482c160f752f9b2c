#include "parsers/nas/pdu_session.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/logger/log.h"

#include "parsers/nas/parser.h"
#include "parsers/nas/testing/sm_test_vectors.h"
#include "parsers/nas/testing/test_util.h"
#include "talmw/talerrors/talerrors.h"

namespace nas {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A body with only its 5GSM cause set.
template <typename Body>
Body WithCause(uint8_t cause) {
  Body b;
  b.X5GSMCause = SmCause(cause);
  return b;
}

Header SmHeader(MsgType t, uint8_t pduSessionId = 1, uint8_t pti = 0) { return Header{kEpd5GSM, pduSessionId, pti, t}; }

// The whole message as the parser encodes it.
template <typename Body>
Bytes EncodeMsg(MsgType t, Body body) {
  Parser p;
  Message m{SmHeader(t), std::make_unique<Body>(std::move(body))};
  auto wire = p.Encode(nullptr, m);
  EXPECT_TRUE(wire.has_value()) << (wire ? "" : wire.error().Text());
  return wire ? *wire : Bytes{};
}

// The body of type Body decoded from a whole message; fails the test when the
// parser refuses it or makes another body.
template <typename Body>
Body DecodeMsg(const Bytes& wire) {
  Parser p;
  auto m = p.Decode(nullptr, wire);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  if (!m) return Body{};
  auto* b = dynamic_cast<Body*>(m->Message.get());
  EXPECT_NE(b, nullptr);
  return b ? *b : Body{};
}

base::Error DecodeError(const Bytes& wire) {
  Parser p;
  auto m = p.Decode(nullptr, wire);
  EXPECT_FALSE(m.has_value());
  return m ? base::Error() : m.error();
}

// An accept as a network sends it: IPv4 address, DNS servers, one default rule,
// one flow description, S-NSSAI and DNN.
PduSessionEstAccept RichAccept() {
  PduSessionEstAccept a;
  a.PduSessType = PduSessionTypeIPv4;
  a.SscMode = 1;
  QosRulesItem rule;
  rule.RuleID = 1;
  rule.OpCode = RuleOpCreate;
  rule.DQRBit = 1;
  rule.PFCount = 1;
  rule.PFList.push_back(PF{.PFDir = 3, .PFId = 1, .PFLen = 1, .PFCont = {0x01}});
  rule.Precedence = 255;
  rule.Qfi = 1;
  a.AuthQosRules.QosRules.push_back(rule);
  a.SessionAmbr = {.UnitDownlink = 6, .AmbrDownlink = 100, .UnitUplink = 6, .AmbrUplink = 50};
  a.PduAddr = PduAddress{.PduSessionType = 1, .Ipv4Addr = "10.45.0.2"};
  a.SNssai = SNssai{.Sst = 1, .IsSdPres = true, .Sd = 0x010203};
  QosDescItem flow;
  flow.Qfi = 1;
  flow.OpCode = QosDescOpCreate;
  flow.Ebit = 1;
  flow.NumParams = 1;
  flow.Params.push_back(QosDescParameters{.ParamID = 1, .ParamLen = 1, .ParamContent = {0x09}});
  a.QosDesc = QosDescription{{flow}};
  ExtendedProtocolConfigOptionsNWToMS pco;
  pco.AdditionalParamList.push_back(
      {.ContainerID = ContainerDnsServerIPv4, .LengthContainerContents = 4, .ContainerContent = {8, 8, 8, 8}});
  pco.AdditionalParamList.push_back(
      {.ContainerID = ContainerDnsServerIPv6,
       .LengthContainerContents = 16,
       .ContainerContent = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}});
  a.ExtPco = pco;
  a.Dnn = DNN{"internet"};
  return a;
}

const Bytes kRichAcceptBody = {
    0x11,                                                                          // type IPv4, SSC mode 1
    0x00, 0x09, 0x01, 0x00, 0x06, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01,              // QoS rules
    0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32,                                      // session AMBR
    0x29, 0x05, 0x01, 0x0A, 0x2D, 0x00, 0x02,                                      // PDU address
    0x22, 0x04, 0x01, 0x01, 0x02, 0x03,                                            // S-NSSAI
    0x79, 0x00, 0x06, 0x01, 0x20, 0x41, 0x01, 0x01, 0x09,                          // QoS flow descriptions
    0x7B, 0x00, 0x1B, 0x80, 0x00, 0x0D, 0x04, 0x08, 0x08, 0x08, 0x08,              // ePCO: DNS IPv4
    0x00, 0x03, 0x10, 0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0,    0,    0, 0, 0, 0,  //       DNS IPv6
    0,    0,    0x88, 0x88,                                                        //
    0x25, 0x09, 0x08, 'i',  'n',  't',  'e',  'r',  'n',  'e',  't',               // DNN
};

TEST(PduSessionEstablishmentTest, RequestEncodesAsTheStandardLaysItOut) {
  PduSessionEstReq r;
  r.IntgrProtMaxDataRate = {.Ul = 0xFF, .Dl = 0xFF};
  r.PduSessType = 1;
  r.SscMode = 1;
  r.X5GSmCap = SMCapability{.MH6PduCapability = false, .RqosCapability = true};
  r.MaxNumSuppPF = MaxNoOfSupportedPF{34};
  const Bytes want = {0x2E, 0x01, 0x00, 0xC1, 0xFF, 0xFF, 0x91, 0xA1, 0x28, 0x01, 0x01, 0x55, 0x04, 0x40};
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_EST_REQ, r), want);
  EXPECT_EQ(DecodeMsg<PduSessionEstReq>(want), r);

  r.AlwaysOnPduReq = 1;
  r.PduDnContainer = {'u', 's', 'e', 'r'};
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_EST_REQ, r), Cat({want, {0xB1, 0x39, 0x04, 'u', 's', 'e', 'r'}}));
}

TEST(PduSessionEstablishmentTest, RequestReadsBothContainerLengthsAndTheUeOptions) {
  const Bytes head = {0x2E, 0x01, 0x00, 0xC1, 0x00, 0x00};
  // One-octet length (standard), then two-octet length (older encoders).
  for (const Bytes& container : {Bytes{0x39, 0x03, 'a', 'b', 'c'}, Bytes{0x39, 0x00, 0x03, 'a', 'b', 'c'}}) {
    auto r = DecodeMsg<PduSessionEstReq>(Cat({head, container, {0xA2}}));
    EXPECT_EQ(r.PduDnContainer, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(r.SscMode, 2);
  }
  // ePCO asking for DNS servers over IPv4 and IPv6.
  auto r = DecodeMsg<PduSessionEstReq>(Cat({head, {0x7B, 0x00, 0x07, 0x80, 0x00, 0x0D, 0x00, 0x00, 0x03, 0x00, 0x92}}));
  ASSERT_TRUE(r.ExtPco.has_value());
  EXPECT_EQ(r.ExtPco->AddlParamReqestFlag, RequestDnsServerIPv4 | RequestDnsServerIPv6);
  EXPECT_EQ(r.PduSessType, 2);
}

TEST(PduSessionEstablishmentTest, AcceptEncodesAndDecodes) {
  const PduSessionEstAccept a = RichAccept();
  const Bytes wire = Cat({{0x2E, 0x01, 0x00, 0xC2}, kRichAcceptBody});
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_EST_ACPT, a), wire);
  PduSessionEstAccept back = DecodeMsg<PduSessionEstAccept>(wire);
  EXPECT_EQ(back, a);
  // The session AMBR sits right behind the QoS rules.
  EXPECT_EQ(back.SessionAmbr.AmbrDownlink, 100);
  EXPECT_EQ(back.SessionAmbr.AmbrUplink, 50);
  ASSERT_TRUE(back.PduAddr.has_value());
  EXPECT_EQ(back.PduAddr->Ipv4Addr, "10.45.0.2");
}

TEST(PduSessionEstablishmentTest, AcceptOfOlderEncodersDecodes) {
  // Rule length one too long, IPv4v6 address of length 12 with the IPv6
  // address as text, configuration octet 0x10 and the DNN label length as a
  // decimal digit.
  const Bytes wire = {0x2E, 0x01, 0x01, 0xC2, 0x11, 0x00, 0x09, 0x01, 0x00, 0x07, 0x31, 0x31, 0x01, 0x01,
                      0xFF, 0x01, 0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32, 0x29, 0x0C, 0x03, 0x0A, 0x2D,
                      0x00, 0x07, ':',  ':',  'a',  ':',  'b',  ':',  'c',  0x7B, 0x00, 0x08, 0x10, 0x00,
                      0x0D, 0x04, 0xC0, 0xA8, 0x01, 0x01, 0x25, 0x05, '4',  'd',  'n',  'n',  '1'};
  auto a = DecodeMsg<PduSessionEstAccept>(wire);
  ASSERT_EQ(a.AuthQosRules.QosRules.size(), 1u);
  EXPECT_EQ(a.AuthQosRules.QosRules[0].Qfi, 1);
  EXPECT_EQ(a.SessionAmbr.AmbrDownlink, 100);
  ASSERT_TRUE(a.PduAddr.has_value());
  EXPECT_EQ(a.PduAddr->Ipv4Addr, "10.45.0.7");
  ASSERT_TRUE(a.ExtPco.has_value());
  ASSERT_EQ(a.ExtPco->AdditionalParamList.size(), 1u);
  EXPECT_EQ(a.ExtPco->AdditionalParamList[0].ContainerContent, (Bytes{0xC0, 0xA8, 0x01, 0x01}));
  ASSERT_TRUE(a.Dnn.has_value());
  EXPECT_EQ(a.Dnn->Value, "dnn1");
}

TEST(PduSessionEstablishmentTest, AcceptAccessorFindsOnlyAnAccept) {
  Parser p;
  auto m = p.Decode(nullptr, Cat({{0x2E, 0x01, 0x00, 0xC2}, kRichAcceptBody}));
  ASSERT_TRUE(m.has_value());
  ASSERT_NE(GetPduSessionEstAccept(m->Message.get()), nullptr);
  EXPECT_EQ(GetPduSessionEstAccept(m->Message.get())->Dnn->Value, "internet");
  PduSessionRelCmd other;
  EXPECT_EQ(GetPduSessionEstAccept(&other), nullptr);
  EXPECT_EQ(GetPduSessionEstAccept(nullptr), nullptr);
}

TEST(PduSessionEstablishmentTest, AcceptFirstOctetHoldsTypeAndSscMode) {
  const Bytes wire = {0x2E, 0x01, 0x00, 0xC2, 0x21, 0x00, 0x00, 0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32};
  auto a = DecodeMsg<PduSessionEstAccept>(wire);
  EXPECT_EQ(a.PduSessType, 1);
  EXPECT_EQ(a.SscMode, 2);
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_EST_ACPT, a), wire);
}

TEST(PduSessionEstablishmentTest, AcceptOptionalPart) {
  const Bytes mandatory = {0x2E, 0x01, 0x00, 0xC2, 0x11, 0x00, 0x00, 0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32};
  const Bytes addr = {0x29, 0x05, 0x01, 0x0A, 0x01, 0x02, 0x03};
  struct Case {
    const char* name;
    Bytes optional;
    std::string dnn;
    bool addrRead;
  };
  const Case cases[] = {
      {"DNN with decimal label length", Cat({{0x25, 0x05, 0x34, 'd', 'n', 'n', '1'}, addr}), "dnn1", true},
      {"DNN with binary label length", Cat({{0x25, 0x05, 0x04, 'd', 'n', 'n', '1'}, addr}), "dnn1", true},
      {"DNN of several labels", Cat({{0x25, 0x07, 0x03, 'i', 'm', 's', 0x02, 'a', 'b'}, addr}), "ims.ab", true},
      {"unknown element at the end", Cat({addr, {0x56, 0x01}}), "", true},
      // Mapped EPS bearer contexts (not read) whose octets look like elements:
      // the element is passed over as a whole.
      {"unread TLV-E element", Cat({{0x75, 0x00, 0x03, 0x59, 0x22, 0x01}, addr}), "", true},
      {"unread TLV element", Cat({{0x18, 0x02, 0x29, 0x05}, addr}), "", true},
  };
  for (const Case& c : cases) {
    Parser p;
    auto m = p.Decode(nullptr, Cat({mandatory, c.optional}));
    ASSERT_TRUE(m.has_value()) << c.name;
    auto* a = GetPduSessionEstAccept(m->Message.get());
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->Dnn.has_value(), !c.dnn.empty()) << c.name;
    if (a->Dnn) {
      EXPECT_EQ(a->Dnn->Value, c.dnn) << c.name;
    }
    EXPECT_EQ(a->PduAddr.has_value(), c.addrRead) << c.name;
    if (a->PduAddr) {
      EXPECT_EQ(a->PduAddr->Ipv4Addr, "10.1.2.3") << c.name;
    }
    EXPECT_FALSE(a->X5GSMCause.has_value()) << c.name;
    EXPECT_FALSE(a->SNssai.has_value()) << c.name;
  }
}

TEST(PduSessionEstablishmentTest, RqTimerValueIsPassedOverAsItsTwoOctets) {
  // Read as a TLV, the timer octet 0x21 would pass over the next 33 octets.
  auto a = DecodeMsg<PduSessionEstAccept>(smvectors::kAcceptWithRqTimer);
  ASSERT_TRUE(a.PduAddr.has_value());
  EXPECT_EQ(a.PduAddr->Ipv4Addr, "10.1.2.3");
  ASSERT_TRUE(a.SNssai.has_value());
  EXPECT_EQ(a.SNssai->Sst, 1);
  ASSERT_TRUE(a.QosDesc.has_value());
  EXPECT_EQ(a.QosDesc->QosDesc.size(), 1u);
  ASSERT_TRUE(a.ExtPco.has_value());
  ASSERT_EQ(a.ExtPco->AdditionalParamList.size(), 2u);
  EXPECT_EQ(a.ExtPco->AdditionalParamList[0].ContainerContent, (Bytes{8, 8, 8, 8}));
  ASSERT_TRUE(a.Dnn.has_value());
  EXPECT_EQ(a.Dnn->Value, "internet");

  auto cmd = DecodeMsg<PduSessionModCmd>(smvectors::kModCmdWithRqTimer);
  EXPECT_EQ(cmd.X5GSMCause, SmCause(36));
  EXPECT_TRUE(cmd.SessionAmbr.has_value());
  EXPECT_EQ(cmd.AlwaysOnPduInd, 1);
  ASSERT_TRUE(cmd.AuthQosRules.has_value());
  EXPECT_EQ(cmd.AuthQosRules->QosRules.size(), 1u);
  ASSERT_TRUE(cmd.QosDesc.has_value());
  EXPECT_EQ(cmd.QosDesc->QosDesc.size(), 1u);

  // The IEI as the last octet is passed over alone.
  const Bytes lastOctet = {0x2E, 0x01, 0x00, 0xC2, 0x11, 0x00, 0x00, 0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32, 0x56};
  EXPECT_EQ(DecodeMsg<PduSessionEstAccept>(lastOctet).PduSessType, 1);
}

TEST(PduSessionEstablishmentTest, AcceptHalfOctetAndCauseElements) {
  const Bytes wire = {0x2E, 0x01, 0x00, 0xC2, 0x11, 0x00, 0x00, 0x06, 0x06, 0x00, 0x64,
                      0x06, 0x00, 0x32, 0x59, 0x32, 0x81, 0x78, 0x00, 0x02, 0x03, 0x04};
  auto a = DecodeMsg<PduSessionEstAccept>(wire);
  EXPECT_EQ(a.X5GSMCause, SmCause(50));
  EXPECT_EQ(a.AlwaysOnPduInd, 1);
  EXPECT_EQ(a.EapMessage, (Bytes{0x03, 0x04}));
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_EST_ACPT, a), wire);
}

TEST(PduSessionEstablishmentTest, MalformedAcceptIsRefused) {
  const Bytes head = {0x2E, 0x01, 0x00, 0xC2};
  const Bytes rules = {0x11, 0x00, 0x09, 0x01, 0x00, 0x06, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01};
  const Bytes ambr = {0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32};
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {
      {"empty", {}},
      {"rules cut", {0x11, 0x00, 0x09, 0x01, 0x00, 0x06}},
      {"rule filter longer than the rules", {0x11, 0x00, 0x06, 0x01, 0x00, 0x03, 0x31, 0x31, 0x05, 0x01}},
      {"no AMBR", rules},
      {"AMBR cut", Cat({rules, {0x06, 0x06, 0x00}})},
      {"PDU address cut", Cat({rules, ambr, {0x29, 0x05, 0x01, 0x0A}})},
      {"cause IEI last", Cat({rules, ambr, {0x59}})},
      {"ePCO container past element", Cat({rules, ambr, {0x7B, 0x00, 0x04, 0x80, 0x00, 0x0D, 0x04, 1, 2, 3, 4}})},
      {"flow descriptions cut", Cat({rules, ambr, {0x79, 0x00, 0x06, 0x01, 0x20}})},
      {"S-NSSAI cut", Cat({rules, ambr, {0x22, 0x04, 0x01}})},
      {"EAP cut", Cat({rules, ambr, {0x78, 0x00, 0x09, 0x01}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(Cat({head, c.body})), talerrors::ErrTooShortToParse) << c.name;
  }
}

TEST(PduSessionEstablishmentTest, RejectEncodesAndDecodes) {
  auto r = DecodeMsg<PduSessionEstReject>({0x2E, 0x01, 0x00, 0xC3, 0x1A, 0xF3});
  EXPECT_EQ(r.X5GSMCause, SmCause(26));
  ASSERT_TRUE(r.AllowedSScMode.has_value());
  EXPECT_TRUE(r.AllowedSScMode->IsSSMode1Allowed);
  EXPECT_TRUE(r.AllowedSScMode->IsSSMode2Allowed);
  EXPECT_FALSE(r.AllowedSScMode->IsSSMode3Allowed);

  auto plain = DecodeMsg<PduSessionEstReject>({0x2E, 0x01, 0x00, 0xC3, 0x1A});
  EXPECT_EQ(plain, WithCause<PduSessionEstReject>(26));
  EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, 0xC3}), talerrors::ErrTooShortToParse);

  // Allowed SSC mode before the EAP message, as the standard orders them;
  // the older order decodes as well.
  r.EapMessage = {0x04, 0x01};
  const Bytes wire = {0x2E, 0x01, 0x00, 0xC3, 0x1A, 0xF3, 0x78, 0x00, 0x02, 0x04, 0x01};
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_EST_REJ, r), wire);
  EXPECT_EQ(DecodeMsg<PduSessionEstReject>(wire), r);
  EXPECT_EQ(DecodeMsg<PduSessionEstReject>({0x2E, 0x01, 0x00, 0xC3, 0x1A, 0x78, 0x00, 0x02, 0x04, 0x01, 0xF3}), r);
}

TEST(PduSessionModificationTest, EncodesAsTheStandardLaysItOut) {
  PduSessionModComplete withCause;
  withCause.X5GSMCause = SmCause(36);
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_MOD_CMPL, withCause), (Bytes{0x2E, 0x01, 0x00, 0xCC, 0x59, 0x24}));
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_MOD_CMPL, PduSessionModComplete{}), (Bytes{0x2E, 0x01, 0x00, 0xCC}));

  PduSessionModRequest readOnly;
  readOnly.MaxNumSuppPF = MaxNoOfSupportedPF{16};
  readOnly.ExtPco = ExtendedProtocolConfigOptionsMSToNW{};
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_MOD_REQ, readOnly), (Bytes{0x2E, 0x01, 0x00, 0xC9}));

  PduSessionModRequest req;
  req.X5GSmCap = SMCapability{.RqosCapability = true};
  req.X5GSMCause = SmCause(83);
  req.AlwaysOnPduReq = 1;
  req.IntgrProtMaxDataRate = IntgrProtMaxDataRate{.Ul = 0xFF, .Dl = 0x00};
  QosRulesItem del;
  del.RuleID = 2;
  del.OpCode = RuleOpDelete;
  req.RequestedQosRules = QosRules{{del}};
  QosDescItem delFlow;
  delFlow.Qfi = 2;
  delFlow.OpCode = QosDescOpDelete;
  req.RequestedQosDesc = QosDescription{{delFlow}};
  const Bytes reqWire = {0x2E, 0x01, 0x00, 0xC9, 0x28, 0x01, 0x01, 0x59, 0x53, 0xB1, 0x13, 0xFF, 0x00,
                         0x7A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x40, 0x79, 0x00, 0x03, 0x02, 0x40, 0x00};
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_MOD_REQ, req), reqWire);
  EXPECT_EQ(DecodeMsg<PduSessionModRequest>(reqWire), req);

  PduSessionModCmd cmd;
  cmd.X5GSMCause = SmCause(36);
  cmd.SessionAmbr = SessionAmbr{.UnitDownlink = 1, .AmbrDownlink = 100, .UnitUplink = 1, .AmbrUplink = 50};
  cmd.AlwaysOnPduInd = 0;
  cmd.AuthQosRules = QosRules{{del}};
  cmd.QosDesc = QosDescription{{delFlow}};
  cmd.ExtPco = ExtendedProtocolConfigOptionsNWToMS{};
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_MOD_CMD, cmd),
            (Bytes{0x2E, 0x01, 0x00, 0xCB, 0x59, 0x24, 0x2A, 0x06, 0x01, 0x00, 0x64, 0x01, 0x00, 0x32, 0x80, 0x7A,
                   0x00, 0x04, 0x02, 0x00, 0x01, 0x40, 0x79, 0x00, 0x03, 0x02, 0x40, 0x00, 0x7B, 0x00, 0x01, 0x80}));

  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_MOD_REJ, WithCause<PduSessionModReject>(26)), (Bytes{0x2E, 0x01, 0x00, 0xCA, 0x1A}));
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_MOD_CMD_REJ, WithCause<PduSessionModCmdReject>(47)),
            (Bytes{0x2E, 0x01, 0x00, 0xCD, 0x2F}));
}

TEST(PduSessionModificationTest, CommandDecodes) {
  auto cmd =
      DecodeMsg<PduSessionModCmd>({0x2E, 0x01, 0x00, 0xCB, 0x59, 0x24, 0x2A, 0x06, 0x01, 0x00, 0x64, 0x01, 0x00, 0x32});
  EXPECT_EQ(cmd.X5GSMCause, SmCause(36));
  ASSERT_TRUE(cmd.SessionAmbr.has_value());
  EXPECT_EQ(*cmd.SessionAmbr, (SessionAmbr{.UnitDownlink = 1, .AmbrDownlink = 100, .UnitUplink = 1, .AmbrUplink = 50}));

  EXPECT_EQ(DecodeMsg<PduSessionModCmd>({0x2E, 0x01, 0x00, 0xCB, 0x7B, 0x00, 0x01, 0x27}), PduSessionModCmd{});

  // The network's options are not read, and their octets (a DNS server
  // 89.42.41.121 here) are not taken for a cause, an AMBR or a flag.
  auto withPco = DecodeMsg<PduSessionModCmd>(
      {0x2E, 0x01, 0x00, 0xCB, 0x7B, 0x00, 0x08, 0x80, 0x00, 0x0D, 0x04, 0x59, 0x2A, 0x29, 0x79, 0x59, 0x1A});
  EXPECT_EQ(withPco.X5GSMCause, SmCause(26));
  EXPECT_FALSE(withPco.SessionAmbr.has_value());
  EXPECT_FALSE(withPco.QosDesc.has_value());
  EXPECT_FALSE(withPco.AlwaysOnPduInd.has_value());

  EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, 0xCB}), talerrors::ErrTooShortToParse);
  EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, 0xCB, 0x59}), talerrors::ErrTooShortToParse);
  EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, 0xCB, 0x7A, 0x00, 0x04, 0x02, 0x00, 0x05, 0x40}),
            talerrors::ErrTooShortToParse);
}

TEST(PduSessionModificationTest, RejectsAndCompleteDecode) {
  EXPECT_EQ(DecodeMsg<PduSessionModCmdReject>({0x2E, 0x01, 0x00, 0xCD, 0x2F}).X5GSMCause, SmCause(47));
  EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, 0xCD, 0x2F, 0x7B}), talerrors::ErrTooShortToParse);
  EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, 0xCD}), talerrors::ErrTooShortToParse);
  auto withPco =
      DecodeMsg<PduSessionModCmdReject>({0x2E, 0x01, 0x00, 0xCD, 0x2F, 0x7B, 0x00, 0x04, 0x80, 0x00, 0x0D, 0x00});
  ASSERT_TRUE(withPco.ExtPco.has_value());
  EXPECT_EQ(withPco.ExtPco->AddlParamReqestFlag, RequestDnsServerIPv4);

  EXPECT_EQ(DecodeMsg<PduSessionModReject>({0x2E, 0x01, 0x00, 0xCA, 0x1A, 0x59, 0xFF, 0x7B}).X5GSMCause, SmCause(26));
  EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, 0xCA}), talerrors::ErrTooShortToParse);

  EXPECT_EQ(DecodeMsg<PduSessionModComplete>({0x2E, 0x01, 0x00, 0xCC}), PduSessionModComplete{});
  EXPECT_EQ(DecodeMsg<PduSessionModComplete>({0x2E, 0x01, 0x00, 0xCC, 0x59, 0x24}).X5GSMCause, SmCause(36));
  EXPECT_EQ(DecodeMsg<PduSessionModRequest>({0x2E, 0x01, 0x00, 0xC9}), PduSessionModRequest{});
  EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, 0xC9, 0x7B, 0x00}), talerrors::ErrTooShortToParse);
}

TEST(PduSessionReleaseTest, EncodesAndDecodes) {
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_REL_REQ, PduSessionRelReq{}), (Bytes{0x2E, 0x01, 0x00, 0xD1}));
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_REL_CMPL, PduSessionRelCmpl{}), (Bytes{0x2E, 0x01, 0x00, 0xD4}));
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_REL_REQ, WithCause<PduSessionRelReq>(36)),
            (Bytes{0x2E, 0x01, 0x00, 0xD1, 0x59, 0x24}));
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_REL_REJ, WithCause<PduSessionRelRej>(43)), (Bytes{0x2E, 0x01, 0x00, 0xD2, 0x2B}));
  PduSessionRelCmd cmd = WithCause<PduSessionRelCmd>(36);
  cmd.ExtPco = ExtendedProtocolConfigOptionsNWToMS{};
  EXPECT_EQ(EncodeMsg(NAS_PDU_SESS_REL_CMD, cmd), (Bytes{0x2E, 0x01, 0x00, 0xD3, 0x24, 0x7B, 0x00, 0x01, 0x80}));

  EXPECT_EQ(DecodeMsg<PduSessionRelRej>({0x2E, 0x01, 0x00, 0xD2, 0x2B}).X5GSMCause, SmCause(43));
  EXPECT_EQ(DecodeMsg<PduSessionRelCmd>({0x2E, 0x01, 0x00, 0xD3, 0x24, 0x7B, 0x00, 0x01, 0x27}),
            WithCause<PduSessionRelCmd>(36));
  EXPECT_EQ(DecodeMsg<PduSessionRelReq>({0x2E, 0x01, 0x00, 0xD1, 0x59, 0x24}).X5GSMCause, SmCause(36));
  auto cmpl = DecodeMsg<PduSessionRelCmpl>({0x2E, 0x01, 0x00, 0xD4, 0x7B, 0x00, 0x04, 0x80, 0x00, 0x03, 0x00});
  ASSERT_TRUE(cmpl.ExtPco.has_value());
  EXPECT_EQ(cmpl.ExtPco->AddlParamReqestFlag, RequestDnsServerIPv6);
}

TEST(PduSessionReleaseTest, ShortBodiesAreRefused) {
  const Bytes cases[] = {
      {0x2E, 0x01, 0x00, 0xD4, 0x59},  // release complete: cause IEI last
      {0x2E, 0x01, 0x00, 0xD1, 0x7B},  // release request: options in a 1-octet body
      {0x2E, 0x01, 0x00, 0xD3},        // empty release command
      {0x2E, 0x01, 0x00, 0xD2},        // empty release reject
  };
  for (const Bytes& c : cases) EXPECT_EQ(DecodeError(c), talerrors::ErrTooShortToParse);
}

TEST(SmDispatchTest, HeaderAndBodyOfTheType) {
  Parser p;
  auto m = p.Decode(nullptr, Bytes{0x2E, 0x05, 0x07, 0xD3, 0x09});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Header, (Header{kEpd5GSM, 5, 7, NAS_PDU_SESS_REL_CMD}));
  auto* cmd = dynamic_cast<PduSessionRelCmd*>(m->Message.get());
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->X5GSMCause, SmCause(9));

  for (uint8_t t : {0xC5, 0xC6, 0xC7, 0xD6, 0xD5, 0x41}) {
    EXPECT_EQ(DecodeError({0x2E, 0x01, 0x00, t, 0x00}), talerrors::ErrUnknownMsg) << int(t);
  }
}

TEST(SmDispatchTest, EveryPrefixOfAMessageIsHandledSafely) {
  // A prefix that ends where an element ends is a shorter accept of its own
  // (the mandatory elements, then each optional one), which decodes and
  // encodes back to exactly that prefix; every other prefix is refused as too
  // short. None is read past its end (the sanitizers watch).
  const Bytes wire = Cat({{0x2E, 0x01, 0x00, 0xC2}, kRichAcceptBody});
  const std::set<std::size_t> whole = {23, 30, 36, 45, 75, wire.size()};
  Parser p;
  for (std::size_t n = 0; n <= wire.size(); ++n) {
    const Bytes prefix(wire.begin(), wire.begin() + n);
    auto m = p.Decode(nullptr, prefix);
    if (!whole.contains(n)) {
      ASSERT_FALSE(m.has_value()) << n;
      EXPECT_EQ(m.error(), talerrors::ErrTooShortToParse) << n;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << n << ": " << m.error().Text();
    ASSERT_NE(GetPduSessionEstAccept(m->Message.get()), nullptr) << n;
    auto back = p.Encode(nullptr, *m);
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().Text();
    EXPECT_EQ(*back, prefix) << n;
  }
}

TEST(SmDispatchTest, BodiesRefuseABufferTooSmall) {
  const PduSessionEstAccept a = RichAccept();
  PduSessionModCmd cmd;
  cmd.AuthQosRules = a.AuthQosRules;
  cmd.QosDesc = a.QosDesc;
  cmd.ExtPco = a.ExtPco;
  const MessageBase* bodies[] = {&a, &cmd};
  for (const MessageBase* b : bodies) {
    std::array<uint8_t, 256> big{};
    auto full = b->Encode(nullptr, big);
    ASSERT_TRUE(full.has_value());
    for (std::size_t size = 0; size < *full; ++size) {
      std::vector<uint8_t> small(size);
      auto n = b->Encode(nullptr, small);
      ASSERT_FALSE(n.has_value()) << size;
      EXPECT_EQ(n.error(), talerrors::ErrEncodeFailed) << size;
    }
  }
}

// Captures the process log at the given level while it lives.
class LogLines {
 public:
  explicit LogLines(uint32_t level)
      : out_(std::make_shared<logger::MemoryOutput>()), old_(logger::SetOutput(out_)), level_(logger::GetLevel()) {
    logger::SetLevel(level);
  }
  ~LogLines() {
    logger::SetLevel(level_);
    logger::SetOutput(old_);
  }
  bool Has(const std::string& msg) {
    for (const auto& l : out_->Lines()) {
      if (l.find("msg=\"" + msg + "\"") != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<logger::MemoryOutput> out_;
  std::shared_ptr<logger::Output> old_;
  uint32_t level_;
};

TEST(SmDispatchTest, DecodeFailuresAreLoggedAndRecordedUnderTheElementName) {
  const Bytes ambr = {0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32};
  const Bytes acc = Cat({{0x2E, 0x01, 0x00, 0xC2, 0x11, 0x00, 0x00}, ambr});
  const std::string tooShort = talerrors::ErrTooShortToParse.Text();
  const struct {
    Bytes wire;
    std::string line;   // error line
    std::string event;  // recorded on the span; "" for none
  } cases[] = {
      {{0x2E, 0x01, 0x00, 0xC1}, "PduSessionEstReq:Decode Failed: Length:0", ""},
      {{0x2E, 0x01, 0x00, 0xC2}, "PduSessionEstAccept:Decode Failed: Length:0", ""},
      {{0x2E, 0x01, 0x00, 0xC3}, "PduSessionEstReject:Decode Failed: Length:0", ""},
      {{0x2E, 0x01, 0x00, 0xCA}, "PduSessionModReject:Decode Failed: Length:0", ""},
      {{0x2E, 0x01, 0x00, 0xCB}, "PduSessionModCmd:Decode Failed: Length:0", ""},
      {{0x2E, 0x01, 0x00, 0xCD}, "PduSessionModCmdReject:Decode Failed: Length:0", ""},
      {{0x2E, 0x01, 0x00, 0xD2}, "PduSessionRelRej:Decode Failed: Length:0", ""},
      {{0x2E, 0x01, 0x00, 0xD3}, "PduSessionRelCmd:Decode Failed: Length:0", ""},
      {{0x2E, 0x01, 0x00, 0xC2, 0x11, 0x00, 0x09, 0x01}, "QosRules:Decode Failed: Length Id", ""},
      {{0x2E, 0x01, 0x00, 0xC1, 0xFF, 0xFF, 0x28, 0x00},
       "SMCapability:Decode failed: " + tooShort,
       "SMCapability:Decode failed"},
      {{0x2E, 0x01, 0x00, 0xC1, 0xFF, 0xFF, 0x55, 0x01},
       "SMMaxNoOfSupportedPF:Decode failed: " + tooShort,
       "SMMaxNoOfSupportedPF:Decode failed"},
      {{0x2E, 0x01, 0x00, 0xC1, 0xFF, 0xFF, 0x39, 0x05, 0x01},
       "PduDnContainer:Decode failed: " + tooShort,
       "PduDnContainer:Decode failed"},
      {{0x2E, 0x01, 0x00, 0xC1, 0xFF, 0xFF, 0x7B, 0x00, 0x09},
       "ExtPco:Decode failed: " + tooShort,
       "ExtPco:Decode failed"},
      {Cat({acc, {0x22, 0x04, 0x01}}), "sNssai:Decode failed: " + tooShort, "sNssai:Decode failed"},
      {Cat({acc, {0x29, 0x05, 0x01, 0x0A}}), "pduAddress:Decode failed: " + tooShort, "pduAddress:Decode failed"},
      {Cat({acc, {0x79, 0x00, 0x06, 0x01}}), "qosFlowDesc:Decode failed: " + tooShort, "qosFlowDesc:Decode failed"},
      {Cat({acc, {0x7B, 0x00, 0x04, 0x80}}), "ExtPco:Decode failed: " + tooShort, "ExtPco:Decode failed"},
      {{0x2E, 0x01, 0x00, 0xC9, 0x13, 0xFF},
       "intgrProtMaxDataRate:Decode failed: " + tooShort,
       "intgrProtMaxDataRate:Decode failed"},
      {{0x2E, 0x01, 0x00, 0xC9, 0x7A, 0x00, 0x09, 0x01},
       "requestedQosRules:Decode failed: " + tooShort,
       "requestedQosRules:Decode failed"},
      {{0x2E, 0x01, 0x00, 0xCB, 0x2A, 0x06, 0x01},
       "sessionAmbr:Decode failed: " + tooShort,
       "sessionAmbr:Decode failed"},
      {{0x2E, 0x01, 0x00, 0xCB, 0x7A, 0x00, 0x09, 0x01},
       "authQosRules:Decode failed: " + tooShort,
       "authQosRules:Decode failed"},
      {{0x2E, 0x01, 0x00, 0xD1, 0x7B}, "ExtPco:Decode failed: " + tooShort, "ExtPco:Decode failed"},
  };
  for (const auto& c : cases) {
    LogLines log(logger::ErrorLevel);
    testing::RecordingSpan span;
    Parser p;
    EXPECT_FALSE(p.Decode(&span, c.wire).has_value()) << c.line;
    EXPECT_TRUE(log.Has(c.line)) << c.line;
    if (!c.event.empty()) {
      EXPECT_NE(std::find(span.logs.begin(), span.logs.end(), std::pair<std::string, std::string>{"event", c.event}),
                span.logs.end())
          << c.event;
    }
  }
}

TEST(SmDispatchTest, DecodingAnAcceptLogsItsElements) {
  LogLines log(logger::DebugLevel);
  (void)DecodeMsg<PduSessionEstAccept>(Cat({{0x2E, 0x01, 0x00, 0xC2}, kRichAcceptBody}));
  for (const char* line : {"LEN : 9", "Op Code 1 DQR Bit 1 PFCount 1", "idx 0 Pf LEN 1", "PF cont [1] Pf LEN 1",
                           "Precedence 255", "QFI 1", "IE Type 29", "ipv4 address : 10.45.0.2", "IE Type 22",
                           "Num Params byte 41, value 1", "QosDescParam {ParamID:1 ParamLen:1 ParamContent:[9]}",
                           "QosDescItem {FlowLen:0 OpCode:1 Qfi:1 Ebit:1 NumParams:1 Params:[{ParamID:1 ParamLen:1 "
                           "ParamContent:[9]}]}",
                           "lenExtPco : 27", "ID : d", "LEN : 4", "ID : 3", "LEN : 16", "DNN internet"}) {
    EXPECT_TRUE(log.Has(line)) << line;
  }
  LogLines info(logger::InfoLevel);
  (void)DecodeMsg<PduSessionRelReq>({0x2E, 0x01, 0x00, 0xD1, 0x59, 0x24});
  EXPECT_TRUE(info.Has("Received SmCause:36"));
}

}  // namespace
}  // namespace nas
