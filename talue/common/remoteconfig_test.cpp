// The remote configuration against the fake client service.
#include "talue/common/remoteconfig.h"

#include <future>
#include <thread>

#include "talue/common/testing/policy_fixture.h"

namespace policytest {
namespace {

class RemoteConfigTest : public PolicyTest {
 protected:
  // Waits for the background tasks before returning, so the tests can check log levels, access
  // lists and the notifier right away.
  base::Result<std::string> Fetch(const std::string& user = "bob", const std::string& ws = "acme") {
    auto r = tcommon::GetRemoteConfig("v2", user, ws);
    EXPECT_TRUE(tcommon::WaitRemoteConfigTasks());
    return r;
  }
  // Lists the paths of all requests recorded so far in the test, in order. Later steps therefore
  // skip the requests of the earlier ones by a fixed offset.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : cloud_->Requests()) out.push_back(r.path);
    return out;
  }
};

// Has neither "logger_config" nor "exclude_list", so a fetch of it changes no log level and starts
// no exclude list task of its own.
constexpr const char* kServers = R"({"servers":[{"id":1,"name":"edge-1","addr":"edge1.example"}]})";

TEST_F(RemoteConfigTest, AddressesAndPlatformWord) {
  EXPECT_EQ(tcommon::getConfigAPI("v1"), "/config/windows");
  EXPECT_EQ(tcommon::getConfigAPI("v2"), "/config/v2/windows");
  Config(kServers);
  // "v1" is a plain GET and skips the address check and the body of "v2".
  ASSERT_TRUE(tcommon::GetRemoteConfig("v1", "bob", "acme"));
  ASSERT_TRUE(tcommon::WaitRemoteConfigTasks());
  auto reqs = cloud_->Requests("/config/windows");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "windows");
  EXPECT_EQ(common::remoteConfig.Get().Servers.size(), 1u);
  EXPECT_GT(common::remoteConfig.Get().LastUpdated.time_since_epoch().count(), 0);
}

// Follows the request body and the order of the requests through three fetches: same address, new
// address, connected session.
TEST_F(RemoteConfigTest, V2BodyAndAddressChange) {
  auto cfg = Controller();
  {
    std::lock_guard l(cfg->lock);
    cfg->UserInfo.UserIp = "198.51.100.1";
    cfg->UserInfo.UserLongitude = "-3.25";
    cfg->UserInfo.UserLatitude = "12.5";
    cfg->UserInfo.UserCountryCode = "DE";
  }
  // Longitude and latitude are stored as text but sent as numbers, and the country code is sent in
  // lower case.
  EXPECT_EQ(tcommon::ConfigV2Body("bob", "acme"),
            R"({"ln":-3.25,"lt":12.5,"tenantname":"acme","userid":"bob","userloc":"de"})");
  // Unchanged address: no access report.
  Set(echo_, 200, R"({"ip":"198.51.100.1"})");
  Config(kServers);
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/echo", "/config/v2/windows"}));
  EXPECT_EQ(cloud_->Requests("/config/v2/windows")[0].body,
            R"({"ln":-3.25,"lt":12.5,"tenantname":"acme","userid":"bob","userloc":"de"})");
  EXPECT_EQ(cloud_->Requests("/echo")[0].query, "format=json");
  // A new public address: the access report goes before the request.
  Set(echo_, 200, R"({"ip":"203.0.113.9"})");
  Set(access_, 200, R"({"user_ip":"203.0.113.9","user_country_code":"FR","user_long":"2.5","user_lat":"48.5"})");
  ASSERT_TRUE(Fetch());
  auto paths = Paths();
  // The first fetch made two requests, so this one starts at index 2. The report has to stand
  // between the echo and the configuration request.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 2, paths.end()),
            (std::vector<std::string>{"/echo", "/ueaccess", "/config/v2/windows"}));
  // The body holds the location from the report's answer, 2.5 and 48.5, which shows that it is
  // built after the report and not before.
  EXPECT_EQ(cloud_->Requests("/config/v2/windows")[1].body,
            R"({"ln":2.5,"lt":48.5,"tenantname":"acme","userid":"bob","userloc":"fr"})");
  // Connected: no address check, no report.
  established_ = true;
  // The address differs again, but the session counts as established, so the echo service must not
  // be asked at all.
  Set(echo_, 200, R"({"ip":"192.0.2.77"})");
  ASSERT_TRUE(Fetch());
  paths = Paths();
  // Five requests came before: two from the first fetch and three from the second.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 5, paths.end()), (std::vector<std::string>{"/config/v2/windows"}));
  EXPECT_EQ(LogCount("Skipping User IP check as Service is in Connected state"), 1);
}

// The address check and the report are extras: whatever goes wrong in them, the configuration
// request must still be sent.
TEST_F(RemoteConfigTest, FailingEchoOrReportStillFetches) {
  auto cfg = Controller();
  struct Case {
    const char* name;
    int echoStatus;
    std::string echoBody;
    int accessStatus;
    std::string wantLog;
  };
  // In the first case the echo answer cannot be read, so the report is not reached and its status
  // 200 plays no part. In the second the address is new and the report itself is refused.
  const Case cases[] = {
      {"echo not JSON", 200, "nope", 200, "Failed to decode JSON..ERROR: "},
      {"report refused", 200, R"({"ip":"203.0.113.50"})", 500, "Failed to log user access..ERROR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(echo_, c.echoStatus, c.echoBody);
    Set(access_, c.accessStatus, "{}");
    // Requests pile up over the cases, so the growth by one is checked and not the total.
    auto before = cloud_->Requests("/config/v2/windows").size();
    Config(kServers);
    ASSERT_TRUE(Fetch());
    EXPECT_EQ(cloud_->Requests("/config/v2/windows").size(), before + 1);
    EXPECT_GE(LogCount(c.wantLog), 1);
  }
  // An echo service that cannot be reached.
  tcommon::UserIpEchoUrl.Set("https://127.0.0.1:1/echo");
  ASSERT_TRUE(Fetch());
  // Exactly one, because in the cases above the echo service did answer and failed later, under
  // other messages.
  EXPECT_EQ(LogCount("userIpChanged:Failed to get public IP of user..ERROR: "), 1);
}

// A record is filled first, then each bad answer must leave its servers, log settings and error
// codes as they were.
TEST_F(RemoteConfigTest, BadAnswersLeaveTheRecord) {
  Config(R"({"servers":[{"id":1,"name":"edge-1"}],"error_codes":{"100":{"error_msg":"x","user_msg":"y"}},
             "logger_config":{"-":{"log_level":"debug"}}})");
  ASSERT_TRUE(Fetch());
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantLog;
  };
  // The last case is valid JSON with an empty server list and a number where the log level should
  // be text. Decoded straight into the record, it could have emptied the servers before failing.
  const Case cases[] = {
      {"status 500", 500, "{}", "Response Status[500 Internal Server Error] Not OK "},
      {"not JSON", 200, "{\"servers\":", "remoteConfig Unmarshal ERROR: "},
      {"wrong type inside", 200, R"({"logger_config":{"-":{"log_level":3}},"servers":[]})",
       "remoteConfig Unmarshal ERROR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.body, c.status);
    auto r = Fetch();
    EXPECT_FALSE(r);
    auto rec = common::remoteConfig.Get();
    ASSERT_EQ(rec.Servers.size(), 1u);
    EXPECT_EQ(rec.Servers[0].Name, "edge-1");
    EXPECT_EQ(rec.LoggerConfig.count("-"), 1u);
    EXPECT_EQ(rec.ErrorCodes.count("100"), 1u);
    EXPECT_GE(LogCount(c.wantLog), 1);
    EXPECT_GE(LogCount("Failed to fetch getRemoteConfig ERROR:"), 1);
  }
  // A good answer replaces the servers and merges the error table.
  Config(R"({"servers":[{"id":2,"name":"edge-2"}],"error_codes":{"200":{"error_msg":"a","user_msg":"b"}}})");
  ASSERT_TRUE(Fetch());
  auto rec = common::remoteConfig.Get();
  ASSERT_EQ(rec.Servers.size(), 1u);
  EXPECT_EQ(rec.Servers[0].Name, "edge-2");
  // Code 100 from the first answer and code 200 from this one.
  EXPECT_EQ(rec.ErrorCodes.size(), 2u);
  // ...and, without "logger_config", clears the logger settings.
  EXPECT_TRUE(rec.LoggerConfig.empty());
}

// Checks that the most specific entry wins and that its level reaches the logger.
TEST_F(RemoteConfigTest, LoggerSettingsChoice) {
  struct Case {
    const char* name;
    std::string loggerConfig;
    uint32_t wantLevel;  // the logger's level afterwards
    std::string wantLog;
  };
  // "panic" is level 0, which counts as not set, so the generic entry is found but the level stays
  // at trace. In the last case the entry belongs to another user and is ignored.
  const Case cases[] = {
      {"user over workspace and generic",
       R"({"bob":{"log_level":"debug"},"acme":{"log_level":"warning"},"-":{"log_level":"error"}})", logger::DebugLevel,
       "User[bob] Logger Config present"},
      {"workspace over generic", R"({"acme":{"log_level":"warning"},"-":{"log_level":"error"}})", logger::WarnLevel,
       "Workspace[acme] Logger Config present"},
      {"generic", R"({"-":{"log_level":"error"}})", logger::ErrorLevel, "Generic Logger Config present"},
      {"level 0 changes nothing", R"({"-":{"log_level":"panic"}})", logger::TraceLevel,
       "Generic Logger Config present"},
      {"no entry", R"({"carol":{"log_level":"error"}})", logger::TraceLevel, "Remote logger config not found"},
  };
  // Counted on the background task's thread; Fetch waits for that task, so the value is settled
  // when the test reads it.
  int writes = 0;
  tcommon::SetUpdateLocalConfFunc([&] {
    ++writes;
    return base::Ok();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from trace, so a level left by the previous case cannot pass for the
    // expected one.
    logger::SetLevel(logger::TraceLevel);
    int before = writes;
    Config(std::string(R"({"logger_config":)") + c.loggerConfig + "}");
    ASSERT_TRUE(Fetch());
    EXPECT_EQ(logger::GetLevel(), c.wantLevel);
    EXPECT_GE(LogCount(c.wantLog), 1);
    EXPECT_EQ(writes, before + 1);  // the configuration is written in every case
  }
  logger::SetLevel(logger::TraceLevel);
}

// Checks that the remote duration is taken while automatic upload ends up off, even though the
// answer asks for it.
TEST_F(RemoteConfigTest, UploadSettingsTakenWithUploadOff) {
  auto lc = logger::GetLoggerConfigInstance();
  // Set to the opposite of what is expected, so the test fails if the fetch changes nothing.
  lc->WithLogUploadAuto(true).WithLogUploadDurationSec(86400);
  Config(R"({"logger_config":{"-":{"log_level":"trace","log_upload_config":{"auto":true,"duration_sec":3600}}}})");
  ASSERT_TRUE(Fetch());
  {
    // The lock is released before the next fetch, whose task has to be free to change these
    // settings.
    std::lock_guard l(lc->mu);
    EXPECT_EQ(lc->LogUploadConfig->DurationSec, 3600);
    EXPECT_FALSE(lc->LogUploadConfig->Auto);
  }
  // Without "logger_config": neither level nor upload changes.
  logger::SetLevel(logger::DebugLevel);
  Config(kServers);
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(logger::GetLevel(), logger::DebugLevel);
  std::lock_guard l(lc->mu);
  EXPECT_EQ(lc->LogUploadConfig->DurationSec, 3600);
}

TEST_F(RemoteConfigTest, DefaultExcludeList) {
  auto* acl = common::GetAccessControlInstance();
  // Taken before the fetch, so that the very notifier that waiters would hold is the one checked.
  auto done = tcommon::getDefaultExcludeListDone.Get();
  ASSERT_TRUE(done);
  Config(R"({"exclude_list":{"teams":["10.50.0.0/16","10.51.0.0/16"]}})");
  ASSERT_TRUE(Fetch());
  EXPECT_TRUE(done->IsClosed());
  auto lists = tcommon::ruleLists.Get();
  // One application with two addresses gives two rules, both under "teams".
  ASSERT_EQ(lists.defaultExcludeList.size(), 2u);
  EXPECT_EQ(lists.defaultExcludeList[0].Appid, "teams");
  EXPECT_EQ(lists.defaultExcludeList[0].Sdfs[0].IP, "10.50.0.0/16");
  EXPECT_EQ(lists.defaultExcludeList[1].Appid, "teams");
  EXPECT_EQ(lists.defaultExcludeList[1].Sdfs[0].IP, "10.51.0.0/16");
  // GetIPList(false) is the deny list and GetIPList(true) the allow list; the excluded networks
  // land in the first.
  EXPECT_EQ(Keys(acl->GetIPList(false)), (std::vector<std::string>{"10.50.0.0/16", "10.51.0.0/16"}));
  // An application id dropped from a later answer stays in the record.
  Config(R"({"exclude_list":{"zoom":["10.52.0.0/16"]}})");
  ASSERT_TRUE(Fetch());
  // The lists are merged by application id, so "teams" from the first answer stays next to "zoom".
  EXPECT_EQ(common::remoteConfig.Get().ExcludeList.size(), 2u);
  // Client rules holding an include list: it is applied, the deny list stays empty.
  tcommon::ruleLists.Update([](tcommon::RuleLists& l) { l.tOpsIncludeList = {{"", "", {{"10.60.0.0/16", "", ""}}}}; });
  // Fetches the same answer again; the difference comes from the include list just placed in the
  // client rules.
  ASSERT_TRUE(Fetch());
  EXPECT_TRUE(acl->GetIPList(false).empty());
  EXPECT_EQ(Keys(acl->GetIPList(true)), std::vector<std::string>{"10.60.0.0/16"});
}

// Waiters must not hang when the service sends no exclude list, so the notifier is closed although
// no list was applied.
TEST_F(RemoteConfigTest, AnswerWithoutExcludeListClosesTheNotifier) {
  auto done = tcommon::getDefaultExcludeListDone.Get();
  Config(kServers);
  ASSERT_TRUE(Fetch());
  EXPECT_TRUE(done->IsClosed());
  EXPECT_TRUE(tcommon::ruleLists.Get().defaultExcludeList.empty());
}

TEST_F(RemoteConfigTest, PeriodicSkipsWithoutUserAndRetriesWithoutServers) {
  // Servers held, nobody signed in: no request.
  common::remoteConfig.Update([](common::RemoteConfig& r) { r.Servers.resize(1); });
  // The fourth function gives an empty identity, which counts as not signed in. The stop function
  // answers true at once, so the call returns after one pass without waiting for a tick.
  tcommon::PeriodicFetchRemoteConfig(
      "v2", [] { return std::string("bob"); }, [] { return std::string("acme"); }, [] { return std::string(); },
      [] { return true; });
  EXPECT_TRUE(cloud_->Requests("/config/v2/windows").empty());
  EXPECT_EQ(LogCount("Skipping remote config fetch, as user not logged in"), 1);

  // No servers: failures are retried every 20 s until a list arrives.
  tcommon::ResetRemoteConfigForTest();
  Config("{}", 500);
  auto start = clock_->Now();
  std::atomic<int> passes{0};
  // Runs on its own thread because it sleeps on the manual clock, which this thread moves. The
  // stop function lets it end after its second pass; retries belong to the first pass and are not
  // counted.
  auto task = std::async(std::launch::async, [&] {
    tcommon::PeriodicFetchRemoteConfig(
        "v2", [] { return std::string("bob"); }, [] { return std::string("acme"); },
        [] { return std::string("imsi-001010000000001"); }, [&] { return ++passes == 2; });
  });
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(cloud_->WaitForRequests("/config/v2/windows", i));
    // Waiting for both sleepers makes sure the worker has reached its retry sleep; an earlier
    // advance would be lost to it and the next request would not come.
    ASSERT_TRUE(clock_->WaitForPending(2));  // the ticker and the retry sleep
    clock_->Advance(base::Second * 20);
  }
  ASSERT_TRUE(cloud_->WaitForRequests("/config/v2/windows", 3));
  // Requests one to three came at 0, 20 and 40 s.
  EXPECT_EQ(clock_->Now() - start, base::Second * 40);
  // A list arrives at the next retry; the next pass waits for the 300-s tick.
  ASSERT_TRUE(clock_->WaitForPending(2));
  Config(kServers);
  clock_->Advance(base::Second * 20);
  ASSERT_TRUE(cloud_->WaitForRequests("/config/v2/windows", 4));
  // The fourth request came at 60 s, so this leads to 299 s, one second before the tick. The
  // ticker has been waiting since the start, so the time taken by the retries does not push it
  // back.
  clock_->Advance(base::Second * 239);
  EXPECT_EQ(clock_->NextDeadline(), clock_->Now() + base::Second) << "the tick is no longer waiting";
  EXPECT_EQ(cloud_->Requests("/config/v2/windows").size(), 4u);
  clock_->Advance(base::Second);
  task.get();
  // The fifth request belongs to the second pass, which the tick at 300 s let through.
  EXPECT_EQ(cloud_->Requests("/config/v2/windows").size(), 5u);
  EXPECT_FALSE(common::remoteConfig.Get().Servers.empty());
}

// Covers both the file that is read in place of the network and the return to the network when it
// cannot be opened.
TEST_F(RemoteConfigTest, LocalOverride) {
  auto path = (dir_ / "local.json").string();
  std::ofstream(path) << kServers;
  tcommon::LocalConfig.Set("true");
  tcommon::LocalConfigPath.Set(path);
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(common::remoteConfig.Get().Servers.size(), 1u);
  // No request of any kind: reading the file also skips the address check and the report that
  // belong to a "v2" request.
  EXPECT_TRUE(cloud_->Requests().empty());
  // A file that does not open: the network is asked.
  tcommon::LocalConfigPath.Set(path + ".missing");
  Config(kServers);
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(cloud_->Requests("/config/v2/windows").size(), 1u);
  EXPECT_EQ(LogCount("failed to open LocalConfigPath["), 1);
  // Both settings are process-wide; left filled in, they would make later tests look for the local
  // file too.
  tcommon::LocalConfig.Set("");
  tcommon::LocalConfigPath.Set("");
}

}  // namespace
}  // namespace policytest
