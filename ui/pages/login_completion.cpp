// The sign-in screen's last step and its end: the private-certificate request
// to the service and its four outcomes, the completion of a sign-in (the last
// workspace and user name stored, the kind of sign-in recorded, "Login
// Successful", the root told 2 s later) and the undoing of a failed one.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>

#include "quill/widgets/ui_timer.h"
#include "ui/pages/login_files.h"
#include "ui/pages/login_page.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/vo/ueapp_event.h"

namespace ui {

void LoginPage::moveToUserCertificateVerification(const QString& transId, const QString& deviceId, int elementIndex) {
  TalLog::debug("moveToUserCertificateVerification");
  hookCalls_ << QString("moveToUserCertificateVerification(%1,%2,%3)").arg(transId, deviceId).arg(elementIndex);
  if (state_.privateCertEnabled) {
    TalLog::debug("moveToUserCertificateVerification isUSerCertificateON");
    _goToElement(elementIndex);
    auto supi = TPrefs::getInstance().getString("supi");
    QString identity = supi && *supi ? **supi : QString();
    // The outcomes reach the screen only while it is there.
    UeappResponseHandler h;
    h.onSuccess = guarded([this](const UeappEvent& e) { onGetUserCertificateSuccess(e); });
    h.onFailed = guarded([this](const UeappEvent& e) { onGetUserCertificateFailed(e); });
    h.onTimeout = guarded([this] { onGetUserCertificateTimeout(); });
    h.onBusy = guarded([this] { onGetUserCertificateBusy(); });
    ueapp::getUserCertificateVerification(std::move(h), transId, identity, deviceId);
    return;
  }
  TalLog::debug("moveToUserCertificateVerification successfulLogin");
  _goToElement(1);
  successfulLogin();
}

void LoginPage::onGetUserCertificateSuccess(const UeappEvent&) {
  TalLog::trace("onGetUserCertificateSuccess");
  successfulLogin();
}

void LoginPage::onGetUserCertificateFailed(const UeappEvent& event) {
  TalLog::error("onGetUserCertificateFailed");
  const QString p = "onGetUserCertificateFailed event : ";
  TalLog::error(p + QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(event.data)).toJson(QJsonDocument::Compact)));
  TalLog::error(p + event.devMsg);
  TalLog::error(p + QString::number(event.code));
  TalLog::error(p + event.userMsg);
  TalLog::error(p + event.eventID);
  showToastMessage("Private Certificate fetching Failed.");
  failedLogin();
}

void LoginPage::onGetUserCertificateTimeout() {
  TalLog::trace("onGetUserCertificateTimeout");
  showToastMessage("Private Certificate fetching timeout.");
  failedLogin();
}

void LoginPage::onGetUserCertificateBusy() {
  TalLog::trace("onGetUserCertificateBusy");
  showToastMessage("Private Certificate fetching  mechanism busy. Try again!");
  failedLogin();
}

void LoginPage::successfulLogin() {
  TalLog::error("SuccessfulLogin");
  hookCalls_ << "successfulLogin";
  updateDataIntoLoginDetailsFile(workspaceField_->text(), usernameField_->text());
  TPrefs& prefs = TPrefs::getInstance();
  prefs.setString("auth_process", loginProcessName(state_.loginProcess));
  auto stored = prefs.getString("auth_process");
  TalLog::error("Current Login Process: " + (stored && *stored ? **stored : QString()));
  setState([&] { state_.loginSucceeded = true; });
  // The root's callback outlives the screen: the timer belongs to the application.
  auto done = onLoggedIn_;
  kit::UiTimer::once(QCoreApplication::instance(), base::Second * 2, [done] {
    if (done) done();
  });
}

void LoginPage::failedLogin() {
  hookCalls_ << "failedLogin";
  setState([&] {
    state_.loginSucceeded = false;
    state_.showUsername = false;
    state_.usernameAreaHeight = 0;
    usernameField_->clear();
  });
  // Not cancelled: the root hears of it even when the screen moved on.
  auto out = onSignedOut_;
  kit::UiTimer::once(QCoreApplication::instance(), base::Second * 2, [out] {
    if (out) out();
  });
  _goToElement(0);
  auto next = [this] {
    if (state_.loginProcess != LoginProcess::AUTO_LOGIN) return;
    TalLog::error("INITIATING AUTO LOGIN");
    auto end = guarded([this] { setState([&] { state_.loginProcess = LoginProcess::AUTO_LOGIN; }); });
    if (state_.autoLoginDisabled) return end();
    autoLogin(end);
  };
  if (state_.loginProcess == LoginProcess::SILENT_AUTH) {
    after(base::Second * 3, [this, next] {
      setState([&] { state_.loginProcess = LoginProcess::AUTO_LOGIN; });
      next();
    });
    return;
  }
  next();
}

}  // namespace ui
