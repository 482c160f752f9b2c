// Cost of the start-up screen's rebuild, offscreen, on the manual clock: one
// rebuild with the repaint it causes, as a share of a 16.7 ms frame, in the
// screen's two looks: the first frame (argument 0) and with the cache line
// shown from the 11th second on (argument 1). The service is absent (no
// command token), so nothing is sent.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <ctime>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/config_service.h"
#include "ui/config/settings.h"
#include "ui/pages/splash_page.h"
#include "ui/utils/utils.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_SplashRebuildAndPaint(benchmark::State& state) {
  QTemporaryDir dir;
  qputenv("CORVANTA_UI_DATA", (dir.path() + "/ui").toUtf8());
  qputenv("TALVO_DATA", (dir.path() + "/service").toUtf8());
  if (auto st = ui::makeAppDocsDir(); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  ui::setAssetsDir(UI_ASSETS_DIR);
  // No configuration fetch: the screen's own costs only.
  ui::config_service::setInitStepForTest([](QWidget*) { ui::config_service::isUpdateCheckDone = true; });
  // Ports nobody uses: the splash's listeners bind their own.
  ui::settings().eventPort = 0;
  ui::settings().trayAnswerPort = 0;
  kit::testing::UiClock clock;
  QWidget window;
  window.resize(420, 640);
  auto* nav = kit::Navigator::install(&window);
  auto* splash = new ui::SplashPage();
  nav->setRoot(splash);
  window.show();
  clock.drain();
  if (state.range(0) == 1) {
    for (int i = 0; i < 11; ++i) {
      clock.advance(base::Second);
      clock.drain();
    }
    if (!splash->showCacheText()) {
      state.SkipWithError("the cache line did not show");
      return;
    }
  }
  double cpu = 0;
  for (auto _ : state) {
    double t0 = cpuSeconds();
    splash->rebuild();
    window.repaint();
    cpu += cpuSeconds() - t0;
  }
  state.counters["frame_share"] = cpu / static_cast<double>(state.iterations()) / kFrameSeconds;
}
BENCHMARK(BM_SplashRebuildAndPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
