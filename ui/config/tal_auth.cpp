/*
 * Builds each sign-in address by adding a fixed path to a base read through settings() at the time
 * of the call. The environment number picks the base: 2 takes staging, which falls back to
 * production when it is empty or not https, and 1 takes production. setEnv changes that number
 * from a stored preference, and addresses asked for before it has run follow the start value.
 */
#include "ui/config/tal_auth.h"

#include <QCoreApplication>
#include <QUrl>

#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"

namespace ui {

namespace {

// QUrl lowercases the scheme, so "HTTPS" passes too. A bare host name has no scheme and fails.
bool IsHttps(const QString& base) {
  QUrl u(base, QUrl::StrictMode);
  return u.isValid() && u.scheme() == "https" && !u.host().isEmpty();
}

// A staging base in force: set and https; otherwise production.
QString StagingOr(const QString& base) { return !base.isEmpty() && IsHttps(base) ? base : TalAuth::productionBase(); }

void CheckStaging(const char* field, const QString& base) {
  if (!base.isEmpty() && !IsHttps(base))
    TalLog::error(QString("TalAuth.setEnv: %1 is not an https address; production stays in force").arg(field));
}

// Goes through getEnv, so building an address also writes its debug line.
QString SignIn(const char* path) {
  return (TalAuth::getEnv() == 2 ? TalAuth::stagingBase() : TalAuth::productionBase()) + path;
}

}  // namespace

// With an application object the preference is read only once the event loop runs; without one
// there is no loop to post to, and setEnv finishes before init returns.
void TalAuth::init() {
  if (QCoreApplication::instance())
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { setEnv(); }, Qt::QueuedConnection);
  else
    setEnv();
}

void TalAuth::setEnv() {
  CheckStaging("subscriberApiStagingHost", settings().subscriberApiStagingHost);
  CheckStaging("subscriberApiStagingSilentAuthHost", settings().subscriberApiStagingSilentAuthHost);
  auto v = TPrefs::getInstance().getInt("auth_api_env");
  // The outer test catches a failed read, the inner one a missing value.
  if (!v || !*v) return;
  if (**v == 1 || **v == 2) env = int(**v);
}

int TalAuth::getEnv() {
  TalLog::debug(QString("TalAuth.getEnv = %1").arg(env));
  return env;
}

QString TalAuth::productionBase() { return settings().subscriberApiHost; }
QString TalAuth::stagingBase() { return StagingOr(settings().subscriberApiStagingHost); }
QString TalAuth::stagingSilentAuthBase() { return StagingOr(settings().subscriberApiStagingSilentAuthHost); }

QString TalAuth::getTenantSSOCheckURI() { return SignIn("/tenant/sso_status/"); }
QString TalAuth::getTenantSSOVersion() { return "/v3"; }
QString TalAuth::getUsernameCheckURI() { return SignIn("/user/status/client/"); }
QString TalAuth::getSendOTPURI() { return SignIn("/otp/send/"); }
QString TalAuth::getVerifyOTPURI() { return SignIn("/otp/verify/"); }
QString TalAuth::getUserActivationStatusURI() { return SignIn("/trans/status/client/"); }
QString TalAuth::getUserLogoutURI() { return SignIn("/user/client/logout"); }
QString TalAuth::getSilentAuthenticationURI() {
  // The two staging bases fall back separately: in environment 2 with only the sign-in base set,
  // silent authentication still goes to production.
  return (getEnv() == 2 ? stagingSilentAuthBase() : productionBase()) + "/tenant/talsilentauth";
}
QString TalAuth::getSilentAuthenticationRmmURI() { return productionBase() + "/tenant/silentauth"; }
QString TalAuth::getTalvoIosSignupURI() { return productionBase() + "/subscriber/user/talvoios"; }
QString TalAuth::getServerListURI() { return productionBase() + "/system/taledgeinfo"; }

}  // namespace ui
