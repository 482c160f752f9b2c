// Costs of the home screen's map box with the built-in world map and marker:
//  - milliseconds per map picture shown, from a prepared cache file and
//    drawn on the spot;
//  - peak resident memory after showing 50 servers one after another;
//  - the longest event-loop stall during a selection (fade out, picture,
//    fade in; a 1-ms probe timer on the loop) as a share of a 16.7-ms frame,
//    with the drawing on a worker thread and, as the peer in the same run,
//    forced onto the UI thread.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>

#include "bench/ui/screen_fixture.h"
#include "tools/testpeers/procstatus.h"
#include "ui/server/map_task.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace ts = ui::tal_servers;
using ui::MapTaskNewUI;
using ui::TalServer;

namespace {

constexpr double kFrameMs = 1000.0 / 60.0;

TalServer At(int i) {
  TalServer s;
  s.name = QString("s%1").arg(i);
  s.addr = QString("s%1.edge.example.net").arg(i);
  s.x = (i * 37 % 500) / 1000.0;
  s.y = (i * 53 % 500) / 1000.0;
  return s;
}

// Shows `s` and runs the loop until the picture is set.
double ShowMs(MapTaskNewUI& map, const TalServer& s) {
  QElapsedTimer t;
  t.start();
  bool done = false;
  map.getMapImage(s, [&](bool) { done = true; });
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

void BM_MapPicture(benchmark::State& state) {
  const bool cached = state.range(0) == 1;
  MapTaskNewUI::setRenderOnUiThread(false);
  kit::Observable<TalServer> shown{At(0)};
  MapTaskNewUI map(&shown, false);
  map.resize(420, 261);
  QList<TalServer> servers;
  for (int i = 0; i < 20; ++i) servers << At(i + 1);
  if (cached) {
    ts::masterServerList = servers;
    bool done = false;
    ts::createMapsForAllServers([&] { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  } else {
    QDir(ts::mapCacheDir()).removeRecursively();
  }
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    for (const TalServer& s : servers) {
      total += ShowMs(map, s);
      ++n;
    }
  }
  state.counters["ms_per_picture"] = total / n;
  state.SetLabel(cached ? "cache file" : "drawn on the spot");
}
BENCHMARK(BM_MapPicture)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PeakAfter50Servers(benchmark::State& state) {
  QDir(ts::mapCacheDir()).removeRecursively();
  for (auto _ : state) {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const double before = testpeers::ProcStatus("VmHWM");
    kit::Observable<TalServer> shown{At(0)};
    MapTaskNewUI map(&shown, false);
    map.resize(420, 261);
    for (int i = 1; i <= 50; ++i) ShowMs(map, At(i));
    state.counters["peak_rss_kib"] = testpeers::ProcStatus("VmHWM");
    state.counters["peak_rss_growth_kib"] = testpeers::ProcStatus("VmHWM") - before;
  }
}
BENCHMARK(BM_PeakAfter50Servers)->Iterations(1)->Unit(benchmark::kMillisecond);

// One selection as the home screen makes it (the shown server changes), on
// the real clock: the longest gap between the probe's ticks until the fade-in
// has ended.
void BM_SelectionStall(benchmark::State& state) {
  const bool onUiThread = state.range(0) == 1;
  MapTaskNewUI::setRenderOnUiThread(onUiThread);
  QDir(ts::mapCacheDir()).removeRecursively();
  kit::Observable<TalServer> shown{At(0)};
  MapTaskNewUI map(&shown, false);
  map.resize(420, 261);
  map.show();
  qint64 worst = 0;
  int round = 0;
  for (auto _ : state) {
    uibench::StallProbe probe;
    const QImage before = map.shownImage();
    shown.set(At(++round));
    // Fade out (1 s), the picture, fade in (1 s).
    while (probe.elapsedMs() < 2300) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    probe.stop();
    if (map.shownImage() == before) state.SkipWithError("the picture did not change");
    worst = std::max(worst, probe.longestMs());
  }
  state.counters["longest_stall_ms"] = static_cast<double>(worst);
  state.counters["longest_stall_frames"] = static_cast<double>(worst) / kFrameMs;
  state.SetLabel(onUiThread ? "drawn on the UI thread (peer)" : "drawn on a worker");
  MapTaskNewUI::setRenderOnUiThread(false);
}
BENCHMARK(BM_SelectionStall)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  uibench::PictureApp app(argc, argv, UI_ASSETS_DIR);
  if (!app.ok()) return 1;
  uibench::RunBenchmarks(argc, argv);
  QThreadPool::globalInstance()->waitForDone();
  return 0;
}
