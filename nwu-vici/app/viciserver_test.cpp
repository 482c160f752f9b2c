// The session server among real peers: routing of the session manager's
// requests and of NWu datagrams to the sessions, and the clean-up of a stale
// context when a UE comes back under a new IKE SA.
#include "nwu-vici/app/viciserver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "nwu-vici/app/testing/server_world.h"
#include "talmw/talerrors/talerrors.h"
#include "tools/testpeers/testpeers.h"

namespace vici {
namespace {

using testing::ChildResult104;
using testing::IkeEvent;
using testing::LogCapture;
using testing::ServerWorld;

// -- Routing ----------------------------------------------------------------

TEST(VICIServerRouting, RequestsForAContextWithoutASessionAreDropped) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  LogCapture log;
  struct Case {
    uint32_t code;
    bool line;  // "ProcessMessage couldn't get viciSess:70"
  } cases[] = {{0, true}, {4, true}, {7, false}, {99, true}};
  // One baseline is read, and the expected count then rises by one per case, so each request has
  // to count exactly once. Code 7 counts like the others although it logs no lookup miss.
  double routed = w.Gauge(38);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The capture is shared by the cases. Without clearing it, the miss logged for code 4 would
    // still be found when code 7 is checked for having none.
    log.Clear();
    // The router's callback has routed the request when the uni stream ends.
    ASSERT_TRUE(w.Request(c.code, "70", "42"));
    // The number in this line is the sender's context 70, not the wanted context 42.
    EXPECT_EQ(log.HasLine("error", "ProcessMessage couldn't get viciSess:70"), c.line);
    EXPECT_TRUE(log.HasLine("info", "processMessage: SrcSvc:n3iwf-sess"));
    EXPECT_EQ(w.Gauge(38), ++routed);
  }
  EXPECT_EQ(w.Server->SessionCount(), 0u);  // requests never make sessions
  EXPECT_TRUE(w.Manager().Msgs().empty());  // nor are they answered
}

TEST(VICIServerRouting, OnlyTheAuthenticatedSessionManagerIsRouted) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  // The session exists before the first request, so a refusal is due to the sender and not to a
  // missing session, and a request that slipped through would leave its mark in SessCtxtID.
  auto sess = w.Server->GetVICISession(42, "");
  struct Case {
    const char* name;
    std::string peer;  // the service the sender's certificate names
    std::string src;   // what the request says of itself
    bool routed;
  } cases[] = {
      {"the session manager", "n3iwf-sess", "n3iwf-sess", true},
      {"an insecure sender naming the manager", "", "n3iwf-sess", false},
      {"another service", "intruder", "intruder", false},
      {"another service naming the manager", "intruder", "n3iwf-sess", false},
      {"the manager naming another service", "n3iwf-sess", "intruder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const double before = w.Gauge(38);
    msgrouter::Message m;
    m.PeerSvcName = c.peer;
    m.Msg.mutable_src()->set_svcname(c.src);
    // The accepted request names context 70 and the refused ones 66. The session stores the source
    // context of a request it takes, so finding 70 at the end shows that no 66 got in.
    m.Msg.mutable_src()->set_svcctxtid(c.routed ? "70" : "66");
    m.Msg.mutable_dst()->set_svcname("n3iwf-ike");
    m.Msg.mutable_dst()->set_svcctxtid("42");
    m.Msg.set_appmsgtype(99);
    // Calling the routing function directly lets the table pair any certificate name with any
    // claimed source name. Both have to be the manager's: one matching name out of two is still
    // refused.
    auto st = w.Server->processMessage(m);
    if (c.routed) {
      EXPECT_TRUE(st);
      EXPECT_EQ(w.Gauge(38), before + 1);
      // The session took it: the request named the manager's context.
      EXPECT_TRUE(base::Eventually([&] { return sess->SessCtxtID() == 70; }));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), talerrors::ErrUnexpectedSrc);
      EXPECT_EQ(st.error().Text(), "Message from unexpected source");
      // A refused request is turned away before it counts as routed.
      EXPECT_EQ(w.Gauge(38), before);
      bool logged = false;
      for (const auto& msg : log.Messages()) logged |= msg.starts_with("Message from Unexpected Source Node:{Msg:");
      EXPECT_TRUE(logged);
    }
  }
  // No refused request reached the session.
  EXPECT_EQ(sess->SessCtxtID(), 70u);
}

TEST(VICIServerRouting, ARouterPeerOfAnotherServiceIsRefused) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  LogCapture log;
  msgrouter::Client intruder;
  intruder.Tls = w.ManagerClient->Tls;
  // The manager's TLS settings are kept and only the file name after the last slash is swapped, so
  // the client presents another certificate from the same directory.
  intruder.Tls.CertFile = intruder.Tls.CertFile.substr(0, intruder.Tls.CertFile.rfind('/')) + "/intruder.pem";
  intruder.Tls.KeyFile = intruder.Tls.KeyFile.substr(0, intruder.Tls.KeyFile.rfind('/')) + "/intruder.key";
  intruder.LBAddress = "127.0.0.1";
  intruder.SvcPortLBMap = std::map<std::string, std::string>{{"n3iwf-ike", ":" + std::to_string(w.ServerPort())}};
  auto req = routertest::Req("intruder", "n3iwf-ike", msgrouter::UniStreamReq, "42");
  // The send itself succeeds although the server refuses the message. The refusal shows only in
  // the server's log and in the unchanged gauge.
  ASSERT_TRUE(intruder.SendMessage(req));
  EXPECT_TRUE(log.Has("processMessage: SrcSvc:intruder"));
  bool logged = false;
  for (const auto& msg : log.Messages()) logged |= msg.starts_with("Message from Unexpected Source Node:");
  EXPECT_TRUE(logged);
  EXPECT_EQ(w.Gauge(38), 0);
}

TEST(VICIServerRouting, AnNwuMessageMakesItsSessionAndRegistersTheRoute) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  // Context 5 has no session yet, and a datagram names no UE, which is why the user ID is expected
  // to be empty below.
  ASSERT_TRUE(w.Nwu.Send(w.NwuAddr, ChildResult104(5, 0, 12)));
  ASSERT_TRUE(w.WaitState(5, VICIStateConnected));
  auto sess = w.Server->getCtxtSessFromMap(5);
  EXPECT_EQ(sess->UserID(), "");
  EXPECT_EQ(w.Reader->GetRouteEntry("n3iwf-ike", "5").value_or(""), "n3iwf-ike.127.0.0.1");
  // The checkpoint needs a wait of its own: ChangeState moves the state in memory first and writes
  // to the database afterwards, so a connected session may not have its key yet.
  ASSERT_TRUE(base::Eventually([&] { return w.Checkpoint(5).has_value(); }));
  EXPECT_EQ((*w.Checkpoint(5))["CurState"], 4);
  EXPECT_EQ(w.Gauge(39), 1);

  // A second message reaches the same session.
  ASSERT_TRUE(w.Nwu.Send(w.NwuAddr, ChildResult104(5, 0, 13)));
  // Sending returns before the session has taken the datagram, so the count is polled. Only after
  // it reaches 2 do the session count and the pointer comparison say anything about the second
  // message.
  EXPECT_TRUE(base::Eventually([&] { return w.Gauge(39) == 2; }));
  EXPECT_EQ(w.Server->SessionCount(), 1u);
  EXPECT_EQ(w.Server->getCtxtSessFromMap(5), sess);

  // The session manager reaches the session through its route entry.
  ASSERT_TRUE(w.Request(99, "70", "5"));
  EXPECT_TRUE(base::Eventually([&] { return sess->SessCtxtID() == 70; }));
}

TEST(VICIServerRouting, ARequestQueuedWhileItsSessionIsClearedIsRoutedAgainAndFindsNone) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  // The daemon holds the name lookup of the creation request, and with it
  // the session, until the test lets it go; then it lists no SA.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // The wait gives up the mutex while it blocks, so the test can lock it to see held and later to
  // set release. The answer reports success but carries no SA.
  testing::Daemon daemon([&](const std::string&, const Message&) {
    std::unique_lock l(mu);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    Message none;
    none.Set("success", "yes");
    return testing::Daemon::Answer{{}, none};
  });
  // The address is switched before the creation request is sent, so the name lookup goes to this
  // daemon. The session comes from a datagram and has no IKE status to take the name from.
  w.Cmd->ViciUri = daemon.Uri();
  ASSERT_TRUE(w.Nwu.Send(w.NwuAddr, ChildResult104(5, 0, 12)));
  ASSERT_TRUE(w.WaitState(5, VICIStateConnected));
  auto sess = w.Server->getCtxtSessFromMap(5);

  taledgeproto::CreateChildSAReq create;
  create.set_pdusessid(261);
  create.mutable_qosflowitem()->set_qfi(9);
  ASSERT_TRUE(w.Request(0, "70", "5", create.SerializeAsString()));
  {
    // Once the daemon has the lookup, the session is known to be inside the creation step, and
    // whatever is posted from here on queues behind it.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return held; }));
  }
  LogCapture log;
  // Behind the held request: the IKE SA's end, which clears the session,
  // then a request of the manager's context 71.
  ASSERT_TRUE(sess->PostIKEEvent(IkeEvent("DOWN", 5)));
  // This is posted after the DOWN event, so it is still queued when the session closes. It is then
  // dropped, handed back to routing and finds no session. Its context 71 tells its log line from
  // the first request's 70.
  ASSERT_TRUE(w.Request(2, "71", "5"));
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(w.WaitGone(5));
  EXPECT_TRUE(base::Eventually([&] { return log.HasLine("error", "ProcessMessage couldn't get viciSess:71"); }));
  EXPECT_TRUE(log.HasLine("error", "Channel closed, retrying message"));
  EXPECT_FALSE(sess->FsmActive());
  // Cleared with no manager context known: nothing was asked of the manager.
  EXPECT_TRUE(w.Manager().Msgs().empty());
}

// -- Stale contexts ---------------------------------------------------------

TEST(VICIServerStale, AUeBackUnderANewIkeSaHasItsOldContextCleanedUp) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  const auto ok = testing::FakeManager::Answer(msgrouter::Ok);
  const auto failed = testing::FakeManager::Answer(msgrouter::Failed);
  struct Case {
    const char* name;
    uint64_t manager;  // the context the manager named for the old one; 0: none
    std::optional<msgrouter::StreamRsp> answer;
    bool managerGone;
    bool sameContext;  // the UE comes back under the same context
    bool sent;
    // Expected only when the manager answers Ok or when there is no manager context to ask about.
    // A refusal, a failed send or an unchanged context leaves the old session in place.
    bool cleared;
    std::string line;  // an error line of the clean-up
  } cases[] = {
      {"the manager lets it go", 70, ok, false, false, true, true, ""},
      {"the manager refuses", 71, failed, false, false, true, false,
       "Failed to Clear stale vici session for CtxtId[{old}], ERROR: msgrouter reply status[Failed]"},
      {"the manager is gone", 72, ok, true, false, false, false,
       "Failed to send 6 request for CtxtId[{old}] to N3iwfSess..ERROR: "},
      {"no manager context known", 0, ok, false, false, false, true, ""},
      {"the same context", 74, ok, false, true, false, false, ""},
  };
  // Kept so that the case which points the router at a dead port can be undone before the next one
  // runs.
  const auto lbMap = *w.Router->SvcPortLBMap;
  uint64_t old = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old contexts are 17, 27, 37, 47 and 57, and the new ones lie two above, such as 19. No
    // case meets a session or identity left by an earlier one.
    old += 10;
    const uint64_t now = c.sameContext ? old : old + 2;
    const std::string ue = "ue" + std::to_string(old);
    const std::string oldText = std::to_string(old);

    auto sess = w.Server->GetVICISession(old, ue);
    ASSERT_TRUE(sess->PostIKEEvent(IkeEvent("UP", old, ue)));
    ASSERT_TRUE(w.WaitState(old, VICIStateConnected));
    ASSERT_TRUE(base::Eventually([&] { return w.Checkpoint(old).has_value(); }));
    if (c.manager != 0) {
      // The request serves only to carry the manager's context: the session stores it before its
      // state looks at the code. With 0 the step is skipped and the session keeps no manager
      // context.
      ASSERT_TRUE(w.Request(99, std::to_string(c.manager), oldText));
      ASSERT_TRUE(base::Eventually([&] { return sess->SessCtxtID() == c.manager; }));
    }
    // The copy in the cache was taken before the manager named its context.
    auto cached = w.Server->ViciRemoteIdToViciDataCache.GetSessDataByRemoteId(ue);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->CtxtID, old);
    // The copy holds 0, yet the clean-up request below must name the manager's context, so that
    // number has to come from the live session and not from the cache.
    EXPECT_EQ(cached->SessCtxtID, 0u);

    w.Manager().SetAnswer(c.answer);
    if (c.managerGone)
      w.Router->SvcPortLBMap =
          std::map<std::string, std::string>{{"n3iwf-sess", ":" + std::to_string(testpeers::FreePort())}};
    // The fake manager collects messages across all cases, so only the growth since this point
    // counts.
    const std::size_t before = w.Manager().Msgs().size();
    LogCapture log;
    // The clean-up happens inside this call. When it returns, the manager's messages, the session
    // map and the cache are checked without waiting, and the router's map can be restored.
    auto fresh = w.Server->GetVICISession(now, ue);
    w.Router->SvcPortLBMap = lbMap;

    auto msgs = w.Manager().Msgs();
    ASSERT_EQ(msgs.size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      const auto& m = msgs.back();
      // A bi stream is used because the manager's answer decides whether the old session is
      // cleared. The session's own clean-up notice goes out on a uni stream.
      EXPECT_EQ(m.type(), msgrouter::BiStreamReq);
      EXPECT_EQ(m.appmsgtype(), 6u);
      EXPECT_EQ(m.src().svcname(), "n3iwf-ike");
      EXPECT_EQ(m.src().svcctxtid(), oldText);
      EXPECT_EQ(m.dst().svcname(), "n3iwf-sess");
      EXPECT_EQ(m.dst().svcctxtid(), std::to_string(c.manager));
      taledgeproto::CleanupRegContextReq req;
      ASSERT_TRUE(req.ParseFromString(m.appinfo()));
      EXPECT_EQ(req.sesscntxt(), c.manager);
      EXPECT_EQ(m.appinfolen(), m.appinfo().size());
    }
    if (c.sameContext) {
      EXPECT_EQ(fresh, sess);
    } else {
      EXPECT_NE(fresh, sess);
      EXPECT_EQ(fresh->CtxtID(), now);
      EXPECT_EQ(fresh->UserID(), ue);
    }
    // Cleared, or kept as it was.
    EXPECT_EQ(w.Server->getCtxtSessFromMap(old) == nullptr, c.cleared);
    EXPECT_EQ(w.Checkpoint(old).has_value(), !c.cleared);
    EXPECT_EQ(sess->FsmActive(), !c.cleared);
    if (!c.cleared) {
      EXPECT_EQ(sess->CurState(), VICIStateConnected);
    }
    // The cache names the new context whatever the outcome.
    cached = w.Server->ViciRemoteIdToViciDataCache.GetSessDataByRemoteId(ue);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->CtxtID, now);
    if (!c.line.empty()) {
      // For the refused case the old context is 27, so the text becomes "CtxtId[27]". Only the
      // start is compared, since the error text after a failed send is not fixed here.
      std::string want = c.line;
      want.replace(want.find("{old}"), 5, oldText);
      bool logged = false;
      for (const auto& msg : log.Messages()) logged |= msg.starts_with(want);
      EXPECT_TRUE(logged) << want;
    }
    if (!c.sameContext) {
      EXPECT_TRUE(log.Has("Found stale Ctxt Id[" + oldText + "], invalidating it"));
    }
    EXPECT_TRUE(log.Has(fmt::format("cachedCtxtId[{}], current ctxtId[{}]", old, now)));
  }
}

TEST(VICIServerStale, TheCacheKeepsOneCopyPerIdentity) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  auto& cache = w.Server->ViciRemoteIdToViciDataCache;
  EXPECT_FALSE(cache.GetSessDataByRemoteId("ue1"));
  VICISessData a;
  a.CtxtID = 7;
  cache.SetSessDataByRemoteId("ue1", a);
  a.CtxtID = 8;
  cache.SetSessDataByRemoteId("ue2", a);
  a.CtxtID = 9;
  cache.SetSessDataByRemoteId("ue1", a);
  // The variable was changed after each store, and ue2 still reads 8 although the variable now
  // holds 9, so the cache keeps copies. The second store for ue1 replaced 7 by 9.
  EXPECT_EQ(cache.GetSessDataByRemoteId("ue1")->CtxtID, 9u);
  EXPECT_EQ(cache.GetSessDataByRemoteId("ue2")->CtxtID, 8u);
  cache.DeleteSessDataByRemoteId("ue1");
  // Deleting an identity that was never stored has to pass quietly and leave ue2 alone.
  cache.DeleteSessDataByRemoteId("ue3");
  EXPECT_FALSE(cache.GetSessDataByRemoteId("ue1"));
  EXPECT_TRUE(cache.GetSessDataByRemoteId("ue2"));
  // Without an identity nothing is cached.
  w.Server->GetVICISession(11, "");
  EXPECT_FALSE(cache.GetSessDataByRemoteId(""));
}

TEST(VICIServerStale, RemovingASessionDeletesItsKeyAndKeepsTheRouteEntry) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  auto sess = w.Server->GetVICISession(21, "ue21");
  ASSERT_TRUE(sess->PostIKEEvent(IkeEvent("UP", 21, "ue21")));
  // Without this wait the removal could run before the checkpoint exists, and the check that the
  // key is gone would prove nothing.
  ASSERT_TRUE(base::Eventually([&] { return w.Checkpoint(21).has_value(); }));
  LogCapture log;
  w.Server->RemoveVICISession(21);
  EXPECT_FALSE(w.Server->getCtxtSessFromMap(21));
  EXPECT_FALSE(w.Checkpoint(21));
  EXPECT_EQ(w.Reader->GetRouteEntry("n3iwf-ike", "21").value_or(""), "n3iwf-ike.127.0.0.1");
  // The cached copy outlives the session, so an identity can still lead to a context that has no
  // session any more.
  EXPECT_TRUE(w.Server->ViciRemoteIdToViciDataCache.GetSessDataByRemoteId("ue21"));
  EXPECT_TRUE(log.HasLine("info", "RemoveVICISession CtxtId: 21"));
  // Removing an unknown context deletes nothing more and fails nowhere.
  w.Server->RemoveVICISession(22);
  EXPECT_TRUE(log.HasLine("info", "RemoveVICISession CtxtId: 22"));
}

TEST(VICIServerStale, OneContextNeverHasTwoSessions) {
  ServerWorld w;
  ASSERT_TRUE(w.ok());
  constexpr int kTasks = 8;
  // Each thread writes a slot of its own, so the vector needs no lock, and it is read only after
  // all threads have been joined.
  std::vector<std::shared_ptr<VICISession>> got(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = w.Server->GetVICISession(31, ""); });
  for (auto& t : tasks) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(w.Server->SessionCount(), 1u);
}

}  // namespace
}  // namespace vici
