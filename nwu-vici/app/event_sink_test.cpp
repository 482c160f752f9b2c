// The session server's sink of the IKE daemon's events, with the server
// among its real peers: IKE SAs coming up and going down, child SA events of
// sessions with and without an accepted creation request, errors through the
// server's own event manager, and the pause before a child SA down event.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "nwu-vici/app/testing/server_world.h"

namespace vici {
namespace {

using testing::IkeEvent;
using testing::LogCapture;
using testing::ServerWorld;

IKENetStatus Ike(const std::string& status, uint64_t id, const std::string& remote = "ue1") {
  return IKENetStatus{"taledge", status, id, remote};
}

IKEChildStatus Child(const std::string& status, uint64_t ike, uint64_t child) {
  return IKEChildStatus{"taledge", "taledge-0", status, status == "UP" ? "INSTALLED" : "DELETING", child, ike};
}

// The reason of every post under `tag`.
std::vector<std::string> Reasons(ServerWorld& w, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& p : w.Posts(tag)) out.push_back(p["reason"].get<std::string>());
  return out;
}

// Session 7 up and CONNECTED, named manager context 70 by a request its
// state does not know; none when it did not get there.
std::shared_ptr<VICISession> ConnectedAndNamed(ServerWorld& w) {
  if (!w.Cmd->HandleIkeUpDownEvent(Ike("UP", 7)) || !w.WaitState(7, VICIStateConnected) || !w.Request(99, "70", "7"))
    return nullptr;
  auto sess = w.Server->getCtxtSessFromMap(7);
  if (!base::Eventually([&] { return sess->SessCtxtID() == 70; })) return nullptr;
  return sess;
}

TEST(VICIEventSink, AnIkeSaUpMakesItsSessionAndCachesIt) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  w.Server->Config.SetTalEdgeName("edge-1");
  LogCapture log;
  ASSERT_TRUE(w.Cmd->HandleIkeUpDownEvent(Ike("UP", 7)));
  auto sess = w.Server->getCtxtSessFromMap(7);
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->UserID(), "ue1");
  EXPECT_EQ(w.Gauge(42), 1);
  EXPECT_EQ(w.Gauge(43), 0);
  EXPECT_TRUE(w.WaitState(7, VICIStateConnected));
  EXPECT_EQ(sess->IkeStatus(), Ike("UP", 7));
  auto cached = w.Server->ViciRemoteIdToViciDataCache.GetSessDataByRemoteId("ue1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->CtxtID, 7u);
  EXPECT_TRUE(log.HasLine("info", "IKE SA state changed (name=taledge): [UP] ID[7]"));
  auto posts = w.Posts("IKE-SA-STATUS");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["reason"], "IKE-SA-UP");
  EXPECT_EQ(posts[0]["result"], "Success");
  EXPECT_EQ(posts[0]["supi"], "nai-ue1");
  EXPECT_EQ(posts[0]["taledgename"], "edge-1");
  EXPECT_EQ(posts[0]["addlinfo"]["seid"], "0x7");
  // The manager is told nothing of a new context.
  EXPECT_TRUE(w.Manager().Msgs().empty());

  // The same SA again refreshes the session it has.
  ASSERT_TRUE(w.Cmd->HandleIkeUpDownEvent(Ike("UP", 7)));
  EXPECT_EQ(w.Server->getCtxtSessFromMap(7), sess);
  EXPECT_EQ(w.Gauge(42), 2);
}

TEST(VICIEventSink, AnIkeSaDownAsksTheManagerToCleanUpThenClearsTheSession) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  auto sess = ConnectedAndNamed(w);
  ASSERT_TRUE(sess);

  ASSERT_TRUE(w.Cmd->HandleIkeUpDownEvent(Ike("DOWN", 7)));
  // Sent (and taken by the manager) before the sink returned.
  auto msgs = w.Manager().Msgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type(), msgrouter::UniStreamReq);
  EXPECT_EQ(msgs[0].appmsgtype(), 6u);
  EXPECT_EQ(msgs[0].src().svcctxtid(), "7");
  EXPECT_EQ(msgs[0].dst().svcctxtid(), "70");
  taledgeproto::CleanupRegContextReq req;
  ASSERT_TRUE(req.ParseFromString(msgs[0].appinfo()));
  EXPECT_EQ(req.sesscntxt(), 70u);
  EXPECT_EQ(w.Gauge(43), 1);
  EXPECT_TRUE(w.WaitGone(7));
  EXPECT_FALSE(sess->FsmActive());
  EXPECT_EQ(Reasons(w, "IKE-SA-STATUS"), (std::vector<std::string>{"IKE-SA-UP", "IKE-SA-DOWN"}));

  // A down event of a session that is not CONNECTED asks nothing of the
  // manager; the session still takes it (and is cleared).
  auto idle = w.Server->GetVICISession(8, "");
  ASSERT_TRUE(w.Cmd->HandleIkeUpDownEvent(Ike("DOWN", 8)));
  EXPECT_TRUE(w.WaitGone(8));
  EXPECT_EQ(w.Manager().Msgs().size(), 1u);
}

TEST(VICIEventSink, AFailedCleanUpIsReturnedAfterTheEventIsPosted) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  auto sess = ConnectedAndNamed(w);
  ASSERT_TRUE(sess);
  w.Router->SvcPortLBMap =
      std::map<std::string, std::string>{{"n3iwf-sess", ":" + std::to_string(testpeers::FreePort())}};
  auto st = w.Cmd->HandleIkeUpDownEvent(Ike("DOWN", 7));
  EXPECT_FALSE(st);
  EXPECT_TRUE(w.WaitGone(7));
  EXPECT_EQ(Reasons(w, "IKE-SA-STATUS"), (std::vector<std::string>{"IKE-SA-UP", "IKE-SA-DOWN"}));
}

TEST(VICIEventSink, AnIkeSaDownForAnUnknownContextIsAnErrorOfTheEventManager) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  LogCapture log;
  auto st = w.Cmd->HandleIkeUpDownEvent(Ike("DOWN", 99));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "*********ERROR: IKE Session for Conn[99: taledge] Not found*******");
  EXPECT_EQ(w.Gauge(43), 1);

  // Through the server's own manager: the daemon's event as it arrives (a
  // down event carries no "up" key).
  Message sa;
  sa.Set("uniqueid", "99").Set("state", "DELETING").Set("remote-id", "ue9");
  w.Server->EventManager().HandleEvent(ViciEvent{EventIkeUpDown, "taledge", Message().Set("taledge", Value(sa))});
  EXPECT_TRUE(log.HasLine("error",
                          "HandleErrorEvent[ike-updown] ERROR: EventHandler[ike-updown] ERROR[*********ERROR: IKE "
                          "Session for Conn[99: taledge] Not found*******]"));
  EXPECT_EQ(w.Server->SessionCount(), 0u);
  EXPECT_TRUE(w.Posts("IKE-SA-STATUS").empty());
  EXPECT_EQ(w.Gauge(43), 2);

  // An up event arriving the same way makes the session.
  sa.Set("uniqueid", "98").Set("state", "ESTABLISHED");
  w.Server->EventManager().HandleEvent(
      ViciEvent{EventIkeUpDown, "taledge", Message().Set("up", "yes").Set("taledge", Value(sa))});
  auto sess = w.Server->getCtxtSessFromMap(98);
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->UserID(), "ue9");
}

TEST(VICIEventSink, ChildEventsReachOnlySessionsWithAnAcceptedCreationRequest) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.Cmd->HandleIkeUpDownEvent(Ike("UP", 7)));
  ASSERT_TRUE(w.WaitState(7, VICIStateConnected));
  auto sess = w.Server->getCtxtSessFromMap(7);

  // Not Active: dropped without a line.
  {
    LogCapture log;
    ASSERT_TRUE(w.Cmd->HandleChildUpDownEvent(Child("UP", 7, 12)));
    EXPECT_FALSE(log.Has("Send msg for Ctxt[7] to Sess"));
    for (const auto& m : log.Messages()) EXPECT_EQ(m.find("session not found"), std::string::npos) << m;
    EXPECT_TRUE(w.Posts("CHILD-SA-STATUS").empty());
    EXPECT_EQ(w.Gauge(44), 1);
  }
  // An unknown context: a warning, no error.
  {
    LogCapture log;
    ASSERT_TRUE(w.Cmd->HandleChildUpDownEvent(Child("UP", 77, 12)));
    EXPECT_TRUE(log.HasLine("warning",
                            "Event[child-updown]: ERROR: *********ERROR: VICI CTXT[77: taledge] Child[12: taledge-0] "
                            "session not found*********"));
  }

  // The manager asks for a child SA: the session becomes Active and waits.
  taledgeproto::CreateChildSAReq create;
  create.set_pdusessid(5);
  create.mutable_qosflowitem()->set_qfi(9);
  ASSERT_TRUE(w.Request(0, "70", "7", create.SerializeAsString()));
  ASSERT_TRUE(w.WaitState(7, VICIStateWaitForCreateChildStatus));
  ASSERT_TRUE(sess->Active());

  LogCapture log;
  ASSERT_TRUE(w.Cmd->HandleChildUpDownEvent(Child("UP", 7, 12)));
  EXPECT_TRUE(log.HasLine("trace", "Send msg for Ctxt[7] to Sess"));
  EXPECT_EQ(Reasons(w, "CHILD-SA-STATUS"), std::vector<std::string>{"CHILD-SA-UP"});
  // The session answers the manager from the event.
  auto msgs = w.Manager().WaitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].appmsgtype(), 1u);
  taledgeproto::CreateChildSARsp rsp;
  ASSERT_TRUE(rsp.ParseFromString(msgs[0].appinfo()));
  EXPECT_EQ(rsp.status(), 0u);
  EXPECT_EQ(rsp.childid(), 12u);
  EXPECT_TRUE(w.WaitState(7, VICIStateConnected));
  EXPECT_EQ(sess->ChildStatus(), Child("UP", 7, 12));

  // Still Active: a later DOWN reaches it too.
  // (The answer's state change comes before the timer's stop.)
  ASSERT_TRUE(base::Eventually([&] { return sess->TimerID() == 0 && w.Clock->Pending() == 0; }));
  auto down = std::async(std::launch::async, [&] { return w.Cmd->HandleChildUpDownEvent(Child("DOWN", 7, 12)); });
  EXPECT_TRUE(w.Clock->WaitForPending(1));
  while (down.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) w.Clock->Advance(base::Millisecond);
  EXPECT_TRUE(down.get());
  EXPECT_EQ(Reasons(w, "CHILD-SA-STATUS"), (std::vector<std::string>{"CHILD-SA-UP", "CHILD-SA-DOWN"}));
  EXPECT_TRUE(base::Eventually([&] { return sess->ChildStatus() == Child("DOWN", 7, 12); }));
}

TEST(VICIEventSink, AChildSaDownIsHandledOnlyFiveMillisecondsAfterItArrives) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  LogCapture log;
  const std::size_t pending = w.Clock->Pending();
  auto done = std::async(std::launch::async, [&] { return w.Cmd->HandleChildUpDownEvent(Child("DOWN", 77, 3)); });
  EXPECT_TRUE(w.Clock->WaitForPending(pending + 1));
  EXPECT_EQ(w.Gauge(45), 1);
  w.Clock->Advance(4 * base::Millisecond);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(log.Has("Ctxt[77] Lookup"));
  w.Clock->Advance(1 * base::Millisecond);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // (Should the pause have started late, the clock moves on until it ends.)
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) w.Clock->Advance(base::Millisecond);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(log.Has("Ctxt[77] Lookup"));
  // An UP is not held.
  EXPECT_TRUE(w.Cmd->HandleChildUpDownEvent(Child("UP", 77, 3)));
  EXPECT_EQ(w.Gauge(44), 1);
}

TEST(VICIEventSink, RekeysAndErrorsAreOnlyLogged) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  LogCapture log;
  EXPECT_TRUE(w.Cmd->HandleIkeRekeyEvent(IkeRekeyStatus{}));
  EXPECT_TRUE(w.Cmd->HandleChildRekeyEvent(ChildRekeyStatus{}));
  EXPECT_TRUE(log.HasLine("trace", "ViciCmd: HandleIkeRekeyEvent"));
  EXPECT_TRUE(log.HasLine("trace", "ViciCmd: HandleChildRekeyEvent"));
  w.Cmd->HandleErrorEvent(EventChildUpDown, base::Error::New("boom"));
  EXPECT_TRUE(log.HasLine("error", "HandleErrorEvent[child-updown] ERROR: boom"));
  EXPECT_EQ(w.Server->SessionCount(), 0u);
}

}  // namespace
}  // namespace vici
