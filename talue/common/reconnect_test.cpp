// The reconnect workers on the manual clock: the delayed reconnect and its
// fallback after too many attempts (the fake cloud's fetch stands in as a
// recording hook), the reconnect loop against a probe host that is
// blackholed in a network namespace and answers once the route is removed,
// a busy and an established session, a failing connect, and the decision
// after a service restart.
#include "talue/common/reconnect.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "common/utils/ping.h"
#include "platform/hostinfo/hostinfo.h"
#include "platform/process.h"
#include "talue/common/connectivity.h"
#include "talue/common/hooks.h"
#include "talue/common/userconfig.h"
#include "tools/testpeers/require.h"
#include "ueapp/app/server.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/common/state.h"

namespace {

using namespace std::chrono_literals;

using base::Eventually;

// Gives a test its own manual clock, captured log, user configuration and UDP server, and installs
// the process-wide values the workers read. Most tests run a worker on a thread of its own and
// follow one pattern: wait until the worker has a pending sleep on the clock, advance the clock,
// join, then look at the log lines, the retry counter and the hooks' counts.
class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a reference to every test's clock until the process ends, so a clock outlives its
    // fixture even if some background thread is still waiting on it.
    static std::vector<std::shared_ptr<base::ManualClock>> keep;
    clock = std::make_shared<base::ManualClock>();
    keep.push_back(clock);
    base::SetClock(clock);
    // A session's clean-up asks the IP-echo services for the public address:
    // none here, so no name is looked up outside this machine (and no
    // resolver's delay holds a disconnect back).
    common::IpEchoServices.Set({});
    logs = std::make_shared<logger::MemoryOutput>();
    oldOut = logger::SetOutput(logs);
    cfg = std::make_shared<tcommon::UserConfig>();
    common::userConfig.Set(cfg);
    common::SmartServerAddr.Set("smart.example");
    // Both values are process-wide and survive a test. A counter left at 3, for example, would
    // bring the busy session's reset after two waits instead of five.
    tcommon::retryCount = 0;
    tcommon::IsReconnectRunning = false;
    ue = std::make_shared<app::UEConfig>();
    srv = app::NewUDPServer(ue, "0", "0");
    // Shortens the gap between pings from the 1.0 that TearDown sets, so that a silent probe host
    // is found out quickly.
    utils::SetPingInterval(0.01);
  }
  // The order matters: the event queue is closed, then the session is detached from the server
  // before its clean-up, and both happen while the manual clock and the captured log are still
  // installed. The hooks are cleared because tests install lambdas that capture their own locals
  // by reference, and these are gone by now.
  void TearDown() override {
    ue->UeEvtRecv->Close();
    if (sess) {
      srv->SetDefUeSess(nullptr);
      sess->Cleanup();
    }
    app::server.Set(nullptr);
    tcommon::GetRemoteConfigHook.Set(nullptr);
    tcommon::SetClientResetFunc(nullptr);
    tcommon::SetIPSecStatusFunc(nullptr);
    tcommon::PublicProbeHost.Set(tcommon::kDefaultPublicProbeHost);
    common::SmartServerAddr.Set("");
    common::remoteConfig.Set({});
    common::userConfig.Set(nullptr);
    platform::hostinfo::SetUptimeSource(nullptr);
    utils::SetPingInterval(1.0);
    logger::SetOutput(oldOut);
    base::SetClock(nullptr);
  }
  // Counts the log lines that contain the text; a line holding it twice counts once. Tests that
  // need the lines of one step alone clear the log before that step.
  std::size_t Count(const std::string& has) {
    std::size_t n = 0;
    for (auto& l : logs->Lines())
      if (l.find(has) != std::string::npos) ++n;
    return n;
  }
  // Puts a session straight into the given state, without any registration, and makes it the
  // server's default session. It overwrites sess, and TearDown cleans up the current one alone, so
  // a test that calls this twice must detach and clean up the first session itself.
  void Session(app::UEState st) {
    sess = app::NewUESess(srv.get(), "", std::make_shared<app::UEProfile>());
    app::UESessTesting::state(*sess) = st;
    srv->SetDefUeSess(sess);
  }

  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<logger::MemoryOutput> logs;
  std::shared_ptr<logger::Output> oldOut;
  std::shared_ptr<tcommon::UserConfig> cfg;
  std::shared_ptr<app::UEConfig> ue;
  std::shared_ptr<app::UEUDPServer> srv;
  std::shared_ptr<app::UESess> sess;
};

// Runs the choice made after too many attempts. The return value true means give up; otherwise the
// server selected afterwards is the one for the next attempt.
TEST_F(Workers, FallbackTable) {
  auto server = [](std::string addr, std::string status) {
    common::TaleServer s;
    s.Addr = std::move(addr);
    s.Status = std::move(status);
    return s;
  };
  struct Case {
    std::string what, current, last;
    std::vector<common::TaleServer> servers;
    bool fetchFails;
    bool giveUp;
    std::string selected;
    int fetches;
  };
  // An ordinary server is swapped for the smart one without a fetch. On the smart server, having
  // no last server means giving up, also without a fetch. Otherwise the list is fetched once: a
  // last server listed as up, in any letter case, is selected; one listed with another status
  // means giving up; an unlisted one or a failed fetch leaves the smart server selected for
  // another try.
  const Case cases[] = {
      {"ordinary server", "edge-1.example", "edge-1.example", {}, false, false, "smart.example", 0},
      {"smart, no last server", "smart.example", "", {}, false, true, "smart.example", 0},
      {"smart, last listed Up",
       "smart.example",
       "edge-2.example",
       {server("edge-1.example", "down"), server("edge-2.example", "Up")},
       false,
       false,
       "edge-2.example",
       1},
      {"smart, last listed UP",
       "smart.example",
       "edge-2.example",
       {server("edge-2.example", "UP")},
       false,
       false,
       "edge-2.example",
       1},
      {"smart, last listed down",
       "smart.example",
       "edge-2.example",
       {server("edge-2.example", "maintenance")},
       false,
       true,
       "smart.example",
       1},
      {"smart, last not listed",
       "smart.example",
       "edge-2.example",
       {server("edge-3.example", "up")},
       false,
       false,
       "smart.example",
       1},
      {"smart, fetch fails",
       "smart.example",
       "edge-2.example",
       {server("edge-2.example", "up")},
       true,
       false,
       "smart.example",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg->With([&](auto& k) {
      k.DefaultServer = c.current;
      k.LastConnectedServer = c.last;
      k.UserName = "ann";
      k.Workspace = "acme";
    });
    int fetches = 0;
    tcommon::GetRemoteConfigHook.Set(
        [&](const std::string& v, const std::string& u, const std::string& w) -> base::Status {
          ++fetches;
          EXPECT_EQ(v, "v2");
          EXPECT_EQ(u, "ann");
          EXPECT_EQ(w, "acme");
          // Fails before the list is stored, so edge-2.example is not selected although this case
          // lists it as up.
          if (c.fetchFails) return std::unexpected(base::Errorf("503"));
          common::RemoteConfig rc;
          rc.Servers = c.servers;
          common::remoteConfig.Set(rc);
          return base::Ok();
        });
    // Empties the record left by the previous case, so that a server list can come from this
    // case's fetch alone.
    common::remoteConfig.Set({});
    EXPECT_EQ(tcommon::HandleMaxReconnectTries(), c.giveUp);
    EXPECT_EQ(cfg->GetTalvoServer(), c.selected);
    EXPECT_EQ(fetches, c.fetches);
  }
}

TEST_F(Workers, DelayedReconnectRunsTheFallbackOnlyAtTheLimit) {
  Session(app::PDU_ESTABLISHED);  // the reconnect itself returns at once
  cfg->With([](auto& k) { k.DefaultServer = "edge-1.example"; });
  // 4 is the last counter below the limit of 5 and must keep edge-1.example; 5 reaches the limit
  // and must switch to smart.example before the attempt.
  for (int64_t counter : {4, 5}) {
    SCOPED_TRACE(counter);
    logs->Clear();
    std::thread t([&] { tcommon::TryWaitAndReconnect(nullptr, nullptr, false, 10, counter); });
    ASSERT_TRUE(Eventually([] { return tcommon::IsReconnectRunning.load(); }));
    // The worker must be asleep before the clock moves. If the clock were advanced earlier, the 10
    // seconds would start from the later time and the join below would hang.
    ASSERT_TRUE(clock->WaitForPending(1));
    // Nine of the ten seconds pass without an attempt; the tenth, below, lets it run. This pins
    // the delay from both sides.
    clock->Advance(base::Second * 9);
    EXPECT_EQ(Count("TryReconnect attempt["), 0u);
    clock->Advance(base::Second);
    t.join();
    EXPECT_FALSE(tcommon::IsReconnectRunning.load());
    EXPECT_EQ(Count("TryReconnect attempt[" + std::to_string(counter) + "]"), 1u);
    EXPECT_EQ(Count("failed after MaxRetry[5]...Trying SmartLocation[smart.example]"), counter == 5 ? 1u : 0u);
    EXPECT_EQ(Count("VPN got PduEstablished.Stoping retry"), 1u);
  }
  EXPECT_EQ(cfg->GetTalvoServer(), "smart.example");
  // Giving up ends without a reconnect and clears the flag.
  cfg->With([](auto& k) { k.LastConnectedServer = ""; });
  logs->Clear();
  // The server is smart.example since the counter 5 above, and with no last server the fallback
  // gives up. The delay is 0, so the thread ends without the clock being moved.
  std::thread t([&] { tcommon::TryWaitAndReconnect(nullptr, nullptr, false, 0, 5); });
  t.join();
  EXPECT_FALSE(tcommon::IsReconnectRunning.load());
  EXPECT_EQ(Count("VPN got PduEstablished"), 0u);
}

// Covers the two states in which a session already exists: an established one ends the loop, a
// busy one makes it wait and count.
TEST_F(Workers, SessionStatesInTheReconnectLoop) {
  // Established: returns at once, the counter reset.
  Session(app::PDU_ESTABLISHED);
  tcommon::retryCount = 3;
  tcommon::TryReconnect(nullptr, nullptr, false);
  EXPECT_EQ(tcommon::retryCount.load(), 0);
  // The first session is detached and cleaned up here because the next Session call replaces the
  // pointer TearDown would use.
  srv->SetDefUeSess(nullptr);
  sess->Cleanup();

  // Busy: retries every 15 s, the reset hook at the fifth.
  Session(app::REGISTERING);
  std::atomic<int> resets{0};
  tcommon::SetClientResetFunc([&] { ++resets; });
  std::atomic<bool> done{false};
  std::thread t([&] {
    tcommon::TryReconnect(nullptr, nullptr, false);
    done = true;
  });
  // The counter is raised before each wait, so it reads 1 to 5 during the five waits. After the
  // fifth, at 75 s, it becomes 6, which is over the limit: the loop calls the reset hook once,
  // sets the counter back to 0 and returns.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(clock->WaitForPending(1)) << i;
    EXPECT_EQ(tcommon::retryCount.load(), i);
    clock->Advance(base::Second * 14);
    EXPECT_FALSE(done.load());
    clock->Advance(base::Second);
  }
  t.join();
  EXPECT_EQ(resets.load(), 1);
  EXPECT_EQ(tcommon::retryCount.load(), 0);
  EXPECT_EQ(Count("Retry Giving up after retryCount = [6] maxRetry. ResetAllSvc"), 1u);
}

TEST_F(Workers, ProbeHostGatesTheConnectAndAFailedConnectIsReported) {
  REQUIRE_PEER(::geteuid() == 0, "root (network namespaces)");
  const char* probe = "10.213.0.80";
  // unshare moves just the calling thread into the new network namespace, and the threads and
  // processes it then starts inherit it. Running all of this on a separate thread leaves the
  // test's main thread in the machine's normal network.
  std::thread world([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    // The loopback device must be up because traffic to a machine's own address passes through it,
    // and the probe address becomes such an address later. Until then the blackhole route discards
    // whatever is sent there.
    for (std::vector<std::string> a :
         std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                               {"link", "add", "p0", "type", "veth", "peer", "name", "p1"},
                                               {"link", "set", "p0", "up"},
                                               {"link", "set", "p1", "up"},
                                               {"route", "add", "blackhole", "10.213.0.80"}}) {
      auto r = platform::Run("ip", a);
      ASSERT_TRUE(r && r->exit_code == 0) << a[0] << " " << a[1];
    }
    tcommon::PublicProbeHost.Set(probe);
    std::atomic<int> connects{0};
    std::atomic<bool> flag{false};
    // Fails on purpose and counts its calls, so that the gate before the connect and the report
    // after it can be checked apart.
    tcommon::ConnectFunc connect = [&]() -> base::Result<std::string> {
      ++connects;
      return std::unexpected(base::Errorf("registration rejected"));
    };
    std::atomic<bool> done{false};
    std::thread t([&] {
      tcommon::TryReconnect(connect, &flag, false);
      done = true;
    });
    // No session: the probe host is silent, so a check every 10 s and no connect.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock->WaitForPending(1));
      EXPECT_EQ(connects.load(), 0);
      clock->Advance(base::Second * 10);
    }
    // At least one total loss per check: three checks ran, and a fourth may already have finished
    // by now.
    EXPECT_GE(Count("ping packetLoss[100]"), 3u);
    // The blackhole route goes and the address answers: the next check connects.
    ASSERT_TRUE(platform::Run("ip", {"route", "del", "blackhole", probe}));
    // As a local /32 address on p0 the probe host is answered by the machine itself, without a
    // second host at the other end of the link.
    ASSERT_TRUE(platform::Run("ip", {"addr", "add", std::string(probe) + "/32", "dev", "p0"}));
    auto limit = std::chrono::steady_clock::now() + 20s;
    // The limit is real time, since the manual clock stands still unless this loop moves it. The
    // clock is advanced when the worker sleeps; while a ping is running the loop just yields for a
    // millisecond.
    while (!done && std::chrono::steady_clock::now() < limit) {
      if (clock->Pending() > 0)
        clock->Advance(base::Second * 10);
      else
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    EXPECT_TRUE(flag.load());
    // The connect task's error reaches the event queue as "SessionConnectFailed" 403.
    auto ev = ue->UeEvtRecv->RecvFor(10s);
    // The user text is the connect function's own error, while the developer text and the code 403
    // do not come from it.
    ASSERT_TRUE(ev && *ev);
    EXPECT_EQ((*ev)->EventName, "SessionConnectFailed");
    EXPECT_EQ((*ev)->Code, 403u);
    EXPECT_EQ((*ev)->UserMsg, "registration rejected");
    EXPECT_EQ((*ev)->DevMsg, "User Registration Rejected");
    EXPECT_EQ((*ev)->Data, "{}");
    // The failed connect is reported and not repeated, and the counter ends at 0.
    EXPECT_EQ(connects.load(), 1);
    EXPECT_EQ(tcommon::retryCount.load(), 0);
  });
  world.join();
}

TEST_F(Workers, ConnectOnCrashTable) {
  Session(app::PDU_ESTABLISHED);  // a reconnect that runs returns at once
  struct Case {
    uint64_t uptime;
    bool always, connected, reconnect;
  };
  // With a short uptime both flags are needed; with a longer one either is enough, and with
  // neither flag nothing happens. The last two rows pin the border: at 40 s a single flag does not
  // reconnect, at 41 s it does.
  const Case cases[] = {
      {30, false, false, false}, {30, true, false, false}, {30, false, true, false}, {30, true, true, true},
      {60, false, false, false}, {60, true, false, true},  {60, false, true, true},  {60, true, true, true},
      {40, true, false, false},  {41, false, true, true},
  };
  std::atomic<int> checks{0};
  // Counts the status checks: a run that reconnects asks once, a run that declines does not ask.
  tcommon::SetIPSecStatusFunc([&] {
    ++checks;
    return true;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uptime << " always=" << c.always << " connected=" << c.connected);
    platform::hostinfo::SetUptimeSource([&] { return c.uptime; });
    logs->Clear();
    int before = checks.load();
    tcommon::ConnectOnCrash(nullptr, nullptr, c.always, c.connected, false);
    EXPECT_EQ(Count("ConnectOnCrash:Connecting client again"), c.reconnect ? 1u : 0u);
    EXPECT_EQ(checks.load() - before, c.reconnect ? 1 : 0);
    EXPECT_EQ(Count("System uptime = [" + std::to_string(c.uptime) + "] seconds"), 1u);
  }
}

TEST_F(Workers, AUserDisconnectEndsEveryWorkerBeforeItsNextAttempt) {
  // Set before the worker starts: each ends at once, no attempt, no wait,
  // and says why under its own name.
  platform::hostinfo::SetUptimeSource([] { return uint64_t{3600}; });
  std::atomic<int> connects{0};
  // Would succeed if called, so a worker that overlooks the disconnect shows up in the count.
  tcommon::ConnectFunc connect = [&]() -> base::Result<std::string> {
    ++connects;
    return std::string("Register Sent");
  };
  struct Case {
    std::string worker;
    std::function<void()> run;
  };
  // The arguments are chosen so that nothing else stops a worker: the counter 1 is below the
  // limit, and with an uptime of 3600 s and both flags set ConnectOnCrash would reconnect.
  const Case cases[] = {
      {"TryWaitAndReconnect", [&] { tcommon::TryWaitAndReconnect(connect, nullptr, false, 10, 1); }},
      {"TryReconnect", [&] { tcommon::TryReconnect(connect, nullptr, false); }},
      {"ConnectOnCrash", [&] { tcommon::ConnectOnCrash(connect, nullptr, true, true, false); }},
  };
  cfg->With([](auto& k) { k.UserDisconnected = true; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worker);
    logs->Clear();
    c.run();
    // No sleeper on the clock shows that the worker did not even begin its delay, and the missing
    // ping line below that it did not probe the host.
    EXPECT_EQ(clock->Pending(), 0u);
    EXPECT_EQ(Count(c.worker + ": the user has disconnected, no further connect attempt"), 1u);
    EXPECT_EQ(Count("ping cmd["), 0u);
  }
  EXPECT_EQ(connects.load(), 0);
  EXPECT_FALSE(tcommon::IsReconnectRunning.load());

  // Set during the 15-s wait of a busy session: the loop ends after the
  // wait, without the reset it would reach at the limit.
  cfg->With([](auto& k) { k.UserDisconnected = false; });
  Session(app::REGISTERING);
  std::atomic<int> resets{0};
  tcommon::SetClientResetFunc([&] { ++resets; });
  // Makes the coming wait the fifth, the last one before the reset. Without the disconnect the
  // next pass would call the reset hook.
  tcommon::retryCount = tcommon::MaxRetry - 1;
  logs->Clear();
  std::thread t([&] { tcommon::TryReconnect(connect, nullptr, false); });
  ASSERT_TRUE(clock->WaitForPending(1));
  cfg->With([](auto& k) { k.UserDisconnected = true; });
  clock->Advance(base::Second * 15);
  t.join();
  EXPECT_EQ(resets.load(), 0);
  EXPECT_EQ(connects.load(), 0);
  EXPECT_EQ(Count("TryReconnect: the user has disconnected, no further connect attempt"), 1u);
  EXPECT_EQ(Count("ResetAllSvc"), 0u);

  // A disconnect during the wait, then a connect of the user's own (which
  // clears the flag) before the wait ends: the waiting worker still starts
  // nothing.
  cfg->With([](auto& k) { k.UserDisconnected = false; });
  logs->Clear();
  std::thread w([&] { tcommon::TryWaitAndReconnect(connect, nullptr, false, 10, 1); });
  ASSERT_TRUE(clock->WaitForPending(1));
  // Here the flag was set to false beforehand and the disconnect is noted while the worker sleeps.
  // The worker must notice that one happened since its wait began, and not rely on a flag that a
  // later connect clears.
  tcommon::NoteUserDisconnect();
  clock->Advance(base::Second * 10);
  w.join();
  EXPECT_EQ(connects.load(), 0);
  EXPECT_EQ(Count("TryWaitAndReconnect: the user has disconnected, no further connect attempt"), 1u);
  // The worker stops before it hands over to TryReconnect, whose check would log under another
  // name.
  EXPECT_EQ(Count("TryReconnect attempt["), 0u);
}

}  // namespace
