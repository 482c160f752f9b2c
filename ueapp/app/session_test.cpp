#include "ueapp/app/session.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "parsers/nas/deregistration.h"
#include "parsers/nas/parser.h"
#include "tools/fakecloud/fakecloud.h"
#include "ueapp/app/events.h"
#include "ueapp/app/mmcause.h"
#include "ueapp/app/nas_tcp.h"
#include "ueapp/app/testing/nas_test_peer.h"
#include "ueapp/app/testing/session_testing.h"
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
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), NoTimer);
  EXPECT_EQ(UESessTesting::contextID(*sess_).identifier, "");
  EXPECT_EQ(UESessTesting::contextID(*sess_).ikeIdx, 0u);
  EXPECT_EQ(UESessTesting::identifier(*sess_), 0);
  EXPECT_FALSE(UESessTesting::ReTrySession(*sess_).load());
  EXPECT_EQ(UESessTesting::IKEParams(*sess_), IkeSaParams{});
  EXPECT_TRUE(sess_->TakesItems());
  EXPECT_NE(UESessTesting::SecCtxt(*sess_), nullptr);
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
  // The first item's handling waits 11 s of clock time; the second, when its
  // handling begins, finds the first one over.
  std::atomic<int> handled{0};
  std::atomic<int> doneBeforeSecond{-1};
  Pending().SetHook([&](const PendingCall& c) {
    if (c.name != "ProcessEAP5GMessage") return;
    if (c.detail == "1 first") base::GetClock().Sleep(11 * base::Second);
    if (c.detail == "1 second") doneBeforeSecond = handled.load();
    ++handled;
  });
  ASSERT_TRUE(Post(EapItem(1, "first")));
  std::thread second([&] { EXPECT_TRUE(Post(EapItem(1, "second"))); });
  ASSERT_TRUE(clock_->WaitForPending(1));
  second.join();
  clock_->Advance(base::Second * 10);
  // The first handling still waits on the clock, 1 s to go.
  ASSERT_EQ(clock_->Pending(), 1u);
  EXPECT_EQ(clock_->NextDeadline(), clock_->Now() + base::Second);
  EXPECT_EQ(handled.load(), 0);
  clock_->Advance(base::Second);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(doneBeforeSecond.load(), 1);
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
  EXPECT_EQ(UESessTesting::MsgType(*sess_), 0u);
  EXPECT_EQ(logs.With("ConnStatus != nwu.ConnDown").size(), 1u);
  ASSERT_TRUE(Post(IkeItem(vici::EventIkeUpDown, "DOWN")));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(UESessTesting::MsgType(*sess_), 12u);
  EXPECT_EQ(sess_->GetState(), REGISTERING);
  EXPECT_EQ(logs.With("IkeUpdown event received during [REGISTERING] state").size(), 2u);

  // In other states it is only logged.
  for (UEState st : {IDLE, TCP_CONNECTED, PDU_ESTABLISHED}) {
    UESessTesting::MsgType(*sess_) = 0;
    sess_->changeUeState(st);
    ASSERT_TRUE(Post(IkeItem(vici::EventIkeUpDown, "DOWN")));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(UESessTesting::MsgType(*sess_), 0u);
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
    UESessTesting::vpn(*sess_).store(tunnels.Make("ue", "up", "inner", "edge"));
    daemon_.reset();
    daemon_ = std::make_unique<testing::FakeDaemon>();
    sess_->changeUeState(c.state);
    UESessTesting::ReTrySession(*sess_) = c.retry;
    UESessTesting::Status(*sess_).IKEChildID = 42;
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
      ASSERT_TRUE(Drain());
      EXPECT_FALSE(EventWaiting());
      clock_->Advance(base::Second * 5);
    } else {
      // Torn down at once, reported 6 s later.
      ASSERT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
      EXPECT_EQ(daemon_->Requests("list-sas").size(), 1u);
      ASSERT_TRUE(logs.WaitFor("Waiting for cleanup.."));
      ASSERT_TRUE(clock_->WaitForPending(1));
      ASSERT_TRUE(Drain());
      EXPECT_FALSE(EventWaiting());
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
    EXPECT_EQ(UESessTesting::vpn(*sess_).load(), nullptr);
  }
}

TEST_F(UeSession, ItemsAfterTheChildSaTeardownAreDropped) {
  // The second item waits for the first, which ends by cleaning up: it is
  // never handled.
  LogCapture logs;
  sess_->changeUeState(PDU_ESTABLISHED);
  UESessTesting::ReTrySession(*sess_) = true;
  UESessTesting::Status(*sess_).IKEChildID = 42;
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
// the IKE child SA's teardown let the session's other work go: work of
// another task runs on the strand while the pause runs. A clean-up by another task during a pause
// that comes before the procedure's own clean-up ends the procedure there
// (whoever cleaned up reported it); during a pause after its own clean-up
// the procedure still reports, once.
TEST_F(UeSession, PausesLetTheSessionWorkGo) {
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
    UESessTesting::nasConnect(*sess_) = [](const std::string&) { return base::Ok(); };
    task.t = std::thread([&] { EXPECT_TRUE(sess_->eapCompleteHandler()); });
    ASSERT_TRUE(clock_->WaitForPending(1));
  };
  auto childDown = [&](uint64_t connID) {
    sess_->changeUeState(PDU_ESTABLISHED);
    UESessTesting::ReTrySession(*sess_) = true;
    UESessTesting::Status(*sess_).IKEChildID = 42;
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
    // The pause runs: the strand takes other work.
    ASSERT_TRUE(testing::RunDuringPause(*sess_, r.cleanup));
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
    UESessTesting::nasConnect(*sess_) = [](const std::string&) { return base::Ok(); };
    ASSERT_TRUE(sess_->PostWork([this] { EXPECT_TRUE(sess_->eapCompleteHandler()); }));
    ASSERT_TRUE(logs.WaitFor(" IkeEapSuccess Received: "));
  };
  auto childDown = [&](uint64_t connID) {
    sess_->changeUeState(PDU_ESTABLISHED);
    UESessTesting::ReTrySession(*sess_) = true;
    UESessTesting::Status(*sess_).IKEChildID = 42;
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

// The UE events as the service core takes them, in order, while alive.
class EventTaker {
 public:
  explicit EventTaker(std::shared_ptr<UeEventQueue> q) : q_(std::move(q)) {
    t_ = std::thread([this] {
      while (!stop_.load()) {
        auto ev = q_->RecvFor(std::chrono::milliseconds(5));
        if (!ev || !*ev) continue;
        std::lock_guard l(mu_);
        got_.push_back(**ev);
      }
    });
  }
  ~EventTaker() {
    stop_ = true;
    t_.join();
  }
  // Every event taken so far. A marker goes through the queue first: once
  // it is taken, everything sent before it is in the list.
  std::vector<UeEvent> Taken() {
    (void)q_->Send(nullptr);
    std::lock_guard l(mu_);
    return got_;
  }
  // Without the marker: what is in the list now.
  bool Has(const std::string& devMsg) {
    std::lock_guard l(mu_);
    for (const auto& e : got_)
      if (e.DevMsg == devMsg) return true;
    return false;
  }
  void Clear() {
    (void)Taken();
    std::lock_guard l(mu_);
    got_.clear();
  }

 private:
  std::shared_ptr<UeEventQueue> q_;
  std::mutex mu_;
  std::vector<UeEvent> got_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Every pause of the procedures, and an input of each kind arriving during
// it: the clean-up by the service core, the user's disconnect, the
// network's deregistration and a PDU on the NAS link, a link item, the
// expiry of the procedure timer of the state. Each cell ends the same way on
// every run: the procedure's end, the events in order, the state and what
// became of the input. The procedure timers run 60 s here, so that anything
// else falling due within a row is a pause.
TEST_F(UeSession, EveryInputDuringEveryPause) {
  config_->IkeServer = "203.0.113.10";
  config_->RegTimerVal = config_->PduEstTimerVal = config_->PduRelTimerVal = config_->DeregTimerVal = 60;
  // Two-second delays before the PDU session and deregistration requests,
  // so that a procedure timer can fall due inside them.
  config_->PduEstWaitTimer = config_->DeregWaitTimer = 2;
  testing::LogCapture logs;
  EventTaker events(config_->UeEvtRecv);
  std::unique_ptr<testing::NasPeer> peer;
  // A procedure that runs on a task of its own (as on the reader's or the
  // core's); a failed cell first lets its pauses end.
  struct Task {
    std::shared_ptr<base::ManualClock> clock;
    std::thread t;
    std::atomic<bool> done{false};
    void Run(std::function<void()> f) {
      done = false;
      t = std::thread([this, f = std::move(f)] {
        f();
        done = true;
      });
    }
    void Join() {
      if (t.joinable()) t.join();
    }
    ~Task() {
      if (!t.joinable()) return;
      clock->Advance(base::Hour);
      t.join();
    }
  } task{clock_, {}, {}};
  // Work in hand is over: the strand ran dry (the reader's PDUs are handled
  // there as well).
  auto quiet = [&] {
    EXPECT_TRUE(Drain());
    sess_->Run([] {});
  };
  auto linked = [&] { return sess_->Run([&] { return UESessTesting::tcpConn(*sess_) != nullptr; }); };
  auto asWork = [&](const std::function<void()>& f) { sess_->Run(f); };
  auto waitPending = [&](std::size_t n) { ASSERT_TRUE(clock_->WaitForPending(n)); };

  // ---- the procedures, each brought into its (first) pause ----
  struct Proc {
    const char* name;
    UEState state;
    std::function<void()> start;  // returns once the pause waits on the clock
    base::Duration pause;
    std::optional<TimerType> timer;  // the timer that may run in the state; none: none can
    std::function<bool()> over;      // the procedure has ended (its last pause passed)
    std::function<void()> later;     // passes its later pauses, if it comes to them
    std::vector<std::string> ends;   // its last lines, as alternatives ("" none)
  };
  // A call to the IKE daemon holds a time limit on the clock while it runs:
  // a pause that follows one is waited for after the line that ends it.
  auto onTask = [&](std::function<void()> f, const char* after = nullptr) {
    const std::size_t n = clock_->Pending();
    task.Run(std::move(f));
    if (after) {
      ASSERT_TRUE(logs.WaitFor(after));
    }
    waitPending(n + 1);
  };
  auto taskDone = [&] { return task.done.load(); };
  auto childDown = [&](uint64_t connID) {
    UESessTesting::ReTrySession(*sess_) = true;
    UESessTesting::Status(*sess_).IKEChildID = 42;
    VPNParameters.UPIPAddress.Set(kUserPlaneAddress);
    const std::size_t n = clock_->Pending();
    ASSERT_TRUE(Post(ChildItem("DOWN", connID)));
    ASSERT_TRUE(logs.WaitFor("Waiting for cleanup.."));
    waitPending(n + 1);
  };
  const std::string ownDownEnd = "data session released sent";
  const std::string ownDownGone = "IKE child down: the session was cleaned up during the wait";
  // After the first pause of the own child's teardown: the clean-up, then 5 s
  // before the event; or nothing more.
  auto ownDownLater = [&] {
    auto second = [&] {
      auto d = clock_->NextDeadline();
      return d && *d == clock_->Now() + base::Second * 5;
    };
    ASSERT_TRUE(Eventually([&] { return logs.Contains(ownDownGone) || second(); }));
    if (logs.Contains(ownDownGone)) return;
    clock_->Advance(base::Second * 5);
  };
  const Proc procs[] = {
      {"registration start",
       IDLE,
       [&] {
         const std::size_t n = clock_->Pending();
         task.Run([&] { srv_->StartRegisterSessionWithIKE(); });
         ASSERT_TRUE(logs.WaitFor("Exiting: StopRegisterSessionWithIKE"));
         waitPending(n + 2);  // the registration timer and the pause
       },
       base::Second,
       std::nullopt,
       taskDone,
       nullptr,
       {"UE_LOG: Initiating IKE[taledge]", "not initiated: the session went from"}},
      {"EAP completion",
       REGISTERING,
       [&] {
         UESessTesting::nasConnect(*sess_) = [](const std::string&) { return base::Ok(); };
         const std::size_t n = clock_->Pending();
         ASSERT_TRUE(sess_->PostWork([this] { EXPECT_TRUE(sess_->eapCompleteHandler()); }));
         waitPending(n + 1);
       },
       base::Second,
       RegistrationTimer,
       [&] { return logs.Contains("Establish TCP Connection with") || logs.Contains("NAS connection not started"); },
       nullptr,
       {"Establish TCP Connection with updated NAS IP", "NAS connection not started"}},
      {"own child down, connected",
       PDU_ESTABLISHED,
       [&] { childDown(42); },
       base::Second * 6,
       std::nullopt,
       [&] { return logs.Contains(ownDownEnd) || logs.Contains(ownDownGone) || logs.Contains("During PduSetup"); },
       [&] { ownDownLater(); },
       {ownDownEnd, ownDownGone, "Error:Ike Down Received During PduSetup"}},
      {"own child down, establishing",
       PDU_ESTABLISHING,
       [&] { childDown(42); },
       base::Second * 6,
       PDUEstablishmentTimer,
       [&] { return logs.Contains(ownDownEnd) || logs.Contains(ownDownGone) || logs.Contains("During PduSetup"); },
       [&] { ownDownLater(); },
       {ownDownEnd, ownDownGone, "Error:Ike Down Received During PduSetup"}},
      {"other child down",
       PDU_ESTABLISHED,
       [&] { childDown(7); },
       base::Second * 6,
       std::nullopt,
       [&] { return logs.Contains("Error:Ike Down Received During PduEstablished"); },
       nullptr,
       {"Error:Ike Down Received During PduEstablished"}},
      {"PDU session request delay",
       REGISTERED,
       [&] { onTask([&] { (void)sess_->SendPDUEstReqAfterDelay(); }); },
       base::Second * 2,
       PDUEstablishmentTimer,
       taskDone,
       nullptr,
       {"UE_LOG: PDU ESTABLISHMENT REQUEST sent", "PDU ESTABLISHMENT REQUEST not sent"}},
      {"deregistration request delay",
       PDU_RELEASED,
       [&] { onTask([&] { (void)sess_->SendDeregReqAfterDelay(); }); },
       base::Second * 2,
       PDUReleaseTimer,
       taskDone,
       nullptr,
       {"UE_LOG: DEREGISTRATION REQUEST sent", "DEREGISTRATION REQUEST not sent"}},
      {"deregistration accept",
       DE_REGISTERING,
       [&] { onTask([&] { (void)sess_->HandleNasDeregisterAccept(); }); },
       base::Second * 10,
       std::nullopt,
       taskDone,
       nullptr,
       {"UE_LOG: ***** UE DEREGISTERED with SUCI", "during the pause; no event"}},
      {"network deregistration",
       NW_INITIATED_DE_REGISTER,
       [&] { onTask([&] { sess_->doNwInitiatedDeRegister(*MMCauseToErr(10)); }, "GetExternalIP = err"); },
       base::Second * 5,
       std::nullopt,
       taskDone,
       nullptr,
       {""}},
      {"error event",
       PDU_ESTABLISHED,
       [&] { onTask([&] { srv_->HandleErrorEvent(vici::EventIkeUpDown, base::Error::New("vici gone")); }); },
       base::Second * 5,
       std::nullopt,
       [&] { return !srv_->ErrorEventsPausing(); },
       nullptr,
       {""}},
  };

  // ---- the inputs; each returns the end of a pause of its own, if any ----
  enum Kind { CleanUp, Disconnect, NwDeregistration, LinkItem, TcpPdu, TimerExpiry };
  struct Input {
    const char* name;
    Kind kind;
  };
  const Input inputs[] = {{"clean-up", CleanUp},          {"disconnect", Disconnect}, {"network deregistration", NwDeregistration},
                          {"link item", LinkItem},        {"TCP PDU", TcpPdu},        {"timer expiry", TimerExpiry}};
  nas::UETermDeregistrationRequest dereg;
  dereg.DeregType = {false, false, 2};
  dereg.MMCause = 10;
  nas::Parser parser;
  auto deregPdu = parser.Encode(nullptr, nas::Message{nas::Header{0x7E, 0, 0, nas::NAS_UETERM_DEREGISTER_REQUEST},
                                                      std::make_unique<nas::UETermDeregistrationRequest>(dereg)});
  ASSERT_TRUE(deregPdu);
  const testing::Bytes junkPdu = {0x7E, 0x00, 0x68, 0x01};  // no message: it fails to decode
  const std::string nwDevMsg = "Nw Initiated Data Session Release.ImplDeRegister";

  // The expected outcome of each cell: "<procedure's end> | <events> |
  // <state> | <the input's fate>".
  const std::map<std::pair<std::string, std::string>, std::string> expected = {
      {{"registration start", "clean-up"},
       "not initiated: the session went from |  | IDLE | cleaned up"},
      {{"registration start", "disconnect"},
       "UE_LOG: Initiating IKE[taledge] |  | REGISTERING | ignored"},
      {{"registration start", "network deregistration"},
       "not initiated: the session went from | DataSessionReleased 300 | IDLE | accepted"},
      {{"registration start", "link item"},
       "UE_LOG: Initiating IKE[taledge] |  | REGISTERING | handled"},
      {{"registration start", "TCP PDU"},
       "not initiated: the session went from | SessionConnectFailed 416 | IDLE | handled"},
      {{"EAP completion", "clean-up"},
       "NAS connection not started |  | IDLE | cleaned up"},
      {{"EAP completion", "disconnect"},
       "Establish TCP Connection with updated NAS IP |  | TCP-CONNECTING | ignored"},
      {{"EAP completion", "network deregistration"},
       "NAS connection not started | DataSessionReleased 300 | IDLE | accepted"},
      {{"EAP completion", "link item"},
       "Establish TCP Connection with updated NAS IP |  | TCP-CONNECTING | handled"},
      {{"EAP completion", "TCP PDU"},
       "NAS connection not started | SessionConnectFailed 416 | IDLE | handled"},
      {{"EAP completion", "timer expiry"},
       "NAS connection not started | SessionConnectFailed 416 | IDLE | failure handled"},
      {{"own child down, connected", "clean-up"},
       "IKE child down: the session was cleaned up during the wait |  | IDLE | cleaned up"},
      {{"own child down, connected", "disconnect"},
       "data session released sent | DataSessionReleased 300 | IDLE | release sent"},
      {{"own child down, connected", "network deregistration"},
       "IKE child down: the session was cleaned up during the wait | DataSessionReleased 300 | IDLE | accepted"},
      {{"own child down, connected", "link item"},
       "data session released sent | DataSessionReleased 300 | IDLE | dropped"},
      {{"own child down, connected", "TCP PDU"},
       "data session released sent | DataSessionReleased 300 | IDLE | handled"},
      {{"own child down, establishing", "clean-up"},
       "IKE child down: the session was cleaned up during the wait |  | IDLE | cleaned up"},
      {{"own child down, establishing", "disconnect"},
       "data session released sent | DataSessionReleased 300 | IDLE | ignored"},
      {{"own child down, establishing", "network deregistration"},
       "IKE child down: the session was cleaned up during the wait | DataSessionReleased 300 | IDLE | accepted"},
      {{"own child down, establishing", "link item"},
       "data session released sent | DataSessionReleased 300 | IDLE | dropped"},
      {{"own child down, establishing", "TCP PDU"},
       "data session released sent | SessionConnectFailed 403; DataSessionReleased 300 | IDLE | handled"},
      {{"own child down, establishing", "timer expiry"},
       "data session released sent | SessionConnectFailed 403; DataSessionReleased 300 | IDLE | failure handled"},
      {{"other child down", "clean-up"},
       "Error:Ike Down Received During PduEstablished | DataSessionReleased 300 | IDLE | cleaned up"},
      {{"other child down", "disconnect"},
       "Error:Ike Down Received During PduEstablished | DataSessionReleased 300 | IDLE | ignored"},
      {{"other child down", "network deregistration"},
       "Error:Ike Down Received During PduEstablished | DataSessionReleased 300 | IDLE | no link"},
      {{"other child down", "link item"},
       "Error:Ike Down Received During PduEstablished | DataSessionReleased 300 | IDLE | refused"},
      {{"other child down", "TCP PDU"},
       "Error:Ike Down Received During PduEstablished | DataSessionReleased 300 | IDLE | no link"},
      {{"PDU session request delay", "clean-up"},
       "PDU ESTABLISHMENT REQUEST not sent |  | IDLE | cleaned up"},
      {{"PDU session request delay", "disconnect"},
       "UE_LOG: PDU ESTABLISHMENT REQUEST sent |  | PDU-ESTABLISHING | ignored"},
      {{"PDU session request delay", "network deregistration"},
       "PDU ESTABLISHMENT REQUEST not sent | DataSessionReleased 300 | IDLE | accepted"},
      {{"PDU session request delay", "link item"},
       "UE_LOG: PDU ESTABLISHMENT REQUEST sent |  | PDU-ESTABLISHING | handled"},
      {{"PDU session request delay", "TCP PDU"},
       "PDU ESTABLISHMENT REQUEST not sent | SessionConnectFailed 403 | DE-REGISTERING | handled"},
      {{"PDU session request delay", "timer expiry"},
       "PDU ESTABLISHMENT REQUEST not sent | SessionConnectFailed 403 | DE-REGISTERING | failure handled"},
      {{"deregistration request delay", "clean-up"},
       "DEREGISTRATION REQUEST not sent |  | IDLE | cleaned up"},
      {{"deregistration request delay", "disconnect"},
       "UE_LOG: DEREGISTRATION REQUEST sent |  | DE-REGISTERING | ignored"},
      {{"deregistration request delay", "network deregistration"},
       "DEREGISTRATION REQUEST not sent | DataSessionReleased 300 | IDLE | accepted"},
      {{"deregistration request delay", "link item"},
       "UE_LOG: DEREGISTRATION REQUEST sent |  | DE-REGISTERING | handled"},
      {{"deregistration request delay", "TCP PDU"},
       "DEREGISTRATION REQUEST not sent | SessionDisconnectFailed 405 | IDLE | handled"},
      {{"deregistration request delay", "timer expiry"},
       "DEREGISTRATION REQUEST not sent | SessionDisconnectFailed 405 | IDLE | failure handled"},
      {{"deregistration accept", "clean-up"},
       "during the pause; no event |  | IDLE | cleaned up"},
      {{"deregistration accept", "disconnect"},
       "UE_LOG: ***** UE DEREGISTERED with SUCI | SessionDisconnected 200 | IDLE | ignored"},
      {{"deregistration accept", "network deregistration"},
       "during the pause; no event | DataSessionReleased 300 | IDLE | accepted"},
      {{"deregistration accept", "link item"},
       "UE_LOG: ***** UE DEREGISTERED with SUCI | SessionDisconnected 200 | IDLE | handled"},
      {{"deregistration accept", "TCP PDU"},
       "UE_LOG: ***** UE DEREGISTERED with SUCI | SessionDisconnected 200 | IDLE | handled"},
      {{"network deregistration", "clean-up"},
       "- | DataSessionReleased 300 | IDLE | cleaned up"},
      {{"network deregistration", "disconnect"},
       "- | DataSessionReleased 300 | IDLE | ignored"},
      {{"network deregistration", "network deregistration"},
       "- | DataSessionReleased 300 | IDLE | no link"},
      {{"network deregistration", "link item"},
       "- | DataSessionReleased 300 | IDLE | refused"},
      {{"network deregistration", "TCP PDU"},
       "- | DataSessionReleased 300 | IDLE | no link"},
      {{"error event", "clean-up"},
       "- |  | IDLE | cleaned up"},
      {{"error event", "disconnect"},
       "- |  | PDU-RELEASING | release sent"},
      {{"error event", "network deregistration"},
       "- | DataSessionReleased 300 | IDLE | accepted"},
      {{"error event", "link item"},
       "- |  | PDU-ESTABLISHED | handled"},
      {{"error event", "TCP PDU"},
       "- |  | PDU-ESTABLISHED | handled"},
  };

  std::map<std::pair<std::string, std::string>, std::string> seen;
  // Fatal failures of the test so far: a cell that fails ends there.
  auto fatals = [] {
    const auto* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).fatally_failed() ? 1 : 0;
    return n;
  };
  auto cell = [&](const Proc& p, const Input& in) {
    const int fatal0 = fatals();
      // A fresh session on a NAS link of its own, in the procedure's state.
      task.Join();
      sess_->Cleanup();
      sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
      srv_->SetDefUeSess(sess_);
      config_->ViciErrorEvent = false;
      quiet();
      events.Clear();
      logs.Clear();
      Pending().Clear();
      ASSERT_EQ(clock_->Pending(), 0u);
      peer = std::make_unique<testing::NasPeer>();
      asWork([&] {
        sess_->changeUeState(TCP_CONNECTING);
        ASSERT_TRUE(sess_->establishNASConnection(peer->Endpoint()));
        sess_->changeUeState(p.state);
      });
      ASSERT_TRUE(peer->Accept());
      ASSERT_EQ(clock_->Pending(), 0u);
      logs.Clear();
      if (in.kind == TimerExpiry) {
        // Due half a second into the pause.
        sess_->StartTimer(*p.timer, 1);
        clock_->Advance(base::Millisecond * 500);
      }
      p.start();
      if (fatals() > fatal0) return;
      const base::TimePoint procEnd = clock_->Now() + p.pause;
      std::optional<base::TimePoint> inputEnd;
      std::size_t itemTaken = Pending().Calls("ProcessEAP5GMessage").size();
      bool posted = true, delivered = true;
      switch (in.kind) {
        case CleanUp: sess_->Cleanup(); break;
        case Disconnect: srv_->SendPDURelReq(); break;
        case NwDeregistration: {
          if (!linked()) {
            delivered = false;
            break;
          }
          // What waits on the clock once the deregistration pauses after
          // its clean-up: what waits now, but the session's timer (stopped),
          // and the pause. The line ends the clean-up, after the call to the
          // IKE daemon (its time limit gone).
          bool timed = false;
          asWork([&] { timed = UESessTesting::ueTimer(*sess_) != nullptr; });
          const std::size_t n = clock_->Pending() - (timed ? 1 : 0) + 1;
          const std::size_t cleanups = logs.With("GetExternalIP = err").size();
          peer->Write(*FrameNasPdu(*deregPdu));
          ASSERT_TRUE(logs.WaitFor("TCP Msg: " + base::Hex(*deregPdu)));
          ASSERT_TRUE(logs.WaitFor("GetExternalIP = err", cleanups + 1));
          ASSERT_TRUE(Eventually([&] { return clock_->Pending() == n; }));
          inputEnd = clock_->Now() + base::Second * 5;
          break;
        }
        case LinkItem: posted = Post(EapItem(Eap5gMsgSetKeyResponse, "")); break;
        case TcpPdu:
          if (!linked()) {
            delivered = false;
            break;
          }
          peer->Write(*FrameNasPdu(junkPdu));
          ASSERT_TRUE(logs.WaitFor("TCP Msg: " + base::Hex(junkPdu)));
          break;
        case TimerExpiry:
          clock_->Advance(base::Millisecond * 500);
          ASSERT_TRUE(logs.WaitFor("Timer Expired..TimerType"));
          break;
      }
      quiet();
      if (fatals() > fatal0) return;
      // The procedure still waits.
      EXPECT_FALSE(p.over());
      // The pauses end in the order of their ends, each one's rest over
      // before the next.
      auto passInput = [&] {
        if (!inputEnd) return;
        clock_->Set(std::max(*inputEnd, clock_->Now()));
        ASSERT_TRUE(Eventually([&] { return events.Has(nwDevMsg); }));
        inputEnd.reset();
      };
      if (inputEnd && *inputEnd < procEnd) passInput();
      if (fatals() > fatal0) return;
      clock_->Set(procEnd);
      if (p.later) p.later();
      if (fatals() > fatal0) return;
      ASSERT_TRUE(Eventually([&] { return p.over(); }));
      passInput();
      if (fatals() > fatal0) return;
      task.Join();
      quiet();

      // The outcome.
      std::string end = "-";
      for (const auto& e : p.ends) {
        if (!e.empty() && logs.Contains(e)) {
          end = e;
          break;
        }
      }
      std::vector<std::string> evs;
      for (const auto& e : events.Taken()) evs.push_back(fmt::format("{} {}", e.EventName, e.Code));
      std::string fate;
      switch (in.kind) {
        case CleanUp: fate = "cleaned up"; break;
        case Disconnect:
          fate = logs.Contains("UE_LOG: PDU SESSION RELEASE REQUEST sent") ? "release sent"
                 : logs.Contains("Ignoring PDURelReq")                    ? "ignored"
                                                                           : "?";
          break;
        case NwDeregistration:
          fate = !delivered ? "no link" : logs.Contains("UE_LOG: DEREGISTRATION ACCEPT Sent") ? "accepted" : "?";
          break;
        case LinkItem:
          fate = !posted                                                         ? "refused"
                 : Pending().Calls("ProcessEAP5GMessage").size() > itemTaken     ? "handled"
                 : logs.Contains("messageReciever: dropping")                   ? "dropped"
                                                                                 : "waiting";
          break;
        case TcpPdu: fate = !delivered ? "no link" : "handled"; break;
        case TimerExpiry: fate = logs.Contains("UE_LOG: doFailure: ") ? "failure handled" : "ignored"; break;
      }
      const std::string outcome =
          fmt::format("{} | {} | {} | {}", end, fmt::join(evs, "; "), String(sess_->GetState()), fate);
      seen[{p.name, in.name}] = outcome;
      auto want = expected.find({p.name, in.name});
      EXPECT_TRUE(want != expected.end()) << "no expected outcome; this run: " << outcome;
      if (want != expected.end()) {
        EXPECT_EQ(outcome, want->second);
      }
      // Nothing of the cell is left on the clock but the procedure timers.
      if (auto d = clock_->NextDeadline()) {
        EXPECT_TRUE(*d - clock_->Now() > base::Second * 11) << "a pause left";
      }
  };
  for (const auto& p : procs) {
    for (const auto& in : inputs) {
      if (in.kind == TimerExpiry && !p.timer) continue;  // no procedure timer runs in that pause
      SCOPED_TRACE(fmt::format("{}, {}", p.name, in.name));
      const int failed0 = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      cell(p, in);
      // A failed cell lets its pauses end before the next.
      if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failed0) {
        clock_->Advance(base::Hour);
        task.Join();
      }
    }
  }
  if (HasFailure()) {
    std::string all;
    for (const auto& [k, v] : seen) all += fmt::format("      {{{{\"{}\", \"{}\"}}, \"{}\"}},\n", k.first, k.second, v);
    ADD_FAILURE() << "this run's outcomes:\n" << all;
  }
}

TEST_F(UeSession, CleanupInIdleAndTwice) {
  LogCapture logs;
  sess_->Cleanup();
  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_TRUE(logs.With("changeUeState").empty());
  EXPECT_FALSE(sess_->TakesItems());
  EXPECT_EQ(UESessTesting::ueTimerClose(*sess_), nullptr);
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
  UESessTesting::vpn(*sess_).store(tunnels.Make("ue", "up", "inner", "edge"));
  common::TalEdgeAddress.Set("198.51.100.1");
  sess_->changeUeState(PDU_ESTABLISHED);
  common::VpnConnected.Set(true);
  common::CurrentPublicIp.Set("");
  sess_->StartTimer(PDUReleaseTimer, 6);
  UESessTesting::RegStartTime(*sess_) = UESessTesting::PduStartTime(*sess_) = UESessTesting::PduEstTime(*sess_) =
      UESessTesting::PduReleaseTime(*sess_) = 5;
  UESessTesting::DeregStartTime(*sess_) = UESessTesting::SessConnectStartTime(*sess_) =
      UESessTesting::SessDisconnectStartTime(*sess_) = 5;
  UESessTesting::IKEParams(*sess_) = {7, 1, 2, 3};
  UESessTesting::contextID(*sess_).identifier = "kept";
  UESessTesting::MsgType(*sess_) = 12;
  auto oldSec = UESessTesting::SecCtxt(*sess_);
  sess_->Cleanup();
  common::IpEchoServices.Set({});

  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_EQ(logs.With("changeUeState: CurrentState[PDU-ESTABLISHED], NewState[IDLE]").size(), 1u);
  EXPECT_FALSE(common::VpnConnected.Get());
  EXPECT_EQ(common::CurrentPublicIp.Get(), "203.0.113.7");
  EXPECT_EQ(UESessTesting::ueTimer(*sess_), nullptr);
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), NoTimer);
  EXPECT_EQ(UESessTesting::IKEParams(*sess_), IkeSaParams{});
  EXPECT_NE(UESessTesting::SecCtxt(*sess_), oldSec);
  for (int64_t t :
       {UESessTesting::RegStartTime(*sess_), UESessTesting::PduStartTime(*sess_), UESessTesting::PduEstTime(*sess_),
        UESessTesting::PduReleaseTime(*sess_), UESessTesting::DeregStartTime(*sess_),
        UESessTesting::SessConnectStartTime(*sess_), UESessTesting::SessDisconnectStartTime(*sess_)}) {
    EXPECT_EQ(t, 0);
  }
  // What survives clean-up.
  EXPECT_EQ(UESessTesting::contextID(*sess_).identifier, "kept");
  EXPECT_EQ(UESessTesting::MsgType(*sess_), 12u);
  // The tunnel stopped, its routes removed, forgotten.
  EXPECT_EQ(tunnels.Calls(),
            (std::vector<std::string>{"NewTalVPN(ue, up, inner, edge)", "Stop", "RemoveRoutesSet2", "UnSetTalVpn"}));
  EXPECT_EQ(UESessTesting::vpn(*sess_).load(), nullptr);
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
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), PDUEstablishmentTimer);
  EXPECT_EQ(logs.With("StopTimer[RegistrationTimer]").size(), 1u);
  clock_->Advance(base::Second * 40);
  // In IDLE the failure only cleans the session up.
  ASSERT_TRUE(logs.WaitFor("UE_LOG: doFailure: UEState[IDLE]..ERROR: Timer Expired..TimerType[PDUEstablishmentTimer]"));
  ASSERT_TRUE(Eventually([&] { return sess_->Run([&] { return !sess_->TakesItems(); }); }));
  // The replaced timer no longer waits on the clock: it can never expire.
  EXPECT_EQ(clock_->Pending(), 0u);
  EXPECT_EQ(logs.With("UE_LOG: doFailure").size(), 1u);
  sess_->Run([&] {
    EXPECT_EQ(UESessTesting::ueTimerType(*sess_), NoTimer);
    EXPECT_EQ(UESessTesting::ueTimer(*sess_), nullptr);
  });

  // A timer that fired just before it was stopped is ignored.
  Pending().Clear();
  sess_->Run([&] {
    sess_->StartTimer(RegistrationTimer, 40);
    clock_->Advance(base::Second * 40);
    ASSERT_TRUE(logs.WaitFor("Timer Expired", 2));
    sess_->StopTimer();
  });
  ASSERT_TRUE(logs.WaitFor("Ignoring expiry of timer[RegistrationTimer]"));
  EXPECT_EQ(logs.With("UE_LOG: doFailure").size(), 1u);

  // The registration timer's expiry reaches failure handling.
  sess_->StartTimer(RegistrationTimer, 40);
  clock_->Advance(base::Second * 39);
  // Not due yet: the timer still waits on the clock, 1 s to go.
  ASSERT_EQ(clock_->Pending(), 1u);
  EXPECT_EQ(clock_->NextDeadline(), clock_->Now() + base::Second);
  EXPECT_EQ(logs.With("UE_LOG: doFailure").size(), 1u);
  clock_->Advance(base::Second);
  ASSERT_TRUE(logs.WaitFor("UE_LOG: doFailure: UEState[IDLE]..ERROR: Timer Expired..TimerType[RegistrationTimer]"));
}

}  // namespace
}  // namespace app
