// The trigger against a real charon in the ue namespace that loads the
// "taledge" connection and initiates toward the edge address.
#include <gtest/gtest.h>

#include "tools/edgeworld/test_util.h"
#include "tools/edgeworld/trigger.h"
#include "tools/edgeworld/world.h"

namespace edgeworld {
namespace {

using namespace std::chrono_literals;

// Checks that the trigger reports charon's IKE_SA_INIT once, with the SPI that charon lists for
// its own SA, and stays quiet when the request is repeated. The trigger runs first, then charon
// loads and initiates the connection, and the SPIs from both sides are compared.
TEST(CharonTriggerTest, RecordsOneIkeSaInitWhoseSpiIsTheDaemonsAndIgnoresItsRetransmissions) {
  EDGEWORLD_REQUIRE_CHARON();
  auto w = World::Create({});
  ASSERT_TRUE(w) << w.error().Text();
  World& world = **w;
  std::mutex mu;
  std::vector<std::string> reported;
  // The callback holds references to mu and reported, so both are declared before the trigger and
  // outlive it.
  auto trig = Trigger::Start({world.EdgeNs(), world.EdgeAddress()}, [&](const std::string& spi) {
    std::lock_guard l(mu);
    reported.push_back(spi);
  });
  ASSERT_TRUE(trig) << trig.error().Text();

  auto peer = testing::StartCharon(world);
  ASSERT_TRUE(peer) << "charon did not start";
  auto vici = testing::SessionIn(world.UeNs(), peer->Uri());
  ASSERT_TRUE(vici);
  auto loaded = vici->CommandRequest("load-conn", testing::TaledgeConn(world.EdgeAddress()));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto init = vici->CommandRequest("initiate", testing::InitiateTaledge());
  ASSERT_TRUE(init) << init.error().Text();

  ASSERT_TRUE((*trig)->WaitSpis(1, 10s)) << peer->Log();
  std::string spi = (*trig)->Spis().front();
  auto sas = vici->StreamedCommandRequest("list-sas", "list-sa", {});
  ASSERT_TRUE(sas) << sas.error().Text();
  const vici::Message* sa = testing::FindSa(*sas);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Text("initiator-spi"), spi);
  EXPECT_EQ(sa->Text("remote-host"), world.EdgeAddress());
  EXPECT_EQ(sa->Text("state"), "CONNECTING");

  // The daemon repeats its request; the trigger counts it and stays quiet.
  ASSERT_TRUE((*trig)->WaitPackets(spi, 2, 10s)) << peer->Log();
  EXPECT_EQ((*trig)->Spis(), std::vector<std::string>{spi});
  EXPECT_EQ((*trig)->Others(), 0);
  // Destroys the trigger itself, before the lock is taken, so the list is compared once no more
  // reports are expected.
  trig->reset();
  std::lock_guard l(mu);
  EXPECT_EQ(reported, std::vector<std::string>{spi});
}

}  // namespace
}  // namespace edgeworld
