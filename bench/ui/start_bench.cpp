// The window program's start and end with the real UI, each beside the same
// figure of the window program's test UI (the smallest UI it can run), both
// started the same way, one after the other, on the same X server:
//  - BM_FirstPaint: talclient's start to the end of the first painted frame
//    (the UI writes that time when CORVANTA_UI_FIRST_PAINT names a file);
//    median and 90th percentile of UI_START_BENCH_STARTS starts (20) each, and
//    the real UI's figures as ratios to the test UI's.
//  - BM_WindowClosedToExit: the window's close request, from the program's
//    "WindowClosed" line to the end of the process (status 0 asked for).
// Without DISPLAY the benchmark starts its own Xvfb. The real UI runs without
// a service (no command token, so it sends nothing), on ports of its own.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "common/base/clock.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A free local UDP port (bound once, then released).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The X server the programs show on: $DISPLAY, or an Xvfb of our own on the
// first display number without a lock.
class XServer {
 public:
  static XServer& get() {
    static XServer x;
    return x;
  }
  const std::string& display() const { return display_; }
  ~XServer() {
    if (xvfb_) {
      (void)xvfb_->Signal(SIGTERM);
      xvfb_->Wait();
    }
  }

 private:
  XServer() {
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
      display_ = d;
      return;
    }
    for (int n = 140; n < 200 && display_.empty(); ++n) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      auto p = platform::Process::Start("Xvfb",
                                        {":" + std::to_string(n), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                                        {}, nullptr, nullptr);
      if (!p) return;
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 500 && !fs::exists(socket); ++i) base::GetClock().Sleep(base::Millisecond * 10);
      if (fs::exists(socket)) {
        display_ = ":" + std::to_string(n);
        xvfb_ = std::move(*p);
      } else {
        (void)(*p)->Signal(SIGTERM);
        (*p)->Wait();
      }
    }
  }
  std::string display_;
  std::unique_ptr<platform::Process> xvfb_;
};

// One UI under test: a program folder (talclient with its data/app.so) and a
// scratch folder for the run's files.
struct Subject {
  std::string name;
  std::string talclient;
  fs::path scratch;

  std::map<std::string, std::string> env() const {
    return {
        {"QT_QPA_PLATFORM", "xcb"},
        {"DISPLAY", XServer::get().display()},
        {"XDG_RUNTIME_DIR", (scratch / "xdg").string()},
        {"CORVANTA_REGISTRY", (scratch / "hive.json").string()},
        {"CORVANTA_UI_DATA", (scratch / "ui").string()},
        {"TALVO_DATA", (scratch / "service").string()},
        {"CORVANTA_UI_FIRST_PAINT", (scratch / "first-paint").string()},
        {"CORVANTA_TEST_APP_CLOSE", "1"},
    };
  }
};

// Makes the scratch folders and, for the real UI, settings that keep it off
// the ports a service or another run on this machine may use.
bool Prepare(Subject& s, const fs::path& root, const std::string& name) {
  s.scratch = root / name;
  std::error_code ec;
  fs::create_directories(s.scratch / "xdg", ec);
  fs::permissions(s.scratch / "xdg", fs::perms::owner_all, ec);
  fs::create_directories(s.scratch / "ui" / "conf", ec);
  fs::create_directories(s.scratch / "service", ec);
  std::ofstream conf(s.scratch / "ui" / "conf" / "ui_settings.json");
  conf << "{";
  const char* keys[] = {"commandPort", "eventPort", "trayPort", "trayAnswerPort", "controllerPort",
                        "controllerAnswerPort"};
  for (std::size_t i = 0; i < std::size(keys); ++i) conf << (i ? ", " : "") << '"' << keys[i] << "\": " << FreePort();
  conf << "}\n";
  return !ec && conf.good();
}

// A started talclient: its output watched for the "WindowClosed" line.
struct Run {
  std::unique_ptr<platform::Process> proc;
  base::TimePoint started;
  std::mutex mu;
  std::string out;
  std::optional<base::TimePoint> closedLine;
};

std::unique_ptr<Run> Start(const Subject& s) {
  std::error_code ec;
  fs::remove(s.scratch / "first-paint", ec);
  auto run = std::make_unique<Run>();
  platform::RunOptions opts;
  opts.env = s.env();
  Run* r = run.get();
  run->started = base::GetClock().Now();
  auto p = platform::Process::Start(
      s.talclient, {}, opts,
      [r](std::string_view chunk) {
        const base::TimePoint now = base::GetClock().Now();
        std::lock_guard lock(r->mu);
        r->out.append(chunk);
        if (!r->closedLine && r->out.find("\nWindowClosed\n") != std::string::npos) r->closedLine = now;
      },
      nullptr);
  if (!p) return nullptr;
  run->proc = std::move(*p);
  return run;
}

// The time written by the UI at the end of its first paint.
std::optional<base::TimePoint> WaitFirstPaint(const Subject& s, Run& run) {
  const fs::path stamp = s.scratch / "first-paint";
  for (int i = 0; i < 30000; ++i) {
    std::ifstream f(stamp);
    long long ns = 0;
    if (f >> ns && ns > 0) return base::TimePoint(std::chrono::nanoseconds(ns));
    if (::kill(run.proc->Pid(), 0) != 0) return std::nullopt;
    base::GetClock().Sleep(base::Millisecond);
  }
  return std::nullopt;
}

void Stop(Run& run) {
  (void)run.proc->Signal(SIGKILL);
  run.proc->Wait();
}

// The window of process `pid` (xdotool), asked to close as a window manager
// does (tools/edgerun/wm_close.py).
bool AskToClose(int pid) {
  platform::RunOptions opts;
  opts.env = {{"DISPLAY", XServer::get().display()}};
  opts.timeout = std::chrono::seconds(10);
  std::string wid;
  for (int i = 0; i < 200 && wid.empty(); ++i) {
    auto found = platform::Run("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)}, opts);
    if (found && found->exit_code == 0) wid = found->out.substr(0, found->out.find('\n'));
    if (wid.empty()) base::GetClock().Sleep(base::Millisecond * 10);
  }
  if (wid.empty()) return false;
  auto sent = platform::Run("/usr/bin/python3", {WM_CLOSE_PY, wid}, opts);
  return sent && sent->exit_code == 0;
}

struct Fixture {
  fs::path root;
  Subject real{"the real UI", TALCLIENT_PATH, {}};
  Subject peer{"the test UI", "", {}};
  std::string error;

  Fixture() {
    char tmpl[] = "/tmp/ui-start-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "no scratch folder";
      return;
    }
    root = tmpl;
    if (XServer::get().display().empty()) {
      error = "no X server (Xvfb did not start)";
      return;
    }
    // The test UI's program folder: a copy of talclient beside data/app.so.
    std::error_code ec;
    fs::create_directories(root / "peer-program" / "data", ec);
    fs::copy_file(TALCLIENT_PATH, root / "peer-program" / "talclient", ec);
    if (!ec) fs::copy_file(TEST_APP_PATH, root / "peer-program" / "data" / "app.so", ec);
    peer.talclient = (root / "peer-program" / "talclient").string();
    if (ec || !Prepare(real, root, "real") || !Prepare(peer, root, "peer")) error = "cannot lay out the program folders";
  }
  ~Fixture() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Median and 90th percentile of `ms` as counters "<prefix>median_ms" and "<prefix>p90_ms".
void Figures(benchmark::State& state, const std::string& prefix, const std::vector<double>& ms) {
  state.counters[prefix + "median_ms"] = benchstats::Quantile(ms, 0.5);
  state.counters[prefix + "p90_ms"] = benchstats::Quantile(ms, 0.9);
}

void BM_FirstPaint(benchmark::State& state) {
  Fixture fx;
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  std::vector<double> real, peer;
  int n = 0;
  for (auto _ : state) {
    // Alternate which UI starts first, so neither always finds the caches warm.
    Subject* order[2] = {&fx.real, &fx.peer};
    if (n++ % 2) std::swap(order[0], order[1]);
    for (Subject* s : order) {
      auto run = Start(*s);
      if (!run) {
        state.SkipWithError("talclient did not start");
        return;
      }
      auto painted = WaitFirstPaint(*s, *run);
      Stop(*run);
      if (!painted) {
        state.SkipWithError((s->name + ": no first paint").c_str());
        return;
      }
      (s == &fx.real ? real : peer).push_back(Ms(*painted - run->started));
    }
  }
  Figures(state, "", real);
  Figures(state, "peer_", peer);
  state.counters["ratio_median"] = benchstats::Quantile(real, 0.5) / benchstats::Quantile(peer, 0.5);
  state.counters["ratio_p90"] = benchstats::Quantile(real, 0.9) / benchstats::Quantile(peer, 0.9);
}
BENCHMARK(BM_FirstPaint)
    ->Iterations(benchstats::EnvInt("UI_START_BENCH_STARTS", 20))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WindowClosedToExit(benchmark::State& state) {
  Fixture fx;
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  std::vector<double> real, peer;
  for (auto _ : state) {
    for (Subject* s : {&fx.real, &fx.peer}) {
      state.PauseTiming();
      auto run = Start(*s);
      bool ok = run && WaitFirstPaint(*s, *run) && AskToClose(run->proc->Pid());
      state.ResumeTiming();
      if (!ok) {
        if (run) Stop(*run);
        state.SkipWithError((s->name + ": the close request was not sent").c_str());
        return;
      }
      platform::RunResult end = run->proc->Wait();
      const base::TimePoint ended = base::GetClock().Now();
      std::optional<base::TimePoint> line;
      {
        std::lock_guard lock(run->mu);
        line = run->closedLine;
      }
      if (!line || end.exit_code != 0) {
        const std::string why = s->name + ": " + (line ? "" : "no \"WindowClosed\" line; ") + "status " +
                                std::to_string(end.exit_code) + "; output: " + end.out + run->out;
        state.SkipWithError(why.c_str());
        return;
      }
      (s == &fx.real ? real : peer).push_back(Ms(ended - *line));
    }
  }
  Figures(state, "", real);
  Figures(state, "peer_", peer);
  state.counters["ratio_median"] = benchstats::Quantile(real, 0.5) / benchstats::Quantile(peer, 0.5);
}
BENCHMARK(BM_WindowClosedToExit)
    ->Iterations(benchstats::EnvInt("UI_START_BENCH_STARTS", 20))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
