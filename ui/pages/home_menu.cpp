// The home screen's side menu actions, the two sign-outs, leaving the
// application, and the preferences, checks and timers the screen runs beside
// the user's work (auto-connect alert, idle timer, e-mail check, upload
// progress).
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>

#include "common/base/json.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/toast.h"
#include "quill/widgets/ui_timer.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/pages/home_page.h"
#include "ui/pages/menu.h"
#include "ui/pages/releases_page.h"
#include "ui/pages/settings_page.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tallog_reporter.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

// How long leaveSession() waits before it reports the sign-out: 15 s with a session connected, 3 s
// otherwise.
constexpr base::Duration kSignOutWaitConnected = base::Second * 15;
constexpr base::Duration kSignOutWait = base::Second * 3;
constexpr base::Duration kLogoutAfterSettings = base::Second * 2;
// Ten minutes, matching the 10 that each tick takes off idleCounter, so that count is in minutes.
constexpr base::Duration kIdleTick = base::Second * 600;

// A dialog's white card, 340 wide: a title, a text and a row of buttons.
struct DialogParts {
  QWidget* box;
  QHBoxLayout* buttons;
};
// The card is made without a parent and handed to the navigator's showDialog(). Its button row
// starts with a stretch, so buttons added by the caller line up at the right in the order they are
// added.
DialogParts dialogCard(const char* name, const QString& title, const QString& text) {
  auto* box = new QWidget;
  box->setObjectName(name);
  box->setAttribute(Qt::WA_StyledBackground, true);
  // The rule is bound to the object name, so the white background and the rounded corners do not
  // spread to the labels and buttons inside; the name must therefore be usable as a style sheet
  // identifier.
  box->setStyleSheet(QString("#%1{background:white;border-radius:6px;}").arg(name));
  box->setFixedWidth(340);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(24, 20, 16, 8);
  col->setSpacing(14);
  auto* t = new QLabel(title);
  t->setObjectName(QString(name) + "Title");
  QFont tf = t->font();
  tf.setPixelSize(20);
  t->setFont(tf);
  t->setWordWrap(true);
  auto* x = new QLabel(text);
  x->setObjectName(QString(name) + "Text");
  x->setWordWrap(true);
  col->addWidget(t);
  col->addWidget(x);
  auto* row = new QHBoxLayout;
  row->addStretch();
  col->addLayout(row);
  box->adjustSize();
  return {box, row};
}

QPushButton* dialogButton(const char* name, const QString& text) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setFlat(true);
  b->setStyleSheet(
      "QPushButton{border:none;background:transparent;padding:6px 14px;color:#1E88E5;}"
      "QPushButton:focus{background:#E3E9F0;border-radius:4px;}");
  return b;
}

}  // namespace

// Returned by reference so that a caller can set it. It is one value for the whole process, shared
// by every screen; while empty, openSettingsPage() makes a SettingsPage.
std::function<kit::Page*()>& HomePageNewUIV2State::settingsPageFactory() {
  static std::function<kit::Page*()> f;
  return f;
}

// Shared in the same way; once set, its answer is taken in place of the sign-in client's in
// checkEmailVerification().
std::function<bool()>& HomePageNewUIV2State::emailVerifiedHook() {
  static std::function<bool()> f;
  return f;
}

// ---------------------------------------------------------------- side menu

SideMenu* HomePageNewUIV2State::drawerMenu() {
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  // Turns a member function without arguments into a callback that holds the state record weakly,
  // so a menu entry tapped after the screen has gone does nothing. Signing out takes an argument
  // and so has its own lambda.
  auto run = [w](void (HomePageNewUIV2State::*fn)()) {
    return [w, fn] {
      if (auto s = w.lock()) ((*s).*fn)();
    };
  };
  return menu(
      [w] {
        if (auto s = w.lock()) s->signOut(false);
      },
      run(&HomePageNewUIV2State::openReleasesPage), run(&HomePageNewUIV2State::openSettingsPage),
      run(&HomePageNewUIV2State::dismissDrawer), widget_);
}

void HomePageNewUIV2State::openDrawer() {
  // A second request while the drawer is open is ignored, but one that is already closing does not
  // stand in the way of a new one.
  if (!mounted() || (drawer && !drawer->isClosing())) return;
  // The drawer covers the whole view the navigator fills.
  QWidget* host = widget_->window();
  // Without a navigator, or with one that has no parent, the drawer falls back to covering the
  // window.
  if (kit::Navigator* nav = kit::Navigator::of(widget_); nav && nav->parentWidget()) host = nav->parentWidget();
  drawer = new SideMenuDrawer(drawerMenu(), host);
}

void HomePageNewUIV2State::dismissDrawer() {
  if (drawer) drawer->dismiss();
}

void HomePageNewUIV2State::openSettingsPage() {
  TalLog::trace("HomePage.openSettingsPage");
  // The navigator is looked up only while the screen is mounted; with none to push on, the call
  // ends without making a page.
  kit::Navigator* nav = mounted() ? kit::Navigator::of(widget_) : nullptr;
  if (!nav) return;
  auto& factory = settingsPageFactory();
  kit::Page* page = factory ? factory() : new SettingsPage;
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  // Under the top bar, whose back arrow closes it with its result.
  nav->push(page, "", [w](QVariant r) {
    if (auto s = w.lock()) s->onSettingsResult(r);
  });
}

void HomePageNewUIV2State::onSettingsResult(const QVariant& result) {
  if (result.typeId() != QMetaType::QVariantMap) return;  // closed without a result
  const QVariantMap r = result.toMap();
  // 2.
  QStringList parts;
  for (auto it = r.begin(); it != r.end(); ++it)
    parts << it.key() + ": " + (it.value().typeId() == QMetaType::Bool ? (it.value().toBool() ? "true" : "false")
                                                                       : it.value().toString());
  TalLog::error("Popped from Settings Page in then : {" + parts.join(", ") + "}");
  // A key missing from the map reads as an invalid QVariant, whose toBool() is false, so an absent
  // flag means no.
  const bool logout = r.value("logout").toBool();
  const bool reset = r.value("isServiceReset").toBool();
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  // Kept as a callback because it runs either at once or after the sign-out delay below. Clearing
  // servicesReady brings the startup overlay back, and the auto-connect count starts again from
  // 90.
  auto resetServices = [w] {
    auto s = w.lock();
    if (!s) return;
    TalLog::error("Services were reset hence auto-connecting on homepage resume.");
    s->setState([&] {
      s->servicesReady = false;
      s->autoConnectSecondsLeft = 90;
      s->lastStatusData.clear();
    });
    s->startServicesCheckTimer();
  };
  // 3.
  if (logout) {
    showSnackBar("Config changes updated. You would be logged out!");
    // With both flags set nothing more happens for 2 s, while the message is up; then the sign-out
    // with clean-up starts and the reset follows in the same turn.
    kit::UiTimer::once(widget_, kLogoutAfterSettings, [w, reset, resetServices] {
      auto s = w.lock();
      if (!s) return;
      s->signOut(true);
      // 4. after the wait of 3 when both hold.
      if (reset) resetServices();
    });
    // Leaves here because the timer has taken over the reset; going on would run it twice.
    return;
  }
  // 4.
  if (reset) resetServices();
}

void HomePageNewUIV2State::openReleasesPage() {
  TalLog::trace("HomePage.openReleasesPage");
  kit::Navigator* nav = mounted() ? kit::Navigator::of(widget_) : nullptr;
  if (!nav) return;
  auto* page = new ReleasesPage;
  nav->push(page, page->title());
}

// ---------------------------------------------------------------- sign-out

void HomePageNewUIV2State::signOut(bool cleanUp) {
  // 1.
  TalLog::trace("HomePage._signOut");
  // The rebuild this causes shows the logout overlay over the page.
  setState([&] { logoutInProgress = true; });
  // 2.
  TPrefs& prefs = TPrefs::getInstance();
  menuGlobals().prefs = &prefs;
  // 3.
  auto nameRead = prefs.getString("username");
  auto supiRead = prefs.getString("supi");
  // Two tests for two cases: the read itself can fail, and a successful read can find no value.
  // Either one gives an empty text, and the sign-out goes on.
  const QString username = nameRead && *nameRead ? **nameRead : QString();
  const QString supi = supiRead && *supiRead ? **supiRead : QString();
  // 4. A name without its workspace signs out with an empty one.
  auto ws = getWorkspaceFromUsername(username);
  const QString workspace = ws ? *ws : QString();
  // 5.
  TalLog::debug("workspaceFinal :" + workspace + " username :" + username + " supi :" + supi);
  // 6. Not awaited. The body by the JSON writer, in its order and spacing.
  const QString body = "{\"username\": " + QString::fromStdString(base::Json(username.toStdString()).dump()) +
                       ",\"supi\": " + QString::fromStdString(base::Json(supi.toStdString()).dump()) +
                       ",\"tenantname\": " + QString::fromStdString(base::Json(workspace.toStdString()).dump()) + "}";
  // The answer is only logged, so the local sign-out does not depend on the server being
  // reachable. The callback captures nothing and can therefore run after the screen has gone.
  postWithHttpsUrlReturnResponse(TalAuth::getUserLogoutURI(), body, [](base::Result<int> code) {
    if (code)
      TalLog::debug("Log out post API response code: " + QString::number(*code));
    else
      TalLog::debug(QString::fromStdString(code.error().Text()));
  });
  // 7.
  prefs.setBool("auto_login", false);
  // 8. to 11.
  leaveSession(cleanUp, "HomePage._signOut: ");
}

// The shorter sign-out: it shows the same overlay and shares the same end, but posts nothing to
// the logout address, leaves "auto_login" as it is and asks for no clean-up.
void HomePageNewUIV2State::signOutFromUeAppWithoutNavPop() {
  // 1.
  TalLog::trace("HomePage._signOut");
  setState([&] { logoutInProgress = true; });
  // 2. to 5.
  leaveSession(false, "HomePage._signOutFromUeAppWithoutNavPop: ");
}

// The end both sign-outs share: the service's logout (a failure is logged
// under `logPrefix` and the pass still reaches the sign-in screen), the
// sign-in client's sign-out, the preferences, and after the wait (longer with
// a session up) onSignedOut, once per screen.
void HomePageNewUIV2State::leaveSession(bool cleanUp, const char* logPrefix) {
  try {
    ueapp::logout(cleanUp);
  } catch (const std::exception& ex) {
    TalLog::error(QString(logPrefix) + ex.what());
  }
  Auth* auth = widget_ ? widget_->auth() : nullptr;
  if (auth) auth->signOut();
  doLogoutInSharedPrefs();
  // The wait is chosen here, once; a change of ueState while the timer runs neither shortens nor
  // lengthens it.
  const base::Duration wait = ueState == "SessionConnected" ? kSignOutWaitConnected : kSignOutWait;
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  kit::UiTimer::once(widget_, wait, [w] {
    auto s = w.lock();
    // Two sign-outs can each have a timer running. With one started at 0 s and a wait of 15, and
    // another at 5 s with a wait of 3, the second reports at 8 s and the first finds the flag set
    // and does nothing.
    if (!s || s->signedOutCalled_) return;
    s->logoutInProgress = false;
    // Set before the callback, which may take the screen down. The local s keeps the state record
    // alive until the callback has returned.
    s->signedOutCalled_ = true;
    if (s->widget_ && s->widget_->onSignedOut()) s->widget_->onSignedOut()();
  });
}

void HomePageNewUIV2State::doLogoutInSharedPrefs() {
  TalLog::trace("HomePage.doLogoutInSharedPrefs");
  TPrefs& prefs = TPrefs::getInstance();
  // The next initSharedPrefs() sets this flag to true again. The address stored below is the one
  // restoreSelectedServer() starts from, so the user's choice of server does not outlast the
  // sign-out.
  prefs.setBool("is_verified_20210908", false);
  prefs.setString("selected_server_ip", settings().smartLocationHost);
}

// ---------------------------------------------------------------- exit

void HomePageNewUIV2State::cleanupAndExit() {
  // 1. Off in this build: the exit needs nothing of the service.
  if (!Feature::UEAPP_CLEANUP) {
    doExit();
    return;
  }
  // 2. Every outcome ends in the exit; the request's time-out is 0 s.
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  // A handler for each outcome; they differ only in what they log before doExit().
  UeappResponseHandler h;
  h.onSuccess = [w](const UeappEvent&) {
    if (auto s = w.lock()) s->onCleanupSuccess();
  };
  h.onFailed = [w](const UeappEvent&) {
    if (auto s = w.lock()) s->onCleanupFailed();
  };
  h.onTimeout = [w] {
    if (auto s = w.lock()) s->onCleanupTimeout();
  };
  h.onBusy = [w] {
    if (auto s = w.lock()) s->onCleanupBusy();
  };
  ueapp::appclose(std::move(h));
}

void HomePageNewUIV2State::onCleanupSuccess() {
  TalLog::info("HomePage.onCleanupSuccess");
  doExit();
}

void HomePageNewUIV2State::onCleanupFailed() {
  TalLog::error("HomePage.onCleanupFailed");
  doExit();
}

void HomePageNewUIV2State::onCleanupTimeout() {
  TalLog::error("HomePage.onCleanupTimeout");
  doExit();
}

void HomePageNewUIV2State::onCleanupBusy() {
  TalLog::error("HomePage.onCleanupBusy");
  doExit();
}

void HomePageNewUIV2State::doExit() {
  // Several paths lead here, among them the four clean-up outcomes and an idle tick that fires
  // again while the clean-up is still pending; only the first one closes the application.
  if (exiting_) return;
  exiting_ = true;
  TalLog::info("HomePage.exit");
  kit::closeApplication(0);
}

// ---------------------------------------------------------------- preferences

void HomePageNewUIV2State::initSharedPrefs() {
  // 1.
  TalLog::trace("HomePage.initSharedPrefs");
  TPrefs& prefs = TPrefs::getInstance();
  // 2.
  prefs.setBool("is_verified_20210908", true);
  // 4. An unreadable or out-of-range level goes; the next start of the log stores its own.
  auto level = prefs.getInt("log_level");
  // The order of the tests matters: the value is looked at only after the read has succeeded and
  // found one. A stored 7 stays, while 8 or -1 is removed.
  if (!level || !*level || **level < 0 || **level > 7) {
    if (prefs.containsKey("log_level")) prefs.remove("log_level");
  }
  // 5. The server choice: the stored address, the automatic choice when none.
  restoreSelectedServer();
  // 6.
  if (prefs.containsKey("periodic_logs")) {
    auto periodic = prefs.getBool("periodic_logs");
    // A value that cannot be read counts as off, but is not overwritten; only a missing key gets a
    // stored default.
    bool on = periodic && *periodic && **periodic;
    TalLog::trace(QString("Periodic logs value is ") + (on ? "true" : "false"));
  } else {
    TalLog::trace("Periodic logs value set to false");
    prefs.setBool("periodic_logs", false);
  }
  // 7.
  if (Feature::MUSIC) {
    if (prefs.containsKey("bgMusic")) {
      auto music = prefs.getBool("bgMusic");
      // When the stored value cannot be read, bgMusic keeps what it held before.
      if (music && *music) bgMusic = **music;
    } else {
      prefs.setBool("bgMusic", bgMusic);
    }
  }
}

// ---------------------------------------------------------------- checks and timers

void HomePageNewUIV2State::showServicesInactiveAlert() {
  TalLog::error("HomePage.showServicesInactiveAlert");
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  tallog_reporter::sendLogsToTalClientServer(std::make_shared<LogFileUploadHandler>(), "home_page:2657",
                                             [w](std::optional<HttpAnswer>) {
                                               auto s = w.lock();
                                               // The upload takes time, and the screen may have
                                               // gone or been taken off the navigator before its
                                               // answer arrives.
                                               if (!s || !s->mounted()) return;
                                               kit::Navigator* nav = kit::Navigator::of(s->widget_);
                                               if (!nav) return;
                                               auto parts = dialogCard(
                                                   "ServicesFailedDialog", "Services configuration failed",
                                                   "Services are not active.Please contact support.Logs were uploaded.");
                                               auto* okay = dialogButton("ServicesFailedDialogOkay", "Okay");
                                               parts.buttons->addWidget(okay);
                                               auto handle = nav->showDialog(parts.box, /*dismissible=*/true);
                                               // The button's closure lives inside the dialog, so a
                                               // strong handle in it could keep the dialog alive
                                               // through its own button. The weak one does nothing
                                               // once the dialog has closed.
                                               std::weak_ptr<kit::DialogHandle> wh = handle;
                                               QObject::connect(okay, &QPushButton::clicked, okay, [w, wh] {
                                                 if (auto s2 = w.lock())
                                                   s2->setState([&] { s2->servicesReady = true; });
                                                 if (auto h = wh.lock()) h->close();
                                               });
                                             });
}

void HomePageNewUIV2State::startIdleTimer() {
  TalLog::trace("STARTING IDLE TIMER");
  std::printf("STARTING IDLE TIMER\n");
  // Output to a pipe or a file is buffered; the flush makes the line appear at once.
  std::fflush(stdout);
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  // Not kept for stopping: it ticks as long as the screen lives, and a reset
  // of the count does not move its phase.
  idleTimer = kit::UiTimer::periodic(widget_, kIdleTick, [w] {
    auto s = w.lock();
    if (!s) return;
    TalLog::trace("CHECKING IDLE TIMEOUT");
    // The count is tested before it is lowered. After a reset to 720, 72 ticks bring it to 0 and
    // the 73rd leaves the application. As the ticks keep their own phase, that is between 720 and
    // 730 minutes after the reset.
    if (s->idleCounter <= 0) {
      TalLog::trace("-------- IDLE TIMEOUT");
      s->cleanupAndExit();
      return;
    }
    s->setState([&] { s->idleCounter -= 10; });
  });
}

void HomePageNewUIV2State::resetIdleTimer() {
  setState([&] { idleCounter = 720; });
}

void HomePageNewUIV2State::checkEmailVerification() {
  TalLog::trace("HomePage._checkEmailVerification");
  bool verified = true;
  // The hook comes first, then the sign-in client; with neither of them the initial true stands
  // and no sign-out follows.
  if (auto& hook = emailVerifiedHook())
    verified = hook();
  else if (Auth* auth = widget_ ? widget_->auth() : nullptr)
    verified = auth->isEmailVerified();
  // Stored before the early return, so the field is up to date for both answers.
  emailVerified = verified;
  if (verified) return;
  // The answer comes back on a later turn, once the screen is shown; the
  // screen's start-up then signs the unverified user out.
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  // With the widget as context, Qt drops the queued call if the widget is destroyed before the
  // event loop reaches it.
  QMetaObject::invokeMethod(
      widget_,
      [w] {
        auto s = w.lock();
        if (!s || !s->mounted()) return;
        // The dialog goes up first. The sign-out reports only after its wait of 3 or 15 s, which
        // gives the user time to read it and ask for another mail.
        s->showVerifyEmailDialog();
        s->signOut(false);
      },
      Qt::QueuedConnection);
}

void HomePageNewUIV2State::showVerifyEmailDialog() {
  TalLog::trace("HomePage._showVerifyEmailDialog");
  kit::Navigator* nav = mounted() ? kit::Navigator::of(widget_) : nullptr;
  if (!nav) return;
  auto parts = dialogCard("VerifyEmailDialog", "Verify your account", "Please verify account in the link sent to email");
  auto* resend = dialogButton("VerifyEmailDialogResend", "Resend verification email");
  auto* dismiss = dialogButton("VerifyEmailDialogDismiss", "Dismiss");
  parts.buttons->addWidget(resend);
  parts.buttons->addWidget(dismiss);
  auto handle = nav->showDialog(parts.box, /*dismissible=*/true);
  std::weak_ptr<kit::DialogHandle> wh = handle;
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  QObject::connect(resend, &QPushButton::clicked, resend, [w, wh] {
    // Closed before the next step, because resendVerifyEmail() opens a dialog of its own and this
    // one would stay beneath it.
    if (auto h = wh.lock()) h->close();
    if (auto s = w.lock()) s->resendVerifyEmail();
  });
  // The button is also the connection's context, so the connection ends together with the dialog
  // that contains it.
  QObject::connect(dismiss, &QPushButton::clicked, dismiss, [wh] {
    if (auto h = wh.lock()) h->close();
  });
}

void HomePageNewUIV2State::resendVerifyEmail() {
  TalLog::trace("HomePage._resendVerifyEmail");
  if (Auth* auth = widget_ ? widget_->auth() : nullptr) auth->sendEmailVerification();
  showVerifyEmailSentDialog();
}

void HomePageNewUIV2State::showVerifyEmailSentDialog() {
  TalLog::trace("HomePage._showVerifyEmailSentDialog");
  kit::Navigator* nav = mounted() ? kit::Navigator::of(widget_) : nullptr;
  if (!nav) return;
  auto parts =
      dialogCard("VerifyEmailSentDialog", "Verify your account", "Link to verify account has been sent to your email");
  auto* dismiss = dialogButton("VerifyEmailSentDialogDismiss", "Dismiss");
  parts.buttons->addWidget(dismiss);
  // The card may also be closed without its button, so nothing but closing is tied to the button.
  auto handle = nav->showDialog(parts.box, /*dismissible=*/true);
  std::weak_ptr<kit::DialogHandle> wh = handle;
  QObject::connect(dismiss, &QPushButton::clicked, dismiss, [wh] {
    if (auto h = wh.lock()) h->close();
  });
}

// ---------------------------------------------------------------- upload progress

void HomePageNewUIV2State::onUploadStart() { TalLog::error("Log Upload started."); }

void HomePageNewUIV2State::onUploadProgressChange(double progress) {
  TalLog::error("Log Upload in progress: " + QString::number(progress) + ".");
}

// Both results call into ueapp, so the service hears of a failure as well and is not left without
// an answer.
void HomePageNewUIV2State::onUploadComplete(bool result) {
  TalLog::error("Log Upload Complete.");
  // Only a finished upload clears the service's request; a failed one says
  // so, and the service asks again later.
  if (result)
    ueapp::acknowledgeLogUploadSuccess();
  else
    ueapp::sendMessage(base::Json{{"action", "AutoUploadLogStatus"}, {"upload_log", false}});
}

}  // namespace ui
