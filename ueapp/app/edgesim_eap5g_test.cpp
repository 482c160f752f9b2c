// The EAP-5G exchanges of the client on the simulator's road: the
// Registration Request after a 5G-Start and again after a second one, each
// checked field by field by the simulator, then the plug-in's other
// messages as a link script (key request before any security mode, EAP
// completion with NAS address 0, child SA created with status 1 and deleted,
// 5G-Stop, EAP failure), with the NAS PDUs of the run in a pcap that tshark
// reads.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tools/nascheck/nascheck.h"
#include "tools/testpeers/require.h"
#include "ueapp/app/testing/edgesim_fixture.h"
#include "ueapp/app/testing/session_testing.h"

namespace app {
namespace {

using testing::Eventually;
using testing::HexMsg;
using testing::LogCapture;

class UeEdgeEap5g : public testing::UeEdgeLink {};

TEST_F(UeEdgeEap5g, RegistrationRequestsThenTheLinkScript) {
  const std::string ctx = "5e5e00000000eaf5";
  auto sub = edgesim::Preset("register-eaptls")->subscriber;
  config_->Supi = sub.user + "@" + sub.realm;
  sess_->Cleanup();
  srv_->PopulateNaiUE();
  sess_ = srv_->GetDefUeSess();
  std::mutex mu;
  std::vector<std::string> connects;
  UESessTesting::nasConnect(*sess_) = [&](const std::string& service) {
    std::lock_guard hold(mu);
    connects.push_back(service);
    return base::Ok();
  };
  sess_->StartTimer(RegistrationTimer, 40);
  sess_->changeUeState(REGISTERING);

  const std::vector<std::string> script = {
      HexMsg(4, ctx, TlvEmpty, {}),                                               // key request
      HexMsg(8, ctx, TlvEap, *base::Unhex("00000007C0A80105000000007FFF0000")),   // completion, NAS address 0
      HexMsg(104, ctx, TlvEap, *base::Unhex("010000002A647DA8C0")),               // child SA created, status 1
      HexMsg(105, ctx, TlvEap, *base::Unhex("000000002A647DA8C0")),               // child SA deleted
      HexMsg(1, ctx, TlvEap, base::Unhex("0109000dfe28af000000030400").value()),  // 5G-Stop
      HexMsg(10, ctx, TlvEap, {}),                                                // EAP failure
  };
  std::string text = "register-eaptls until=reg-request start-again then=";
  for (std::size_t i = 0; i < script.size(); ++i) text += (i ? "/" : "") + script[i];
  auto scenario = edgesim::ParseScenario(text);
  ASSERT_TRUE(scenario) << scenario.error().Text();
  edgesim::Settings st = SimSettings();
  st.contextId = ctx;
  st.wirePcap = nascheck::PcapPath("ueapp_edgesim_eap5g");
  st.answerTimeout = std::chrono::seconds(20);
  // The road stops before the NAS connection: its listener on loopback.
  st.nasListenAddress = "127.0.0.1";
  st.nasListenPort = 0;
  edgesim::Simulator sim(*scenario, st);
  auto opened = sim.Open();
  ASSERT_TRUE(opened) << opened.error().Text();

  LogCapture logs;
  testing::EventReader reader(config_, [this] { return srv_->GetDefUeSess(); });
  // The completion's one second on the clock.
  std::thread advance([&] {
    if (logs.WaitFor(" IkeEapSuccess Received: NAS IP: ") && clock_->WaitForPending(2)) clock_->Advance(base::Second);
  });
  ASSERT_TRUE(sim.Start(0x5e5e00000000eaf5ull));
  ASSERT_TRUE(sim.Wait(std::chrono::seconds(60)));
  advance.join();
  ASSERT_TRUE(reader.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
  reader.Stop();
  sim.Stop();

  // Every check of the road passed: both Registration Requests in
  // EAP-Response/5G-NAS packets with identifiers 1 and 2, their lengths, the
  // 32 AN octets, the SUCI, the capabilities and the NSSAI.
  EXPECT_EQ(sim.Record().Failed(), std::vector<edgesim::Check>{}) << sim.Record().Summary();
  auto requests = sim.Record().Find("reg-request", edgesim::Dir::FromUe);
  ASSERT_EQ(requests.size(), 2u) << sim.Record().Summary();
  std::vector<std::string> ids;
  for (const auto& c : sim.Record().Checks())
    if (c.name == "eap.identifier") ids.push_back(c.detail);
  EXPECT_EQ(ids, (std::vector<std::string>{"1 (expected 1)", "2 (expected 2)"}));

  // The script's answers: the key TLV of length 0 (no security mode yet) and
  // the acknowledgement of the completion with the empty TLV; nothing else.
  std::vector<std::string> answers;
  for (const auto& e : sim.Record().Entries())
    if (e.step == "then" && e.dir == edgesim::Dir::FromUe) answers.push_back(base::Hex(e.wire));
  EXPECT_EQ(answers, (std::vector<std::string>{HexMsg(4, ctx, TlvKey, {}), HexMsg(8, ctx, TlvEmpty, {})}));
  {
    std::lock_guard hold(mu);
    EXPECT_EQ(connects, std::vector<std::string>{"192.168.124.100:6002"});
  }
  EXPECT_EQ(VPNParameters.UEIPAddress.Get(), "192.168.1.5");
  EXPECT_EQ(logs.With("RESULT: Status: CHILD_SA FAILED, IKEChildID: 2a, UPIPAddr: 192.168.125.100").size(), 1u);
  EXPECT_EQ(VPNParameters.UPIPAddress.Get(), "192.168.125.100");
  EXPECT_EQ(logs.With("Unexpected message[4] received").size(), 1u);  // the 5G-Stop
  std::vector<std::string> events;
  for (const auto& e : reader.Events()) events.push_back(testing::Show(*e));
  EXPECT_EQ(events,
            std::vector<std::string>{"SessionConnectFailed 402 [server connection failed] [EAP failure received] {}"});

  // tshark reads the run's NAS PDUs: the two Registration Requests, clean,
  // with the NAI of the SUCI.
  REQUIRE_PEER(nascheck::Available(), "tshark");
  auto out = platform::Run("tshark", {"-r", st.wirePcap, "-T", "fields", "-e", "nas_5gs.mm.message_type", "-e",
                                      "nas_5gs.mm.suci.nai", "-e", "_ws.malformed", "-e", "_ws.expert.severity"});
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Text());
  // tshark shows the NAI-form SUCI of the NULL scheme by its parts.
  const std::string want = "0x41\ttype1.rid0.schid0.userid" + sub.user + "@" + sub.realm + "\t\t\n";
  EXPECT_EQ(out->out, want + want) << out->out;
}

}  // namespace
}  // namespace app
