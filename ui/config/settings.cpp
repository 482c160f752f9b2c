#include "ui/config/settings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "ui/utils/utils.h"

namespace ui {

Settings& settings() {
  static Settings s;
  return s;
}

base::Status LoadSettings(const QString& path) {
  QFile f(path);
  if (!f.exists()) return {};
  if (!f.open(QIODevice::ReadOnly)) return base::Failf("cannot read {}", path.toStdString());
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
  if (!doc.isObject()) return base::Failf("{}: {}", path.toStdString(), err.errorString().toStdString());
  QJsonObject o = doc.object();
  Settings& s = settings();
  auto text = [&](const char* key, QString& field) {
    if (o.contains(key) && o[key].isString()) field = o[key].toString();
  };
  text("accountDomain", s.accountDomain);
  text("subscriberApiHost", s.subscriberApiHost);
  text("configApiBase", s.configApiBase);
  text("probeUrl", s.probeUrl);
  text("latencyLookupHost", s.latencyLookupHost);
  text("extraCaFile", s.extraCaFile);
  text("smartLocationHost", s.smartLocationHost);
  text("acceleratorHost", s.acceleratorHost);
  text("defaultLogoUrl", s.defaultLogoUrl);
  if (o.contains("latencyPort") && o["latencyPort"].isDouble()) s.latencyPort = o["latencyPort"].toInt();
  return {};
}

base::Status LoadUiSettings() {
  base::Status first;
  for (const QString& dir : {serviceDataDir(), getAppDocsDir()}) {
    base::Status st = LoadSettings(dir + "/conf/ui_settings.json");
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace ui
