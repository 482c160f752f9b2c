// Arbitrary datagrams into the UI command channel's handleMessage: the JSON
// parse, the token check and the whole action table with its field checks.
// An input whose first byte is even and whose rest parses as a JSON object
// gets the right token, so the actions themselves run; any other input goes
// in as it came. No crash, and every answer is {"status","message"} with
// "status" "OK" or "FAIL".
//
// Every row runs its own handler; what the handlers reach of the machine
// (session control, the UE application, the IKE daemon, routes, the cloud,
// the speed test, the TPM, the service's end) is a root of stand-ins that do
// nothing. The connection status the handlers read comes from the input's
// first byte, so the connected branches run too. Nothing leaves the process
// but event datagrams to a port of its own, and the service's files are in
// a folder of its own. A command that would end the service ends the run
// with a report instead.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/json.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "platform/services/services.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"

namespace {

const std::string kToken(64, 'f');

const char* const kStatuses[] = {"SessionDisconnected", "SessionConnecting", "SessionConnected",
                                 "SessionDisconnecting"};
std::atomic<unsigned> g_status{0};

// LogConfig may raise the level at any time: lines go nowhere.
class Discard : public logger::Output {
 public:
  void Write(std::string_view) override {}
};

// A bound socket that nobody reads stands for the event and tray ports.
int SinkPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Every part a stand-in that touches nothing.
talue::Root StandIns() {
  talue::Root r;
  r.config = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    return base::Ok();
  };
  r.connect = [] { return base::Result<std::string>(std::string("Register Sent")); };
  r.disconnect = [] { return base::Result<std::string>(std::string("PDU Release Sent")); };
  r.logout = [](bool) {};
  r.cleanup = [] {};
  r.resolve = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    return base::Failf("lookup {}: no network here", host);
  };
  r.ping = [](const std::string&) { return talue::PingResult{}; };
  r.fetchRules = [](const std::string&, const std::string&) {};
  r.connStatus = [] { return std::string(kStatuses[g_status.load() % std::size(kStatuses)]); };
  r.sessionProbe = [] { return std::optional<talue::SessionView>(); };
  r.ueEventReceiver = [](std::shared_ptr<app::UEConfig>) {};
  r.enrolUserCert = [](const std::string&) {};
  r.createCert = [](const std::string&, bool) {};
  r.startSpeedTest = [] { return std::string("Speed Test Started"); };
  r.verifyUser = [](const std::string&, const std::string&) { return base::Ok(); };
  r.enableTpm = [](const base::Json&) { return base::Ok(); };
  r.startIPSec = [] {};
  r.monitorCharonSvcStatus = [] {};
  r.checkIpSecStatus = [] {};
  r.charonInRuningState = [] { return false; };
  r.startIKEEXTSvc = [] {};
  r.resetService = [] { return base::Ok(); };
  r.externalIP = [] { return std::string(); };
  r.deleteDefaultDataAdaptorRoute = [] { return base::Ok(); };
  r.registerWindowsCallbacks = [] {};
  r.registerRouteEventCallbacks = [] {};
  r.removeTERoutes = [](const std::string&, bool) {};
  r.restartAdapater = [](const std::string&) {};
  r.getDniDneStatus = [](const std::string&) {};
  r.dumpRouteAndDnsInfo = [] {};
  r.closeCheckInternetStatus = [] {};
  r.connectOnCrash = [](tcommon::ConnectFunc, std::atomic<bool>*, bool, bool, bool) {};
  r.tryWaitAndReconnect = [](tcommon::ConnectFunc, std::atomic<bool>*, bool, uint32_t, int64_t) {};
  r.tryReconnect = [] {};
  r.syncClientRules = [] {};
  r.periodicFetchRemoteConfig = [] {};
  r.go = [](std::function<void()> f) { f(); };
  return r;
}

bool Setup() {
  logger::SetLevel(logger::PanicLevel);
  logger::SetOutput(std::make_shared<Discard>());
  const std::string port = std::to_string(SinkPort());
  ::setenv("CORVANTA_EVENT_PORT", port.c_str(), 1);
  ::setenv("CORVANTA_TRAY_PORT", port.c_str(), 1);
  char tmpl[] = "/tmp/uicmd-fuzz-XXXXXX";
  static const std::string dir = ::mkdtemp(tmpl);
  // What the real parts left in the table read (the IKE daemon's service
  // record, the registry) is looked for here, never in the machine's folders.
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::create_directories(dir + "/app");
  ::setenv("TALVO_DATA", (dir + "/data").c_str(), 1);
  ::setenv("TALVO_APP", (dir + "/app").c_str(), 1);
  ::setenv("CORVANTA_REGISTRY", (dir + "/hive.json").c_str(), 1);
  talue::GetUserConfig()->SetConfFile(dir + "/talclient.conf");
  auto lc = logger::GetLoggerConfigInstance();
  lc->WithLogDir(dir).WithLogRotate(false).WithLogCleanup(false);
  talue::SetCommandToken(kToken);
  talue::InstallRoot(StandIns());
  // Whatever reaches the service's own end (a stand-in left out) is a fault
  // of this target: reported with its input.
  platform::services::SetExitFunc([](int status) {
    std::fprintf(stderr, "uicmd: an input ended the service with status %d\n", status);
    std::abort();
  });
  // Tasks the actions started may still run when the inputs are done; the
  // process ends there without tearing down what they use (a crash or an
  // abort of an input never reaches this). Only the folder goes: such a task
  // (a log rotation, a settings save) may make it anew after its removal, so
  // it is removed again until it has stayed gone for a while.
  std::atexit([] {
    logger::SetOutput(std::make_shared<Discard>());
    std::error_code ec;
    for (int gone = 0, tries = 0; gone < 5 && tries < 200; ++tries) {
      std::filesystem::remove_all(dir, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      gone = std::filesystem::exists(dir, ec) ? 0 : gone + 1;
    }
    std::_Exit(0);
  });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1) == 0) {
    g_status = data[0] >> 1;
    auto j = base::ParseJson(text.substr(1));
    if (j && j->is_object()) {
      (*j)["token"] = kToken;
      text = j->dump();
    }
  }
  std::string answer = talue::handleMessage(text);
  auto a = base::ParseJson(answer);
  if (!a || !a->is_object() || a->size() != 2 || !a->contains("status") || !a->contains("message")) std::abort();
  const auto& st = (*a)["status"];
  if (st != "OK" && st != "FAIL") std::abort();
  const auto& msg = (*a)["message"];
  if (!msg.is_null() && !msg.is_string()) std::abort();
  // StartPingTest holds every later request until a UE event clears the
  // flag; there is none here.
  talue::isBusy = false;
  return 0;
}
