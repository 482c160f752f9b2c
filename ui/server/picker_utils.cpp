/*
 * Draws the flags of servers and finds a server in the master list by its address or by an inner
 * address. A flag is the star for an entry without a country, else the country's picture, else a
 * grey disc when that picture is missing or unreadable; each is drawn with two pixels per unit.
 * The look-up by address falls back to the built-in entry, while the one by inner address returns
 * an error. FlagCircle keeps the finished pixmap, so painting only has to clip it and add the
 * badge.
 */
#include "ui/server/picker_utils.h"

#include <QDebug>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <string>
#include <vector>

#include "ui/config/settings.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/utils/assets.h"
#include "ui/wire/server_wire.h"

namespace ui {

namespace {

// An entry without "ic" counts as default too, so getDefaultFlag may read the code without a
// further check once this has returned false.
bool IsDefault(const TalServer& s) { return !s.ic || *s.ic == "default"; }

// A five-pointed star filling a square of `size`.
QPixmap Star(int size) {
  // Size 40 gives 80 × 80 pixels. The ratio of 2 must be set before the painter starts, so that
  // the drawing below can work in 0 to 40.
  QPixmap pm(size * 2, size * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPolygonF star;
  // The centre sits 4% low because a star reaches further up than down. At size 40 it lies at 21.6
  // and the outer radius is 18.4: the tip is at 3.2 and the lower points at about 36.5, which
  // leaves nearly equal margins.
  const QPointF c(size / 2.0, size / 2.0 + size * 0.04);
  const double outer = size * 0.46, inner = outer * 0.42;
  // Ten corners 36 degrees apart, starting straight up since y grows downwards; even ones lie on
  // the outer radius, odd ones on the inner.
  for (int i = 0; i < 10; ++i) {
    const double a = -M_PI / 2 + i * M_PI / 5;
    const double r = i % 2 ? inner : outer;
    star << QPointF(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(PickerUtils::kStarColor));
  p.drawPolygon(star);
  return pm;
}

// A grey disc with the code in capitals, for a country the assets lack.
QPixmap CodeDisc(const QString& code, int size) {
  QPixmap pm(size * 2, size * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xFF9E9E9E));
  p.drawEllipse(QRectF(0, 0, size, size));
  QFont f;
  // 16 pixels at size 40 and 14 at size 35; below size 20 the floor of 8 takes over.
  f.setPixelSize(std::max(8, size * 2 / 5));
  f.setBold(true);
  p.setFont(f);
  // The pen was switched off for the disc's outline, and text is drawn with the pen.
  p.setPen(Qt::white);
  p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, code.toUpper());
  return pm;
}

}  // namespace

QPixmap PickerUtils::getDefaultFlag(const TalServer& server, int size) {
  // Must come first: the lines below read the country code, which may be unset for a default
  // entry.
  if (IsDefault(server)) return Star(size);
  auto bytes = loadAsset(getFlagImageAssetPath(*server.ic));
  QImage img;
  if (!bytes || !img.loadFromData(*bytes)) return CodeDisc(*server.ic, size);
  // Scaled to cover the square, the middle kept.
  const int px = size * 2;
  // A picture of 300 × 200 at size 40 becomes 120 × 80, and the copy starts at x = 20, so 20
  // pixels go on either side.
  QImage cover = img.scaled(px, px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  cover = cover.copy((cover.width() - px) / 2, (cover.height() - px) / 2, px, px);
  QPixmap pm = QPixmap::fromImage(cover);
  pm.setDevicePixelRatio(2);
  return pm;
}

QString PickerUtils::getFlagImageAssetPath(const QString& code) {
  return "assets/graphics/countries/" + code.toLower() + ".png";
}

TalServer PickerUtils::smartLocationServer() {
  TalServer s;
  s.name = "Smart Location";
  s.addr = settings().smartLocationHost;
  s.status = "up";
  s.ic = "default";
  s.test = 0;
  s.x = 0.0;
  s.y = 0.0;
  s.isprvaccess = false;
  return s;
}

TalServer PickerUtils::getItemByAddr(const QString& addr) {
  qDebug().noquote() << "getItemByAddr :" + addr;
  const QList<TalServer>& list = tal_servers::getMasterServerList();
  for (const TalServer& s : list)
    if (s.addr && *s.addr == addr) return s;
  qDebug().noquote() << (list.isEmpty() ? "getItemByAddr: the server list is not loaded"
                                        : "getItemByAddr: no server has the address " + addr);
  return smartLocationServer();
}

base::Result<TalServer> PickerUtils::getItemBySMFIP(const QString& address) {
  TalLog::debug("getItemBySMFIP try");
  // An address that yields no prefix fails before the list is read. The prefix itself is only
  // logged; the search below gets the whole address.
  const auto prefix = uiwire::SmfIpPrefix(address.toStdString());
  if (!prefix) return base::Fail(base::Error::New(kSmfIpLookupError));
  TalLog::debug("getItemBySMFIP prefix " + QString::fromStdString(*prefix));
  const QList<TalServer>& list = tal_servers::getMasterServerList();
  // A server without a subnet still takes its place as an empty entry, so that a position in this
  // vector is also the position in the list.
  std::vector<std::optional<std::string>> subnets;
  subnets.reserve(list.size());
  for (const TalServer& s : list)
    subnets.push_back(s.smf_v4_subnet ? std::optional<std::string>(s.smf_v4_subnet->toStdString()) : std::nullopt);
  const auto at = uiwire::FindBySmfIp(address.toStdString(), subnets);
  if (!at) return base::Fail(base::Error::New(kSmfIpLookupError));
  const TalServer& found = list[static_cast<qsizetype>(*at)];
  TalLog::error("Final Server - :" + found.name.value_or("null"));
  return found;
}

FlagCircle::FlagCircle(const TalServer& server, int diameter, QWidget* parent)
    : QWidget(parent), diameter_(diameter) {
  setFixedSize(diameter, diameter);
  // A press on the flag goes to the widget beneath, such as the row that holds it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setServer(server);
}

// Picture, badge and star flag are set together, as paintEvent reads all three; update() only asks
// for a later repaint.
void FlagCircle::setServer(const TalServer& server) {
  flag_ = PickerUtils::getDefaultFlag(server, diameter_);
  badge_ = server.isprvaccess.value_or(false);
  star_ = !server.ic || *server.ic == "default";
  update();
}

void FlagCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(0, 0, diameter_, diameter_);
  // The star brings its own transparent surroundings, while a country's flag is a full square that
  // needs the clip to look round.
  if (star_) {
    p.drawPixmap(box, flag_, QRectF(flag_.rect()));
  } else {
    QPainterPath circle;
    circle.addEllipse(box);
    p.save();
    p.setClipPath(circle);
    p.drawPixmap(box, flag_, QRectF(flag_.rect()));
    // The clip has to be lifted before the badge is drawn, since the badge's square reaches
    // outside the circle at the lower right.
    p.restore();
  }
  if (badge_) {
    const QPixmap badge = assetPixmap(kPrivateAccessBadge, QSize(20, 20));
    if (!badge.isNull()) p.drawPixmap(QRectF(diameter_ - 20, diameter_ - 20, 20, 20), badge, QRectF(badge.rect()));
  }
}

}  // namespace ui
