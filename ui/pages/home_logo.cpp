/*
 * Fills a label with a picture fetched over HTTPS, or with the bundled one when there is no link
 * or the fetch fails. The owner calls show() at every rebuild: a changed link drops the running
 * request and starts another, and the phase then decides between ring, fetched picture and asset.
 * The end of a request only sets the phase and runs the owner's callback; the label changes at the
 * next show(), so that callback must lead to one.
 */
#include "ui/pages/home_logo.h"

#include <QLabel>
#include <QNetworkReply>
#include <QPainter>
#include <QPixmap>

#include "ui/pages/progress_indicators.h"
#include "ui/services/tallog.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

constexpr const char* kLogoAsset = "assets/graphics/corvanta_logo.png";
const QColor kRingColor(0x82, 0x95, 0xAD);
constexpr int kRingWidth = 3;

// Read again only when the path changes. Handing out the same image also keeps its cache key, by
// which setPixmap() recognises a picture already shown.
const QImage& assetImage() {
  static QString path;
  static QImage image;
  QString now = assetsDir() + "/" + kLogoAsset;
  if (now != path) {
    path = now;
    image = QImage(path);
  }
  return image;
}

}  // namespace

LogoProgress::LogoProgress(QWidget* parent) : QWidget(parent) {
  setObjectName("LogoProgress");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  endless_ = new CircularProgress(kRingColor, kRingWidth, this);
  endless_->setObjectName("LogoProgressEndless");
}

void LogoProgress::setShare(std::optional<double> share) {
  share_ = share;
  // Either the child ring is visible or paintEvent() draws the share, never both.
  endless_->setVisible(!share_);
  update();
}

void LogoProgress::resizeEvent(QResizeEvent*) { endless_->setGeometry(rect()); }

void LogoProgress::paintEvent(QPaintEvent*) {
  if (!share_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The pen is centred on the path, so the box is one pen width smaller: a widget of 40 gives a
  // circle of 37 set in by 1.5.
  int side = std::min(width(), height()) - kRingWidth;
  QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  p.setPen(QPen(QColor(kRingColor.red(), kRingColor.green(), kRingColor.blue(), 50), kRingWidth));
  p.drawEllipse(box);
  // Flat caps end the arc exactly at its share. Qt counts in sixteenths of a degree, anticlockwise
  // from three o'clock, so a share of 0.25 starts at 1440 and spans -1440.
  p.setPen(QPen(kRingColor, kRingWidth, Qt::SolidLine, Qt::FlatCap));
  // From the top, clockwise.
  p.drawArc(box, 90 * 16, -static_cast<int>(std::clamp(*share_, 0.0, 1.0) * 360 * 16));
}

// The ring's parent is the label's parent, so it can lie over the label and be placed in the same
// coordinates.
LogoLoader::LogoLoader(QLabel* logo, std::function<void()> changed)
    : QObject(logo), logo_(logo), changed_(std::move(changed)) {
  progress_ = new LogoProgress(logo->parentWidget());
  progress_->hide();
}

LogoLoader::~LogoLoader() {
  if (reply_) {
    // abort() emits finished() at once; disconnecting first keeps that signal from reaching an
    // object being destroyed.
    reply_->disconnect(this);
    reply_->abort();
  }
}

void LogoLoader::show(const std::optional<QString>& url, int side) {
  std::optional<QString> wanted = url && !url->isEmpty() ? url : std::nullopt;
  if (wanted != url_) {
    url_ = wanted;
    if (reply_) {
      // Disconnected first here too, or the abort would log a failure and set off a rebuild in the
      // middle of this one.
      reply_->disconnect(this);
      reply_->abort();
    }
    fetched_ = QImage();
    if (url_)
      fetch(*url_);
    else
      phase_ = Phase::asset;
  }
  const QRect box = logo_->geometry();
  const int ring = std::min(40, side);
  progress_->setGeometry(box.center().x() - ring / 2, box.center().y() - ring / 2, ring, ring);
  progress_->setVisible(phase_ == Phase::loading);
  progress_->raise();
  if (phase_ == Phase::loading) {
    logo_->clear();
    // The label is empty now, so the remembered key is made invalid; otherwise the same picture
    // could be skipped afterwards.
    shownKey_ = -1;
    return;
  }
  setPixmap(phase_ == Phase::loaded ? fetched_ : assetImage(), side);
}

void LogoLoader::setPixmap(const QImage& image, int side) {
  const qreal dpr = logo_->devicePixelRatioF();
  if (image.cacheKey() == shownKey_ && side == shownSide_ && dpr == shownDpr_) return;
  shownKey_ = image.cacheKey();
  shownSide_ = side;
  shownDpr_ = dpr;
  // Without even the asset the name stands in as text.
  if (image.isNull()) {
    logo_->setText("Corvanta");
    return;
  }
  // Fitted to the square, at the screen's pixel density.
  QPixmap pm = QPixmap::fromImage(
      image.scaled(QSize(side, side) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  pm.setDevicePixelRatio(dpr);
  logo_->setPixmap(pm);
}

void LogoLoader::fetch(const QString& url) {
  phase_ = Phase::loading;
  progress_->setShare(std::nullopt);
  TalLog::debug("HomePage.buildLogo: " + url);
  QNetworkReply* reply = startHttpsRequest("GET", makeHttpsRequest(url, false), {}, kHttpsTimeout);
  reply_ = reply;
  QObject::connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
    // Qt reports a total of -1 when the length is unknown, which gives the endless ring.
    progress_->setShare(total > 0 ? std::optional<double>(double(received) / double(total)) : std::nullopt);
  });
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

void LogoLoader::finished(QNetworkReply* reply) {
  if (reply != reply_) return;
  reply_ = nullptr;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  QImage image;
  if (reply->error() == QNetworkReply::NoError && status == 200) image = QImage::fromData(reply->readAll());
  // One test covers a network error, a status other than 200 and bytes that are no picture. url_
  // stays set, so the same link is not tried again at each rebuild.
  if (image.isNull()) {
    TalLog::error("HomePage.buildLogo failed: " + (reply->error() != QNetworkReply::NoError
                                                       ? reply->errorString()
                                                       : "status " + QString::number(status)));
    phase_ = Phase::failed;
  } else {
    fetched_ = image;
    phase_ = Phase::loaded;
  }
  if (changed_) changed_();
}

}  // namespace ui
