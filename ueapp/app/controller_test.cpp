/*
 * Drives the controller through a session fixture and checks what reaches the IKE daemon, the log,
 * the UE events and the session's state. A call that pauses on the clock runs on a thread of its
 * own: the test waits until the pause is pending, advances the clock in exact steps, then joins.
 * Tests that look at the daemon's side construct a FakeDaemon and count its requests by command
 * name. Hooks, the smart server address and environment variables outlive a case, so the cases
 * that set them put them back. The connection table and the environment defaults are tested
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/testing/ike_config_fixture.h"
#include "nwu-vici/app/testing/test_util.h"
#include "ueapp/app/ikeconfig.h"
#include "ueapp/app/server.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"
#include "ueapp/common/cloud.h"

namespace app {
namespace {

using testing::Eventually;
using testing::LogCapture;
using vici::Message;

// The local addresses vary only to show that they have no effect: with none, one or two of them
// the result equals the fixture's, which is built from an empty list, and LocalAddrs stays %any.
TEST(UeIkeConfig, EqualsTheFixtureForAnyServer) {
  for (const std::string server : {"203.0.113.10", "edge.example.net", ""}) {
    SCOPED_TRACE(server);
    for (const auto& locals : std::vector<std::vector<std::string>>{{}, {"10.0.0.1"}, {"10.0.0.1", "fe80::1"}}) {
      auto got = GetIkeConfig(server, "nai-u@r", "edge.id", locals);
      EXPECT_EQ(got, vici::testing::GetIkeConfig(server, "nai-u@r", "edge.id", {}));
      ASSERT_EQ(got.size(), 1u);
      const auto& c = got.at("taledge");
      EXPECT_EQ(c.RemoteAddrs, std::vector<std::string>{server});
      EXPECT_EQ(c.LocalAddrs, std::vector<std::string>{"%any"});
      EXPECT_EQ(c.IkeProposals, std::vector<std::string>{"aes128-sha256-x25519"});
      EXPECT_EQ(c.DpdDelay, 180u);
      EXPECT_EQ(c.DpdTimeout, 30u);
      EXPECT_EQ(c.RemortPort, 4500u);
      // The children differ only in the remote selector and taledge-0's dead-peer action.
      auto a = c.Children.at("taledge");
      auto b = c.Children.at("taledge-0");
      EXPECT_EQ(a.ESPProposals, (std::vector<std::string>{"null-sha256-x25519", "aes128-sha256"}));
      EXPECT_EQ(a.LoadRemoteTS, std::vector<std::string>{"192.168.124.0/24"});
      EXPECT_EQ(b.LoadRemoteTS, std::vector<std::string>{"192.168.125.100"});
      EXPECT_EQ(b.DpdAction, "clear");
      // Copying the two expected differences from a to b leaves the comparison below to cover the
      // rest, so a further difference between the children fails here.
      b.LoadRemoteTS = a.LoadRemoteTS;
      b.DpdAction = a.DpdAction;
      EXPECT_EQ(a, b);
    }
  }
}

using UeController = testing::SessionFixture;

TEST_F(UeController, PopulateNaiUE) {
  struct Case {
    std::string identity, supi, suci;
  } cases[] = {
      {"u@r", "nai-u@r", "suci-1-r-0-0-0-u"},
      {"u", "nai-u@corvanta.cloud", "suci-1-corvanta.cloud-0-0-0-u"},
      {"", "nai-@", "suci-1--0-0-0-"},
      {"u@r@x", "nai-u@r", "suci-1-r-0-0-0-u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    config_->Supi = c.identity;
    // Holding the old session keeps its address in use, so a different pointer afterwards proves
    // that a new session was made.
    auto before = srv_->GetDefUeSess();
    srv_->PopulateNaiUE();
    auto s = srv_->GetDefUeSess();
    ASSERT_NE(s, before);
    EXPECT_EQ(s->GetState(), IDLE);
    EXPECT_EQ(UESessTesting::UEProfile(*s)->Supi, c.supi);
    EXPECT_EQ(UESessTesting::UEProfile(*s)->Suci, c.suci);
    EXPECT_EQ(UESessTesting::UEProfile(*s)->Imei, "41970416360572081");
    EXPECT_EQ(UESessTesting::UEProfile(*s)->GuTi, "77572365086292761930");
    EXPECT_TRUE(UESessTesting::UEProfile(*s)->PermanentKey.empty() && UESessTesting::UEProfile(*s)->OPc.empty() &&
                UESessTesting::UEProfile(*s)->SequenceNumber.empty() &&
                UESessTesting::UEProfile(*s)->AuthenticationManagementField.empty());
    before->Cleanup();
  }
  // The loop replaced the default session several times without touching sess_; from here on sess_
  // names the current one instead of a session already cleaned up.
  sess_ = srv_->GetDefUeSess();
}

// One terminate request goes out for each listed SA, under its listed name and not just for
// taledge. An empty list sends none and still runs to the end.
TEST_F(UeController, StopTerminatesEveryListedSa) {
  testing::FakeDaemon d;
  LogCapture logs;
  srv_->StopRegisterSessionWithIKE();
  EXPECT_EQ(logs.With("list-sas len = [0]").size(), 1u);
  EXPECT_TRUE(d.Requests("terminate").empty());

  d.SetSas({"taledge", "older", "third"});
  // Refusing the command shows that a failed termination does not end the loop: three SAs still
  // give three requests and three logged failures.
  d.Refuse("terminate");
  srv_->StopRegisterSessionWithIKE();
  EXPECT_EQ(logs.With("list-sas len = [3]").size(), 1u);
  auto terms = d.Requests("terminate");
  ASSERT_EQ(terms.size(), 3u);
  // Collected as a set because the order of the terminations is not part of what is checked.
  std::set<std::string> names;
  for (const auto& t : terms) names.insert(t.Text("ike"));
  EXPECT_EQ(names, (std::set<std::string>{"taledge", "older", "third"}));
  EXPECT_EQ(terms[0].Text("timeout"), "-1");
  EXPECT_EQ(terms[0].Text("loglevel"), "3");
  EXPECT_EQ(logs.With("Failed to terminate IKE[").size(), 3u);
  // One line for each of the two calls: neither the empty list nor the refusals cut the stop
  // short.
  EXPECT_EQ(logs.With("Exiting: StopRegisterSessionWithIKE").size(), 2u);
}

// Follows one registration along the clock: former SAs are terminated, one second passes, the
// initiation goes out, and 40 s after the start the registration timer ends it.
TEST_F(UeController, StartRegistration) {
  testing::FakeDaemon d;
  d.SetSas({"stale"});
  config_->IkeServer = "203.0.113.10";
  LogCapture logs;
  // The start blocks in its pause until the clock is advanced, which this thread does, so it
  // cannot be called directly here.
  std::thread start([&] { srv_->StartRegisterSessionWithIKE(); });
  // Older SAs go first, then one second on the clock before the initiation.
  ASSERT_TRUE(logs.WaitFor("Exiting: StopRegisterSessionWithIKE"));
  EXPECT_EQ(d.Requests("terminate").size(), 1u);
  EXPECT_EQ(sess_->GetState(), REGISTERING);
  ASSERT_TRUE(clock_->WaitForPending(2));  // the registration timer and the pause
  // Stepping 999 ms and then 1 ms pins the pause to exactly one second, with both waits still
  // pending just before its end.
  clock_->Advance(base::Millisecond * 999);
  EXPECT_EQ(clock_->Pending(), 2u) << "the pause ended early";
  EXPECT_TRUE(d.Requests("initiate").empty());
  clock_->Advance(base::Millisecond);
  // The registration timer was already running during the pause, so this second counts toward its
  // 40 s and is subtracted further down.
  base::Duration moved = base::Second;
  start.join();
  auto init = d.Requests("initiate");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].Text("ike"), "taledge");
  EXPECT_EQ(init[0].Text("child"), "taledge");
  EXPECT_EQ(init[0].Text("loglevel"), "3");
  EXPECT_EQ(init[0].Text("timeout"), "-1");
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), RegistrationTimer);
  EXPECT_EQ(UESessTesting::RegStartTime(*sess_), 1767225600000);
  // The start was given no mark, so the session's connect time is the same as the registration's
  // start time.
  EXPECT_EQ(UESessTesting::SessConnectStartTime(*sess_), UESessTesting::RegStartTime(*sess_));

  // A second start while registering sends nothing and keeps the timer.
  auto timer = UESessTesting::ueTimer(*sess_);
  // Counted without a command name, so a listing or a termination sent by the second start would
  // show as well as an initiation.
  std::size_t before = d.Requests().size();
  srv_->StartRegisterSessionWithIKE();
  EXPECT_EQ(d.Requests().size(), before);
  EXPECT_EQ(UESessTesting::ueTimer(*sess_), timer);

  // The registration timer's expiry reaches failure handling.
  // Before any EAP-5G start that is 416, and the registration ends.
  clock_->Advance(base::Second * 40 - moved - base::Millisecond);
  // The pause's 1 s and the 38.999 s just added make 39.999 s, so nothing may have expired yet;
  // the next millisecond completes the 40 s.
  EXPECT_EQ(NextEvent(std::chrono::milliseconds(20)), nullptr);
  clock_->Advance(base::Millisecond);
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->EventName, "SessionConnectFailed");
  EXPECT_EQ(ev->Code, UeEventCodeEap5GStartNotReceived);
  EXPECT_TRUE(
      logs.WaitFor("UE_LOG: doFailure: UEState[REGISTERING]..ERROR: Timer Expired..TimerType[RegistrationTimer]"));
  // The event can arrive before the failure handling has finished, so the state and the
  // terminations are polled for rather than read once.
  EXPECT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
  // The first termination came from the start's own stop of older SAs, the second comes from the
  // failure handling.
  EXPECT_TRUE(Eventually([&] { return d.Requests("terminate").size() == 2; }));
}

// The second before the initiation begins with the start, or with the mark a
// caller gives (a connect's command): the caller's preparation, the access
// report and the ending of former SAs take their time inside it, not before it.
TEST_F(UeController, WorkBeforeTheInitiationRunsInsideItsSecond) {
  // The rest is one second less the mark's age and the report's time, never below zero: 400 ms and
  // 300 ms leave 300 ms, while a report of 1500 ms leaves nothing and the initiation follows
  // without a pause.
  struct Case {
    const char* name;
    std::optional<base::Duration> marked;  // the caller's mark, this long before the start
    base::Duration work;                   // clock time the access report takes
    base::Duration rest;                   // the pause left after it
  } cases[] = {
      {"no time", std::nullopt, base::Duration::zero(), base::Second},
      {"300 ms", std::nullopt, base::Millisecond * 300, base::Millisecond * 700},
      {"longer than the second", std::nullopt, base::Millisecond * 1500, base::Duration::zero()},
      {"marked at the start", base::Duration::zero(), base::Duration::zero(), base::Second},
      {"marked 400 ms before, report 300 ms", base::Millisecond * 400, base::Millisecond * 300,
       base::Millisecond * 300},
      {"marked longer ago than the second", base::Millisecond * 1200, base::Duration::zero(), base::Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeDaemon d;
    // A start needs an idle session, and the case before left its own registering. Cleaning that
    // one up also ends its registration timer, so the two pending waits counted below belong to
    // this start alone.
    sess_->Cleanup();
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    // The access report is made only when the configured server equals the smart server address.
    // Without this match the hook would not run and its clock time would be missing.
    common::SmartServerAddr.Set("smart.corvanta.cloud");
    config_->IkeServer = "smart.corvanta.cloud";
    LogUserAccessHook.Set([&]() -> base::Status {
      // Runs inside the start, after its second has begun, so the advance makes the report appear
      // to take this long.
      clock_->Advance(c.work);
      return base::Ok();
    });
    LogCapture logs;
    std::optional<base::TimePoint> mark;
    if (c.marked) {
      // Taken before the clock moves, so the mark is exactly c.marked old when the start gets it.
      mark = base::Now();
      clock_->Advance(*c.marked);
    }
    std::thread start([&] { srv_->StartRegisterSessionWithIKE(mark); });
    ASSERT_TRUE(logs.WaitFor("Exiting: StopRegisterSessionWithIKE"));
    // With no rest there is no pause to wait for; the join below then returns without a further
    // advance, which shows that the initiation went out directly.
    if (c.rest > base::Duration::zero()) {
      ASSERT_TRUE(clock_->WaitForPending(2));  // the registration timer and the pause
      clock_->Advance(c.rest - base::Millisecond);
      EXPECT_EQ(clock_->Pending(), 2u) << "the pause ended early";
      EXPECT_TRUE(d.Requests("initiate").empty());
      clock_->Advance(base::Millisecond);
    }
    start.join();
    EXPECT_EQ(d.Requests("initiate").size(), 1u);
    // The hook refers to this iteration's variables, so it must be gone before they are.
    LogUserAccessHook.Set(nullptr);
    common::SmartServerAddr.Set("");
  }
}

// A failed access report ends the registration before any initiation. The wrapped error, not its
// text, picks the outcome: one that wraps ErrSupiNotSet gives type 11 and a logout event, while
// the same words in a plain error give type 10 and a failed registration. For a server other than
// the smart one no report is made, so its error never matters.
TEST_F(UeController, UserAccessGate) {
  struct Case {
    const char* name;
    std::string smart, server;
    base::Error reportError;  // none: the report succeeds
    bool reported;
    int failureType;  // 0: none; the IKE exchange goes on
  } cases[] = {
      {"no SUPI toward the public edge", "smart.corvanta.cloud", "smart.corvanta.cloud",
       base::Error::Wrap("LogEventUpdate:SUPI is not set. User might not be verified yet ", common::ErrSupiNotSet),
       true, 11},
      {"no-SUPI text made elsewhere", "smart.corvanta.cloud", "smart.corvanta.cloud",
       base::Error::New("LogEventUpdate:SUPI is not set. User might not be verified yet "), true, 10},
      {"other report failure", "smart.corvanta.cloud", "smart.corvanta.cloud", base::Error::New("post failed"), true,
       10},
      {"report sent", "smart.corvanta.cloud", "smart.corvanta.cloud", {}, true, 0},
      {"another server", "smart.corvanta.cloud", "203.0.113.10", base::Error::New("post failed"), false, 0},
      {"unset names match nothing", "", "", base::Error::New("post failed"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeDaemon d;
    sess_->Cleanup();
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    Pending().Clear();
    common::SmartServerAddr.Set(c.smart);
    config_->IkeServer = c.server;
    int reports = 0;
    LogUserAccessHook.Set([&]() -> base::Status {
      ++reports;
      if (!c.reportError) return base::Ok();
      return base::Fail(c.reportError);
    });
    LogCapture logs;
    std::thread start([&] { srv_->StartRegisterSessionWithIKE(); });
    std::shared_ptr<UeEvent> ev;
    if (c.failureType == 0) {
      int steps = 0;  // at most 10 s of clock time
      // The polled condition moves the clock itself, because the start is waiting in its pause.
      // The cap keeps the total below the 40 s registration timer, so polling cannot time the
      // registration out and log a failure of its own.
      EXPECT_TRUE(Eventually([&] {
        if (steps++ < 100) clock_->Advance(base::Millisecond * 100);
        return !d.Requests("initiate").empty();
      }));
    } else {
      // No clock steps are needed here: the report fails before the pause, so the event arrives
      // while the clock stands still.
      ev = NextEvent();
    }
    start.join();
    EXPECT_EQ(reports, c.reported ? 1 : 0);
    auto fails = logs.With("UE_LOG: doFailure: UEState[REGISTERING]..ERROR: Failed to log user access report.");
    if (c.failureType) {
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_NE(fails[0].find(fmt::format("Failed to log user access report. ERROR: {} ", c.reportError)),
                std::string::npos);
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(ev->Code, c.failureType == 11 ? UeEventCodeLogout : UeEventCodeRegistrationFailed);
      EXPECT_EQ(ev->UserMsg, "User Registration Init Failed");
      EXPECT_EQ(ev->DevMsg, c.failureType == 11 ? "User Registration Rejected" : "User Registration Init Failed");
      // Only the failure handling's own listing and terminations.
      EXPECT_TRUE(d.Requests("initiate").empty());
      EXPECT_EQ(sess_->GetState(), IDLE);
    } else {
      EXPECT_TRUE(fails.empty());
      EXPECT_EQ(d.Requests("initiate").size(), 1u);
    }
    LogUserAccessHook.Set(nullptr);
    common::SmartServerAddr.Set("");
  }
}

// The configured server follows the daemon's answer: it changes once the connection is loaded and
// stays as it was when the load is refused. A CA certificate that cannot be loaded does not stop
// the connection from being loaded.
TEST_F(UeController, LoadIPSecConfig) {
  testing::FakeDaemon d;
  LogCapture logs;
  common::IkeSubCACertWindows.Set("");  // no CA file: its loading fails and is passed over
  config_->IkeServer = "before";
  srv_->LoadIPSecConfig("203.0.113.10", "nai-u@r", "edge.id", {"10.0.0.1"});
  EXPECT_EQ(config_->IkeServer, "203.0.113.10");
  EXPECT_EQ(logs.With("Windows root ca LoadIkeCert ERROR : =").size(), 1u);
  auto loads = d.Requests("load-conn");
  ASSERT_EQ(loads.size(), 1u);
  const vici::Value* conn = loads[0].Get("taledge");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Section(),
            vici::MarshalConnection(GetIkeConfig("203.0.113.10", "nai-u@r", "edge.id", {}).at("taledge")));

  d.Refuse("load-conn");
  srv_->LoadIPSecConfig("198.51.100.1", "nai-u@r", "edge.id");
  EXPECT_EQ(config_->IkeServer, "203.0.113.10");
  EXPECT_EQ(logs.With("LoadIkeConnections ERROR: ").size(), 1u);
}

// The sink's calls pass their events to the session's queue and return success, and the session
// handles them in the order they were made. Success therefore does not mean that an event was
// handled, as the dropped ones at the end show.
TEST_F(UeController, EventSink) {
  LogCapture logs;
  sess_->changeUeState(REGISTERING);
  ASSERT_TRUE(srv_->HandleIkeUpDownEvent({"taledge", "DOWN", 7, "edge"}));
  ASSERT_TRUE(srv_->HandleChildUpDownEvent({"taledge", "taledge", "UP", "INSTALLED", 9, 7}));
  ASSERT_TRUE(srv_->HandleIkeRekeyEvent({}));
  ASSERT_TRUE(srv_->HandleChildRekeyEvent({}));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(UESessTesting::MsgType(*sess_), 12u);
  auto handled = logs.With("messageReciever: msg Received On Channel:");
  // Further messages may follow on the same queue, so the count is a lower bound and only the
  // first four are tied to the calls above.
  ASSERT_GE(handled.size(), 4u);
  EXPECT_NE(handled[0].find("eventType:ike-updown"), std::string::npos);
  EXPECT_NE(handled[1].find("eventType:child-updown"), std::string::npos);
  EXPECT_NE(handled[2].find("eventType:ike-rekey"), std::string::npos);
  EXPECT_NE(handled[3].find("eventType:child-rekey"), std::string::npos);

  // With a closed queue, or no session, the events are dropped.
  sess_->Cleanup();
  ASSERT_TRUE(srv_->HandleIkeUpDownEvent({"taledge", "DOWN", 7, "edge"}));
  srv_->SetDefUeSess(nullptr);
  ASSERT_TRUE(srv_->HandleChildUpDownEvent({"taledge", "taledge", "DOWN", "DELETED", 9, 7}));
  // The count has not moved, so neither of the last two events was received although both calls
  // reported success.
  EXPECT_EQ(logs.With("messageReciever: msg Received On Channel:").size(), handled.size());
}

// ViciErrorEvent marks a health check as running. The check given here never lowers it, so the
// second event, served after the pause, finds it up, logs that a check is running and starts none.
TEST_F(UeController, ErrorEventsStartOneHealthCheck) {
  LogCapture logs;
  std::atomic<int> checks{0};
  config_->IpSecStatus = [&] { ++checks; };
  std::thread first([&] { srv_->HandleErrorEvent(vici::EventIkeUpDown, base::Error::New("connection reset")); });
  ASSERT_TRUE(clock_->WaitForPending(1));  // the 5 s pause: later events wait for it
  {
    // The configuration's other readers (the session, the core) are not held
    // up by the pause.
    std::unique_lock l(config_->lock, std::try_to_lock);
    // The attempt to lock returns at once, so a lock held through the pause fails this expectation
    // instead of hanging the test.
    EXPECT_TRUE(l.owns_lock());
  }
  std::thread second([&] { srv_->HandleErrorEvent(vici::EventChildUpDown, base::Error::New("connection reset")); });
  ASSERT_TRUE(Eventually([&] { return checks.load() == 1; }));
  clock_->Advance(base::Second * 5);
  first.join();
  second.join();
  // The second event is served once the pause is over.
  ASSERT_TRUE(Eventually([&] { return !srv_->ErrorEventsPausing(); }));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_TRUE(config_->ViciErrorEvent.load());
  EXPECT_EQ(logs.With("Routine is already checking error").size(), 1u);
  EXPECT_EQ(logs.With("HandleErrorEvent[child-updown]: ERROR: connection reset").size(), 1u);
}

// The pause after a started health check holds the later error events, not
// their callers; an event served after it starts a check of its own when the
// one before ended meanwhile, and the events after it wait for its pause.
TEST_F(UeController, ErrorEventsWaitForThePauseNotTheirCallers) {
  LogCapture logs;
  std::atomic<int> checks{0};
  config_->IpSecStatus = [&] { ++checks; };
  // Waits already on the clock are counted out, so one more than this is the pause of the error
  // events.
  const std::size_t n = clock_->Pending();
  srv_->HandleErrorEvent(vici::EventIkeUpDown, base::Error::New("first"));
  ASSERT_TRUE(clock_->WaitForPending(n + 1));
  srv_->HandleErrorEvent(vici::EventChildUpDown, base::Error::New("second"));
  srv_->HandleErrorEvent(vici::EventIkeRekey, base::Error::New("third"));
  EXPECT_TRUE(srv_->ErrorEventsPausing());
  ASSERT_TRUE(Eventually([&] { return checks.load() == 1; }));
  // The check ended: the flag is down again.
  config_->ViciErrorEvent = false;
  // At 4.999 s the second event is still held. The last millisecond releases it, and since the
  // flag is down it starts check two, whose own 5 s then hold back the third.
  clock_->Advance(base::Second * 5 - base::Millisecond);
  EXPECT_FALSE(logs.Contains("ERROR: second"));
  clock_->Advance(base::Millisecond);
  ASSERT_TRUE(logs.WaitFor("HandleErrorEvent[child-updown]: ERROR: second"));
  ASSERT_TRUE(Eventually([&] { return checks.load() == 2; }));
  ASSERT_TRUE(clock_->WaitForPending(n + 1));  // the second check's pause
  EXPECT_TRUE(srv_->ErrorEventsPausing());
  EXPECT_FALSE(logs.Contains("ERROR: third"));
  // Nobody lowered the flag after the second check, so the third event is served but starts
  // neither a check nor a pause: two checks in all and one refusal.
  clock_->Advance(base::Second * 5);
  ASSERT_TRUE(logs.WaitFor("HandleErrorEvent[ike-rekey]: ERROR: third"));
  ASSERT_TRUE(Eventually([&] { return !srv_->ErrorEventsPausing(); }));
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(logs.With("Routine will check ipsec status event").size(), 2u);
  EXPECT_EQ(logs.With("Routine is already checking error").size(), 1u);
  // Without a pause running, an event is served at once.
  srv_->HandleErrorEvent(vici::EventChildRekey, base::Error::New("fourth"));
  // Looked up without waiting, because an event that meets no pause is served before the call
  // returns.
  EXPECT_TRUE(logs.Contains("HandleErrorEvent[child-rekey]: ERROR: fourth"));
  EXPECT_EQ(logs.With("Routine is already checking error").size(), 2u);
}

// The variables are removed first so that the defaults are tested whatever environment the test
// was started in.
TEST(UeConfigEnv, DefaultsAndValues) {
  for (const char* v : {"DISABLE_NULL_INTEG_PROT", "DISABLE_NULL_CIPHER", "DISABLE_INTEG_PROT", "DISABLE_CIPHER",
                        "SUCI_ID", "PDUEST_WAIT_TIMER", "DEREG_WAIT_TIMER", "PREDEF_KEY", "UESIM_PORT",
                        "UESIM_SVCVICI_PORT", "EAP5G_SERVER_IP", "EAP5G_SERVER_PORT"}) {
    unsetenv(v);
  }
  auto c = NewUEConfigFromEnv();
  EXPECT_TRUE(c->NullIntegProtDisabled);
  EXPECT_TRUE(c->NullCipherDisabled);
  EXPECT_FALSE(c->IntegProtDisabled);
  EXPECT_FALSE(c->CipherDisabled);
  EXPECT_EQ(c->SuciID, 1200);
  EXPECT_EQ(c->PduEstWaitTimer, 1);
  EXPECT_EQ(c->DeregWaitTimer, 1);
  EXPECT_EQ(c->RegTimerVal, 40);
  EXPECT_EQ(c->PduEstTimerVal, 40);
  EXPECT_EQ(c->PduRelTimerVal, 6);
  EXPECT_EQ(c->DeregTimerVal, 5);
  EXPECT_FALSE(c->PreDefKeySet);
  EXPECT_TRUE(c->EnableSecondaryDNS);
  EXPECT_EQ(UeSimPort(), "6001");
  EXPECT_EQ(UeSimSvcViciPort(), "6011");
  EXPECT_EQ(PluginEndpoint(), "127.0.0.1:6000");

  // Both spellings are covered: "false" turns a default of true off, and "1" turns a default of
  // false on.
  setenv("DISABLE_NULL_CIPHER", "false", 1);
  setenv("DISABLE_CIPHER", "1", 1);
  setenv("PDUEST_WAIT_TIMER", "3", 1);
  setenv("PREDEF_KEY", "true", 1);
  setenv("UESIM_PORT", "16001", 1);
  setenv("EAP5G_SERVER_PORT", "16000", 1);
  c = NewUEConfigFromEnv();
  EXPECT_FALSE(c->NullCipherDisabled);
  EXPECT_TRUE(c->CipherDisabled);
  EXPECT_EQ(c->PduEstWaitTimer, 3);
  EXPECT_FALSE(c->PreDefKeySet);  // never from the environment
  // The same call gave 6001 above, so the port follows the environment and is not fixed by its
  // first use.
  EXPECT_EQ(UeSimPort(), "16001");
  EXPECT_EQ(PluginEndpoint(), "127.0.0.1:16000");
  // setenv changes the whole process, so the values are removed again for tests that run after
  // this one.
  for (const char* v : {"DISABLE_NULL_CIPHER", "DISABLE_CIPHER", "PDUEST_WAIT_TIMER", "PREDEF_KEY", "UESIM_PORT",
                        "EAP5G_SERVER_PORT"}) {
    unsetenv(v);
  }
}

}  // namespace
}  // namespace app
