// The link's listeners against the edge simulator's plug-in stand-in: the
// scripted datagrams of the link (EAP-5G start and NAS, key request, EAP
// completion, child SA status, EAP failure, malformed datagrams) reach the
// session in order, and the answers reach the stand-in at its endpoint.
#include <gtest/gtest.h>

#include "ueapp/app/testing/edgesim_fixture.h"
#include "ueapp/app/testing/session_testing.h"

namespace app {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::HexMsg;
using UeEdgeLink = testing::UeEdgeLink;

TEST_F(UeEdgeLink, ScriptedDatagramsReachTheSessionAndTheAnswersTheStandIn) {
  const std::string ctx = "1122334455667788";
  std::vector<std::string> connects;
  UESessTesting::nasConnect(*sess_) = [&](const std::string& service) {
    connects.push_back(service);
    return base::Ok();
  };
  // The EAP completion waits 1 s on the clock before it connects.
  std::thread advance([&] {
    if (clock_->WaitForPending(1)) clock_->Advance(base::Second);
  });
  std::vector<std::string> script = {
      HexMsg(1, ctx, TlvEap, *base::Unhex("0101000dfe28af000000030100")),
      HexMsg(1, ctx, TlvEap,
             *base::Unhex("01020013fe28af0000000302000004"
                          "7e005b01")),
      HexMsg(4, ctx, TlvEmpty, {}),
      HexMsg(8, ctx, TlvEap, *base::Unhex("00000007C0A80105647CA8C072170000")),
      HexMsg(104, ctx, TlvEap, *base::Unhex("000000002A647DA8C0")),
      "0100",                          // under five octets
      "0100000500",                    // no TLVs
      "0100000e0201000161020009aabb",  // a TLV past the end
      HexMsg(10, "other-context", TlvEap, *base::Unhex("04030004")),  // not this registration's
      HexMsg(10, ctx, TlvEap, *base::Unhex("04030004")),
  };
  std::string text = "link-script then=";
  for (std::size_t i = 0; i < script.size(); ++i) text += (i ? "/" : "") + script[i];
  auto scenario = edgesim::ParseScenario(text);
  ASSERT_TRUE(scenario) << scenario.error().Text();
  edgesim::Simulator sim(*scenario, SimSettings());
  ASSERT_TRUE(sim.Open());
  ASSERT_TRUE(sim.Start(0x1122334455667788ull));
  ASSERT_TRUE(sim.Wait(std::chrono::seconds(60)));
  advance.join();
  // The EAP failure's event.
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, UeEventCodeAuthenticationFailed);
  EXPECT_EQ(connects, (std::vector<std::string>{"192.168.124.100:6002"}));

  std::vector<std::string> handled;
  for (const auto& c : Pending().Calls("ProcessEAP5GMessage")) handled.push_back(c.detail);
  EXPECT_EQ(handled,
            (std::vector<std::string>{"1 " + ctx, "1 " + ctx, "4 " + ctx, "8 " + ctx, "104 " + ctx, "10 " + ctx}));
  sess_->Run([&] { EXPECT_EQ(UESessTesting::contextID(*sess_).identifier, ctx); });
  EXPECT_EQ(srv_->RefusedDatagrams(), 1u);
  EXPECT_EQ(srv_->GetPort("eap5G")->SrcAddress()->String(), "127.0.0.1:" + std::to_string(standIn_));
  // The stand-in got exactly the three answers, at its own endpoint: the
  // Identity Response in an EAP-Response/5G-NAS, the key and the
  // acknowledgement of the completion.
  std::vector<edgesim::Entry> answers;
  for (const auto& e : sim.Record().Entries()) {
    if (e.dir == edgesim::Dir::FromUe && e.channel == "link") answers.push_back(e);
  }
  ASSERT_EQ(answers.size(), 3u) << sim.Record().Summary();
  auto m = edgesim::link::Decode(answers[0].wire);
  ASSERT_TRUE(m && m->tlvs.size() == 2);
  auto rsp = edgesim::link::DecodeResponse(m->tlvs[1].value);
  ASSERT_TRUE(rsp);
  ASSERT_GE(rsp->nasPdu.size(), 3u);
  EXPECT_EQ(rsp->nasPdu[2], 0x5C);  // Identity Response
  EXPECT_EQ(answers[1].type, "link-4");
  EXPECT_EQ(base::Hex(answers[1].wire), HexMsg(4, ctx, TlvKey, {}));  // no key before security mode
  EXPECT_EQ(answers[2].type, "link-8");
  EXPECT_EQ(base::Hex(answers[2].wire), HexMsg(8, ctx, TlvEmpty, {}));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The EAP-5G exchanges against the stand-in: the Registration Request's
// packet, the identifier, the key, the completion, the child SA status,
// 5G-Stop and EAP failure.
class UeEap5g : public UeEdgeLink {
 protected:
  // Runs the datagrams as the plug-in and returns what the session sent.
  std::vector<edgesim::Entry> Run(const std::vector<std::string>& script) {
    std::string text = "link-script then=";
    for (std::size_t i = 0; i < script.size(); ++i) text += (i ? "/" : "") + script[i];
    auto scenario = edgesim::ParseScenario(text);
    EXPECT_TRUE(scenario) << scenario.error().Text();
    if (!scenario) return {};
    edgesim::Simulator sim(*scenario, SimSettings());
    EXPECT_TRUE(sim.Open());
    EXPECT_TRUE(sim.Start(0x1122334455667788ull));
    EXPECT_TRUE(sim.Wait(std::chrono::seconds(60)));
    std::vector<edgesim::Entry> out;
    for (const auto& e : sim.Record().Entries()) {
      if (e.dir == edgesim::Dir::FromUe && e.channel == "link") out.push_back(e);
    }
    return out;
  }
  static std::string Start(const std::string& ctx) {
    return HexMsg(1, ctx, TlvEap, *base::Unhex("0101000dfe28af000000030100"));
  }
};

TEST_F(UeEap5g, RegistrationRequestPacketsAndTheIdentifier) {
  const std::string ctx = "1122334455667788";
  UESessTesting::UEProfile(*sess_)->Suci = "suci-1-realm-0-0-0-user";
  sess_->changeUeState(REGISTERING);
  auto sent = Run({Start(ctx), Start(ctx), HexMsg(1, ctx, TlvEap, *base::Unhex("0103000dfe28af000000030400"))});
  ASSERT_EQ(sent.size(), 2u);
  std::vector<uint8_t> regReq = sess_->Run([&] { return *sess_->createNasPdu(NasRegReq); });
  const std::size_t n = regReq.size();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ByteReader r(sent[i].wire);
    N3iwfEap5gUDPMsg m;
    ASSERT_TRUE(unMarshalUDPMsg(r, m));
    EXPECT_EQ(m.msgID, Eap5gMsgEapResponse);
    EXPECT_EQ(m.msgLen, 5 + (3 + ctx.size()) + (3 + 49 + n));
    const auto& eap = m.aTLV[1].aVal;
    ASSERT_EQ(eap.size(), 49 + n);
    EXPECT_EQ(eap[0], 2);      // response
    EXPECT_EQ(eap[1], i + 1);  // the session's counter: 1, then 2
    EXPECT_EQ((eap[2] << 8 | eap[3]), static_cast<int>(49 + n));
    EXPECT_EQ(base::Hex(eap.data() + 4, 9), "fe28af000000030200");
    // The AN-parameters length and the 32 fixed octets.
    EXPECT_EQ(base::Hex(eap.data() + 13, 34),
              "0020"
              "0109010711121314151617"
              "0207030521222324"
              "25"
              "030404023132"
              "040404024142");
    EXPECT_EQ((eap[47] << 8 | eap[48]), static_cast<int>(n));
    EXPECT_EQ(std::vector<uint8_t>(eap.begin() + 49, eap.end()), regReq);
  }
}

TEST_F(UeEap5g, IdentifierWrapsAfter255) {
  testing::LogCapture logs;
  UESessTesting::identifier(*sess_) = 254;
  N3iwfEap5gEap5gNasRequest req{3, {0x7E, 0x00, 0x43}};
  (void)sess_->parseAndSendEapNASReq(req);  // no plug-in heard yet: not sent
  EXPECT_EQ(UESessTesting::identifier(*sess_), 255);
  (void)sess_->parseAndSendEapNASReq(req);
  EXPECT_EQ(UESessTesting::identifier(*sess_), 0);
}

TEST_F(UeEap5g, KeyCompletionChildSaStopAndFailure) {
  const std::string ctx = "1122334455667788";
  std::vector<std::string> connects;
  UESessTesting::nasConnect(*sess_) = [&](const std::string& service) {
    connects.push_back(service);
    return base::Ok();
  };
  std::thread advance([&] {
    for (int i = 0; i < 2; ++i) {
      if (clock_->WaitForPending(1)) clock_->Advance(base::Second);
    }
  });
  const std::vector<uint8_t> predef(32, 0x6B);
  PreDefinedAnKey.Set(predef);
  testing::LogCapture logs;
  sess_->changeUeState(REGISTERING);
  auto sent = Run({
      HexMsg(4, ctx, TlvEmpty, {}),
      HexMsg(8, ctx, TlvEap, *base::Unhex("00000007C0A80105000000007FFF0000")),  // NAS address 0
      HexMsg(8, ctx, TlvEap, *base::Unhex("00000007C0A80105647CA8C072170000")),
      HexMsg(1, ctx, TlvEap, *base::Unhex("0103000dfe28af000000030400")),  // 5G-Stop
      HexMsg(104, ctx, TlvEap, *base::Unhex("010000002A647DA8C0")),
      HexMsg(105, ctx, TlvEap, *base::Unhex("000000002B017DA8C0")),
  });
  advance.join();
  PreDefinedAnKey.Set({});
  ASSERT_EQ(sent.size(), 3u);
  // No key before the security mode procedure, and the predefined key only
  // while the configuration asks for it.
  EXPECT_EQ(base::Hex(sent[0].wire), HexMsg(4, ctx, TlvKey, {}));
  EXPECT_EQ(base::Hex(sent[1].wire), HexMsg(8, ctx, TlvEmpty, {}));
  EXPECT_EQ(base::Hex(sent[2].wire), HexMsg(8, ctx, TlvEmpty, {}));
  EXPECT_EQ(connects, (std::vector<std::string>{"192.168.124.100:6002", "192.168.124.100:6002"}));
  EXPECT_EQ(VPNParameters.UEIPAddress.Get(), "192.168.1.5");
  EXPECT_EQ(logs.With("Unexpected message[4] received").size(), 1u);
  EXPECT_EQ(logs.With("RESULT: Status: CHILD_SA FAILED, IKEChildID: 2a, UPIPAddr: 192.168.125.100").size(), 1u);
  EXPECT_EQ(VPNParameters.UPIPAddress.Get(), "192.168.125.100");  // not the deleted one's
  EXPECT_EQ(VPNParameters.UPChildID.Get(), 0x2Au);
  sess_->Run([&] {
    EXPECT_EQ(UESessTesting::Status(*sess_).IKEChildID, 0x2Bu);
    EXPECT_EQ(sess_->GetState(), TCP_CONNECTING);
  });
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(base::Hex(predef)), std::string::npos);

  // With the switch on, the installed key goes out.
  config_->PreDefKeySet = true;
  PreDefinedAnKey.Set(predef);
  sess_->changeUeState(PDU_ESTABLISHED);
  sent = Run({HexMsg(4, ctx, TlvEmpty, {}), HexMsg(10, ctx, TlvEap, {})});
  PreDefinedAnKey.Set({});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::Hex(sent[0].wire), HexMsg(4, ctx, TlvKey, predef));
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, UeEventCodeAuthenticationFailed);
  EXPECT_EQ(ev->UserMsg, "server connection failed");
  ASSERT_TRUE(testing::Eventually([&] { return sess_->GetState() == IDLE; }));
}

// A 5G-Start outside REGISTERING: only logged, or in an established
// session the reconnect report, the IKE SAs terminated and IDLE.
TEST_F(UeEap5g, StartInOtherStates) {
  testing::LogCapture logs;
  const std::vector<uint8_t> start = *base::Unhex("0101000dfe28af000000030100");
  for (UEState st : {TCP_CONNECTED, REGISTERED}) {
    sess_->changeUeState(st);
    EXPECT_TRUE(sess_->parseEapPayload(0, start));
    EXPECT_EQ(sess_->GetState(), st);
  }
  EXPECT_EQ(logs.With("UE_LOG:No Call for registration as state == [TCP-CONNECTED] ").size(), 1u);
  EXPECT_EQ(logs.With("UE_LOG:No Call for registration as state == [REGISTERED] ").size(), 1u);
  daemon_->SetSas({"taledge"});
  sess_->changeUeState(PDU_ESTABLISHED);
  std::thread t([&] { EXPECT_TRUE(sess_->parseEapPayload(0, start)); });
  auto ev = NextEvent();
  t.join();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, UeEventCodeDataSessionReleased);
  EXPECT_EQ(ev->UserMsg, "trying to reconnect");
  EXPECT_EQ(ev->DevMsg, "5G start received in connected state");
  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_FALSE(daemon_->Requests("terminate").empty());
}

}  // namespace
}  // namespace app
