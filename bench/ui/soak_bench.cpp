// The home screen over long use, offscreen, every wait on the manual clock:
// cycles of a sign-in (the preferences a sign-in leaves, then the home screen
// as the root opens it), one hour of the home screen against the fake service
// (statuses, its own connect once the service is ready) and the local HTTPS
// cloud (the periodic configuration fetch, the server master list), then the
// full sign-out from the menu. Per run:
//  - live timers before the first cycle and after each (the first screen
//    starts the process-wide ones; after that every cycle ends with the same
//    number: no timer outlives its screen);
//  - GetStatus requests and configuration fetches per minute of the hour;
//  - the master list's size after each cycle (constant);
//  - memory after each cycle, printed per cycle and as counters for the
//    first and the last: peak and current RSS, the heap in use (flat: what
//    the client keeps), the widgets that exist, the threads. The peers'
//    records of what they received are the benchmark's own and start afresh
//    each cycle (SOAK_KEEP_RECORDS=1 keeps them). The allocator keeps freed
//    blocks in its per-thread arenas, so the RSS settles over the first
//    cycles while the heap in use stays flat; SOAK_TRIM=1 hands free pages
//    back before each figure, SOAK_MALLOC_INFO=<folder> writes the
//    allocator's arenas and the process's mappings after each cycle;
//  - the UI log's bytes per hour of home screen at the run's log level.
#include "bench/ui/fake_world.h"  // before Qt's keyword macros

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "bench/ui/screen_fixture.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/ui_timer.h"
#include "tools/fakecloud/subscriber_api.h"
#include "tools/testpeers/procstatus.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/config_service.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/services/auth.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'd');  // lowercase hex, as the service writes it

// The configuration document the cloud hands out: one server, a 10-s poll.
const char* const kConfig = R"({"servers":[{"id":1,"name":"Edge One","addr":"edge1.corvanta.test",
  "dnsiparr":"203.0.113.5","status":"up","smf_v4_subnet":"10.45.0.0/16","smf_v6_subnet":"","test":0,"ic":"de",
  "x":0.262,"y":0.111}],"app_version":{"version":"1.0.0","release_date":"2026-12-01",
  "dl_url":"https://www.corvanta.com/download","min_supported":"1.0.0","whats_new":["Servers"]},
  "features":{"speedtest":1,"pingtest":1},"msg_codes":{"auth_error_codes":{}},
  "global_params":{"reset_service_countdown_secs":60,"config_poll_interval":10}})";

// Every UI log line passes the message handler: its bytes and newline are counted.
std::size_t g_logBytes = 0;
bool g_counting = false;
void countLine(QtMsgType, const QMessageLogContext&, const QString& msg) {
  if (g_counting) g_logBytes += static_cast<std::size_t>(msg.toUtf8().size()) + 1;
  static const bool verbose = std::getenv("SOAK_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s\n", msg.toUtf8().constData());
}

// The process-wide peers: the cloud with the subscriber API and the
// configuration documents, the fake service.
uibench::FakeWorld& world() {
  static auto* w = [] {
    auto* w = new uibench::FakeWorld(kToken, [](uibench::FakeWorld& peers) {
      peers.api->SetServerList(fakecloud::ApiJson::parse(
          R"([{"id":1,"name":"Edge One","addr":"edge1.corvanta.test","ic":"de","x":0.262,"y":0.111},)"
          R"({"id":2,"name":"Edge Two","addr":"edge2.corvanta.test","ic":"fr","x":0.25,"y":0.12}])"));
      peers.cloud->Handle("POST", "/config/v2/windows",
                          [](const fakecloud::Request&) { return fakecloud::Reply{200, kConfig, "application/json"}; });
      peers.cloud->Handle("GET", "/config/windows",
                          [](const fakecloud::Request&) { return fakecloud::Reply{200, kConfig, "application/json"}; });
    });
    ui::settings().configApiBase = QString::fromStdString(w->cloud->Url("/"));
    kit::setCloseApplicationHandler([](int) {});
    return w;
  }();
  return *w;  // lives to the end, as the application's singletons do
}

int count(const std::string& action) {
  int c = 0;
  for (const auto& a : world().fake->actions()) c += a == action;
  return c;
}

// Steps the clock by `d` in 1-s steps, giving the peers' answers real time.
void run(base::Duration d) {
  for (base::Duration t{}; t < d; t += base::Second) {
    world().clock.advance(base::Second);
    QTest::qWait(1);
  }
}

// The process's memory after a cycle: the peak and current resident set, the
// heap the allocator has handed out and holds (all arenas, mapped blocks
// among them), the widgets that exist and the threads.
struct Memory {
  double peakKiB = 0, rssKiB = 0, anonKiB = 0, heapInUseKiB = 0, heapHeldKiB = 0;
  long long widgets = 0, threads = 0;
  static Memory now() {
    const struct mallinfo2 mi = ::mallinfo2();
    return {testpeers::ProcStatus("VmHWM"),
            testpeers::ProcStatus("VmRSS"),
            testpeers::ProcStatus("RssAnon"),
            static_cast<double>(mi.uordblks + mi.hblkhd) / 1024,
            static_cast<double>(mi.arena + mi.hblkhd) / 1024,
            static_cast<long long>(QApplication::allWidgets().size()),
            testpeers::ThreadCount()};
  }
};

void BM_Soak(benchmark::State& state) {
  uibench::FakeWorld& w = world();
  const int level = static_cast<int>(state.range(0));
  const int cycles = static_cast<int>(state.range(1));
  const int kMinutes = static_cast<int>(state.range(2));
  const int savedLevel = ui::TalLog::level.load();
  QWidget view;
  view.resize(420, 640);
  kit::Navigator* nav = kit::Navigator::install(&view);
  nav->setRoot(new uibench::BlankPage);
  view.show();
  w.clock.drain();
  auto auth = std::make_unique<ui::Auth>();
  QtMessageHandler previous = qInstallMessageHandler(&countLine);

  const int timersAtStart = kit::UiTimer::liveCount();
  // The first screen starts the process-wide timers (the link's, the log's),
  // which stay: each later cycle must end with the number the first ended with.
  int timersAfterFirst = -1;
  int timersOff = 0;  // later cycles that ended with another number of live timers
  std::fprintf(stderr, "soak: level %d, %d cycles of %d minutes\n", level, cycles, kMinutes);
  double statusPerMin = 0, fetchPerMin = 0, logBytes = 0;
  long long masterFirst = -1;
  int masterChanged = 0;
  Memory first, last;
  int hours = 0;
  for (auto _ : state) {
    for (int c = 0; c < cycles; ++c) {
      // The sign-in's preferences, then the home screen as the root opens it.
      auto& p = ui::TPrefs::getInstance();
      p.setString("username", "alice@acme.corvanta.cloud");
      p.setString("supi", "alice@corvanta.test");
      p.setBool("is_verified_20210908", true);
      p.setBool("auto_login", true);
      p.setString("selected_server_ip", "edge1.corvanta.test");
      bool signedOut = false;
      auto* page = new ui::HomePageNewUIV2({}, auth.get(), [&signedOut] { signedOut = true; });
      nav->setRoot(page);
      w.clock.drain();
      run(base::Second * 15);  // the start-up: Config answered, the first statuses, the check's connect

      // One hour of home screen.
      const int status0 = count("GetStatus");
      const size_t fetch0 = w.cloud->Requests("/config/v2/windows").size();
      ui::TalLog::level = level;
      g_logBytes = 0;
      g_counting = true;
      run(base::Second * (kMinutes * 60));
      g_counting = false;
      ui::TalLog::level = savedLevel;
      statusPerMin += static_cast<double>(count("GetStatus") - status0) / kMinutes;
      fetchPerMin += static_cast<double>(w.cloud->Requests("/config/v2/windows").size() - fetch0) / kMinutes;
      logBytes += static_cast<double>(g_logBytes);
      ++hours;

      // The full sign-out from the menu; the root then shows the sign-in screen.
      page->state().signOut();
      for (int i = 0; i < 40 && !signedOut; ++i) run(base::Second);
      if (!signedOut) {
        state.SkipWithError("the sign-out did not end");
        break;
      }
      nav->setRoot(new uibench::BlankPage);
      w.clock.drain();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      run(base::Second * 2);
      if (timersAfterFirst < 0)
        timersAfterFirst = kit::UiTimer::liveCount();
      else if (kit::UiTimer::liveCount() != timersAfterFirst)
        ++timersOff;
      const auto master = static_cast<long long>(ui::tal_servers::getMasterServerList().size());
      if (masterFirst < 0) masterFirst = master;
      if (master != masterFirst) ++masterChanged;
      const std::size_t serviceRequests = w.fake->actions().size();
      const std::size_t cloudRequests = w.cloud->Requests().size();
      if (std::getenv("SOAK_VERBOSE"))
        for (const auto& a : w.fake->actions()) std::fprintf(stderr, "soak: action %s\n", a.c_str());
      // The peers' records of what they received are the benchmark's, not the
      // client's: they start afresh each cycle, so what stays is the client's.
      if (!std::getenv("SOAK_KEEP_RECORDS")) {
        w.fake->clearReceived();
        w.cloud->ClearRequests();
      }
      // SOAK_TRIM: the allocator hands its free pages back before the figures (what
      // stays resident is then what is in use and what it cannot give back).
      if (std::getenv("SOAK_TRIM")) ::malloc_trim(0);
      const Memory m = Memory::now();
      (c == 0 ? first : last) = m;
      // The allocator's own account, arena by arena, for a closer look.
      if (const char* dir = std::getenv("SOAK_MALLOC_INFO")) {
        const std::string file = std::string(dir) + "/malloc-" + std::to_string(c + 1) + ".xml";
        if (FILE* f = std::fopen(file.c_str(), "w")) {
          ::malloc_info(0, f);
          std::fclose(f);
        }
        std::ifstream maps("/proc/self/smaps");
        std::ofstream(std::string(dir) + "/smaps-" + std::to_string(c + 1) + ".txt") << maps.rdbuf();
      }
      std::fprintf(stderr,
                   "soak: cycle %d done, %d live timers, %zu requests to the service, %zu to the cloud; VmHWM %.0f "
                   "KiB, VmRSS %.0f KiB (anonymous %.0f), heap in use %.0f KiB of %.0f KiB held, %lld widgets, "
                   "%lld threads\n",
                   c + 1, kit::UiTimer::liveCount(), serviceRequests, cloudRequests, m.peakKiB, m.rssKiB, m.anonKiB,
                   m.heapInUseKiB, m.heapHeldKiB, m.widgets, m.threads);
    }
  }
  qInstallMessageHandler(previous);
  delete nav;
  w.clock.drain();
  const double h = std::max(1, hours);
  state.SetLabel("log level " + std::to_string(level));
  state.counters["cycles"] = hours;
  state.counters["minutes_per_cycle"] = kMinutes;
  state.counters["live_timers_at_start"] = timersAtStart;
  state.counters["live_timers_after_first_cycle"] = timersAfterFirst;
  state.counters["live_timers_after_last_cycle"] = kit::UiTimer::liveCount();
  state.counters["later_cycles_with_other_timers"] = timersOff;
  state.counters["get_status_per_min"] = statusPerMin / h;
  state.counters["config_fetches_per_min"] = fetchPerMin / h;
  state.counters["master_list_size"] = static_cast<double>(masterFirst);
  state.counters["master_list_changes"] = masterChanged;
  state.counters["peak_rss_kb_first_cycle"] = first.peakKiB;
  state.counters["peak_rss_kb_last_cycle"] = last.peakKiB;
  state.counters["rss_kb_first_cycle"] = first.rssKiB;
  state.counters["rss_kb_last_cycle"] = last.rssKiB;
  state.counters["heap_in_use_kb_first_cycle"] = first.heapInUseKiB;
  state.counters["heap_in_use_kb_last_cycle"] = last.heapInUseKiB;
  state.counters["widgets_first_cycle"] = static_cast<double>(first.widgets);
  state.counters["widgets_last_cycle"] = static_cast<double>(last.widgets);
  state.counters["log_bytes_per_hour"] = logBytes / h;
}
// (level, cycles, minutes of home screen): ten cycles of an hour at the default
// level 2; the bytes at level 6 from one hour. (--benchmark_filter=BM_Soak/2/1/5
// is a short run.)
BENCHMARK(BM_Soak)->Args({2, 10, 60})->Args({6, 1, 60})->Args({2, 1, 5})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  qputenv("TALVO_DATA", dir.path().toUtf8());
  qputenv("CORVANTA_UI_DATA", (dir.path() + "/ui").toUtf8());
  QApplication app(argc, argv);
  (void)ui::makeAppDocsDir();
  ui::setAssetsDir(UI_ASSETS_DIR);
  ui::Feature::init();
  (void)ui::MsgCodes::init();
  ui::settings().latencyResolver = "127.0.0.1";
  ui::settings().latencyPort = testpeers::FreePort();
  (void)world();
  uibench::RunBenchmarks(argc, argv);
  ui::setUiMessenger(nullptr);
  ui::ueapp::testing::reset();
  return 0;
}
