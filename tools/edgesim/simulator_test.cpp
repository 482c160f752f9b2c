#include "tools/edgesim/simulator.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/edgesim/test_ue.h"
#include "tools/nascheck/nascheck.h"

namespace edgesim {
namespace {

using testing::TestUe;
using testing::UeOptions;

// One Pki for the suite: making it is the slow part of an EAP-TLS run.
std::shared_ptr<const Pki> SuitePki() {
  static auto p = std::make_shared<const Pki>(MakePki(Subscriber{}.Supi()));
  return p;
}

// A simulator and a test UE on loopback, on free ports.
struct Run {
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<TestUe> ue;
};

Run StartRun(const Scenario& sc, UeOptions uo = {}, Settings st = {}) {
  Run r;
  uo.subscriber = sc.subscriber;
  uo.snn = sc.snn;
  const auto pki = SuitePki();
  uo.userCertPem = pki->user.certPem();
  uo.userKeyPem = pki->user.keyPem();
  uo.caPem = pki->ca.certPem();
  r.ue = std::make_unique<TestUe>(uo);
  EXPECT_TRUE(r.ue->Start());
  st.standInPort = 0;
  st.innerPort = 0;
  st.eapPort = r.ue->EapPort();
  st.viciPort = r.ue->ViciPort();
  st.nasListenAddress = "127.0.0.1";
  st.nasListenPort = 0;
  st.pki = pki;
  r.sim = std::make_unique<Simulator>(sc, st);
  auto ok = r.sim->Open();
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());
  r.ue->SetInnerPort(r.sim->InnerPort());
  return r;
}

std::string Dump(const Simulator& s) {
  std::string out;
  for (const auto& e : s.Record().Entries())
    out += fmt::format("{} {} {} {} {}\n", e.step, e.dir == Dir::ToUe ? "->" : "<-", e.type, e.protection, e.note);
  return out + s.Record().Summary();
}

struct Pair {
  uint8_t nea, nia;
};
const Pair kPairs[] = {{0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 1}, {2, 2}};

TEST(EdgesimSelfTest, RegistersWithEveryAlgorithmPair) {
  for (const char* preset : {"register-aka", "register-eaptls"}) {
    for (const auto& p : kPairs) {
      SCOPED_TRACE(fmt::format("{} NEA{} NIA{}", preset, p.nea, p.nia));
      auto sc = ParseScenario(fmt::format("{} smc:{}/{}", preset, p.nea, p.nia));
      ASSERT_TRUE(sc) << sc.error().Text();
      auto r = StartRun(*sc);
      ASSERT_TRUE(r.sim->Start(0x1122334455667788ull));
      ASSERT_TRUE(r.sim->Wait(std::chrono::seconds(60)));
      r.ue->Join();
      const auto out = r.ue->Result();
      EXPECT_EQ(out.errors, std::vector<std::string>{});
      EXPECT_TRUE(out.registered && out.pduEstablished && out.deregistered);
      EXPECT_EQ(out.pduAddress, "10.45.3.77");
      EXPECT_EQ(out.dns, std::vector<std::string>{"10.45.0.53"});
      EXPECT_EQ(out.upAddress, "192.168.125.100");
      EXPECT_EQ(out.childId, 42u);
      EXPECT_EQ(r.sim->Step(), "done");
      const auto& rec = r.sim->Record();
      EXPECT_EQ(rec.Failed(), std::vector<Check>{}) << Dump(*r.sim);
      auto key = rec.FindCheck("kn3iwf");
      ASSERT_TRUE(key);
      EXPECT_TRUE(key->ok);
      EXPECT_EQ(r.sim->Security()->Kn3iwf(0), out.kn3iwf);
      EXPECT_EQ(rec.Count("smc", Dir::ToUe), 1u);
      EXPECT_EQ(rec.Count("dereg-accept", Dir::ToUe), 1u);
      r.sim->Stop();
    }
  }
}

TEST(EdgesimSelfTest, WrongKeyIsAnsweredWithEapFailure) {
  for (const char* preset : {"register-aka", "register-eaptls"}) {
    SCOPED_TRACE(preset);
    UeOptions uo;
    uo.wrongKey = true;
    auto r = StartRun(*ParseScenario(preset), uo);
    ASSERT_TRUE(r.sim->Start(1));
    ASSERT_TRUE(r.sim->Wait(std::chrono::seconds(60)));
    r.ue->Join();
    EXPECT_TRUE(r.ue->Result().eapFailure);
    auto key = r.sim->Record().FindCheck("kn3iwf");
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->ok);
    EXPECT_EQ(r.sim->Record().Count("eap-failure", Dir::ToUe), 1u);
    EXPECT_EQ(r.sim->Record().Count("completion", Dir::ToUe), 0u);
  }
}

}  // namespace
}  // namespace edgesim
