// Whole registrations of the client against the edge simulator, up to the
// EAP completion (until=completion; the NAS connection is asked for and
// recorded): the controller starts the registration at a scripted IKE
// daemon, the simulator's road begins on the IKE_SA_INIT, and every message
// of the road is checked by the simulator while the test reads the UE events
// as the service core does. One row per scenario with what must come of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>

#include "platform/registry.h"
#include "tools/nascheck/nascheck.h"
#include "ueapp/app/testing/edgesim_fixture.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/common/state.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::LogCapture;
using testing::Show;

enum class Profile { Nai, AkaSet1 };

// One scenario and what must come of it.
struct Row {
  std::string scenario;  // the simulator's, "until=completion" added
  Profile profile = Profile::Nai;
  bool userCerts = false;   // EnableUserCerts (the key sealed under the SUPI's pass)
  bool nullCipher = false;  // 5G-EA0 offered
  UEState state = TCP_CONNECTING;
  std::vector<std::string> events;
  bool timer = false;                  // only the registration timer ends it
  std::set<std::string> failedChecks;  // the simulator's checks that fail
  bool removed = false;                // the user's certificates removed
  // A check of the simulator and a text its detail holds (what the Identity
  // Response carried, the TLS alert).
  std::pair<std::string, std::string> detail;
  std::string logged;  // a line the client logged
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.scenario; }

constexpr const char* k402 = "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}";

std::vector<Row> Rows() {
  using P = Profile;
  const std::string suci = "suci-1-corvanta.test-0-0-0-edgeuser";
  const std::set<std::string> noSmc = {"smc.complete"};
  std::vector<Row> rows = {
      {.scenario = "register-eaptls"},
      {.scenario = "register-eaptls", .userCerts = true},
      {.scenario = "register-aka", .profile = P::AkaSet1},
      // 5G-AKA with the NAI profile: no key, so no answer; the handler fails.
      {.scenario = "register-aka",
       .state = IDLE,
       .events = {k402},
       .failedChecks = {"auth.answer"},
       .logged = "Mac failure occured."},
      {.scenario = "register-eaptls identity:1", .detail = {"identity.response", suci}},
      {.scenario = "register-eaptls identity:3", .detail = {"identity.response", "41970416360572081"}},
      {.scenario = "register-eaptls reg-reject:3",
       .state = IDLE,
       .events = {"SessionConnectFailed 414 [Permission Denied] [User Registration Rejected] {}"},
       .removed = true},
      {.scenario = "register-eaptls reg-reject:7",
       .state = IDLE,
       .events = {"SessionConnectFailed 401 [Permission Denied] [User Registration Rejected] {}"}},
      {.scenario = "register-eaptls reg-reject:28",
       .state = IDLE,
       .events = {"SessionConnectFailed 401 [Permission Denied] [User Registration Rejected] {}"}},
      {.scenario = "register-eaptls auth-reject", .state = IDLE, .events = {k402}},
      {.scenario = "register-eaptls auth-reject:after-tls",
       .state = IDLE,
       .events = {"SessionConnectFailed 414 [Permission Denied] [User Cert Revoked/Expired] {}"},
       .removed = true},
      {.scenario = "register-eaptls eaptls-untrusted",
       .state = IDLE,
       .events = {k402},
       .failedChecks = {"auth.eap-tls"}},
      // 5G-EA0 offered when the null cipher is allowed.
      {.scenario = "register-eaptls smc:0/2", .nullCipher = true},
      {.scenario = "register-aka smc:0/2", .profile = P::AkaSet1, .nullCipher = true},
      {.scenario = "register-eaptls smc-caps-mismatch", .state = IDLE, .events = {k402}, .failedChecks = noSmc},
      {.scenario = "register-eaptls bad-mac:smc", .state = IDLE, .events = {k402}, .failedChecks = noSmc},
      {.scenario = "register-aka bad-mac:smc",
       .profile = P::AkaSet1,
       .state = IDLE,
       .events = {k402},
       .failedChecks = noSmc},
      // The serving network name in TS 24.501's form: other keys on the network's side.
      {.scenario = "register-eaptls snn:5G:mnc060.mcc450.3gppnetwork.org",
       .state = IDLE,
       .events = {k402},
       .failedChecks = noSmc},
      {.scenario = "register-aka snn:5G:mnc060.mcc450.3gppnetwork.org",
       .profile = P::AkaSet1,
       .state = IDLE,
       .events = {k402},
       .failedChecks = {"auth.hres-star", "auth.res-star"}},
      {.scenario = "no-start",
       .state = IDLE,
       .events = {"SessionConnectFailed 416 [User Registration Failed] [User Registration Failed] {}"},
       .timer = true},
      // An Authentication Result (EAP-Success before security) is no message
      // the client takes: failure handling with its type, 0x5A.
      {.scenario = "register-eaptls auth-result",
       .state = IDLE,
       .events = {k402},
       .failedChecks = noSmc,
       .logged = "ProcessUENASMessage: doFailure(UnExpected NAS Msg[NAS_AUTH_RESULT] Received, 90)"},
      {.scenario = "register-eaptls eap-failure",
       .state = IDLE,
       .events = {"SessionConnectFailed 402 [server connection failed] [EAP failure received] {}"}},
  };
  // Every pair the network may select: by default the client offers 5G-EA2
  // and 5G-IA2 only, so only (2, 2) passes.
  for (int nea = 0; nea <= 2; ++nea) {
    for (int nia = 1; nia <= 2; ++nia) {
      Row r{.scenario = fmt::format("register-eaptls smc:{}/{}", nea, nia)};
      if (nea != 2 || nia != 2) {
        r.state = IDLE;
        r.events = {k402};
        r.failedChecks = noSmc;
      }
      rows.push_back(r);
    }
  }
  return rows;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  const Row& r = info.param;
  std::string name = fmt::format("{:02}_", info.index);
  for (char c : r.scenario) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  if (r.profile == Profile::AkaSet1) name += "_K_OPc";
  if (r.userCerts) name += "_user_certs";
  if (r.nullCipher) name += "_null_cipher";
  return name;
}

class UeEdgeRegistration : public testing::UeEdgeLink, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    testing::UeEdgeLink::SetUp();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() / ("ueapp-edgesim-reg-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "certs");
    common::NasPrivCertsPath.Set((dir_ / "certs").string());
    common::SetMachineKeyPath((dir_ / "conf" / "machine.key").string());
    // The machine identity the sealed key's pass is bound to.
    ::setenv("CORVANTA_REGISTRY", (dir_ / "hive.json").c_str(), 1);
    ASSERT_TRUE(platform::registry::SetString("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                              "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    sub_ = edgesim::Preset("register-eaptls")->subscriber;
    pki_ = std::make_shared<const edgesim::Pki>(edgesim::MakePki(sub_.Supi()));
  }
  void TearDown() override {
    testing::UeEdgeLink::TearDown();
    EapTlsOperatorCACert.Set("");
    common::NasPrivCertsPath.Set("");
    common::SetMachineKeyPath("");
    ::unsetenv("CORVANTA_REGISTRY");
    config_->NullCipherDisabled = true;
    config_->EnableUserCerts = false;
    fs::remove_all(dir_);
  }

  // A new current session for the subscriber: the controller's NAI profile
  // (no key material), or a test profile with the subscriber's K and OPc.
  void NewSession(Profile p) {
    if (sess_) sess_->Cleanup();
    // The configured identity: the user certificates are kept under it.
    config_->Supi = sub_.user + "@" + sub_.realm;
    if (p == Profile::Nai) {
      srv_->PopulateNaiUE();
      sess_ = srv_->GetDefUeSess();
    } else {
      auto profile = std::make_shared<UEProfile>();
      profile->Supi = sub_.Supi();
      profile->Suci = sub_.Suci();
      profile->Imei = "41970416360572081";
      profile->GuTi = "77572365086292761930";
      profile->PermanentKey = base::Hex(sub_.k);
      profile->OPc = base::Hex(sub_.opc);
      profile->AuthenticationManagementField = base::Hex(sub_.amf);
      sess_ = NewUESess(srv_.get(), "", profile);
      srv_->SetDefUeSess(sess_);
    }
    auto connects = connects_;
    UESessTesting::nasConnect(*sess_) = [connects](const std::string& service) {
      std::lock_guard l(connects->mu);
      connects->services.push_back(service);
      return base::Ok();
    };
  }
  // The NAS endpoints the session asked to connect to.
  std::vector<std::string> Connects() {
    std::lock_guard l(connects_->mu);
    return connects_->services;
  }
  // The controller's registration start: the registration timer, REGISTERING
  // and, one second later on the clock, the initiation at the IKE daemon. The
  // pause follows the stop of older SAs at once.
  void StartRegistration(LogCapture& logs) {
    const std::string stopped = "Exiting: StopRegisterSessionWithIKE";
    const std::size_t stops = logs.With(stopped).size();
    const std::size_t pending = clock_->Pending();
    std::thread start([&] { srv_->StartRegisterSessionWithIKE(); });
    const bool paused = logs.WaitFor(stopped, stops + 1) && clock_->WaitForPending(pending + 2);
    clock_->Advance(base::Second);
    start.join();
    ASSERT_TRUE(paused);
    ASSERT_EQ(daemon_->Requests("initiate").size(), ++initiated_);
  }

  fs::path dir_;
  edgesim::Subscriber sub_;
  std::shared_ptr<const edgesim::Pki> pki_;
  struct Recorded {
    std::mutex mu;
    std::vector<std::string> services;
  };
  std::shared_ptr<Recorded> connects_ = std::make_shared<Recorded>();
  std::size_t initiated_ = 0;
};

TEST_P(UeEdgeRegistration, UntilCompletion) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.scenario + (row.profile == Profile::AkaSet1 ? " (K and OPc)" : " (NAI profile)") +
               (row.userCerts ? " (user certificates)" : "") + (row.nullCipher ? " (5G-EA0 offered)" : ""));
  config_->EnableUserCerts = row.userCerts;
  config_->NullCipherDisabled = !row.nullCipher;
  NewSession(row.profile);
  fs::remove_all(dir_ / "certs");
  testing::PutEapTlsCredentials(*pki_, row.userCerts, config_->Supi, dir_);
  fs::create_directories(dir_ / "certs" / "other");

  auto scenario = edgesim::ParseScenario(row.scenario + " until=completion");
  ASSERT_TRUE(scenario) << scenario.error().Text();
  edgesim::Settings st = SimSettings();
  st.pki = pki_;
  st.answerTimeout = std::chrono::seconds(20);
  // The NAS listener on loopback: the completion carries its free port.
  st.nasListenAddress = "127.0.0.1";
  st.nasListenPort = 0;
  // The run's NAS PDUs as on the wire, for Wireshark.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  st.wirePcap = nascheck::PcapPath("ueapp_edgesim_" + name);
  edgesim::Simulator sim(*scenario, st);
  ASSERT_TRUE(sim.Open());
  LogCapture logs;
  // On a failure, what the client said of it.
  struct Dump {
    LogCapture& logs;
    ~Dump() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& line : logs.Lines())
        if (line.find("UE_LOG") != std::string::npos || line.find("ERROR") != std::string::npos)
          std::fprintf(stderr, "%s\n", line.c_str());
    }
  } dump{logs};
  testing::EventReader reader(config_, [this] { return srv_->GetDefUeSess(); });
  auto s = sess_;

  StartRegistration(logs);
  ASSERT_EQ(s->GetState(), REGISTERING);
  sim.OnIkeSaInit(0x5e5e000000000000ull + static_cast<uint64_t>(::getpid()));
  if (row.timer) {
    // The client has nothing to answer: the road waits, and the
    // registration timer (40 s, one of them gone) ends the attempt.
    EXPECT_FALSE(Eventually([&] { return !reader.Events().empty(); }, std::chrono::milliseconds(50)));
    clock_->Advance(base::Second * 38);
    EXPECT_TRUE(reader.Events().empty()) << "before the registration timer";
    clock_->Advance(base::Second);
  }
  // Until the road ended, or the client ended the registration and the
  // road waits for an answer that does not come. A road that ended is
  // stopped only once the client has its events: the stop closes the
  // plug-in's socket, and the client takes no datagram from a port that no
  // socket holds any more (as it would be once the IKE daemon is gone).
  ASSERT_TRUE(Eventually(
      [&] {
        if (!sim.Running() && !row.timer && reader.Events().size() >= row.events.size()) return true;
        return !row.events.empty() && reader.Events().size() >= row.events.size() && s->GetState() == IDLE;
      },
      std::chrono::seconds(60)))
      << sim.Record().Summary();
  // The road notes a check it missed when its wait for the answer ends (the
  // client's end closes the socket it waits on): on a loaded machine that can
  // come after the client's event, so a row that expects such checks waits
  // for them before the road stops.
  auto failedChecks = [&] {
    std::set<std::string> out;
    for (const auto& c : sim.Record().Failed()) out.insert(c.name);
    return out;
  };
  if (!row.failedChecks.empty()) {
    EXPECT_TRUE(Eventually([&] { return failedChecks() == row.failedChecks; }, std::chrono::seconds(30)))
        << sim.Record().Summary();
  }
  sim.Stop();
  if (row.state == TCP_CONNECTING) {
    // The completion's one second on the clock, then the NAS connection. The
    // client may still be working through the road's last messages (an
    // EAP-TLS handshake is slow in a sanitizer build on a loaded machine).
    ASSERT_TRUE(logs.WaitFor(" IkeEapSuccess Received: NAS IP: ", 1, std::chrono::seconds(60)))
        << sim.Record().Summary();
    ASSERT_TRUE(clock_->WaitForPending(2));
    clock_->Advance(base::Second);
    EXPECT_TRUE(Eventually([&] { return !Connects().empty(); }));
    EXPECT_EQ(Connects(), std::vector<std::string>{fmt::format("127.0.0.1:{}", sim.NasPort())});
  }
  EXPECT_TRUE(Eventually([&] { return s->GetState() == row.state; })) << String(s->GetState()) << "\n"
                                                                      << sim.Record().Summary();
  reader.Stop();
  std::vector<std::string> events;
  for (const auto& e : reader.Events()) events.push_back(Show(*e));
  EXPECT_EQ(events, row.events);

  EXPECT_EQ(failedChecks(), row.failedChecks) << sim.Record().Summary();
  EXPECT_EQ(fs::exists(dir_ / "certs" / "other"), !row.removed);
  if (!row.logged.empty()) {
    EXPECT_FALSE(logs.With(row.logged).empty()) << row.logged;
  }
  if (!row.detail.first.empty()) {
    auto c = sim.Record().FindCheck(row.detail.first);
    ASSERT_TRUE(c) << sim.Record().Summary();
    EXPECT_NE(c->detail.find(row.detail.second), std::string::npos) << c->detail;
  }
  if (row.state == TCP_CONNECTING) {
    // The simulator's key check passed: KN3IWF and KAMF are the network's.
    auto key = sim.Record().FindCheck("kn3iwf");
    ASSERT_TRUE(key) << sim.Record().Summary();
    EXPECT_TRUE(key->ok);
    ASSERT_NE(sim.Security(), nullptr);
    // The session's keys as its own work sees them.
    const std::shared_ptr<SecCtxt> sec = s->Run([&] { return std::make_shared<SecCtxt>(*UESessTesting::SecCtxt(*s)); });
    EXPECT_EQ(sec->Kamf, base::Hex(sim.Security()->Kamf()));
    // The Security Mode Complete left ciphered (header type 4) unless 5G-EA0.
    auto hdr = sim.Record().FindCheck("smc.header-type");
    ASSERT_TRUE(hdr);
    EXPECT_TRUE(hdr->ok) << hdr->detail;
    // No key material in the log, at any level.
    for (const auto& line : logs.Lines()) {
      for (const std::string& secret : {sec->Kamf, sec->Kn3iwf, sec->KnasInt, sec->KnasEnc,
                                        base::Hex(sim.Security()->Kausf())}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  } else {
    EXPECT_TRUE(Connects().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, UeEdgeRegistration, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
}  // namespace app
