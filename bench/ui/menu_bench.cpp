// The home screen's side menu, offscreen, on the manual clock:
//  - a tap on the menu button to the drawer's painted frames: the tap to the
//    first painted frame, each frame of the 300-ms slide stepped at 16 ms on
//    the clock, and the tap to the last frame (work only, the clock's time
//    left out), as shares of a 16.7 ms frame;
//  - a rebuild of the home screen (a status applied) and the repaint of the
//    window with the menu open, beside the same with the menu closed.
#include <benchmark/benchmark.h>

#include <QPointer>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/ui/screen_fixture.h"
#include "ui/config/config_service.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/pages/menu.h"
#include "ui/services/tprefs.h"

namespace {

using Clock = std::chrono::steady_clock;
using uibench::kFrameSeconds;
constexpr auto kFrameStep = std::chrono::milliseconds(16);

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The user has a workspace and every menu row, stored before the screen is made.
struct MenuPrefs {
  MenuPrefs() {
    auto& p = ui::TPrefs::getInstance();
    p.setString("username", "anna@acme." + ui::settings().accountDomain);
    for (const char* k : {"privacy_link", "terms_link", "company_link", "support_link", "help_link"})
      p.setString(k, "https://www.corvanta.com/");
    p.setString("support_email", "support@corvanta.com");
    p.setBool("hrt", true);
    p.setBool("private_cert", true);
  }
};

// One home screen in a 420 x 640 window, its requests to a loopback port this
// process holds and never reads.
struct Home : MenuPrefs, uibench::ScreenWindow {
  Home() {
    page = new ui::HomePageNewUIV2({}, nullptr, [] {});
    nav->setRoot(page);
    show();
    auto& s = page->state();
    page->setState([&] {  // the column in view, no start-up overlay over it
      s.ueStatusReceived = true;
      s.servicesReady = true;
    });
    clock.drain();
    window.repaint();
  }
  // Closes an open menu to its end.
  void closeMenu() {
    auto& s = page->state();
    if (!s.drawer) return;
    s.dismissDrawer();
    for (int i = 0; i < 40 && s.drawer; ++i) {
      clock.advance(kFrameStep);
      clock.drain();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  ui::HomePageNewUIV2* page = nullptr;
};

ui::UeappEvent status(long long duration) {
  ui::UeappEvent e;
  e.eventID = "GetStatusSuccess";
  e.code = 200;
  e.data = QVariantMap{{"Duration", duration},      {"Server", "edge1.corvanta.test"}, {"State", "SessionConnected"},
                       {"servicesIsReady", true},   {"always_connected", false},       {"UnInstallCode", 0},
                       {"supi", "anna@acme.corvanta.cloud"}};
  e.rawData = base::Json{{"Duration", duration},    {"Server", "edge1.corvanta.test"}, {"State", "SessionConnected"},
                         {"servicesIsReady", true}, {"always_connected", false},       {"UnInstallCode", 0},
                         {"supi", "anna@acme.corvanta.cloud"}};
  return e;
}

void BM_MenuTapToPaintedFrame(benchmark::State& state) {
  Home h;
  auto* button = h.window.findChild<QToolButton*>("MenuButton");
  if (!button) {
    state.SkipWithError("no menu button");
    return;
  }
  std::vector<double> first, frames, whole;
  int framesPerOpen = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    button->click();
    h.clock.drain();
    h.window.repaint();
    const auto t1 = Clock::now();
    first.push_back(seconds(t0, t1));
    double work = seconds(t0, t1);
    int n = 1;
    // The slide, a frame every 16 ms of the clock, until the drawer rests at
    // the window's left edge.
    auto& s = h.page->state();
    auto resting = [&] {
      auto* m = s.drawer ? s.drawer->menu() : nullptr;
      return !m || m->x() >= 0;
    };
    while (!resting() && n < 60) {
      const auto f0 = Clock::now();
      h.clock.advance(kFrameStep);
      h.window.repaint();
      const double f = seconds(f0, Clock::now());
      frames.push_back(f);
      work += f;
      ++n;
    }
    whole.push_back(work);
    framesPerOpen = n;
    state.PauseTiming();
    h.closeMenu();
    state.ResumeTiming();
  }
  std::sort(frames.begin(), frames.end());
  state.counters["tap_to_first_frame_share"] = uibench::Mean(first) / kFrameSeconds;
  state.counters["slide_frame_share_mean"] = uibench::Mean(frames) / kFrameSeconds;
  state.counters["slide_frame_share_p99"] = uibench::P99(frames) / kFrameSeconds;
  state.counters["tap_to_last_frame_work_share"] = uibench::Mean(whole) / kFrameSeconds;
  state.counters["frames_per_open"] = framesPerOpen;
}
BENCHMARK(BM_MenuTapToPaintedFrame)->Iterations(100)->Unit(benchmark::kMillisecond);

// range(0): 1 with the menu open, 0 with it closed.
void BM_RebuildWithMenu(benchmark::State& state) {
  Home h;
  const bool open = state.range(0) == 1;
  if (open) {
    h.page->state().openDrawer();
    h.clock.advance(std::chrono::milliseconds(400));  // the slide's end
    h.clock.drain();
  }
  std::vector<double> samples;
  long long d = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    h.page->state().onUeappStatus(status(d += 5));
    h.window.repaint();
    samples.push_back(seconds(t0, Clock::now()));
  }
  if (open != static_cast<bool>(h.page->state().drawer)) state.SkipWithError("the menu changed during the run");
  state.SetLabel(open ? "menu open" : "menu closed");
  uibench::MeanAndP99Shares(state, std::move(samples));
  h.closeMenu();
}
BENCHMARK(BM_RebuildWithMenu)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  uibench::LinkedApp app(argc, argv);
  // The configuration polling's fetch: no configuration service here.
  ui::home_polling::setFetchForTest([](QWidget*) { return ui::config_service::pollingIntervalSeconds; });
  return uibench::RunBenchmarks(argc, argv);
}
