/*
 * Checks how the connection's status is named, reported and paired with a server, and when the
 * connectivity watcher starts and stops. Each World binds a root whose probes answer from its own
 * session field, so a test steers the service by changing that field, calling setCurrState or a
 * status query, and moving the manual clock. Reports are read back from UDP ports that a Listener
 * names in the environment. The user configuration, remote configuration and server settings are
 * shared by the whole process, so tests set what they depend on and put several values back.
 */
#include "talue/service/status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "talue/common/connectivity.h"
#include "talue/service/bringup.h"
#include "talue/service/root.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "tools/testpeers/testpeers.h"
#include "ueapp/common/state.h"

namespace fs = std::filesystem;

namespace {

// A port of the UI or the tray, named to the service through `env`; Next()
// is the event of the next status message.
struct Listener {
  // Members are built before the constructor body runs, so the port is already known when the
  // variable is set. A Listener has to exist before the query whose message it should catch.
  testpeers::UdpCatcher udp;
  explicit Listener(const char* env) { ::setenv(env, std::to_string(udp.port()).c_str(), 1); }
  base::Json Next() {
    std::string msg = udp.Next();
    // An empty string becomes a null Json instead of reaching the parser, so the test can fail on
    // is_null() with a plain assertion.
    if (msg.empty()) return nullptr;
    return base::Json::parse(msg)["args"]["event"];
  }
};

// The root's lambdas hold a pointer to this object, so it must stay in place while the root is
// installed.
struct World {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::optional<talue::SessionView> session;
  std::unique_ptr<talue::ScopedRoot> root;
  World() {
    static std::vector<std::shared_ptr<base::ManualClock>> keep;  // a watcher on its way out may read it
    keep.push_back(clock);
    base::SetClock(clock);
    root = std::make_unique<talue::ScopedRoot>(talue::ChangedRoot([this](talue::Root& r) {
      // The session is read anew at each probe, so assigning or resetting w.session takes effect
      // at the next query without installing another root.
      r.sessionProbe = [this] { return session; };
      r.connStatus = talue::getConnStatusOfSession;
    }));
    // A fresh record keeps the state and start time of an earlier test out of this one.
    talue::currState = std::make_shared<talue::ServiceState>();
    common::remoteConfig.Set({});
  }
  ~World() {
    // The watcher is told to stop while this test's clock and root are still in force; only then
    // are the two taken away.
    talue::CloseCheckInternetStatus();
    base::SetClock(nullptr);
    root.reset();
  }
};

TEST(Status, NamesOfSessionStates) {
  // The names don't follow the order of the numbers: 8, 10, 11 and 14 read as disconnecting, while
  // 7, 9, 12 and 13 in between read as disconnected. A simple range check would get these wrong.
  // No session at all reads like state 0.
  const std::pair<std::optional<int>, std::string> cases[] = {
      {std::nullopt, "SessionDisconnected"},
      {0, "SessionDisconnected"},
      {1, "SessionConnecting"},
      {5, "SessionConnecting"},
      {6, "SessionConnected"},
      {7, "SessionDisconnected"},
      {8, "SessionDisconnecting"},
      {9, "SessionDisconnected"},
      {10, "SessionDisconnecting"},
      {11, "SessionDisconnecting"},
      {12, "SessionDisconnected"},
      {13, "SessionDisconnected"},
      {14, "SessionDisconnecting"},
  };
  for (auto& [state, name] : cases) EXPECT_EQ(talue::ConnStatusOf(state), name);
}

TEST(Status, ReportWithoutSessionAndWhileConnected) {
  World w;
  Listener ui("CORVANTA_EVENT_PORT");
  Listener tray("CORVANTA_TRAY_PORT");
  talue::GetUserConfig()->With([](auto& c) {
    c.DefaultServer = "10.9.0.1";
    c.Supi = "imsi-1";
    // Nonzero on purpose: the 0 expected in the report shows that the stored code is not sent.
    c.UnInstallCode = 99;
  });
  talue::GetStatus();
  auto e = ui.Next();
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(e["EventID"], "GetStatusSuccess");
  EXPECT_EQ(e["Code"], 200);
  auto& d = e["Data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // Keys are expected in byte order, capitals before small letters, which the golden text further
  // down also relies on.
  auto sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(d["State"], "SessionDisconnected");
  EXPECT_EQ(d["Duration"], 0);
  EXPECT_EQ(d["StartTime"], 0);
  EXPECT_EQ(d["SmfIp"], "");
  EXPECT_EQ(d["connected_server_addr"], "");
  EXPECT_EQ(d["LocalIP"], "");
  EXPECT_EQ(d["UnInstallCode"], 0);
  EXPECT_EQ(d["selected_server_addr"], "10.9.0.1");

  // Connected: the start time stays, the duration follows the clock.
  w.session = talue::SessionView{6, "10.45.0.7", "edge-1"};
  // This call, not the assignment to w.session, records the transition and its start time.
  talue::setCurrState("SessionConnected", false);
  talue::GetStatus();
  auto first = ui.Next()["Data"];
  w.clock->Advance(base::Second);
  talue::GetStatus();
  auto second = ui.Next()["Data"];
  EXPECT_EQ(first["State"], "SessionConnected");
  EXPECT_EQ(first["SmfIp"], "10.45.0.7");
  EXPECT_EQ(first["Server"], "edge-1");
  EXPECT_EQ(first["StartTime"], second["StartTime"]);
  // Duration counts whole seconds, so one base::Second on the clock must add exactly 1.
  EXPECT_EQ(second["Duration"].get<int64_t>() - first["Duration"].get<int64_t>(), 1);
  // The connected address is the configured DefaultServer, while "Server" carries the session's
  // own "edge-1". The name is empty because the remote configuration lists no servers here.
  EXPECT_EQ(first["connected_server_addr"], "10.9.0.1");
  EXPECT_EQ(first["connected_server_name"], "");

  // The tray query that first sees the disconnect still carries the times.
  w.session.reset();
  // A tray query sends the same report to both ports, so each listener has one message to take.
  talue::GetStatusForTray();
  auto ui_copy = ui.Next()["Data"];
  auto tray_copy = tray.Next()["Data"];
  EXPECT_EQ(ui_copy, tray_copy);
  EXPECT_EQ(tray_copy["State"], "SessionDisconnected");
  EXPECT_EQ(tray_copy["StartTime"], second["StartTime"]);
  talue::GetStatusForTray();
  // Takes the UI's copy of the second query off its port; the tray's copy now shows the start time
  // cleared.
  ui.Next();
  EXPECT_EQ(tray.Next()["Data"]["StartTime"], 0);
}

TEST(Status, SmartLocationServerMatchedBySubnet) {
  World w;
  common::SmartServerAddr.Set("smart.example");
  common::RemoteConfig rc;
  common::TaleServer a, b;
  a.Name = "A";
  a.Addr = "a.example";
  a.SMFv4Subnet = "10.1.0.0/16";
  b.Name = "B";
  b.Addr = "b.example";
  b.SMFv4Subnet = "10.45.0.0/16";
  rc.Servers = {a, b};
  common::remoteConfig.Set(rc);
  talue::GetUserConfig()->With([](auto& c) { c.DefaultServer = "smart.example"; });
  w.session = talue::SessionView{6, "10.45.3.3", "smart.example"};
  auto [addr, name] = talue::getServer();
  EXPECT_EQ(addr, "b.example");
  EXPECT_EQ(name, "B");
  EXPECT_EQ(talue::getServerName("a.example"), "A");
  // The lookup by name goes through the listed addresses alone, and the smart address is not one
  // of them.
  EXPECT_EQ(talue::getServerName("smart.example"), "");
  w.session->state = 5;  // not connected: no inner address
  EXPECT_EQ(talue::getServer().first, "smart.example");
  // The setting outlives the test, so it is emptied again for those that follow.
  common::SmartServerAddr.Set("");
}

TEST(Status, ServerChoiceTable) {
  World w;
  common::SmartServerAddr.Set("smart.example");
  talue::SetTLeratorAddr("accel.example");
  common::RemoteConfig rc;
  auto server = [](std::string name, std::string addr, std::string v4, std::string v6) {
    common::TaleServer s;
    s.Name = std::move(name);
    s.Addr = std::move(addr);
    s.SMFv4Subnet = std::move(v4);
    s.SMFv6Subnet = std::move(v6);
    return s;
  };
  // "Bad" stands first with a prefix length beyond 32 and an IPv6 text that is no subnet. The
  // search has to pass over it and still reach the entries behind it.
  rc.Servers = {server("Bad", "bad.example", "10.45.0.0/99", "zz"), server("A", "a.example", "10.1.0.0/16", ""),
                server("B", "b.example", "10.45.0.0/16", "fd00:45::/32"), server("Plain", "10.9.0.1", "", "")};
  common::remoteConfig.Set(rc);
  struct Case {
    std::string selected, inner;
    std::string addr, name;
  };
  // Both special addresses, smart and accelerator, lead to a subnet match. In the last two rows
  // the inner address would fit B, yet an ordinary selected server is kept and only its name is
  // looked up.
  const Case cases[] = {
      {"smart.example", "10.45.3.3", "b.example", "B"},
      {"smart.example", "::ffff:10.45.3.3", "b.example", "B"},  // IPv4-mapped form
      {"accel.example", "10.1.2.3", "a.example", "A"},
      {"smart.example", "fd00:45::7", "b.example", "B"},
      {"smart.example", "192.0.2.1", "smart.example", ""},  // no match: the selected server
      {"10.9.0.1", "10.45.3.3", "10.9.0.1", "Plain"},       // an ordinary server, listed
      {"edge.other", "10.45.3.3", "edge.other", ""},        // an ordinary server, not listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected + " " + c.inner);
    talue::GetUserConfig()->With([&](auto& k) { k.DefaultServer = c.selected; });
    w.session = talue::SessionView{6, c.inner, c.selected};
    auto [addr, name] = talue::getServer();
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(name, c.name);
  }
  // An empty setting never matches an empty selected server.
  common::SmartServerAddr.Set("");
  talue::SetTLeratorAddr("");
  rc.Servers.insert(rc.Servers.begin(), server("Wide", "wide.example", "10.0.0.0/8", ""));
  common::remoteConfig.Set(rc);
  talue::GetUserConfig()->With([](auto& k) { k.DefaultServer = ""; });
  w.session = talue::SessionView{6, "10.45.3.3", ""};
  EXPECT_EQ(talue::getServer(), (std::pair<std::string, std::string>{"", ""}));
  talue::SetTLeratorAddr(talue::kDefaultAcceleratorAddr);
}

TEST(Status, ConnectedStartsOneWatcherAndAQueryStopsIt) {
  World w;
  ASSERT_FALSE(tcommon::InternetStatusCh());
  w.session = talue::SessionView{6, "10.45.0.7", "edge-1"};
  talue::setCurrState("SessionConnected", false);
  // Keeping the handle lets the test compare identity later and see whether this queue was closed
  // after its replacement.
  auto first = tcommon::InternetStatusCh();
  ASSERT_TRUE(first);
  // The same state again starts nothing new.
  talue::setCurrState("SessionConnected", false);
  EXPECT_EQ(tcommon::InternetStatusCh(), first);
  // A new transition replaces the watcher; the old one's queue is closed.
  talue::setCurrState("SessionConnecting", false);
  talue::setCurrState("SessionConnected", false);
  auto second = tcommon::InternetStatusCh();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->Closed());
  // A status query that finds the session gone stops it.
  w.session.reset();
  // The query derives the disconnected state from the missing session, and that change closes the
  // queue and forgets it.
  talue::GetStatus();
  EXPECT_FALSE(tcommon::InternetStatusCh());
  EXPECT_TRUE(second->Closed());
  // Stops after that, and from four threads at once, all return.
  talue::setCurrState("SessionConnected", false);
  // The session is still empty, so the watcher follows the name passed to setCurrState. It counts
  // as a transition because the query before had moved the state away from connected.
  ASSERT_TRUE(tcommon::InternetStatusCh());
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([] { talue::CloseCheckInternetStatus(); });
  for (auto& t : stoppers) t.join();
  EXPECT_FALSE(tcommon::InternetStatusCh());
  talue::CloseCheckInternetStatus();
  // Transitions from several threads at once leave one watcher whose queue is
  // open; every other queue is closed.
  std::vector<tcommon::StopQueue> made;
  std::mutex mu;
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] {
      // Made outside the lock so that the four calls can really overlap; the mutex guards just the
      // vector.
      auto q = tcommon::NewInternetStatusCh();
      std::lock_guard l(mu);
      made.push_back(q);
    });
  for (auto& t : starters) t.join();
  int open = 0;
  for (auto& q : made) open += q->Closed() ? 0 : 1;
  // Each new queue must close the one it replaces, so of four made, three end up closed whatever
  // the order of the threads.
  EXPECT_EQ(open, 1);
  // The open queue must also be the one in force, or a later stop would miss it.
  EXPECT_FALSE(tcommon::InternetStatusCh()->Closed());
  talue::CloseCheckInternetStatus();
}

TEST(Status, GoldenTextOnTheManualClock) {
  World w;
  Listener ui("CORVANTA_EVENT_PORT");
  common::SmartServerAddr.Set("");
  common::CurrentPublicIp.Set("198.51.100.4");
  talue::servicesIsReady = true;
  talue::GetUserConfig()->With([](auto& c) {
    // Starts from default values, since a field left over from another test would show up in the
    // compared text.
    c = tcommon::UserInitConfig{};
    c.DefaultServer = "10.9.0.1";
    c.Supi = "imsi-001010000000001";
    c.AutoUploadLogStatus = true;
    // The apostrophe must arrive unchanged, while the quotes in the server name below must come
    // out as \".
    c.DevPosUrl = "https://pos.example/a'b";
    c.UnInstallCode = 4242;
  });
  common::TaleServer srv;
  srv.Name = "Frankfurt \"1\"";
  srv.Addr = "10.9.0.1";
  common::RemoteConfig rc;
  rc.Servers = {srv};
  common::remoteConfig.Set(rc);
  w.session = talue::SessionView{6, "10.45.0.7", "10.9.0.1"};
  talue::setCurrState("SessionConnected", false);
  // The start time was taken at setCurrState, so the report has Duration 3 and an unmoved
  // StartTime.
  w.clock->Advance(base::Second * 3);
  talue::GetStatus();
  // Reads the raw datagram, because Listener::Next would parse it and lose the key order and
  // escaping under test.
  const std::string msg = ui.udp.Next();
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(
      msg,
      R"({"method":"event","args":{"event":{"Code":200,)"
      R"("Data":{"AutoUploadLogStatus":true,"DevPosUrl":"https://pos.example/a'b","Duration":3,"EnableHROT":false,)"
      R"("IkeService":false,"LocalIP":"","PublicIp":"198.51.100.4","Server":"10.9.0.1","SmfIp":"10.45.0.7",)"
      R"("StartTime":1767225600,"State":"SessionConnected","UnInstallCode":0,"always_connected":false,)"
      R"("connected_server_addr":"10.9.0.1","connected_server_name":"Frankfurt \"1\"",)"
      R"("selected_server_addr":"10.9.0.1","selected_server_name":"Frankfurt \"1\"","servicesIsReady":true,)"
      R"("supi":"imsi-001010000000001"},"DevMsg":"","EventID":"GetStatusSuccess","UserMsg":""}}})");
  // Puts back process-wide values that later reports would otherwise carry.
  talue::servicesIsReady = false;
  common::CurrentPublicIp.Set("");
}

}  // namespace
