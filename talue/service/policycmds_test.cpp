// The test, TPM, verification, split-tunnel and certificate actions through
// the command channel: the real UE event receiver and controller, the fake
// cloud as the collector and subscriber API, a listener on the event port,
// the manual clock.
#include "talue/service/policycmds.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/session.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/tpm/tpm.h"
#include "talue/common/event_listener.h"
#include "talue/common/events.h"
#include "talue/common/replies.h"
#include "talue/common/tpmverify.h"
#include "talue/service/bringup.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "talue/service/receiver.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/app/config.h"
#include "ueapp/app/server.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/secrets.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"
#include "ueapp/speedtest/speedtest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kToken(64, 'c');

std::string B64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

template <typename F>
bool Eventually(F ok, std::chrono::milliseconds limit = 10000ms) {
  return base::Eventually(std::move(ok), limit, 5ms);
}

class PolicyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeers::TestDir("policycmds_");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pki_ = fakecloud::TestPki::Make(dir_.string());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    cloud_->Handle("POST", "/diag/event", [](const fakecloud::Request&) { return fakecloud::Reply{200, ""}; });
    // The geo server list: held until the test opens the gate, then refused.
    cloud_->Handle("GET", "/ptserver", [gate = gate_](const fakecloud::Request&) {
      gate.wait();
      return fakecloud::Reply{500, "down"};
    });
    cloud_->HandlePrefix("GET", "/tenant/", [](const fakecloud::Request&) {
      return fakecloud::Reply{200, R"({"transid":"t-9"})", "application/json"};
    });
    cloud_->HandlePrefix("GET", "/user/status/client/", [](const fakecloud::Request&) {
      return fakecloud::Reply{200, R"({"status":1})", "application/json"};
    });
    cloud_->Start();
    common::TalClServer.Set(cloud_->HostUrl(""));
    common::TalClClientCACertPath.Set(pki_.ca_file);
    common::SubApiCertPath.Set(pki_.ca_file);
    tcommon::SubApiBaseUrl.Set(cloud_->HostUrl(""));
    vici::SetViciUri("unix:///nonexistent/corvanta-policycmds.vici");
    platform::tpm::SetTcti("device:" + (dir_ / "tpmrm0").string());  // no TPM
    tpm::ResetTpmConfForTest();
    clock_ = std::make_shared<base::ManualClock>();
    base::SetClock(clock_);
    logs_ = std::make_shared<logger::MemoryOutput>();
    oldOut_ = logger::SetOutput(logs_);

    auto cfg = talue::GetUserConfig();
    cfg->SetConfFile((dir_ / "talclient.conf").string());
    cfg->With([](auto& c) { c = tcommon::UserInitConfig{}; });
    common::userConfig.Set(cfg);
    talue::currState = std::make_shared<talue::ServiceState>();
    talue::SetCommandToken(kToken);
    talue::isBusy = false;
    // The session control's Config, the certificate enrolment, the speed
    // test, the user's verification and the TPM's switch are the service's
    // own; the rest of the service is left out.
    const talue::Root program = talue::Root::Program();
    talue::Root h;
    h.config = program.config;
    h.enrolUserCert = program.enrolUserCert;
    h.createCert = program.createCert;
    h.startSpeedTest = program.startSpeedTest;
    h.verifyUser = program.verifyUser;
    h.enableTpm = program.enableTpm;
    h.go = [](std::function<void()> f) { f(); };
    h.removeTERoutes = [](const std::string&, bool) {};
    talue::InstallRoot(h);

    ue_ = std::make_shared<app::UEConfig>();
    ue_->Supi = "imsi-001010000000001";
    srv_ = app::NewUDPServer(ue_, "0", "0");
    receiver_ = std::thread([u = ue_] { talue::UeEventReceiver(u); });
    talue::LoadPolicySettings();
  }
  void TearDown() override {
    Open();  // a ping test still waiting ends
    ue_->UeEvtRecv->Close();
    receiver_.join();
    logger::SetOutput(oldOut_);
    talue::InstallRoot(talue::Root::Program());
    talue::isBusy = false;
    app::server.Set(nullptr);
    common::userConfig.Set(nullptr);
    cloud_.reset();
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    common::SubApiCertPath.Set("");
    tcommon::SubApiBaseUrl.Set(std::string("https://") + common::kDefaultSubApiHost);
    vici::SetViciUri(vici::kDefaultViciUri);
    tpm::ResetTpmConfForTest();
    platform::tpm::SetTcti("");
    base::SetClock(nullptr);
    fs::remove_all(dir_);
  }
  base::Json Ask(base::Json req) {
    req["token"] = kToken;
    return base::Json::parse(talue::handleMessage(req.dump()));
  }
  void Open() {
    if (!opened_.exchange(true)) open_.set_value();
  }
  std::size_t Count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : logs_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::promise<void> open_;
  std::atomic<bool> opened_{false};
  std::shared_future<void> gate_ = open_.get_future().share();
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  std::shared_ptr<logger::Output> oldOut_;
  std::shared_ptr<app::UEConfig> ue_;
  std::shared_ptr<app::UEUDPServer> srv_;
  std::thread receiver_;
  tcommon::testing::EventListener port_;
};

TEST_F(PolicyCommands, PingTestHoldsEveryRequestUntilItsEvent) {
  auto a = Ask({{"action", "StartPingTest"}});
  EXPECT_EQ(a["status"], "OK");
  EXPECT_EQ(a["message"], B64("Ping Test Started"));
  EXPECT_TRUE(talue::isBusy.load());
  // The test waits at its server list: every request meets the busy notice.
  ASSERT_TRUE(cloud_->WaitForRequests("/ptserver", 1));
  a = Ask({{"action", "GetStatus"}});
  EXPECT_EQ(a["status"], "OK");
  EXPECT_TRUE(a["message"].is_null());
  auto ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "Busy");
  EXPECT_EQ(ev["Code"], 400);
  // The ping test fails (no server list): its event is forwarded and the
  // flag cleared.
  Open();
  ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "GeoLatencyTestFailed");
  EXPECT_EQ(ev["Code"], 408);
  EXPECT_EQ(ev["UserMsg"], "geo latency test failed");
  EXPECT_FALSE(talue::isBusy.load());
  // The status task runs again: its answer reaches the log.
  auto statusTasks = [&] { return Count("GetStatus: Response :") + Count("GetStatus: ERROR: "); };
  EXPECT_EQ(statusTasks(), 0u);
  a = Ask({{"action", "GetStatus"}});
  EXPECT_EQ(a["message"], B64("GetStatus in progress"));
  EXPECT_TRUE(Eventually([&] { return statusTasks() == 1; }));
  EXPECT_EQ(Count("msg=\"startPingTest\""), 1u);
}

// The speed-test service's base URL is a setting read at the start; without
// it the test stays "not configured".
TEST_F(PolicyCommands, SpeedTestServiceUrlIsASetting) {
  for (const char* url : {"https://speed.example.test/base", "http://10.45.0.53:8080", ""}) {
    SCOPED_TRACE(url);
    speedtest::ServiceURL.Set("");
    ::setenv("CORVANTA_SPEEDTEST_URL", url, 1);
    talue::LoadPolicySettings();
    EXPECT_EQ(speedtest::ServiceURL.Get(), url);
  }
  ::unsetenv("CORVANTA_SPEEDTEST_URL");
  talue::LoadPolicySettings();
  EXPECT_EQ(speedtest::ServiceURL.Get(), "");
}

TEST_F(PolicyCommands, SpeedtestReportAnswersAtOnceAndSendsNoEvent) {
  auto a = Ask({{"action", "SpeedtestReport"}});
  EXPECT_EQ(a["message"], B64("Preparing Speed Test Report"));
  EXPECT_FALSE(talue::isBusy.load());
  a = Ask({{"action", "GetStatus"}});
  EXPECT_EQ(a["message"], B64("GetStatus in progress"));
  EXPECT_EQ(port_.NextEvent()["EventID"], "GetStatusSuccess");  // the status's own
  // The test ends (no speed-test service here: it gives up after its tries,
  // a second apart on the clock) with its log line only, once the report of
  // the failed test has been handed to the cloud or given up (its task waits
  // on this test's clock between tries).
  EXPECT_TRUE(Eventually([&] {
    if (clock_->Pending() > 0) clock_->Advance(base::Second);
    return Count("SpeedTest failed..ERROR: ") == 1 &&
           Count("SpeedTest Report Successfully Sent") + Count("Giving up Sending SpeedTest Report") == 1;
  }));
  EXPECT_EQ(port_.Next(200ms), "");
}

TEST_F(PolicyCommands, StartSpeedtestPlaysTheSequenceBeforeItsAnswer) {
  std::atomic<bool> done{false};
  const auto start = clock_->Now();
  std::thread mover([&] {
    while (!done) {
      if (clock_->WaitForPending(1, 20ms)) clock_->Advance(100 * base::Millisecond);
    }
  });
  auto a = Ask({{"action", "StartSpeedtest"}});
  done = true;
  mover.join();
  EXPECT_EQ(a["message"], B64("Speed Test Started"));
  EXPECT_EQ(clock_->Now() - start, base::Millisecond * 26200);
  // Every progress message was sent before the answer.
  std::vector<base::Json> msgs;
  for (std::string m = port_.Next(1000ms); !m.empty(); m = port_.Next(200ms)) msgs.push_back(base::Json::parse(m));
  ASSERT_EQ(msgs.size(), 204u);
  for (const auto& m : msgs) EXPECT_EQ(m["method"], "speedtest");
  EXPECT_EQ(msgs[0]["args"],
            base::Json::parse(R"({"type":"servers","from":{"name":"Lorem Fiber","ip":"12.12.12.12",)"
                              R"("loc":"Mumbai"},"to":{"name":"Ipsom Server","ip":"12.12.12.12","loc":"Goa"}})"));
  EXPECT_EQ(msgs[1]["args"], base::Json::parse(R"({"type":"ping","ping":28})"));
  for (int i = 0; i <= 100; ++i) {
    EXPECT_EQ(msgs[2 + i]["args"], base::Json({{"type", "download"}, {"speed", 2 * i}, {"percent", i}})) << i;
    EXPECT_EQ(msgs[103 + i]["args"], base::Json({{"type", "upload"}, {"speed", i}, {"percent", i}})) << i;
  }
  EXPECT_EQ(msgs[102]["args"]["speed"], 200);
}

TEST_F(PolicyCommands, CommonPackageActions) {
  // SplitTunnel: the handler's event, then the record is written.
  auto a = Ask({{"action", "SplitTunnel"}, {"method", "add"}, {"include_ips", {"10.77.0.0/16"}}});
  EXPECT_EQ(a["status"], "OK");
  EXPECT_EQ(a["message"], "");
  EXPECT_EQ(port_.NextEvent()["EventID"], "SplitTunnelAddSuccess");
  a = Ask({{"action", "SplitTunnel"}, {"method", "get"}});
  EXPECT_EQ(port_.NextEvent()["Data"]["include_ips"], base::Json::array({"10.77.0.0/16"}));
  auto* acl = common::GetAccessControlInstance();
  acl->HardDelIPs(true, {"10.77.0.0/16"});
  (void)acl->Error();

  // EnableTpm on a machine without TPM: null, and its event.
  a = Ask({{"action", "EnableTpm"}, {"enable", true}});
  EXPECT_EQ(a["status"], "OK");
  EXPECT_TRUE(a["message"].is_null());
  auto ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "TPMNotSupported");
  EXPECT_EQ(ev["Code"], 400);

  // VerifyUser without both texts does nothing; a refused one fails.
  a = Ask({{"action", "VerifyUser"}, {"workspace", "acme"}});
  EXPECT_EQ(a["status"], "OK");
  EXPECT_TRUE(a["message"].is_null());
  EXPECT_TRUE(cloud_->Requests("").empty());
  a = Ask({{"action", "VerifyUser"}, {"workspace", "acme"}, {"userId", "bob"}});
  EXPECT_EQ(a["status"], "FAIL");
  EXPECT_EQ(a["message"], B64("ErrorCode: <nil> "));
  ev = port_.NextEvent();
  EXPECT_EQ(ev["EventID"], "Verification Failed");
  EXPECT_EQ(ev["Code"], 400);
}

// The certificate actions against the fake subscriber API: CreateCert's task
// reports a failure with code 200, GetUserCertificate's (the common
// package's) with 400.
TEST_F(PolicyCommands, CertificateActions) {
  ::setenv("CORVANTA_REGISTRY", (dir_ / "hive.json").c_str(), 1);
  ASSERT_TRUE(platform::registry::SetString("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                            "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  common::SetMachineKeyPath((dir_ / "machine.key").string());
  fs::create_directories(dir_ / "certs");
  common::NasPrivCertsPath.Set((dir_ / "certs").string());
  common::TopsEndpoint.Set(cloud_->Url(""));
  std::atomic<int> status{500};
  cloud_->HandlePrefix("PUT", "/user/issuecert/", [&](const fakecloud::Request&) {
    return status == 200 ? fakecloud::Reply{200, pki_.ca.certPem(), "application/x-pem-file"}
                         : fakecloud::Reply{status.load(), "refused"};
  });
  struct Case {
    base::Json request;
    int status;
    std::string event;
    int code;
  };
  const Case cases[] = {
      {{{"action", "CreateCert"}, {"id", "t-5"}, {"isProd", false}}, 500, "GetUserCertificateFailed", 200},
      {{{"action", "GetUserCertificate"}, {"supi", "nai-bob@acme.corvanta.cloud"}, {"transId", "t-6"}},
       500,
       "GetUserCertificateFailed",
       400},
      {{{"action", "CreateCert"}, {"id", "t-7"}, {"isProd", true}}, 200, "GetUserCertificateSuccess", 200},
  };
  std::size_t replies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    status = c.status;
    auto a = Ask(c.request);
    EXPECT_EQ(a["status"], "OK");
    auto ev = port_.NextEvent();
    EXPECT_EQ(ev["EventID"], c.event);
    EXPECT_EQ(ev["Code"], c.code);
    EXPECT_EQ(ev["Data"], base::Json::object());
    // The task logs the reply after sending it, and then ends: the test's
    // clock and log must outlive it.
    ++replies;
    EXPECT_TRUE(Eventually([&] { return Count("Response :") == replies; }));
  }
  EXPECT_EQ(cloud_->Requests("/user/issuecert/t-5").size(), 1u);
  EXPECT_EQ(cloud_->Requests("/user/issuecert/t-6").size(), 1u);
  EXPECT_EQ(cloud_->Requests("/user/issuecert/t-7").size(), 1u);
  EXPECT_EQ(Count("CreateCert called with id[t-5]"), 1u);
  EXPECT_EQ(Count("handleCreateCertCmd: ERROR: "), 2u);
  common::TopsEndpoint.Set(common::kDefaultTopsEndpoint);
  common::NasPrivCertsPath.Set("");
  common::SetMachineKeyPath("");
  ::unsetenv("CORVANTA_REGISTRY");
}

// tshark, an independent JSON reader, decodes the events as they came off
// the event port (wrapped into UDP frames of a capture file): nothing
// malformed, the members as sent, an apostrophe and quotes kept.
TEST_F(PolicyCommands, TsharkDecodesTheEvents) {
  auto has = platform::Run("tshark", {"--version"});
  REQUIRE_PEER(has && has->exit_code == 0, "tshark");
  tcommon::sendReply("ConfigUpdated", 200);
  tcommon::prepareJson(tcommon::EventObject("SessionConnectFailed", "O'Brien said \"no\"", "dev", 412));
  tcommon::sendBusy();
  tcommon::replies::sendReply("SplitTunnelGetSuccess", 200, {{{"include_ips", base::Json::array({"10.1.0.0/16"})}}});
  talue::sendSpeedTestProgressToUI("{'type':'ping','ping':28}");
  std::string hex;
  for (int i = 0; i < 5; ++i) {
    std::string d = port_.Next();
    ASSERT_FALSE(d.empty()) << i;
    hex += "000000";
    for (unsigned char c : d) hex += fmt::format(" {:02x}", c);
    hex += "\n";
  }
  const std::string pcap = (dir_ / "events.pcap").string();
  auto made = platform::Run("text2pcap", {"-q", "-u", "40000," + std::to_string(port_.Port()), "-", pcap},
                            {.timeout = 30s, .stdin_data = hex});
  ASSERT_TRUE(made);
  ASSERT_EQ(made->exit_code, 0) << made->err;
  auto dec = platform::Run("tshark",
                           {"-r", pcap, "-d", "udp.port==" + std::to_string(port_.Port()) + ",json", "-T", "fields",
                            "-e", "_ws.malformed", "-e", "_ws.expert", "-e", "json.member_with_value"},
                           {.timeout = 60s});
  ASSERT_TRUE(dec);
  ASSERT_EQ(dec->exit_code, 0) << dec->err;
  std::vector<std::string> rows;
  for (std::size_t p = 0, e; p < dec->out.size(); p = e + 1) {
    e = dec->out.find('\n', p);
    if (e == std::string::npos) e = dec->out.size();
    if (e > p) rows.push_back(dec->out.substr(p, e - p));
  }
  ASSERT_EQ(rows.size(), 5u) << dec->out;
  for (const auto& r : rows) EXPECT_EQ(r.rfind("\t\t", 0), 0u) << "malformed or expert info: " << r;
  EXPECT_NE(rows[0].find("EventID:ConfigUpdated"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("UserMsg:O'Brien said \"no\""), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("Code:412"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("EventID:Busy"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find("EventID:SplitTunnelGetSuccess"), std::string::npos) << rows[3];
  EXPECT_NE(rows[4].find("method:speedtest"), std::string::npos) << rows[4];
}

}  // namespace
