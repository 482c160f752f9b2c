// The UE application bring-up in-process: the UE configuration from the
// environment, the order of the steps with recording hooks, the reconnect
// check after the 1-s wait on the manual clock, the watchdog's reconnect
// hook and the user block.
#include "talue/service/bringup.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "talue/common/connectivity.h"
#include "talue/common/hooks.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "talue/service/status.h"
#include "ueapp/app/server.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"
#include "ueapp/common/testtimers.h"

using namespace std::chrono_literals;

namespace {

// Gives the outcome back instead of asserting, so a test can release what it holds before it
// reports a timeout.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  return base::Eventually(std::move(f), limit, 5ms);
}

// Records the steps in the order they happen.
struct Steps {
  // Guards seen, since the hooks record from several tasks at once.
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(const std::string& s) {
    std::lock_guard l(mu);
    seen.push_back(s);
  }
  // Returns a copy, so a test can search the list without holding up the hooks.
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return seen;
  }
  void Clear() {
    std::lock_guard l(mu);
    seen.clear();
  }
  // Matches the whole text of a step: "config" does not find "config(empty)".
  bool Has(const std::string& s) {
    auto v = Get();
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

// The arguments the connectOnCrash hook was given. The flag pointer is kept only as the result of
// comparing it with the address of talue::isReconnect.
struct OnCrashCall {
  bool alwaysOn = false, connected = false, ipv6 = false;
  bool flagIsIsReconnect = false;
};

// Gives each test a manual clock, a blank record and a root whose hooks record their calls instead
// of touching the system. Much of what the bring-up uses is process-wide, so SetUp resets it and
// TearDown puts the program's root and the default clock back.
class BringUp : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::vector<std::shared_ptr<base::ManualClock>> keep;  // late tasks may read the clock
    clock = std::make_shared<base::ManualClock>();
    keep.push_back(clock);
    base::SetClock(clock);
    // A session's clean-up asks the IP-echo services for the public address:
    // none here, so no name is looked up outside this machine (and no
    // resolver's delay holds a disconnect back).
    common::IpEchoServices.Set({});
    // Values inherited from the shell would change the expected configuration, so they are
    // removed. The two ports are then set to 0, which has the system pick a free one and keeps
    // runs from clashing.
    for (const char* v : {"DISABLE_INTEG_PROT", "DISABLE_CIPHER", "DISABLE_NULL_INTEG_PROT", "DISABLE_NULL_CIPHER",
                          "PDUEST_WAIT_TIMER", "DEREG_WAIT_TIMER", "UESIM_PORT", "UESIM_SVCVICI_PORT"})
      ::unsetenv(v);
    ::setenv("UESIM_PORT", "0", 1);
    ::setenv("UESIM_SVCVICI_PORT", "0", 1);
    talue::currState = std::make_shared<talue::ServiceState>();
    cfg = talue::GetUserConfig();
    // The record is the one the bring-up itself gets from GetUserConfig, so its content is blanked
    // in place and not swapped for a new object.
    cfg->With([](auto& c) { c = tcommon::UserInitConfig{}; });
    common::userConfig.Set(cfg);
    talue::isReconnect = false;
    talue::retryCounter = 0;
    tcommon::IsReconnectRunning = false;

    talue::Root h;
    // The steps reference is for short use in the body; keep is what holds the object alive for a
    // task that ends late. The other recording hooks do the same.
    h.ueEventReceiver = [&steps = *stepsOwner, keep = stepsOwner, got = gotOwner](std::shared_ptr<app::UEConfig> ue) {
      steps.Add("receiver");
      std::lock_guard l(got->mu);
      got->receiverConfig = ue;
    };
    h.externalIP = [&steps = *stepsOwner, keep = stepsOwner] {
      steps.Add("externalIP");
      return std::string("203.0.113.9");
    };
    h.startIPSec = [&steps = *stepsOwner, keep = stepsOwner] { steps.Add("startIPSec"); };
    // Tells a call with four empty arguments apart from any other, so the order check also proves
    // what was passed.
    h.config = [&steps = *stepsOwner, keep = stepsOwner](std::string a, std::string b, std::string c, std::string d) {
      steps.Add(a.empty() && b.empty() && c.empty() && d.empty() ? "config(empty)" : "config");
      return base::Ok();
    };
    // Fails on purpose: the steps expected after it show that the bring-up goes on past this
    // error.
    h.deleteDefaultDataAdaptorRoute = [&steps = *stepsOwner, keep = stepsOwner]() -> base::Status {
      steps.Add("deleteRoute");
      return std::unexpected(base::Errorf("no data adapter"));
    };
    h.registerWindowsCallbacks = [&steps = *stepsOwner, keep = stepsOwner] { steps.Add("windowsCallbacks"); };
    h.registerRouteEventCallbacks = [&steps = *stepsOwner, keep = stepsOwner] { steps.Add("routeCallbacks"); };
    h.syncClientRules = [&steps = *stepsOwner, keep = stepsOwner] { steps.Add("syncClientRules"); };
    h.periodicFetchRemoteConfig = [&steps = *stepsOwner, keep = stepsOwner] { steps.Add("remoteConfig"); };
    h.monitorCharonSvcStatus = [&steps = *stepsOwner, keep = stepsOwner] { steps.Add("monitor"); };
    h.charonInRuningState = [] { return true; };
    h.sessionProbe = talue::ProbeSession;
    // Only handed on to the two reconnect hooks below, which do not call it, so no "connect" step
    // is expected in the lists.
    h.connect = [&steps = *stepsOwner, keep = stepsOwner]() -> base::Result<std::string> {
      steps.Add("connect");
      return std::string("ok");
    };
    h.connectOnCrash = [&steps = *stepsOwner, keep = stepsOwner, got = gotOwner](
                           tcommon::ConnectFunc, std::atomic<bool>* flag, bool a, bool c, bool v6) {
      steps.Add("connectOnCrash");
      std::lock_guard l(got->mu);
      got->onCrash = OnCrashCall{a, c, v6, flag == &talue::isReconnect};
    };
    // The wait and the attempt number become part of the step's text, so comparing the list checks
    // them too.
    h.tryWaitAndReconnect = [&steps = *stepsOwner, keep = stepsOwner](tcommon::ConnectFunc, std::atomic<bool>*, bool,
                                                                      uint32_t wait, int64_t n) {
      steps.Add("tryWaitAndReconnect(" + std::to_string(wait) + "," + std::to_string(n) + ")");
    };
    talue::InstallRoot(h);
  }
  void TearDown() override {
    // Covers a test that stopped early on a failed assertion and left its controller running.
    if (auto srv = app::server.Get()) {
      srv->StopUDPServers();
      app::server.Set(nullptr);
    }
    talue::InstallRoot(talue::Root::Program());
    tcommon::IsReconnectRunning = false;
    common::tryReconnect.Set(nullptr);
    base::SetClock(nullptr);
  }
  // Runs InitUeApp in a task and moves the clock past its 1-s wait.
  void RunInitUeApp() {
    std::atomic<bool> done{false};
    // InitUeApp sleeps on the manual clock, which moves only when told to, so it needs a thread of
    // its own while this one advances the time.
    std::thread t([&] {
      talue::InitUeApp();
      done = true;
    });
    // The clock may move only once the sleep is pending. Advanced earlier, it would start the
    // sleep at the later time and the join would never return.
    ASSERT_TRUE(clock->WaitForPending(1));
    clock->Advance(base::Second);
    t.join();
    ASSERT_TRUE(done);
  }

  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<tcommon::UserConfig> cfg;
  // Shared with the hooks: a step the bring-up runs as a detached task can
  // record itself after the test has ended.
  std::shared_ptr<Steps> stepsOwner = std::make_shared<Steps>();
  // Must stay below stepsOwner: members are initialised in the order of declaration, and this
  // reference is taken from the object stepsOwner points to. The references into gotOwner depend
  // on the same order.
  Steps& steps = *stepsOwner;
  // What the receiver and the crash reconnect were handed, shared with them
  // for the same reason (the receiver is a detached task of the bring-up).
  struct Got {
    std::mutex mu;
    std::shared_ptr<app::UEConfig> receiverConfig;
    std::optional<OnCrashCall> onCrash;
  };
  std::shared_ptr<Got> gotOwner = std::make_shared<Got>();
  std::mutex& mu = gotOwner->mu;
  std::shared_ptr<app::UEConfig>& receiverConfig = gotOwner->receiverConfig;
  std::optional<OnCrashCall>& onCrash = gotOwner->onCrash;
};

// Runs UeAppMain once per case in the same process, so each round ends by removing its controller,
// the received configuration and its variables.
TEST_F(BringUp, EnvironmentGivesTheUeConfiguration) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    // Expected values of the negated NullCipherDisabled, NullIntegProtDisabled, CipherDisabled and
    // IntegProtDisabled, in that order. With DISABLE_NULL_CIPHER at "0" ea0 is true, while "yes"
    // is not taken as a boolean and leaves it false, as with no variable at all.
    bool ea0, ia0, ea2, ia2;
    // Expected PduEstWaitTimer: "3" is taken as given, while "-2" falls back to the default of 1.
    int64_t pduWait;
  };
  // Offered means "not disabled".
  const Case cases[] = {
      {{}, false, false, true, true, 1},
      {{{"DISABLE_NULL_CIPHER", "0"}}, true, false, true, true, 1},
      {{{"DISABLE_NULL_CIPHER", "yes"}}, false, false, true, true, 1},
      {{{"DISABLE_NULL_INTEG_PROT", "false"}, {"DISABLE_CIPHER", "1"}}, false, true, false, true, 1},
      {{{"DISABLE_INTEG_PROT", "T"}, {"PDUEST_WAIT_TIMER", "3"}}, false, false, true, false, 3},
      {{{"PDUEST_WAIT_TIMER", "-2"}}, false, false, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env.size()) + (c.env.empty() ? "" : c.env[0].first));
    for (auto& [k, v] : c.env) ::setenv(k, v, 1);
    talue::UeAppMain();
    std::shared_ptr<app::UEConfig> ue;
    // The receiver runs as a detached task, so its configuration may arrive after UeAppMain has
    // returned.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      ue = receiverConfig;
      return ue != nullptr;
    }));
    auto srv = app::server.Get();
    ASSERT_TRUE(srv);
    EXPECT_EQ(srv->UeConfig, ue);  // the receiver reads the controller's queue
    EXPECT_EQ(!ue->NullCipherDisabled, c.ea0);
    EXPECT_EQ(!ue->NullIntegProtDisabled, c.ia0);
    EXPECT_EQ(!ue->CipherDisabled, c.ea2);
    EXPECT_EQ(!ue->IntegProtDisabled, c.ia2);
    EXPECT_EQ(ue->PduEstWaitTimer, c.pduWait);
    EXPECT_EQ(ue->DeregWaitTimer, 1);
    EXPECT_EQ(ue->RegTimerVal, 40);
    EXPECT_EQ(ue->PduEstTimerVal, 40);
    EXPECT_EQ(ue->DeregTimerVal, 5);
    EXPECT_EQ(ue->PduRelTimerVal, 6);
    EXPECT_TRUE(ue->EnableSecondaryDNS);
    EXPECT_TRUE(ue->EnableAutoLogUpload);
    EXPECT_FALSE(ue->PreDefKeySet);
    EXPECT_TRUE(cfg->With([](auto& k) { return k.EnableAutoLogUpload; }));
    // UeAppMain only starts the tasks that open the endpoints, so each gets up to three seconds to
    // listen.
    EXPECT_TRUE(srv->WaitListening("eap5G", 3000ms));
    EXPECT_TRUE(srv->WaitListening("vici", 3000ms));
    EXPECT_TRUE(srv->SpeedLatTestConfig);
    EXPECT_EQ(cfg->GetSpeedLatTestConfig(), srv->SpeedLatTestConfig);
    {
      std::lock_guard lk(talue::gsLock);
      EXPECT_TRUE(talue::currState->InitComplete);
    }
    // Stopped and taken out of app::server, so the next case cannot pick up this controller by
    // mistake.
    srv->StopUDPServers();
    app::server.Set(nullptr);
    {
      // Otherwise the wait of the next case would be met at once by the configuration of this one.
      std::lock_guard l(mu);
      receiverConfig.reset();
    }
    for (auto& [k, v] : c.env) ::unsetenv(k);
  }
  // The endpoints' defaults.
  ::unsetenv("UESIM_PORT");
  ::unsetenv("UESIM_SVCVICI_PORT");
  EXPECT_EQ(app::UeSimPort(), "6001");
  EXPECT_EQ(app::UeSimSvcViciPort(), "6011");
}

TEST_F(BringUp, StepsInOrderThenTheReconnectCheck) {
  struct Case {
    std::string user;
    bool userDisconnected, storedConnected, alwaysConnected;
    // Whether connectOnCrash must run, which depends only on a stored user. It is also the
    // expected value of isReconnect.
    bool wantTask;
    // Expected Connected in the record afterwards. With no user it stays as stored; for "ann" it
    // turns from true to false after a disconnect by hand, and from false to true without one.
    bool wantConnected;
  };
  const Case cases[] = {
      {"", false, true, false, false, true},  // no user: nothing, "connected" as stored
      {"", false, false, false, false, false},
      {"ann", true, true, true, true, false},  // user disconnected by hand
      {"ann", false, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + (c.userDisconnected ? " user_disconnected" : ""));
    steps.Clear();
    onCrash.reset();
    cfg->With([&](auto& k) {
      k.UserName = c.user;
      k.UserDisconnected = c.userDisconnected;
      k.Connected = c.storedConnected;
      k.AlwaysConnected = c.alwaysConnected;
      k.IPv6 = true;
    });
    // The case before may have left it true, which would hide a case that must not set it.
    talue::isReconnect = false;
    RunInitUeApp();
    if (c.wantTask) {
      ASSERT_TRUE(Eventually([&] { return steps.Has("connectOnCrash"); }));
    }
    // Every started task has recorded itself (the event receiver's too, a task of its own).
    ASSERT_TRUE(Eventually([&] {
      return steps.Has("monitor") && steps.Has("remoteConfig") && steps.Has("startIPSec") && steps.Has("receiver") &&
             steps.Has("syncClientRules");
    }));
    // Taken after the waits above, so steps recorded by detached tasks are in the list.
    auto seen = steps.Get();
    // Gives the index of a step, or seen.size() when it is missing, so a comparison below fails if
    // its left-hand step never ran.
    auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
    // Checks only that the receiver ran; as a task of its own it has no fixed place among the
    // other steps.
    EXPECT_LT(pos("receiver"), static_cast<long>(seen.size()));
    // From here the order can be checked exactly, because these steps run one after another in the
    // thread of InitUeApp.
    EXPECT_LT(pos("externalIP"), pos("config(empty)"));
    EXPECT_LT(pos("config(empty)"), pos("deleteRoute"));
    EXPECT_LT(pos("deleteRoute"), pos("windowsCallbacks"));
    EXPECT_LT(pos("windowsCallbacks"), pos("routeCallbacks"));
    EXPECT_EQ(common::PublicIp.Get(), "203.0.113.9");
    EXPECT_EQ(common::CurrentPublicIp.Get(), "203.0.113.9");
    EXPECT_TRUE(tcommon::GetClientResetFunc());
    EXPECT_TRUE(tcommon::GetIPSecStatusFunc());
    EXPECT_TRUE(common::tryReconnect.Get());
    EXPECT_EQ(cfg->With([](auto& k) { return k.Connected; }), c.wantConnected);
    EXPECT_EQ(steps.Has("connectOnCrash"), c.wantTask);
    EXPECT_EQ(talue::isReconnect.load(), c.wantTask);
    if (c.wantTask) {
      std::lock_guard l(mu);
      ASSERT_TRUE(onCrash);
      EXPECT_EQ(onCrash->alwaysOn, c.alwaysConnected);
      EXPECT_EQ(onCrash->connected, c.wantConnected);
      EXPECT_TRUE(onCrash->ipv6);
      EXPECT_TRUE(onCrash->flagIsIsReconnect);
    }
    if (auto srv = app::server.Get()) srv->StopUDPServers();
    app::server.Set(nullptr);
  }
}

TEST_F(BringUp, AlwaysConnectedHookStartsOneReconnect) {
  // UeAppMain alone is enough here: it has no wait on the clock, and the receiver is the only step
  // it records.
  talue::UeAppMain();
  auto srv = app::server.Get();
  ASSERT_TRUE(srv);
  // Established: only logged.
  auto sess = app::NewUESess(srv.get(), "", std::make_shared<app::UEProfile>());
  // Sets the state directly, so no real registration or tunnel is needed.
  app::UESessTesting::state(*sess) = app::PDU_ESTABLISHED;
  srv->SetDefUeSess(sess);
  talue::AlwaysConnectedEnable("AlwaysConnected");
  // The wish to reconnect is noted even while connected, but no attempt is counted and the claim
  // on IsReconnectRunning is given back.
  EXPECT_TRUE(talue::isReconnect.load());
  EXPECT_EQ(talue::retryCounter.load(), 0);
  EXPECT_FALSE(tcommon::IsReconnectRunning.load());
  // Idle: two calls (at once) start one delayed reconnect of 10 s. The tasks
  // they start run in the caller from here, so when both calls have returned
  // every reconnect they started has been recorded.
  ASSERT_TRUE(Eventually([&] { return steps.Has("receiver"); }));
  // A copy of the installed root, so the recording hooks stay the same and only the way tasks are
  // started changes.
  auto inline_tasks = *talue::CurrentRoot();
  inline_tasks.go = [](std::function<void()> body) { body(); };
  talue::InstallRoot(inline_tasks);
  app::UESessTesting::state(*sess) = app::IDLE;
  // Whichever thread exchanges the flag first sees false and goes on; the other sees true and
  // returns. The recording hook does not clear the flag, so this holds even if the calls do not
  // overlap.
  std::thread a([] { talue::AlwaysConnectedEnable("AlwaysConnected"); });
  std::thread b([] { talue::AlwaysConnectedEnable("AlwaysConnected"); });
  a.join();
  b.join();
  EXPECT_EQ(steps.Get(), (std::vector<std::string>{"receiver", "tryWaitAndReconnect(10,1)"}));
  // The call that was turned away did not count as an attempt.
  EXPECT_EQ(talue::retryCounter.load(), 1);
  srv->SetDefUeSess(nullptr);
  sess->Cleanup();
}

// The status reads the current session without waiting for the session's
// strand: session work that holds the strand (an event handed to the
// receiver) never holds up the receiver's state refresh.
TEST_F(BringUp, StatusReadsTheSessionWhileSessionWorkRuns) {
  talue::UeAppMain();
  auto srv = app::server.Get();
  ASSERT_TRUE(srv);
  auto sess = app::NewUESess(srv.get(), "", std::make_shared<app::UEProfile>());
  app::UESessTesting::state(*sess) = app::PDU_ESTABLISHED;
  // ProbeSession takes the address from here and not from the session, so it has to be set
  // separately.
  app::VPNParameters.SMFUEIPAddress.Set("10.45.3.77");
  srv->SetDefUeSess(sess);
  // Session work that runs until the reader is through.
  std::promise<void> release;
  // A shared future, so the posted work holds its own copy and waits on it for as long as it
  // needs.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  ASSERT_TRUE(sess->PostWork([&running, released] {
    running.set_value();
    released.wait();
  }));
  // The reader may start only when the work is known to hold the strand; otherwise it could finish
  // first and the test would prove nothing.
  running.get_future().wait();
  std::atomic<bool> done{false};
  std::string status, ip;
  // On a thread of its own, so a reader that blocks shows up as a timeout and does not stop the
  // test thread.
  std::thread reader([&] {
    status = talue::getConnStatusOfSession();
    ip = talue::getUeIp();
    done = true;
  });
  // Only stored at this point. The work has to be released before the join, or a blocked reader
  // would hang the test instead of failing it.
  const bool answered = Eventually([&] { return done.load(); });
  release.set_value();
  reader.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(status, "SessionConnected");
  EXPECT_EQ(ip, "10.45.3.77");
  // These parameters are process-wide, so the address is cleared for the tests that follow.
  app::VPNParameters.SMFUEIPAddress.Set("");
  srv->SetDefUeSess(nullptr);
  sess->Cleanup();
}

// Fills the old block with a place, a session and an address first, so the empty fields at the end
// show that the block was replaced whole and not updated in part.
TEST_F(BringUp, UserBlockRenewedWithoutLocation) {
  common::UserInfo old;
  old.UserCity = "Berlin";
  old.UserLatitude = "52.5";
  old.SessionId = "s";
  old.UserIp = "198.51.100.1";
  common::Info.Set(old);
  cfg->With([](auto& k) {
    k.Supi = "imsi-001010000000001";
    k.UserName = "ann@corvanta.cloud";
  });
  talue::UpdateUserInfo();
  auto info = common::Info.Get();
  EXPECT_EQ(info.Supi, "imsi-001010000000001");
  EXPECT_EQ(info.UserId, "ann@corvanta.cloud");
  EXPECT_EQ(info.ClientOS, "Windows Desktop");
  EXPECT_EQ(info.ClientVersion, common::Version.Get());
  EXPECT_FALSE(info.Timestamp.empty());
  EXPECT_EQ(info.UserCity, "");
  EXPECT_EQ(info.UserLatitude, "");
  EXPECT_EQ(info.SessionId, "");
  EXPECT_EQ(info.UserIp, "");
}

}  // namespace
