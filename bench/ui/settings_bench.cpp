// The settings screen, offscreen, on the manual clock:
//  - the service-reset wait over a 600-s (and a 6000-s) count-down at 1-s
//    ticks: CPU per tick as a share of a 16.7 ms frame, the area repainted per
//    tick (the count-down's rectangle only, not the screen beneath), and the
//    memory: the peak before and after, and the resident size after the first
//    tenth of the ticks and at the end, whose difference per 1,000 ticks is
//    the growth (the first ticks pay the start-up: glyphs, paint buffers);
//  - opening the screen to its first painted frame;
//  - a switch row's store to its painted frame.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPaintEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <algorithm>
#include <ctime>
#include <memory>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/text.h"
#include "tools/testpeers/procstatus.h"
#include "ui/config/feature.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_rows.h"
#include "ui/services/tallog.h"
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

// Sums the area of every paint event inside a window and notes who painted.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget* top) : top_(top) { QCoreApplication::instance()->installEventFilter(this); }
  ~PaintWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
  double pixels = 0;
  QRect bounds;
  QPointer<QWidget> watched;  // set: `seen` turns true once it paints
  bool seen = false;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && o->isWidgetType()) {
      auto* w = static_cast<QWidget*>(o);
      if (w == top_ || top_->isAncestorOf(w)) {
        for (const QRect& r : static_cast<QPaintEvent*>(e)->region()) {
          pixels += static_cast<double>(r.width()) * r.height();
          bounds |= QRect(w->mapTo(top_, r.topLeft()), r.size());
        }
      }
      if (watched && (w == watched || watched->isAncestorOf(w))) seen = true;
    }
    return false;
  }

 private:
  QWidget* top_;
};

class HomeStandIn : public kit::Page {
 protected:
  void onRebuild() override {}
};

// The view with a navigator and a stand-in home screen under the settings screen.
struct View {
  QWidget window;
  kit::Navigator* nav;
  View() {
    window.resize(420, 640);
    nav = kit::Navigator::install(&window);
    nav->setRoot(new HomeStandIn);
    window.show();
    QCoreApplication::processEvents();
  }
  ui::SettingsPage* open() {
    auto* page = new ui::SettingsPage;
    nav->push(page, "");
    return page;
  }
};

void BM_ResetWaitTick(benchmark::State& state) {
  kit::testing::UiClock ui;
  const int64_t seconds = state.range(0);
  ui::TPrefs::getInstance().setInt("reset_service", seconds);
  View view;
  ui::SettingsPage* page = view.open();
  ui.drain();
  ui.advance(base::Millisecond * 300);
  page->state().freezeUi();
  ui.drain();
  QCoreApplication::processEvents();
  auto dialog = page->resetDialog();
  auto* countdown = dialog->content()->findChild<kit::CountdownText*>("ResetWaitCountdown");
  const QRect countdownRect(countdown->mapTo(&view.window, QPoint(0, 0)), countdown->size());
  PaintWatch area(&view.window);
  const double rssBefore = testpeers::ProcStatus("VmHWM");
  double cpu = 0;
  int64_t ticks = 0;
  const int64_t settled = std::max<int64_t>(1, (seconds - 1) / 10);
  double rssSettled = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    ui.advance(base::Second);  // the tick: new text, then the queued paint
    cpu += cpuSeconds() - c0;
    if (++ticks == settled) {
      state.PauseTiming();
      rssSettled = testpeers::ProcStatus("VmRSS");
      state.ResumeTiming();
    }
  }
  const double rssEnd = testpeers::ProcStatus("VmRSS");
  const double perTick = ticks ? cpu / static_cast<double>(ticks) : 0;
  state.counters["cpu_ms_per_tick"] = perTick * 1e3;
  state.counters["frame_share"] = perTick / kFrameSeconds;
  state.counters["painted_px_per_tick"] = ticks ? area.pixels / static_cast<double>(ticks) : 0;
  state.counters["countdown_px"] = static_cast<double>(countdownRect.width()) * countdownRect.height();
  state.counters["painted_bounds_px"] = static_cast<double>(area.bounds.width()) * area.bounds.height();
  state.counters["painted_share_of_window"] = ticks ? area.pixels / static_cast<double>(ticks) / (420.0 * 640.0) : 0;
  // The last tick closes the dialog, which repaints the screen beneath once:
  // the bounds are taken over the ticks before it.
  state.counters["dialog_closed"] = dialog->isOpen() ? 0 : 1;
  state.counters["peak_rss_before_kib"] = rssBefore;
  state.counters["peak_rss_after_kib"] = testpeers::ProcStatus("VmHWM");
  state.counters["rss_settled_kib"] = rssSettled;
  state.counters["rss_end_kib"] = rssEnd;
  state.counters["rss_growth_kib_per_1000_ticks"] =
      ticks > settled ? (rssEnd - rssSettled) * 1000.0 / static_cast<double>(ticks - settled) : 0;
  ui::TPrefs::getInstance().remove("reset_service");
}
// One tick fewer than the count-down's seconds: its repaints only (the last
// tick closes the dialog).
BENCHMARK(BM_ResetWaitTick)->Arg(600)->Iterations(599)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResetWaitTick)->Arg(6000)->Iterations(5999)->Unit(benchmark::kMicrosecond);

void BM_OpenToFirstFrame(benchmark::State& state) {
  kit::testing::UiClock ui;
  View view;
  for (auto _ : state) {
    PaintWatch paint(&view.window);
    QElapsedTimer t;
    t.start();
    ui::SettingsPage* page = view.open();
    paint.watched = page;
    while (!paint.seen) QCoreApplication::processEvents();
    state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) * 1e-9);
    state.PauseTiming();
    paint.watched = nullptr;
    view.nav->pop();
    ui.drain();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SwitchStoreToPaint(benchmark::State& state) {
  kit::testing::UiClock ui;
  ui::TPrefs::getInstance().setBool("test_options", true);
  View view;
  ui::SettingsPage* page = view.open();
  ui.drain();
  ui.advance(base::Millisecond * 300);
  QCoreApplication::processEvents();
  ui::SettingsSwitch* row = page->elements().periodicLogs;
  bool on = row->value();
  for (auto _ : state) {
    PaintWatch paint(&view.window);
    paint.watched = row->knob();
    QElapsedTimer t;
    t.start();
    on = !on;
    on ? row->onEnable() : row->onDisable();
    while (!paint.seen) QCoreApplication::processEvents();
    state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) * 1e-9);
  }
  ui::TPrefs::getInstance().remove("test_options");
}
BENCHMARK(BM_SwitchStoreToPaint)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  qputenv("TALVO_DATA", (dir.path() + "/service").toUtf8());
  qputenv("CORVANTA_UI_DATA", (dir.path() + "/ui").toUtf8());
  QApplication app(argc, argv);
  ui::Feature::init();
  ui::setAssetsDir(UI_ASSETS_DIR);  // the manifest's version for the UI log's header
  if (!ui::makeAppDocsDir()) return 1;
  if (!ui::TalLog::init()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
