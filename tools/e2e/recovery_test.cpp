// Recovery: whatever ends a session (a user's Disconnect during a failing
// connect or its retries, a stop of the service, a killed service), the
// machine is left as a service that never failed leaves it, and the user can
// connect again. Each world plays several rows in a row, since a world's
// start costs most of a row's time.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tools/e2e/harness.h"
#include "tools/e2e/machine.h"
#include "tools/charon/charon_peer.h"
#include "tools/edgeworld/netns.h"
#include "tools/testpeers/require.h"

namespace e2e {
namespace {

constexpr double kScale = 5;
constexpr auto kLong = std::chrono::milliseconds(150000);

std::size_t Registrations(Harness& h) { return h.Sim().Record().Count("reg-request", edgesim::Dir::FromUe); }

std::string StatusOf(Harness& h) {
  auto s = h.Status();
  return s ? s->value("State", std::string("?")) : "no answer";
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl"); }
};

// A connect the network rejects (Registration Reject, cause 7: a retry
// follows after a wait), and the user's Disconnect within a second of the
// failure, or in the wait after the first retry failed too: SessionDisconnected
// comes, and no attempt follows for a minute of the service's clock.
TEST_F(Recovery, DisconnectDuringAFailingConnectOrItsRetriesEndsIt) {
  auto made = Harness::Start({.scenario = "register-eaptls reg-reject:7", .timeScale = kScale});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  const Machine before = Take(h);
  struct Row {
    const char* what;
    std::size_t failures;  // seen before the Disconnect
  };
  for (const Row& row : {Row{"within a second of the failure", 1}, Row{"in the wait after a failed retry", 2}}) {
    SCOPED_TRACE(row.what);
    const std::size_t mark = h.Ui().Mark();
    auto a = h.Ui().Send("Connect");
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_EQ(h.Ui().WaitCount("SessionConnectFailed", 401, row.failures, mark, kLong), row.failures)
        << h.Diagnostics();
    auto d = h.Ui().Send("Disconnect");
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, mark, 30s)) << h.Diagnostics();
    const std::size_t regs = Registrations(h);
    const std::size_t after = h.Ui().Mark();
    // A minute of the service's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(60000 / kScale)));
    EXPECT_EQ(Registrations(h), regs) << h.Diagnostics();
    EXPECT_FALSE(h.Ui().Seen("SessionConnectFailed", after)) << h.Ui().EventText(after);
    EXPECT_EQ(StatusOf(h), "SessionDisconnected");
    EXPECT_TRUE(Back(h, before));
    EXPECT_NE(h.Log().find("the user has disconnected, no further connect attempt"), std::string::npos);
    EXPECT_EQ(h.ReadConf().value_or(base::Json::object()).value("connected", true), false);
  }
}

// A stop of the service (SIGTERM, as a service manager sends it) while
// connected: the service tears the session down before it ends (routes,
// address, resolver, charon-svc); a start and a connect then work. Then the
// service killed while connected (kill -9, no teardown): the manager starts
// it again, it removes what the killed one left and connects; the machine
// equals the one of the first, never-failed connect, and a disconnect
// restores the machine.
TEST_F(Recovery, StopAndKillWhileConnectedLeaveTheUserAbleToConnect) {
  auto made = Harness::Start({.scenario = "register-eaptls", .timeScale = kScale});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  const Machine before = Take(h);
  const std::string listening = Listening(h);
  ASSERT_TRUE(h.ConnectAsUser()) << h.Diagnostics();
  const Machine connected = Take(h);
  ASSERT_NE(connected.routes, before.routes);

  // The stop.
  const int manager = h.ManagerPid();
  const int service = h.ServicePid();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return h.ManagerPid() == 0 && h.ServicePid() == 0; }, 30s)) << h.Diagnostics();
  (void)manager;
  EXPECT_EQ(h.CharonPid(), 0) << h.Diagnostics();
  EXPECT_TRUE(Back(h, before, 5s));
  EXPECT_NE(h.Log().find("Stop: done"), std::string::npos) << h.Diagnostics();

  // A start: the record says connected, so the service connects by itself.
  std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.StartTalueAgain()) << h.Diagnostics();
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, mark, kLong)) << h.Diagnostics();
  EXPECT_FALSE(h.Ui().Seen("SessionConnectFailed", mark)) << h.Ui().EventText(mark);
  EXPECT_TRUE(Back(h, connected, 5s));
  EXPECT_EQ(Listening(h), listening);

  // The kill: the next service process connects by itself.
  const int killed = h.ServicePid();
  ASSERT_GT(killed, 0);
  mark = h.Ui().Mark();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return h.ServicePid() > 0 && h.ServicePid() != killed; }, 60s)) << h.Diagnostics();
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, mark, kLong)) << h.Diagnostics();
  EXPECT_FALSE(h.Ui().Seen("SessionConnectFailed", mark)) << h.Ui().EventText(mark);
  EXPECT_TRUE(Back(h, connected, 5s));
  EXPECT_EQ(Listening(h), listening);

  // A disconnect restores the machine.
  mark = h.Ui().Mark();
  auto d = h.Ui().Send("Disconnect");
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, mark, kLong)) << h.Diagnostics();
  EXPECT_TRUE(Back(h, before));
}

// The service killed while connected, and its EAP-5G port taken by another
// process before the manager starts it again (as an orphan holding the
// killed service's sockets did): the new service tries the port again until
// it is free, then connects by itself; its listening sockets are those of
// the first service.
TEST_F(Recovery, APortStillHeldAtTheRestartIsBoundOnceFreeAndTheServiceConnects) {
  // The service's clock at real time: the new service's tries of the port
  // are a second apart, ten seconds at most.
  auto made = Harness::Start({.scenario = "register-eaptls", .timeScale = 1, .restartDelayMs = 2000});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  ASSERT_TRUE(h.ConnectAsUser()) << h.Diagnostics();
  const Machine connected = Take(h);
  const std::string listening = Listening(h);

  const int killed = h.ServicePid();
  ASSERT_GT(killed, 0);
  const std::size_t mark = h.Ui().Mark();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // The port is free once the killed process is gone; take it before the
  // manager's restart.
  auto fd = edgeworld::OpenSocketIn(h.UeNs(), AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(fd) << fd.error().Text();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(6001);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(Eventually([&] { return ::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0; }, 1500ms));
  ASSERT_TRUE(Eventually([&] { return h.ServicePid() > 0 && h.ServicePid() != killed; }, 60s)) << h.Diagnostics();
  const std::string held = "StartUDPServer[eap5G]: 127.0.0.1:6001 is in use by another process, trying again in 1s";
  ASSERT_TRUE(Eventually([&] { return h.Log().find(held + " (attempt 2)") != std::string::npos; }, 60s))
      << h.Diagnostics();
  ::close(*fd);
  EXPECT_TRUE(Eventually([&] { return h.Log().find("StartUDPServer[eap5G]: 127.0.0.1:6001 bound at attempt") !=
                                      std::string::npos; }))
      << h.Diagnostics();
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, mark, kLong)) << h.Diagnostics();
  EXPECT_EQ(h.Log().find("is still in use by another process after"), std::string::npos);
  EXPECT_TRUE(Back(h, connected));
  EXPECT_EQ(Listening(h), listening);
}

// The descriptors of the IKE daemon are its own: none of talue's sockets or
// files, none of the harness's; the service process keeps talue's name.
TEST_F(Recovery, TheIkeDaemonHoldsNothingOfTalueAndBothProcessesAreNamedTalue) {
  auto made = Harness::Start({.scenario = "register-eaptls", .timeScale = kScale});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  const int charon = h.CharonPid();
  ASSERT_GT(charon, 0);
  // Socket inodes of talue's processes.
  auto inodes = [](int pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec) out.insert(target.string());
    }
    return out;
  };
  const auto service = inodes(h.ServicePid());
  const auto manager = inodes(h.ManagerPid());
  for (const auto& t : inodes(charon)) {
    EXPECT_EQ(t.find(".pcap"), std::string::npos) << t << ": the simulator's capture";
    if (t == "/dev/null") continue;
    EXPECT_EQ(service.count(t), 0u) << t << " is also talue's";
    EXPECT_EQ(manager.count(t), 0u) << t << " is also talue's manager's";
  }
  auto p = platform::Run("ip", {"netns", "exec", h.UeNs(), "pgrep", "-x", "talue"});
  ASSERT_TRUE(p);
  std::set<std::string> pids;
  std::istringstream in(p->out);
  for (std::string l; std::getline(in, l);) pids.insert(l);
  EXPECT_TRUE(pids.count(std::to_string(h.ManagerPid()))) << p->out;
  EXPECT_TRUE(pids.count(std::to_string(h.ServicePid()))) << p->out;
}

// Twenty connects and disconnects in one run: after each disconnect the
// routes and addresses of the ue side are those from before the first
// connect.
TEST_F(Recovery, TwentyConnectsAndDisconnectsLeaveNothingBehind) {
  auto made = Harness::Start({.scenario = "register-eaptls", .timeScale = kScale});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  const Machine before = Take(h);
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(fmt::format("cycle {}", i));
    std::size_t mark = h.Ui().Mark();
    auto c = h.Ui().Send("Connect");
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, mark, kLong)) << h.Diagnostics();
    mark = h.Ui().Mark();
    auto d = h.Ui().Send("Disconnect");
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, mark, kLong)) << h.Diagnostics();
    // The resolver is back when the event comes; the edge host routes go
    // right after it.
    EXPECT_EQ(ReadWhole(h.ResolvConf()), before.resolv);
    ASSERT_TRUE(Back(h, before, 5s));
  }
}

}  // namespace
}  // namespace e2e
