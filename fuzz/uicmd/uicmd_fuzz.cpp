// Arbitrary datagrams into the UI command channel's handleMessage: the JSON
// parse, the token check and the whole action table with its field checks.
// An input whose first byte is even and whose rest parses as a JSON object
// gets the right token, so the actions themselves run; any other input goes
// in as it came. No crash, and every answer is {"status","message"} with
// "status" "OK" or "FAIL". The bodies other parts register (connect, tests,
// split tunnel, ...) are not installed: nothing leaves the process but event
// datagrams to a port of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/json.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"

namespace {

const std::string kToken(64, 'f');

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

bool Setup() {
  logger::SetLevel(logger::PanicLevel);
  logger::SetOutput(std::make_shared<Discard>());
  const std::string port = std::to_string(SinkPort());
  ::setenv("CORVANTA_EVENT_PORT", port.c_str(), 1);
  ::setenv("CORVANTA_TRAY_PORT", port.c_str(), 1);
  char tmpl[] = "/tmp/uicmd-fuzz-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  talue::GetUserConfig()->SetConfFile(dir + "/talclient.conf");
  auto lc = logger::GetLoggerConfigInstance();
  lc->WithLogDir(dir).WithLogRotate(false).WithLogCleanup(false);
  talue::SetCommandToken(kToken);
  // Tasks the actions started may still run when the inputs are done; the
  // process ends there without tearing down what they use (a crash or an
  // abort of an input never reaches this).
  std::atexit([] { std::_Exit(0); });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1) == 0) {
    auto j = base::ParseJson(text.substr(1));
    if (j && j->is_object()) {
      (*j)["token"] = kToken;
      text = j->dump();
    }
  }
  // The speed test runs in the request's turn and measures the network for
  // seconds: not a parser's work.
  if (text.find("StartSpeedtest") != std::string::npos) return 0;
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
