#include "ueapp/app/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <thread>
#include <utility>

#include "tools/fakecloud/fakecloud.h"
#include "ueapp/app/events.h"
#include "ueapp/app/testing/test_util.h"
#include "ueapp/app/tunnel_recorder.h"

namespace app {
namespace {

using testing::Eventually;
using testing::LogCapture;

// Each enumerator with its name, in value order from 0; the first value past
// the table has no name. fmt prints the same names.
template <typename E>
void ExpectNames(std::initializer_list<std::pair<E, const char*>> names) {
  std::size_t i = 0;
  for (const auto& [value, name] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<std::size_t>(value), i++);
    EXPECT_EQ(String(value), name);
    EXPECT_EQ(fmt::format("{}", value), name);
  }
  EXPECT_EQ(String(static_cast<E>(names.size())), "");
  EXPECT_EQ(String(static_cast<E>(255)), "");
}

TEST(UeNames, EveryValueAndNothingOutside) {
  ExpectNames<UEState>({{IDLE, "IDLE"},
                        {REGISTERING, "REGISTERING"},
                        {REGISTERED, "REGISTERED"},
                        {TCP_CONNECTING, "TCP-CONNECTING"},
                        {TCP_CONNECTED, "TCP-CONNECTED"},
                        {PDU_ESTABLISHING, "PDU-ESTABLISHING"},
                        {PDU_ESTABLISHED, "PDU-ESTABLISHED"},
                        {PDU_ESTABLISHED_KVDM, "PDU-ESTABLISHED-KVDM"},
                        {PDU_RELEASING, "PDU-RELEASING"},
                        {NW_INITIATED_PDU_RELEASE, "NW-INITIATED-PDU-RELEASE"},
                        {PDU_RELEASED, "PDU-RELEASED"},
                        {DE_REGISTERING, "DE-REGISTERING"},
                        {NW_INITIATED_DE_REGISTER, "NW-INITIATED-DE-REGISTER"},
                        {DE_REGISTER_POST_NW_PDU_RELEASE, "DE-REGISTER-POST-NW-PDU-RELEASE"},
                        {DE_REGISTERED, "DE-REGISTERED"}});
  ExpectNames<TimerType>({{NoTimer, "NoTimer"},
                          {RegistrationTimer, "RegistrationTimer"},
                          {PDUEstablishmentTimer, "PDUEstablishmentTimer"},
                          {PDUReleaseTimer, "PDUReleaseTimer"},
                          {DeRegistrationTimer, "DeRegistrationTimer"}});
  ExpectNames<SessionState>({{SessionConnected, "SessionConnected"},
                             {SessionConnectFailed, "SessionConnectFailed"},
                             {SessionDisconnected, "SessionDisconnected"},
                             {SessionDisconnectFailed, "SessionDisconnectFailed"},
                             {DataSessionReleased, "DataSessionReleased"},
                             {DataSessionReleasedFailed, "DataSessionReleasedFailed"},
                             {ConfigUpdated, "ConfigUpdated"},
                             {ConfigUpdateFailed, "ConfigUpdateFailed"},
                             {UeInitSuccess, "UeInitSuccess"},
                             {UeInitFailed, "UeInitFailed"},
                             {UeappUninitialised, "UeappUninitialised"},
                             {GeoLatencyTestSuccess, "GeoLatencyTestSuccess"},
                             {GeoLatencyTestFailed, "GeoLatencyTestFailed"},
                             {UeLatencyTestSuccess, "UeLatencyTestSuccess"},
                             {UeLatencyTestFailed, "UeLatencyTestFailed"},
                             {SpeedTestReportSuccess, "SpeedTestReportSuccess"},
                             {SpeedTestReportFailed, "SpeedTestReportFailed"},
                             {CleanupSuccess, "CleanupSuccess"},
                             {CleanupFailed, "CleanupFailed"},
                             {ReconnectSession, "ReconnectSession"},
                             {CreateCertSuccess, "CreateCertSuccess"},
                             {CreateCertFailed, "CreateCertFailed"}});
  // Some command-reply events carry a name other than their enumerator's.
  ExpectNames<UeEventType>({{UserRegistered, "UserRegistered"},
                            {UserRegisterFailed, "UserRegisterFailed"},
                            {UserDeregistered, "UserDeregistered"},
                            {PDUSetupSuccess, "PDUSetupSuccess"},
                            {PDUSetupFailed, "PDUSetupFailed"},
                            {PDUReleaseSuccess, "PDUReleaseSuccess"},
                            {UeDataSessionReleased, "DataSessionReleased"},
                            {UeReconnectSession, "ReconnectSession"},
                            {PingTestSuccess, "PingTestSuccess"},
                            {PingTestFailed, "PingTestFailed"},
                            {CertSuccess, "GetUserCertificateSuccess"},
                            {CertFailed, "GetUserCertificateFailed"},
                            {EnableDisableTpmSuccess, "Success"},
                            {EnableDisableTpmFailed, "Failed"},
                            {SplitTunnelAddSuccess, "SplitTunnelAddSuccess"},
                            {SplitTunnelAddFailed, "SplitTunnelAddFailed"},
                            {SplitTunnelDeleteSuccess, "SplitTunnelDeleteSuccess"},
                            {SplitTunnelDeleteFailed, "SplitTunnelDeleteFailed"},
                            {SplitTunnelUpdateSuccess, "SplitTunnelUpdateSuccess"},
                            {SplitTunnelUpdateFailed, "SplitTunnelUpdateFailed"},
                            {SplitTunnelGetSuccess, "SplitTunnelGetSuccess"},
                            {SplitTunnelGetFailed, "SplitTunnelGetFailed"},
                            {TPMMemoryFull, "TPMMemoryFull"},
                            {TPMNotSupported, "TPMNotSupported"},
                            {TPMAccessDenied, "TPMAccessDenied"}});
}

using UeSession = testing::SessionFixture;

TEST_F(UeSession, NewSessionIsIdleAndEmpty) {
  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_TRUE(sess_->IsStateIdle());
  EXPECT_TRUE(sess_->IsIDLState());
  EXPECT_FALSE(sess_->IsVpnConnected());
  EXPECT_FALSE(sess_->IsStatePduEstablished());
  EXPECT_FALSE(sess_->IsStatePduEstablishedKvdm());
  EXPECT_EQ(sess_->ueTimerType, NoTimer);
  EXPECT_EQ(sess_->contextID.identifier, "");
  EXPECT_EQ(sess_->contextID.ikeIdx, 0u);
  EXPECT_EQ(sess_->identifier, 0);
  EXPECT_FALSE(sess_->ReTrySession.load());
  EXPECT_EQ(sess_->IKEParams, IkeSaParams{});
  EXPECT_TRUE(sess_->TakesItems());
  EXPECT_NE(sess_->SecCtxt, nullptr);
  EXPECT_EQ(sess_->GetPduEstTime(), 0);
}

TEST_F(UeSession, TimeStampOnTheClock) {
  EXPECT_EQ(TimeStampinMS(), 1767225600000);
  clock_->Advance(base::Millisecond * 1500);
  EXPECT_EQ(TimeStampinMS(), 1767225601500);
}

TEST_F(UeSession, StateChangesAreLoggedWithBothNames) {
  LogCapture logs;
  sess_->changeUeState(REGISTERING);
  EXPECT_EQ(logs.With("changeUeState: CurrentState[IDLE], NewState[REGISTERING]").size(), 1u);
  EXPECT_EQ(logs.With("level=error").size(), logs.Lines().size());
}

TEST_F(UeSession, ItemsAreHandledOneAtATimeInArrivalOrder) {
  // The first item's handling waits 11 s of clock time.
  std::atomic<int> handled{0};
  Pending().SetHook([&](const PendingCall& c) {
    if (c.name != "ProcessEAP5GMessage") return;
    if (c.detail == "1 first") base::GetClock().Sleep(11 * base::Second);
    ++handled;
  });
  ASSERT_TRUE(Post(EapItem(1, "first")));
  std::thread second([&] { EXPECT_TRUE(Post(EapItem(1, "second"))); });
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second * 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(Pending().Calls("ProcessEAP5GMessage").size(), 1u);
  clock_->Advance(base::Second);
  second.join();
  ASSERT_TRUE(Eventually([&] { return handled.load() == 2; }));
  auto calls = Pending().Calls("ProcessEAP5GMessage");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].detail, "1 first");
  EXPECT_EQ(calls[1].detail, "1 second");
}

TEST_F(UeSession, AFailingItemDoesNotStopTheReceiver) {
  LogCapture logs;
  Pending().SetHook([](const PendingCall& c) {
    if (c.name == "ProcessEAP5GMessage" && c.detail == "1 boom") throw std::runtime_error("boom");
  });
  ASSERT_TRUE(Post(EapItem(1, "boom")));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(logs.With("HandleCrash: boom").size(), 1u);
}

TEST_F(UeSession, IkeEvents) {
  LogCapture logs;
  // Down during REGISTERING marks the registration; the state stays.
  sess_->changeUeState(REGISTERING);
  ASSERT_TRUE(Post(IkeItem(vici::EventIkeUpDown, "UP")));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(sess_->MsgType, 0u);
  EXPECT_EQ(logs.With("ConnStatus != nwu.ConnDown").size(), 1u);
  ASSERT_TRUE(Post(IkeItem(vici::EventIkeUpDown, "DOWN")));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(sess_->MsgType, 12u);
  EXPECT_EQ(sess_->GetState(), REGISTERING);
  EXPECT_EQ(logs.With("IkeUpdown event received during [REGISTERING] state").size(), 2u);

  // In other states it is only logged.
  for (UEState st : {IDLE, TCP_CONNECTED, PDU_ESTABLISHED}) {
    sess_->MsgType = 0;
    sess_->changeUeState(st);
    ASSERT_TRUE(Post(IkeItem(vici::EventIkeUpDown, "DOWN")));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(sess_->MsgType, 0u);
    EXPECT_EQ(sess_->GetState(), st);
  }
  EXPECT_EQ(logs.With("IkeUpDownEvent during Registering").size(), 2u);

  ASSERT_TRUE(Post(IkeItem(vici::EventIkeRekey, "UP")));
  auto childRekey = ChildItem("UP", 9);
  childRekey->viciMsg->eventType = vici::EventChildRekey;
  ASSERT_TRUE(Post(childRekey));
  ASSERT_TRUE(Post(IkeItem(vici::EventListSa, "")));
  ASSERT_TRUE(Post(std::make_shared<UEMsg>()));  // neither message nor event
  ASSERT_TRUE(Settle());
  EXPECT_EQ(logs.With("IKE[name=taledge, id=7] Rekey Event Received").size(), 1u);
  EXPECT_EQ(logs.With("Child[name:taledge, id=9] Rekey Event Received").size(), 1u);
  EXPECT_EQ(logs.With("Event[list-sa] Invalid or Not yet handled").size(), 1u);
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
}

// The child SA handling, as the service core sees it on the UE event queue.
TEST_F(UeSession, ChildSaEvents) {
  struct Case {
    const char* name;
    UEState state;
    bool retry;
    std::string status;
    uint64_t connID;  // the user-plane child is 42
    std::string upAddress;
    // Expected outcome: no event (nothing), or cleanup with this event.
    bool cleansUp;
    bool waitBeforeCleanup;  // 6 s before and 5 s after, or clean-up first and 6 s after
    std::string event;
    uint32_t code;
    std::string userMsg;
  } cases[] = {
      {"user-plane child down, connected, edge address", PDU_ESTABLISHED, true, "DOWN", 42, "192.168.125.100", true,
       true, "DataSessionReleased", 300, "connection is released"},
      {"user-plane child down, connected, other address", PDU_ESTABLISHED, true, "DOWN", 42, "10.1.1.1", true, true,
       "SessionConnectFailed", 300, "connection is released"},
      {"user-plane child down while establishing", PDU_ESTABLISHING, true, "DOWN", 42, "10.1.1.1", true, true,
       "SessionConnectFailed", 403, "connection is released"},
      {"upper bits of the id are not compared", PDU_ESTABLISHED, true, "DOWN", (1ull << 32) | 42, "192.168.125.100",
       true, true, "DataSessionReleased", 300, "connection is released"},
      {"other child down, connected", PDU_ESTABLISHED, true, "DOWN", 7, "192.168.125.100", true, false,
       "DataSessionReleased", 300, "connection is released - conn mismatch"},
      {"other child down, establishing", PDU_ESTABLISHING, true, "DOWN", 7, "192.168.125.100", true, false,
       "SessionConnectFailed", 403, "connection is released"},
      {"other child down, registered", REGISTERED, true, "DOWN", 7, "192.168.125.100", false, false, "", 0, ""},
      {"other child down, TCP connected", TCP_CONNECTED, true, "DOWN", 7, "192.168.125.100", false, false, "", 0, ""},
      {"user-plane child up", PDU_ESTABLISHED, true, "UP", 42, "192.168.125.100", false, false, "", 0, ""},
      {"other child up", PDU_ESTABLISHED, true, "UP", 7, "192.168.125.100", false, false, "", 0, ""},
      {"no connection wanted", PDU_ESTABLISHED, false, "DOWN", 42, "192.168.125.100", false, false, "", 0, ""},
  };
  LogCapture logs;
  testing::TunnelRecorder tunnels;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    // A fresh current session for each case.
    sess_->Cleanup();
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    Pending().Clear();
    tunnels.Clear();
    sess_->vpn.store(tunnels.Make("ue", "up", "inner", "edge"));
    daemon_.reset();
    daemon_ = std::make_unique<testing::FakeDaemon>();
    sess_->changeUeState(c.state);
    sess_->ReTrySession = c.retry;
    sess_->Status.IKEChildID = 42;
    VPNParameters.UPIPAddress.Set(c.upAddress);
    common::VpnConnected.Set(true);
    ASSERT_TRUE(Post(ChildItem(c.status, c.connID)));
    if (!c.cleansUp) {
      ASSERT_TRUE(Settle());
      EXPECT_EQ(sess_->GetState(), c.state);
      EXPECT_TRUE(daemon_->Requests("list-sas").empty());
      bool ready = false;
      config_->UeEvtRecv->TryRecv(&ready);
      EXPECT_FALSE(ready);
      continue;
    }
    ASSERT_TRUE(clock_->WaitForPending(1));
    if (c.waitBeforeCleanup) {
      // Nothing is torn down during the first 6 s.
      clock_->Advance(base::Second * 5);
      EXPECT_EQ(sess_->GetState(), c.state);
      EXPECT_TRUE(daemon_->Requests("list-sas").empty());
      clock_->Advance(base::Second);
      ASSERT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
      EXPECT_EQ(daemon_->Requests("list-sas").size(), 1u);
      // The pause after the clean-up (whose last step asks for the public address).
      ASSERT_TRUE(logs.WaitFor("GetExternalIP = err"));
      ASSERT_TRUE(clock_->WaitForPending(1));
      EXPECT_EQ(NextEvent(std::chrono::milliseconds(20)), nullptr);
      clock_->Advance(base::Second * 5);
    } else {
      // Torn down at once, reported 6 s later.
      ASSERT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
      EXPECT_EQ(daemon_->Requests("list-sas").size(), 1u);
      ASSERT_TRUE(logs.WaitFor("Waiting for cleanup.."));
      ASSERT_TRUE(clock_->WaitForPending(1));
      EXPECT_EQ(NextEvent(std::chrono::milliseconds(20)), nullptr);
      clock_->Advance(base::Second * 6);
    }
    auto ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->EventName, c.event);
    EXPECT_EQ(ev->Code, c.code);
    EXPECT_EQ(ev->UserMsg, c.userMsg);
    EXPECT_EQ(ev->DevMsg, "IKE connection is DOWN");
    EXPECT_EQ(ev->Data, "{}");
    EXPECT_EQ(sess_->GetState(), IDLE);
    EXPECT_FALSE(common::VpnConnected.Get());
    EXPECT_EQ(tunnels.Calls(),
              (std::vector<std::string>{"NewTalVPN(ue, up, inner, edge)", "Stop", "RemoveRoutesSet2", "UnSetTalVpn"}));
    EXPECT_EQ(sess_->vpn.load(), nullptr);
  }
}

TEST_F(UeSession, ItemsAfterTheChildSaTeardownAreDropped) {
  // The second item waits for the first, which ends by cleaning up: it is
  // never handled.
  LogCapture logs;
  sess_->changeUeState(PDU_ESTABLISHED);
  sess_->ReTrySession = true;
  sess_->Status.IKEChildID = 42;
  VPNParameters.UPIPAddress.Set(kUserPlaneAddress);
  ASSERT_TRUE(Post(ChildItem("DOWN", 42)));
  ASSERT_TRUE(clock_->WaitForPending(1));
  // Queued behind the first, which waits on the clock.
  ASSERT_TRUE(Post(EapItem(1, "second")));
  clock_->Advance(base::Second * 6);
  ASSERT_TRUE(logs.WaitFor("GetExternalIP = err"));
  // The session takes nothing more.
  EXPECT_FALSE(Post(EapItem(1, "third")));
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second * 5);
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->EventName, "DataSessionReleased");
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(Pending().Calls("ProcessEAP5GMessage").empty());
  EXPECT_EQ(logs.With("messageReciever: dropping {eapMsg:{msgID:1 numTlvs:2} viciMsg:<nil> close:false}").size(), 1u);
}

// The fixed pauses of the registration start, of the EAP completion and of
// the IKE child SA's teardown let go of the session's lock: another task
// takes it while the pause runs. A clean-up by another task during a pause
// that comes before the procedure's own clean-up ends the procedure there
// (whoever cleaned up reported it); during a pause after its own clean-up
// the procedure still reports, once.
TEST_F(UeSession, PausesLetTheSessionLockGo) {
  config_->IkeServer = "203.0.113.10";
  // A procedure run on a task of its own; a failed row first lets its pause end.
  struct Task {
    std::shared_ptr<base::ManualClock> clock;
    std::thread t;
    ~Task() {
      if (!t.joinable()) return;
      clock->Advance(base::Hour);
      t.join();
    }
  } task{clock_, {}};
  testing::LogCapture logs;
  auto registrationStart = [&] {
    task.t = std::thread([&] { srv_->StartRegisterSessionWithIKE(); });
    // The older SAs' termination runs against the daemon before the pause.
    ASSERT_TRUE(logs.WaitFor("Exiting: StopRegisterSessionWithIKE"));
    ASSERT_TRUE(clock_->WaitForPending(2));  // the registration timer and the pause
  };
  auto eapCompletion = [&] {
    sess_->changeUeState(REGISTERING);
    sess_->nasConnect = [](const std::string&) { return base::Ok(); };
    task.t = std::thread([&] { EXPECT_TRUE(sess_->eapCompleteHandler()); });
    ASSERT_TRUE(clock_->WaitForPending(1));
  };
  auto childDown = [&](uint64_t connID) {
    sess_->changeUeState(PDU_ESTABLISHED);
    sess_->ReTrySession = true;
    sess_->Status.IKEChildID = 42;
    VPNParameters.UPIPAddress.Set(kUserPlaneAddress);
    ASSERT_TRUE(Post(ChildItem("DOWN", connID)));
  };
  auto ownChildDown = [&] {
    childDown(42);
    ASSERT_TRUE(clock_->WaitForPending(1));
  };
  auto ownChildDownCleanedUp = [&] {
    ownChildDown();
    ASSERT_FALSE(HasFatalFailure());
    clock_->Advance(base::Second * 6);
    // The clean-up's last step asks for the public address; the pause follows.
    ASSERT_TRUE(logs.WaitFor("GetExternalIP = err"));
    ASSERT_TRUE(clock_->WaitForPending(1));
  };
  auto otherChildDown = [&] {
    childDown(7);
    ASSERT_TRUE(logs.WaitFor("Waiting for cleanup.."));
    ASSERT_TRUE(clock_->WaitForPending(1));
  };
  const std::string released = "DataSessionReleased 300 connection is released / IKE connection is DOWN {}";
  const std::string mismatch =
      "DataSessionReleased 300 connection is released - conn mismatch / IKE connection is DOWN {}";
  struct Row {
    const char* name;
    std::function<void()> reach;  // brings a new session into the pause
    base::Duration pause;
    bool cleanup;           // another task cleans the session up during the pause
    std::string went;       // the log line of how the procedure went on
    std::string notWent;    // a log line that must not come ("" none)
    std::string event;      // the one event afterwards ("" none)
    UEState state;          // the state at the end
    base::Duration rest{};  // a later pause of the procedure, passed as well
  };
  const Row rows[] = {
      {"registration start", registrationStart, base::Second, false,
       "UE_LOG: Initiating IKE[taledge] Connection to [203.0.113.10]", "not initiated", "", REGISTERING},
      {"registration start, cleaned up", registrationStart, base::Second, true,
       "UE_LOG: IKE[taledge] not initiated: the session went from [REGISTERING] to [IDLE] during the delay",
       "UE_LOG: Initiating IKE", "", IDLE},
      {"EAP completion", eapCompletion, base::Second, false, "Establish TCP Connection with updated NAS IP",
       "NAS connection not started", "", TCP_CONNECTING},
      {"EAP completion, cleaned up", eapCompletion, base::Second, true,
       "UE_LOG: NAS connection not started: the session went from [REGISTERING] to [IDLE] during the delay",
       "Establish TCP Connection", "", IDLE},
      {"own child down, before the clean-up", ownChildDown, base::Second * 6, false, "data session released sent", "",
       released, IDLE, base::Second * 5},
      {"own child down, before the clean-up, cleaned up", ownChildDown, base::Second * 6, true,
       "IKE child down: the session was cleaned up during the wait [IDLE]; no event",
       "Entering: StopRegisterSessionWithIKE", "", IDLE},
      {"own child down, after the clean-up", ownChildDownCleanedUp, base::Second * 5, false,
       "data session released sent", "", released, IDLE},
      {"own child down, after the clean-up, cleaned up", ownChildDownCleanedUp, base::Second * 5, true,
       "data session released sent", "", released, IDLE},
      {"other child down", otherChildDown, base::Second * 6, false, "Error:Ike Down Received During PduEstablished", "",
       mismatch, IDLE},
      {"other child down, cleaned up", otherChildDown, base::Second * 6, true,
       "Error:Ike Down Received During PduEstablished", "", mismatch, IDLE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sess_->Cleanup();
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    logs.Clear();
    r.reach();
    ASSERT_FALSE(HasFatalFailure());
    // The pause runs: the lock is free for others.
    ASSERT_TRUE(testing::TakeLockDuringPause(*sess_, r.cleanup));
    clock_->Advance(r.pause);
    if (r.rest != base::Duration{}) {
      ASSERT_TRUE(logs.WaitFor("GetExternalIP = err"));
      ASSERT_TRUE(clock_->WaitForPending(1));
      clock_->Advance(r.rest);
    }
    if (!r.event.empty()) {
      auto ev = NextEvent();
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(fmt::format("{} {} {} / {} {}", ev->EventName, ev->Code, ev->UserMsg, ev->DevMsg, ev->Data), r.event);
    }
    // The procedure's last line: nothing of it comes after.
    ASSERT_TRUE(logs.WaitFor(r.went));
    if (task.t.joinable()) task.t.join();
    if (!r.notWent.empty()) {
      EXPECT_TRUE(logs.With(r.notWent).empty());
    }
    bool ready = false;
    config_->UeEvtRecv->TryRecv(&ready);
    EXPECT_FALSE(ready) << "a second event";
    EXPECT_EQ(sess_->GetState(), r.state);
  }
}

// A pause of the session's own work (an item's procedure) is a delayed post:
// the strand is free meanwhile, and an item that comes during the pause
// waits for the procedure's rest, or is dropped once that cleaned the
// session up.
TEST_F(UeSession, ItemsDuringAPauseWaitForTheProcedure) {
  testing::LogCapture logs;
  auto eapCompletion = [&] {
    sess_->changeUeState(REGISTERING);
    sess_->nasConnect = [](const std::string&) { return base::Ok(); };
    ASSERT_TRUE(sess_->PostWork([this] { EXPECT_TRUE(sess_->eapCompleteHandler()); }));
    ASSERT_TRUE(logs.WaitFor(" IkeEapSuccess Received: "));
  };
  auto childDown = [&](uint64_t connID) {
    sess_->changeUeState(PDU_ESTABLISHED);
    sess_->ReTrySession = true;
    sess_->Status.IKEChildID = 42;
    VPNParameters.UPIPAddress.Set(kUserPlaneAddress);
    ASSERT_TRUE(Post(ChildItem("DOWN", connID)));
    ASSERT_TRUE(logs.WaitFor("Waiting for cleanup.."));
  };
  struct Input {
    const char* name;
    std::shared_ptr<UEMsg> item;
    std::string handled;  // its handling's line
  };
  const Input inputs[] = {
      {"link item", EapItem(Eap5gMsgSetKeyResponse, ""), "Rx <<<<<<<<<<<<< SET-KEY-RSP: 0"},
      {"IKE event", IkeItem(vici::EventIkeRekey, "UP"), "IKE[name=taledge, id=7] Rekey Event Received"},
  };
  struct Row {
    const char* name;
    std::function<void()> reach;
    std::vector<base::Duration> pauses;  // the procedure's pauses, in order
    std::string went;                    // the procedure's last line
    bool dropped;                        // the procedure cleaned up and reported: the item is dropped
    bool refused;                        // cleaned up before the pause: the session takes no item
  };
  const Row rows[] = {
      {"EAP completion", eapCompletion, {base::Second}, "Establish TCP Connection with updated NAS IP", false, false},
      {"own child down", [&] { childDown(42); }, {base::Second * 6, base::Second * 5}, "data session released sent",
       true, false},
      {"other child down", [&] { childDown(7); }, {base::Second * 6},
       "Error:Ike Down Received During PduEstablished", true, true},
  };
  for (const auto& r : rows) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(fmt::format("{}, {}", r.name, in.name));
      sess_->Cleanup();
      sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
      srv_->SetDefUeSess(sess_);
      logs.Clear();
      const std::size_t waiting = clock_->Pending();
      r.reach();
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(clock_->WaitForPending(waiting + 1));
      ASSERT_EQ(Post(in.item), !r.refused);
      for (std::size_t i = 0; i < r.pauses.size(); ++i) {
        // Nothing waits on the strand during the pause: it runs dry, and the
        // item is not handled yet.
        ASSERT_TRUE(Drain());
        EXPECT_TRUE(logs.With(in.handled).empty());
        EXPECT_TRUE(logs.With(r.went).empty());
        clock_->Advance(r.pauses[i]);
        if (i + 1 < r.pauses.size()) {
          // The procedure's clean-up, then its next pause.
          ASSERT_TRUE(logs.WaitFor("GetExternalIP = err"));
          ASSERT_TRUE(clock_->WaitForPending(waiting + 1));
        }
      }
      if (r.dropped) {
        // The event is taken before the procedure's last line.
        EXPECT_NE(NextEvent(), nullptr);
      }
      ASSERT_TRUE(logs.WaitFor(r.went));
      ASSERT_TRUE(Drain());
      auto lines = logs.Lines();
      auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; });
      };
      ASSERT_NE(at(r.went), lines.end());
      if (r.dropped) {
        EXPECT_EQ(at(in.handled), lines.end());
        EXPECT_EQ(at("messageReciever: dropping ") != lines.end(), !r.refused);
      } else {
        ASSERT_NE(at(in.handled), lines.end());
        EXPECT_LT(at(r.went), at(in.handled));
      }
    }
  }
}

TEST_F(UeSession, CleanupInIdleAndTwice) {
  LogCapture logs;
  sess_->Cleanup();
  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_TRUE(logs.With("changeUeState").empty());
  EXPECT_FALSE(sess_->TakesItems());
  EXPECT_EQ(sess_->ueTimerClose, nullptr);
  sess_->Cleanup();
  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_EQ(srv_->GetDefUeSess(), sess_);
  EXPECT_TRUE(logs.WaitFor("Exiting UESess:messageReciever"));
}

TEST_F(UeSession, CleanupReleasesTheConnection) {
  auto pki = fakecloud::TestPki::Make(::testing::TempDir() + "/ueapp-cleanup-pki");
  fakecloud::FakeCloud cloud(pki);
  cloud.Handle("GET", "/ip", [](const fakecloud::Request&) { return fakecloud::Reply{200, "203.0.113.7\n"}; });
  cloud.Start();
  common::IpEchoCACertPath.Set(pki.ca_file);
  common::IpEchoServices.Set({{cloud.HostUrl("/ip"), 1}});

  LogCapture logs;
  testing::TunnelRecorder tunnels;
  sess_->vpn.store(tunnels.Make("ue", "up", "inner", "edge"));
  common::TalEdgeAddress.Set("198.51.100.1");
  sess_->changeUeState(PDU_ESTABLISHED);
  common::VpnConnected.Set(true);
  common::CurrentPublicIp.Set("");
  sess_->StartTimer(PDUReleaseTimer, 6);
  sess_->RegStartTime = sess_->PduStartTime = sess_->PduEstTime = sess_->PduReleaseTime = 5;
  sess_->DeregStartTime = sess_->SessConnectStartTime = sess_->SessDisconnectStartTime = 5;
  sess_->IKEParams = {7, 1, 2, 3};
  sess_->contextID.identifier = "kept";
  sess_->MsgType = 12;
  auto oldSec = sess_->SecCtxt;
  sess_->Cleanup();
  common::IpEchoServices.Set({});

  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_EQ(logs.With("changeUeState: CurrentState[PDU-ESTABLISHED], NewState[IDLE]").size(), 1u);
  EXPECT_FALSE(common::VpnConnected.Get());
  EXPECT_EQ(common::CurrentPublicIp.Get(), "203.0.113.7");
  EXPECT_EQ(sess_->ueTimer, nullptr);
  EXPECT_EQ(sess_->ueTimerType, NoTimer);
  EXPECT_EQ(sess_->IKEParams, IkeSaParams{});
  EXPECT_NE(sess_->SecCtxt, oldSec);
  for (int64_t t : {sess_->RegStartTime, sess_->PduStartTime, sess_->PduEstTime, sess_->PduReleaseTime,
                    sess_->DeregStartTime, sess_->SessConnectStartTime, sess_->SessDisconnectStartTime}) {
    EXPECT_EQ(t, 0);
  }
  // What survives clean-up.
  EXPECT_EQ(sess_->contextID.identifier, "kept");
  EXPECT_EQ(sess_->MsgType, 12u);
  // The tunnel stopped, its routes removed, forgotten.
  EXPECT_EQ(tunnels.Calls(),
            (std::vector<std::string>{"NewTalVPN(ue, up, inner, edge)", "Stop", "RemoveRoutesSet2", "UnSetTalVpn"}));
  EXPECT_EQ(sess_->vpn.load(), nullptr);
  EXPECT_EQ(common::TalEdgeAddress.Get(), "");
  // The timer's expiry no longer reaches failure handling.
  clock_->Advance(base::Second * 10);
  EXPECT_TRUE(logs.WaitFor("Closing the WaitForTimer routine"));
  EXPECT_TRUE(logs.With("UE_LOG: doFailure").empty());
}

TEST_F(UeSession, CleanupOfAReplacedSessionLeavesTheCurrentOneAlone) {
  auto old = sess_;
  sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
  srv_->SetDefUeSess(sess_);
  old->Cleanup();
  EXPECT_FALSE(old->TakesItems());
  EXPECT_TRUE(sess_->TakesItems());
  EXPECT_TRUE(Settle());
}

TEST_F(UeSession, TimerReplacedStoppedAndExpired) {
  LogCapture logs;
  // Starting over a running timer stops it: only the new one expires.
  sess_->StartTimer(RegistrationTimer, 40);
  sess_->StartTimer(PDUEstablishmentTimer, 40);
  EXPECT_EQ(sess_->ueTimerType, PDUEstablishmentTimer);
  EXPECT_EQ(logs.With("StopTimer[RegistrationTimer]").size(), 1u);
  clock_->Advance(base::Second * 40);
  // In IDLE the failure only cleans the session up.
  ASSERT_TRUE(logs.WaitFor("UE_LOG: doFailure: UEState[IDLE]..ERROR: Timer Expired..TimerType[PDUEstablishmentTimer]"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(sess_->mu);
    return !sess_->TakesItems();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logs.With("UE_LOG: doFailure").size(), 1u);
  {
    std::lock_guard l(sess_->mu);
    EXPECT_EQ(sess_->ueTimerType, NoTimer);
    EXPECT_EQ(sess_->ueTimer, nullptr);
  }

  // A timer that fired just before it was stopped is ignored.
  Pending().Clear();
  {
    std::lock_guard l(sess_->mu);
    sess_->StartTimer(RegistrationTimer, 40);
    clock_->Advance(base::Second * 40);
    ASSERT_TRUE(logs.WaitFor("Timer Expired", 2));
    sess_->StopTimer();
  }
  ASSERT_TRUE(logs.WaitFor("Ignoring expiry of timer[RegistrationTimer]"));
  EXPECT_EQ(logs.With("UE_LOG: doFailure").size(), 1u);

  // The registration timer's expiry reaches failure handling.
  sess_->StartTimer(RegistrationTimer, 40);
  clock_->Advance(base::Second * 39);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logs.With("UE_LOG: doFailure").size(), 1u);
  clock_->Advance(base::Second);
  ASSERT_TRUE(logs.WaitFor("UE_LOG: doFailure: UEState[IDLE]..ERROR: Timer Expired..TimerType[RegistrationTimer]"));
}

}  // namespace
}  // namespace app
