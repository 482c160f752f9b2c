// The UI's built-in assets, by their names under the asset folder
// ("assets/docs/releases_windows.txt", "assets/graphics/corvanta_logo.png").
#pragma once

#include <QByteArray>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <functional>

#include "common/base/error.h"

namespace ui {

// Reads one asset's bytes; fails when it is missing.
using AssetLoader = std::function<base::Result<QByteArray>(const QString& name)>;

// The files under assetsDir() (the default).
base::Result<QByteArray> loadAssetFile(const QString& name);
// Tests put a loader of their own in place (one that records the names);
// nullptr restores the files.
void setAssetLoader(AssetLoader loader);
base::Result<QByteArray> loadAsset(const QString& name);

// The whole asset as text (UTF-8); fails when it is missing.
base::Result<QString> getFileData(const QString& name);

// A picture asset drawn at twice its logical size: the pixmap carries a
// device pixel ratio of 2, so it shows at its logical size and stays sharp
// on scaled screens. `logical` (optional) scales it to that logical size.
// A null pixmap when the asset is missing or no picture.
QPixmap assetPixmap(const QString& name, QSize logical = {});

}  // namespace ui
