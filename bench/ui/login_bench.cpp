// The sign-in screen on the manual clock, offscreen: one rebuild with the
// repaint it causes for each kind of state change (a typed character in the
// workspace field, a panel change, a countdown tick), as a share of a 16.7 ms
// frame; and the resident memory over a whole 600-s process countdown, which
// stays flat (the countdowns' timers are replaced, never piled up).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>
#include <fstream>
#include <string>

#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/ui_timer.h"
#include "ui/app/my_app.h"
#include "ui/pages/login_page.h"
#include "ui/services/auth.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long residentKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Screen {
  QTemporaryDir dir;
  kit::testing::UiClock clock;
  std::unique_ptr<ui::LoginPage> page;
  Screen() {
    qputenv("CORVANTA_UI_DATA", dir.path().toUtf8());
    qputenv("TMPDIR", dir.path().toUtf8());  // no provisioned sign-in files
    // Under a fresh temporary folder; a folder that cannot be made fails the
    // first write the screen makes there, which the run reports.
    base::IgnoreError(ui::makeAppDocsDir(), "a failure shows at the screen's first write");
    ui::TPrefs::getInstance().setBool("auto_login", false);  // the manual start
    ui::setAssetsDir(UI_ASSETS_DIR);
    ui::Auth::pollingDuration = 600;
    page = std::make_unique<ui::LoginPage>(ui::appSettings(), [] {}, [] {});
    page->resize(420, 640);
    page->show();
    clock.drain();
    page->setState([&] {
      page->state().loginProcess = ui::LoginProcess::MANUAL_LOGIN;
      page->state().privateCertEnabled = true;
      page->state().ssoType = 6;
    });
  }
};

// Argument: 0 a typed character, 1 a panel change, 2 a countdown tick.
void BM_LoginStateChange(benchmark::State& state) {
  Screen s;
  QLineEdit* field = s.page->findChild<QLineEdit*>("workspaceField");
  field->setFocus();
  int i = 0;
  double cpu = 0;
  for (auto _ : state) {
    double t0 = cpuSeconds();
    switch (state.range(0)) {
      case 0:
        QTest::keyClick(field, (i++ % 2) ? Qt::Key_Backspace : Qt::Key_A);
        break;
      case 1:
        s.page->_goToElement((i++ % 2) ? 0 : 1);
        s.clock.advance(base::Millisecond * 700);
        s.page->setState([] {});
        break;
      case 2:
        s.clock.advance(base::Second);
        break;
    }
    s.page->repaint();
    cpu += cpuSeconds() - t0;
  }
  state.counters["frame_share"] = cpu / static_cast<double>(state.iterations()) / kFrameSeconds;
  state.counters["ms"] = cpu / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_LoginStateChange)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A whole process countdown (600 s) with the screen repainted every second:
// the resident memory's growth in each half and the live timers at the start
// and the end (flat: the second half adds next to nothing).
void BM_LoginCountdownMemory(benchmark::State& state) {
  for (auto _ : state) {
    Screen s;
    s.clock.advance(base::Second * 5);
    long before = residentKb();
    int timersBefore = kit::UiTimer::liveCount();
    long half = 0;
    for (int i = 0; i < 600; ++i) {
      s.clock.advance(base::Second);
      s.page->repaint();
      if (i == 299) half = residentKb();
    }
    // Under AddressSanitizer freed memory stays in its quarantine: run with
    // ASAN_OPTIONS=quarantine_size_mb=0 to see the program's own use.
    state.counters["rss_first_half_kb"] = double(half - before);
    state.counters["rss_second_half_kb"] = double(residentKb() - half);
    state.counters["timers_before"] = timersBefore;
    state.counters["timers_after"] = kit::UiTimer::liveCount();
  }
}
BENCHMARK(BM_LoginCountdownMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
