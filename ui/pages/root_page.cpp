/*
 * Chooses the screen that fills the root page from a stored sign-in flag and swaps it when that
 * state changes. At construction checkSharedPref() reads the flag and goes on to onLoggedIn() or
 * onSignedOut(), which store the flag, set authStatus_ and ask for a rebuild. onRebuild() turns
 * the status and user name into a kind of screen, and show() exchanges the child widget. The login
 * and home screens report back through callbacks that enter the same two methods.
 */
#include "ui/pages/root_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/app/tal_theme.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/pages/login_page.h"
#include "ui/pages/progress_indicators.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"

namespace ui {

namespace {

// Key of the stored sign-in flag; under another key, a user already signed in would be sent to the
// login screen.
constexpr const char* kIsVerified = "is_verified_20210908";

// The waiting screen: a centred circular progress indicator.
class WaitingScreen : public QWidget {
 public:
  explicit WaitingScreen(QWidget* parent) : QWidget(parent) {
    setObjectName("waitingScreen");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, TalTheme::getThemeData().scaffoldBackgroundColor);
    setPalette(pal);
    auto* v = new QVBoxLayout(this);
    auto* spinner = new CircularProgress(TalTheme::getThemeData().primaryColor, 4, this);
    spinner->setObjectName("waitingIndicator");
    spinner->setFixedSize(36, 36);
    v->addWidget(spinner, 0, Qt::AlignCenter);
  }
};

}  // namespace

QString authStatusName(AuthStatus s) {
  switch (s) {
    case AuthStatus::NOT_IDENTIFIED:
      return "AuthStatus.NOT_IDENTIFIED";
    case AuthStatus::NOT_LOGGED_IN:
      return "AuthStatus.NOT_LOGGED_IN";
    case AuthStatus::LOGGED_IN:
      return "AuthStatus.LOGGED_IN";
  }
  return {};
}

RootPage::RootPage(std::unique_ptr<Auth> auth, QVariantMap appSettings, QWidget* parent)
    : kit::Page(parent), auth_(std::move(auth)), appSettings_(std::move(appSettings)) {
  setObjectName("RootPage");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  // The status is still NOT_IDENTIFIED here, which onRebuild() maps to the waiting screen. The
  // layout has to exist by now, because show() adds the screen to it.
  rebuild();
  checkSharedPref();
}

RootPage::~RootPage() {
  // The shown screen goes first, while the callbacks it holds still have their owner.
  delete child_.data();
  disposeOnce();
}

void RootPage::checkSharedPref() {
  TalLog::error("checkSharedPref");
  TPrefs& prefs = TPrefs::getInstance();
  bool contains = prefs.containsKey(kIsVerified);
  TalLog::debug(QString("prefs.containsKey ") + (contains ? "true" : "false"));
  auto value = prefs.getBool(kIsVerified);
  // The read result, the entry inside it and its value must all hold, so a missing entry counts as
  // not signed in.
  bool verified = value && *value && **value;
  TalLog::debug(QString("prefs IS_VERIFIED value  ") +
                (value && *value ? (**value ? "true" : "false") : QString("null")));
  if (contains && verified) {
    TalLog::error("User found logged in");
    authStatus_ = AuthStatus::LOGGED_IN;
    // Written only when absent, so a choice already stored survives.
    if (!prefs.containsKey("auto_login")) prefs.setBool("auto_login", true);
    onLoggedIn();
  } else {
    TalLog::error("User NOT found logged in");
    authStatus_ = AuthStatus::NOT_LOGGED_IN;
    if (!prefs.containsKey("auto_login")) prefs.setBool("auto_login", true);
    // The default server is stored before onSignedOut() asks for the login screen. A later
    // sign-out through the callback does not come through here.
    initSharedPrefs();
    onSignedOut();
  }
  TalLog::error("Logged in Status :::: " + authStatusName(authStatus_));
}

void RootPage::initSharedPrefs() { TPrefs::getInstance().setString("selected_server_ip", settings().smartLocationHost); }

void RootPage::onLoggedIn() {
  TPrefs& prefs = TPrefs::getInstance();
  prefs.setBool(kIsVerified, true);
  authStatus_ = AuthStatus::LOGGED_IN;
  auto name = prefs.getString("username");
  // With no stored username the name stays empty, and onRebuild() keeps the waiting screen
  // although the status is LOGGED_IN. The username must therefore be stored before this method is
  // called.
  userName_ = name && *name ? **name : QString();
  rebuild();
}

void RootPage::onSignedOut() {
  TalLog::error("::: RootPage.onSignedOut :::");
  authStatus_ = AuthStatus::NOT_LOGGED_IN;
  TPrefs::getInstance().setBool(kIsVerified, false);
  rebuild();
}

void RootPage::onRebuild() {
  TalLog::error("::: RootPage.build authStatus:" + authStatusName(authStatus_) + ":::");
  switch (authStatus_) {
    case AuthStatus::NOT_LOGGED_IN:
      TalLog::error("in NOT LOGGED IN");
      show(Shown::kLogin);
      return;
    case AuthStatus::LOGGED_IN:
      TalLog::error("in LOGGED IN");
      if (!userName_.isEmpty()) {
        show(Shown::kHome);
        return;
      }
      TalLog::error("in NOT_IDENTIFIED");
      show(Shown::kWaiting);
      return;
    case AuthStatus::NOT_IDENTIFIED:
      TalLog::error("in DEFAULT");
      show(Shown::kWaiting);
      return;
  }
}

void RootPage::show(Shown kind) {
  // A rebuild that asks for the same kind keeps the living screen and its state. child_ is a
  // QPointer, so a screen deleted elsewhere reads as null and is made again.
  if (kind == shown_ && child_) return;
  QPointer<RootPage> self(this);
  // The callbacks outlive nothing: a late call after the root has gone does nothing.
  auto loggedIn = [self] {
    if (self) self->onLoggedIn();
  };
  auto signedOut = [self] {
    if (self) self->onSignedOut();
  };
  QWidget* next = nullptr;
  switch (kind) {
    case Shown::kLogin:
      next = new LoginPage(appSettings_, loggedIn, signedOut, this);
      break;
    case Shown::kHome:
      next = new HomePageNewUIV2(appSettings_, auth_.get(), signedOut, this);
      break;
    case Shown::kWaiting:
    case Shown::kNone:
      next = waitingScreen();
      break;
  }
  QWidget* old = child_;
  child_ = next;
  shown_ = kind;
  layout()->addWidget(next);
  next->show();
  if (old) {
    layout()->removeWidget(old);
    old->hide();
    if (auto* page = qobject_cast<kit::Page*>(old)) page->disposeOnce();
    // The old screen may be the one whose callback led here, so deleting it at once would destroy
    // an object still on the call stack. Because deletion waits, a kit::Page is disposed right
    // away; the plain waiting widget skips that step.
    old->deleteLater();
  }
}

QWidget* RootPage::waitingScreen() { return new WaitingScreen(this); }

}  // namespace ui
