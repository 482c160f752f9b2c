#include "talue/service/policycmds.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/env.h"
#include "talue/common/certcmd.h"
#include "talue/common/events.h"
#include "talue/common/splittunnel.h"
#include "talue/common/tpmverify.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "ueapp/app/certs.h"
#include "ueapp/app/server.h"
#include "ueapp/speedtest/speedtest.h"

namespace talue {

namespace {

// Runs `f` on the controller as a task of its own; without a controller the
// test cannot run, which is logged.
template <typename F>
void OnController(const char* what, F f) {
  auto srv = app::server.Get();
  if (!srv) {
    logger::Errorf("{}: the UE application is not up", what);
    return;
  }
  utils::GoGuarded([srv, f] { f(*srv); });
}

const base::Json* TextMember(const base::Json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string startPingTest() {
  logger::Info("startPingTest");
  isBusy = true;
  OnController("StartPingTest", [](app::UEUDPServer& s) { s.StartPingTest(); });
  return "Ping Test Started";
}

std::string getSpeedTestReport() {
  logger::Info("getSpeedTestReport");
  OnController("StartUserSpeedTest", [](app::UEUDPServer& s) { s.StartUserSpeedTest(); });
  return "Preparing Speed Test Report";
}

void sendSpeedTestProgressToUI(const std::string& args) {
  std::string msg = "{'method':'speedtest','args':" + args + "}";
  std::replace(msg.begin(), msg.end(), '\'', '"');
  logger::Infof("msg = {}", msg);
  tcommon::sendMessage(msg);
}

void sendDummySpeedTestDataToUI() {
  auto& clock = base::GetClock();
  clock.Sleep(base::Second * 2);
  sendSpeedTestProgressToUI(
      "{'type':'servers','from':{'name':'Lorem Fiber','ip':'12.12.12.12','loc':'Mumbai'},"
      "'to':{'name':'Ipsom Server','ip':'12.12.12.12','loc':'Goa'}}");
  clock.Sleep(base::Second);
  sendSpeedTestProgressToUI("{'type':'ping','ping':28}");
  clock.Sleep(base::Second);
  for (int i = 0; i <= 100; ++i) {
    sendSpeedTestProgressToUI(fmt::format("{{'type':'download','speed':{},'percent':{}}}", 2 * i, i));
    clock.Sleep(base::Millisecond * 100);
  }
  clock.Sleep(base::Second * 2);
  for (int i = 0; i <= 100; ++i) {
    sendSpeedTestProgressToUI(fmt::format("{{'type':'upload','speed':{},'percent':{}}}", i, i));
    clock.Sleep(base::Millisecond * 100);
  }
}

std::string startSpeedTest() {
  logger::Info("startSpeedTest");
  utils::Guarded(true, [] { sendDummySpeedTestDataToUI(); });
  return "Speed Test Started";
}

void LoadPolicySettings() {
  // The subscriber API's base URL of the verification: CORVANTA_SUBAPI_URL,
  // taken only as an https address (user identities never go over plain HTTP).
  if (auto url = platform::EnvVar("CORVANTA_SUBAPI_URL"); url && !url->empty()) {
    if (url->rfind("https://", 0) == 0)
      tcommon::SubApiBaseUrl.Set(*url);
    else
      logger::Errorf("CORVANTA_SUBAPI_URL {} is not an https address; the subscriber API stays at {}", *url,
                     tcommon::SubApiBaseUrl.Get());
  }
  // The speed-test service's base URL (none by default: the test then
  // fails as not configured).
  if (auto url = platform::EnvVar("CORVANTA_SPEEDTEST_URL"); url && !url->empty()) {
    speedtest::ServiceURL.Set(*url);
    logger::Infof("speed-test service {}", *url);
  }
}

base::Status CreateCert(const std::string& transId, bool recreate, bool prod) {
  logger::Errorf("CreateCert called with id[{}]", transId);
  std::string supi;
  WithUeConfig([&](app::UEConfig& c) { supi = c.Supi; });
  return app::CreateCert(transId, supi, recreate, prod);
}

void handleCreateCertCmd(const std::string& transId, bool prod) {
  utils::Guarded(true, [&] {
    if (auto st = CreateCert(transId, false, prod); !st) {
      logger::Errorf("handleCreateCertCmd: ERROR: {}", st.error());
      tcommon::sendReply("GetUserCertificateFailed", 200);
      return;
    }
    tcommon::sendReply("GetUserCertificateSuccess", 200);
  });
}

Answer OnStartPingTest(const base::Json&) {
  logger::Error("StartPingTest");
  return Text(startPingTest());
}

Answer OnSpeedtestReport(const base::Json&) {
  logger::Error("SpeedtestReport");
  return Text(getSpeedTestReport());
}

Answer OnStartSpeedtest(const base::Json&) {
  logger::Error("StartSpeedtest");
  auto run = CurrentRoot()->startSpeedTest;
  if (!run) return base::Fail(base::Error::New("StartSpeedtest: not available in this build"));
  return Text(run());
}

Answer OnEnableTpm(const base::Json& r) {
  if (auto enable = CurrentRoot()->enableTpm)
    base::IgnoreError(enable(r), "HandleEnableTPMUDP logs its failure and the loop answers nothing either way");
  else
    logger::Error("EnableTpm: not available in this build");
  return std::optional<std::string>();
}

Answer OnVerifyUser(const base::Json& r) {
  const base::Json* ws = TextMember(r, "workspace");
  const base::Json* user = TextMember(r, "userId");
  if (!ws || !user) return std::optional<std::string>();
  auto verify = CurrentRoot()->verifyUser;
  if (!verify) return base::Fail(base::Error::New("VerifyUser: not available in this build"));
  auto st = verify(ws->get<std::string>(), user->get<std::string>());
  if (!st) return base::Fail(st.error());
  return std::optional<std::string>();
}

Answer OnSplitTunnel(const base::Json& req) {
  const base::Json* m = Field(req, "method");
  if (!m) {
    logger::Error("No method field found in param");
  } else if (!m->is_string()) {
    logger::Error("Failed to typecast method to string");
  } else {
    const std::string& method = m->get_ref<const std::string&>();
    if (method == "add")
      tcommon::HandleSplitTunnelAdd(req);
    else if (method == "get")
      tcommon::HandleSplitTunnelGet(req);
    else if (method == "delete")
      tcommon::HandleSplitTunnelDelete(req);
    else if (method == "update")
      tcommon::HandleSplitTunnelUpdate(req);
  }
  base::IgnoreError(WriteRecord(), "updateConfig logs its own failure; the record in memory stays right");
  return Text("");
}

Answer OnCreateCert(const base::Json& req) {
  logger::Error("CreateCert");
  std::string id = RequiredText(req, "id");
  bool prod = RequiredBool(req, "isProd");
  logger::Errorf("id = {}", id);
  logger::Errorf("isProd = {}", prod);
  if (auto create = CurrentRoot()->createCert)
    utils::GoGuarded([create, id, prod] { create(id, prod); });
  else
    logger::Error("CreateCert: not available in this build");
  return Text("CreateCert in progress");
}

Answer OnGetUserCertificate(const base::Json& req) {
  std::string supi, transId;
  try {
    supi = RequiredText(req, "supi");
    transId = RequiredText(req, "transId");
  } catch (const FieldError& e) {
    tcommon::sendReply("GetUserCertificateFailed", 400);
    return base::Fail(base::Error::New(e.text));
  }
  std::string user = supi.substr(0, supi.find('!'));
  auto at = supi.find('@');
  if (at == std::string::npos) throw FieldError{"Failed to decode supi "};
  std::string domain = supi.substr(at + 1);
  domain = domain.substr(0, domain.find('@'));
  std::string userPart = user.substr(0, user.find('@'));
  std::string username = userPart + "@" + domain;
  std::string ws = domain;
  std::string suffix = DomainSuffix();
  if (!suffix.empty() && ws.size() > suffix.size() &&
      ws.compare(ws.size() - suffix.size(), suffix.size(), suffix) == 0)
    ws.resize(ws.size() - suffix.size());
  auto root = CurrentRoot();
  if (root->config) {
    if (auto st = root->config(ws, supi, username, GetUserConfig()->GetTalvoServer()); !st)
      logger::Errorf("Config: ERROR: {}", st.error());
  } else {
    logger::Error("Config: not available in this build");
  }
  if (root->enrolUserCert)
    root->enrolUserCert(transId);
  else
    logger::Error("HandleCreateCertCmd: not available in this build");
  base::IgnoreError(WriteRecord(), "updateConfig logs its own failure; the record in memory stays right");
  return Text("");
}

}  // namespace talue
