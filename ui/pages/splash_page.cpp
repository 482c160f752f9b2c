/*
 * Runs the start-up screen and decides when the program may leave it. A one-second timer waits for
 * the log, then the service is asked for Init, and its answer either fills the preferences,
 * retries, shows a dialog or closes the program. A second one-second timer opens the root page
 * once both the Init steps and the configuration's update check are done. Callbacks that may
 * outlive the page hold a QPointer to it, and work that must not run inside a callback or a paint
 * is queued to the next turn of the event loop.
 */
#include "ui/pages/splash_page.h"

#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "quill/method_channel.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/toast.h"
#include "ui/app/my_app.h"
#include "ui/app/tal_theme.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/pages/progress_indicators.h"
#include "ui/pages/root_page.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/services/watchers.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

constexpr int kLogoSide = 150;
constexpr int kGap = 35;
constexpr int kDotsBoxWidth = 180;
constexpr int kDotsBoxHeight = 60;
constexpr int kCacheMargin = 16;
constexpr int kDialogWidth = 340;

// Turns one value into log text, calling itself for lists and eventDataText for maps, so nesting
// of any depth is written out and the key left out there stays out of inner maps too.
QString ValueText(const QVariant& v) {
  if (v.typeId() == QMetaType::Bool) return v.toBool() ? "true" : "false";
  if (v.typeId() == QMetaType::QVariantMap) return eventDataText(v.toMap());
  if (v.typeId() == QMetaType::QVariantList) {
    QStringList parts;
    for (const QVariant& e : v.toList()) parts << ValueText(e);
    return "[" + parts.join(", ") + "]";
  }
  if (v.isNull()) return "null";
  return v.toString();
}

// The shown decimal text of an unsigned number, whatever type it arrived in.
QString DecimalText(const QVariant& v) {
  // Tries the whole number first, because a double cannot hold every 64-bit value exactly. The
  // text "1e3" fails that test, passes as the double 1000 and gives "1000"; text that is no number
  // comes back unchanged.
  bool ok = false;
  qulonglong n = v.toULongLong(&ok);
  if (ok) return QString::number(n);
  double d = v.toDouble(&ok);
  if (ok && d >= 0) return QString::number(qulonglong(d));
  return v.toString();
}

// The arguments of a window call as a log line shows them.
QString ArgsText(const quill::EncodableValue& v) {
  if (v.IsNull()) return "null";
  if (auto* s = std::get_if<std::string>(&v)) return QString::fromStdString(*s);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (std::holds_alternative<int32_t>(v) || std::holds_alternative<int64_t>(v)) return QString::number(v.LongValue());
  // Lists, maps, doubles and other kinds are only marked as present, their content is not logged.
  return "(value)";
}

// The dialog's box: as wide as the view allows a dialog to be.
class DialogBox : public QWidget {
 public:
  // Only the width is fixed; the height still comes from the layout, so the box grows when the key
  // line is added or its text wraps.
  QSize sizeHint() const override { return {kDialogWidth, QWidget::sizeHint().height()}; }
};

}  // namespace

// QVariantMap iterates in key order, so the text does not depend on the order of arrival: tpm true
// and always_on false give "{always_on: false, tpm: true}".
QString eventDataText(const QVariantMap& data) {
  QStringList parts;
  for (auto it = data.begin(); it != data.end(); ++it) {
    // The code is kept out of the text because callers write the result to the log.
    if (it.key() == "unInstallCode") continue;
    parts << it.key() + ": " + ValueText(it.value());
  }
  return "{" + parts.join(", ") + "}";
}

// Builds the one line that tells the user why the access key cannot be used. An empty result means
// there is nothing to report, and showInitFailDialog relies on that to leave the line out.
QString commandTokenFailLine(const CommandTokenState& t) {
  using K = CommandTokenState::Kind;
  switch (t.state) {
    case K::kOk:
      return {};
    case K::kMissing:
      // The arguments go in through one arg() call, so a percent sign in the path is not taken for
      // a placeholder.
      return QString("Cannot read the service's access key %1: %2. Is the service running?")
          .arg(t.path, t.reason.isEmpty() ? "No such file or directory" : t.reason);
    case K::kUnreadable:
      // Without a group name there is no membership to suggest, so the advice falls back to a
      // restart.
      if (t.group.isEmpty())
        return QString("Cannot read the service's access key %1: %2. Restart the service.").arg(t.path, t.reason);
      return QString("Cannot read the service's access key %1: %2 (group %3). Add your user to the group %3, then "
                     "log in again.")
          .arg(t.path, t.reason, t.group);
    case K::kMalformed:
      return QString("Cannot use the service's access key %1: %2. Restart the service.")
          .arg(t.path, t.reason.isEmpty() ? "malformed" : t.reason);
    case K::kRefused:
      return QString("The service refused its access key %1 (Unauthorized). Restart the service.").arg(t.path);
  }
  return {};
}

SplashPage::SplashPage(QWidget* parent) : kit::Page(parent) {
  setObjectName("SplashPage");
  const ThemeData& theme = TalTheme::getThemeData();

  // The children are placed by layoutChildren and not by a layout, hence the fixed sizes. If the
  // asset cannot be loaded the label stays empty but keeps its 150 by 150 place.
  logo_ = new QLabel(this);
  logo_->setObjectName("logo");
  logo_->setAlignment(Qt::AlignCenter);
  QPixmap logo = assetPixmap(kLogoAsset, QSize(kLogoSide, kLogoSide));
  if (!logo.isNull()) logo_->setPixmap(logo);
  logo_->setFixedSize(kLogoSide, kLogoSide);

  dotsBox_ = new QWidget(this);
  dotsBox_->setObjectName("dotsBox");
  dotsBox_->setFixedSize(kDotsBoxWidth, kDotsBoxHeight);
  auto* box = new QVBoxLayout(dotsBox_);
  box->setContentsMargins(0, 0, 0, 0);
  dots_ = new ThreeBounce(Qt::white, 30, 850, dotsBox_);
  dots_->setObjectName("dots");
  box->addWidget(dots_);

  cacheText_ = new QLabel(kCacheText, this);
  cacheText_->setObjectName("cacheText");
  cacheText_->setAlignment(Qt::AlignCenter);
  QPalette pal = cacheText_->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  cacheText_->setPalette(pal);
  cacheText_->setFont(theme.subtitle2.scaled(14.0 / theme.subtitle2.size).font());
  cacheText_->hide();

  initState();
  rebuild();
}

// Called here and not left to the base destructor, where a virtual call would no longer reach this
// class's dispose().
SplashPage::~SplashPage() { disposeOnce(); }

void SplashPage::initState() {
  // 1. This screen answers the window program's calls from now on.
  if (quill::BinaryMessenger* m = uiMessenger()) {
    helper_ = std::make_unique<quill::MethodChannel>(m, "quill.native/helper");
    // The handler can be called when the page is already gone, so it checks this pointer both
    // before queuing and again when the queued call runs.
    QPointer<SplashPage> self(this);
    helper_->SetMethodCallHandler([self](const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
      QString method = QString::fromStdString(call.method);
      TalLog::debug("method : " + method);
      TalLog::debug("args " + ArgsText(call.arguments));
      if (self) {
        QMetaObject::invokeMethod(
            self, [self, method] { if (self) self->handleLifecycleMethodCall(method); }, Qt::QueuedConnection);
      }
      // Each call gets this answer at once, whatever its method and whether or not the page still
      // exists; the work itself follows later.
      result->Success(quill::EncodableValue("Event Received"));
    });
  }
  // 2. The tray application's answers (the Windows branch).
  trayConnection_.startReceiving();
  // 3. The UI log and its one-second check.
  initLog();
  // 4. The built-in certificates (nothing to write on this build).
  Cert::copyCertToDir();
  // 5. The one-second check that opens the root screen.
  initCheckTimer_ = kit::UiTimer::periodic(this, base::Second, [this] { checkIsInitDone(); });
  // 6. The global configuration with its update check.
  config_service::init(this);
  // 7., 8. The version text (read on the next turn, so the line carries the initial text).
  QMetaObject::invokeMethod(this, [this] { getCompleteVersion(); }, Qt::QueuedConnection);
  TalLog::error("Current running version: " + versionText_);
  // 9.
  initSharePref();
  // 10. After the first frame: paintEvent.
}

void SplashPage::initLog() {
  // The timer starts before the log does. If init fails, only a warning is printed and the timer
  // goes on checking, so Init is not sent until the log reports itself initialised.
  logInitTimer_ = kit::UiTimer::periodic(this, base::Second, [this] { checkLogInit(); });
  if (auto st = TalLog::init(); !st) qWarning("UI log: %s", st.error().Text().c_str());
}

void SplashPage::checkLogInit() {
  TalLog::debug("checkLogInit");
  TalLog::debug(" ::: checkLogInit Called ::: ");
  if (!TalLog::isInitialised) return;
  TalLog::debug("Log Initialised : " + TalLog::logFilePath);
  // Cancelled at the first success, otherwise each later tick would schedule another Init.
  if (logInitTimer_) logInitTimer_->cancel();
  checkIfTalvoServiceIsRunning();
  kit::UiTimer::once(this, base::Second * 2, [this] { initUeapp(); });
}

void SplashPage::checkIsInitDone() {
  ++initCheckTicks_;
  // The eleventh tick, about eleven seconds after the start, brings up the waiting text; the
  // second condition keeps later ticks from setting it again.
  if (initCheckTicks_ > 10 && !showCacheText_) setState([this] { showCacheText_ = true; });
  // The two flags are set independently and in either order, so both are polled here.
  if (isInitDone_ && config_service::isUpdateCheckDone) {
    // Stopped before the root page opens, so that a later tick cannot push a second one.
    if (initCheckTimer_) initCheckTimer_->cancel();
    TalLog::debug(" ::: UEAPP Init Done Opening Root page ::: ");
    trayConnection_.stopReceiving();
    openRootPage();
  }
}

void SplashPage::carryTalvoServiceChecking() {
  TalLog::debug("After Build");
  checkIfTalvoServiceIsRunning();
}

void SplashPage::checkIfTalvoServiceIsRunning() {
  // Asked twice during a start, once after the first paint and once when the log is ready. Replies
  // come in through trayConnection_, not as a result here.
  base::Json query = base::Json::object();
  query["operation"] = "query";
  query["serviceName"] = "talvo-svc";
  trayConnection_.sendDataToTrayApp(query);
}

void SplashPage::initUeapp() {
  // Counts the attempts of the present round; onInitTimeout reads it to choose between another try
  // and the dialog.
  ++initRetryCount_;
  TalLog::debug(QString("initRetryCount: %1").arg(initRetryCount_));
  QPointer<SplashPage> self(this);
  UeappResponseHandler h;
  h.onSuccess = [self](const UeappEvent& e) {
    // The steps run once the link has ended Init's request.
    if (self) QMetaObject::invokeMethod(self, [self, e] { if (self) self->onInitSuccess(e); }, Qt::QueuedConnection);
  };
  h.onFailed = [self](const UeappEvent& e) {
    if (self) self->onInitFailed(e);
  };
  h.onTimeout = [self] {
    if (self) self->onInitTimeout();
  };
  h.onBusy = [self] {
    if (self) self->onBusy();
  };
  ueapp::init(h);
}

// Stores what the service reported in the preferences, asks for the user certificates and lets the
// root page open three seconds later. Each setting is tested with contains(), so a reported false
// is kept apart from a missing key, which gets its default.
void SplashPage::onInitSuccess(const UeappEvent& event) {
  TPrefs& prefs = TPrefs::getInstance();
  const QVariantMap& data = event.data;
  QString dataText = eventDataText(data);
  // 1.
  TalLog::error("ON INIT SUCCESS");
  TalLog::trace("onInitSuccess");
  TalLog::error("UEAPP INIT EVENT " + dataText);
  // 2.
  if (!prefs.containsKey("logourl")) prefs.setString("logourl", settings().defaultLogoUrl);
  // Sets only the flag; the page opens on the next tick of checkIsInitDone, so up to about a
  // second more may pass after these three.
  auto finish = [this] { kit::UiTimer::once(this, base::Second * 3, [this] { isInitDone_ = true; }); };
  // 3.
  if (data.isEmpty()) {
    // An empty answer ends here: no certificates are requested, always_on keeps its stored value
    // and the tray gets no uninstall code.
    prefs.setBool("private_cert", false);
    prefs.setBool("tpm", false);
    finish();
    return;
  }
  // 4.
  if (data.contains("always_on")) {
    TalLog::trace("AlwaysON found : " + ValueText(data["always_on"]));
    prefs.setBool("always_on", data["always_on"].toBool());
  } else {
    TalLog::trace("AlwaysON not found in json setting them default : " + dataText);
    // The default here is true, unlike the other settings below, which fall back to false.
    prefs.setBool("always_on", true);
  }
  // 5.
  if (Feature::ALWAYS_CONNECT) {
    if (data.contains("always_connected")) {
      TalLog::trace("Always Connected found : " + ValueText(data["always_connected"]));
      prefs.setBool("always_connected", data["always_connected"].toBool());
    } else {
      TalLog::error("Always Connected not found in json setting them default : " + dataText);
      prefs.setBool("always_connected", false);
    }
  }
  // 6.
  if (Feature::TPM) {
    if (data.contains("tpm")) {
      TalLog::trace("TPM found : " + ValueText(data["tpm"]));
      // The same "tpm" answer is stored under two keys: "hrt" here, only with the feature on, and
      // "tpm" further down in either case.
      prefs.setBool("hrt", data["tpm"].toBool());
    } else {
      TalLog::error("TPM not found in json setting them default : " + dataText);
      prefs.setBool("hrt", false);
    }
  }
  // 7., 8.
  prefs.setBool("private_cert", true);
  ueapp::enableUserCerts();
  // 9.
  if (data.contains("tpm")) {
    TalLog::trace("TPM found : " + ValueText(data["tpm"]));
    prefs.setBool("tpm", data["tpm"].toBool());
  } else {
    TalLog::trace("TPM not found in json setting them false : " + dataText);
    prefs.setBool("tpm", false);
  }
  if (data.contains("unInstallCode")) {
    TalLog::trace("[Spalsh Page] UNINSTALL CODE found");
    trayConnection_.updateUninstallCode(DecimalText(data["unInstallCode"]));
  } else {
    TalLog::trace("[Spalsh Page] UNINSTALL CODE not found in json setting them false : " + dataText);
    // The tray is told "0" when the service sent no code, so it gets a message in both cases.
    trayConnection_.updateUninstallCode("0");
  }
  // 10.
  finish();
}

void SplashPage::onInitFailed(const UeappEvent& event) {
  TalLog::trace("onInitFailed");
  TalLog::error("onInitFailed : " + event.devMsg);
  // With the check stopped, this page no longer opens the root page, nor does the waiting text
  // come back. A message from the service leaves the screen standing to be read; without one the
  // program closes.
  if (initCheckTimer_) initCheckTimer_->cancel();
  if (!event.userMsg.isEmpty()) {
    kit::showSnackBarWithKey(this, event.userMsg);
    setState([this] { showCacheText_ = false; });
    return;
  }
  kit::showSnackBarWithKey(this, kInitFailedText);
  kit::closeApplication(0);
}

void SplashPage::onInitTimeout() {
  // Waits three seconds, then retries once per round. The first timeout finds the count at 1 and
  // calls initUeapp, which makes it 2; the second finds 2, resets it to 0 and shows the dialog.
  kit::UiTimer::once(this, base::Second * 3, [this] {
    TalLog::trace("onInitTimeout");
    TalLog::trace("after App Initialisation Failed snack bar display");
    if (initRetryCount_ == 2) {
      initRetryCount_ = 0;
      showInitFailDialog();
    } else {
      initUeapp();
    }
  });
}

void SplashPage::onBusy() {
  kit::showSnackBarWithKey(this, kInitFailedText);
  // The delay leaves the message on screen for three seconds before the program closes; a busy
  // service is not asked again.
  kit::UiTimer::once(this, base::Second * 3, [] {
    TalLog::trace("onBusy");
    TalLog::trace("after App Initialisation Failed snack bar display");
    kit::closeApplication(0);
  });
}

void SplashPage::showInitFailDialog() {
  kit::Navigator* nav = kit::Navigator::of(this);
  // Created without a parent, so it must end up with the navigator or be deleted at the end of
  // this method.
  auto* content = new DialogBox();
  content->setObjectName("InitFailDialog");
  content->setAutoFillBackground(true);
  QPalette pal = content->palette();
  pal.setColor(QPalette::Window, Qt::white);
  pal.setColor(QPalette::WindowText, Qt::black);
  content->setPalette(pal);
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(24, 20, 24, 8);
  v->setSpacing(12);
  auto* title = new QLabel("Talvo", content);
  title->setObjectName("dialogTitle");
  title->setFont(TalTheme::getThemeData().headline6.font());
  auto* text = new QLabel(QString(kInitFailedText) + ".", content);
  text->setObjectName("dialogText");
  text->setWordWrap(true);
  v->addWidget(title);
  v->addWidget(text);
  // Read when the dialog is built, so it describes the key as it stands after the failed attempts.
  // The line is also logged, as the dialog vanishes with the program.
  QString tokenLine = commandTokenFailLine(ueapp::commandTokenState());
  if (!tokenLine.isEmpty()) {
    auto* line = new QLabel(tokenLine, content);
    line->setObjectName("tokenLine");
    line->setWordWrap(true);
    QFont f = line->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    line->setFont(f);
    v->addWidget(line);
    TalLog::error(tokenLine);
  }
  auto* close = new QPushButton("Close", content);
  close->setObjectName("closeButton");
  close->setFlat(true);
  QPalette bp = close->palette();
  bp.setColor(QPalette::ButtonText, TalTheme::getThemeData().primaryColor);
  close->setPalette(bp);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(close);
  v->addLayout(row);
  QObject::connect(close, &QPushButton::clicked, content, [] { kit::closeApplication(0); });
  if (nav)
    nav->showDialog(content, false);
  else
    delete content;
}

void SplashPage::onAppClose() {
  TalLog::info("SplashPage.exit");
  kit::closeApplication(0);
}

void SplashPage::onBackPressed() {
  TalLog::debug("Back button pressed at SplashPage");
  onAppClose();
}

void SplashPage::handleLifecycleMethodCall(const QString& method) {
  TalLog::debug(method);
  // Only the closing of the window has an effect; other methods are just logged.
  if (method == "WindowClosed") onAppClose();
}

void SplashPage::getCompleteVersion() {
  auto v = getCompeteVersion();
  // Two levels are checked: the call may fail, or succeed without a version. Both give an empty
  // text.
  QString text = v && *v ? **v : QString();
  setState([this, text] { versionText_ = text; });
}

void SplashPage::initSharePref() { TPrefs::getInstance().remove("devPosUrl"); }

void SplashPage::openRootPage() {
  kit::Navigator* nav = kit::Navigator::of(this);
  if (!nav) return;
  // The root page receives its own new Auth and takes ownership of it.
  nav->pushFull(new RootPage(std::make_unique<Auth>(), appSettings()));
}

void SplashPage::onRebuild() {
  TalLog::trace("SplashPage.build : " + versionText_);
  // The label follows the flag on each rebuild, so change showCacheText_ through setState and not
  // the label itself.
  cacheText_->setVisible(showCacheText_);
}

// After a normal start this is the second stop, since checkIsInitDone has already made one.
void SplashPage::dispose() { trayConnection_.stopReceiving(); }

void SplashPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), TalTheme::getThemeData().accentColor);
  // Painting happens many times, the service check only once. It is queued so that nothing is sent
  // from inside the paint.
  if (!firstFrameSeen_) {
    firstFrameSeen_ = true;
    QMetaObject::invokeMethod(this, [this] { carryTalvoServiceChecking(); }, Qt::QueuedConnection);
  }
}

void SplashPage::resizeEvent(QResizeEvent*) { layoutChildren(); }

void SplashPage::layoutChildren() {
  // The logo, gap and dots form one centred column of 150 + 35 + 60 = 245. In a window of 420 by
  // 640 its top is (640 - 245) / 2 = 197, the logo starts at x 135 and the dots at 120, 382.
  int column = kLogoSide + kGap + kDotsBoxHeight;
  int top = (height() - column) / 2;
  logo_->move((width() - kLogoSide) / 2, top);
  dotsBox_->move((width() - kDotsBoxWidth) / 2, top + kLogoSide + kGap);
  // The text is tied to the bottom edge and is not part of the column, so showing it does not move
  // the logo or the dots.
  int textHeight = cacheText_->sizeHint().height();
  cacheText_->setGeometry(kCacheMargin, height() - kCacheMargin - textHeight, width() - 2 * kCacheMargin, textHeight);
}

}  // namespace ui
