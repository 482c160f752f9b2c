// The UE event receiver driven by one table: events (name, code, how many),
// the always-connected flag, the counters, and the outcome: the retries
// started (wait, attempt), resets, log-outs, the record's "connected", the
// counter. Every event reaches the event port as the writer's exact bytes;
// a code other than 200 removes the edge host routes with the hard flag and
// posts "Event <name>" to the fake cloud's "/diag/event".
#include "talue/service/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/utils/crash.h"
#include "talue/common/events.h"
#include "talue/common/reconnect.h"
#include "talue/service/bringup.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "talue/service/sessionctl.h"
#include "talue/service/status.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testdir.h"
#include "tools/testpeers/testpeers.h"
#include "ueapp/app/config.h"
#include "ueapp/app/server.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/records.h"
#include "ueapp/common/state.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The UI's event port, named to the service through its environment.
struct Port {
  testpeers::UdpCatcher udp;
  Port() { ::setenv("CORVANTA_EVENT_PORT", std::to_string(udp.port()).c_str(), 1); }
  ~Port() { ::unsetenv("CORVANTA_EVENT_PORT"); }
  std::string Next() { return udp.Next(); }
};

// The service's log lines of a case, one a line, for a failure's message.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

struct Recorded {
  std::mutex mu;
  std::vector<std::pair<uint32_t, int64_t>> retries;
  int resets = 0, ikeext = 0;
  std::vector<bool> logouts;
  std::vector<std::pair<std::string, bool>> routes;
};

struct Ev {
  std::string name;
  uint32_t code;
  int times = 1;
  std::string data = "{}";
};

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testpeers::TestDir("receiver_");
    fs::create_directories(dir);
    pki = fakecloud::TestPki::Make(dir.string());
    cloud = std::make_unique<fakecloud::FakeCloud>(pki);
    cloud->Handle("POST", "/diag/event", [](const fakecloud::Request& r) {
      return fakecloud::Reply{200, r.body, "application/json"};
    });
    cloud->Start();
    common::TalClServer.Set(cloud->HostUrl(""));
    common::TalClClientCACertPath.Set(pki.ca_file);
    common::UserInfo who;
    who.Supi = "imsi-001010000000001";
    common::Info.Set(who);
    common::userInfoFunc.Set([who] { return who; });
    clock = std::make_shared<base::ManualClock>();
    static std::vector<std::shared_ptr<base::ManualClock>> keep;
    keep.push_back(clock);
    base::SetClock(clock);
    cfg = talue::GetUserConfig();
    cfg->SetConfFile((dir / "talclient.conf").string());
    cfg->With([](auto& c) {
      c = tcommon::UserInitConfig{};
      c.DefaultServer = "edge-7.example";
    });
    common::userConfig.Set(cfg);
    talue::currState = std::make_shared<talue::ServiceState>();
    talue::isReconnect = false;
    talue::retryCounter = 0;
    tcommon::IsReconnectRunning = false;

    talue::Root h;
    h.go = [](std::function<void()> f) { f(); };  // every task at once, in order
    h.startIKEEXTSvc = [this] {
      std::lock_guard l(rec.mu);
      ++rec.ikeext;
    };
    h.resetService = [this]() -> base::Status {
      std::lock_guard l(rec.mu);
      ++rec.resets;
      return base::Ok();
    };
    h.logout = [this](bool certs) {
      std::lock_guard l(rec.mu);
      rec.logouts.push_back(certs);
    };
    h.removeTERoutes = [this](const std::string& s, bool hard) {
      std::lock_guard l(rec.mu);
      rec.routes.emplace_back(s, hard);
    };
    h.tryWaitAndReconnect = [this](tcommon::ConnectFunc, std::atomic<bool>*, bool, uint32_t wait, int64_t n) {
      std::lock_guard l(rec.mu);
      rec.retries.emplace_back(wait, n);
      tcommon::IsReconnectRunning = false;  // this stand-in's work ends at once
    };
    // A session's clean-up asks the IP-echo services for the public address:
    // none here, so no name is looked up outside this machine (and no
    // resolver's delay holds a disconnect back).
    common::IpEchoServices.Set({});
    talue::InstallRoot(h);
    ue = std::make_shared<app::UEConfig>();
    receiver = std::thread([u = ue] { talue::UeEventReceiver(u); });
  }
  void TearDown() override {
    ue->UeEvtRecv->Close();
    receiver.join();
    JoinTasks();
    talue::InstallRoot(talue::Root::Program());
    talue::CloseCheckInternetStatus();
    common::userConfig.Set(nullptr);
    common::userInfoFunc.Set(nullptr);
    common::Info.Set({});
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    cloud.reset();
    base::SetClock(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Sends the events and then a marker; when the marker reaches the event
  // port, every reaction before it has ended.
  std::vector<std::string> Send(const std::vector<Ev>& evs) {
    std::vector<std::string> seen;
    auto one = [&](const std::string& name, uint32_t code, const std::string& data) {
      auto e = std::make_shared<app::UeEvent>();
      e->EventName = name;
      e->UserMsg = "user's \"msg\"";
      e->DevMsg = "dev";
      e->Code = code;
      e->Data = data;
      EXPECT_TRUE(ue->UeEvtRecv->Send(e));
      seen.push_back(port.Next());
    };
    for (const auto& e : evs)
      for (int i = 0; i < e.times; ++i) one(e.name, e.code, e.data);
    one("Marker", 200, "{}");
    seen.pop_back();
    return seen;
  }

  // Runs each task as a task of its own, as the service does, but keeps it so
  // that tear-down waits for it: a report to the cloud must not outlive the
  // fake cloud, nor the test's process.
  std::function<void(std::function<void()>)> RealTasks() {
    return [this](std::function<void()> f) {
      std::lock_guard l(tasksMu);
      tasks.emplace_back([f = std::move(f)] { utils::Guarded(true, f); });
    };
  }
  void JoinTasks() {
    for (;;) {  // a task may start another
      std::vector<std::thread> now;
      {
        std::lock_guard l(tasksMu);
        now.swap(tasks);
      }
      if (now.empty()) return;
      for (auto& t : now) t.join();
    }
  }

  fs::path dir;
  fakecloud::TestPki pki;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<tcommon::UserConfig> cfg;
  std::shared_ptr<app::UEConfig> ue;
  std::thread receiver;
  Recorded rec;
  Port port;
  std::mutex tasksMu;
  std::vector<std::thread> tasks;
};

using Retries = std::vector<std::pair<uint32_t, int64_t>>;

TEST_F(Receiver, ReactionTable) {
  struct Row {
    std::string what;
    std::vector<Ev> events;
    bool always = false;
    int64_t counter = 0;
    bool reconnect = false;         // isReconnect before
    bool reconnectRunning = false;  // IsReconnectRunning before
    Retries retries;
    int resets = 0;
    int logouts = 0;
    std::optional<bool> connected;
    std::optional<int64_t> counterAfter;
    bool userDisconnected = false;  // the user's Disconnect came before the events
  };
  const Row rows[] = {
      {"connected after a reconnect", {{"SessionConnected", 200}}, false, 3, true, false, {}, 0, 0, true, 0},
      {"connected after a user's connect", {{"SessionConnected", 200}}, false, 3, false, false, {}, 0, 0, true, 3},
      {"disconnected", {{"SessionDisconnected", 200}}, false, 0, false, false, {}, 0, 0, false, 0},
      {"another success", {{"GeoLatencyTestSuccess", 200}}, false, 2, false, false, {}, 0, 0, std::nullopt, 2},
      {"released", {{"DataSessionReleased", 300}}, false, 2, false, false, {{10, 2}}, 0, 0, true, 2},
      {"released while a reconnect runs",
       {{"DataSessionReleased", 300}},
       false,
       2,
       false,
       true,
       {},
       0,
       0,
       std::nullopt,
       2},
      {"401 off",
       {{"SessionConnectFailed", 401, 6}},
       false,
       0,
       false,
       false,
       {{15, 1}, {30, 2}, {45, 3}, {60, 4}, {75, 5}},
       1,
       0,
       true,
       0},
      {"401 on",
       {{"SessionConnectFailed", 401, 6}},
       true,
       0,
       false,
       false,
       {{10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}},
       1,
       0,
       true,
       0},
      {"401 while a reconnect runs",
       {{"SessionConnectFailed", 401, 3}},
       false,
       1,
       false,
       true,
       {},
       0,
       0,
       std::nullopt,
       1},
      {"402 off",
       {{"SessionConnectFailed", 402, 4}},
       false,
       0,
       false,
       false,
       {{10, 1}, {10, 2}, {10, 3}},
       1,
       0,
       true,
       4},
      {"402 on", {{"SessionConnectFailed", 402, 4}}, true, 0, false, false, {{10, 1}, {10, 2}, {10, 3}}, 1, 0, true, 3},
      {"415 off",
       {{"SessionConnectFailed", 415, 5}},
       false,
       0,
       false,
       false,
       {{10, 1}, {10, 2}, {10, 3}, {10, 4}},
       1,
       0,
       true,
       5},
      {"415 on",
       {{"SessionConnectFailed", 415, 6}},
       true,
       0,
       false,
       false,
       {{10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}},
       1,
       0,
       true,
       5},
      {"416 off", {{"SessionConnectFailed", 416, 3}}, false, 0, false, false, {{10, 1}, {10, 2}}, 1, 0, true, 2},
      {"416 on", {{"SessionConnectFailed", 416, 4}}, true, 0, false, false, {{10, 1}, {10, 2}, {10, 3}}, 1, 0, true, 3},
      {"417 off", {{"SessionConnectFailed", 417, 3}}, false, 0, false, false, {{10, 1}, {10, 2}}, 1, 0, true, 3},
      {"417 on", {{"SessionConnectFailed", 417, 4}}, true, 0, false, false, {{10, 1}, {10, 2}, {10, 3}}, 1, 0, true, 3},
      {"403", {{"SessionConnectFailed", 403}}, false, 4, false, false, {{10, 4}}, 0, 0, true, 4},
      {"404", {{"DataSessionReleasedFailed", 404}}, false, 0, false, false, {}, 0, 0, false, 0},
      {"405", {{"SessionDisconnectFailed", 405}}, false, 0, false, false, {}, 0, 0, false, 0},
      {"414", {{"DataSessionReleased", 414}}, false, 0, false, false, {}, 0, 1, std::nullopt, 0},
      {"408", {{"GeoLatencyTestFailed", 408}}, false, 1, false, false, {}, 0, 0, std::nullopt, 1},
      {"413", {{"SessionConnectFailed", 413}}, false, 1, false, false, {}, 0, 0, std::nullopt, 1},
      // After the user's Disconnect no failure starts a retry or a reset.
      {"401 off after disconnect", {{"SessionConnectFailed", 401, 6}}, false, 0, false, false, {}, 0, 0, false, 0, true},
      {"401 on after disconnect", {{"SessionConnectFailed", 401, 6}}, true, 0, false, false, {}, 0, 0, false, 0, true},
      {"416 at the limit after disconnect",
       {{"SessionConnectFailed", 416}},
       false,
       2,
       false,
       false,
       {},
       0,
       0,
       false,
       0,
       true},
      {"403 after disconnect", {{"SessionConnectFailed", 403}}, false, 2, false, false, {}, 0, 0, false, 2, true},
      {"released after disconnect", {{"DataSessionReleased", 300}}, false, 0, false, false, {}, 0, 0, false, 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    {
      std::lock_guard l(rec.mu);
      rec.retries.clear();
      rec.resets = rec.ikeext = 0;
      rec.logouts.clear();
      rec.routes.clear();
    }
    cfg->With([&](auto& c) {
      c.AlwaysConnected = r.always;
      c.Connected = r.connected ? !*r.connected : false;
      c.EnableAutoLogUpload = true;
      c.UserDisconnected = r.userDisconnected;
    });
    talue::retryCounter = r.counter;
    talue::isReconnect = r.reconnect;
    tcommon::IsReconnectRunning = r.reconnectRunning;
    std::size_t posted = cloud->Requests("/diag/event").size();
    talue::isBusy = true;
    auto seen = Send(r.events);
    EXPECT_FALSE(talue::isBusy.load());
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.retries, r.retries);
    EXPECT_EQ(rec.resets, r.resets);
    EXPECT_EQ(static_cast<int>(rec.logouts.size()), r.logouts);
    for (bool certs : rec.logouts) EXPECT_TRUE(certs);
    if (r.connected) {
      EXPECT_EQ(cfg->With([](auto& c) { return c.Connected; }), *r.connected);
    }
    if (r.counterAfter) {
      EXPECT_EQ(talue::retryCounter.load(), *r.counterAfter);
    }
    // The exact bytes of the writer, and the routes and reports of failures.
    std::size_t failures = 0;
    std::size_t i = 0;
    for (const auto& e : r.events) {
      for (int k = 0; k < e.times; ++k, ++i) {
        ASSERT_LT(i, seen.size());
        EXPECT_EQ(seen[i], tcommon::EventMessage(tcommon::EventObject(e.name, "user's \"msg\"", "dev", e.code)));
        if (e.code != 200) ++failures;
      }
    }
    std::size_t hard = 0;
    for (auto& [server, isHard] : rec.routes) {
      EXPECT_EQ(server, "edge-7.example");
      if (isHard) ++hard;
    }
    bool disconnected = r.events[0].name == "SessionDisconnected";
    EXPECT_EQ(hard, failures + (disconnected ? 1 : 0));
    bool dump = r.what == "402 off" || r.what == "415 off" || r.what == "417 off";
    ASSERT_TRUE(cloud->WaitForRequests("/diag/event", posted + failures + (dump ? 1 : 0)));
    auto reqs = cloud->Requests("/diag/event");
    for (std::size_t k = posted; k < reqs.size(); ++k) {
      auto ev = common::Decode<common::ClientEvent>(reqs[k].body);
      ASSERT_TRUE(ev);
      if (ev->Reason == "Reconnect failing reached maxRetry") {
        EXPECT_EQ(ev->AddlInfo["details"], r.what == "402 off" ? "Reconnect attempt failed in all 5 retry"
                                                               : "Reconnect attempt failed in all Maximum retry");
        continue;
      }
      EXPECT_EQ(ev->Reason, "Event " + r.events[0].name);
      EXPECT_EQ(ev->TaledgeName, "edge-7.example");
      EXPECT_EQ(ev->AddlInfo["event"]["DevMsg"], "EAP-5G-START not received");  // no session
      EXPECT_EQ(ev->AddlInfo["event"]["Data"], "{}");
    }
  }
}

TEST_F(Receiver, DataThatIsNotAnObjectIsSentAsEmptyObject) {
  auto seen = Send({{"GeoLatencyTestSuccess", 200, 1, "not json"},
                    {"GeoLatencyTestSuccess", 200, 1, "[1,2]"},
                    {"GeoLatencyTestSuccess", 200, 1, R"({"rows":[1],"who":"it's"})"}});
  ASSERT_EQ(seen.size(), 3u);
  auto empty = tcommon::EventMessage(tcommon::EventObject("GeoLatencyTestSuccess", "user's \"msg\"", "dev", 200));
  EXPECT_EQ(seen[0], empty);
  EXPECT_EQ(seen[1], empty);
  auto j = base::Json::parse(seen[2]);
  EXPECT_EQ(j["args"]["event"]["Data"]["who"], "it's");
  EXPECT_EQ(j["args"]["event"]["UserMsg"], "user's \"msg\"");
}

TEST_F(Receiver, WhileADelayedReconnectWaitsFurtherFailuresStartNone) {
  // The real worker behind a counter, tasks as real tasks.
  std::atomic<int> started{0};
  auto h = *talue::CurrentRoot();
  h.go = RealTasks();
  h.tryWaitAndReconnect = [&](tcommon::ConnectFunc c, std::atomic<bool>* f, bool v6, uint32_t wait, int64_t n) {
    ++started;
    tcommon::TryWaitAndReconnect(std::move(c), f, v6, wait, n);
  };
  talue::InstallRoot(h);
  auto srv = app::NewUDPServer(ue, "0", "0");
  auto sess = app::NewUESess(srv.get(), "", std::make_shared<app::UEProfile>());
  app::UESessTesting::state(*sess) = app::REGISTERING;
  srv->SetDefUeSess(sess);
  cfg->With([](auto& c) { c.AlwaysConnected = true; });

  Send({{"SessionConnectFailed", 401}});
  ASSERT_TRUE(clock->WaitForPending(1));  // the worker waits its 10 s
  ASSERT_TRUE(tcommon::IsReconnectRunning.load());
  std::vector<std::thread> ts;
  ts.emplace_back([&] { Send({{"SessionConnectFailed", 401, 3}, {"SessionConnectFailed", 416, 2}}); });
  for (int i = 0; i < 4; ++i) ts.emplace_back([] { talue::AlwaysConnectedEnable("AlwaysConnected"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(talue::retryCounter.load(), 1);
  // The wait ends; the session is up by then, so the worker returns.
  app::UESessTesting::state(*sess) = app::PDU_ESTABLISHED;
  clock->Advance(base::Second * 10);
  EXPECT_TRUE(base::Eventually([] { return !tcommon::IsReconnectRunning.load(); }));
  EXPECT_EQ(started.load(), 1);
  srv->SetDefUeSess(nullptr);
  sess->Cleanup();
  app::server.Set(nullptr);
}

TEST_F(Receiver, ASecondFailureReadBeforeTheWorkerRunsStartsNone) {
  // Tasks start late: the receiver reads the next failure before the worker
  // runs. The tasks are held until both failures (and the marker after them)
  // have been read, then run.
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::function<void()>> held;
  auto h = *talue::CurrentRoot();
  const auto at_once = h.go;
  h.go = [&](std::function<void()> f) {
    std::lock_guard l(mu);
    held.push_back(std::move(f));
  };
  h.tryWaitAndReconnect = [&](tcommon::ConnectFunc, std::atomic<bool>*, bool, uint32_t, int64_t) { ++started; };
  talue::InstallRoot(h);
  Send({{"SessionConnectFailed", 401}, {"SessionConnectFailed", 402}});
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard l(mu);
    tasks.swap(held);
  }
  EXPECT_EQ(started.load(), 0);
  for (auto& f : tasks) f();
  h.go = at_once;  // the hook refers to this test's locals
  talue::InstallRoot(h);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(talue::retryCounter.load(), 1);
  tcommon::IsReconnectRunning = false;
}

TEST_F(Receiver, DisconnectDuringTheRetryCycleEndsItInSessionDisconnected) {
  // A connect fails; the user's Disconnect comes within a second, while the
  // first retry waits (session idle) or while an attempt registers. The real
  // worker runs as a real task; the connect only counts.
  struct Case {
    std::string what;
    app::UEState state;
  };
  const Case cases[] = {{"wait between attempts", app::IDLE}, {"attempt registering", app::REGISTERING}};
  auto logs = std::make_shared<logger::MemoryOutput>();
  auto oldOut = logger::SetOutput(logs);
  talue::SetCommandToken("t");
  auto srv = app::NewUDPServer(ue, "0", "0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> connects{0}, workers{0};
    auto h = *talue::CurrentRoot();
    h.go = RealTasks();
    h.disconnect = talue::Root::Program().disconnect;  // the user's Disconnect is the real one
    h.connect = [&]() -> base::Result<std::string> {
      ++connects;
      return std::string("Register Sent");
    };
    h.tryWaitAndReconnect = [&](tcommon::ConnectFunc f, std::atomic<bool>* r, bool v6, uint32_t wait, int64_t n) {
      ++workers;
      tcommon::TryWaitAndReconnect(std::move(f), r, v6, wait, n);
    };
    talue::InstallRoot(h);
    cfg->With([](auto& k) {
      k.AlwaysConnected = false;
      k.UserDisconnected = false;
      k.Connected = true;
    });
    talue::retryCounter = 0;
    auto sess = app::NewUESess(srv.get(), "", std::make_shared<app::UEProfile>());
    srv->SetDefUeSess(sess);
    logs->Clear();
    {
      std::lock_guard l(rec.mu);
      rec.routes.clear();
      rec.resets = 0;
    }

    Send({{"SessionConnectFailed", 401}});
    ASSERT_TRUE(clock->WaitForPending(1));  // the first retry waits its 15 s
    EXPECT_EQ(workers.load(), 1);
    app::UESessTesting::state(*sess) = c.state;
    clock->Advance(base::Millisecond * 900);
    auto answer = base::Json::parse(talue::handleMessage(R"({"action":"Disconnect","token":"t"})"));
    EXPECT_EQ(answer["status"], "OK") << answer.dump();
    EXPECT_EQ(port.Next(), tcommon::EventMessage(tcommon::EventObject(
                               "SessionDisconnected", "connection released", "connect attempt cancelled by the user", 200)))
        << Joined(logs->Lines());  // where the event stopped
    EXPECT_TRUE(sess->IsStateIdle());
    // A late failure of the cancelled attempt starts nothing either.
    Send({{"SessionConnectFailed", 416}});
    // A minute on the clock: the waiting worker ends without an attempt.
    for (int i = 0; i < 60; ++i) clock->Advance(base::Second);
    EXPECT_TRUE(base::Eventually([] { return !tcommon::IsReconnectRunning.load(); }));
    EXPECT_EQ(connects.load(), 0);
    EXPECT_EQ(workers.load(), 1);
    EXPECT_FALSE(cfg->With([](auto& k) { return k.Connected; }));
    std::size_t why = 0;
    for (const auto& l : logs->Lines())
      if (l.find("TryWaitAndReconnect: the user has disconnected, no further connect attempt") != std::string::npos) ++why;
    EXPECT_EQ(why, 1u);
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.resets, 0);
    EXPECT_FALSE(rec.routes.empty());  // the edge host routes went with the disconnect
    srv->SetDefUeSess(nullptr);
    sess->Cleanup();
  }
  talue::SetCommandToken("");
  app::server.Set(nullptr);
  logger::SetOutput(oldOut);
}

}  // namespace
