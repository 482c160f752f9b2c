#include "ui/config/settings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>

#include "platform/env.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

// The variables the service reads as well, so one environment sets both programs.
void ApplyEnvironment(Settings& s) {
  s.commandPort = platform::EnvPort("CORVANTA_CMD_PORT", s.commandPort);
  s.eventPort = platform::EnvPort("CORVANTA_EVENT_PORT", s.eventPort);
  if (auto data = platform::EnvVar("TALVO_DATA"); data && !data->empty())
    s.commandTokenFile = QString::fromStdString(*data) + "/conf/cmd.token";
  // Three resolver addresses, comma-separated (tests point them at loopback).
  if (auto r = platform::EnvVar("CORVANTA_UI_RESOLVERS"); r && !r->empty()) {
    QStringList list = QString::fromStdString(*r).split(',', Qt::SkipEmptyParts);
    if (list.size() == 3) s.reachabilityResolvers = list;
  }
}

}  // namespace

Settings& settings() {
  static Settings s = [] {
    Settings d;
    ApplyEnvironment(d);
    return d;
  }();
  return s;
}

QString Settings::commandTokenPath() const {
  if (!commandTokenFile.isEmpty()) return commandTokenFile;
  return serviceDataDir() + "/conf/cmd.token";
}

QString Settings::serviceLogPath() const {
  return serviceLogFile.isEmpty() ? serviceDataDir() + "/log/talvo.log" : serviceLogFile;
}

QString Settings::trayLogPath() const {
  return trayLogFile.isEmpty() ? serviceDataDir() + "/log/corvantaTrayLog.log" : trayLogFile;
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
  text("subscriberApiStagingHost", s.subscriberApiStagingHost);
  text("subscriberApiStagingSilentAuthHost", s.subscriberApiStagingSilentAuthHost);
  text("signupRealmDomain", s.signupRealmDomain);
  text("signupAccessToken", s.signupAccessToken);
  text("signupWorkspace", s.signupWorkspace);
  text("productSiteUrl", s.productSiteUrl);
  text("privacyPolicyUrl", s.privacyPolicyUrl);
  text("configApiBase", s.configApiBase);
  text("probeUrl", s.probeUrl);
  text("latencyLookupHost", s.latencyLookupHost);
  text("latencyResolver", s.latencyResolver);
  text("extraCaFile", s.extraCaFile);
  text("smartLocationHost", s.smartLocationHost);
  text("acceleratorHost", s.acceleratorHost);
  text("defaultLogoUrl", s.defaultLogoUrl);
  text("defaultOtpLogoUrl", s.defaultOtpLogoUrl);
  text("commandTokenFile", s.commandTokenFile);
  text("serviceLogFile", s.serviceLogFile);
  text("trayLogFile", s.trayLogFile);
  text("pingProgram", s.pingProgram);
  text("pingTarget", s.pingTarget);
  if (o.contains("reachabilityResolvers") && o["reachabilityResolvers"].isArray()) {
    QStringList list;
    for (const auto& v : o["reachabilityResolvers"].toArray())
      if (v.isString()) list << v.toString();
    if (list.size() == 3) s.reachabilityResolvers = list;
  }
  auto number = [&](const char* key, int& field) {
    if (o.contains(key) && o[key].isDouble()) field = o[key].toInt();
  };
  number("latencyPort", s.latencyPort);
  number("commandPort", s.commandPort);
  number("eventPort", s.eventPort);
  number("trayPort", s.trayPort);
  number("trayAnswerPort", s.trayAnswerPort);
  number("controllerPort", s.controllerPort);
  number("controllerAnswerPort", s.controllerAnswerPort);
  number("reachabilityPort", s.reachabilityPort);
  number("probeConnectTimeoutSeconds", s.probeConnectTimeoutSeconds);
  ApplyEnvironment(s);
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
