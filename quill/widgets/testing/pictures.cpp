/*
 * Shows a page in a fixed-size window, saves its picture with a sidecar and an index line, and
 * reads both back for checks. take() settles the event loop first, then grabs the image and writes
 * the sidecar from the same window, so the two describe one state. Sidecar geometry is in logical
 * units while images hold device pixels; pixelNear() bridges them through the image's device pixel
 * ratio. Picture tests may run side by side, so the index is rewritten under a lock.
 */
#include "quill/widgets/testing/pictures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QSaveFile>
#include <algorithm>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "quill/widgets/sidecar.h"

namespace kit::testing {

PictureBook::PictureBook(const QString& page) : page_(page) {
  window_ = new QWidget;
  window_->setObjectName("PictureWindow");
  window_->setWindowTitle("Corvanta");
  window_->setFixedSize(kViewWidth, kViewHeight);
  window_->setAutoFillBackground(true);
  QPalette pal = window_->palette();
  pal.setColor(QPalette::Window, Qt::white);
  window_->setPalette(pal);
  auto* v = new QVBoxLayout(window_);
  // With no margins the content starts at (0,0), so its positions in the page equal those in the
  // window.
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
}

PictureBook::~PictureBook() { delete window_; }

void PictureBook::show(QWidget* content) {
  // The window becomes the content's parent and deletes it together with itself.
  content->setParent(window_);
  window_->layout()->addWidget(content);
  content->show();
  window_->move(0, 0);
  window_->show();
  (void)QTest::qWaitForWindowExposed(window_);
}

QString PictureBook::folder() {
  QString dir = qEnvironmentVariable("CORVANTA_SCREENSHOTS");
  if (dir.isEmpty()) dir = QDir::currentPath() + "/screenshots";
  QDir().mkpath(dir);
  return dir;
}

qreal PictureBook::scale() {
  bool ok = false;
  qreal s = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
  // An unset, unreadable, zero or negative factor counts as 1.
  return ok && s > 0 ? s : 1.0;
}

QString PictureBook::take(const QString& state, const QString& whatToSee) {
  const bool scaled = scale() != 1.0;
  // Tested before taken_ is raised, so a scaled run lets exactly the first call through.
  if (scaled && taken_ > 0) return {};
  ++taken_;
  if (!window_->isVisible()) {
    window_->show();
    (void)QTest::qWaitForWindowExposed(window_);
  }
  // Let layouts, queued work and paints settle before the picture.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // Paints at once instead of waiting for a scheduled update; the pass after it handles what that
  // paint queued.
  window_->repaint();
  QCoreApplication::processEvents();

  QString name = state.isEmpty() ? page_ : page_ + "-" + state;
  if (scaled) name += QString("@%1x").arg(scale());
  const QString base = folder() + "/" + name;
  QImage img = grabWindow(window_);
  {
    // Written aside and moved into place: a contact sheet made at the same
    // time (another copy of the test, say) never reads half a picture.
    QSaveFile png(base + ".png");
    if (png.open(QIODevice::WriteOnly) && img.save(&png, "PNG")) png.commit();
  }
  writeSidecar(window_, base + ".json");
  {
    // One line per picture: a new run replaces its own line. Picture tests
    // run in parallel, so the index changes under a lock.
    QLockFile lock(folder() + "/INDEX.txt.lock");
    // Waits until the lock is free and holds it to the end of this block, covering both the read
    // and the rewrite; otherwise two tests could read the same index and one would lose its line.
    lock.lock();
    QFile index(folder() + "/INDEX.txt");
    QStringList lines;
    if (index.open(QIODevice::ReadOnly | QIODevice::Text)) {
      lines = QString::fromUtf8(index.readAll()).split('\n', Qt::SkipEmptyParts);
      index.close();
    }
    // The ".png: " ending keeps names apart that share a beginning: the key for "releases" doesn't
    // match the line of "releases-empty".
    const QString key = name + ".png: ";
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(key); }),
                lines.end());
    lines.append(key + whatToSee);
    QSaveFile out(folder() + "/INDEX.txt");
    if (out.open(QIODevice::WriteOnly | QIODevice::Text)) {
      out.write((lines.join('\n') + '\n').toUtf8());
      out.commit();
    }
  }
  // Gets the page's name once per picture taken, so a page with three states appears three times.
  QFile pages(qEnvironmentVariable("CORVANTA_PICTURE_PAGES", folder() + "/.pages"));
  if (pages.open(QIODevice::Append | QIODevice::Text)) pages.write((page_ + "\n").toUtf8());
  return base + ".png";
}

QImage grabWindow(QWidget* window) {
  QImage img;
  // Under X11 the pixels come from the screen, so the window must be exposed and uncovered;
  // elsewhere the widget renders itself into a pixmap.
  if (QGuiApplication::platformName() == "xcb") {
    QScreen* screen = window->screen();
    img = screen->grabWindow(window->winId()).toImage();
  } else {
    img = window->grab().toImage();
  }
  // A grab can arrive with its ratio left at 1 on a scaled display. It is tagged with the window's
  // ratio, because pixelNear() would otherwise look up logical points without scaling them.
  if (img.devicePixelRatio() == 1.0 && window->devicePixelRatioF() != 1.0) {
    img.setDevicePixelRatio(window->devicePixelRatioF());
  }
  return img.convertToFormat(QImage::Format_ARGB32);
}

// Prefers a shown element over a hidden one that comes earlier, and falls back to the first hidden
// one. The pointer goes into `elements`, so it lasts only as long as that vector stays unchanged;
// null means the name is absent.
const SidecarElement* Sidecar::find(const QString& objectName) const {
  const SidecarElement* hidden = nullptr;
  for (const auto& e : elements) {
    if (e.objectName != objectName) continue;
    if (e.shown) return &e;
    if (!hidden) hidden = &e;
  }
  return hidden;
}

std::optional<Sidecar> readSidecar(const QString& path) {
  QString json = path;
  // Accepts the path take() returns: "a.png" is read as "a.json".
  if (json.endsWith(".png")) json = json.left(json.size() - 4) + ".json";
  QFile f(json);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
  // Text that doesn't parse gives a null document, which ends here too.
  if (!doc.isObject()) return std::nullopt;
  Sidecar s;
  QJsonObject o = doc.object();
  s.size = QSize(o["width"].toInt(), o["height"].toInt());
  for (const auto& v : o["elements"].toArray()) {
    QJsonObject e = v.toObject();
    s.elements.push_back({e["objectName"].toString(), e["class"].toString(), e["text"].toString(),
                          QRect(e["x"].toInt(), e["y"].toInt(), e["width"].toInt(), e["height"].toInt()),
                          e["shown"].toBool()});
  }
  return s;
}

// At a ratio of 1.5 the logical point (10,21) reads device pixel (15,32), as 31.5 rounds up. Alpha
// isn't compared. `why` is filled on success as well, with the logical point, except outside the
// picture, where it names the device pixel.
bool pixelNear(const QImage& image, QPoint logical, QColor want, int tolerance, QString* why) {
  qreal r = image.devicePixelRatio();
  QPoint p(qRound(logical.x() * r), qRound(logical.y() * r));
  if (!image.valid(p)) {
    if (why) *why = QString("(%1,%2) lies outside the picture").arg(p.x()).arg(p.y());
    return false;
  }
  QColor got = image.pixelColor(p);
  bool ok = std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
            std::abs(got.blue() - want.blue()) <= tolerance;
  if (why) {
    *why = QString("pixel (%1,%2) is (%3,%4,%5), want (%6,%7,%8) within %9")
               .arg(logical.x()).arg(logical.y())
               .arg(got.red()).arg(got.green()).arg(got.blue())
               .arg(want.red()).arg(want.green()).arg(want.blue())
               .arg(tolerance);
  }
  return ok;
}

}  // namespace kit::testing
