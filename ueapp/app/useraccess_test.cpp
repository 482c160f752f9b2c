// The user access report against the fake cloud over HTTPS.
#include "ueapp/app/useraccess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/hostinfo/hostinfo.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/app/server.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Runs a fake cloud with its own test certificates and a server whose configuration already holds
// a SUPI, without which LogUserAccess sends nothing.
class UserAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeers::TestDir("useraccess_");
    fs::create_directories(dir_);
    pki_ = fakecloud::TestPki::Make(dir_.string());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    // Reads reply_ under mu_, because a request may be served on another thread than the one that
    // calls Answer.
    cloud_->Handle("POST", "/ueaccess", [this](const fakecloud::Request&) {
      std::lock_guard l(mu_);
      return reply_;
    });
    cloud_->Start();
    common::TalClServer.Set(cloud_->HostUrl(""));
    common::TalClClientCACertPath.Set(pki_.ca_file);
    cfg_ = std::make_shared<UEConfig>();
    cfg_->Supi = "imsi-001010000000001";
    cfg_->UserID = "alice";
    // No server.Set follows: the tests rely on NewUDPServer making this server the one that
    // server.Get() returns, and TearDown takes it out again.
    srv_ = NewUDPServer(cfg_, "0", "0");
  }
  void TearDown() override {
    server.Set(nullptr);
    srv_.reset();
    cloud_.reset();
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  void Answer(fakecloud::Reply r) {
    std::lock_guard l(mu_);
    reply_ = std::move(r);
  }
  std::mutex mu_;
  // The default answer holds one plain field and one map entry, so a test can see both a replaced
  // value and an added one.
  fakecloud::Reply reply_{200, R"({"user_city":"X","additional_info":{"geo":"eu"}})", "application/json"};
  std::shared_ptr<UEConfig> cfg_;
  std::shared_ptr<UEUDPServer> srv_;
};

TEST(UserAccess, NoControllerGivesAnEmptyRecordAndNoSupi) {
  server.Set(nullptr);
  // The records are compared as dumped JSON, which covers all serialised fields in one check.
  EXPECT_EQ(base::Json(GetUserInfo()).dump(), base::Json(common::UserInfo{}).dump());
  auto st = LogUserAccess();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "SUPI is not set. User might not be verified yet ");
}

TEST_F(UserAccessTest, ReportPostedAndAnswerMerged) {
  ASSERT_TRUE(LogUserAccess());
  ASSERT_EQ(cloud_->Requests("/ueaccess").size(), 1u);
  auto sent = base::Json::parse(cloud_->Requests("/ueaccess")[0].body);
  EXPECT_EQ(sent["supi"], "imsi-001010000000001");
  EXPECT_EQ(sent["user_id"], "alice");
  EXPECT_EQ(sent["user_city"], "");  // location keys are sent, empty
  EXPECT_EQ(sent["user_ip"], "");
  EXPECT_EQ(sent["client_version"], common::Version.Get());
  EXPECT_EQ(sent["client_os"], "Windows Desktop");
  EXPECT_EQ(sent["additional_info"]["clntversion"], common::Version.Get());
  const auto& host = sent["additional_info"]["hostinfo"];
  // The real host answers here, so the "windows" fallback of HostRecord must not show. The
  // "client_os" above comes from common::GetOS and is independent of it.
  EXPECT_EQ(host["os"], "linux");
  EXPECT_NE(host["hostname"], "");
  EXPECT_NE(host["kernelArch"], "");
  EXPECT_EQ(host["hostid"], platform::hostinfo::HostId().value_or(""));
  for (const char* k : {"uptime", "bootTime", "procs", "platform", "platformFamily", "platformVersion", "kernelVersion",
                        "virtualizationSystem", "virtualizationRole"}) {
    EXPECT_TRUE(host.contains(k)) << k;
  }
  // Only the city comes back; the rest stays as sent, the map entry is added.
  auto info = GetUserInfo();
  EXPECT_EQ(info.UserCity, "X");
  EXPECT_EQ(info.Supi, "imsi-001010000000001");
  EXPECT_EQ(info.UserId, "alice");
  EXPECT_EQ(info.AddlInfo["geo"], "eu");
  // The answer's map has no "hostinfo"; the entry survives because the answer is merged into a
  // copy of the sent record.
  EXPECT_TRUE(info.AddlInfo.count("hostinfo"));
}

TEST_F(UserAccessTest, HooksBoundAtStart) {
  InstallUserAccessHooks();
  auto hook = LogUserAccessHook.Get();
  ASSERT_TRUE(hook);
  ASSERT_TRUE(hook());
  EXPECT_EQ(cloud_->Requests("/ueaccess").size(), 1u);
  EXPECT_EQ(common::GetUserInfo().UserCity, "X");  // the foundation reads the same record
  // Both hooks are global and would otherwise stay bound for later tests.
  LogUserAccessHook.Set(nullptr);
  common::userInfoFunc.Set(nullptr);
}

TEST_F(UserAccessTest, FailuresKeepTheLocalValues) {
  Answer({500, "down"});
  auto st = LogUserAccess();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Received response with Status[500 Internal Server Error]");
  // The record was stored before the POST, so the SUPI is there even though the service answered
  // 500.
  EXPECT_EQ(GetUserInfo().Supi, "imsi-001010000000001");
  EXPECT_EQ(GetUserInfo().UserCity, "");

  Answer({200, "not json"});
  EXPECT_FALSE(LogUserAccess());
  // Valid JSON, but with a number where a string belongs: ReadInto fails and its copy is not
  // stored, so UserCity stays empty.
  Answer({200, R"({"user_city":5})"});
  EXPECT_FALSE(LogUserAccess());
  EXPECT_EQ(GetUserInfo().UserCity, "");

  cfg_->Supi.clear();
  const size_t before = cloud_->Requests("/ueaccess").size();
  EXPECT_EQ(LogUserAccess().error().Text(), "SUPI is not set. User might not be verified yet ");
  // The SUPI check comes before the record is built and sent, so the request count does not move.
  EXPECT_EQ(cloud_->Requests("/ueaccess").size(), before);
}

}  // namespace
}  // namespace app
