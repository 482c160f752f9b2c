// The server lists and map pictures: the lists against the preferences store
// and the built-in smart-location list, the master list's fetch from the fake
// subscriber API over real HTTPS (its test CA as the settings' extra CA file)
// on a manual clock, and pictures drawn from generated maps of known pixels.
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "common/base/clock.h"
#include "quill/widgets/ui_timer.h"
#include "tools/fakecloud/subscriber_api.h"
#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace ui;
namespace ts = ui::tal_servers;
using fakecloud::SubscriberApi;

namespace {

// Listening without a port number lets the system pick a free one; once it is closed, a connection
// there is refused for as long as nothing else binds it.
quint16 ClosedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost);
  quint16 p = s.serverPort();
  s.close();
  return p;
}

// Keeps the list's order, so comparisons check order as well as content; a server without a name
// shows as "?".
QStringList Names(const QList<TalServer>& list) {
  QStringList out;
  for (const auto& s : list) out << s.name.value_or("?");
  return out;
}

// Reads the whole log written since initTestCase, so a check that a text is absent covers the
// earlier tests too. A log that cannot be opened gives an empty string.
QString LogText() {
  QFile f(TalLog::logFilePath);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// A map whose every pixel tells its place: red x mod 256, green y mod 256,
// blue (x / 256) * 16 + y / 256, opaque.
QImage GeneratedMap(int w, int h) {
  // The three channels together are unique up to 4096 x 4096, where blue would run out of range.
  // Pixel (1799, 799), for example, has red 7, green 31 and blue 7 * 16 + 3 = 115, so a picture
  // cut one pixel off cannot pass for the right one.
  QImage img(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = qRgba(x % 256, y % 256, (x / 256) * 16 + y / 256, 255);
  }
  return img;
}

// A 66 x 100 marker (twice the drawn size): the top-left 2 x 2 pixels opaque
// pure blue, the pixels that land on the drawn marker's column 10, row 20 of
// alpha 128 and colour (200, 100, 50), the rest a transparent border and an
// opaque middle of varying colour.
QImage GeneratedMarker() {
  QImage img(66, 100, QImage::Format_ARGB32);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 66; ++x) {
      QRgb p;
      // This corner also satisfies the border condition further down, so it has to be tested first
      // to stay opaque blue.
      if (x < 2 && y < 2) p = qRgba(0, 0, 255, 255);
      else if (x / 2 == 10 && y / 2 == 20) p = qRgba(200, 100, 50, 128);
      else if (x < 6 || x >= 60 || y >= 94) p = qRgba(x, y, 7, (x * 3 + y) % 256);
      else p = qRgba(255 - x, 255 - y, 99, 255);
      img.setPixel(x, y, p);
    }
  }
  return img;
}

// PNG is lossless, so a generated picture that is encoded here and decoded by the drawing code
// still has the pixel values the tests compute with.
QByteArray Png(const QImage& img) {
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  img.save(&b, "PNG");
  return out;
}

// The plain reading of the drawing, for comparison: decode both pictures
// for this one server, draw the scaled marker on the whole map pixel by
// pixel, then cut the window.
QImage ReferencePicture(const QByteArray& mapPng, const QByteArray& markerPng, double x, double y) {
  // Both pictures are brought to ARGB32 before any pixel is touched, so that reading, blending and
  // writing back work on plain, unpremultiplied channels whatever format the decoder chose.
  QImage map = QImage::fromData(mapPng, "PNG").convertToFormat(QImage::Format_ARGB32);
  QImage marker = QImage::fromData(markerPng, "PNG").convertToFormat(QImage::Format_ARGB32);
  const int W = map.width(), H = map.height();
  // Rounds halves away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. A plain floor(v +
  // 0.5) would give -2 for the second and shift windows that start left of or above the map.
  auto nearest = [](double v) { return static_cast<long long>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); };
  // Everything is in map pixels. For a 2000 x 1000 map at (0.4, 0.3) the window starts at (800,
  // 300) and measures 1000 x 500, which puts its centre (cx, cy) at (1300, 550).
  long long px = nearest(W * x), py = nearest(H * y), cw = nearest(W / 2.0), ch = nearest(H / 2.0);
  long long cx = nearest(px + cw / 2.0), cy = nearest(py + ch / 2.0);
  for (int ty = 0; ty < 50; ++ty) {
    for (int tx = 0; tx < 33; ++tx) {
      long long X = cx - 5 + tx, Y = cy - 25 + ty;
      // Marker pixels that fall off the map are dropped one by one, so a marker at the edge is
      // drawn in part.
      if (X < 0 || Y < 0 || X >= W || Y >= H) continue;
      // Integer division cuts down to the source pixel: with a 66 x 100 marker, drawn column 10
      // reads source column 20 and drawn row 20 reads source row 40.
      QRgb m = marker.pixel(tx * marker.width() / 33, ty * marker.height() / 50);
      QRgb b = map.pixel(int(X), int(Y));
      double a = qAlpha(m) / 255.0;
      // Alpha goes through the same formula as the colours, so a half-transparent marker pixel
      // leaves the result slightly transparent even over an opaque map.
      auto mix = [&](int mc, int bc) { return int(std::lround(mc * a + bc * (1 - a))); };
      map.setPixel(int(X), int(Y), qRgba(mix(qRed(m), qRed(b)), mix(qGreen(m), qGreen(b)), mix(qBlue(m), qBlue(b)),
                                         mix(qAlpha(m), qAlpha(b))));
    }
  }
  // Clips the window to the map before the copy, because QImage::copy fills whatever lies outside
  // the image with empty pixels instead of shrinking the result. A window from -600 to 400 becomes
  // columns 0 to 399. The caller must pass a position whose window overlaps the map.
  long long l = std::max(0LL, px), t = std::max(0LL, py);
  long long r = std::min<long long>(px + cw, W), bt = std::min<long long>(py + ch, H);
  return map.copy(int(l), int(t), int(r - l), int(bt - t));
}

// Sets only the name and position; a test that depends on the status or the test flag builds its
// servers from JSON instead.
TalServer At(const QString& name, double x, double y) {
  TalServer s;
  s.name = name;
  s.x = x;
  s.y = y;
  return s;
}

}  // namespace

// Qt Test runs initTestCase once, then init before every test function and every data row, and
// cleanupTestCase at the end. The lists, settings, asset loader and clock under test are global to
// the process, so init puts back what tests commonly change; a test that changes something else
// has to restore it itself. The preferences, log, picture cache and certificates live below dir_.
class TalServersTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  fakecloud::TestPki pki_;
  // api_ is built on this object by reference, so cloud_ must outlive it; the declaration order
  // and cleanupTestCase both keep to that.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<SubscriberApi> api_;
  // Kept as a member so that a test which switches to real time can install the same clock again
  // afterwards.
  std::shared_ptr<base::ManualClock> clock_;
  // The fake server's base URL; init writes it back into the settings after tests that point them
  // elsewhere.
  QString base_;

  // Waits for an operation that calls back on the event loop.
  template <typename F>
  bool waitFor(F&& done, int ms = 20000) {
    // Runs the event loop while polling the condition, which is what lets the callbacks arrive at
    // all. It returns false on timeout, so callers wrap it in QVERIFY.
    return QTest::qWaitFor(done, ms);
  }
  void clearPrefs() {
    for (const char* k : {ts::kMasterListKey, ts::kShowTestServersKey, "auth_api_env"}) TPrefs::getInstance().remove(k);
  }
  // Not part of init: each map test calls this itself, because a picture left by an earlier test
  // would be taken as already made and not drawn again.
  void clearCache() { QDir(ts::mapCacheDir()).removeRecursively(); }

 private slots:
  void initTestCase() {
    // The state a process starts with.
    QVERIFY(ts::shouldShowTestServers);
    // Has to come before any call that fills the lists, since it checks their state at process
    // start.
    QVERIFY(ts::itemList.isEmpty() && ts::masterServerList.isEmpty());

    // The data folder has to be set before makeAppDocsDir, so that everything the tests store
    // lands in the temporary folder and not in the user's own data.
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data").toUtf8());
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    TalLog::level = 6;
    TalLog::logFilePath = dir_.path() + "/data/log/corvantauiql.log";
    QVERIFY(TalLog::initializeLogging(TalLog::logFilePath).has_value());
    clock_ = std::make_shared<base::ManualClock>();
    base::SetClock(clock_);
    pki_ = fakecloud::TestPki::Make(dir_.path().toStdString() + "/pki");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    api_ = std::make_unique<SubscriberApi>(*cloud_);
    cloud_->Start();
    base_ = QString::fromStdString(cloud_->Url(""));
    // Makes the client accept the fake server's certificate, which is signed by the test CA;
    // without it the HTTPS fetches would fail on the certificate.
    settings().extraCaFile = QString::fromStdString(pki_.ca_file);
  }
  // Runs before each data row as well, so the rows of one test cannot influence each other.
  void init() {
    settings().subscriberApiHost = base_;
    settings().subscriberApiStagingHost.clear();
    TalAuth::env = 1;
    // The loaders that the map tests install capture local variables by reference. They must be
    // gone before a later test loads an asset.
    setAssetLoader(nullptr);
    clearPrefs();
    ts::masterServerList.clear();
    ts::itemList.clear();
    // Starts every test at true, so a test that expects false shows that the code under test
    // changed the value.
    ts::shouldShowTestServers = true;
  }
  void cleanupTestCase() {
    setAssetLoader(nullptr);
    base::SetClock(nullptr);
    // The API goes before the cloud it refers to.
    api_.reset();
    cloud_.reset();
  }

  // --- The visible list ---------------------------------------------------

  void lists_data() {
    QTest::addColumn<QString>("servers");
    QTest::addColumn<bool>("showTests");
    QTest::addColumn<QStringList>("visible");  // getServersList
    QTest::addColumn<QStringList>("items");    // itemList
    const QString statuses = R"([{"name":"a","status":"up","test":0},{"name":"b","status":"down","test":0},
                                 {"name":"c","status":"up","test":0}])";
    const QString tests = R"([{"name":"one","status":"up","test":1},{"name":"none","status":"up"},
                              {"name":"zero","status":"up","test":0}])";
    QTest::newRow("up, down, up") << statuses << false << QStringList{"a", "c"} << QStringList{"a", "c"};
    QTest::newRow("test servers shown") << tests << true << QStringList{"one", "none", "zero"}
                                        << QStringList{"one", "none", "zero"};
    // "none" has no "test" field and so counts as a test server: getServersList leaves it out,
    // while itemList still holds all three.
    QTest::newRow("test servers hidden") << tests << false << QStringList{"zero"}
                                         << QStringList{"one", "none", "zero"};
    QTest::newRow("empty") << "[]" << false << QStringList{} << QStringList{};
  }
  void lists() {
    QFETCH(QString, servers);
    QFETCH(bool, showTests);
    QFETCH(QStringList, visible);
    QFETCH(QStringList, items);
    // An entry from an earlier fill; it must not appear in the expected names, which shows that
    // processJson empties the list first.
    ts::itemList.append(At("stale", 0.1, 0.1));
    QVERIFY(ts::processJson(base::Json::parse(servers.toStdString())).has_value());
    // Set after the list is built, because the switch filters when the list is read and not when
    // it is filled.
    ts::shouldShowTestServers = showTests;
    QCOMPARE(Names(ts::itemList), items);
    QCOMPARE(Names(ts::getServersList()), visible);
  }

  void processJsonFailureKeepsTheEntriesBefore() {
    // The second entry fails on "x":1, an integer where a floating-point number is required; 1.0
    // would be accepted.
    auto st = ts::processJson(base::Json::parse(R"([{"name":"a","status":"up"},{"name":"b","status":"up","x":1}])"));
    QVERIFY(!st.has_value());
    QCOMPARE(Names(ts::itemList), QStringList{"a"});
    // An object is no list, so this call fails as well, but only after emptying itemList: the "a"
    // kept by the first call is gone.
    QVERIFY(!ts::processJson(base::Json::object()).has_value());
    QVERIFY(ts::itemList.isEmpty());
  }

  void showTestServersFromThePreferences_data() {
    QTest::addColumn<int>("stored");  // -1 none, 0 false, 1 true, 2 a text
    QTest::addColumn<bool>("shown");
    QTest::newRow("none") << -1 << false;
    QTest::newRow("false") << 0 << false;
    QTest::newRow("true") << 1 << true;
    QTest::newRow("a text") << 2 << false;
  }
  void showTestServersFromThePreferences() {
    QFETCH(int, stored);
    QFETCH(bool, shown);
    if (stored == 0 || stored == 1) TPrefs::getInstance().setBool(ts::kShowTestServersKey, stored == 1);
    // The text "true" is not a stored boolean, so the switch must come out false.
    if (stored == 2) TPrefs::getInstance().setString(ts::kShowTestServersKey, "true");
    QVERIFY(ts::shouldShowTestServers);
    bool called = false;
    ts::initServerList(base::Json::parse(R"([{"name":"t","status":"up","test":1},{"name":"p","status":"up","test":0}])"),
                       [&](const QList<TalServer>& items) {
                         called = true;
                         // The callback gets the unfiltered itemList, test server included,
                         // whatever the switch says. A failed QCOMPARE returns only from this
                         // lambda, but still marks the test as failed.
                         QCOMPARE(Names(items), (QStringList{"t", "p"}));
                       });
    QVERIFY(waitFor([&] { return called; }));
    QCOMPARE(ts::shouldShowTestServers, shown);
    QCOMPARE(Names(ts::getServersList()), (shown ? QStringList{"t", "p"} : QStringList{"p"}));
  }

  void aFailingEntryGivesTheSmartLocationList() {
    settings().smartLocationHost = "smart.example.test";
    bool called = false;
    // "good" is read before "bad" fails, yet it must not survive: the fall-back replaces the
    // partial list with the single smart-location entry.
    ts::initServerList(
        base::Json::parse(R"([{"name":"good","status":"up","test":0},{"name":"bad","status":"up","x":1}])"),
        [&](const QList<TalServer>&) { called = true; });
    QVERIFY(waitFor([&] { return called; }));
    QCOMPARE(ts::itemList.size(), 1);
    const TalServer& smart = ts::itemList.front();
    QCOMPARE(smart.name, QString("Smart Location"));
    QCOMPARE(smart.ic, QString("default"));
    QCOMPARE(smart.addr, QString("smart.example.test"));
    QCOMPARE(smart.test, 0LL);
    // Offered also with test servers hidden.
    QCOMPARE(Names(ts::getServersList()), QStringList{"Smart Location"});
    QVERIFY(LogText().contains("[ERROR] initServerList error = TalServer: \"x\" is not a floating-point number"));
    // init does not reset this field, so the default is taken from a fresh Settings and put back
    // here.
    settings().smartLocationHost = Settings().smartLocationHost;
  }

  void aMissingSmartLocationAssetLeavesTheList() {
    // Only the smart-location list is made to fail; every other asset still comes from the real
    // files.
    setAssetLoader([](const QString& name) -> base::Result<QByteArray> {
      if (name == ts::kSmartLocationAsset) return base::Failf("Unable to load asset: {}", name.toStdString());
      return loadAssetFile(name);
    });
    ts::itemList.append(At("kept", 0.1, 0.1));
    QVERIFY(!ts::populateSmartLocationServer().has_value());
    QCOMPARE(Names(ts::itemList), QStringList{"kept"});
    // initServerList's fall-back: the entries processJson kept stay.
    bool called = false;
    ts::initServerList(base::Json::parse(R"([{"name":"a","status":"up"},{"name":"b","x":2}])"),
                       [&](const QList<TalServer>&) { called = true; });
    QVERIFY(waitFor([&] { return called; }));
    // "kept" is gone because processJson empties the list before reading, and the failing
    // fall-back adds nothing to "a".
    QCOMPARE(Names(ts::itemList), QStringList{"a"});
  }

  void builtInAssets() {
    // The world map and the marker decode; the marker has a soft edge; each
    // pre-drawn picture is a window of half the map's size named by its position.
    auto map = loadAsset(ts::kWorldMapAsset);
    auto marker = loadAsset(ts::kMarkerAsset);
    QVERIFY(map && marker);
    const QImage m = QImage::fromData(*map, "PNG"), k = QImage::fromData(*marker, "PNG").convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!m.isNull() && !k.isNull());
    int soft = 0, opaque = 0;
    for (int y = 0; y < k.height(); ++y)
      for (int x = 0; x < k.width(); ++x) {
        const int a = qAlpha(k.pixel(x, y));
        soft += a > 0 && a < 255;
        opaque += a == 255;
      }
    // Enough translucent pixels prove that the marker's edge is blended and not cut hard; enough
    // opaque ones prove that it has a visible body.
    QVERIFY(soft > 20 && opaque > 100);
    const QStringList drawn = QDir(QString(UI_ASSETS_DIR) + "/" + ts::kPreDrawnMapFolder).entryList({"*.png"});
    QVERIFY(drawn.size() >= 3);
    for (const QString& name : drawn) {
      QRegularExpressionMatch p = QRegularExpression(R"(^x(-?[0-9]+\.[0-9]+)y(-?[0-9]+\.[0-9]+)\.png$)").match(name);
      QVERIFY2(p.hasMatch(), qPrintable(name));
      // The name must survive the trip through numbers, because pictures are looked up by the name
      // mapFileName produces. A file called x0.50y1.0.png would come back as x0.5y1.0.png and
      // never be found.
      QCOMPARE(ts::mapFileName(p.captured(1).toDouble(), p.captured(2).toDouble()), name);
      QCOMPARE(QImage(QString(UI_ASSETS_DIR) + "/" + ts::kPreDrawnMapFolder + name).size(), m.size() / 2);
    }
    // The smart-location list: one visible production entry at the smart-location host.
    QVERIFY(ts::populateSmartLocationServer().has_value());
    QCOMPARE(ts::itemList.size(), 1);
    QCOMPARE(ts::itemList.front().addr, settings().smartLocationHost);
  }

  // --- The master list ----------------------------------------------------

  void masterListIsReplacedAtEveryFill() {
    const QString text = R"([{"name":"m1","status":"up","test":0,"x":0.1,"y":0.2},
                             {"name":"m2","status":"down","test":1},{"name":"m3"}])";
    ts::storeServerMasterList(text);
    // Repeated on purpose: a fill that appended instead of replacing would end with 300 entries.
    for (int i = 0; i < 100; ++i) ts::initMasterServerList();
    QCOMPARE(Names(ts::getMasterServerList()), (QStringList{"m1", "m2", "m3"}));
    // Compares addresses, so a getter that returned a copy would fail here.
    QCOMPARE(&ts::getMasterServerList(), &ts::masterServerList);
    // A server that is down is in the master list, not in the visible one.
    QVERIFY(ts::processJson(base::Json::parse(text.toStdString())).has_value());
    QCOMPARE(Names(ts::itemList), QStringList{"m1"});
  }

  void masterListReadFailures_data() {
    QTest::addColumn<QString>("stored");  // empty: none stored
    QTest::addColumn<QStringList>("master");
    // With nothing stored the old list stays, whereas a stored text that cannot be decoded empties
    // it, as the next two rows show.
    QTest::newRow("none stored keeps the list") << QString() << QStringList{"old"};
    QTest::newRow("not JSON") << "[{" << QStringList{};
    QTest::newRow("an object") << R"({"servers":[]})" << QStringList{};
    // "y":0 is an integer and fails the second entry; "c" is valid but is never reached.
    QTest::newRow("entries before a failing one") << R"([{"name":"a"},{"name":"b","y":0},{"name":"c"}])"
                                                  << QStringList{"a"};
  }
  void masterListReadFailures() {
    QFETCH(QString, stored);
    QFETCH(QStringList, master);
    ts::masterServerList.append(At("old", 0.1, 0.1));
    // An empty column value stands for no list at all. Storing nullopt writes nothing, and init
    // has already removed the key.
    ts::storeServerMasterList(stored.isEmpty() ? std::nullopt : std::optional<QString>(stored));
    ts::initMasterServerList();
    QCOMPARE(Names(ts::masterServerList), master);
  }

  void fetchAsksTheProductionBase_data() {
    QTest::addColumn<int>("env");
    QTest::newRow("production") << 1;
    QTest::newRow("staging environment") << 2;
  }
  void fetchAsksTheProductionBase() {
    QFETCH(int, env);
    // A staging base that answers nothing: a request there would fail.
    settings().subscriberApiStagingHost = QString("https://127.0.0.1:%1").arg(ClosedPort());
    TalAuth::env = env;
    const std::string list = R"([{"id":1,"name":"Edge","addr":"edge.test","status":"up","test":0,"x":0.25,"y":0.5}])";
    api_->SetServerList(fakecloud::ApiJson::parse(list));
    // The fake server's request log carries over from earlier rows and tests, so the check below
    // counts from here.
    const auto before = api_->Requests().size();
    // Three layers: the outer optional is empty until the callback has run, the Result tells
    // whether the transfer failed, and the inner optional is empty when the server answered with a
    // status other than 200.
    std::optional<base::Result<std::optional<QString>>> got;
    ts::fetchServerMasterList([&](auto r) { got.emplace(std::move(r)); });
    QVERIFY(waitFor([&] { return got.has_value(); }));
    QVERIFY2(got->has_value(), got->has_value() ? "" : got->error().Text().c_str());
    QVERIFY(got->value().has_value());
    // Compared as parsed JSON, because the server may write the same list with other spacing or
    // key order.
    QVERIFY(base::Json::parse(got->value()->toStdString()) == base::Json::parse(list));
    auto seen = api_->Requests();
    QCOMPARE(seen.size(), before + 1);
    QCOMPARE(seen.back().method, std::string("GET"));
    QCOMPARE(seen.back().rawPath, std::string("/system/taledgeinfo"));

    ts::storeServerMasterList(got->value());
    ts::initMasterServerList();
    QCOMPARE(Names(ts::masterServerList), QStringList{"Edge"});
    QCOMPARE(ts::masterServerList.front().x, 0.25);
  }

  void anErrorStatusStoresNothing() {
    ts::storeServerMasterList(QString(R"([{"name":"old"}])"));
    api_->Refuse("/system/taledgeinfo", 500, 1);
    std::optional<base::Result<std::optional<QString>>> got;
    ts::fetchServerMasterList([&](auto r) { got.emplace(std::move(r)); });
    QVERIFY(waitFor([&] { return got.has_value(); }));
    // An error status is not a failure of the fetch: the Result holds a value, and that value is
    // an empty optional.
    QVERIFY(got->has_value());
    QVERIFY(!got->value().has_value());
    ts::storeServerMasterList(got->value());
    // Storing the empty answer must leave the earlier list in place, so a server error does not
    // cost the user the known servers.
    QCOMPARE(**TPrefs::getInstance().getString(ts::kMasterListKey), QString(R"([{"name":"old"}])"));
    ts::initMasterServerList();
    QCOMPARE(Names(ts::masterServerList), QStringList{"old"});
  }

  void aRefusedConnectionFails() {
    // Nothing listens on this port, so unlike an error status this must come back as a failed
    // Result.
    settings().subscriberApiHost = QString("https://127.0.0.1:%1").arg(ClosedPort());
    std::optional<base::Result<std::optional<QString>>> got;
    ts::fetchServerMasterList([&](auto r) { got.emplace(std::move(r)); });
    QVERIFY(waitFor([&] { return got.has_value(); }));
    QVERIFY(!got->has_value());
  }
  // --- Map pictures -------------------------------------------------------

  void picturesNameTheirPositions_data() {
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("name");
    QTest::newRow("0.5, 1") << 0.5 << 1.0 << "x0.5y1.0.png";
    QTest::newRow("0.25, 0.333") << 0.25 << 0.333 << "x0.25y0.333.png";
    // Whole numbers keep one decimal, so position 0 is written "0.0" and not "0".
    QTest::newRow("0, 0") << 0.0 << 0.0 << "x0.0y0.0.png";
  }
  void picturesNameTheirPositions() {
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QString, name);
    QCOMPARE(ts::mapFileName(x, y), name);
    QCOMPARE(ts::mapCacheDir(), getAppDocsDir() + "/cache/map/v2");
    QVERIFY(ts::mapCacheDir().startsWith(qEnvironmentVariable("CORVANTA_UI_DATA")));
  }

  void drawingFollowsTheFormula() {
    const QImage map = GeneratedMap(2000, 1000);
    const QImage scaled = ts::scaleMarker(GeneratedMarker());
    QCOMPARE(scaled.size(), QSize(33, 50));
    // The window starts at (800, 300) and its centre lies at (1300, 550) on the map. The marker's
    // corner is 5 left of and 25 above that, which is (495, 225) inside the picture.
    auto pic = ts::drawMapPicture(map, scaled, 0.4, 0.3);
    QVERIFY(pic.has_value());
    QCOMPARE(pic->size(), QSize(1000, 500));
    // The window starts at (800, 300) of the map.
    QCOMPARE(pic->pixel(0, 0), map.pixel(800, 300));
    QCOMPARE(pic->pixel(999, 499), map.pixel(1799, 799));
    // The marker's top-left corner at (495, 225): opaque blue replaces the map.
    QCOMPARE(pic->pixel(495, 225), qRgba(0, 0, 255, 255));
    // The neighbours to the left and above must still be plain map, which pins the corner to this
    // exact pixel.
    QCOMPARE(pic->pixel(494, 225), map.pixel(800 + 494, 300 + 225));
    QCOMPARE(pic->pixel(495, 224), map.pixel(800 + 495, 300 + 224));
    // Alpha 128 of (200, 100, 50) over the map's pixel at (495 + 10, 225 + 20).
    const QRgb under = map.pixel(800 + 505, 300 + 245);
    const double a = 128 / 255.0;
    auto mix = [&](int m, int b) { return int(std::lround(m * a + b * (1 - a))); };
    const QRgb got = pic->pixel(505, 245);
    QCOMPARE(qRed(got), mix(200, qRed(under)));
    QCOMPARE(qGreen(got), mix(100, qGreen(under)));
    QCOMPARE(qBlue(got), mix(50, qBlue(under)));
    // Alpha is blended too: 128 * 128 / 255 + 255 * 127 / 255 = 64.25 + 127 = 191.25, which rounds
    // to 191.
    QCOMPARE(qAlpha(got), mix(128, 255));
    QCOMPARE(qAlpha(got), 191);
    // Past the marker's 33 x 50 pixels: the map again.
    QCOMPARE(pic->pixel(495 + 33, 250), map.pixel(800 + 528, 300 + 250));
    QCOMPARE(pic->pixel(500, 225 + 50), map.pixel(800 + 500, 300 + 275));
  }

  void drawingIsCutAtTheMapsEdges() {
    const QImage map = GeneratedMap(2000, 1000);
    const QImage scaled = ts::scaleMarker(GeneratedMarker());
    // At x 0.75 the window reaches 500 pixels beyond the right edge and the
    // marker's corner lies at map column 1995: five of its columns remain.
    auto pic = ts::drawMapPicture(map, scaled, 0.75, 0.3);
    QVERIFY(pic.has_value());
    // The window starts at column 1500 and the map ends at 2000, so 500 of the 1000 columns
    // remain; the height is not cut.
    QCOMPARE(pic->size(), QSize(500, 500));
    QCOMPARE(pic->pixel(495, 225), qRgba(0, 0, 255, 255));
    // The last column left, map column 1999, shows marker column 4, so the marker is drawn right
    // up to the edge.
    QCOMPARE(pic->pixel(499, 240), ReferencePicture(Png(map), Png(GeneratedMarker()), 0.75, 0.3).pixel(499, 240));
    // Above and left of the map.
    auto corner = ts::drawMapPicture(map, scaled, -0.3, -0.4);
    QVERIFY(corner.has_value());
    // The window runs from (-600, -400) to (400, 100), and only the part from (0, 0) on lies on
    // the map.
    QCOMPARE(corner->size(), QSize(400, 100));
    // A window without a pixel of the map fails.
    QVERIFY(!ts::drawMapPicture(map, scaled, 1.0, 0.1).has_value());
    // Starting at row -500 with a height of 500, the window ends just above row 0. In the same way
    // x = 1.0 starts at column 2000, one past the last.
    QVERIFY(!ts::drawMapPicture(map, scaled, 0.1, -0.5).has_value());
  }

  void batchEqualsThePlainReading() {
    clearCache();
    QVERIFY(QDir().mkpath(ts::mapCacheDir()));
    const QByteArray mapPng = Png(GeneratedMap(2000, 1000)), markerPng = Png(GeneratedMarker());
    // The fixed seed gives the same positions on every run, so a failure can be repeated.
    QRandomGenerator rng(20261215);
    ts::MapBatch batch{mapPng, markerPng, ts::mapCacheDir(), {}};
    for (int i = 0; i < 20; ++i) {
      // Positions with a few decimals, some past the map's edges.
      double x = std::round((rng.generateDouble() * 1.2 - 0.2) * 1000) / 1000;
      // Gives values from -0.2 up to 1.0. A window misses the map only when a coordinate rounds up
      // to exactly 1.0, so nearly all positions can be drawn.
      double y = std::round((rng.generateDouble() * 1.2 - 0.2) * 1000) / 1000;
      batch.servers.append(At(QString("s%1").arg(i), x, y));
    }
    auto result = ts::updateMapImages(batch);
    QCOMPARE(result.written.size() + result.failed.size(), 20);
    // Guards the loop below, which skips positions that were not written and would prove nothing
    // if there were too few.
    QVERIFY(result.written.size() >= 15);
    for (const TalServer& s : batch.servers) {
      const QString name = ts::mapFileName(*s.x, *s.y);
      if (!result.written.contains(name)) continue;
      // Both sides must be in the same format, because QImage does not treat images of different
      // formats as equal.
      QImage got = QImage(ts::mapCacheDir() + "/" + name).convertToFormat(QImage::Format_ARGB32);
      QImage want = ReferencePicture(mapPng, markerPng, *s.x, *s.y);
      QCOMPARE(got.size(), want.size());
      QVERIFY2(got == want, qPrintable(name));
    }
  }

  void cacheMakesOnePicturePerPosition() {
    clearCache();
    const QByteArray mapPng = Png(GeneratedMap(400, 200)), markerPng = Png(GeneratedMarker());
    // At 7 x 5 it cannot be mistaken for a drawn picture, which from this 400 x 200 map would be
    // 200 x 100.
    const QByteArray builtIn = Png(GeneratedMap(7, 5));
    QStringList asked;
    setAssetLoader([&](const QString& name) -> base::Result<QByteArray> {
      asked << name;
      if (name == ts::kWorldMapAsset) return mapPng;
      if (name == ts::kMarkerAsset) return markerPng;
      if (name == QString(ts::kPreDrawnMapFolder) + "x0.1y0.2.png") return builtIn;
      return base::Failf("Unable to load asset: {}", name.toStdString());
    });
    // "a" and "b" share a position, so four servers must give three files.
    ts::masterServerList = {At("a", 0.4, 0.3), At("b", 0.4, 0.3), At("built-in", 0.1, 0.2), At("c", 0.25, 0.125)};
    bool done = false;
    ts::createMapsForAllServers([&] { done = true; });
    QVERIFY(waitFor([&] { return done; }));
    const QDir cache(ts::mapCacheDir());
    QCOMPARE(cache.entryList(QDir::Files, QDir::Name),
             (QStringList{"x0.1y0.2.png", "x0.25y0.125.png", "x0.4y0.3.png"}));
    // The built-in picture byte for byte, not drawn.
    QFile f(cache.filePath("x0.1y0.2.png"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), builtIn);
    QVERIFY(!LogText().contains("Created image for built-in"));
    QVERIFY(LogText().contains("Path of New Dir: " + ts::mapCacheDir()));
    QVERIFY(LogText().contains("amap is not created. recreate"));

    // A second run draws nothing again: the files keep their times.
    const QDateTime drawn = QFileInfo(cache.filePath("x0.4y0.3.png")).lastModified();
    // Gives the second run one picture to make again while the other two are already there.
    QFile::remove(cache.filePath("x0.25y0.125.png"));
    // Lets the time move on, so that a rewritten file would show a later modification time.
    QTest::qWait(20);
    asked.clear();
    done = false;
    ts::createMapsForAllServers([&] { done = true; });
    QVERIFY(waitFor([&] { return done; }));
    QCOMPARE(QFileInfo(cache.filePath("x0.4y0.3.png")).lastModified(), drawn);
    QVERIFY(cache.exists("x0.25y0.125.png"));
    // A cached picture is not even looked up among the built-in ones.
    QVERIFY(!asked.contains(QString(ts::kPreDrawnMapFolder) + "x0.4y0.3.png"));
    // Nothing half-written stays behind.
    QCOMPARE(cache.entryList(QDir::Files).size(), 3);
  }

  void failuresStillComplete() {
    clearCache();
    // No world map: logged, completes, nothing written.
    setAssetLoader([](const QString& name) -> base::Result<QByteArray> {
      return base::Failf("Unable to load asset: {}", name.toStdString());
    });
    ts::masterServerList = {At("a", 0.4, 0.3)};
    bool done = false;
    ts::createMapsForAllServers([&] { done = true; });
    // Checked without waiting: when the world map cannot be loaded, done is called before
    // createMapsForAllServers returns, so callers must be ready for that.
    QVERIFY(done);
    QVERIFY(LogText().contains("Error occurred Unable to load asset: " + QString(ts::kWorldMapAsset)));
    // A server without a position and one off the map fail alone.
    QVERIFY(QDir().mkpath(ts::mapCacheDir()));
    const QByteArray mapPng = Png(GeneratedMap(400, 200)), markerPng = Png(GeneratedMarker());
    // The first server has no position, and 2.0 puts the second one's window at column 800 of a
    // 400-pixel map. Neither may stop the third from being written.
    auto result = ts::updateMapImages({mapPng, markerPng, ts::mapCacheDir(), {TalServer{}, At("off", 2.0, 0.1), At("ok", 0.1, 0.1)}});
    QCOMPARE(result.failed.size(), 2);
    QCOMPARE(result.written, QStringList{"x0.1y0.1.png"});
    // A map that is no picture fails every server.
    QCOMPARE(ts::updateMapImages({"not a png", markerPng, ts::mapCacheDir(), {At("ok", 0.2, 0.1)}}).failed.size(), 1);
  }

  void theEventLoopRunsWhilePicturesAreDrawn() {
    clearCache();
    // Real time here: the gaps between a 10-ms timer's ticks are reported.
    base::SetClock(nullptr);
    const QByteArray mapPng = Png(GeneratedMap(2000, 1000)), markerPng = Png(GeneratedMarker());
    setAssetLoader([&](const QString& name) -> base::Result<QByteArray> {
      if (name == ts::kWorldMapAsset) return mapPng;
      if (name == ts::kMarkerAsset) return markerPng;
      return base::Failf("Unable to load asset: {}", name.toStdString());
    });
    ts::masterServerList.clear();
    // The positions run from (0, 0) to (0.49, 0.245) and are all different, so each server needs a
    // picture of its own.
    for (int i = 0; i < 50; ++i) ts::masterServerList.append(At(QString("s%1").arg(i), 0.01 * i, 0.005 * i));
    QObject owner;
    QElapsedTimer since;
    since.start();
    qint64 last = 0, longest = 0;
    int ticks = 0;
    kit::UiTimer::periodic(&owner, base::Millisecond * 10, [&] {
      ++ticks;
      longest = std::max(longest, since.elapsed() - last);
      last = since.elapsed();
    });
    bool done = false;
    ts::createMapsForAllServers([&] { done = true; });
    // Ticks counted up to here came before or during the call; only later ones show that the loop
    // ran while the pictures were being drawn.
    const int ticksAtStart = ticks;
    QVERIFY(waitFor([&] { return done; }, 60000));
    // The timings are only reported, since they depend on the machine; the checks below rest on
    // counts.
    qInfo("50 pictures in %lld ms; the 10-ms timer ticked %d times, longest gap %lld ms", since.elapsed(),
          ticks - ticksAtStart, longest);
    QCOMPARE(QDir(ts::mapCacheDir()).entryList(QDir::Files).size(), 50);
    // The drawing ran beside the event loop, not on it.
    QVERIFY(ticks > ticksAtStart);
    // init does not install the manual clock again, so it is put back here for whatever runs next.
    base::SetClock(clock_);
  }
};

// Supplies main() with the application object that the event loop needs. The moc include after it
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TalServersTest)
#include "tal_servers_test.moc"
