// The link's listeners against the edge simulator's plug-in stand-in: the
// scripted datagrams of the link (EAP-5G start and NAS, key request, EAP
// completion, child SA status, EAP failure, malformed datagrams) reach the
// session in order, and the answers reach the stand-in at its endpoint.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "common/base/gofmt.h"
#include "tools/edgesim/simulator.h"
#include "ueapp/app/server.h"
#include "ueapp/app/test_util.h"

namespace app {
namespace {

using Bytes = std::vector<uint8_t>;

std::string HexMsg(uint8_t msgID, const std::string& ctx, uint8_t type2, Bytes value) {
  ByteWriter w;
  marshalUDPMsg(w, NewTwoTlvMsg(msgID, ctx, type2, std::move(value)));
  return base::Hex(w.Bytes());
}

uint16_t FreeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

class UeEdgeLink : public testing::SessionFixture {
 protected:
  void SetUp() override {
    testing::SessionFixture::SetUp();
    sess_->Cleanup();
    standIn_ = FreeUdpPort();
    srv_ = NewUDPServer(config_, "0", "0", "127.0.0.1:" + std::to_string(standIn_));
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    eap_ = std::thread([this] { srv_->StartUDPServer(false, "eap5G"); });
    vici_ = std::thread([this] { srv_->StartUDPServer(false, "vici"); });
    ASSERT_TRUE(srv_->WaitListening("eap5G", std::chrono::milliseconds(3000)));
    ASSERT_TRUE(srv_->WaitListening("vici", std::chrono::milliseconds(3000)));
  }
  void TearDown() override {
    srv_->StopUDPServers();
    if (eap_.joinable()) eap_.join();
    if (vici_.joinable()) vici_.join();
    testing::SessionFixture::TearDown();
  }
  edgesim::Settings SimSettings() {
    edgesim::Settings st;
    st.standInPort = standIn_;
    st.eapPort = static_cast<uint16_t>(std::stoi(srv_->GetPort("eap5G")->Port()));
    st.viciPort = static_cast<uint16_t>(std::stoi(srv_->GetPort("vici")->Port()));
    st.listenInner = false;
    st.answerTimeout = std::chrono::milliseconds(3000);
    return st;
  }

  uint16_t standIn_ = 0;
  std::thread eap_, vici_;
};

TEST_F(UeEdgeLink, ScriptedDatagramsReachTheSessionAndTheAnswersTheStandIn) {
  const std::string ctx = "1122334455667788";
  std::vector<std::string> connects;
  sess_->nasConnect = [&](const std::string& service) {
    connects.push_back(service);
    return base::Ok();
  };
  // The EAP completion waits 1 s on the clock before it connects.
  std::thread advance([&] {
    if (clock_->WaitForPending(1)) clock_->Advance(base::Second);
  });
  std::vector<std::string> script = {
      HexMsg(1, ctx, TlvEap, *base::Unhex("0101000dfe28af000000030100")),
      HexMsg(1, ctx, TlvEap, *base::Unhex("01020013fe28af0000000302000004" "7e005b01")),
      HexMsg(4, ctx, TlvEmpty, {}),
      HexMsg(8, ctx, TlvEap, *base::Unhex("00000007C0A80105647CA8C072170000")),
      HexMsg(104, ctx, TlvEap, *base::Unhex("000000002A647DA8C0")),
      "0100",                                          // under five octets
      "0100000500",                                    // no TLVs
      "0100000e0201000161020009aabb",                  // a TLV past the end
      HexMsg(10, "other-context", TlvEap, *base::Unhex("04030004")),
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
  EXPECT_EQ(Pending().Calls("HandleNasIdentityRequest").size(), 1u);

  std::vector<std::string> handled;
  for (const auto& c : Pending().Calls("ProcessEAP5GMessage")) handled.push_back(c.detail);
  EXPECT_EQ(handled, (std::vector<std::string>{"1 " + ctx, "1 " + ctx, "4 " + ctx, "8 " + ctx, "104 " + ctx,
                                               "10 other-context"}));
  {
    std::lock_guard l(sess_->mu);
    EXPECT_EQ(sess_->contextID.identifier, "other-context");
  }
  EXPECT_EQ(srv_->GetPort("eap5G")->SrcAddress()->String(), "127.0.0.1:" + std::to_string(standIn_));
  // The stand-in got exactly the two answers, at its own endpoint.
  std::vector<edgesim::Entry> answers;
  for (const auto& e : sim.Record().Entries()) {
    if (e.dir == edgesim::Dir::FromUe && e.channel == "link") answers.push_back(e);
  }
  ASSERT_EQ(answers.size(), 2u) << sim.Record().Summary();
  EXPECT_EQ(answers[0].type, "link-4");
  EXPECT_EQ(base::Hex(answers[0].wire), HexMsg(4, ctx, TlvKey, {}));  // no key before security mode
  EXPECT_EQ(answers[1].type, "link-8");
  EXPECT_EQ(base::Hex(answers[1].wire), HexMsg(8, ctx, TlvEmpty, {}));
}

}  // namespace
}  // namespace app
