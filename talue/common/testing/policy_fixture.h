// Test fixture of the client policy: the fake cloud over HTTPS standing in for
// the operations service, the client service and the IP-echo service (its CA
// installed as the only system root of the test through SSL_CERT_DIR), a
// configuration record in a temporary folder, the manual clock, the access
// lists emptied, and the log lines of the test (memory and log file).
#pragma once

#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "talue/common/clientrules.h"
#include "talue/common/hooks.h"
#include "talue/common/notifychan.h"
#include "talue/common/remoteconfig.h"
#include "talue/common/upgrade.h"
#include "talue/common/userconfig.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/app/server.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/state.h"

namespace policytest {

namespace fs = std::filesystem;

// The lock is held until the function returns, so the lists are emptied as one step. The list for
// allow = true is cleared first, then the one for false, then the trusted paths. The error state
// is read and dropped at the end, so a failed deletion does not show here.
inline void ClearAcl() {
  auto* acl = common::GetAccessControlInstance();
  auto lk = acl->Lock();
  acl->WithoutAclHandler();
  acl->WithVpnConnected(false);
  for (bool allow : {true, false}) {
    std::vector<std::string> keys;
    // The keys are gathered before HardDelIPs runs, so the loop does not walk a list that is being
    // changed.
    for (const auto& [k, _] : acl->GetIPList(allow)) keys.push_back(k);
    acl->HardDelIPs(allow, keys);
    auto domains = acl->GetDomains(allow);
    if (!domains.empty()) acl->WithoutDomains(allow, domains);
  }
  acl->HardDelTrustPathsIPs(acl->GetTrustPathsIPs());
  (void)acl->Error();
}

// Reduces an access map to its keys in the map's own iteration order; an empty map gives an empty
// vector.
inline std::vector<std::string> Keys(const common::AccessMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

// Settings, hooks, clock, log output and environment are process-wide. Whatever SetUp installs,
// TearDown has to take back, or the next test in the same process starts with it.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeers::TestDir("policy_");
    // Leftovers of an earlier run must go first, because copy_file below throws when its target
    // already exists.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "roots");
    pki_ = fakecloud::TestPki::Make(dir_.string());
    // The test CA as the system's one trusted root.
    char hash[16];
    // OpenSSL finds a CA in a certificate directory by file name: the subject hash as eight hex
    // digits plus ".0". Under another name the copied CA would not be found. The name takes 11
    // bytes with its terminator, so 16 are enough.
    std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(pki_.ca.cert.get()));
    fs::copy_file(pki_.ca_file, dir_ / "roots" / hash);
    // An unset variable is kept as an empty string, which TearDown turns back into "unset".
    oldCertDir_ = std::getenv("SSL_CERT_DIR") ? std::getenv("SSL_CERT_DIR") : "";
    ::setenv("SSL_CERT_DIR", (dir_ / "roots").c_str(), 1);

    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    // The handlers read their slot anew for each request, so a test can change an answer through
    // Rules or Config while the cloud is running. Both configuration routes below share config_.
    cloud_->Handle("POST", "/clients/apprules", [this](const fakecloud::Request&) { return Get(rules_); });
    cloud_->Handle("POST", "/config/v2/windows", [this](const fakecloud::Request&) { return Get(config_); });
    cloud_->Handle("GET", "/config/windows", [this](const fakecloud::Request&) { return Get(config_); });
    cloud_->Handle("POST", "/ueaccess", [this](const fakecloud::Request&) { return Get(access_); });
    cloud_->Handle("GET", "/echo", [this](const fakecloud::Request&) { return Get(echo_); });
    cloud_->Start();
    common::TopsEndpoint.Set(cloud_->HostUrl(""));
    common::TalClServer.Set(cloud_->HostUrl(""));
    common::TalClClientCACertPath.Set(pki_.ca_file);
    tcommon::UserIpEchoUrl.Set(cloud_->HostUrl("/echo"));

    // The log manager's own timers stay on the real clock.
    auto lc = logger::GetLoggerConfigInstance();
    lc->WithLogDir(dir_.string()).WithLogRotate(false).WithLogCleanup(false);
    base::SetClock(clock_);
    logger::SetLevel(logger::TraceLevel);
    oldOut_ = logger::SetOutput(mem_);

    record_ = std::make_shared<tcommon::UserConfig>((dir_ / "talclient.conf").string());
    // A failed ASSERT leaves SetUp at once and the test body is skipped, but GoogleTest still
    // calls TearDown.
    ASSERT_TRUE(record_->ReadConfig());
    common::userConfig.Set(record_);
    // The lambda owns a reference to the record, which therefore lives at least until TearDown
    // installs nullptr.
    tcommon::SetUpdateLocalConfFunc([r = record_] { return r->updateConfig(); });
    tcommon::ResetUpgradeConfigInstanceForTest();
    // Fetched after the reset above, so the short waits (5 ms steps, 500 ms limit) land on the
    // instance the test will use.
    auto up = tcommon::GetUpgradeConfigInstance();
    up->startPoll = std::chrono::milliseconds(5);
    up->startLimit = std::chrono::milliseconds(500);

    tcommon::ResetClientRulesForTest();
    tcommon::ResetRemoteConfigForTest();
    // The hook captures this and must be removed before the fixture is destroyed, as TearDown
    // does.
    tcommon::IsSessionEstablishedHook.Set([this] { return established_.load(); });
    oldMtuHook_ = tcommon::SetTunMTUHook.Get();
    tcommon::SetTunMTUHook.Set(nullptr);
    common::TunMTU.Set(0);
    common::PrivateDnsIps.Set("");
    ClearAcl();
  }

  void TearDown() override {
    // Background tasks are waited for first, while the record, the hooks and the cloud they may
    // use are still in place.
    tcommon::WaitRemoteConfigTasks();
    tcommon::GetUpgradeConfigInstance()->StopPeriodicUpgrade();
    tcommon::ResetUpgradeConfigInstanceForTest();
    tcommon::SetUpdateLocalConfFunc(nullptr);
    tcommon::SetClientResetFunc(nullptr);
    tcommon::SetLogUploaderFunc(nullptr);
    tcommon::SetTunMTUHook.Set(oldMtuHook_);
    tcommon::IsSessionEstablishedHook.Set(nullptr);
    tcommon::ResetClientRulesForTest();
    tcommon::ResetRemoteConfigForTest();
    common::userConfig.Set(nullptr);
    app::server.Set(nullptr);
    ClearAcl();
    // The handlers read mu_ and the reply slots, which are declared after cloud_ and so would be
    // destroyed before it. Dropping the cloud here ends it while they still exist.
    cloud_.reset();
    common::TopsEndpoint.Set(common::kDefaultTopsEndpoint);
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    tcommon::UserIpEchoUrl.Set(tcommon::kDefaultUserIpEchoUrl);
    common::GwMode.Set("");
    common::PrivateDnsIps.Set("");
    common::TunMTU.Set(0);
    logger::SetOutput(oldOut_);
    logger::SetLevel(logger::InfoLevel);
    base::SetClock(nullptr);
    if (oldCertDir_.empty())
      ::unsetenv("SSL_CERT_DIR");
    else
      ::setenv("SSL_CERT_DIR", oldCertDir_.c_str(), 1);
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so cleanup cannot end the
    // test with an exception.
    fs::remove_all(dir_, ec);
  }

  // Takes the slot by reference but reads it under the lock and returns a copy, so a concurrent
  // Set cannot change a reply that is being sent.
  fakecloud::Reply Get(const fakecloud::Reply& r) {
    std::lock_guard l(mu_);
    return r;
  }
  void Set(fakecloud::Reply& slot, int status, std::string body) {
    std::lock_guard l(mu_);
    slot = fakecloud::Reply{status, std::move(body), "application/json"};
  }
  void Rules(std::string body, int status = 200) { Set(rules_, status, std::move(body)); }
  void Config(std::string body, int status = 200) { Set(config_, status, std::move(body)); }

  // The log lines of the test so far: memory and the log file the log
  // manager may have switched to.
  std::string LogText() {
    // Memory lines come first, then the file, so the text is not in time order across the two. A
    // missing file adds nothing.
    std::string all;
    for (auto& l : mem_->Lines()) all += l + "\n";
    std::ifstream f(dir_ / "talvo.log");
    std::ostringstream ss;
    ss << f.rdbuf();
    return all + ss.str();
  }
  int LogCount(const std::string& needle) {
    std::string t = LogText();
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

  // The UE application's controller with a configuration (user information).
  std::shared_ptr<app::UEConfig> Controller() {
    auto cfg = std::make_shared<app::UEConfig>();
    cfg->Supi = "imsi-001010000000001";
    cfg->UserID = "bob";
    // The server is kept in srv_, which holds it for the rest of the test, while the caller gets
    // the configuration.
    srv_ = app::NewUDPServer(cfg, "0", "0");
    return cfg;
  }

  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<logger::MemoryOutput> mem_ = std::make_shared<logger::MemoryOutput>();
  std::shared_ptr<logger::Output> oldOut_;
  std::shared_ptr<tcommon::UserConfig> record_;
  std::shared_ptr<app::UEUDPServer> srv_;
  // Atomic because the session hook may read it on another thread while the test changes it.
  std::atomic<bool> established_{false};
  std::string oldCertDir_;
  tcommon::SetTunMTUFunc oldMtuHook_;
  // Guards the four reply slots below, which are shared between the test and the cloud's handlers.
  std::mutex mu_;
  fakecloud::Reply rules_{200, "{}", "application/json"};
  fakecloud::Reply config_{200, "{}", "application/json"};
  fakecloud::Reply access_{200, "{}", "application/json"};
  fakecloud::Reply echo_{200, R"({"ip":""})", "application/json"};
};

}  // namespace policytest
