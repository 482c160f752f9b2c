/*
 * Keeps two server lists in memory and prepares the map pictures that go with them. The master
 * list is refilled from stored text, while itemList is filled from the configuration's JSON, or
 * from a bundled asset when that JSON cannot be read. initServerList runs the sequence: test
 * switch, itemList, pictures, then the caller's callback. The pictures are made for the master
 * list, so initMasterServerList has to run before it for new servers to get theirs. Pictures that
 * are neither cached nor bundled are drawn on a worker thread from a copied batch.
 */
#include "ui/services/tal_servers.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QSaveFile>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <cstdio>

#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"

namespace ui::tal_servers {

namespace {

QString ErrText(const base::Error& e) { return QString::fromStdString(e.Text()); }

// Writes the bytes to a temporary file beside `path` and renames it into
// place, so a reader never sees half a picture.
base::Status WriteWhole(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);
  // Nothing appears at `path` until commit() succeeds. On an early return QSaveFile discards its
  // temporary file, and a picture already at `path` stays as it was.
  if (!f.open(QIODevice::WriteOnly)) return base::Failf("{}: {}", path.toStdString(), f.errorString().toStdString());
  if (f.write(bytes) != bytes.size()) return base::Failf("{}: {}", path.toStdString(), f.errorString().toStdString());
  if (!f.commit()) return base::Failf("{}: {}", path.toStdString(), f.errorString().toStdString());
  return {};
}

base::Result<QImage> Decode(const QByteArray& bytes, const char* what) {
  QImage img;
  if (!img.loadFromData(bytes, "PNG")) return base::Failf("the {} is no PNG picture", what);
  // The pixel loops below read scan lines as QRgb, so whatever depth or palette the PNG has must
  // become 32 bits a pixel here.
  return img.convertToFormat(QImage::Format_ARGB32);
}

// Mixes one channel: `m` from the marker, `b` from the map, `a` the marker's opacity from 0 to 1.
// Blend(200, 100, 0.25) is 50 + 75 = 125; the sum is rounded, not cut off.
inline int Blend(int m, int b, double a) { return static_cast<int>(std::lround(m * a + b * (1.0 - a))); }

}  // namespace

void fetchServerMasterList(BodyCallback done) {
  TalLog::trace("tal_servers.fetchServerMasterList");
  getWithHttpsUrl(TalAuth::getServerListURI(), std::move(done));
}

void storeServerMasterList(const std::optional<QString>& text) {
  // A fetch that brought no text leaves the stored list alone, so the last good one remains for
  // initMasterServerList.
  if (text) TPrefs::getInstance().setString(kMasterListKey, *text);
}

void initMasterServerList() {
  auto stored = TPrefs::getInstance().getString(kMasterListKey);
  // The outer test covers a failed read, the inner one a key without a value. Both return before
  // the clear, so the list in memory survives.
  if (!stored || !*stored) return;
  // The list is replaced, not added to: the configuration refills it at every poll.
  masterServerList.clear();
  auto read = uiwire::ReadServerListText((**stored).toStdString());
  for (const auto& e : read.entries) masterServerList.append(TalServer::fromEntry(e));
}

QList<TalServer>& getMasterServerList() { return masterServerList; }

// Replaces itemList with the entries that are up. The error is checked after the appending, so a
// failure can leave a partly filled list; initServerList then calls the fall-back, which comes
// through here again and clears it.
base::Status processJson(const base::Json& servers) {
  TalLog::trace("processJson");
  itemList.clear();
  auto read = uiwire::ReadServerList(servers);
  for (const auto& e : read.entries) {
    if (uiwire::IsUp(e)) itemList.append(TalServer::fromEntry(e));
  }
  if (read.error) return base::Fail(read.error);
  return {};
}

base::Status populateSmartLocationServer() {
  TalLog::trace("tal_servers.populateSmartLocationServer");
  auto text = getFileData(kSmartLocationAsset);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJson(text->toStdString());
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object() || !doc->contains("servers")) return base::Failf("{}: no \"servers\"", kSmartLocationAsset);
  base::Json servers = (*doc)["servers"];
  // The automatic choice names the deployment's smart-location host.
  if (servers.is_array()) {
    for (auto& s : servers) {
      // An entry without "ic" yields a null value, which does not equal "default", so it keeps its
      // own address. The loop takes references because the change must land in `servers`, which is
      // passed on below.
      if (s.is_object() && s.value("ic", base::Json()) == "default") s["addr"] = settings().smartLocationHost.toStdString();
    }
  }
  return processJson(servers);
}

void initialiseShowTestServersValue() {
  TalLog::trace("initialiseShowTestServersValue");
  auto v = TPrefs::getInstance().getBool(kShowTestServersKey);
  shouldShowTestServers = v && *v && **v;
}

QList<TalServer> getServersList() {
  if (shouldShowTestServers) return itemList;
  QList<TalServer> out;
  for (const auto& s : itemList) {
    // With the switch off, a server has to state test = 0 to be listed; one with no test value is
    // held back just like one with test = 1.
    if (s.test && *s.test == 0) out.append(s);
  }
  return out;
}

void initServerList(const base::Json& servers, std::function<void(const QList<TalServer>&)> done) {
  TalLog::trace("tal_servers.initServerList");
  initialiseShowTestServersValue();
  if (auto st = processJson(servers); !st) {
    TalLog::error("initServerList error = " + ErrText(st.error()));
    // Entries added before the failing one go with the list the fall-back empties.
    if (auto fill = populateSmartLocationServer(); !fill)
      TalLog::error("populateSmartLocationServer error = " + ErrText(fill.error()));
  }
  // `done` receives itemList as it stands when the pictures are finished, not as it was filled
  // above. It may run before this function returns, when nothing needs drawing, or later from the
  // event loop.
  createMapsForAllServers([done] {
    if (done) done(itemList);
  });
}

QString mapCacheDir() { return getAppDocsDir() + "/" + "cache/map/" + "v2"; }

QString mapFileName(double x, double y) { return QString::fromStdString(uiwire::MapFileName(x, y)); }

void createMapsForAllServers(std::function<void()> done) {
  TalLog::trace("createMapsForAllServers");
  // Missing pictures do not hold up the server list: a failure is logged and `done` still runs.
  auto fail = [&](const QString& e) {
    TalLog::trace("Error occurred " + e);
    if (done) done();
  };
  auto worldMap = loadAsset(kWorldMapAsset);
  if (!worldMap) return fail(ErrText(worldMap.error()));
  auto marker = loadAsset(kMarkerAsset);
  if (!marker) return fail(ErrText(marker.error()));
  const QString folder = mapCacheDir();
  // The folder is there before the first copy.
  if (!QDir().mkpath(folder)) return fail("cannot create " + folder);
  TalLog::trace("Path of New Dir: " + folder);

  MapBatch batch{*worldMap, *marker, folder, {}};
  QSet<QString> listed;
  for (const TalServer& s : masterServerList) {
    std::optional<QString> name;
    if (s.x && s.y) name = mapFileName(*s.x, *s.y);
    if (name) {
      const QString path = folder + "/" + *name;
      // The cheapest source wins: a cached file, then a bundled picture copied into the cache,
      // then drawing. If the copy cannot be written, the server falls through to be drawn.
      if (QFile::exists(path)) continue;
      auto builtIn = loadAsset(kPreDrawnMapFolder + *name);
      if (builtIn && WriteWhole(path, *builtIn)) continue;
    }
    TalLog::trace(s.name.value_or("null") + "map is not created. recreate");
    // One picture a position, even for servers that share it.
    if (name && listed.contains(*name)) continue;
    if (name) listed.insert(*name);
    // Servers without a position also land here; updateMapImages records them as failed.
    batch.servers.append(s);
  }
  if (batch.servers.isEmpty()) {
    if (done) done();
    return;
  }
  auto* watcher = new QFutureWatcher<MapBatchResult>();
  QObject::connect(watcher, &QFutureWatcher<MapBatchResult>::finished, watcher, [watcher, done] {
    watcher->deleteLater();
    if (done) done();
  });
  // The worker gets its own copy of the batch, so it does not touch masterServerList, which may be
  // refilled meanwhile. The watcher is connected before setFuture so that a quick finish is not
  // missed, and it delivers `done` on the thread that created it.
  watcher->setFuture(QtConcurrent::run([batch] { return updateMapImages(batch); }));
}

QImage scaleMarker(const QImage& marker) {
  QImage src = marker.convertToFormat(QImage::Format_ARGB32);
  QImage out(uiwire::kMarkerWidth, uiwire::kMarkerHeight, QImage::Format_ARGB32);
  const int sw = src.width(), sh = src.height();
  for (int ty = 0; ty < uiwire::kMarkerHeight; ++ty) {
    // Nearest-neighbour scaling by integer division: if the source is twice as high as the target,
    // target row 3 reads source row 6. The last target row still maps below `sh`, so the index
    // stays inside the picture.
    const QRgb* line = reinterpret_cast<const QRgb*>(src.constScanLine(ty * sh / uiwire::kMarkerHeight));
    QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(ty));
    for (int tx = 0; tx < uiwire::kMarkerWidth; ++tx) dst[tx] = line[tx * sw / uiwire::kMarkerWidth];
  }
  return out;
}

base::Result<QImage> drawMapPicture(const QImage& map, const QImage& scaledMarker, double x, double y) {
  const int64_t W = map.width(), H = map.height();
  const uiwire::MapWindow w = uiwire::MapWindowFor(W, H, x, y);
  const uiwire::Rect cut = uiwire::ClipToMap(W, H, {w.px, w.py, w.cw, w.ch});
  // This must come before the copy: QImage::copy treats a 0 by 0 rectangle as a request for the
  // whole image.
  if (cut.empty()) return base::Failf("the picture's window ({}, {}, {}, {}) lies off the map", w.px, w.py, w.cw, w.ch);
  // Only the window is copied: marker pixels outside it are cut away anyway.
  QImage out = map.copy(static_cast<int>(cut.left), static_cast<int>(cut.top), static_cast<int>(cut.width),
                        static_cast<int>(cut.height));
  for (int ty = 0; ty < scaledMarker.height(); ++ty) {
    // Converts a marker row from map coordinates to the cut picture. With markerTop() 300 and
    // cut.top 310, row 5 gives Y = -5 and is skipped, while row 12 gives Y = 2 and is drawn.
    // Columns work the same way.
    const int64_t Y = w.markerTop() + ty - cut.top;
    if (Y < 0 || Y >= cut.height) continue;
    const QRgb* m = reinterpret_cast<const QRgb*>(scaledMarker.constScanLine(ty));
    QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(static_cast<int>(Y)));
    for (int tx = 0; tx < scaledMarker.width(); ++tx) {
      const int64_t X = w.markerLeft() + tx - cut.left;
      if (X < 0 || X >= cut.width) continue;
      const QRgb mp = m[tx], bp = dst[X];
      const double a = qAlpha(mp) / 255.0;
      // Alpha is mixed by the same formula as the colours: a marker alpha of 128 over an opaque
      // 255 gives 191. A marker alpha of 0 leaves the map pixel as it is, and 255 replaces it.
      dst[X] = qRgba(Blend(qRed(mp), qRed(bp), a), Blend(qGreen(mp), qGreen(bp), a), Blend(qBlue(mp), qBlue(bp), a),
                     Blend(qAlpha(mp), qAlpha(bp), a));
    }
  }
  return out;
}

// Runs on a worker thread and works from the batch alone. A server that fails is noted in `failed`
// and the loop goes on, so one bad position does not cost the others their pictures.
MapBatchResult updateMapImages(const MapBatch& batch) {
  TalLog::trace("updateMapImages");
  MapBatchResult result;
  auto consoleErr = [&](const TalServer& s, const QString& e) {
    std::fprintf(stderr, "ERR while creating map images %s\n", e.toLocal8Bit().constData());
    result.failed.append(s.name.value_or("null") + ": " + e);
  };
  auto map = Decode(batch.worldMap, "world map");
  auto marker = Decode(batch.marker, "marker");
  // Every picture needs both images, so if either does not decode, all servers in the batch are
  // reported as failed; the map's error is preferred when both are bad.
  if (!map || !marker) {
    for (const TalServer& s : batch.servers) consoleErr(s, ErrText(!map ? map.error() : marker.error()));
    return result;
  }
  const QImage scaled = scaleMarker(*marker);
  for (const TalServer& s : batch.servers) {
    TalLog::trace("Server name " + s.name.value_or("null"));
    TalLog::trace("Server x " + (s.x ? QString::fromStdString(uiwire::MapNumber(*s.x)) : QString("null")));
    TalLog::trace("Server y " + (s.y ? QString::fromStdString(uiwire::MapNumber(*s.y)) : QString("null")));
    if (!s.x || !s.y) {
      consoleErr(s, "the server has no map position");
      continue;
    }
    auto picture = drawMapPicture(*map, scaled, *s.x, *s.y);
    if (!picture) {
      consoleErr(s, ErrText(picture.error()));
      continue;
    }
    // The PNG is encoded in memory first, so an encoding failure never touches the cache folder.
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    if (!picture->save(&buf, "PNG")) {
      consoleErr(s, "the picture does not encode as PNG");
      continue;
    }
    // The name must come from the same function that createMapsForAllServers uses for its lookup,
    // or the next run would not find the file and would draw it again.
    const QString name = mapFileName(*s.x, *s.y);
    if (auto st = WriteWhole(batch.folder + "/" + name, png); !st) {
      consoleErr(s, ErrText(st.error()));
      continue;
    }
    result.written.append(name);
    TalLog::trace("Created image for " + s.name.value_or("null"));
  }
  return result;
}

}  // namespace ui::tal_servers
