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
#include "ueapp/app/server.h"
#include "ueapp/speedtest/speedtest.h"

namespace talue {

namespace {

using Out = base::Result<std::optional<std::string>>;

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

void InstallPolicyCommands() {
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
  SetActionBody("SplitTunnel.add", [](const base::Json& r) { tcommon::HandleSplitTunnelAdd(r); });
  SetActionBody("SplitTunnel.delete", [](const base::Json& r) { tcommon::HandleSplitTunnelDelete(r); });
  SetActionBody("SplitTunnel.update", [](const base::Json& r) { tcommon::HandleSplitTunnelUpdate(r); });
  SetActionBody("SplitTunnel.get", [](const base::Json& r) { tcommon::HandleSplitTunnelGet(r); });
  // GetUserCertificate: the common package's certificate command, production on.
  SetActionBody("HandleCreateCertCmd", [](const base::Json& r) {
    const base::Json* id = TextMember(r, "transId");
    tcommon::HandleCreateCertCmd(id ? id->get<std::string>() : "", true);
  });
  SetLoopBody("StartPingTest", [](const base::Json&) -> Out {
    logger::Error("StartPingTest");
    return std::optional<std::string>(startPingTest());
  });
  SetLoopBody("SpeedtestReport", [](const base::Json&) -> Out {
    logger::Error("SpeedtestReport");
    return std::optional<std::string>(getSpeedTestReport());
  });
  SetLoopBody("StartSpeedtest", [](const base::Json&) -> Out {
    logger::Error("StartSpeedtest");
    return std::optional<std::string>(startSpeedTest());
  });
  SetLoopBody("EnableTpm", [](const base::Json& r) -> Out {
    base::IgnoreError(tcommon::HandleEnableTPMUDP(r, [] { return GetUserConfig()->updateConfig(); }), "HandleEnableTPMUDP logs its failure and the loop answers nothing either way");
    return std::optional<std::string>();
  });
  SetLoopBody("VerifyUser", [](const base::Json& r) -> Out {
    const base::Json* ws = TextMember(r, "workspace");
    const base::Json* user = TextMember(r, "userId");
    if (!ws || !user) return std::optional<std::string>();
    auto st = tcommon::VerifyUser(ws->get<std::string>(), user->get<std::string>());
    if (!st) return base::Fail(st.error());
    return std::optional<std::string>();
  });
}

}  // namespace talue
