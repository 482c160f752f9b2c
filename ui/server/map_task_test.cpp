// The map box on a made-up 2000 x 1000 map and a made-up marker, on the
// manual clock: the window and the marker pixel for pixel, the cache file
// names, the automatic choice, the fade, a failed load and quick selections.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <cmath>

#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/settings.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/server/map_task.h"
#include "ui/services/tal_servers.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace std::chrono_literals;
using ui::MapTaskNewUI;
using ui::TalServer;
namespace ts = ui::tal_servers;
// Declared before its first use as a data column.
Q_DECLARE_METATYPE(TalServer)

namespace {

// Every pixel of the map tells where it is.
QImage TestMap(int w = 2000, int h = 1000) {
  QImage img(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgba(x % 256, y % 256, (x / 256 + 8 * (y / 256)) % 256, 255));
  return img;
}
// The marker as drawn (33 x 50), with every alpha from clear to full.
QImage TestMarker() {
  QImage img(33, 50, QImage::Format_ARGB32);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 33; ++x) img.setPixel(x, y, qRgba(250, 10 * (x % 25), 5 * y, (x * 50 + y) * 255 / (33 * 50)));
  return img;
}
// Each pixel twice across and twice down.
QImage Doubled(const QImage& img) {
  QImage out(img.width() * 2, img.height() * 2, QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x) out.setPixel(x, y, img.pixel(x / 2, y / 2));
  return out;
}
QByteArray Png(const QImage& img) {
  QByteArray bytes;
  QBuffer b(&bytes);
  b.open(QIODevice::WriteOnly);
  img.save(&b, "PNG");
  return bytes;
}
TalServer At(std::optional<double> x, std::optional<double> y, const char* addr = "edge.example.net") {
  TalServer s;
  s.name = "Edge";
  s.addr = addr;
  s.x = x;
  s.y = y;
  return s;
}

}  // namespace

class MapTaskTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  QImage map_ = TestMap();
  // The marker file is twice the drawn size, so the element's own scaling
  // gives back TestMarker() (every second row and column).
  QImage markerFile_ = Doubled(TestMarker());

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    QVERIFY(ui::makeAppDocsDir().has_value());
    QDir().mkpath(ts::mapCacheDir());
    const QByteArray mapPng = Png(map_), markerPng = Png(markerFile_);
    ui::setAssetLoader([mapPng, markerPng](const QString& name) -> base::Result<QByteArray> {
      if (name == ts::kWorldMapAsset) return mapPng;
      if (name == ts::kMarkerAsset) return markerPng;
      return base::Failf("no asset {}", name.toStdString());
    });
  }
  void cleanupTestCase() { ui::setAssetLoader(nullptr); }
  void init() { MapTaskNewUI::setRenderOnUiThread(false); }

  // The window and the marker, checked against an independent computation
  // of every pixel.
  void renderedWindow_data() {
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QRect>("window");
    QTest::addColumn<QPoint>("markerCorner");  // on the map
    QTest::newRow("0.4, 0.3") << 0.4 << 0.3 << QRect(800, 300, 1000, 500) << QPoint(1295, 525);
    QTest::newRow("0.9: 200 wide") << 0.9 << 0.3 << QRect(1800, 300, 200, 500) << QPoint(2295, 525);
    QTest::newRow("corner") << 0.0 << 0.0 << QRect(0, 0, 1000, 500) << QPoint(495, 225);
    QTest::newRow("far off: held on the last pixel") << 1e300 << 1e300 << QRect(1999, 999, 1, 1) << QPoint(-1, -1);
    QTest::newRow("far before") << -1e300 << -0.2 << QRect(0, 0, 1000, 500) << QPoint(-1, -1);
  }
  void renderedWindow() {
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QRect, window);
    QFETCH(QPoint, markerCorner);
    const QImage marker = TestMarker();
    auto got = ui::renderServerMap(map_, marker, x, y);
    QVERIFY(got);
    QCOMPARE(got->size(), window.size());
    const QRect markerRect = markerCorner == QPoint(-1, -1) ? QRect() : QRect(markerCorner, QSize(33, 50));
    int blended = 0;
    for (int r = 0; r < window.height(); ++r) {
      for (int c = 0; c < window.width(); ++c) {
        const QPoint at = window.topLeft() + QPoint(c, r);
        QRgb want = map_.pixel(at);
        if (markerRect.contains(at)) {
          const QRgb m = marker.pixel(at - markerCorner);
          const double a = qAlpha(m) / 255.0;
          auto mix = [a](int s, int d) { return static_cast<int>(std::lround(s * a + d * (1 - a))); };
          want = qRgba(mix(qRed(m), qRed(want)), mix(qGreen(m), qGreen(want)), mix(qBlue(m), qBlue(want)), 255);
          ++blended;
        }
        if (got->pixel(c, r) != want)
          QFAIL(qPrintable(QString("pixel (%1, %2): %3, want %4").arg(at.x()).arg(at.y())
                               .arg(got->pixel(c, r), 8, 16).arg(want, 8, 16)));
      }
    }
    if (!markerRect.isNull()) QCOMPARE(blended, (markerRect & window).width() * (markerRect & window).height());
  }

  // The picture of a server: the cache file when there is one (its name in
  // the shortest decimal form), else drawn; the automatic choice's whole map.
  void pictureChoice_data() {
    QTest::addColumn<TalServer>("server");
    QTest::addColumn<bool>("smartFlag");    // isSmartLocation
    QTest::addColumn<QString>("cacheFile");  // written before, "" none
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<double>("factor");
    QTest::newRow("cache file") << At(0.25, 0.5) << false << "x0.25y0.5.png" << QSize(10, 5) << 3.0;
    QTest::newRow("zero as 0.0") << At(0, 0) << false << "x0.0y0.0.png" << QSize(10, 5) << 3.0;
    QTest::newRow("drawn on the spot") << At(0.4, 0.3) << false << "" << QSize(1000, 500) << 3.0;
    QTest::newRow("smart-location address") << At(0.4, 0.3, "<smart>") << false << "x0.4y0.3.png" << QSize(2000, 1000)
                                            << 1.7;
    QTest::newRow("isSmartLocation") << At(0.4, 0.3) << true << "" << QSize(2000, 1000) << 1.0;
  }
  void pictureChoice() {
    QFETCH(TalServer, server);
    QFETCH(bool, smartFlag);
    QFETCH(QString, cacheFile);
    QFETCH(QSize, shown);
    QFETCH(double, factor);
    if (server.addr == "<smart>") server.addr = ui::settings().smartLocationHost;
    QDir(ts::mapCacheDir()).removeRecursively();
    QDir().mkpath(ts::mapCacheDir());
    if (!cacheFile.isEmpty()) {
      QImage small(10, 5, QImage::Format_ARGB32);
      small.fill(Qt::blue);
      QVERIFY(small.save(ts::mapCacheDir() + "/" + cacheFile));
    }
    kit::testing::UiClock clock;
    kit::Observable<TalServer> shownServer{server};
    MapTaskNewUI map(&shownServer, smartFlag);
    map.resize(420, 260);
    map.show();
    QTRY_VERIFY(map.hasView());
    QCOMPARE(map.shownImage().size(), shown);
    QCOMPARE(map.shownFactor(), factor);
    QVERIFY(std::abs(map.zoom() - factor * map.coveringZoom()) < 1e-9);
  }

  // Missing coordinates: the error line with "null", the view kept.
  void missingCoordinates() {
    ui::testing::LogLines log;
    kit::testing::UiClock clock;
    kit::Observable<TalServer> shownServer{At(0.4, 0.3)};
    MapTaskNewUI map(&shownServer, false);
    QTRY_VERIFY(map.hasView());
    const QImage before = map.shownImage();
    shownServer.set(At(0.5, std::nullopt));
    clock.advance(1s);
    QVERIFY(log.has("Either xValue or yValue or both are null. Can't create map for server location x = 0.5, y = null"));
    QCOMPARE(map.shownImage(), before);
  }

  // The fade on the clock: out in 1 s, the picture, in again in 1 s; a
  // failed load fades back in too.
  void fade() {
    MapTaskNewUI::setRenderOnUiThread(true);
    kit::testing::UiClock clock;
    kit::Observable<TalServer> shownServer{At(0.4, 0.3)};
    MapTaskNewUI map(&shownServer, false);
    QCOMPARE(map.opacity(), 0.05);
    clock.advance(1s);
    QCOMPARE(map.opacity(), 1.0);
    shownServer.set(At(0.6, 0.3));
    clock.advance(500ms);
    QVERIFY(std::abs(map.opacity() - 0.525) < 1e-9);
    const QImage before = map.shownImage();
    clock.advance(500ms);
    // Faded out: the new picture is set and the fade-in has begun from 0.05.
    QVERIFY(map.shownImage() != before);
    QCOMPARE(map.opacity(), 0.05);
    clock.advance(1s);
    QCOMPARE(map.opacity(), 1.0);
    // A load that fails fades back in with the view it had.
    const QImage kept = map.shownImage();
    shownServer.set(At(std::nullopt, 0.3));
    clock.advance(1s);
    QCOMPARE(map.opacity(), 0.05);
    clock.advance(1s);
    QCOMPARE(map.opacity(), 1.0);
    QCOMPARE(map.shownImage(), kept);
  }

  // A slow picture of an earlier selection never replaces a later one.
  void latestSelectionWins() {
    QDir(ts::mapCacheDir()).removeRecursively();
    QDir().mkpath(ts::mapCacheDir());
    QImage small(10, 5, QImage::Format_ARGB32);
    small.fill(Qt::blue);
    QVERIFY(small.save(ts::mapCacheDir() + "/x0.1y0.1.png"));
    kit::testing::UiClock clock;
    kit::Observable<TalServer> shownServer{At(0.4, 0.3)};
    MapTaskNewUI map(&shownServer, false);
    QTRY_VERIFY(map.hasView());
    clock.advance(1s);
    for (int round = 0; round < 5; ++round) {
      shownServer.set(At(0.2 + round * 0.01, 0.3));  // drawn on the spot: slow
      clock.advance(1s);                           // faded out: the drawing runs
      shownServer.set(At(0.1, 0.1));               // the cache file: fast
      clock.advance(1s);
      QThreadPool::globalInstance()->waitForDone();
      clock.drain();
      QCOMPARE(map.shownImage().size(), QSize(10, 5));
      shownServer.set(At(0.4, 0.3));
      clock.advance(1s);
      QThreadPool::globalInstance()->waitForDone();
      clock.drain();
      QCOMPARE(map.shownImage().size(), QSize(1000, 500));
    }
  }
};

QTEST_MAIN(MapTaskTest)
#include "map_task_test.moc"
