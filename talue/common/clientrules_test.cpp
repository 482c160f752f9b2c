// The client rules against the fake operations service.
#include "talue/common/clientrules.h"

#include <future>
#include <thread>

#include "talue/common/testing/policy_fixture.h"

namespace policytest {
namespace {

using tcommon::FetchNApplyRules;

// Succeeds without writing anything, so a test that needs the record on disk has to write it
// itself, as ResetOnlyWhenTheFlagTurnsOn does with updateConfig.
base::Status Persist() { return base::Ok(); }

// One address and its label. The label decides the entry's fate when rules are applied: one marked
// "local" can outlive a change of rules that removes its unmarked neighbours.
struct Entry {
  std::string key;
  std::string label;
};

// Seeds a list entry by entry (each with its label).
void Seed(bool allow, const std::vector<Entry>& entries) {
  auto* acl = common::GetAccessControlInstance();
  // WithIP takes one label for a whole batch of addresses, so entries with different labels need
  // separate calls.
  for (const auto& e : entries) acl->WithIP(allow, e.label, {e.key});
  (void)acl->Error();
}

// Closes the default-exclude-list notifier up front. With an open one the first Apply would block
// until a test moved the fake clock on by 10 seconds.
class ClientRulesTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    // The default exclude list is settled unless a test says otherwise.
    tcommon::getDefaultExcludeListDone.Get()->SafeClose();
  }
  // Runs the whole path: request, decode, store and apply. Failures are logged and not returned,
  // so tests judge the outcome by the lists, the record and the log.
  void Apply() { FetchNApplyRules("acme", "bob", Persist); }
};

// Each row gives the lists before, the rules served and the lists expected after. An include list
// takes precedence over an exclude list, and with neither the allow list loses its non-local
// entries.
TEST_F(ClientRulesTest, SplitTunnelOutcomes) {
  struct Case {
    const char* name;
    std::vector<Entry> allow, deny;
    std::vector<std::string> defaults;  // default exclude list (remote configuration)
    std::string rules;
    std::vector<std::string> wantAllow, wantDeny;
    std::vector<std::string> wantTrust;
  };
  const Case cases[] = {
      {"both lists: include only, deny list emptied with its local entries",
       {},
       {{"10.9.0.0/16", "local"}, {"10.8.0.0/16", ""}},
       {},
       R"({"includelist":[{"appid":"a","sdfs":[{"ip":"10.1.0.0/16"}]}],
           "excludelist":[{"appid":"b","sdfs":[{"ip":"10.2.0.0/16"}]}]})",
       {"10.1.0.0/16"},
       {},
       {}},
      {"no lists, empty default list: allow emptied, local deny kept",
       {{"10.3.0.0/16", ""}, {"10.3.1.0/24", "local"}},
       {{"10.4.0.0/16", ""}, {"10.5.0.0/16", "local"}},
       {},
       R"({})",
       {},
       {"10.5.0.0/16"},
       {}},
      {"include mode keeps a local allow entry, drops a local deny entry",
       {{"10.6.0.0/16", "local"}, {"10.7.0.0/16", ""}},
       {{"10.8.0.0/16", "local"}},
       {},
       R"({"INCLUDELIST":[{"sdfs":[{"ip":"10.1.0.0/16"}]}]})",
       {"10.1.0.0/16", "10.6.0.0/16"},
       {},
       {}},
      {"a normalised network whose label is the given text is kept",
       {{"10.1.2.3/16", ""}},
       {},
       {},
       R"({"includelist":[{"sdfs":[{"ip":"10.1.2.3/16"},{"ip":"10.11.0.0/16"}]}]})",
       {"10.1.0.0/16", "10.11.0.0/16"},
       {},
       {}},
      {"exclude mode merges the default exclude list",
       {{"10.12.0.0/16", ""}},
       {{"10.13.0.0/16", ""}},
       {"10.20.0.0/16"},
       R"({"excludelist":[{"sdfs":[{"ip":"10.21.0.0/16"},{"ip":"not an address"}]}]})",
       {},
       {"10.20.0.0/16", "10.21.0.0/16"},
       {}},
      {"trust paths ignored without gateway mode",
       {},
       {},
       {},
       R"({"trustpathlist":[{"sdfs":[{"ip":"10.30.0.0/16"}]}]})",
       {},
       {},
       {}},
  };
  auto* acl = common::GetAccessControlInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAcl();
    // Resets the remembered lists as well as the defaults, so nothing carries over from the row
    // before.
    tcommon::ruleLists.Update([&](tcommon::RuleLists& l) {
      l = {};
      for (const auto& d : c.defaults) l.defaultExcludeList.push_back({"app", "", {{d, "", ""}}});
    });
    Seed(true, c.allow);
    Seed(false, c.deny);
    Rules(c.rules);
    Apply();
    // These are vector comparisons, so order counts; the expected addresses are written in
    // ascending order.
    EXPECT_EQ(Keys(acl->GetIPList(true)), c.wantAllow);
    EXPECT_EQ(Keys(acl->GetIPList(false)), c.wantDeny);
    EXPECT_EQ(acl->GetTrustPathsIPs(), c.wantTrust);
  }
  // The first case's exclude list is only remembered.
  ClearAcl();
  // The loop ended on a row without either list, so the first row is applied again to fill the
  // remembered ones.
  Rules(cases[0].rules);
  Apply();
  auto lists = tcommon::ruleLists.Get();
  // The size must be asserted before the element is read, since indexing an empty vector is
  // undefined.
  ASSERT_EQ(lists.tOpsExcludeList.size(), 1u);
  EXPECT_EQ(lists.tOpsExcludeList[0].Sdfs[0].IP, "10.2.0.0/16");
  ASSERT_EQ(lists.tOpsIncludeList.size(), 1u);
}

TEST_F(ClientRulesTest, RecordFlagsAndStoredFields) {
  // The unknown key holds an array, which shows that a value of any shape is skipped there,
  // whereas a known key with the wrong type fails the decode.
  Rules(R"({"issia":true,"isxdr":true,"isspa":false,"ikeservice":true,"enable_hrot":true,
            "uninstallcode":4321,"devposurl":"https://posture.example","allow_lan_traffic":true,
            "dnsip":"10.53.0.1","isalwayson":true,"unknownkey":[1,2]})");
  Apply();
  auto* acl = common::GetAccessControlInstance();
  EXPECT_TRUE(acl->IsSiaEnabled());
  EXPECT_TRUE(acl->IsXdrEnabled());
  EXPECT_FALSE(acl->IsSpaEnabled());
  record_->With([](tcommon::UserInitConfig& c) {
    EXPECT_TRUE(c.EnableIkeExtSvc);
    EXPECT_TRUE(c.EnableHROT);
    EXPECT_EQ(c.UnInstallCode, 4321u);
    EXPECT_EQ(c.DevPosUrl, "https://posture.example");
    EXPECT_TRUE(c.AllowLanTraffic);
  });
  EXPECT_TRUE(tcommon::alWaysConnected.load());
  EXPECT_EQ(common::PrivateDnsIps.Get(), "10.53.0.1");
  // No DNS address in the next rules: the old one stays.
  Rules(R"({})");
  Apply();
  EXPECT_EQ(common::PrivateDnsIps.Get(), "10.53.0.1");
  // Two applications have run by now, and the message is expected once, from the one whose rules
  // had no address.
  EXPECT_EQ(LogCount("No private DNS Ip configured in tops"), 1);
  // The request: the two keys in order, the user agent of the service.
  auto reqs = cloud_->Requests("/clients/apprules");
  ASSERT_EQ(reqs.size(), 2u);
  // The body is compared as exact text, so the order of the keys and the absence of spaces are
  // part of the check.
  EXPECT_EQ(reqs[0].body, R"({"tenantname":"acme","userid":"bob"})");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "windows");
}

TEST_F(ClientRulesTest, UninstallCodeNeverLogged) {
  // Both spellings match the same field, so either value could end up stored. The test accepts any
  // non-zero code and demands that neither number reaches the log.
  Rules(R"({"uninstallcode":987123,"UnInstallCode":987124})");
  Apply();
  record_->With([](tcommon::UserInitConfig& c) { EXPECT_NE(c.UnInstallCode, 0u); });
  // Proves that something masked was logged; without it the two zero counts below would also hold
  // if nothing had been logged.
  EXPECT_GT(LogCount("***"), 0);
  EXPECT_EQ(LogCount("987123"), 0);
  EXPECT_EQ(LogCount("987124"), 0);
}

TEST_F(ClientRulesTest, MtuStep) {
  std::vector<uint32_t> calls;
  base::Status answer = base::Ok();
  // The hook records every requested MTU and returns whatever `answer` holds at that moment, so a
  // row can choose success or failure without installing a new hook.
  tcommon::SetTunMTUHook.Set([&](uint32_t m) {
    calls.push_back(m);
    return answer;
  });
  // The live value and the record must start out equal, so that the row asking for 1400 really
  // asks for the current MTU.
  common::TunMTU.Set(1400);
  record_->SetTunMtu(1400);
  struct Case {
    const char* name;
    std::string rules;
    bool fail;
    std::vector<uint32_t> wantCalls;
    uint32_t wantRecord;
  };
  // The rows build on one another. The failed change to 1300 must leave 1400 in the record, and
  // the change to 1280 then starts from there.
  const Case cases[] = {
      {"0 changes nothing", R"({"tunMtu":0})", false, {}, 1400},
      {"the current MTU changes nothing", R"({"tunMtu":1400})", false, {}, 1400},
      {"a failing change keeps the old value", R"({"tunMtu":1300})", true, {1300}, 1400},
      {"a new MTU is set and stored", R"({"tunMtu":1280})", false, {1280}, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    answer = c.fail ? base::Status(base::Failf("adapter gone")) : base::Ok();
    Rules(c.rules);
    Apply();
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(record_->GetTunMtu(), c.wantRecord);
  }
  EXPECT_EQ(LogCount("applyRules: SetTunMtu failed..ERROR: adapter gone"), 1);
}

TEST_F(ClientRulesTest, SwitchesWithoutEffect) {
  // Periodic upload stays off even when the rules ask for it; the speed-test
  // report flag is read and nothing acts on it.
  logger::GetLoggerConfigInstance()->WithLogUploadAuto(true);
  Rules(R"({"logsautoupload":true,"uplspeedtestrep":true})");
  // Decoded separately because applying the rules leaves no trace of the report flag. SpeedTest
  // stays false as no key feeds it.
  auto decoded = tcommon::DecodeClientRules(R"({"logsautoupload":true,"uplspeedtestrep":true})");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->UplSpeedTestRep);
  EXPECT_FALSE(decoded->SpeedTest);
  Apply();
  auto lc = logger::GetLoggerConfigInstance();
  // The upload settings are read under the configuration's own mutex.
  std::lock_guard l(lc->mu);
  EXPECT_FALSE(lc->LogUploadConfig->Auto);
}

// Unlike the reset flag, this one acts on every application and not just when it turns on: it is
// already set in the first pass, yet the second still calls the uploader. A failing upload is
// logged.
TEST_F(ClientRulesTest, InstantUploadCallsTheUploader) {
  int uploads = 0;
  Rules(R"({"logsinstantupload":true})");
  Apply();
  EXPECT_EQ(LogCount("LogInstantUpload: ERROR: log uploader func not set"), 1);
  tcommon::SetLogUploaderFunc([&] {
    ++uploads;
    return base::Status(base::Failf("collector down"));
  });
  Apply();
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(LogCount("LogInstantUpload ERROR: collector down"), 1);
}

TEST_F(ClientRulesTest, FailedFetchChangesNothing) {
  // Even an empty rules object would remove this entry, so its survival shows that nothing was
  // applied after a failed fetch.
  Seed(true, {{"10.1.0.0/16", ""}});
  record_->UpdateDevPosUrl("kept");
  struct Case {
    const char* name;
    std::string ws, user;
    int status;
    std::string body;
    std::string wantErr;
    std::size_t wantRequests;
  };
  // The wrong-type row puts a valid devposurl ahead of the bad field. The record must still say
  // "kept", so a half-decoded answer is never stored.
  const Case cases[] = {
      {"empty workspace", "", "bob", 200, "{}", "Invalid Credentials ", 0},
      {"empty user", "acme", "", 200, "{}", "Invalid Credentials ", 0},
      {"status 500", "acme", "bob", 500, "{}", "Response Status[500 Internal Server Error] Not OK ", 1},
      {"not an object", "acme", "bob", 200, "[1,2]", "cannot unmarshal array", 1},
      {"wrong type", "acme", "bob", 200, R"({"devposurl":"x","isalwayson":"yes"})", "ClientRules.isalwayson", 1},
      {"wrong number", "acme", "bob", 200, R"({"tunMtu":-1})", "ClientRules.tunMtu", 1},
      {"not JSON", "acme", "bob", 200, "{", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake service keeps counting across rows, so the difference is what matters. It is 0 for
    // an empty workspace or user, which are refused before a request is sent.
    auto before = cloud_->Requests("/clients/apprules").size();
    Rules(c.body, c.status);
    auto r = tcommon::fetchRules(c.ws, c.user);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.wantErr), std::string::npos) << r.error().Text();
    // Must be checked before FetchNApplyRules below, which fetches again and would raise the
    // count.
    EXPECT_EQ(cloud_->Requests("/clients/apprules").size() - before, c.wantRequests);
    FetchNApplyRules(c.ws, c.user, Persist);
    EXPECT_EQ(Keys(common::GetAccessControlInstance()->GetIPList(true)), std::vector<std::string>{"10.1.0.0/16"});
    EXPECT_EQ(record_->With([](tcommon::UserInitConfig& cfg) { return cfg.DevPosUrl; }), "kept");
  }
  EXPECT_GE(LogCount("Failed to fetch rules from remote...ERROR: Invalid Credentials "), 2);
}

TEST_F(ClientRulesTest, FirstApplicationWaitsForTheDefaultExcludeList) {
  // Replaces the notifier that SetUp closed with an open one, so the first application has
  // something to wait for.
  tcommon::getDefaultExcludeListDone.Set(tcommon::NewNotifyChanT());
  Rules(R"({"excludelist":[{"sdfs":[{"ip":"10.21.0.0/16"}]}]})");
  // Never closed: the application goes on after 10 s of the clock.
  auto first = std::async(std::launch::async, [&] { Apply(); });
  // The clock may move only once the wait is registered. Otherwise the 10 seconds would be counted
  // from a later moment and the checks below would fail.
  ASSERT_TRUE(clock_->WaitForPending(1));
  auto start = clock_->Now();
  // Stops at 9.999 seconds, one millisecond short of the limit, to pin the exact length of the
  // wait.
  clock_->Advance(base::Second * 10 - base::Millisecond);
  EXPECT_EQ(clock_->Pending(), 1u);  // its wait has not ended
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_->Advance(base::Millisecond);
  first.get();
  EXPECT_EQ(clock_->Now() - start, base::Second * 10);
  EXPECT_EQ(Keys(common::GetAccessControlInstance()->GetIPList(false)), std::vector<std::string>{"10.21.0.0/16"});
  // A wait that timed out keeps the notifier, so a later application still looks at it; it is
  // dropped once it has been seen closed.
  EXPECT_NE(tcommon::getDefaultExcludeListDone.Get(), nullptr);
  // Closed now: the next application sees it at once and forgets it.
  tcommon::getDefaultExcludeListDone.Get()->SafeClose();
  Apply();
  EXPECT_EQ(tcommon::getDefaultExcludeListDone.Get(), nullptr);
  // Later ones do not wait at all (a wait would never end on this clock).
  Apply();
}

// Counts requests being served at the same moment. The rules lock covers the fetch as well as the
// application, so the peak must be 1.
TEST_F(ClientRulesTest, SecondFetchWaitsForTheFirst) {
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::atomic<int> n{0};
  cloud_->Handle("POST", "/clients/apprules", [&](const fakecloud::Request&) {
    int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    int i = n++;
    // Holds the reply back long enough for a second fetch to overlap if nothing kept it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inFlight;
    // The first applies an include list; the second an exclude list, which
    // removes what the first added.
    return fakecloud::Reply{200,
                            i == 0 ? R"({"includelist":[{"sdfs":[{"ip":"10.1.0.0/16"}]}]})"
                                   : R"({"excludelist":[{"sdfs":[{"ip":"10.2.0.0/16"}]}]})",
                            "application/json"};
  });
  auto a = std::async(std::launch::async, [&] { Apply(); });
  // The second call starts after the first request has arrived, which fixes who gets the include
  // list and who the exclude list.
  ASSERT_TRUE(cloud_->WaitForRequests("/clients/apprules", 1));
  auto b = std::async(std::launch::async, [&] { Apply(); });
  a.get();
  b.get();
  EXPECT_EQ(maxInFlight.load(), 1);
  auto* acl = common::GetAccessControlInstance();
  EXPECT_TRUE(acl->GetIPList(true).empty());
  EXPECT_EQ(Keys(acl->GetIPList(false)), std::vector<std::string>{"10.2.0.0/16"});
}

TEST_F(ClientRulesTest, ResetOnlyWhenTheFlagTurnsOn) {
  int resets = 0;
  // Wires a record up as a starting service would: its reset counts here, it becomes the shared
  // record, and the client reset asks this same record. The lambda holds the pointer, so the
  // record stays alive.
  auto bind = [&](std::shared_ptr<tcommon::UserConfig> rec) {
    rec->SetResetAllSvcFunc([&] { ++resets; });
    common::userConfig.Set(rec);
    tcommon::SetClientResetFunc([rec] { rec->CheckResetService(); });
  };
  bind(record_);
  Rules(R"({"clientresetflag":true})");
  Apply();
  EXPECT_EQ(resets, 1);
  ASSERT_TRUE(record_->updateConfig());
  // The service restarts: the record read back still holds the flag, and the
  // operations service still sends it.
  auto restarted = std::make_shared<tcommon::UserConfig>((dir_ / "talclient.conf").string());
  ASSERT_TRUE(restarted->ReadConfig());
  // Makes sure the flag really survived the trip through the file; otherwise the unchanged count
  // below would prove nothing about restarts.
  EXPECT_TRUE(restarted->With([](tcommon::UserInitConfig& c) { return c.ResetService; }));
  bind(restarted);
  Apply();
  EXPECT_EQ(resets, 1);
  // The administrator clears it, then sets it again: one more reset.
  Rules(R"({"clientresetflag":false})");
  Apply();
  EXPECT_EQ(resets, 1);
  // The full sequence is on, on after restart, off, on. Two of these are changes from off to on,
  // hence two resets.
  Rules(R"({"clientresetflag":true})");
  Apply();
  EXPECT_EQ(resets, 2);
}

TEST_F(ClientRulesTest, SyncRunsAtOnceThenEvery900Seconds) {
  int passes = 0;
  std::string ws = "acme";
  auto task = std::async(std::launch::async, [&] {
    // The stop function runs after each pass and answers true on the third, so the task ends by
    // itself and can be joined.
    tcommon::SyncClientRules([&] { return ws; }, [] { return std::string("bob"); }, Persist,
                             [&] { return ++passes == 3; });
  });
  ASSERT_TRUE(cloud_->WaitForRequests("/clients/apprules", 1));
  // The request is seen before the task starts its wait, so the pending timer has to be awaited
  // too before the clock moves.
  ASSERT_TRUE(clock_->WaitForPending(1));
  EXPECT_EQ(cloud_->Requests("/clients/apprules").size(), 1u);
  clock_->Advance(base::Second * 899);
  EXPECT_EQ(cloud_->Requests("/clients/apprules").size(), 1u);
  clock_->Advance(base::Second);
  ASSERT_TRUE(cloud_->WaitForRequests("/clients/apprules", 2));
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second * 900);
  task.get();
  EXPECT_EQ(cloud_->Requests("/clients/apprules").size(), 3u);
}

TEST_F(ClientRulesTest, GatewayTrustPaths) {
  auto* acl = common::GetAccessControlInstance();
  acl->WithTrustPathsIP("", {"10.40.0.0/16"});
  acl->WithTrustPathsIP("local", {"10.41.0.0/16"});
  acl->WithTrustPathsIP("", {"10.42.0.0/16"});
  auto rules =
      tcommon::DecodeClientRules(R"({"trustpathlist":[{"sdfs":[{"ip":"10.42.0.0/16"},{"ip":"10.43.0.0/16"}]}]})");
  ASSERT_TRUE(rules);
  tcommon::applyCgwRules(*rules);
  EXPECT_EQ(acl->GetTrustPathsIPs(), (std::vector<std::string>{"10.41.0.0/16", "10.42.0.0/16", "10.43.0.0/16"}));
  // In gateway mode the split-tunnel step is skipped.
  common::GwMode.Set("TRUE");
  Rules(R"({"excludelist":[{"sdfs":[{"ip":"10.2.0.0/16"}]}],"trustpathlist":[]})");
  Apply();
  EXPECT_TRUE(acl->GetIPList(false).empty());
  EXPECT_EQ(LogCount("CGW is only GWMode, Received trustpathlist = "), 1);
}

}  // namespace
}  // namespace policytest
