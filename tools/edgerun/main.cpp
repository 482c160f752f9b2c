// edgerun: the client against the edge simulator, for a person. See --help.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/utils/logger/log.h"
#include "platform/process.h"
#include "tools/e2e/harness.h"

namespace {

std::atomic<bool> g_interrupted{false};
void onSignal(int) { g_interrupted = true; }

constexpr const char* kHelp = R"(usage: edgerun [--scenario TEXT] [--connect] [--keep] [--signed-in]
               [--upload-due] [--tpm] [--window-user UID] [--window -- PROGRAM [ARGS...]]

Makes the edge simulator's world (network namespaces edgew<pid>u0 and edgew<pid>e0), the
fake cloud under the cloud's names and the service's own data and application
folders, starts talue (service mode) inside the ue namespace and, with
--window, the window program there too. talue sends its events to edgerun's
own listener (a free port), which passes each one on unchanged to
127.0.0.1:9384, where the window listens. The window gets the service's data
folder (TALVO_DATA: the command token and <data>/conf/ui_settings.json, which
points the UI at the fake cloud), a data folder of its own (CORVANTA_UI_DATA,
<world>/ui) and a runtime folder (XDG_RUNTIME_DIR, <world>/xdg). Reads
commands from its input:

  connect      Init, Config and Connect as the window sends them; waits for
               "SessionConnected"
  disconnect   Disconnect; waits for "SessionDisconnected"
  status       GetStatus
  events       every event the service sent so far
  speedtest    SpeedtestReport; prints the report's download, upload and
               latency figures (measured through the tunnel: connect first)
  window       starts the window program again, with the same environment
               (one already running is only raised: it runs once);
               "window --without-group" starts it without the token's group;
               "window --keep-prefs" keeps the UI's preferences as the last
               window left them (with --signed-in each start writes them anew)
  reset        ResetService, as the settings screen sends it: the service
               resets and its manager starts it again (after
               CORVANTA_RESTART_DELAY_MS, default 5000, as after a crash)
  offer VERSION
               the cloud's configuration document offers this app version
               from now on (a newer one than the window's makes it offer
               the update)
  cloud-stop   the fake cloud stops answering (the service keeps running)
  upload-delay MS
               the cloud answers each log upload MS milliseconds after it
               arrived (0: at once), so that a person sees its progress
  restarts     the manager's lines on each end of the service process it
               started again ("service process ended with status N; ...")
  uploads      the log uploads the cloud has received: each part's field,
               file name and size; each part is also kept as
               <world>/uploads/N-FILENAME
  api          the sign-in API's requests so far, each as its method and raw
               (still percent-encoded) path
  quit         removes everything and ends (so do Ctrl-C and, without
               --keep, the window's end)

  --scenario TEXT    the simulator's preset and options (default
                     register-eaptls; see edgesim --list-scenarios)
  --connect          connect once the service is ready
  --upload-due       the service's record asks the window for a log upload
                     from the start (its status says "AutoUploadLogStatus")
  --tpm              a software TPM (swtpm) in the ue namespace as the
                     service's TPM, so that "Enable HRT" can succeed
  --keep             keep the world, the service and an open tunnel when the
                     window ends (end with quit)
  --signed-in        the UI's preferences of a signed-in user
                     (edgeuser@edge.corvanta.cloud, server edge1.corvanta.test), so
                     the window opens the home screen; the user's own
                     certificate is enrolled once the service is ready
  --window-user UID  run the window as that user, with the token's group
                     (CORVANTA_UI_GROUP, default corvanta, which must exist)
                     among its groups; its folders belong to that user
  --window -- ...    the program to start in the ue namespace (the rest of the
                     line)
)";

int usage(const std::string& why) {
  std::fprintf(stderr, "edgerun: %s\n(see edgerun --help)\n", why.c_str());
  return 2;
}

// The command name of a process (/proc/PID/comm), or "".
std::string CommandName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void say(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// The addresses a person can try; they exist only inside the namespaces.
void describe(e2e::Harness& h) {
  auto& w = h.World();
  const auto& sc = h.Sim().GetScenario();
  say(
      fmt::format("edgerun: world ready\n"
                  "  ue namespace {ue} (talue, charon-svc, the window, the fake cloud at https://127.0.0.1:443)\n"
                  "  edge namespace {edge}\n"
                  "  uplink: {uea}/{pfx} (up0) -> gateway {gw}\n"
                  "  edge server {name} = {edgeaddr} (IKE), NAS {nas}:{nasport}, user plane {up}, probe host {probe}\n"
                  "  session: PDU address {pdu}, DNS {dns}\n"
                  "  data folder {data} (log: {data}/log/talvo.log), application folder {app}\n"
                  "  look around with: ip netns exec {ue} COMMAND  (ip route, ping {dns}, ...)\n",
                  fmt::arg("ue", h.UeNs()), fmt::arg("edge", w.EdgeNs()), fmt::arg("uea", w.UeAddress(0)),
                  fmt::arg("pfx", w.Options().prefix), fmt::arg("gw", w.Gateway(0)), fmt::arg("name", e2e::kServerName),
                  fmt::arg("edgeaddr", w.EdgeAddress()), fmt::arg("nas", sc.nasAddress),
                  fmt::arg("nasport", sc.nasPort), fmt::arg("up", sc.upAddress), fmt::arg("probe", w.ProbeAddress()),
                  fmt::arg("pdu", sc.pduAddress), fmt::arg("dns", sc.dns.empty() ? std::string("-") : sc.dns[0]),
                  fmt::arg("data", h.DataDir()), fmt::arg("app", h.AppDir())));
  say(fmt::format("  sign-in (https://api.corvanta.cloud): workspace {code} or {utf8} with the code {otp}, or {sso}\n"
                  "    (browser: signed in once its redirect address is fetched); user name {user}; each hands\n"
                  "    out the simulator's subscriber {supi}\n",
                  fmt::arg("code", e2e::kCodeWorkspace), fmt::arg("utf8", e2e::kUtf8Workspace),
                  fmt::arg("otp", e2e::kSignInCode), fmt::arg("sso", e2e::kBrowserWorkspace),
                  fmt::arg("user", sc.subscriber.user), fmt::arg("supi", h.Subscriber())));
}

// Asks GetStatus once a second until the IKE daemon's service is ready (its
// install and start are fixed pauses of the service), saying what it waits
// for now and then.
bool waitReady(e2e::Harness& h, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (int asked = 0; !g_interrupted; ++asked) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (waited >= limit) return false;
    auto s = h.Status(std::chrono::seconds(5));
    if (s && s->value("servicesIsReady", false)) return true;
    if (asked % 10 == 0)
      say(fmt::format("edgerun: waiting for the IKE daemon's install and start (charon-svc), {} s so far\n",
                      waited.count()));
    for (int i = 0; i < 10 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The first event at or after `mark` that ends a connect: "SessionConnected"
// 200 or any failure; nothing when `limit` passed or a signal came.
std::optional<base::Json> connectOutcome(e2e::Harness& h, std::size_t mark, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!g_interrupted && std::chrono::steady_clock::now() < end) {
    auto evs = h.Ui().Events();
    for (std::size_t i = mark; i < evs.size(); ++i) {
      const auto& ev = evs[i];
      if (!ev.is_object()) continue;
      const std::string id = ev.value("EventID", "");
      const bool failed = id.size() >= 6 && id.compare(id.size() - 6, 6, "Failed") == 0;
      if ((id == "SessionConnected" && ev.value("Code", 0) == 200) || failed) return ev;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// A signed-in user has enrolled a certificate of their own, and the window's
// start switches the service to it (EnableUserCerts): enrol it now through the
// fake cloud, as the sign-in would have.
void enrolSignedInUser(e2e::Harness& h) {
  if (auto r = h.InitAndConfig(); !r) return say(fmt::format("edgerun: no enrolment: {}\n", r.error().Text()));
  const std::size_t mark = h.Ui().Mark();
  if (auto a = h.Ui().Send("GetUserCertificate", {{"supi", e2e::kUserName}, {"transId", "edgerun-enrol"}}); !a)
    return say(fmt::format("edgerun: GetUserCertificate: {}\n", a.error().Text()));
  if (h.Ui().WaitEvent("GetUserCertificateSuccess", 200, mark, std::chrono::seconds(60)))
    return say(fmt::format("edgerun: the certificate of {} is enrolled\n", e2e::kUserName));
  say(fmt::format("edgerun: enrolment failed: {}\n", h.Ui().EventText(mark)));
}

void connect(e2e::Harness& h) {
  say("edgerun: connecting (Init, Config, Connect)\n");
  if (auto r = h.InitAndConfig(); !r) return say(fmt::format("edgerun: no connection: {}\n", r.error().Text()));
  if (!waitReady(h, std::chrono::seconds(180)))
    return say("edgerun: no connection: the IKE daemon's service is not ready; see the log\n");
  const std::size_t mark = h.Ui().Mark();
  if (auto a = h.Ui().Send("Connect"); !a)
    return say(fmt::format("edgerun: Connect: {}\n", a.error().Text()));
  auto ev = connectOutcome(h, mark, std::chrono::seconds(180));
  if (!ev) return say("edgerun: no \"SessionConnected\" yet (see events)\n");
  if (ev->value("EventID", "") == "SessionConnected") return say(fmt::format("edgerun: {}\n", ev->dump()));
  say(fmt::format("edgerun: connect failed: {} {}: {} {}\n", ev->value("EventID", ""), ev->value("Code", 0),
                  ev->value("UserMsg", ""), ev->value("DevMsg", "")));
}

void disconnect(e2e::Harness& h) {
  const auto mark = h.Ui().Mark();
  auto a = h.Ui().Send("Disconnect");
  if (!a) return say(fmt::format("edgerun: Disconnect: {}\n", a.error().Text()));
  say(fmt::format("edgerun: {}\n", a->dump()));
  if (auto ev = h.Ui().WaitEvent("SessionDisconnected", std::nullopt, mark))
    say(fmt::format("edgerun: {}\n", ev->dump()));
  else
    say("edgerun: no \"SessionDisconnected\" yet\n");
}

void status(e2e::Harness& h) {
  auto s = h.Status(std::chrono::seconds(60));
  say(s ? fmt::format("edgerun: status {}\n", s->dump()) : fmt::format("edgerun: status: {}\n", s.error().Text()));
  say(fmt::format("edgerun: talue pid {} (manager {}), charon-svc pid {}\n", h.ServicePid(), h.ManagerPid(),
                  h.CharonPid()));
}

// The events so far; the answers to GetStatus (the wait for the service asks
// for them) are answers, not events.
void events(e2e::Harness& h) {
  std::string out;
  for (const auto& ev : h.Ui().Events())
    if (!ev.is_object() || ev.value("EventID", "") != "GetStatusSuccess") out += ev.dump() + "\n";
  say(out.empty() ? std::string("edgerun: no events yet\n") : out);
}

// SpeedtestReport as the window sends it: the service measures against the
// speed-test server in the data network (through the tunnel) and posts its
// report to the cloud, whose copy gives the figures.
void runSpeedTest(e2e::Harness& h) {
  const std::size_t before = h.Cloud().Requests("/streport").size();
  const uint64_t down = h.Speed().DownloadBytes(), up = h.Speed().PayloadBytes();
  auto a = h.Ui().Send("SpeedtestReport");
  if (!a) return say(fmt::format("edgerun: SpeedtestReport: {}\n", a.error().Text()));
  say(fmt::format("edgerun: {}\n", a->value("message", "")));
  if (!h.Cloud().WaitForRequests("/streport", before + 1, std::chrono::seconds(180)))
    return say("edgerun: no speed-test report yet (see the log)\n");
  auto r = base::ParseJson(h.Cloud().Requests("/streport").back().body);
  if (!r || !r->is_object()) return say("edgerun: the speed-test report is no JSON object\n");
  auto text = [&](const char* k) { return r->contains(k) ? (*r)[k].dump() : std::string("-"); };
  const base::Json lat = r->value("Latency", base::Json::object());
  say(fmt::format(
      "edgerun: speed test {} (reason {}) with {}: download {} Mbit/s, upload {} Mbit/s, latency {} ms "
      "(median {}, min {}, max {}); the server sent {} bytes and received {}\n",
      text("Status"), text("Reason"), text("ServerName"), text("DownloadSpeed"), text("UploadSpeed"),
      lat.value("Average", 0), lat.value("Median", 0), lat.value("Min", 0), lat.value("Max", 0),
      h.Speed().DownloadBytes() - down, h.Speed().PayloadBytes() - up));
}

// ResetService: the service answers, resets and ends; its manager starts
// it again.
void reset(e2e::Harness& h) {
  auto a = h.Ui().Send("ResetService");
  say(a ? fmt::format("edgerun: {}\n", a->dump()) : fmt::format("edgerun: ResetService: {}\n", a.error().Text()));
}

// The window programs started in the ue namespace, each watched by a thread
// of its own that reports its end.
class Windows {
 public:
  Windows(e2e::Harness& h, std::vector<std::string> program, e2e::WindowOptions opts)
      : h_(h), program_(std::move(program)), opts_(opts) {}
  ~Windows() {
    for (auto& w : list_)
      if (w->waiter.joinable()) w->waiter.join();
  }

  bool Configured() const { return !program_.empty(); }
  int Ended() const { return ended_; }
  bool AnyRunning() const { return ended_ < static_cast<int>(list_.size()); }

  bool Start(bool withGroup, bool keepPrefs = false) {
    if (program_.empty()) {
      say("edgerun: no window program (--window)\n");
      return false;
    }
    e2e::WindowOptions o = opts_;
    o.withGroup = withGroup;
    if (keepPrefs) o.signedIn = false;  // only a signed-in start writes the preferences
    auto cmd = h_.PrepareWindow(o, program_);
    if (!cmd) {
      say(fmt::format("edgerun: the window: {}\n", cmd.error().Text()));
      return false;
    }
    auto relay = [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stderr);
      std::fflush(stderr);
    };
    const std::vector<std::string> args(cmd->begin() + 1, cmd->end());
    auto p = platform::Process::Start(cmd->front(), args, {}, relay, relay);
    if (!p) {
      say(fmt::format("edgerun: the window: {}\n", p.error().Text()));
      return false;
    }
    auto w = std::make_unique<Window>();
    w->proc = std::move(*p);
    const int pid = w->proc->Pid();
    say(fmt::format("edgerun: window started (pid {}{})\n", pid,
                    opts_.uid == 0 ? std::string() : fmt::format(", user {}{}", opts_.uid,
                                                                 withGroup ? "" : ", without the token's group")));
    Window* raw = w.get();
    w->waiter = std::thread([this, raw, pid] {
      const auto r = raw->proc->Wait();
      say(fmt::format("edgerun: window ended (pid {}, status {})\n", pid, r.exit_code));
      ++ended_;
    });
    list_.push_back(std::move(w));
    return true;
  }

  // Ends every window still running: the window programs first, so that a
  // wrapper around one (xvfb-run) sees it end and cleans up after itself; the
  // wrappers next.
  void StopAll() {
    if (!AnyRunning()) return;
    for (int pid : h_.PidsInUe())
      if (CommandName(pid) == "talclient") ::kill(pid, SIGTERM);
    if (!e2e::Eventually([&] { return !AnyRunning(); }, std::chrono::seconds(5)))
      for (auto& w : list_) (void)w->proc->Signal(SIGTERM);
  }

 private:
  struct Window {
    std::unique_ptr<platform::Process> proc;
    std::thread waiter;
  };
  e2e::Harness& h_;
  std::vector<std::string> program_;
  e2e::WindowOptions opts_;
  std::vector<std::unique_ptr<Window>> list_;
  std::atomic<int> ended_{0};
};

// The configuration document the cloud answers from now on offers `version`.
void offerVersion(e2e::Harness& h, const std::string& version) {
  const base::Json doc = e2e::WorldConfigDocument(h.Sim().GetScenario().pduAddress, version);
  auto answer = [doc](const fakecloud::Request&) { return fakecloud::Reply{200, doc.dump(), "application/json"}; };
  h.Cloud().Handle("GET", "/config/windows", answer);
  h.Cloud().Handle("POST", "/config/v2/windows", answer);
  say(fmt::format("edgerun: the cloud offers app version {}\n", version));
}

// Every log upload the cloud received, its parts kept beside the world.
// The sign-in API's requests so far, each with its raw (still encoded) path.
void apiRequests(e2e::Harness& h) {
  for (const auto& r : h.Api().Requests()) say(fmt::format("edgerun: api {} {}\n", r.method, r.rawPath));
  say("edgerun: api end\n");
}

void uploads(e2e::Harness& h) {
  const auto reqs = h.Cloud().Requests("/diag/upload");
  const std::string dir = h.Root() + "/uploads";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    say(fmt::format("edgerun: upload {} Content-ID {}\n", i + 1, reqs[i].Header("Content-ID")));
    for (const auto& [field, filename, content] : reqs[i].files) {
      // The client's file name is only a name here.
      const std::string name = std::filesystem::path(filename).filename().string();
      const std::string file = fmt::format("{}/{}-{}", dir, i + 1, name.empty() ? "part" : name);
      std::ofstream(file, std::ios::binary) << content;
      say(fmt::format("edgerun: upload {} part {} {} {} bytes {}\n", i + 1, field, filename, content.size(), file));
    }
  }
  say(fmt::format("edgerun: uploads {}\n", reqs.size()));
}

// The software TPM's command port inside the ue namespace (its own loopback);
// its control port is the next one.
constexpr int kSwtpmPort = 2321;

// swtpm in the ue namespace, its state beside the world; once it listens.
base::Result<std::unique_ptr<platform::Process>> startSwtpm(e2e::Harness& h) {
  const std::string state = h.Root() + "/swtpm";
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  auto p = platform::Process::Start(
      "/usr/sbin/ip",
      {"netns", "exec", h.UeNs(), "/usr/bin/swtpm", "socket", "--tpm2", "--server",
       fmt::format("type=tcp,port={},bindaddr=127.0.0.1", kSwtpmPort), "--ctrl",
       fmt::format("type=tcp,port={},bindaddr=127.0.0.1", kSwtpmPort + 1), "--tpmstate", "dir=" + state, "--flags",
       "not-need-init,startup-clear"},
      {}, [](std::string_view) {}, [](std::string_view) {});
  if (!p) return base::Fail(p.error());
  const bool up = e2e::Eventually(
      [&] {
        auto r = platform::Run("/usr/sbin/ip", {"netns", "exec", h.UeNs(), "ss", "-ltn"});
        return r && r->out.find(fmt::format("127.0.0.1:{} ", kSwtpmPort)) != std::string::npos;
      },
      std::chrono::seconds(10));
  if (!up) return base::Failf("swtpm does not listen on 127.0.0.1:{} in {}", kSwtpmPort, h.UeNs());
  say(fmt::format("edgerun: swtpm is the service's TPM (127.0.0.1:{} in {})\n", kSwtpmPort, h.UeNs()));
  return std::move(*p);
}

// The service manager's reports of a service process that ended and is
// started again, from talue's own output.
void restarts(e2e::Harness& h) {
  const std::string log = h.Log();
  const auto at = log.rfind("---- output ----\n");
  std::istringstream in(at == std::string::npos ? std::string() : log.substr(at));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("service process ended with status") == std::string::npos) continue;
    say(fmt::format("edgerun: manager: {}\n", line));
    ++n;
  }
  say(fmt::format("edgerun: restarts {}\n", n));
}

// The cloud answers each log upload `ms` after it arrived (it keeps the parts
// as before).
void uploadDelay(e2e::Harness& h, const std::string& ms) {
  char* end = nullptr;
  const long v = std::strtol(ms.c_str(), &end, 10);
  if (ms.empty() || *end != '\0' || v < 0 || v > 600000) return say("edgerun: upload-delay wants milliseconds\n");
  h.Cloud().Handle("POST", "/diag/upload", [v](const fakecloud::Request&) {
    return fakecloud::Reply{200, "stored", "text/plain", std::chrono::milliseconds(v)};
  });
  say(fmt::format("edgerun: the cloud answers log uploads after {} ms\n", v));
}

// One command; false to end.
bool command(e2e::Harness& h, Windows& windows, const std::string& line) {
  if (line == "quit" || line == "exit") return false;
  if (line == "connect")
    connect(h);
  else if (line == "disconnect")
    disconnect(h);
  else if (line == "status")
    status(h);
  else if (line == "events")
    events(h);
  else if (line == "speedtest")
    runSpeedTest(h);
  else if (line == "window")
    windows.Start(true);
  else if (line == "window --without-group")
    windows.Start(false);
  else if (line == "window --keep-prefs")
    windows.Start(true, true);
  else if (line == "reset")
    reset(h);
  else if (line.rfind("offer ", 0) == 0 && line.size() > 6)
    offerVersion(h, line.substr(6));
  else if (line == "cloud-stop") {
    h.Cloud().Stop();
    say("edgerun: the cloud stopped\n");
  } else if (line == "uploads")
    uploads(h);
  else if (line == "restarts")
    restarts(h);
  else if (line.rfind("upload-delay ", 0) == 0)
    uploadDelay(h, line.substr(13));
  else if (line == "api")
    apiRequests(h);
  else if (!line.empty())
    say("edgerun: commands are connect, disconnect, status, events, speedtest, window, reset, offer VERSION, "
        "cloud-stop, uploads, upload-delay MS, restarts, api, quit\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  e2e::Options opts;
  opts.timeScale = 1;          // a person's pace: every wait as long as it is
  opts.restartDelayMs = 5000;  // the manager's own default
  // A drive that kills the service sets a shorter one.
  if (const char* d = std::getenv("CORVANTA_RESTART_DELAY_MS"); d && *d) {
    char* end = nullptr;
    const long ms = std::strtol(d, &end, 10);
    if (*end != '\0' || ms < 0 || ms > 600000) return usage("CORVANTA_RESTART_DELAY_MS wants milliseconds");
    opts.restartDelayMs = static_cast<int>(ms);
  }
  opts.eventTap = true;        // a window listens on the event port
  bool autoConnect = false;
  bool keep = false;
  bool tpm = false;
  e2e::WindowOptions wopts;
  std::vector<std::string> window;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--connect") {
      autoConnect = true;
    } else if (a == "--upload-due") {
      opts.conf = R"({"loglevel":4,"auto_upload_log_status":true})";
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--tpm") {
      tpm = true;
      opts.env["CORVANTA_TPM_TCTI"] = fmt::format("swtpm:host=127.0.0.1,port={}", kSwtpmPort);
    } else if (a == "--signed-in") {
      wopts.signedIn = true;
    } else if (a == "--window-user") {
      if (i + 1 >= args.size()) return usage("--window-user wants a user id");
      const std::string& v = args[++i];
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9)
        return usage("--window-user wants a numeric user id");
      wopts.uid = static_cast<uid_t>(std::stoul(v));
    } else if (a == "--scenario") {
      if (i + 1 >= args.size()) return usage("--scenario wants a value");
      opts.scenario = args[++i];
    } else if (a == "--window") {
      if (i + 1 < args.size() && args[i + 1] == "--") ++i;
      window.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      if (window.empty()) return usage("--window wants a program");
      break;
    } else {
      return usage("unknown option " + a);
    }
  }

  // The simulator's own notes stay out of the terminal; talue's log is in
  // its data folder.
  logger::SetLevel(logger::WarnLevel);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);

  say(fmt::format("edgerun: making the world (scenario {})\n", opts.scenario));
  auto h = e2e::Harness::Start(opts);
  if (!h) {
    std::fprintf(stderr, "edgerun: %s\n", h.error().Text().c_str());
    return 1;
  }
  describe(**h);
  std::unique_ptr<platform::Process> swtpm;
  if (tpm) {
    auto p = startSwtpm(**h);
    if (!p) {
      std::fprintf(stderr, "edgerun: %s\n", p.error().Text().c_str());
      return 1;
    }
    swtpm = std::move(*p);
  }
  // Ended before the process object waits for it (the world's end would end it too).
  struct StopTpm {
    std::unique_ptr<platform::Process>& p;
    ~StopTpm() {
      if (p) base::IgnoreError(p->Signal(SIGTERM), "swtpm may have ended with the world");
      p.reset();
    }
  } stopTpm{swtpm};

  // The window runs in the ue namespace, where the service's command and
  // event ports are.
  Windows windows(**h, window, wopts);
  if (windows.Configured() && !windows.Start(true)) return 1;
  // Without --keep the world goes with the window.
  auto windowGone = [&] { return !keep && windows.Ended() > 0; };

  // The window and a person wait for the service the same way: its command
  // token, then GetStatus until the IKE daemon's service is ready.
  say("edgerun: waiting for talue and charon-svc\n");
  const std::string token = (*h)->DataDir() + "/conf/cmd.token";
  bool ready =
      e2e::Eventually([&] { return g_interrupted || ::access(token.c_str(), R_OK) == 0; }, std::chrono::seconds(120));
  if (ready && !g_interrupted) {
    ready = waitReady(**h, std::chrono::seconds(180));
    if (!g_interrupted)
      say(ready ? std::string("edgerun: service ready\n")
                : std::string("edgerun: the IKE daemon's service never became ready; see the log\n"));
  } else if (!g_interrupted) {
    say(fmt::format("edgerun: talue made no command token ({}); see the log\n", token));
  }
  if (wopts.signedIn && ready && !g_interrupted) enrolSignedInUser(**h);
  if (autoConnect && ready && !g_interrupted) connect(**h);
  say("edgerun: commands: connect, disconnect, status, events, speedtest, window, reset, offer VERSION, cloud-stop, "
      "uploads, quit\n");

  // Commands until quit, the end of input, a signal or the window's end.
  bool inputOpen = true;
  std::string line;
  while (!g_interrupted && !windowGone()) {
    if (!inputOpen) {
      ::usleep(200000);
      continue;
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) {  // end of input: keep running until a signal or the window ends
      inputOpen = false;
      if (!command(**h, windows, line)) break;
      continue;
    }
    if (c != '\n') {
      line += c;
      continue;
    }
    const std::string cmd = line;
    line.clear();
    if (!command(**h, windows, cmd)) break;
  }

  say("edgerun: removing the world\n");
  windows.StopAll();
  h->reset();  // ends whatever still runs in the ue namespace
  say("edgerun: done\n");
  return 0;
}
