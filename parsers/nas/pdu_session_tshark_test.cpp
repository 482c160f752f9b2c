// The 5GSM messages as Wireshark's nas-5gs dissector reads them: every
// encoded message must dissect without a malformed or extraneous part and
// show the fields as they were encoded.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parsers/nas/nas_transport.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/testing/sm_test_vectors.h"
#include "tools/nascheck/nascheck.h"
#include "tools/testpeers/require.h"

namespace nas {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename Body>
Bytes Encode(MsgType t, Body body, uint8_t pduSessionId = 5, uint8_t pti = 1) {
  Parser p;
  Message m{Header{kEpd5GSM, pduSessionId, pti, t}, std::make_unique<Body>(std::move(body))};
  auto wire = p.Encode(nullptr, m);
  EXPECT_TRUE(wire.has_value()) << (wire ? "" : wire.error().Text());
  return wire ? *wire : Bytes{};
}

QosRules DefaultRules() {
  QosRulesItem rule;
  rule.RuleID = 1;
  rule.OpCode = RuleOpCreate;
  rule.DQRBit = 1;
  rule.PFCount = 1;
  rule.PFList.push_back(PF{.PFDir = 3, .PFId = 1, .PFCont = {0x01}});  // match-all
  rule.Precedence = 255;
  rule.Qfi = 1;
  QosRulesItem specific;  // to 10.0.0.0/8, port 443, on QFI 2
  specific.RuleID = 2;
  specific.OpCode = RuleOpCreate;
  specific.PFCount = 2;
  specific.PFList.push_back(
      PF{.PFDir = 2, .PFId = 2, .PFCont = {0x10, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}});
  specific.PFList.push_back(PF{.PFDir = 1, .PFId = 3, .PFCont = {0x50, 0x01, 0xBB}});
  specific.Precedence = 10;
  specific.Segregation = 1;
  specific.Qfi = 2;
  return QosRules{{rule, specific}};
}

ExtendedProtocolConfigOptionsNWToMS DnsOptions() {
  ExtendedProtocolConfigOptionsNWToMS pco;
  pco.AdditionalParamList.push_back({.ContainerID = ContainerDnsServerIPv4, .ContainerContent = {8, 8, 8, 8}});
  pco.AdditionalParamList.push_back({.ContainerID = ContainerDnsServerIPv4, .ContainerContent = {1, 1, 1, 1}});
  pco.AdditionalParamList.push_back(
      {.ContainerID = ContainerDnsServerIPv6,
       .ContainerContent = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}});
  return pco;
}

PduSessionEstAccept Accept(PduAddress addr) {
  PduSessionEstAccept a;
  a.PduSessType = addr.PduSessionType;
  a.SscMode = 1;
  a.AuthQosRules = DefaultRules();
  a.SessionAmbr = {.UnitDownlink = 6, .AmbrDownlink = 100, .UnitUplink = 6, .AmbrUplink = 50};
  a.PduAddr = addr;
  a.SNssai = SNssai{.Sst = 1, .IsSdPres = true, .Sd = 0x000001};
  a.AlwaysOnPduInd = 1;
  QosDescItem flow;
  flow.Qfi = 1;
  flow.OpCode = QosDescOpCreate;
  flow.Ebit = 1;
  flow.NumParams = 1;
  flow.Params.push_back(QosDescParameters{.ParamID = 1, .ParamContent = {0x09}});  // 5QI 9
  a.QosDesc = QosDescription{{flow}};
  a.ExtPco = DnsOptions();
  a.Dnn = DNN{"ims.mnc001.mcc001.gprs"};
  return a;
}

// The 5GSM messages of the check, one of each kind (three accepts).
std::vector<Bytes> SessionPdus() {
  PduSessionEstReq req;
  req.IntgrProtMaxDataRate = {.Ul = 0xFF, .Dl = 0xFF};
  req.PduSessType = PduSessionTypeIPv4v6;
  req.SscMode = 1;
  req.X5GSmCap = SMCapability{.MH6PduCapability = true, .RqosCapability = true};
  req.MaxNumSuppPF = MaxNoOfSupportedPF{34};
  req.AlwaysOnPduReq = 1;
  req.PduDnContainer = {'u', 's', 'e', 'r', '@', 'd', 'n'};

  PduSessionEstReject rej;
  rej.X5GSMCause = SmCause(27);
  rej.AllowedSScMode = AllowedSScMode{.IsSSMode1Allowed = true, .IsSSMode3Allowed = true};
  rej.EapMessage = {0x04, 0x07, 0x00, 0x04};

  PduSessionModRequest modReq;
  modReq.X5GSMCause = SmCause(83);
  modReq.X5GSmCap = SMCapability{.RqosCapability = true};
  modReq.IntgrProtMaxDataRate = IntgrProtMaxDataRate{.Ul = 0x00, .Dl = 0xFF};
  modReq.RequestedQosRules = DefaultRules();

  PduSessionModCmd modCmd;
  modCmd.X5GSMCause = SmCause(39);
  modCmd.SessionAmbr = SessionAmbr{.UnitDownlink = 6, .AmbrDownlink = 200, .UnitUplink = 6, .AmbrUplink = 20};
  modCmd.AlwaysOnPduInd = 0;
  QosRulesItem del;
  del.RuleID = 2;
  del.OpCode = RuleOpDelete;
  QosRulesItem dropPf;
  dropPf.RuleID = 1;
  dropPf.OpCode = RuleOpModifyDeletePF;
  dropPf.PFCount = 1;
  dropPf.PFList = {PF{.PFId = 1}};
  modCmd.AuthQosRules = QosRules{{del, dropPf}};
  QosDescItem delFlow;
  delFlow.Qfi = 2;
  delFlow.OpCode = QosDescOpDelete;
  modCmd.QosDesc = QosDescription{{delFlow}};
  modCmd.ExtPco = DnsOptions();

  PduSessionModComplete modCmpl;
  modCmpl.X5GSMCause = SmCause(36);
  PduSessionRelCmd relCmd;
  relCmd.X5GSMCause = SmCause(36);
  relCmd.ExtPco = DnsOptions();
  PduSessionRelRej relRej;
  relRej.X5GSMCause = SmCause(43);

  return {
      Encode(NAS_PDU_SESS_EST_REQ, req),
      Encode(NAS_PDU_SESS_EST_ACPT, Accept({.PduSessionType = 1, .Ipv4Addr = "10.45.0.2"})),
      Encode(NAS_PDU_SESS_EST_ACPT, Accept({.PduSessionType = 2, .Ipv6Addr = "2001:db8:1:2:a:b:c:d"})),
      Encode(NAS_PDU_SESS_EST_ACPT, Accept({.PduSessionType = 3, .Ipv4Addr = "10.45.0.3", .Ipv6Addr = "::1:2:3:4"})),
      Encode(NAS_PDU_SESS_EST_REJ, rej),
      Encode(NAS_PDU_SESS_MOD_REQ, modReq),
      Encode(NAS_PDU_SESS_MOD_CMD, modCmd),
      Encode(NAS_PDU_SESS_MOD_CMPL, modCmpl),
      Encode(NAS_PDU_SESS_MOD_CMD_REJ,
             [] {
               PduSessionModCmdReject r;
               r.X5GSMCause = SmCause(84);
               return r;
             }()),
      Encode(NAS_PDU_SESS_REL_REQ, PduSessionRelReq{}),
      Encode(NAS_PDU_SESS_REL_CMD, relCmd),
      Encode(NAS_PDU_SESS_REL_CMPL, PduSessionRelCmpl{}),
      Encode(NAS_PDU_SESS_REL_REJ, relRej),
  };
}

// An UL NAS Transport carrying an establishment request and a DL NAS
// Transport carrying an accept.
std::vector<Bytes> TransportPdus() {
  PduSessionEstReq req;
  req.IntgrProtMaxDataRate = {.Ul = 0xFF, .Dl = 0xFF};
  req.PduSessType = PduSessionTypeIPv4;
  req.SscMode = 1;
  req.X5GSmCap = SMCapability{.RqosCapability = true};
  req.MaxNumSuppPF = MaxNoOfSupportedPF{34};

  ULNasTransport ul;
  ul.PayloadType = 1;
  ul.Payload = Encode(NAS_PDU_SESS_EST_REQ, req, 1, 1);
  ul.PduSessID = 1;
  ul.ReqType = 1;
  ul.SNssai = SNssai{.Sst = 1};
  ul.DNN = "internet";

  DLNasTransport dl;
  dl.PayloadType = 1;
  dl.Payload = Encode(NAS_PDU_SESS_EST_ACPT, Accept({.PduSessionType = 1, .Ipv4Addr = "10.45.0.9"}), 1, 1);
  dl.PduSessID = 1;

  Parser p;
  auto ulWire =
      p.Encode(nullptr, Message{Header{kEpd5GMM, 0, 0, NAS_ULNAS_TRANSPORT}, std::make_unique<ULNasTransport>(ul)});
  auto dlWire =
      p.Encode(nullptr, Message{Header{kEpd5GMM, 0, 0, NAS_DLNAS_TRANSPORT}, std::make_unique<DLNasTransport>(dl)});
  EXPECT_TRUE(ulWire.has_value() && dlWire.has_value());
  return {ulWire.value_or(Bytes{}), dlWire.value_or(Bytes{})};
}

class PduSessionTsharkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nascheck::Available()) return;
    session_ = new std::vector<Bytes>(SessionPdus());
    transport_ = new std::vector<Bytes>(TransportPdus());
    std::vector<Bytes> all = *session_;
    all.insert(all.end(), transport_->begin(), transport_->end());
    // One tshark run for the whole suite.
    auto r = nascheck::Dissect(all, nascheck::PcapPath("pdu_session"));
    if (r && r->size() == all.size()) {
      packets_ = new std::vector<nascheck::Packet>(std::move(*r));
    } else {
      error_ = new std::string(r ? "packet count differs" : r.error().Text());
    }
  }
  void SetUp() override {
    REQUIRE_PEER(nascheck::Available(), "tshark");
    ASSERT_EQ(error_, nullptr) << *error_;
  }
  // The packet of the i-th session message and of the i-th transport.
  static const nascheck::Packet& Session(std::size_t i) { return (*packets_)[i]; }
  static const nascheck::Packet& Transport(std::size_t i) { return (*packets_)[session_->size() + i]; }

  static std::vector<Bytes>* session_;
  static std::vector<Bytes>* transport_;
  static std::vector<nascheck::Packet>* packets_;
  static std::string* error_;
};

std::vector<Bytes>* PduSessionTsharkTest::session_ = nullptr;
std::vector<Bytes>* PduSessionTsharkTest::transport_ = nullptr;
std::vector<nascheck::Packet>* PduSessionTsharkTest::packets_ = nullptr;
std::string* PduSessionTsharkTest::error_ = nullptr;

TEST_F(PduSessionTsharkTest, MessagesDissectAsEncoded) {
  const char* types[] = {"0xc1", "0xc2", "0xc2", "0xc2", "0xc3", "0xc9", "0xcb",
                         "0xcc", "0xcd", "0xd1", "0xd3", "0xd4", "0xd2"};
  for (std::size_t i = 0; i < session_->size(); ++i) {
    const auto& p = Session(i);
    EXPECT_EQ(p.Problems(), std::vector<std::string>{}) << "message " << i << " " << p.layers.dump();
    EXPECT_EQ(p.Value("nas_5gs.sm.message_type"), types[i]) << i;
    EXPECT_EQ(p.Value("nas_5gs.pdu_session_id"), "5") << i;
    EXPECT_EQ(p.Value("nas_5gs.proc_trans_id"), "1") << i;
  }

  const auto& reqPkt = Session(0);
  EXPECT_EQ(reqPkt.Value("nas_5gs.sm.pdu_session_type"), "3");
  EXPECT_EQ(reqPkt.Value("nas_5gs.sm.sc_mode"), "1");
  EXPECT_EQ(reqPkt.Value("nas_5gs.sm.rqos"), "1");
  EXPECT_EQ(reqPkt.Value("nas_5gs.sm.mh6_pdu"), "1");
  EXPECT_EQ(reqPkt.Value("nas_5gs.sm.max_nb_sup_pkt_flt.nb"), "34");
  EXPECT_EQ(reqPkt.Value("nas_5gs.sm.apsr"), "1");
  EXPECT_EQ(reqPkt.Value("nas_5gs.sm.dm_spec_id"), "user@dn");

  for (std::size_t i : {1, 2, 3}) {
    const auto& acc = Session(i);
    EXPECT_EQ(acc.Values("nas_5gs.sm.qos_rule_id"), (std::vector<std::string>{"1", "2"})) << i;
    EXPECT_EQ(acc.Values("nas_5gs.sm.length"), (std::vector<std::string>{"6", "19"})) << i;
    EXPECT_EQ(acc.Values("nas_5gs.sm.pkt_flt_id"), (std::vector<std::string>{"1", "2", "3"})) << i;
    EXPECT_EQ(acc.Values("nas_5gs.sm.qos_rule_precedence"), (std::vector<std::string>{"255", "10"})) << i;
    EXPECT_EQ(acc.Value("nas_5gs.sm.session_ambr_dl"), "100") << i;
    EXPECT_EQ(acc.Value("nas_5gs.sm.session_ambr_ul"), "50") << i;
    EXPECT_EQ(acc.Value("nas_5gs.sm.apsi"), "1") << i;
    EXPECT_EQ(acc.Value("nas_5gs.sm.5qi"), "9") << i;
    EXPECT_EQ(acc.Values("gsm_a.gm.sm.pco.dns.ipv4"), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"})) << i;
    EXPECT_EQ(acc.Value("gsm_a.gm.sm.pco.dns.ipv6"), "2001:4860:4860::8888") << i;
    EXPECT_EQ(acc.Value("nas_5gs.cmn.dnn"), "ims.mnc001.mcc001.gprs") << i;
    EXPECT_EQ(acc.Value("nas_5gs.mm.sst"), "1") << i;
  }
  // The packet filter's address comes first; the PDU address is the last
  // IPv4 value. tshark shows the interface identifier in EUI-64 notation.
  EXPECT_EQ(Session(1).Values("nas_5gs.sm.pdu_addr_inf_ipv4"), (std::vector<std::string>{"10.0.0.0", "10.45.0.2"}));
  EXPECT_EQ(Session(2).Value("nas_5gs.sm.pdu_addr_inf_ipv6"), "00:0a:00:0b:00:0c:00:0d");
  EXPECT_EQ(Session(3).Values("nas_5gs.sm.pdu_addr_inf_ipv4"), (std::vector<std::string>{"10.0.0.0", "10.45.0.3"}));
  EXPECT_EQ(Session(3).Value("nas_5gs.sm.pdu_addr_inf_ipv6"), "00:01:00:02:00:03:00:04");

  EXPECT_EQ(Session(4).Value("nas_5gs.sm.5gsm_cause"), "27");
  EXPECT_EQ(Session(4).Value("nas_5gs.sm.all_ssc_mode_b0"), "1");
  EXPECT_EQ(Session(4).Value("nas_5gs.sm.all_ssc_mode_b1"), "0");
  EXPECT_EQ(Session(4).Value("nas_5gs.sm.all_ssc_mode_b2"), "1");
  EXPECT_EQ(Session(5).Value("nas_5gs.sm.int_prot_max_data_rate_dl"), "255");
  EXPECT_EQ(Session(6).Value("nas_5gs.sm.session_ambr_dl"), "200");
  EXPECT_EQ(Session(6).Values("nas_5gs.sm.rop"), (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(Session(6).Values("gsm_a.gm.sm.pco.dns.ipv4"), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(Session(10).Value("nas_5gs.sm.5gsm_cause"), "36");
  EXPECT_EQ(Session(12).Value("nas_5gs.sm.5gsm_cause"), "43");
}

TEST_F(PduSessionTsharkTest, TransportsCarryTheSessionMessages) {
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Transport(i).Problems(), std::vector<std::string>{}) << Transport(i).layers.dump();
  }

  const auto& u = Transport(0);
  EXPECT_EQ(u.Value("nas_5gs.mm.message_type"), "0x67");
  EXPECT_EQ(u.Value("nas_5gs.sm.message_type"), "0xc1");
  EXPECT_EQ(u.Value("nas_5gs.sm.pdu_session_type"), "1");
  EXPECT_EQ(u.Value("nas_5gs.sm.max_nb_sup_pkt_flt.nb"), "34");
  EXPECT_EQ(u.Value("nas_5gs.cmn.dnn"), "internet");

  const auto& d = Transport(1);
  EXPECT_EQ(d.Value("nas_5gs.mm.message_type"), "0x68");
  EXPECT_EQ(d.Value("nas_5gs.sm.message_type"), "0xc2");
  EXPECT_EQ(d.Values("nas_5gs.sm.pdu_addr_inf_ipv4"), (std::vector<std::string>{"10.0.0.0", "10.45.0.9"}));
  EXPECT_EQ(d.Values("gsm_a.gm.sm.pco.dns.ipv4"), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(d.Value("gsm_a.gm.sm.pco.dns.ipv6"), "2001:4860:4860::8888");
  EXPECT_EQ(d.Values("nas_5gs.sm.qos_rule_id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(d.Values("nas_5gs.sm.qfi"), (std::vector<std::string>{"1", "2", "1"}));

  // The UE's path: the DL transport, then its payload as a message of its own.
  Parser p;
  auto outer = p.Decode(nullptr, (*transport_)[1]);
  ASSERT_TRUE(outer.has_value());
  auto* got = GetDLNasTransport(outer->Message.get());
  ASSERT_NE(got, nullptr);
  auto inner = p.Decode(nullptr, got->Payload);
  ASSERT_TRUE(inner.has_value());
  auto* acc = GetPduSessionEstAccept(inner->Message.get());
  ASSERT_NE(acc, nullptr);
  ASSERT_TRUE(acc->PduAddr.has_value());
  EXPECT_EQ(acc->PduAddr->Ipv4Addr, "10.45.0.9");
  ASSERT_TRUE(acc->ExtPco.has_value());
  ASSERT_EQ(acc->ExtPco->AdditionalParamList.size(), 3u);
  EXPECT_EQ(acc->ExtPco->AdditionalParamList[0].ContainerContent, (Bytes{8, 8, 8, 8}));
}

// Messages of a network carrying the RQ timer value: tshark and the decoder
// find the same elements behind it.
TEST_F(PduSessionTsharkTest, ElementsBehindTheRqTimerValue) {
  auto r = nascheck::Dissect({smvectors::kAcceptWithRqTimer, smvectors::kModCmdWithRqTimer},
                             nascheck::PcapPath("pdu_session_rq_timer"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  const auto& acc = (*r)[0];
  const auto& cmd = (*r)[1];
  EXPECT_EQ(acc.Problems(), std::vector<std::string>{}) << acc.layers.dump();
  EXPECT_EQ(cmd.Problems(), std::vector<std::string>{}) << cmd.layers.dump();
  EXPECT_EQ(acc.Value("nas_5gs.sm.pdu_addr_inf_ipv4"), "10.1.2.3");
  EXPECT_EQ(acc.Value("nas_5gs.mm.sst"), "1");
  EXPECT_EQ(acc.Value("gsm_a.gm.sm.pco.dns.ipv4"), "8.8.8.8");
  EXPECT_EQ(acc.Value("gsm_a.gm.sm.pco.dns.ipv6"), "2001:4860:4860::8888");
  EXPECT_EQ(acc.Value("nas_5gs.cmn.dnn"), "internet");
  EXPECT_EQ(cmd.Value("nas_5gs.sm.apsi"), "1");
  EXPECT_EQ(cmd.Value("nas_5gs.sm.rop"), "2");
  EXPECT_EQ(cmd.Value("gsm_a.gm.sm.pco.dns.ipv4"), "8.8.8.8");

  Parser p;
  auto a = p.Decode(nullptr, smvectors::kAcceptWithRqTimer);
  ASSERT_TRUE(a.has_value());
  auto* got = GetPduSessionEstAccept(a->Message.get());
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(got->PduAddr && got->SNssai && got->ExtPco && got->Dnn);
  EXPECT_EQ(got->PduAddr->Ipv4Addr, "10.1.2.3");
  EXPECT_EQ(got->Dnn->Value, "internet");
  ASSERT_EQ(got->ExtPco->AdditionalParamList.size(), 2u);
  EXPECT_EQ(got->ExtPco->AdditionalParamList[0].ContainerContent, (Bytes{8, 8, 8, 8}));
}

}  // namespace
}  // namespace nas
