/*
 * Routes asset reads through one process-wide loader slot, with the files under assetsDir() as the
 * fallback while it is empty. Text and pictures both go through loadAsset, so a replaced loader
 * serves them too.
 */
#include "ui/utils/assets.h"

#include <QFile>
#include <QImage>

#include "ui/utils/utils.h"

namespace ui {

namespace {
AssetLoader& loader() {
  static AssetLoader l;
  return l;
}
}  // namespace

base::Result<QByteArray> loadAssetFile(const QString& name) {
  QFile f(assetsDir() + "/" + name);
  if (!f.open(QIODevice::ReadOnly)) {
    return base::Failf("Unable to load asset: {}", name.toStdString());
  }
  return f.readAll();
}

void setAssetLoader(AssetLoader l) { loader() = std::move(l); }

base::Result<QByteArray> loadAsset(const QString& name) {
  if (loader()) return loader()(name);
  return loadAssetFile(name);
}

base::Result<QString> getFileData(const QString& name) {
  auto bytes = loadAsset(name);
  if (!bytes) return std::unexpected(bytes.error());
  return QString::fromUtf8(*bytes);
}

QPixmap assetPixmap(const QString& name, QSize logical) {
  auto bytes = loadAsset(name);
  if (!bytes) return {};
  QImage img;
  if (!img.loadFromData(*bytes)) return {};
  if (logical.isValid()) {
    // Twice the logical size matches the pixel ratio set below: a logical 100x40 gives at most
    // 200x80 pixels, less on one side when the proportions differ.
    img = img.scaled(logical * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  QPixmap pm = QPixmap::fromImage(img);
  pm.setDevicePixelRatio(2);
  return pm;
}

}  // namespace ui
