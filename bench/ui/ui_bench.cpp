// Costs of the screens' text elements, offscreen, on the manual clock:
//  - the count-down display over a 600-s count-down at 1-s ticks: CPU per tick
//    (update and paint) as a share of a 16.7 ms frame, and the area repainted
//    per tick (the count-down's own rectangle only);
//  - the stream-fed text: cost per event (update and paint);
//  - peak memory before and after 100,000 events (it stays flat).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QVBoxLayout>
#include <ctime>
#include <memory>

#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/text.h"
#include "tools/testpeers/procstatus.h"
#include "ui/pages/stream_text.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sums the area of every paint event inside a window.
class PaintArea : public QObject {
 public:
  explicit PaintArea(QWidget* top) : top_(top) { QCoreApplication::instance()->installEventFilter(this); }
  ~PaintArea() override { QCoreApplication::instance()->removeEventFilter(this); }
  double pixels = 0;
  QRect bounds;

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
    }
    return false;
  }

 private:
  QWidget* top_;
};

// A window of the view's size with a heading, the count-down and a line of text.
struct Screen {
  QWidget window;
  QVBoxLayout* layout;
  Screen() {
    window.resize(420, 640);
    layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel("Reset Service"));
    layout->addStretch(1);
  }
  void show() {
    window.show();
    QCoreApplication::processEvents();
  }
};

void BM_CountdownTick(benchmark::State& state) {
  kit::testing::UiClock ui;
  Screen screen;
  std::unique_ptr<kit::CountdownText> countdown;
  auto restart = [&] {
    countdown = std::make_unique<kit::CountdownText>(ui.now() + base::Second * 600, "00:00", &screen.window);
    countdown->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    screen.layout->insertWidget(1, countdown.get(), 0, Qt::AlignHCenter);
  };
  restart();
  screen.show();
  ui.drain();
  PaintArea area(&screen.window);
  double cpu = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    if (!countdown->isRunning()) {
      state.PauseTiming();
      restart();
      ui.drain();
      state.ResumeTiming();
    }
    const double c0 = cpuSeconds();
    ui.advance(base::Second);  // the tick: new text, then the queued paint
    cpu += cpuSeconds() - c0;
    ++ticks;
  }
  const double perTick = ticks ? cpu / static_cast<double>(ticks) : 0;
  state.counters["cpu_ms_per_tick"] = perTick * 1e3;
  state.counters["frame_share"] = perTick / kFrameSeconds;
  // The window paints its background under the label, then the label: each
  // pixel of the rectangle counts twice.
  state.counters["painted_px_per_tick"] = ticks ? area.pixels / static_cast<double>(ticks) : 0;
  state.counters["countdown_px"] = static_cast<double>(countdown->width()) * countdown->height();
  // The union of every repainted rectangle over the run, in the window.
  state.counters["painted_bounds_px"] = static_cast<double>(area.bounds.width()) * area.bounds.height();
  state.counters["painted_share_of_window"] =
      ticks ? area.pixels / static_cast<double>(ticks) / (420.0 * 640.0) : 0;
  // The repainted area lies within the count-down's rectangle.
  state.counters["painted_outside_countdown"] =
      area.bounds.isNull() ? 0 : (area.bounds.united(countdown->geometry()) != countdown->geometry());
}
BENCHMARK(BM_CountdownTick)->Iterations(600)->Unit(benchmark::kMicrosecond);

void BM_StreamTextEvent(benchmark::State& state) {
  kit::testing::UiClock ui;
  Screen screen;
  ui::TextStream stream;
  auto* text = new ui::StreamText(&stream, "00:00", true, &screen.window);
  screen.layout->insertWidget(1, text, 0, Qt::AlignHCenter);
  screen.show();
  ui.drain();
  int n = 0;
  for (auto _ : state) {
    ++n;
    stream.add(QString::asprintf("%02d:%02d", (n / 60) % 60, n % 60));
    QCoreApplication::processEvents();  // the paint
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamTextEvent)->Unit(benchmark::kMicrosecond);

void BM_StreamTextMemory(benchmark::State& state) {
  kit::testing::UiClock ui;
  Screen screen;
  ui::TextStream stream;
  auto* text = new ui::StreamText(&stream, "00:00", false, &screen.window);
  screen.layout->insertWidget(1, text, 0, Qt::AlignHCenter);
  screen.show();
  ui.drain();
  for (auto _ : state) {
    // Warm up, then measure the peak before and after 100,000 events.
    for (int i = 0; i < 1000; ++i) stream.add(QString::number(i));
    QCoreApplication::processEvents();
    const double before = testpeers::ProcStatus("VmHWM");
    for (int i = 0; i < 100000; ++i) {
      stream.add(QString::asprintf("%02d:%02d", (i / 60) % 60, i % 60));
      if (i % 100 == 0) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    const double after = testpeers::ProcStatus("VmHWM");
    state.counters["peak_rss_before_kib"] = before;
    state.counters["peak_rss_after_kib"] = after;
    state.counters["peak_rss_growth_kib"] = after - before;
  }
}
BENCHMARK(BM_StreamTextMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The application lives on main's stack around the benchmarks, so it ends
// before the toolkit's own globals do.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
