// The logo of the home screen's bar: the workspace's picture fetched from its
// link, with a progress ring while it loads; the product logo when there is no
// link or when the picture cannot be loaded.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QNetworkReply;

namespace ui {

class CircularProgress;

// The share of the picture's bytes received, as a ring; an endless ring while
// the total is not announced.
class LogoProgress : public QWidget {
 public:
  explicit LogoProgress(QWidget* parent);
  // A value from 0 to 1, or none for the endless ring.
  void setShare(std::optional<double> share);
  std::optional<double> share() const { return share_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  std::optional<double> share_;
  CircularProgress* endless_ = nullptr;
};

class LogoLoader : public QObject {
 public:
  enum class Phase { asset, loading, loaded, failed };

  // `logo` shows the picture; the ring lies over it. `changed` runs when a
  // fetch has ended (the owner rebuilds).
  LogoLoader(QLabel* logo, std::function<void()> changed);
  ~LogoLoader() override;

  // Brings the logo in line with `url` (none or empty: the product logo),
  // `side` logical pixels square at the label's device pixel ratio. A new
  // link starts a fetch; the same link fetches nothing again.
  void show(const std::optional<QString>& url, int side);

  Phase phase() const { return phase_; }
  LogoProgress* progress() const { return progress_; }

 private:
  void fetch(const QString& url);
  void finished(QNetworkReply* reply);
  void setPixmap(const QImage& image, int side);

  QLabel* logo_;
  LogoProgress* progress_;
  std::function<void()> changed_;
  std::optional<QString> url_;
  Phase phase_ = Phase::asset;
  QImage fetched_;
  QPointer<QNetworkReply> reply_;
  // The picture shown now, to skip scaling it again at each rebuild.
  qint64 shownKey_ = -1;
  int shownSide_ = -1;
  qreal shownDpr_ = 0;
};

}  // namespace ui
