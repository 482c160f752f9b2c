// The split-tunnel commands, the certificate command and the replies, with
// a listener on the event port. The binary runs in a network namespace of
// its own (the tunnel's test world) and a mount namespace of its own: the
// resolver points at 127.0.0.1, where nothing answers, so a name outside the
// hosts file fails at once and no query leaves the machine.
#include "talue/common/splittunnel.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils/logger/log.h"
#include "common/utils/logger/testing/log_capture.h"
#include "platform/registry.h"
#include "platform/tpm/tpm.h"
#include "talue/common/certcmd.h"
#include "talue/common/clientrules.h"
#include "talue/common/event_listener.h"
#include "talue/common/testing/policy_fixture.h"
#include "talue/common/replies.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/tunworld/tunworld.h"
#include "ueapp/app/server.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/secrets.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"
#include "ueapp/tun/tun.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Its global g_ns is constructed before main runs a test. unshare moves only the calling thread
// into the new mount namespace, and threads started later inherit it, so this has to happen before
// any test starts threads.
struct NamespaceSetup {
  std::string dir;
  NamespaceSetup() {
    char tmpl[] = "/tmp/splittunnel-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // they are mounted. alpha.test is the one test name with an address here, 198.51.100.7.
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n198.51.100.7 alpha.test\n";
    std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    // The order matters: mounts are made private first, since with shared propagation the two bind
    // mounts would also appear outside this namespace. The || chain stops at the first call that
    // fails.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      std::perror("namespaces (tests need root)");
      // No test may run against the machine's own hosts and resolver files, so the process ends
      // here before main.
      std::_Exit(1);
    }
  }
  // A bind mount holds on to the file itself, so the names in dir can be removed while the mounts
  // still stand.
  ~NamespaceSetup() { fs::remove_all(dir); }
} g_ns;

// The access lists and the session hook are process-wide, so every test begins with cleared lists
// and a session reported as down, and clears up again for the next one.
class SplitTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    policytest::ClearAcl();
    // RunSteps asks for the session state before each step. False is the default for these tests;
    // the tunnel test replaces it with true.
    tcommon::IsSessionEstablishedHook.Set([] { return false; });
  }
  void TearDown() override {
    policytest::ClearAcl();
    tcommon::IsSessionEstablishedHook.Set(nullptr);
  }
  // A member is constructed before SetUp and the test body run, so the listener is there before
  // the first command sends its event.
  tcommon::testing::EventListener port_;
};

TEST_F(SplitTunnelTest, RequestsEventsAndLists) {
  auto* acl = common::GetAccessControlInstance();
  // wantAllow and wantDeny are the complete lists after the command, not just what it changed.
  struct Case {
    const char* name;
    std::string request;
    std::string wantEvent;
    int wantCode;
    std::vector<std::string> wantAllow, wantDeny;
  };
  const Case cases[] = {
      {"apps only pass the presence test",
       R"({"method":"add","include_apps":["x"]})",
       "SplitTunnelAddSuccess",
       200,
       {},
       {}},
      {"no list", R"({"method":"add"})", "SplitTunnelAddFailed", 400, {}, {}},
      {"add to both lists",
       R"({"method":"add","include_ips":["10.1.0.0/16"],"exclude_ips":["10.2.0.0/16"]})",
       "SplitTunnelAddSuccess",
       200,
       {"10.1.0.0/16"},
       {"10.2.0.0/16"}},
      {"an address already denied fails, the accepted ones stay",
       R"({"method":"add","include_ips":["10.3.0.0/16","10.2.0.0/16","10.4.0.0/16"],"exclude_ips":["10.5.0.0/16"]})",
       "SplitTunnelAddFailed",
       400,
       {"10.1.0.0/16", "10.3.0.0/16", "10.4.0.0/16"},
       {"10.2.0.0/16"}},
      {"a non-text element is skipped",
       R"({"method":"add","include_ips":[7,"10.6.0.0/16",null]})",
       "SplitTunnelAddSuccess",
       200,
       {"10.1.0.0/16", "10.3.0.0/16", "10.4.0.0/16", "10.6.0.0/16"},
       {"10.2.0.0/16"}},
      {"delete an address that is not listed",
       R"({"method":"delete","include_ips":["10.99.0.0/16"]})",
       "SplitTunnelDeleteSuccess",
       200,
       {"10.1.0.0/16", "10.3.0.0/16", "10.4.0.0/16", "10.6.0.0/16"},
       {"10.2.0.0/16"}},
      {"delete listed addresses",
       R"({"method":"delete","include_ips":["10.3.0.0/16"],"exclude_ips":["10.2.0.0/16"]})",
       "SplitTunnelDeleteSuccess",
       200,
       {"10.1.0.0/16", "10.4.0.0/16", "10.6.0.0/16"},
       {}},
      {"delete without lists",
       R"({"method":"delete"})",
       "SplitTunnelDeleteFailed",
       400,
       {"10.1.0.0/16", "10.4.0.0/16", "10.6.0.0/16"},
       {}},
      {"update naming a list",
       R"({"method":"update","include_ips":["10.7.0.0/16"]})",
       "SplitTunnelUpdateFailed",
       400,
       {"10.1.0.0/16", "10.4.0.0/16", "10.6.0.0/16"},
       {}},
      {"update naming none",
       R"({"method":"update"})",
       "SplitTunnelUpdateSuccess",
       200,
       {"10.1.0.0/16", "10.4.0.0/16", "10.6.0.0/16"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = base::Json::parse(c.request);
    // The handlers do not read "method"; it only selects the call here, and whatever is neither
    // add nor delete goes to update.
    std::string method = req["method"];
    if (method == "add")
      tcommon::HandleSplitTunnelAdd(req);
    else if (method == "delete")
      tcommon::HandleSplitTunnelDelete(req);
    else
      tcommon::HandleSplitTunnelUpdate(req);
    // Exactly one event is taken per command. A handler that sent two would make the following
    // cases read the wrong event.
    auto ev = port_.NextEvent();
    EXPECT_EQ(ev["EventID"], c.wantEvent);
    EXPECT_EQ(ev["Code"], c.wantCode);
    EXPECT_EQ(ev["UserMsg"], "");
    EXPECT_EQ(ev["DevMsg"], "");
    // Add, delete and update reply without a data map, on failure as on success.
    EXPECT_EQ(ev["Data"], base::Json::object());
    // The lists are compared after failed commands too, because a failure does not roll back the
    // entries already accepted.
    EXPECT_EQ(policytest::Keys(acl->GetIPList(true)), c.wantAllow);
    EXPECT_EQ(policytest::Keys(acl->GetIPList(false)), c.wantDeny);
  }
  // Added addresses carry the label "local".
  EXPECT_EQ(acl->GetIPList(true).at("10.1.0.0/16").Label, "local");
}

TEST_F(SplitTunnelTest, GetBytesAndRulesKeepUserNetworks) {
  tcommon::HandleSplitTunnelGet(base::Json::object());
  // The raw text is compared rather than parsed JSON, so the order of fields counts: the data keys
  // come sorted from the std::map, exclude_ before include_, and an empty list is written as []
  // and not null.
  EXPECT_EQ(
      port_.Next(),
      R"({"method":"event","args":{"event":{"EventID":"SplitTunnelGetSuccess","UserMsg":"","DevMsg":"","Code":200,)"
      R"("Data":{"exclude_apps":[],"exclude_domains":[],"exclude_ips":[],"include_apps":[],"include_domains":[],"include_ips":[]}}}})");
  tcommon::HandleSplitTunnelAdd(base::Json::parse(R"({"method":"add","include_ips":["10.8.1.0/24","10.9.0.0/16"]})"));
  EXPECT_EQ(port_.NextEvent()["EventID"], "SplitTunnelAddSuccess");
  // A client-rules application in include mode keeps the user's networks.
  auto rules = tcommon::DecodeClientRules(R"({"includelist":[{"sdfs":[{"ip":"10.20.0.0/16"}]}]})");
  // ASSERT ends the test here if decoding failed, since the next line dereferences the result.
  ASSERT_TRUE(rules);
  tcommon::applySplitTunnelRules(*rules);
  tcommon::HandleSplitTunnelGet(base::Json::object());
  auto ev = port_.NextEvent();
  EXPECT_EQ(ev["Data"]["include_ips"], base::Json::parse(R"(["10.20.0.0/16","10.8.1.0/24","10.9.0.0/16"])"));
  EXPECT_EQ(ev["Data"]["exclude_ips"], base::Json::array());
}

// Covers a name the hosts file answers, then one that nothing answers, then the removal of the
// first. The steps share the lists, so the last check depends on both adds before it.
TEST_F(SplitTunnelTest, DomainThatDoesNotResolve) {
  auto* acl = common::GetAccessControlInstance();
  tcommon::HandleSplitTunnelAdd(base::Json::parse(R"({"method":"add","include_domains":["alpha.test"]})"));
  EXPECT_EQ(port_.NextEvent()["EventID"], "SplitTunnelAddSuccess");
  // The resolved address becomes an entry of the IP list itself, which is why a domain request is
  // visible here.
  EXPECT_EQ(policytest::Keys(acl->GetIPList(true)), std::vector<std::string>{"198.51.100.7"});
  // No resolver answers: failed, the domain stays listed, later steps do not run.
  tcommon::HandleSplitTunnelAdd(
      base::Json::parse(R"({"method":"add","include_domains":["nowhere.example"],"exclude_domains":["alpha.test"]})"));
  auto ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "SplitTunnelAddFailed");
  EXPECT_EQ(ev["Code"], 400);
  EXPECT_TRUE(acl->IsDomainAllowed("nowhere.example"));
  // The order of the steps comes from the handler's table, include_domains before exclude_domains,
  // and not from the order of keys in the request.
  EXPECT_FALSE(acl->IsDomainDenied("alpha.test"));
  // Deleting the domain removes its addresses.
  tcommon::HandleSplitTunnelDelete(base::Json::parse(R"({"method":"delete","include_domains":["alpha.test"]})"));
  EXPECT_EQ(port_.NextEvent()["EventID"], "SplitTunnelDeleteSuccess");
  EXPECT_TRUE(acl->GetIPList(true).empty());
  EXPECT_FALSE(acl->IsDomainAllowed("alpha.test"));
}

// With the tunnel standing (the session PDU-established), the lists' routes
// follow each command at once; `ip route` is the truth.
TEST_F(SplitTunnelTest, RoutesFollowOnAStandingTunnel) {
  // Declared first, so it is destroyed after the other locals of this test.
  tunworld::World world;
  auto* acl = common::GetAccessControlInstance();
  common::TunMTU.Set(1400);
  common::PreparePrivarteIpList();
  acl->WithSia(false).WithSpa(false);
  auto t = tun::NewTalVPN("192.168.124.7", "192.168.125.100", "10.45.3.77", "203.0.113.5");
  t->SetDNS({"10.45.0.2"});
  t->SetTalVPN();
  // Without a configured tunnel the route checks below would mean nothing, so a failure stops the
  // test.
  ASSERT_TRUE(t->Configure(nullptr));
  // Replaces the false from SetUp. From here each step of a command passes true to
  // WithVpnConnected before it changes the lists, so this must come before the first command.
  tcommon::IsSessionEstablishedHook.Set([] { return true; });
  const std::string viaTunnel = "via 10.45.3.1 dev talvo2";
  // A full tunnel takes general traffic through the two half-default routes,
  // which win over any default route of the uplink.
  const auto fullTunnel = AllOf(HasSubstr("0.0.0.0/1 " + viaTunnel), HasSubstr("128.0.0.0/1 " + viaTunnel));
  const auto noFullTunnel = AllOf(Not(HasSubstr("0.0.0.0/1 ")), Not(HasSubstr("128.0.0.0/1 ")));
  // The starting point: with an empty allow list, general traffic goes through the tunnel.
  EXPECT_THAT(tunworld::Ip({"-4", "route"}), fullTunnel);

  tcommon::HandleSplitTunnelAdd(base::Json::parse(R"({"method":"add","include_ips":["10.1.2.0/24","198.51.100.9"]})"));
  EXPECT_EQ(port_.NextEvent()["EventID"], "SplitTunnelAddSuccess");
  // The handler applies its steps before it replies, so the routes can be read right after the
  // event without waiting.
  std::string routes = tunworld::Ip({"-4", "route"});
  EXPECT_THAT(routes, HasSubstr("10.1.2.0/24 " + viaTunnel));
  // `ip route` prints a route to a single host without /32, so the text matches the address as it
  // was requested.
  EXPECT_THAT(routes, HasSubstr("198.51.100.9 " + viaTunnel));
  EXPECT_THAT(routes, noFullTunnel);

  tcommon::HandleSplitTunnelDelete(base::Json::parse(R"({"method":"delete","include_ips":["10.1.2.0/24"]})"));
  EXPECT_EQ(port_.NextEvent()["EventID"], "SplitTunnelDeleteSuccess");
  routes = tunworld::Ip({"-4", "route"});
  EXPECT_THAT(routes, Not(HasSubstr("10.1.2.0/24")));
  EXPECT_THAT(routes, HasSubstr("198.51.100.9 " + viaTunnel));
  // One entry is left in the allow list, and that is enough to keep the half-default routes away.
  EXPECT_THAT(routes, noFullTunnel);

  // Emptying the allow list brings the default route through the tunnel back.
  tcommon::HandleSplitTunnelDelete(base::Json::parse(R"({"method":"delete","include_ips":["198.51.100.9"]})"));
  EXPECT_EQ(port_.NextEvent()["EventID"], "SplitTunnelDeleteSuccess");
  routes = tunworld::Ip({"-4", "route"});
  EXPECT_THAT(routes, Not(HasSubstr("198.51.100.9")));
  EXPECT_THAT(routes, fullTunnel);

  // The tunnel is taken down while world still exists. EXPECT, unlike ASSERT, lets the two calls
  // after it run even when this one fails.
  EXPECT_TRUE(t->RemoveRoutesSet2());
  t->CloseCheckInternetStatus();
  t->UnSetTalVpn();
}

TEST_F(SplitTunnelTest, RepliesWithDataAndWithoutListener) {
  // The outer braces make a vector with one map of two entries. They are given as b, a and must be
  // written as a, b; the double quotes in the text are escaped and the apostrophe is left alone.
  tcommon::replies::sendReply("X", 200, {{{"b", base::Json::array({"2"})}, {"a", base::Json::array({"it's \"q\""})}}});
  EXPECT_EQ(
      port_.Next(),
      R"({"method":"event","args":{"event":{"EventID":"X","UserMsg":"","DevMsg":"","Code":200,"Data":{"a":["it's \"q\""],"b":["2"]}}}})");
  tcommon::replies::sendReply("Y", 400);
  EXPECT_EQ(port_.NextEvent()["Data"], base::Json::object());
  // Two maps are not merged and neither is chosen: only a vector of exactly one fills "Data".
  tcommon::replies::sendReply("Z", 200, {{{"a", 1}}, {{"b", 2}}});
  EXPECT_EQ(port_.NextEvent()["Data"], base::Json::object());
  // Nothing listening: the reply is sent and logged all the same, the call
  // returns and the process goes on.
  logger::testing::LogCapture logs;
  ::setenv("CORVANTA_EVENT_PORT", "1", 1);
  tcommon::replies::sendReply("Lost", 200);
  std::size_t sent = 0;
  // Counting, rather than searching for one match, also shows that the event was not logged or
  // sent a second time.
  for (const auto& m : logs.Messages()) sent += m.starts_with("msg = ") && m.find(R"("EventID":"Lost")") != std::string::npos;
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(logs.With("Sending msg to [127.0.0.1:1]..LocalAddress[127.0.0.1:").size(), 1u);
  // This is prepareJson's return value, logged by sendReply, so it shows that the call came back
  // normally.
  EXPECT_TRUE(logs.Has("Response :Message Sent"));
  EXPECT_FALSE(logs.Contains("Failed to Send Message")) << "a datagram to a closed port is sent without an error";
}

// The certificate command against the fake subscriber API (TPM use off).
class CertCommandTest : public SplitTunnelTest {
 protected:
  // Points the process-wide paths and endpoints at a directory and a fake server of this test's
  // own, on top of the base fixture's setup. TearDown has to undo each of these settings.
  void SetUp() override {
    SplitTunnelTest::SetUp();
    // The process id in the name keeps test binaries running at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("certcmd_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "certs");
    ::setenv("CORVANTA_REGISTRY", (dir_ / "hive.json").c_str(), 1);
    // Must follow the setting of CORVANTA_REGISTRY above, so that the value is written to the
    // test's own hive.json.
    ASSERT_TRUE(platform::registry::SetString("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                              "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    tpm::ResetTpmConfForTest();
    platform::tpm::SetTcti("swtpm:host=127.0.0.1,port=1");  // no TPM: nothing may try to reach one
    common::SetMachineKeyPath((dir_ / "machine.key").string());
    common::NasPrivCertsPath.Set((dir_ / "certs").string());
    pki_ = fakecloud::TestPki::Make((dir_ / "pki").string());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    // The handler captures this and reads status_ at each request, so a test can change the answer
    // between two commands without registering it again.
    cloud_->Handle("PUT", "/user/issuecert/trans-1", [this](const fakecloud::Request&) {
      return status_ == 200 ? fakecloud::Reply{200, pki_.ca.certPem(), "application/x-pem-file"}
                            : fakecloud::Reply{status_, "refused"};
    });
    cloud_->Start();
    common::TopsEndpoint.Set(cloud_->Url(""));
    common::SubApiCertPath.Set(pki_.ca_file);
    auto cfg = std::make_shared<app::UEConfig>();
    cfg->Supi = "nai-bob@acme.example";
    srv_ = app::NewUDPServer(cfg, "0", "0");
    // SetOutput returns the output it replaces, which TearDown puts back. Lines logged earlier in
    // SetUp are not in logs_.
    old_ = logger::SetOutput(logs_);
  }
  void TearDown() override {
    logger::SetOutput(old_);
    // The global reference is dropped before the fixture's own, so app::server does not keep this
    // test's server for the next one.
    app::server.Set(nullptr);
    srv_.reset();
    cloud_.reset();
    common::TopsEndpoint.Set(common::kDefaultTopsEndpoint);
    common::SubApiCertPath.Set("");
    common::NasPrivCertsPath.Set("");
    common::SetMachineKeyPath("");
    tpm::ResetTpmConfForTest();
    platform::tpm::SetTcti("");
    ::unsetenv("CORVANTA_REGISTRY");
    // Removed only after the server and the fake cloud are gone and the paths no longer point
    // here.
    fs::remove_all(dir_);
    SplitTunnelTest::TearDown();
  }
  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<app::UEUDPServer> srv_;
  int status_ = 200;
  std::shared_ptr<logger::MemoryOutput> logs_ = std::make_shared<logger::MemoryOutput>();
  std::shared_ptr<logger::Output> old_;
};

// The same transaction is first refused and then issued, so it also shows that a failed attempt
// does not block a later one.
TEST_F(CertCommandTest, IssuedAndRefused) {
  status_ = 500;
  tcommon::HandleCreateCertCmd("trans-1", true);
  auto ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "GetUserCertificateFailed");
  EXPECT_EQ(ev["Code"], 400);
  EXPECT_EQ(ev["Data"], base::Json::object());
  bool logged = false;
  // The event carries no reason for the failure, so the error text is looked for in the captured
  // log.
  for (auto& l : logs_->Lines()) logged = logged || l.find("handleCreateCertCmd: ERROR: ") != std::string::npos;
  EXPECT_TRUE(logged);
  status_ = 200;
  tcommon::HandleCreateCertCmd("trans-1", true);
  ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "GetUserCertificateSuccess");
  EXPECT_EQ(ev["Code"], 200);
  // Two commands, two requests: the refused one was not repeated on its own, and the second really
  // asked the server again.
  EXPECT_EQ(cloud_->Requests("/user/issuecert/trans-1").size(), 2u);
}

}  // namespace
