// The VICI pass-through in front of a real charon in the ue namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/base/eventually.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/testing/recording_sink.h"
#include "tools/edgeworld/test_util.h"
#include "tools/edgeworld/trigger.h"
#include "tools/edgeworld/vici_passthrough.h"
#include "tools/edgeworld/world.h"

namespace edgeworld {
namespace {

using namespace std::chrono_literals;
using vici::Message;

// Puts a pass-through in front of a real charon in the ue namespace and compares what a VICI
// client gets through it with what charon answers directly. The fixture brings up the world, the
// trigger, charon, the pass-through and a direct session in that order, because later pieces need
// addresses or URIs from earlier ones. The tests load a connection, initiate it and wait for the
// trigger to see its SPI. MarkEstablished then changes the state listed through the pass-through,
// while charon's own list still says CONNECTING. A separate test runs the client's VICI code and
// event manager against the same arrangement.
class CharonPassThroughTest : public ::testing::Test {
 protected:
  // Where the pass-through listens; "unix://" gets a path in charon's folder.
  virtual std::string Listen() const { return "tcp://127.0.0.1:0"; }
  // A failed ASSERT here returns from SetUp, and gtest then skips the test body, so the tests use
  // the members without checking them again.
  void SetUp() override {
    EDGEWORLD_REQUIRE_CHARON();
    auto w = World::Create({});
    ASSERT_TRUE(w) << w.error().Text();
    world_ = std::move(*w);
    // Started before charon, so the trigger is already watching the edge address when the first
    // initiate goes out. It gets no callback; the tests ask it through WaitSpis and Spis.
    auto t = Trigger::Start({world_->EdgeNs(), world_->EdgeAddress()}, nullptr);
    ASSERT_TRUE(t) << t.error().Text();
    trigger_ = std::move(*t);
    peer_ = testing::StartCharon(*world_);
    ASSERT_TRUE(peer_) << "charon did not start";
    PassThroughOptions o;
    o.listen = Listen();
    if (o.listen.starts_with("unix://")) o.listen += peer_->Dir() + "/passthrough.vici";
    o.listen_netns = world_->UeNs();
    o.upstream = peer_->Uri();
    o.upstream_netns = world_->UeNs();
    o.edge_address = world_->EdgeAddress();
    auto pt = ViciPassThrough::Start(o);
    ASSERT_TRUE(pt) << pt.error().Text();
    pt_ = std::move(*pt);
    // This session goes around the pass-through and shows charon's unaltered view for the
    // comparisons.
    direct_ = testing::SessionIn(world_->UeNs(), peer_->Uri());
    ASSERT_TRUE(direct_);
  }
  // The client's session speaks tcp only; swanctl speaks both.
  std::string SwanctlVia(const std::string& uri, std::vector<std::string> args) {
    // The command must come first and the URI follows it: {"--load-conns", "--file", conf} becomes
    // swanctl --load-conns --uri URI --file conf. The list must not be empty, since both front()
    // and begin() + 1 need a first element.
    std::vector<std::string> full = {charon::kSwanctl, args.front(), "--uri", uri};
    full.insert(full.end(), args.begin() + 1, args.end());
    auto r = testing::ExecIn(world_->UeNs(), full);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }
  // The function returns a value, so it cannot use ASSERT; a failed request is recorded as a test
  // failure and yields an empty list.
  std::vector<Message> ListSas(vici::Session& s) {
    auto r = s.StreamedCommandRequest("list-sas", "list-sa", {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Message>{};
  }

  // Members are destroyed in reverse order: the direct session and the pass-through go before
  // charon, and the world with its namespaces goes last. Keep this order when adding members.
  std::unique_ptr<World> world_;
  std::unique_ptr<Trigger> trigger_;
  std::unique_ptr<charon::Peer> peer_;
  std::unique_ptr<ViciPassThrough> pt_;
  std::shared_ptr<vici::Session> direct_;
};

class CharonPassThroughEndpointTest : public CharonPassThroughTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string Listen() const override { return GetParam(); }
};

TEST_P(CharonPassThroughEndpointTest, SwanctlGetsTheSameAnswersThroughIt) {
  std::string via = pt_->Uri();
  std::string conf = peer_->Dir() + "/taledge.conf";
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before swanctl reads it.
  std::ofstream(conf) << "connections { taledge { remote_addrs = " << world_->EdgeAddress()
                      << "\n local { auth = eap-expanded\n id = user@corvanta.test }\n remote { auth = pubkey }\n"
                      << " children { taledge { remote_ts = 192.168.124.0/24 } } } }\n";
  EXPECT_NE(SwanctlVia(via, {"--load-conns", "--file", conf}).find("loaded connection 'taledge'"), std::string::npos);
  std::string conns = SwanctlVia(via, {"--list-conns"});
  EXPECT_NE(conns.find("taledge: IKEv"), std::string::npos) << conns;
  EXPECT_EQ(conns, SwanctlVia(peer_->Uri(), {"--list-conns"}));
  EXPECT_EQ(SwanctlVia(via, {"--version", "--daemon"}), SwanctlVia(peer_->Uri(), {"--version", "--daemon"}));
  // Three swanctl runs went through the pass-through so far (load, list, version), each a process
  // with a connection of its own. The runs against charon's own URI do not count.
  EXPECT_GE(pt_->Accepted(), 3);

  // The daemon's own events come through: swanctl prints the control-log
  // events of its initiate (which times out, nobody answers).
  auto r = testing::ExecIn(world_->UeNs(),
                           {charon::kSwanctl, "--initiate", "--uri", via, "--child", "taledge", "--timeout", "1"});
  // The exit code is left unchecked because the initiate times out, which is also why this run
  // does not use SwanctlVia.
  EXPECT_NE(r.out.find("initiating IKE_SA taledge"), std::string::npos) << r.out << r.err;
  ASSERT_TRUE(trigger_->WaitSpis(1, 10s));
}

TEST_F(CharonPassThroughTest, CommandsReachCharonAndTheSaShowsEstablishedAfterTheCompletion) {
  auto via = testing::SessionIn(world_->UeNs(), pt_->Uri());
  ASSERT_TRUE(via);

  auto loaded = via->CommandRequest("load-conn", testing::TaledgeConn(world_->EdgeAddress()));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Text("success"), "yes");
  auto conns_via = via->StreamedCommandRequest("list-conns", "list-conn", {});
  auto conns_direct = direct_->StreamedCommandRequest("list-conns", "list-conn", {});
  ASSERT_TRUE(conns_via && conns_direct);
  EXPECT_EQ(*conns_via, *conns_direct);

  auto init = via->CommandRequest("initiate", testing::InitiateTaledge());
  ASSERT_TRUE(init) << init.error().Text();
  ASSERT_TRUE(trigger_->WaitSpis(1, 10s)) << peer_->Log();
  std::string spi = trigger_->Spis().front();

  auto before = ListSas(*via);
  // FindSa returns a pointer into the list, so the list is kept in a variable for as long as the
  // pointer is used.
  const Message* sa = testing::FindSa(before);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Text("state"), "CONNECTING");
  EXPECT_EQ(sa->Text("initiator-spi"), spi);
  EXPECT_EQ(before, ListSas(*direct_)) << "unchanged before the completion";

  // The EAP exchange completed.
  ASSERT_TRUE(pt_->MarkEstablished());
  auto after = ListSas(*via);
  sa = testing::FindSa(after);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Text("state"), "ESTABLISHED");
  EXPECT_EQ(sa->Text("remote-host"), world_->EdgeAddress());
  EXPECT_EQ(sa->Text("initiator-spi"), spi);
  vici::ListSAsResponse parsed;
  // The last message is the reply that ends the streamed command, not an SA, so it is left out:
  // with one SA the list has two messages and only index 0 is parsed. Writing i + 1 < size() also
  // keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < after.size(); ++i) parsed.setListSas(after[i]);
  EXPECT_EQ(parsed.IkeName.at("taledge").State, "ESTABLISHED");
  EXPECT_EQ(parsed.IkeName.at("taledge").RemoteHost, world_->EdgeAddress());
  auto direct_after = ListSas(*direct_);
  const Message* raw = testing::FindSa(direct_after);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Text("state"), "CONNECTING") << "charon itself is left as it is";

  // A listener registered through it receives a scripted child-down.
  auto listener = testing::SessionIn(world_->UeNs(), pt_->Uri());
  ASSERT_TRUE(listener);
  ASSERT_TRUE(listener->Subscribe("child-updown"));
  ChildSa child;
  child.uniqueid = "2";
  child.state = "DELETING";
  child.remote_ts = {"192.168.124.0/24"};
  // The 1 is the one session subscribed to child-updown. Subscribe has to come first, or the event
  // would have no receiver.
  EXPECT_EQ(pt_->EmitChildUpDown(false, child), 1);
  auto ev = listener->NextEvent();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->name, "child-updown");
  vici::ListSAsResponse r;
  r.setListSas(ev->msg);
  EXPECT_FALSE(r.Up);
  ASSERT_EQ(r.IkeName.count("taledge"), 1u);
  // The scripted child carries no SPI, so this one comes from the IKE SA that the pass-through
  // knows. The child's key below joins the connection name and the uniqueid: taledge and 2 give
  // taledge-2.
  EXPECT_EQ(r.IkeName.at("taledge").InitiatorSpi, spi);
  ASSERT_EQ(r.IkeName.at("taledge").ChildSAs.count("taledge-2"), 1u);
  EXPECT_EQ(r.IkeName.at("taledge").ChildSAs.at("taledge-2").State, "DELETING");

  // Terminate reaches charon, and its answer comes back as it gave it.
  Message term;
  term.Set("ike", "taledge");
  term.Set("timeout", "-1");
  auto t = via->CommandRequest("terminate", term);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Text("success"), "yes");
  // A successful terminate does not prove that the SA has left charon's list yet, so the list is
  // polled. The temporary list is fine here because the pointer is only compared with null.
  auto gone = [&] { return testing::FindSa(ListSas(*direct_)) == nullptr; };
  EXPECT_TRUE(base::Eventually(gone));
  // With the SA gone, charon refuses a second terminate, and the error text must be the same on
  // both ways.
  auto again = via->CommandRequest("terminate", term);
  auto again_direct = direct_->CommandRequest("terminate", term);
  ASSERT_FALSE(again);
  ASSERT_FALSE(again_direct);
  EXPECT_EQ(again.error().Text(), again_direct.error().Text());
  // Still established as the plug-in would say, although charon gave the SA up.
  auto still = ListSas(*via);
  sa = testing::FindSa(still);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Text("initiator-spi"), spi);

  auto unknown = via->CommandRequest("no-such-command", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "vici: unknown command \"no-such-command\"");
  // Still one SPI after the scripted event and the terminates: none of them made charon start
  // another IKE SA.
  EXPECT_EQ(trigger_->Spis().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, CharonPassThroughEndpointTest, ::testing::Values("tcp://127.0.0.1:0", "unix://"));

}  // namespace
}  // namespace edgeworld

namespace edgeworld {
namespace {

// The client's own VICI code (commands, list-sas reading, the event manager)
// talks to the pass-through, which listens in this namespace and reaches the
// charon of the ue namespace.
TEST(CharonPassThroughClientTest, TheClientsCommandsAndEventManagerWorkThroughIt) {
  EDGEWORLD_REQUIRE_CHARON();
  auto w = World::Create({});
  ASSERT_TRUE(w) << w.error().Text();
  World& world = **w;
  auto trig = Trigger::Start({world.EdgeNs(), world.EdgeAddress()}, nullptr);
  ASSERT_TRUE(trig);
  auto peer = testing::StartCharon(world);
  ASSERT_TRUE(peer) << "charon did not start";
  PassThroughOptions o;
  o.listen = "tcp://127.0.0.1:0";
  o.upstream = peer->Uri();
  o.upstream_netns = world.UeNs();
  o.edge_address = world.EdgeAddress();
  auto pt = ViciPassThrough::Start(o);
  ASSERT_TRUE(pt) << pt.error().Text();
  std::string old_uri = vici::ViciUri();
  // Set before the event manager and the commands below, as neither is handed a URI of its own.
  vici::SetViciUri((*pt)->Uri());

  auto sink = std::make_shared<vici::testing::RecordingSink>();
  auto events = std::make_unique<vici::ViciEventManager>(sink);
  events->ListenAllEvents();

  EXPECT_TRUE(vici::LoadIkeConnections(
      vici::testing::GetIkeConfig(world.EdgeAddress(), "user@corvanta.test", "edge.corvanta.test", {})));
  EXPECT_TRUE(vici::InitiateIke("taledge", "taledge", 3, -1));
  ASSERT_TRUE((*trig)->WaitSpis(1, 10s));
  ASSERT_TRUE((*pt)->MarkEstablished());
  auto sas = vici::GetAllIkeSa();
  ASSERT_TRUE(sas) << sas.error().Text();
  ASSERT_EQ(sas->size(), 1u);
  EXPECT_EQ(sas->front().State, "ESTABLISHED");
  EXPECT_EQ(sas->front().RemoteHost, world.EdgeAddress());
  EXPECT_EQ(sas->front().InitiatorSpi, (*trig)->Spis().front());

  EXPECT_EQ((*pt)->EmitIkeUpDown(true), 1);
  ChildSa child;
  child.uniqueid = "2";
  // The state is not set for this event and keeps its default, which the sink must report as
  // INSTALLED.
  EXPECT_EQ((*pt)->EmitChildUpDown(true, child), 1);
  child.state = "DELETING";
  EXPECT_EQ((*pt)->EmitChildUpDown(false, child), 1);
  // The events reach the sink from other tasks after the Emit calls have returned, so the test
  // waits for the counts before it reads the entries.
  ASSERT_TRUE(sink->WaitFor([&] { return sink->ike.size() == 1 && sink->child.size() == 2; }));
  {
    // The lock ends with this block, so it is not held during Shutdown.
    std::lock_guard l(sink->mu);
    EXPECT_EQ(sink->ike[0].ConnName, "taledge");
    EXPECT_EQ(sink->ike[0].ConnStatus, "UP");
    // Each event is handled by a task of its own: the order may change.
    auto up = sink->child[0].ConnStatus == "UP" ? sink->child[0] : sink->child[1];
    auto down = sink->child[0].ConnStatus == "UP" ? sink->child[1] : sink->child[0];
    EXPECT_EQ(up.ConnStatus, "UP");
    EXPECT_EQ(up.ConnState, "INSTALLED");
    EXPECT_EQ(down.IkeConnName, "taledge");
    EXPECT_EQ(down.ConnName, "taledge-2");
    EXPECT_EQ(down.ConnStatus, "DOWN");
    EXPECT_EQ(down.ConnState, "DELETING");
    EXPECT_EQ(down.ConnID, 2u);
    EXPECT_TRUE(sink->errors.empty());
  }
  events->Shutdown();
  vici::SetViciUri(old_uri);
}

}  // namespace
}  // namespace edgeworld
