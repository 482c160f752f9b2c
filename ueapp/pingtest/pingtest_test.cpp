// The ping test against the fake cloud over HTTPS and real pings (iputils) of
// loopback addresses and of an address that never answers. Each run happens
// in a network namespace of its own (made by the test's thread), so the dead
// address and the collector exist only there.
#include "ueapp/pingtest/pingtest.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "common/utils/ping.h"
#include "platform/process.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"

namespace pingtest {
namespace {

namespace fs = std::filesystem;

// Routed over a veth whose other end has no address: every echo is lost.
const char* const kDead = "10.201.0.2";

// Runs `body` on a thread of its own in a fresh network namespace with
// loopback up and a veth 10.201.0.1/24 into silence; threads and programs it starts
// stay in that namespace.
void InNetns(const std::function<void()>& body) {
  // unshare moves just the calling thread into the new namespace, so a separate thread keeps the
  // test runner's own network as it was.
  std::thread t([&] {
    // Creating a namespace needs privileges. A failed ASSERT returns from this lambda only: the
    // body is skipped, the failure is recorded and the join below still happens.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare: " << errno;
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                               {"link", "add", "dead0", "type", "veth", "peer", "name", "dead1"},
                                               {"link", "set", "dead0", "up"},
                                               {"link", "set", "dead1", "up"},
                                               {"addr", "add", "10.201.0.1/24", "dev", "dead0"}}) {
      auto r = platform::Run("ip", args);
      ASSERT_TRUE(r && r->exit_code == 0) << args[0] << " " << args[1] << ": " << (r ? r->err : r.error().Text());
    }
    body();
  });
  // The thread uses body by reference, so it has to finish before this function returns.
  t.join();
}

// Each test changes process-wide settings: log output, ping interval, cloud address, CA path and,
// in one test, the clock. TearDown puts them back so that tests don't affect one another. The row
// cache is not cleared here, so a test that caches rows must use them up itself or pick a user no
// other test relies on.
class PingTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeers::TestDir("pingtest_");
    fs::create_directories(dir_);
    pki_ = fakecloud::TestPki::Make(dir_.string());
    // A hundredth of the interval TearDown restores, so ten echoes per server stay quick.
    utils::SetPingInterval(0.01);
    logs_ = std::make_shared<logger::MemoryOutput>();
    // SetOutput hands back the previous output, which TearDown needs to restore logging.
    oldOut_ = logger::SetOutput(logs_);
  }
  void TearDown() override {
    logger::SetOutput(oldOut_);
    utils::SetPingInterval(1.0);
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    // One test installs a ManualClock. Dropping it here keeps it from later tests even when that
    // test stops early at an ASSERT.
    base::SetClock(nullptr);
    fs::remove_all(dir_);
  }
  // A fake cloud (made inside the namespace) as TalClServer, serving `geo` and
  // `app` as the server lists.
  std::unique_ptr<fakecloud::FakeCloud> Cloud(std::string geo, std::string app, int status = 200) {
    auto c = std::make_unique<fakecloud::FakeCloud>(pki_);
    // The lists are captured by value because the handler outlives this call.
    c->Handle("GET", "/ptserver", [geo, app, status](const fakecloud::Request& r) {
      // Any query other than "test=geo" gets the app list, and status applies to both.
      return fakecloud::Reply{status, r.query == "test=geo" ? geo : app, "application/json"};
    });
    // Accepts each post by default; a test that wants failures registers its own handler for the
    // same path after calling Cloud.
    c->Handle("POST", "/ptreport", [](const fakecloud::Request&) { return fakecloud::Reply{200, ""}; });
    c->Start();
    common::TalClServer.Set(c->HostUrl(""));
    common::TalClClientCACertPath.Set(pki_.ca_file);
    // The caller owns the cloud and must keep it for as long as its runs need the server.
    return c;
  }
  static PingTestConfig Request(const char* kind, const std::string& user = "alice") {
    common::UserInfo u;
    u.Supi = "imsi-001010000000001";
    u.UserId = user;
    u.UserCity = "Berlin";
    u.ClientVersion = "1.2.3";
    u.ClientOS = "Windows Desktop";
    // The With calls return a reference to the temporary config, and returning by value copies it
    // before it goes away. Sending and caching stay off unless a test turns them on. UserIp is
    // left unset, so rows have no "user_ip" key.
    return NewPingTestConfig().WithUserInfo(u).WithVpnServer("edge-1").WithVpnConnected(true).WithReportType(kind);
  }
  // Searches what has been logged since SetUp, as each test gets a fresh MemoryOutput.
  std::vector<std::string> Msgs(const std::string& has) {
    std::vector<std::string> out;
    for (auto& l : logs_->Lines())
      if (l.find(has) != std::string::npos) out.push_back(l);
    return out;
  }

  fs::path dir_;
  fakecloud::TestPki pki_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  std::shared_ptr<logger::Output> oldOut_;
};

GeoLatencyResult GeoRow() {
  GeoLatencyResult r;
  // The fifth value, the user's address, is empty on purpose: JSON leaves its key out, while CSV
  // keeps an empty column.
  r.UserReportHeader = {"Thu Jan 01 00:00:00 UTC 2026",
                        "imsi-1",
                        "alice",
                        "s1",
                        "",
                        "Berlin",
                        "1.2.3",
                        "Windows Desktop",
                        "yes",
                        "edge-1"};
  r.Location = "Frankfurt";
  r.IP = "127.0.0.1";
  r.Common = {"success", {0.05, 0.031, 0.112}, 0};
  return r;
}

TEST(PingTestRecords, JsonAndCsv) {
  // Comparing the whole text pins the order of the keys as well as their values.
  EXPECT_EQ(base::Json(GeoRow()).dump(),
            R"({"timestamp":"Thu Jan 01 00:00:00 UTC 2026","supi":"imsi-1","id":"alice","session_id":"s1",)"
            R"("user_city":"Berlin","client_version":"1.2.3","client_os":"Windows Desktop","VpnConnected":"yes",)"
            R"("VpnServer":"edge-1","location":"Frankfurt","ip":"127.0.0.1","status":"success",)"
            R"("latency":{"average":0.05,"min":0.031,"max":0.112},"packetLoss":0})");
  AppLatencyResult app;
  // The reverse of GeoRow: just the address is set. The other header keys are still written as "",
  // so an empty user_ip is the one header key that is dropped. Domain stays empty too and
  // disappears from the row.
  app.UserReportHeader.UserIp = "10.0.0.7";
  app.AppName = "mail";
  app.Common = {"failed", {}, 100};
  EXPECT_EQ(base::Json(app).dump(),
            R"({"timestamp":"","supi":"","id":"","session_id":"","user_ip":"10.0.0.7","user_city":"",)"
            R"("client_version":"","client_os":"","VpnConnected":"","VpnServer":"","appName":"mail",)"
            R"("status":"failed","latency":{"average":0.0,"min":0.0,"max":0.0},"packetLoss":100})");
  // A report without rows still writes both lists, as null and not as [].
  Report empty{GeoLatencyReport, {}, {}};
  EXPECT_EQ(base::Json(empty).dump(),
            R"({"ReportType":"GeoLatencyReport","GeoLatencyResult":null,"AppLatencyResult":null})");

  EXPECT_EQ(GetGeoLatencyTestCsvHeader(),
            "timestamp,supi,id,session_id,user_ip,user_city,client_version,client_os,vpn_connected,vpn_server,"
            "server_location,server_ip,status,latency_avg,latency_min,latency_max,packet_loss");
  EXPECT_EQ(GetAppLatencyTestCsvHeader(),
            "timestamp,supi,id,session_id,user_ip,user_city,client_version,client_os,vpn_connected,vpn_server,"
            "appName,domain,status,latency_avg,latency_min,latency_max,packet_loss");
  // Both lists are filled here and in the next report, so the output shows that ReportType alone
  // decides which one is written.
  Report geo{GeoLatencyReport, {GeoRow()}, {app}};
  EXPECT_EQ(*geo.GetCsvData(),
            "Thu Jan 01 00:00:00 UTC 2026,imsi-1,alice,s1,,Berlin,1.2.3,Windows Desktop,yes,edge-1,"
            "Frankfurt,127.0.0.1,success,0.05,0.031,0.112,0\n");
  Report apps{AppLatencyReport, {GeoRow()}, {app}};
  // Four empty columns, the address, five more empty header columns, then "mail" and an empty
  // domain. Zero latencies print as 0 here but as 0.0 in JSON.
  EXPECT_EQ(*apps.GetCsvData(), ",,,,10.0.0.7,,,,,,mail,,failed,0,0,0,100\n");

  // Each entry lacks some keys. They decode to empty fields, and writing the second entry back
  // gives just the key it came with.
  auto list = common::Decode<std::vector<GeoServerInfo>>(R"([{"location":"A","ip":"1.2.3.4"},{"ipv6":"::1"}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(base::Json((*list)[1]).dump(), R"({"ipv6":"::1"})");
}

TEST(PingTestRecords, AddressForTheFamily) {
  struct {
    GeoServerInfo s;
    bool v6;
    std::string want;
  } geo[] = {
      {{"a", "10.0.0.1"}, false, "10.0.0.1"},
      {{"a", "::ffff:10.0.0.1"}, false, "::ffff:10.0.0.1"},
      {{"a", "2001:db8::1"}, false, ""},
      {{"a", "host.example"}, false, ""},
      {{"a", "10.0.0.1", "2001:db8::1"}, true, "2001:db8::1"},
      {{"a", "10.0.0.1", "nocolon"}, true, ""},
  };
  // An IPv6 address or a host name in the IPv4 field gives no address, while IPv4 written as
  // mapped IPv6 text is returned unchanged.
  for (const auto& c : geo) EXPECT_EQ(c.s.GetIP(c.v6), c.want) << c.s.IP << "/" << c.s.IPv6 << " v6=" << c.v6;
  EXPECT_EQ(AppServerInfo("x", "10.0.0.1").GetIP(true), "");
  EXPECT_EQ(AppServerInfo("x", "10.0.0.1").GetIP(false), "10.0.0.1");
  // A host name is usable for IPv6, unlike the dotted address two lines up.
  EXPECT_EQ(AppServerInfo("x", "mail.example").GetIP(true), "mail.example");
}

TEST_F(PingTestRun, GeoAndAppRunsAgainstTheFakeCloud) {
  InNetns([&] {
    // The four geo servers cover two that answer, one that loses every echo and one without an
    // IPv4 address. The domains "-f" and "a b" would reach ping as an option and as a name with a
    // space if they were not refused.
    auto cloud = Cloud(fmt::format(R"([{{"location":"one","ip":"127.0.0.1"}},{{"location":"two","ip":"127.0.0.2"}},)"
                                   R"({{"location":"dead","ip":"{}"}},{{"location":"v6only","ipv6":"::1"}}])",
                                   kDead),
                       R"([{"appName":"local","domain":"localhost"},{"appName":"opt","domain":"-f"},)"
                       R"({"appName":"blank","domain":"a b"}])");
    auto geo = Request(GeoLatencyReport).TryPingTest();
    ASSERT_TRUE(geo) << geo.error().Text();
    auto j = base::Json::parse(*geo);
    ASSERT_EQ(j["GeoLatencyResult"].size(), 3u) << *geo;  // the IPv6-only server has no IPv4 address
    EXPECT_TRUE(j["AppLatencyResult"].is_null());
    EXPECT_EQ(j["ReportType"], "GeoLatencyReport");
    const auto& rows = j["GeoLatencyResult"];
    EXPECT_EQ(rows[0]["location"], "one");
    EXPECT_EQ(rows[0]["status"], "success");
    EXPECT_EQ(rows[0]["packetLoss"], 0);
    EXPECT_GT(rows[0]["latency"]["max"].get<double>(), 0.0);
    EXPECT_EQ(rows[1]["ip"], "127.0.0.2");
    EXPECT_EQ(rows[1]["status"], "success");
    // A server that doesn't answer keeps its place in the list and gets a row, unlike the server
    // without an address, which is skipped.
    EXPECT_EQ(rows[2]["ip"], kDead);
    EXPECT_EQ(rows[2]["status"], "failed");
    EXPECT_EQ(rows[2]["packetLoss"], 100);
    EXPECT_EQ(rows[0]["VpnServer"], "edge-1");
    EXPECT_EQ(rows[0]["VpnConnected"], "yes");
    EXPECT_EQ(rows[0]["id"], "alice");
    // Request sets no UserIp, and an empty one is left out.
    EXPECT_FALSE(rows[0].contains("user_ip"));
    EXPECT_EQ(rows[0]["timestamp"], rows[2]["timestamp"]);  // one time for the run
    EXPECT_TRUE(cloud->Requests("/ptreport").empty());      // not asked to send

    // IPv6: only the server with an IPv6 address.
    auto v6 = Request(GeoLatencyReport).WithIPv6(true).TryPingTest();
    ASSERT_TRUE(v6) << v6.error().Text();
    auto j6 = base::Json::parse(*v6);
    ASSERT_EQ(j6["GeoLatencyResult"].size(), 1u);
    // The row's ip is the address that was pinged, so an IPv6 run shows the IPv6 one.
    EXPECT_EQ(j6["GeoLatencyResult"][0]["ip"], "::1");
    EXPECT_EQ(j6["GeoLatencyResult"][0]["status"], "success");

    // App kind, not connected: "NA" and "no"; the bad domains give failed rows
    // and no ping program runs with them.
    auto app = Request(AppLatencyReport).WithVpnConnected(false).TryPingTest();
    ASSERT_TRUE(app) << app.error().Text();
    auto ja = base::Json::parse(*app);
    ASSERT_EQ(ja["AppLatencyResult"].size(), 3u) << *app;
    EXPECT_EQ(ja["AppLatencyResult"][0]["domain"], "localhost");
    EXPECT_EQ(ja["AppLatencyResult"][0]["status"], "success");
    EXPECT_EQ(ja["AppLatencyResult"][0]["VpnServer"], "NA");
    EXPECT_EQ(ja["AppLatencyResult"][0]["VpnConnected"], "no");
    // GetIP lets both domains through, so they reach the ping command. Its refusal shows as a loss
    // of 100, which Run turns into "failed".
    for (int i : {1, 2}) {
      EXPECT_EQ(ja["AppLatencyResult"][i]["status"], "failed");
      EXPECT_EQ(ja["AppLatencyResult"][i]["packetLoss"], 100);
    }
    // refused before anything runs
    EXPECT_FALSE(Msgs("invalid ping command [ping -4 -f -n 10 -w 1000]").empty());
    // In the logged command 10 is PingCount and 1000 is the one-second timeout in milliseconds.
    EXPECT_FALSE(Msgs("invalid ping command [ping -4 a b -n 10 -w 1000]").empty());
  });
}

TEST_F(PingTestRun, ServerListFailuresAndEmptyList) {
  InNetns([&] {
    {
      auto cloud = Cloud("[]", "[]");
      // An empty list is not an error: the run has nothing to ping but still posts its report and
      // waits for the outcome.
      auto r = Request(GeoLatencyReport).WithSendReport(true).TryPingTestWithNotify();
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, R"({"ReportType":"GeoLatencyReport","GeoLatencyResult":null,"AppLatencyResult":null})");
      ASSERT_TRUE(cloud->WaitForRequests("/ptreport", 1));
      auto post = cloud->Requests("/ptreport")[0];
      EXPECT_EQ(post.query, "test=geo");
      // The post carries exactly the text that the caller gets back.
      EXPECT_EQ(post.body, *r);
    }
    {
      auto cloud = Cloud("oops", "oops", 500);
      // Caching is on to show that a failed list fetch returns before the cache is written; the
      // last run of this test checks that. Sending is on to show that nothing is posted or waited
      // for.
      auto r = Request(GeoLatencyReport).WithSendReport(true).WithCacheReport(true).TryPingTestWithNotify();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "Server returned Response[500]: oops");
      EXPECT_TRUE(cloud->Requests("/ptreport").empty());
      // Exactly one line, since DoPingTest logs the error and its callers just pass it on.
      EXPECT_EQ(Msgs("Failed to get ping server list..ERROR:Server returned Response[500]: oops").size(), 1u);
    }
    {
      // The geo body is an object where a list is expected. The app body is a list, but its
      // element is a number, which from_json rejects.
      auto cloud = Cloud(R"({"location":"x"})", "[1]");
      EXPECT_FALSE(Request(GeoLatencyReport).TryPingTest());
      EXPECT_FALSE(Request(AppLatencyReport).TryPingTest());
    }
    // Nothing listens: the error at once, no wait for a post.
    common::TalClServer.Set("https://127.0.0.1:1");
    // The run fails while fetching the list, so it returns before it would wait on the channel.
    auto r = Request(AppLatencyReport).WithSendReport(true).TryPingTestWithNotify();
    EXPECT_FALSE(r);
    // A 500 and a non-array left nothing in the cache for alice.
    auto cloud = Cloud("[]", "[]");
    // A run without caching would append any rows kept for alice, so null here means that none
    // were.
    auto after = Request(GeoLatencyReport).TryPingTest();
    ASSERT_TRUE(after);
    EXPECT_TRUE(base::Json::parse(*after)["GeoLatencyResult"].is_null());
  });
}

TEST_F(PingTestRun, CachedRowsJoinTheNextRunOfTheSameUserAndKind) {
  InNetns([&] {
    // One server per list, so each run adds exactly one row and a larger count can only come from
    // the cache.
    auto cloud = Cloud(R"([{"location":"one","ip":"127.0.0.1"}])", R"([{"appName":"a","domain":"127.0.0.1"}])");
    auto rows = [](const base::Result<std::string>& r, const char* list) {
      // A failed run gives a null value of size 0, so the size checks below fail instead of
      // parsing an error.
      return r ? base::Json::parse(*r)[list] : base::Json();
    };
    // Cached, then a run of another user and of the other kind: they see nothing.
    EXPECT_EQ(rows(Request(GeoLatencyReport, "bob").WithCacheReport(true).TryPingTest(), "GeoLatencyResult").size(),
              1u);
    // Same kind as bob's cached run but another user, so the key differs.
    EXPECT_EQ(rows(Request(GeoLatencyReport, "carol").TryPingTest(), "GeoLatencyResult").size(), 1u);
    // Same user but the other kind, which has its own map and key.
    EXPECT_EQ(rows(Request(AppLatencyReport, "bob").TryPingTest(), "AppLatencyResult").size(), 1u);
    // Two caching runs: the second replaces the first.
    EXPECT_EQ(rows(Request(GeoLatencyReport, "bob").WithCacheReport(true).WithVpnConnected(false).TryPingTest(),
                   "GeoLatencyResult")
                  .size(),
              1u);
    // Not caching: own rows first, then the cached ones; then the cache is empty.
    auto merged = rows(Request(GeoLatencyReport, "bob").TryPingTest(), "GeoLatencyResult");
    // One row of its own and one cached. It would be 3 if the second caching run had added to the
    // first instead of replacing it.
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0]["VpnServer"], "edge-1");
    EXPECT_EQ(merged[1]["VpnServer"], "NA");  // the second caching run's row
    // The merge above used up the cached row, so the same request is back to its own.
    EXPECT_EQ(rows(Request(GeoLatencyReport, "bob").TryPingTest(), "GeoLatencyResult").size(), 1u);
  });
}

TEST_F(PingTestRun, PostGivenUpAfterFiveTriesAndTwoCallsEachGetTheirOwnOutcome) {
  // Time moves only when the test calls Advance, so the pauses between tries take no real time and
  // the tries can be counted one by one.
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  InNetns([&] {
    // With empty lists there is nothing to ping, so both runs go straight to the post.
    auto cloud = Cloud("[]", "[]");
    // Takes the place of the handler that Cloud registered: geo posts fail with 500 and app posts
    // succeed, though both use the same path.
    cloud->Handle("POST", "/ptreport", [](const fakecloud::Request& r) {
      return fakecloud::Reply{r.query == "test=geo" ? 500 : 200, "no"};
    });
    base::Result<std::string> geo, app;
    // Both calls run at once, so each has to wait on its own channel; with a shared one the app
    // call could pick up the geo failure. Each thread writes its own result, which is read after
    // the joins.
    std::thread a([&] { geo = Request(GeoLatencyReport).WithSendReport(true).TryPingTestWithNotify(); });
    std::thread b([&] { app = Request(AppLatencyReport).WithSendReport(true).TryPingTestWithNotify(); });
    // Each failed try is followed by a 500 ms pause, the fifth too.
    for (int i = 1; i <= 5; ++i) {
      // The expected total goes from 2 to 6 as i goes from 1 to 5.
      ASSERT_TRUE(cloud->WaitForRequests("/ptreport", 1 + i));  // the app post and i geo tries
      // The pause must be registered before time moves on; advancing too early would not end it,
      // and the next try would not come.
      ASSERT_TRUE(clock->WaitForPending(1));
      clock->Advance(base::Millisecond * 500);
    }
    // Returns once the fifth pause is over, which is why the loop advances the clock after the
    // last try as well.
    a.join();
    b.join();
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error().Text(), "Failed to Send Report to Remote");
    EXPECT_TRUE(app) << app.error().Text();
    size_t geoPosts = 0;
    // Counts geo posts alone, so the app post doesn't hide a missing or an extra try.
    for (const auto& r : cloud->Requests("/ptreport")) geoPosts += r.query == "test=geo";
    EXPECT_EQ(geoPosts, 5u);
  });
}

}  // namespace
}  // namespace pingtest
