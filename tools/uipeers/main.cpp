// uipeers: the window's local peers as one program for trying the window by
// hand: a fake service (command port and events), a fake tray application
// and a fake controller module, each as a JSON script says. Prints every
// datagram the peers receive (the token as "***") until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/base/clock.h"
#include "common/base/json.h"
#include "tools/uipeers/fake_peers.h"
#include "tools/uipeers/fake_service.h"

namespace {

// Printed as it stands. The defaults it lists repeat what FakeService::defaultReply and handleOne
// do, and its keys and ports repeat what ReplyOf and main read, so a change there needs one here.
constexpr const char* kHelp = R"(usage: uipeers SCRIPT.json [--seconds N]
       uipeers --help

Runs stand-ins for the window's local peers on 127.0.0.1 as SCRIPT says and
prints each datagram they receive ("service: ...", "tray: ...",
"controller: ...", the command token shown as "***") until Ctrl-C, or for N
seconds. Every part of the script is optional; a part that is missing starts
no peer.

{
  "service": {
    "commandPort": 9483, "eventPort": 9384,
    "token": "<64 hex>" | "tokenFile": "/var/lib/corvanta/conf/cmd.token",
    "connected": false,
    "actions": {                      // per action, over the landed service's default
      "Connect": {"event": "SessionConnectFailed", "code": 412, "data": {},
                  "userMsg": "", "devMsg": "", "delayMs": 0,
                  "drop": false,                  // no event
                  "busy": "combined" | "old",     // answer busy instead
                  "answerStatus": "OK", "answerMessage": "text", "silent": false}
    },
    "events": [{"afterMs": 1000, "datagram": {"method": "event", "args": {...}}}]
  },
  "tray": {"port": 9387, "answerPort": 9386, "statuses": ["Stopped", "Running"],
           "wazuhAnswer": {"operation": "checkForWazuhResponse", "status": "installed"}},
  "controller": {"port": 9511, "answerPort": 9522, "percents": [0, 50, 100],
                 "outcome": "success" | "failed" | ""}
}

Defaults of the service part (the landed service): Init -> UeInitSuccess
("unInstallCode" 0); Config, LogConfig -> ConfigUpdated (an empty "username"
-> FAIL "Failed to decode username ", no event); Connect -> SessionConnected
{"SMFUEIPAddr"}, nothing while a session is up; Disconnect ->
SessionDisconnected; GetStatus -> GetStatusSuccess; Cleanup -> CleanupSuccess,
then silence; EnableTpm -> TPMNotSupported 400 (no TPM); SplitTunnel ->
SplitTunnel<Method>Success (get: the six lists, include_ips as added);
GetUserCertificate -> GetUserCertificateSuccess; EnableIPv6, GetKvdmVersion and
unknown actions -> FAIL "Invalid Command"; a wrong or missing token -> FAIL
"Unauthorized", no effect; a datagram over 1024 bytes -> no answer.
)";

// The signal handlers do nothing but set this flag, as little else is allowed in a handler; main's
// loop looks at it about every 100 ms.
volatile std::sig_atomic_t g_stop = 0;

// An object is parsed and written out again, so its spacing can differ from what arrived. Text
// that is no JSON object comes back unchanged.
std::string Shown(const std::string& raw) {
  auto j = base::ParseJson(raw);
  if (!j || !j->is_object()) return raw;
  if (j->contains("token")) (*j)["token"] = "***";
  return j->dump();
}

// Starts from the action's default and overlays only the keys present. For Connect, {"event":
// "SessionConnectFailed", "code": 412} gives that event with code 412 and empty data, while the
// answer remains "Connect in progress". The result is installed as a script, so the
// session-dependent behaviour no longer applies to that action.
uipeers::Reply ReplyOf(const std::string& action, const base::Json& s) {
  uipeers::Reply r = uipeers::FakeService::defaultReply(action);
  if (s.contains("event")) {
    r.eventID = s["event"].get<std::string>();
    r.data = base::Json::object();  // another event: its own data only
  }
  if (s.contains("code")) r.code = s["code"].get<int64_t>();
  // Must follow the "event" step, which empties the data; this way data given in the script
  // survives.
  if (s.contains("data")) r.data = s["data"];
  if (s.contains("userMsg")) r.userMsg = s["userMsg"].get<std::string>();
  if (s.contains("devMsg")) r.devMsg = s["devMsg"].get<std::string>();
  // Counted from when the request is handled: 1500 sends the event a second and a half after the
  // answer, 0 sends it at once.
  if (s.contains("delayMs")) r.delay = base::Millisecond * s["delayMs"].get<int64_t>();
  // Comes after "event" and so overrides it. It does not hold back a busy event, which needs no
  // eventID.
  if (s.value("drop", false)) r.eventID.reset();
  // Only "old" selects the old form; any other value gives the combined one.
  if (s.contains("busy")) r.busy = s["busy"] == "old" ? uipeers::Reply::Busy::kOld : uipeers::Reply::Busy::kCombined;
  if (s.contains("answerStatus")) r.answerStatus = s["answerStatus"].get<std::string>();
  if (s.contains("answerMessage")) r.answerMessage = s["answerMessage"].get<std::string>();
  r.silent = s.value("silent", false);
  return r;
}

// A token in the script wins over a file. Only the file's first line counts, with the carriage
// return of a CRLF ending removed. With neither key, or a file that cannot be read, the token is
// empty and the fake answers every request "Unauthorized".
std::string ReadToken(const base::Json& svc) {
  if (svc.contains("token")) return svc["token"].get<std::string>();
  if (!svc.contains("tokenFile")) return "";
  std::ifstream f(svc["tokenFile"].get<std::string>());
  std::string t;
  std::getline(f, t);
  if (!t.empty() && t.back() == '\r') t.pop_back();
  return t;
}

}  // namespace

// Exits with 0 after a normal run or requested help, 2 for a missing argument or an unusable
// script, and 1 when setting up or running the peers throws.
int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  // Negative means no time limit. The scan stops one short of the end because the option needs a
  // value after it; if it is repeated, the last one wins.
  int seconds = -1;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "uipeers: cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto script = base::ParseJson(buf.str());
  if (!script || !script->is_object()) {
    std::fprintf(stderr, "uipeers: %s is no JSON object\n", argv[1]);
    return 2;
  }
  // Installed before any peer starts, so an early Ctrl-C also ends through the loop and the peers'
  // destructors.
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  try {
    // Declared inside the try block so that both a normal end and an exception destroy the peers,
    // in reverse order, before main returns.
    std::unique_ptr<uipeers::FakeService> svc;
    std::unique_ptr<uipeers::FakeTray> tray;
    std::unique_ptr<uipeers::FakeController> ctrl;
    const base::Json& j = *script;
    if (j.contains("service")) {
      const base::Json& s = j["service"];
      svc = std::make_unique<uipeers::FakeService>(uipeers::FakeService::Options{
          static_cast<uint16_t>(s.value("commandPort", 9483)), static_cast<uint16_t>(s.value("eventPort", 9384)),
          ReadToken(s)});
      svc->setConnected(s.value("connected", false));
      if (s.contains("actions"))
        for (auto& [action, r] : s["actions"].items()) svc->script(action, ReplyOf(action, r));
      if (s.contains("events"))
        for (const auto& e : s["events"]) {
          // Serialised once and captured by value, as the callback runs after this loop has moved
          // on. The delay counts from startup, not from a request.
          std::string text = e["datagram"].dump();
          uipeers::FakeService* p = svc.get();
          base::GetClock().Schedule(base::Millisecond * e.value("afterMs", 0), [p, text] { p->sendToEvents(text); });
        }
      std::printf("service: command port 127.0.0.1:%u, events to 127.0.0.1:%d\n", svc->port(),
                  s.value("eventPort", 9384));
    }
    if (j.contains("tray")) {
      const base::Json& t = j["tray"];
      tray = std::make_unique<uipeers::FakeTray>(static_cast<uint16_t>(t.value("port", 9387)),
                                                 static_cast<uint16_t>(t.value("answerPort", 9386)));
      if (t.contains("statuses")) tray->script(t["statuses"].get<std::vector<std::string>>());
      if (t.contains("wazuhAnswer")) tray->setWazuhAnswer(t["wazuhAnswer"]);
      std::printf("tray: 127.0.0.1:%u\n", tray->port());
    }
    if (j.contains("controller")) {
      const base::Json& c = j["controller"];
      ctrl = std::make_unique<uipeers::FakeController>(static_cast<uint16_t>(c.value("port", 9511)),
                                                       static_cast<uint16_t>(c.value("answerPort", 9522)));
      // Without "percents" the list is empty, leaving just the outcome, which is "success" unless
      // the script says otherwise.
      ctrl->script(c.value("percents", std::vector<double>{}), c.value("outcome", std::string("success")));
      std::printf("controller: 127.0.0.1:%u\n", ctrl->port());
    }
    // When stdout is a pipe or a file it is buffered, and the port lines would otherwise not
    // appear until later.
    std::fflush(stdout);
    // How many datagrams of each peer are already printed. received() returns the full list each
    // time, so with ns at 2 and five entries the loop prints entries 2 to 4 and leaves ns at 5.
    // This holds as long as nothing here calls clearReceived().
    std::size_t ns = 0, nt = 0, nc = 0;
    auto start = std::chrono::steady_clock::now();
    // The steady clock keeps the limit unaffected by changes to the system time. With a limit of 0
    // the body never runs.
    while (!g_stop && (seconds < 0 || std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (svc)
        for (auto r = svc->received(); ns < r.size(); ++ns) std::printf("service: %s\n", Shown(r[ns].raw).c_str());
      if (tray)
        for (auto r = tray->received(); nt < r.size(); ++nt) std::printf("tray: %s\n", r[nt].c_str());
      if (ctrl)
        for (auto r = ctrl->received(); nc < r.size(); ++nc) std::printf("controller: %s\n", r[nc].c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // A port already in use ends here, with the "bind: " text thrown by the FakeService
    // constructor.
    std::fprintf(stderr, "uipeers: %s\n", e.what());
    return 1;
  }
  return 0;
}
