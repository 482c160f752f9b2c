// Map pictures for a person to look at: three servers' pictures drawn from
// the built-in world map and marker by the server list, saved beside the
// screens' pictures as screenshots/map-<place>.png with a line each in
// INDEX.txt.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLockFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include "quill/widgets/testing/pictures.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/utils/utils.h"

namespace ts = ui::tal_servers;
using kit::testing::PictureBook;

namespace {

// Replaces the picture's line in INDEX.txt (under the pictures' lock).
void IndexLine(const QString& name, const QString& whatToSee) {
  QLockFile lock(PictureBook::folder() + "/INDEX.txt.lock");
  lock.lock();
  QFile index(PictureBook::folder() + "/INDEX.txt");
  QStringList lines;
  if (index.open(QIODevice::ReadOnly | QIODevice::Text)) {
    lines = QString::fromUtf8(index.readAll()).split('\n', Qt::SkipEmptyParts);
    index.close();
  }
  const QString key = name + ": ";
  lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(key); }),
              lines.end());
  lines.append(key + whatToSee);
  QSaveFile out(PictureBook::folder() + "/INDEX.txt");
  if (out.open(QIODevice::WriteOnly | QIODevice::Text)) {
    out.write((lines.join('\n') + '\n').toUtf8());
    out.commit();
  }
}

ui::TalServer At(const char* name, double x, double y) {
  ui::TalServer s;
  s.name = name;
  s.x = x;
  s.y = y;
  return s;
}

}  // namespace

class MapPictures : public QObject {
  Q_OBJECT

 private slots:
  void pictures() {
    // The pictures are the cache's files themselves: one run is enough.
    if (PictureBook::scale() != 1.0) QSKIP("the map pictures do not depend on the screen's scale");
    QTemporaryDir dir;
    qputenv("CORVANTA_UI_DATA", (dir.path() + "/ui").toUtf8());
    QVERIFY(ui::makeAppDocsDir().has_value());
    ui::setAssetsDir(UI_ASSETS_DIR);
    QDir().mkpath(PictureBook::folder());

    struct Place {
      const char* name;
      double x, y;
      const char* see;
    };
    const Place places[] = {
        {"frankfurt", 0.262, 0.111,
         "800 x 400 window of the light blue-grey world map: Europe in the middle, Africa below, Asia to the right; "
         "a navy pole with a teal pennant planted in central Europe at the picture's centre, a soft shadow round its "
         "foot"},
        {"tokyo", 0.444, 0.151,
         "the map window centred on Japan: the marker's foot on Japan at the centre, Asia and Africa to the left, the "
         "Pacific and North America to the right, Australia below"},
        {"sao-paulo", 0.185, 0.315,
         "the map window centred on south-east Brazil: the marker at the centre on South America's east coast, Africa "
         "to the right, the Antarctic band along the bottom"},
    };
    ts::masterServerList.clear();
    for (const Place& p : places) ts::masterServerList.append(At(p.name, p.x, p.y));
    bool done = false;
    ts::createMapsForAllServers([&] { done = true; });
    QVERIFY(QTest::qWaitFor([&] { return done; }, 60000));

    for (const Place& p : places) {
      const QString file = ts::mapCacheDir() + "/" + ts::mapFileName(p.x, p.y);
      QImage img(file);
      QCOMPARE(img.size(), QSize(800, 400));
      // The pole (navy) at the marker's column 5, a little above the place.
      QString why;
      QVERIFY2(kit::testing::pixelNear(img, QPoint(400, 190), QColor("#2F3946"), 40, &why), qPrintable(why));
      const QString name = QString("map-%1.png").arg(p.name);
      QFile::remove(PictureBook::folder() + "/" + name);
      QVERIFY(QFile::copy(file, PictureBook::folder() + "/" + name));
      IndexLine(name, p.see);
    }
  }
};

QTEST_MAIN(MapPictures)
#include "tal_servers_pictures.moc"
