// Costs of the server list's map pictures, from the built-in world map and
// marker, with a real cache folder under a temporary UI folder:
//  - milliseconds per picture with the batch decoding the map and the marker
//    once, beside the literal reading that decodes both again for every
//    server and draws on a copy of the whole map;
//  - peak resident memory while 50 and 100 pictures are made;
//  - the longest event-loop stall while createMapsForAllServers makes 100
//    pictures, as a share of one 16.7-ms frame (a 1-ms timer on the loop).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "bench/ui/screen_fixture.h"
#include "tools/testpeers/procstatus.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace ts = ui::tal_servers;

namespace {

constexpr double kFrameMs = 1000.0 / 60.0;

QList<ui::TalServer> Servers(int n, int salt) {
  QList<ui::TalServer> out;
  for (int i = 0; i < n; ++i) {
    ui::TalServer s;
    s.name = QString("s%1").arg(i);
    // Distinct positions over the world's part of the map.
    s.x = (i * 37 % 500) / 1000.0 + salt * 1e-6;
    s.y = (i * 53 % 500) / 1000.0;
    out.append(s);
  }
  return out;
}

ts::MapBatch Batch(int n, int salt) {
  QDir(ts::mapCacheDir()).removeRecursively();
  QDir().mkpath(ts::mapCacheDir());
  return {*ui::loadAsset(ts::kWorldMapAsset), *ui::loadAsset(ts::kMarkerAsset), ts::mapCacheDir(), Servers(n, salt)};
}

// Milliseconds per picture of `draw`, which makes the pictures of a fresh
// batch of 20 servers each round (the batch's making is not timed).
template <class Draw>
void MsPerPicture(benchmark::State& state, Draw draw) {
  const int n = 20;
  int salt = 0;
  QElapsedTimer elapsed;
  elapsed.start();
  qint64 paused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QElapsedTimer setup;
    setup.start();
    ts::MapBatch batch = Batch(n, ++salt);
    paused += setup.nsecsElapsed();
    state.ResumeTiming();
    draw(batch);
  }
  state.counters["ms_per_picture"] = static_cast<double>(elapsed.nsecsElapsed() - paused) / 1e6 / (n * state.iterations());
}

void BM_PictureBatchDecodedOnce(benchmark::State& state) {
  MsPerPicture(state, [](const ts::MapBatch& batch) {
    auto r = ts::updateMapImages(batch);
    benchmark::DoNotOptimize(r.written.size());
  });
}
BENCHMARK(BM_PictureBatchDecodedOnce)->Unit(benchmark::kMillisecond)->Iterations(3);

// The literal reading: every server decodes both pictures and draws on the whole map.
void BM_PicturePerServerDecoding(benchmark::State& state) {
  MsPerPicture(state, [](const ts::MapBatch& batch) {
    for (const ui::TalServer& s : batch.servers) {
      QImage map = QImage::fromData(batch.worldMap, "PNG").convertToFormat(QImage::Format_ARGB32);
      QImage marker = QImage::fromData(batch.marker, "PNG");
      QImage whole = map.copy();
      auto pic = ts::drawMapPicture(whole, ts::scaleMarker(marker), *s.x, *s.y);
      QByteArray png;
      QBuffer buf(&png);
      buf.open(QIODevice::WriteOnly);
      pic->save(&buf, "PNG");
      QSaveFile f(batch.folder + "/" + ts::mapFileName(*s.x, *s.y));
      f.open(QIODevice::WriteOnly);
      f.write(png);
      f.commit();
    }
  });
}
BENCHMARK(BM_PicturePerServerDecoding)->Unit(benchmark::kMillisecond)->Iterations(3);

// createMapsForAllServers on the event loop with n servers: peak memory and
// the longest gap between the ticks of a 1-ms timer.
void BM_CreateMapsForAllServers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    QDir(ts::mapCacheDir()).removeRecursively();
    ts::masterServerList = Servers(n, 1000 + n);
    // The peak from here on: writing 5 to clear_refs resets the high-water mark.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const double before = testpeers::ProcStatus("VmHWM");
    uibench::StallProbe probe;
    bool done = false;
    ts::createMapsForAllServers([&] { done = true; });
    probe.mark();  // the call itself (assets read, files checked) counts as a stall too
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    probe.stop();
    const qint64 longest = probe.longestMs();
    state.counters["pictures"] = static_cast<double>(QDir(ts::mapCacheDir()).entryList(QDir::Files).size());
    state.counters["peak_rss_kib"] = testpeers::ProcStatus("VmHWM");
    state.counters["peak_rss_growth_kib"] = testpeers::ProcStatus("VmHWM") - before;
    state.counters["longest_stall_ms"] = static_cast<double>(longest);
    state.counters["longest_stall_frames"] = static_cast<double>(longest) / kFrameMs;
  }
}
BENCHMARK(BM_CreateMapsForAllServers)->Arg(50)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  uibench::PictureApp app(argc, argv, UI_ASSETS_DIR);
  if (!app.ok()) return 1;
  return uibench::RunBenchmarks(argc, argv);
}
