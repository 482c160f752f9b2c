// The TPM and user-verification commands: swtpm as the TPM, the fake cloud
// as the subscriber API, a listener on the event port.
#include "talue/common/tpmverify.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "platform/process.h"
#include "platform/tpm/testing/swtpm_peer.h"
#include "platform/tpm/tpm.h"
#include "talue/common/event_listener.h"
#include "talue/common/userconfig.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/common/secrets.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"

namespace {

namespace fs = std::filesystem;

// Pins the exact comparison: "TPM Not Supported" has its own event, while the same text with a
// trailing space falls to "Failed", as do the switch and parsing errors.
TEST(EnableTpm, FailureTextsToEvents) {
  struct Case {
    const char* text;
    const char* event;
  };
  const Case cases[] = {
      {"TPM Memory Full", "TPMMemoryFull"},     {"TPM Access Denied", "TPMAccessDenied"},
      {"TPM Not Supported", "TPMNotSupported"}, {"TPM Not Supported ", "Failed"},
      {"Failed to Enable TPM ", "Failed"},      {"EnableTpm: parsing failed: failed to convert to bool", "Failed"}};
  for (const auto& c : cases) EXPECT_EQ(tcommon::TpmFailureEvent(c.text), c.event) << c.text;
}

// EnableTpm against the configuration record and its file; each test starts
// its own swtpm where it needs one.
class EnableTpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeers::TestDir("enabletpm_");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    common::SetMachineKeyPath((dir_ / "machine.key").string());
    // Reset before the record is built, because the record is given a pointer to this
    // configuration below.
    tpm::ResetTpmConfForTest();
    record_ = std::make_shared<tcommon::UserConfig>((dir_ / "talclient.conf").string());
    ASSERT_TRUE(record_->ReadConfig());
    // Ties the record to the live TPM configuration, so that updateConfig stores the state the
    // command leaves behind.
    record_->With([](auto& c) { c.TpmInUse = &tpm::GetTpmConf(true); });
    // Writes the file once up front, so the tests have a stored state to compare with after a
    // refused command.
    ASSERT_TRUE(record_->updateConfig());
  }
  void TearDown() override {
    // The record holds a pointer to the TPM configuration, so it is released before that
    // configuration is reset.
    record_.reset();
    tpm::ResetTpmConfForTest();
    platform::tpm::SetTcti("");
    common::SetMachineKeyPath("");
    fs::remove_all(dir_);
  }
  // Sends the request through the same entry as a real command and counts the write-backs, which
  // lets a test tell "refused early" from "tried and stored".
  base::Status Run(const std::string& request) {
    return tcommon::HandleEnableTPMUDP(base::Json::parse(request), [this] {
      ++writes_;
      return record_->updateConfig();
    });
  }
  std::string File() { return ReadText(dir_ / "talclient.conf"); }
  // "tpm_config"."enabled" of the file.
  bool StoredEnabled() {
    auto j = base::ParseJson(File());
    // A missing member reads as null, which is not equal to true, so a file without the setting
    // counts as off.
    return j && (*j)["tpm_config"]["enabled"] == true;
  }
  static std::string ReadText(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // tpm2-tools against `peer`.
  static std::string Tool(const platform::tpm::SwtpmPeer& peer, const std::string& prog,
                          const std::vector<std::string>& args) {
    // The environment variable points the tool at the same swtpm the code under test uses, so both
    // see the same objects.
    auto r = platform::Run(prog, args, {.env = {{"TPM2TOOLS_TCTI", peer.Tcti()}}});
    EXPECT_TRUE(r);
    // Returning an empty text lets the test report further failures without dereferencing a
    // missing result.
    if (!r) return "";
    EXPECT_EQ(r->exit_code, 0) << prog << ": " << r->err;
    return r->out;
  }

  // The persistent handles, in lower case as the setting writes them.
  static std::string Persistent(const platform::tpm::SwtpmPeer& peer) {
    std::string out = Tool(peer, "tpm2_getcap", {"handles-persistent"});
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }

  fs::path dir_;
  std::shared_ptr<tcommon::UserConfig> record_;
  // Constructed with the fixture and so in place before the first command sends its event.
  tcommon::testing::EventListener port_;
  int writes_ = 0;
};

TEST_F(EnableTpmTest, OnAndOffWithSwtpm) {
  platform::tpm::SwtpmPeer peer;
  REQUIRE_PEER(peer.Ok(), "swtpm");
  platform::tpm::SetTcti(peer.Tcti());
  // Kept to show that the refused requests below leave the file byte for byte unchanged.
  const std::string before = File();
  // "enable" that is no flag, or none at all: "Failed", nothing written.
  for (const char* req : {R"({"action":"EnableTpm","enable":"true"})", R"({"action":"EnableTpm"})"}) {
    SCOPED_TRACE(req);
    EXPECT_FALSE(Run(req));
    // Every Run sends one event, which has to be taken before the next Run, or later checks would
    // see the wrong one.
    auto ev = port_.NextEvent();
    EXPECT_EQ(ev["EventID"], "Failed");
    EXPECT_EQ(ev["Code"], 400);
  }
  // Both requests fail while "enable" is being checked, before the TPM or the write-back is
  // reached. The text "true" is not accepted as a flag.
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(File(), before);

  // On: "Success" 200 and stored.
  ASSERT_TRUE(Run(R"({"action":"EnableTpm","enable":true})"));
  auto ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "Success");
  EXPECT_EQ(ev["Code"], 200);
  EXPECT_EQ(ev["Data"], base::Json::object());
  EXPECT_TRUE(tpm::GetTpmConf(true).Enabled);
  EXPECT_TRUE(StoredEnabled());
  EXPECT_EQ(writes_, 1);

  // A secret sealed while on is gone once off.
  auto& conf = tpm::GetTpmConf(true);
  ASSERT_TRUE(conf.SealV2("passcode", tpm::Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
  // Copied because switching off empties ObjectHandle, and the old value is needed below to show
  // that the object has left the TPM.
  const std::string handle = conf.ObjectHandle;
  // Persistent TPM 2.0 objects have handles that start with 0x81, so this confirms that the secret
  // was not left in a transient slot.
  ASSERT_EQ(handle.rfind("0x81", 0), 0u);
  EXPECT_NE(Persistent(peer).find(handle), std::string::npos);
  ASSERT_TRUE(Run(R"({"action":"EnableTpm","enable":false})"));
  ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "Success");
  EXPECT_EQ(ev["Code"], 200);
  EXPECT_FALSE(tpm::GetTpmConf(true).Enabled);
  EXPECT_EQ(tpm::GetTpmConf(true).ObjectHandle, "");
  // Looks in the TPM itself: clearing the handle in the configuration alone would leave the sealed
  // object behind.
  EXPECT_EQ(Persistent(peer).find(handle), std::string::npos);
  EXPECT_FALSE(StoredEnabled());
  EXPECT_EQ(writes_, 2);
}

// Switching on with no free slot must stop at the memory check, before the configuration is
// changed or written.
TEST_F(EnableTpmTest, FullTransientSlots) {
  platform::tpm::SwtpmPeer peer;
  REQUIRE_PEER(peer.Ok(), "swtpm");
  platform::tpm::SetTcti(peer.Tcti());
  // Without a resource manager the objects tpm2-tools create stay loaded:
  // three fill every transient slot.
  for (int i = 0; i < 3; ++i)
    Tool(peer, "tpm2_createprimary", {"-C", "o", "-c", (dir_ / ("primary" + std::to_string(i) + ".ctx")).string()});
  const std::string before = File();
  // The request has no "action" member; the handler looks at "enable" alone.
  auto st = Run(R"({"enable":true})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "TPM Memory Full");
  auto ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "TPMMemoryFull");
  EXPECT_EQ(ev["Code"], 400);
  EXPECT_FALSE(tpm::GetTpmConf(true).Enabled);
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(File(), before);
}

// Four runs, each case with on and off. Both directions fail because the access check comes before
// the flag is acted on.
TEST_F(EnableTpmTest, NoTpm) {
  struct Case {
    const char* what;
    std::string tcti;
    const char* event;
  };
  const Case cases[] = {
      // No device: the machine has no TPM.
      {"no device", "device:" + (dir_ / "tpmrm0").string(), "TPMNotSupported"},
      // A transport that does not answer is another failure.
      {"closed port", "swtpm:host=127.0.0.1,port=1", "Failed"},
  };
  const std::string before = File();
  for (const auto& c : cases) {
    platform::tpm::SetTcti(c.tcti);
    for (const char* req : {R"({"enable":true})", R"({"enable":false})"}) {
      SCOPED_TRACE(std::string(c.what) + " " + req);
      auto st = Run(req);
      ASSERT_FALSE(st);
      // The exact text is compared only for the missing device; the closed port is judged by its
      // event alone.
      if (std::string(c.event) == "TPMNotSupported") {
        EXPECT_EQ(st.error().Text(), "TPM Not Supported");
      }
      auto ev = port_.NextEvent();
      EXPECT_EQ(ev["EventID"], c.event);
      EXPECT_EQ(ev["Code"], 400);
    }
  }
  // Counted over all four runs: none of them got as far as the write-back.
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(File(), before);
  EXPECT_FALSE(tpm::GetTpmConf(true).Enabled);
}

// Runs the verification against a fake subscriber API on a manual clock, so the 120 s limit passes
// without real waiting. A test sets answer_ and then calls Verify.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("verify_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    pki_ = fakecloud::TestPki::Make(dir_.string());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    // The prefix "/" catches every GET, and answer_ is looked up per request, so a test can
    // replace it after the cloud has started.
    cloud_->HandlePrefix("GET", "/", [this](const fakecloud::Request& r) { return answer_(r); });
    cloud_->Start();
    tcommon::SubApiBaseUrl.Set(cloud_->HostUrl(""));
    common::SubApiCertPath.Set(pki_.ca_file);
    base::SetClock(clock_);
  }
  void TearDown() override {
    // The real clock and the default settings are put back because they are process-wide and would
    // reach the next test.
    base::SetClock(nullptr);
    cloud_.reset();
    tcommon::SubApiBaseUrl.Set(std::string("https://") + common::kDefaultSubApiHost);
    common::SubApiCertPath.Set("");
    fs::remove_all(dir_);
  }
  // Runs a verification while the clock moves on whenever the poll sleeps.
  base::Status Verify(const std::string& ws, const std::string& user) {
    // VerifyUser blocks in its poll pause until the manual clock moves, so a second thread has to
    // advance it.
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        // Advances by exactly one pause when a sleeper is waiting. The 20 ms limit on the wait
        // lets the loop notice done when no one sleeps any more.
        if (clock_->WaitForPending(1, std::chrono::milliseconds(20))) clock_->Advance(tcommon::kVerifyPollPause);
      }
    });
    auto st = tcommon::VerifyUser(ws, user);
    // Set before the join, or the thread would not end. The join must come before the return,
    // because the lambda refers to locals of this function.
    done = true;
    mover.join();
    return st;
  }
  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::function<fakecloud::Reply(const fakecloud::Request&)> answer_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  tcommon::testing::EventListener port_;
};

fakecloud::Reply Json(int status, const std::string& body) { return {status, body, "application/json"}; }

// Follows the normal path: the tenant request yields t-1, the user poll answers 2 and moves
// polling to the transaction endpoint, and that answers 3 with the SUPI. One pause lies between
// the two polls.
TEST_F(VerifyTest, VerifiedAfterThreeRequests) {
  int n = 0;
  answer_ = [&](const fakecloud::Request& r) {
    ++n;
    if (r.path.starts_with("/tenant/sso_status/")) return Json(200, R"({"transid":"t-1"})");
    if (r.path == "/user/status/client/t-1/bob") return Json(200, R"({"status":2})");
    if (r.path == "/trans/status/client/t-1") return Json(200, R"({"status":3,"supi":"imsi-001010000000009"})");
    return Json(404, "{}");
  };
  ASSERT_TRUE(Verify("acme", "bob"));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(tcommon::VerifiedSupi(), "imsi-001010000000009");
  auto ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "Verified");
  EXPECT_EQ(ev["Code"], 200);
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "windows");
}

// Each row ends the verification at one point. One request means that the tenant answer was final,
// two that the first poll was.
TEST_F(VerifyTest, Failures) {
  struct Case {
    const char* name;
    int tenantStatus;
    std::string tenant;
    int pollStatus;
    std::string poll;
    std::string wantErr;
    std::size_t wantRequests;
  };
  // An error code shows up in the text only if the answer was evaluated: status 3 without a SUPI
  // reports 7. Members of the wrong type or a missing transid throw, which gives "<nil>".
  const Case cases[] = {
      {"status 1", 200, R"({"transid":"t-1"})", 200, R"({"status":1})", "ErrorCode: <nil> ", 2},
      {"poll 403 with an error code", 200, R"({"transid":"t-1"})", 403, R"({"errcode":"E42"})", "ErrorCode: E42 ", 2},
      {"tenant 403 with an error code", 403, R"({"errcode":17})", 200, "{}", "ErrorCode: 17 ", 1},
      {"tenant answer not JSON", 200, "<html>", 200, "{}", "ErrorCode: <nil> ", 1},
      {"status 3 without supi", 200, R"({"transid":"t-1"})", 200, R"({"status":3,"errcode":7})", "ErrorCode: 7 ", 2},
      {"supi not a text", 200, R"({"transid":"t-1"})", 200, R"({"status":3,"supi":5})", "ErrorCode: <nil> ", 2},
      {"transid missing", 200, R"({})", 200, R"({})", "ErrorCode: <nil> ", 1},
      {"status not a number", 200, R"({"transid":"t-1"})", 200, R"({"status":"2"})", "ErrorCode: <nil> ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cloud keeps its requests across the rows, so each row counts the difference.
    auto before = cloud_->Requests().size();
    answer_ = [&](const fakecloud::Request& r) {
      if (r.path.starts_with("/tenant/sso_status/")) return Json(c.tenantStatus, c.tenant);
      return Json(c.pollStatus, c.poll);
    };
    auto st = Verify("acme", "bob");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.wantErr);
    EXPECT_EQ(cloud_->Requests().size() - before, c.wantRequests);
    auto ev = port_.NextEvent();
    EXPECT_EQ(ev["EventID"], "Verification Failed");
    EXPECT_EQ(ev["Code"], 400);
    EXPECT_EQ(ev["Data"], base::Json::object());
    // A failed verification must leave no SUPI behind.
    EXPECT_EQ(tcommon::VerifiedSupi(), "");
  }
}

// A status that stays at 2 has to end at the limit with the normal failure event.
TEST_F(VerifyTest, PendingForEverEndsAfter120Seconds) {
  answer_ = [&](const fakecloud::Request& r) {
    if (r.path.starts_with("/tenant/sso_status/")) return Json(200, R"({"transid":"t-1"})");
    return Json(200, R"({"status":2})");
  };
  auto start = clock_->Now();
  ASSERT_FALSE(Verify("acme", "bob"));
  EXPECT_EQ(port_.NextEvent()["EventID"], "Verification Failed");
  // Holds exactly because the clock moves in whole pauses of one second and the loop stops as soon
  // as the deadline is reached, not after it.
  EXPECT_EQ(clock_->Now() - start, tcommon::kVerifyLimit);
  // One tenant request, then one poll a second for 120 s.
  auto n = cloud_->Requests().size();
  // One tenant request and polls at 0 to 119 s make 121; the bounds leave a little room around
  // that.
  EXPECT_GE(n, 118u);
  EXPECT_LE(n, 122u);
}

// The separators sit in the workspace, the user id and the transid sent by the server, so values
// from both sides are covered. Status 1 ends the run after one poll.
TEST_F(VerifyTest, ValuesAreOnePathSegmentEach) {
  answer_ = [&](const fakecloud::Request& r) {
    if (r.path.starts_with("/tenant/sso_status/")) return Json(200, R"({"transid":"t/1?x"})");
    return Json(200, R"({"status":1})");
  };
  (void)Verify("a/b c", "u#1%");
  port_.NextEvent();
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // target is the request as sent and path its decoded form. Comparing both shows that the slash
  // travelled as %2F and did not split the segment.
  EXPECT_EQ(reqs[0].target, "/tenant/sso_status/a%2Fb%20c");
  EXPECT_EQ(reqs[0].path, "/tenant/sso_status/a/b c");
  // "t/1?x" becomes "t%2F1%3Fx" and "u#1%" becomes "u%231%25", so neither a query nor a fragment
  // begins inside a value.
  EXPECT_EQ(reqs[1].target, "/user/status/client/t%2F1%3Fx/u%231%25");
}

}  // namespace
