/*
 * Shows a server's place on a zoomable map picture and swaps pictures behind a fade. A change of
 * the observed server raises a selection counter, fades the view out, obtains the new picture and
 * fades back in; a callback that carries an older count drops out. Pictures come from the world
 * map asset, from a prepared file, or from a marker blended onto a cut of the world map. Reading a
 * prepared file and blending normally run on a worker thread, while widgets, timers and the
 * counter are touched on the UI thread.
 */
#include "ui/server/map_task.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGraphicsOpacityEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QPixmapCache>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <cmath>

#include "quill/widgets/ui_timer.h"
#include "ui/config/settings.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/utils/assets.h"
#include "ui/wire/server_wire.h"

namespace ui {

namespace {

std::atomic<bool> renderOnUiThread{false};

QString Num(const std::optional<double>& v) {
  return v ? QString::fromStdString(uiwire::MapNumber(*v)) : QString("null");
}

// The fixed ARGB32 format matters to renderServerMap, which reads and writes scan lines as plain
// QRgb values.
base::Result<QImage> Decode(const QByteArray& bytes, const char* what) {
  QImage img;
  if (!img.loadFromData(bytes)) return base::Failf("the {} does not decode", what);
  return img.convertToFormat(QImage::Format_ARGB32);
}

// The view: zoomable between the covering zoom and 8 times it, panned by
// dragging within the picture.
class MapView : public QGraphicsView {
 public:
  MapView(QGraphicsScene* scene, QWidget* parent) : QGraphicsView(scene, parent) {
    setObjectName("MapView");
    setFrameShape(QFrame::NoFrame);
    setBackgroundBrush(Qt::transparent);
    setStyleSheet("background:transparent;");
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setDragMode(QGraphicsView::ScrollHandDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setRenderHint(QPainter::SmoothPixmapTransform);
  }
  // Limits for the wheel, rewritten by applyZoom on each new picture or resize.
  double minZoom = 1, maxZoom = 8;

 protected:
  void wheelEvent(QWheelEvent* e) override {
    const double now = transform().m11();
    // Exponential, so equal turns give equal ratios: the usual notch of 120 multiplies the zoom by
    // about 1.2, and -120 divides it by the same.
    double want = now * std::pow(1.0015, e->angleDelta().y());
    want = std::clamp(want, minZoom, maxZoom);
    // scale() multiplies the current transform, hence the ratio; at a limit it is 1 and nothing
    // moves.
    scale(want / now, want / now);
    e->accept();
  }
};

}  // namespace

// Works only on its arguments, which lets render() run it on a worker thread. x and y choose the
// window through MapWindowFor; the marker is then blended over the cut pixel by pixel.
base::Result<QImage> renderServerMap(const QImage& map, const QImage& scaledMarker, double x, double y) {
  const int64_t W = map.width(), H = map.height();
  const uiwire::MapWindow w = uiwire::MapWindowFor(W, H, x, y);
  const uiwire::Rect cut = uiwire::ViewWindow(W, H, w);
  if (cut.empty()) return base::Failf("the map is empty");
  QImage out = map.copy(static_cast<int>(cut.left), static_cast<int>(cut.top), static_cast<int>(cut.width),
                        static_cast<int>(cut.height))
                   .convertToFormat(QImage::Format_ARGB32);
  // The marker's pixels that fall inside the window (those outside would be
  // cut with it; a marker wholly off the map draws nothing).
  for (int ty = 0; ty < scaledMarker.height(); ++ty) {
    // From map to cut coordinates: with the marker's top at 95 and the cut's top at 100, rows 0 to
    // 4 are skipped and row 5 lands on row 0.
    const int64_t Y = w.markerTop() + ty - cut.top;
    if (Y < 0 || Y >= cut.height) continue;
    const QRgb* m = reinterpret_cast<const QRgb*>(scaledMarker.constScanLine(ty));
    QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(static_cast<int>(Y)));
    for (int tx = 0; tx < scaledMarker.width(); ++tx) {
      const int64_t X = w.markerLeft() + tx - cut.left;
      if (X < 0 || X >= cut.width) continue;
      const QRgb s = m[tx], d = dst[X];
      const int a = qAlpha(s);
      // Source-over blending with 127 added for rounding. Alpha 0 keeps the map's value and 255
      // takes the marker's; alpha 128 with 255 over 100 gives 45467 / 255 = 178.
      auto over = [a](int sc, int dc) { return (sc * a + dc * (255 - a) + 127) / 255; };
      dst[X] = qRgba(over(qRed(s), qRed(d)), over(qGreen(s), qGreen(d)), over(qBlue(s), qBlue(d)),
                     a + (qAlpha(d) * (255 - a) + 127) / 255);
    }
  }
  return out;
}

void MapTaskNewUI::setRenderOnUiThread(bool on) { renderOnUiThread = on; }

MapTaskNewUI::MapTaskNewUI(kit::Observable<TalServer>* shownServer, bool isSmartLocation, QWidget* parent)
    : QWidget(parent), shownServer_(shownServer), isSmartLocation_(isSmartLocation) {
  setObjectName("MapTaskNewUI");
  scene_ = new QGraphicsScene(this);
  item_ = scene_->addPixmap(QPixmap());
  item_->setTransformationMode(Qt::SmoothTransformation);
  view_ = new MapView(scene_, this);
  opacityEffect_ = new QGraphicsOpacityEffect(view_);
  opacityEffect_->setOpacity(kMinOpacity);
  view_->setGraphicsEffect(opacityEffect_);

  // On creation: the fade-in, the listener, a fresh image cache, the picture.
  fadeIn();
  if (shownServer_) {
    listenId_ = shownServer_->listen([this](const TalServer& s) { onShownServerChanged(s); });
  }
  // This empties the pixmap cache of the whole application, not just this widget's entries.
  QPixmapCache::clear();
  // Until the first view: the world map scaled to fit.
  if (auto map = worldMap()) {
    // shown_ stays null here, which makes applyZoom fit the map instead of covering the widget.
    item_->setPixmap(QPixmap::fromImage(*map));
    scene_->setSceneRect(item_->boundingRect());
  }
  // The first picture skips the fade-out, and its result is ignored because the fade-in is already
  // running.
  if (shownServer_) getMapImage(shownServer_->value(), [](bool) {});
}

MapTaskNewUI::~MapTaskNewUI() {
  *alive_ = false;
  // The listener captures this, so it must be gone before the widget is.
  if (shownServer_ && listenId_ >= 0) shownServer_->unlisten(listenId_);
}

// Position of the fade, 0 for out and 1 for in, computed from the clock and not from counted
// frames, so late frames don't stretch it. Starting at 0.25 going in, half of kFadeMs later it is
// 0.75.
double MapTaskNewUI::fadeValue() const {
  if (fadeDir_ == 0) return fadeFrom_;
  const double t = std::chrono::duration<double, std::milli>(base::GetClock().Now() - fadeStart_).count() / kFadeMs;
  return std::clamp(fadeFrom_ + fadeDir_ * t, 0.0, 1.0);
}

// A linear fade.
double MapTaskNewUI::opacity() const { return kMinOpacity + (1.0 - kMinOpacity) * fadeValue(); }

void MapTaskNewUI::startFade(int direction, std::function<void()> atEnd) {
  // Must be read before the fields below change, since fadeValue() depends on them.
  const double from = fadeValue();
  if (fadeEnd_) fadeEnd_->cancel();
  fadeFrom_ = from;
  fadeDir_ = direction;
  fadeStart_ = base::GetClock().Now();
  const double left = direction > 0 ? 1.0 - from : from;
  // A frame every 16 ms on the process clock while the fade runs.
  if (!frames_ || !frames_->isActive())
    frames_ = kit::UiTimer::periodic(this, base::Millisecond * 16, [this] { opacityEffect_->setOpacity(opacity()); });
  fadeEnd_ = kit::UiTimer::once(this, base::Millisecond * static_cast<int64_t>(std::lround(left * kFadeMs)),
                                [this, direction, atEnd = std::move(atEnd)] {
                                  // Pins the exact end value, whatever the clock says when the
                                  // timer fires.
                                  fadeFrom_ = direction > 0 ? 1.0 : 0.0;
                                  fadeDir_ = 0;
                                  if (frames_) {
                                    frames_->cancel();
                                    frames_->deleteLater();
                                    frames_ = nullptr;
                                  }
                                  opacityEffect_->setOpacity(opacity());
                                  update();
                                  // Comes last because it may start the next fade at once, as when
                                  // the world map is shown without a worker; the state above must
                                  // be settled by then.
                                  if (atEnd) atEnd();
                                });
  opacityEffect_->setOpacity(opacity());
}

void MapTaskNewUI::fadeIn() {
  startFade(+1, nullptr);
}

void MapTaskNewUI::fadeOut(std::function<void()> then) {
  if (fadeDir_ == 0 && fadeFrom_ == 0.0) {
    // Faded out already (a load is running): go on at once.
    then();
    return;
  }
  startFade(-1, std::move(then));
}

// If selection 2 arrives while 1 fades out, the new fade cancels 1's continuation. If 1 is already
// loading, its callbacks find 1 != 2 and stop, leaving the fade-in to 2.
void MapTaskNewUI::onShownServerChanged(const TalServer& server) {
  ++*selection_;
  const int mine = *selection_;
  fadeOut([this, server, mine] {
    if (mine != *selection_) return;  // a newer selection runs its own sequence
    getMapImage(server, [this, mine](bool shown) {
      if (mine != *selection_) return;
      // A failed load fades back in with the view it had.
      (void)shown;
      fadeIn();
    });
  });
}

// Decoded on first use and kept. A failure is not remembered, so the next call tries again.
base::Result<QImage> MapTaskNewUI::worldMap() {
  if (worldMap_.isNull()) {
    auto bytes = loadAsset(tal_servers::kWorldMapAsset);
    if (!bytes) return base::Fail(bytes.error());
    auto img = Decode(*bytes, "world map");
    if (!img) return img;
    worldMap_ = *img;
  }
  return worldMap_;
}

base::Result<QImage> MapTaskNewUI::marker() {
  if (marker_.isNull()) {
    auto bytes = loadAsset(tal_servers::kMarkerAsset);
    if (!bytes) return base::Fail(bytes.error());
    auto img = Decode(*bytes, "marker");
    if (!img) return img;
    // Kept already scaled, as renderServerMap expects it.
    marker_ = tal_servers::scaleMarker(*img);
  }
  return marker_;
}

// Runs work on a worker thread and hands its result to use on the UI thread. work must own what it
// captures, because it may outlast the widget. use is not called if the selection changed
// meanwhile or the widget is gone.
void MapTaskNewUI::render(std::function<base::Result<QImage>()> work,
                          std::function<void(base::Result<QImage>)> use) {
  const int mine = *selection_;
  if (renderOnUiThread) {
    use(work());
    return;
  }
  auto* watcher = new QFutureWatcher<base::Result<QImage>>(this);
  std::shared_ptr<int> sel = selection_;
  // Connected before setFuture, so that even work that ends at once is reported.
  QObject::connect(watcher, &QFutureWatcherBase::finished, this, [watcher, use, mine, sel] {
    auto result = watcher->result();
    watcher->deleteLater();
    if (mine != *sel) return;  // replaced by a newer selection
    use(std::move(result));
  });
  watcher->setFuture(QtConcurrent::run(std::move(work)));
}

// Tries three sources in order. done gets true once a picture is shown and false on failure,
// possibly before this returns; it isn't called when a newer selection replaces a worker's load.
void MapTaskNewUI::getMapImage(const TalServer& server, std::function<void(bool)> done) {
  // 1. The automatic choice: the whole map.
  if (server.addr && *server.addr == settings().smartLocationHost) {
    auto map = worldMap();
    if (!map) {
      TalLog::error("Map: " + QString::fromStdString(map.error().Text()));
      done(false);
      return;
    }
    showPicture(*map, kSmartLocationFactor);
    done(true);
    return;
  }
  // 2. The prepared picture of the place.
  const QString file = tal_servers::mapCacheDir() + "/x" + Num(server.x) + "y" + Num(server.y) + ".png";
  // Both coordinates are required, so a name containing "null" is never opened.
  if (server.x && server.y && QFileInfo::exists(file)) {
    render([file]() -> base::Result<QImage> {
             QFile f(file);
             if (!f.open(QIODevice::ReadOnly)) return base::Failf("cannot read {}", file.toStdString());
             return Decode(f.readAll(), "map picture");
           },
           [this, done](base::Result<QImage> img) {
             if (!img) {
               TalLog::error("Map: " + QString::fromStdString(img.error().Text()));
               done(false);
               return;
             }
             showPicture(*img, kServerFactor);
             done(true);
           });
    return;
  }
  // 3. Drawn on the spot.
  addMarker(server.x, server.y, std::move(done));
}

void MapTaskNewUI::addMarker(std::optional<double> x, std::optional<double> y, std::function<void(bool)> done) {
  // 1.
  if (!x || !y) {
    TalLog::error("Either xValue or yValue or both are null. Can't create map for server location x = " + Num(x) +
                  ", y = " + Num(y));
    done(false);
    return;
  }
  // 2.
  auto map = worldMap();
  auto mark = marker();
  if (!map || !mark) {
    TalLog::error("Map: " + QString::fromStdString((!map ? map.error() : mark.error()).Text()));
    done(false);
    return;
  }
  // 4. The whole map for the automatic choice.
  if (isSmartLocation_) {
    showPicture(*map, kWholeMapFactor);
    done(true);
    return;
  }
  // 5.–7.
  const QImage m = *map, k = *mark;
  const double px = *x, py = *y;
  render([m, k, px, py] { return renderServerMap(m, k, px, py); },
         [this, done](base::Result<QImage> img) {
           if (!img) {
             TalLog::error("Map: " + QString::fromStdString(img.error().Text()));
             done(false);
             return;
           }
           showPicture(*img, kServerFactor);
           done(true);
         });
}

void MapTaskNewUI::showPicture(const QImage& image, double factor) {
  // Set before applyZoom, which picks its branch by whether shown_ is null.
  shown_ = image;
  factor_ = factor;
  item_->setPixmap(QPixmap::fromImage(image));
  scene_->setSceneRect(item_->boundingRect());
  applyZoom();
}

// The larger ratio leaves no bare edge: an 800 x 600 picture in a 400 x 600 widget gives max(0.5,
// 1) = 1, with the width overflowing.
double MapTaskNewUI::coveringZoom() const {
  const QRectF r = item_->boundingRect();
  if (r.isEmpty() || width() <= 0 || height() <= 0) return 1.0;
  return std::max(width() / r.width(), height() / r.height());
}

double MapTaskNewUI::zoom() const { return view_->transform().m11(); }

void MapTaskNewUI::applyZoom() {
  const QRectF r = item_->boundingRect();
  if (r.isEmpty()) return;
  double z;
  auto* mv = static_cast<MapView*>(view_);
  if (shown_.isNull()) {
    // Before the first view: scaled to fit.
    z = std::min(width() / r.width(), height() / r.height());
    // Equal limits turn the wheel off until a picture is shown.
    mv->minZoom = mv->maxZoom = z;
  } else {
    const double cover = coveringZoom();
    z = factor_ * cover;
    // A factor below 1 starts under the covering zoom; without the min, the first wheel step would
    // jump up to it. With cover 0.5 and factor 0.8, z and the minimum are 0.4 and the maximum is
    // 4.
    mv->minZoom = std::min(cover, z);
    mv->maxZoom = 8 * cover;
  }
  // scale() accumulates, so start from identity. The user's own zoom and pan are dropped here, on
  // a resize too.
  view_->resetTransform();
  view_->scale(z, z);
  view_->centerOn(r.center());
}

void MapTaskNewUI::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // No layout manages the view. It needs its new size before applyZoom centres the picture in it.
  view_->setGeometry(rect());
  applyZoom();
}

void MapTaskNewUI::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The view's background is transparent, so this white is what the picture fades towards.
  p.fillRect(rect(), Qt::white);
}

}  // namespace ui
