// The home screen's map box: a window of the world map centred on the shown
// server, with its marker, fading to the new place whenever the shown server
// changes; the whole map for the automatic choice.
//
// The pictures of a server come from the map cache the server list prepares
// (cache/map/v2/x<x>y<y>.png of the UI folder) or are drawn on the spot on a
// worker thread; a result that a newer selection has replaced is dropped, so
// the view always ends on the latest selection.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "quill/widgets/observable.h"
#include "ui/vo/tal_server.h"

class QGraphicsView;
class QGraphicsScene;
class QGraphicsPixmapItem;
class QGraphicsOpacityEffect;

namespace kit {
class UiTimer;
}

namespace ui {

// The picture of a server at (x, y) on a decoded map (ARGB32) with the
// marker already scaled to its drawn size: the marker blended source-over
// with its top-left corner 5 left of and 25 above the window's centre, then
// the window cut, its corner held on the map. Fails for an empty map.
base::Result<QImage> renderServerMap(const QImage& map, const QImage& scaledMarker, double x, double y);

class MapTaskNewUI : public QWidget {
 public:
  static constexpr double kServerFactor = 3.0;
  static constexpr double kSmartLocationFactor = 1.7;
  static constexpr double kWholeMapFactor = 1.0;
  static constexpr int kFadeMs = 1000;
  static constexpr double kMinOpacity = 0.05;

  MapTaskNewUI(kit::Observable<TalServer>* shownServer, bool isSmartLocation, QWidget* parent = nullptr);
  ~MapTaskNewUI() override;

  void setSmartLocation(bool on) { isSmartLocation_ = on; }
  bool isSmartLocation() const { return isSmartLocation_; }

  // Shows the picture of `server`; `done(true)` once it is shown, `done(false)`
  // when it is given up (the view stays as it was).
  void getMapImage(const TalServer& server, std::function<void(bool)> done);
  void addMarker(std::optional<double> x, std::optional<double> y, std::function<void(bool)> done);

  // What is shown: the fade's opacity, the picture (null before the first
  // view) and its zoom factor over the covering zoom.
  double opacity() const;
  const QImage& shownImage() const { return shown_; }
  double shownFactor() const { return factor_; }
  bool hasView() const { return !shown_.isNull(); }
  // The view's zoom now (scale of the picture to the box).
  double zoom() const;
  // The zoom at which the picture just covers the box.
  double coveringZoom() const;
  QGraphicsView* view() const { return view_; }

  // Draw on the UI thread instead of a worker (the benchmark's peer).
  static void setRenderOnUiThread(bool on);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void onShownServerChanged(const TalServer& server);
  void showPicture(const QImage& image, double factor);
  void fadeIn();
  void fadeOut(std::function<void()> then);
  void applyZoom();
  base::Result<QImage> worldMap();
  base::Result<QImage> marker();
  // Runs `work` off the UI thread (or on it) and hands its result to `use`
  // on the UI thread unless a newer selection has begun meanwhile.
  void render(std::function<base::Result<QImage>()> work, std::function<void(base::Result<QImage>)> use);

  kit::Observable<TalServer>* shownServer_;
  int listenId_ = -1;
  bool isSmartLocation_;
  // The fade: its value (0 … 1) follows the process clock from where it
  // started; frames on the process clock repaint while it runs and a timer
  // on the same clock ends it.
  double fadeValue() const;
  void startFade(int direction, std::function<void()> atEnd);
  QPointer<kit::UiTimer> frames_;
  double fadeFrom_ = 0;
  int fadeDir_ = 0;  // 0: standing
  base::TimePoint fadeStart_{};
  QPointer<kit::UiTimer> fadeEnd_;
  QGraphicsView* view_;
  QGraphicsScene* scene_;
  QGraphicsPixmapItem* item_;
  QGraphicsOpacityEffect* opacityEffect_;
  QImage shown_;
  double factor_ = 0;
  QImage worldMap_, marker_;  // decoded once, kept
  std::shared_ptr<int> selection_ = std::make_shared<int>(0);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ui
