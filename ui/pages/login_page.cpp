/*
 * Runs a sign-in screen whose panels sit side by side in one row that slides behind a card. User
 * actions and the answers of auth_ change state_; onRebuild carries that state into the widgets,
 * and layoutChildren computes their geometry from it. getList decides which panels exist, so a
 * panel index has meaning only together with the current ssoType and privateCertEnabled.
 * _goToElement changes the index, moves the keyboard focus and starts the slide. Countdown labels
 * run beside the network calls and bring the screen back to the first panel when time runs out.
 */
#include "ui/pages/login_page.h"
#include "ui/pages/login_leave.h"

#include <QApplication>
#include <QEasingCurve>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QVariantAnimation>
#include <cmath>

#include "quill/method_channel.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/text.h"
#include "quill/widgets/toast.h"
#include "ui/app/tal_theme.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/pages/progress_indicators.h"
#include "ui/pages/splash_page.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

constexpr int kLogoSide = 150;
constexpr base::Duration kResendLength = base::Second * 60;
// QColor built from a QRgb value ignores the alpha byte and is opaque, so the leading FF in these
// constants has no effect of its own.
const QColor kGrey(0xFF9E9E9E);

// Returns a reference to one function-local static, so the getter and the testing setter work on
// the same value. It is kDesktop until it is set.
LoginPlatform& platformSwitch() {
  static LoginPlatform p = LoginPlatform::kDesktop;
  return p;
}

// Sizes are pixels rather than points, because the layout uses fixed pixel heights and point sizes
// would change with the screen's DPI.
QFont pixelFont(int px, int weight = QFont::Normal) {
  QFont f("DejaVu Sans");
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// Produces the "#AARRGGBB" form, which style sheets accept; opaque kGrey becomes "#ff9e9e9e".
QString colorCss(const QColor& c) { return c.name(QColor::HexArgb); }

// A rounded box of one colour that clips its children (the card).
class RoundedBox : public QWidget {
 public:
  RoundedBox(QWidget* parent) : QWidget(parent) {}
  // A plain field with no setter: assigning it does not repaint by itself. onRebuild sets colour
  // and radius and relies on its closing update() of the page, which repaints the children too.
  QColor color = Qt::white;
  qreal radius = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(rect()), radius, radius);
  }
};

// A plain box of one colour (the panels).
class ColorBox : public QWidget {
 public:
  ColorBox(QColor c, QWidget* parent) : QWidget(parent), color(c) {}
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color); }
};

// Four cubes in a square that fade out and in one after the other, a cycle
// of 2400 ms on the animation time of the process clock.
class FadingCube : public QWidget {
 public:
  FadingCube(QColor color, QWidget* parent) : QWidget(parent), color_(color) {
    anim_.setStartValue(0.0);
    anim_.setEndValue(1.0);
    anim_.setDuration(2400);
    // A loop count of -1 repeats without end, so the cubes keep asking for repaints until the
    // widget is destroyed or the animation is stopped.
    anim_.setLoopCount(-1);
    QObject::connect(&anim_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    anim_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The two-by-two square takes 0.7 of the shorter side, so it still fits after the 45 degree
    // turn. In a 100 px box a cube is 35 px, the square 70 px and its diagonal about 99 px.
    qreal side = std::min(width(), height()) / 2.0 * 0.7;
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(45);
    qreal phase = anim_.currentValue().toReal();
    // Clockwise: top-left, top-right, bottom-right, bottom-left, a quarter cycle apart.
    const QPointF at[4] = {{-side, -side}, {0, -side}, {0, 0}, {-side, 0}};
    for (int i = 0; i < 4; ++i) {
      // Each cube runs 0.125 of the cycle, 300 ms, behind the one before it. Adding 1.0 keeps the
      // argument of fmod from going negative, as fmod keeps the sign: at phase 0 cube 1 gets
      // fmod(0.875, 1) = 0.875.
      qreal t = std::fmod(phase - i * 0.125 + 1.0, 1.0);
      // Opaque up to 0.1, fading out until 0.35, hidden until 0.75, then fading back in by 1.0, so
      // the end of a cycle meets its start without a jump. At t = 0.875 the opacity is 0.125 /
      // 0.25 = 0.5.
      qreal opacity = t < 0.1 ? 1.0 : (t < 0.35 ? 1.0 - (t - 0.1) / 0.25 : (t < 0.75 ? 0.0 : (t - 0.75) / 0.25));
      QColor c = color_;
      c.setAlphaF(opacity);
      p.fillRect(QRectF(at[i], QSizeF(side, side)), c);
    }
  }

 private:
  QColor color_;
  QVariantAnimation anim_;
};

// A white circle with a check mark.
// Draws the outgoing snapshot scaled by 1 - t and the incoming one by t, both
// about the centre; the views themselves are hidden meanwhile.
// A view's picture on a transparent ground, so the panel's colour shows
// around and through it while it is scaled.
QPixmap Snapshot(QWidget* w) {
  const qreal dpr = w->devicePixelRatioF();
  // The pixmap is allocated in device pixels and then told its ratio, so it stays sharp and still
  // measures the widget's logical size when drawn. A 300 x 200 view at ratio 2 gets 600 x 400
  // pixels.
  QPixmap pm(w->size() * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  // DrawChildren alone leaves out the window background, which would otherwise cover the
  // transparent fill. Children that are explicitly hidden are missing from the picture, so set
  // visibility and geometry before calling this.
  w->render(&pm, QPoint(), QRegion(), QWidget::DrawChildren);
  return pm;
}

class ScaleSwitch : public QWidget {
 public:
  // The overlay covers the whole success panel while it plays, so mouse events are passed through
  // to what lies beneath.
  explicit ScaleSwitch(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  QPixmap outgoing, incoming;
  double t = 0;  // the incoming view's scale; the outgoing one's is 1 - t

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    auto draw = [&](const QPixmap& pm, double k) {
      // Skips a view that has no picture, as when one switch interrupts another, and a scale of 0,
      // which would make the transform impossible to invert. At t = 0 only the outgoing view is
      // drawn; at t = 0.25 the two scales are 0.75 and 0.25.
      if (pm.isNull() || k <= 0) return;
      p.save();
      p.translate(width() / 2.0, height() / 2.0);
      p.scale(k, k);
      // Drawing from minus half the size puts the widget's centre at the origin that was just
      // scaled. This needs the snapshot to have the overlay's own logical size, which
      // layoutChildren ensures by giving both views and the overlay the same rectangle.
      p.drawPixmap(QPointF(-width() / 2.0, -height() / 2.0), pm);
      p.restore();
    };
    draw(outgoing, 1 - t);
    draw(incoming, t);
  }
};

class CheckCircle : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The one-pixel inset keeps the antialiased edge of the circle from being cut off at the
    // widget's border.
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    QPen pen(QColor(0xFF4CAF50), width() / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    qreal w = width(), h = height();
    // The points are fractions of the size, so the mark scales with the widget. At 64 px the pen
    // is 6.4 px wide and the stroke runs through about (17, 33), (28, 44) and (47, 23).
    p.drawPolyline(QPolygonF({QPointF(w * 0.27, h * 0.52), QPointF(w * 0.43, h * 0.68), QPointF(w * 0.74, h * 0.36)}));
  }
};

// The coordinates below are logical ones on an 18 x 18 square, because the ratio is set on the
// pixmap before the painter opens it.
QPixmap rightArrow(QColor c) {
  QPixmap px(QSize(18, 18) * qApp->devicePixelRatio());
  px.setDevicePixelRatio(qApp->devicePixelRatio());
  px.fill(Qt::transparent);
  QPainter p(&px);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(3, 9), QPointF(15, 9));
  p.drawPolyline(QPolygonF({QPointF(10, 4), QPointF(15, 9), QPointF(10, 14)}));
  return px;
}

// The field belongs to its parent, so the page keeps bare pointers and does not delete them. The
// style sheet carries the focused and disabled looks, so setEnabled() is enough to change the
// appearance.
QLineEdit* makeField(const char* name, const QString& hint, QWidget* parent) {
  auto* f = new QLineEdit(parent);
  f->setObjectName(name);
  f->setPlaceholderText(hint);
  f->setFont(pixelFont(16));
  f->setStyleSheet(
      "QLineEdit { background: white; color: black; border: 1px solid #BDBDBD; border-radius: 4px; padding: 0 10px; }"
      "QLineEdit:focus { border: 2px solid #7D9DC9; }"
      "QLineEdit:disabled { color: #757575; background: #F5F5F5; }");
  return f;
}

QPushButton* makeButton(const char* name, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setFont(pixelFont(16, QFont::Medium));
  b->setCursor(Qt::PointingHandCursor);
  // This is a starting value: focusOnShownPanel overwrites the policy whenever the shown panel is
  // worked out again.
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

void styleButton(QPushButton* b, QColor background, QColor text) {
  // Replaces the button's whole style sheet, so both colours have to be passed again even when one
  // of them changes. Anything set on the sheet elsewhere is lost on the next call.
  b->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 4px; }"
                           "QPushButton:focus { border: 2px solid #2F3946; }")
                       .arg(colorCss(background), colorCss(text)));
}

bool isEmailAddress(const QString& s) {
  static const QRegularExpression re(
      R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
  return re.match(s).hasMatch();
}

}  // namespace

QString loginProcessName(LoginProcess p) {
  switch (p) {
    case LoginProcess::AUTO_LOGIN:
      return "LoginProcess.AUTO_LOGIN";
    case LoginProcess::SILENT_AUTH:
      return "LoginProcess.SILENT_AUTH";
    case LoginProcess::MANUAL_LOGIN:
      return "LoginProcess.MANUAL_LOGIN";
  }
  // Reached for a value outside the enumerators. The switch has no default label, so a compiler
  // that warns about unhandled enumerators can point out a newly added one.
  return {};
}

LoginPlatform loginPlatform() { return platformSwitch(); }
// Widgets already built do not follow the change at once; onRebuild reads the platform again on
// its next pass.
void setLoginPlatformForTesting(LoginPlatform p) { platformSwitch() = p; }

void showToast(QWidget* page, const QString& text) {
  // This look takes the theme's button colour at 95 % opacity. LoginPage::showToastMessage has a
  // different look, so the two are not interchangeable.
  QColor box = TalTheme::getThemeData().buttonColor;
  box.setAlphaF(0.95);
  kit::ToastLook look;
  look.box = box;
  kit::showToast(page, text, kit::kToastDuration, look);
}

// Gives the caller ownership of the channel, or null when there is no messenger. The LoginPage
// constructor registers on the same channel name with a handler of its own.
std::unique_ptr<quill::MethodChannel> installClosingHelper(const char* screen) {
  quill::BinaryMessenger* m = uiMessenger();
  if (!m) return nullptr;
  auto helper = std::make_unique<quill::MethodChannel>(m, "quill.native/helper");
  // Copied into a QString that the handler holds by value, so the handler does not depend on how
  // long the caller's character array lives.
  QString name = screen;
  helper->SetMethodCallHandler([name](const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
    QString method = QString::fromStdString(call.method);
    TalLog::debug(name + " method : " + method);
    // The reply goes out before the method name is looked at, so a closing window has its answer
    // before closeApplication runs. Methods other than "WindowClosed" get the same reply and cause
    // nothing more.
    result->Success(quill::EncodableValue("Event Received"));
    if (method == "WindowClosed") {
      TalLog::info(name + ".exit");
      kit::closeApplication(0);
    }
  });
  return helper;
}

// --- LoginCountdown ---------------------------------------------------------

LoginCountdown::LoginCountdown(Form form, QWidget* parent) : QLabel(parent), form_(form) {
  setAlignment(Qt::AlignCenter);
  // A label that has not been started shows the zero form: "00:00" for kProcess and an empty text
  // for kResend.
  setText(format(form_, base::Duration::zero()));
}

QString LoginCountdown::format(Form form, base::Duration left) {
  // Rounds down to whole seconds, so an overdue, negative value also ends in the zero form below.
  // With 125.9 s left the process form reads "02:05" and the resend form shows "05" seconds. The
  // resend form has no minutes and the process form no hours, so 3725 s reads "02:05" too.
  long long secs = std::chrono::floor<std::chrono::seconds>(left).count();
  if (secs < 1) return form == Form::kProcess ? "00:00" : "";
  QString ss = QString("%1").arg(secs % 60, 2, 10, QChar('0'));
  if (form == Form::kResend) return "Try Resend again in " + ss + " seconds";
  return QString("%1").arg((secs / 60) % 60, 2, 10, QChar('0')) + ":" + ss;
}

void LoginCountdown::restart(base::Duration length, std::function<void()> onEnd) {
  // Clears the earlier timer and its callback first, so a restart does not leave two timers
  // ticking on one label and the old callback does not fire.
  stop();
  // Keeps the moment of the end rather than a count of ticks, so late ticks do not add up to a
  // longer countdown.
  end_ = base::Now() + length;
  onEnd_ = std::move(onEnd);
  timer_ = kit::UiTimer::periodic(this, base::Second, [this] { tick(); });
  // Shows the first value without waiting a second. A length under one second ends right here, so
  // onEnd can run before restart returns.
  tick();
}

void LoginCountdown::stop() {
  if (timer_) {
    timer_->cancel();
    // stop() is also called from tick(), that is from within this timer's own callback, so the
    // timer may not be deleted on the spot. The text stays as it was; callers who want it gone
    // clear it themselves.
    timer_->deleteLater();
  }
  timer_ = nullptr;
  onEnd_ = nullptr;
}

void LoginCountdown::tick() {
  base::Duration left = end_ - base::Now();
  setText(format(form_, left));
  // Under one second is where format() reaches its zero form, so the label and the end of the
  // countdown agree. A 60 s run thus ends with a little less than a second to go.
  if (left >= base::Second) return;
  // Moved out before stop(), which clears onEnd_, and called last because the callback may start
  // this same countdown again. Running it before stop() would let stop() kill the new run.
  auto fn = std::move(onEnd_);
  stop();
  if (fn) fn();
}

// --- The progress views -----------------------------------------------------

// The title, the spinner, the process countdown with the text under it and,
// in step 1, the Cancel button; white on the panel's accent colour.
class LoginPage::ProgressView : public QWidget {
 public:
  ProgressView(const QString& prefix, LoginPage* page, QWidget* parent) : QWidget(parent) {
    // The page builds this view twice, and the prefix keeps the object names apart, for example
    // "verificationCancel" and "successCancel".
    setObjectName(prefix + "Progress");
    title = new QLabel(this);
    title->setObjectName(prefix + "Title");
    title->setAlignment(Qt::AlignCenter);
    title->setFont(pixelFont(16, QFont::Medium));
    title->setStyleSheet("color: white;");
    spinner = new FadingCube(Qt::white, this);
    spinner->setObjectName(prefix + "Spinner");
    countdown = new LoginCountdown(LoginCountdown::Form::kProcess, this);
    countdown->setObjectName(prefix + "Countdown");
    countdown->setFont(pixelFont(16, QFont::Medium));
    countdown->setStyleSheet("color: white;");
    message = new kit::ShrinkingLabel("", pixelFont(14), 8, 1, this);
    message->setObjectName(prefix + "Message");
    message->setAlignment(Qt::AlignCenter);
    message->setStyleSheet("color: white;");
    // The buffer from qPrintable lives until the end of this statement, which is long enough:
    // makeButton turns the name into a QString before it returns.
    cancel = makeButton(qPrintable(prefix + "Cancel"), "Cancel", this);
    QObject::connect(cancel, &QPushButton::clicked, page, [page] { page->onCancelButtonAction(); });
  }
  // step2 wins over certStep and also replaces progressMessage and hides Cancel. With certificates
  // on, the verification panel reads "Step 1 / 2" and the success panel "Step 2 / 2"; with them
  // off, the success panel reads "User Verification" and shows progressMessage.
  void set(bool step2, bool certStep, const QString& progressMessage, QColor cancelColor) {
    title->setText(step2 ? "Step 2 / 2  : Private Certificate Verification"
                         : (certStep ? "Step 1 / 2  : User Verification" : "User Verification"));
    message->setText(step2 ? kCertificateWaitText : progressMessage);
    cancel->setVisible(!step2);
    styleButton(cancel, cancelColor, Qt::black);
  }
  // Reads width(), so the view's own geometry has to be set first, as layoutChildren does. For a
  // 400 px window logoAreaWidth is 533.2 and the spinner 64 px, which puts the spinner at y 42,
  // the countdown at 110, the message at 140 and the button from 168 to 202.
  void place(double logoAreaWidth) {
    int w = width();
    title->setGeometry(10, 12, w - 20, 24);
    int s = int(std::lround(logoAreaWidth * 0.12));
    spinner->setGeometry((w - s) / 2, 42, s, s);
    countdown->setGeometry(10, 42 + s + 4, w - 20, 24);
    message->setGeometry(10, 42 + s + 4 + 24 + 20 - 14, w - 20, 22);
    cancel->setGeometry((w - 120) / 2, 42 + s + 4 + 24 + 20 + 14, 120, 34);
  }
  QLabel* title;
  FadingCube* spinner;
  LoginCountdown* countdown;
  kit::ShrinkingLabel* message;
  QPushButton* cancel;
};

// --- LoginPage --------------------------------------------------------------

LoginPage::LoginPage(QVariantMap appSettings, std::function<void()> onLoggedIn, std::function<void()> onSignedOut,
                     QWidget* parent)
    : kit::Page(parent),
      appSettings_(std::move(appSettings)),
      onLoggedIn_(std::move(onLoggedIn)),
      onSignedOut_(std::move(onSignedOut)),
      auth_(std::make_unique<Auth>()) {
  setObjectName("LoginPage");
  // paintEvent fills the whole rectangle, so Qt can skip erasing the background first. If
  // paintEvent stopped covering everything, stale pixels would show.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Has to come before the channel and rebuild(), since onRebuild uses the widgets and animations
  // without testing them for null.
  buildWidgets();
  // initState: the start-up preferences run after the constructor returns.
  QMetaObject::invokeMethod(this, [this] { initSharePref(); }, Qt::QueuedConnection);
  if (quill::BinaryMessenger* m = uiMessenger()) {
    helper_ = std::make_unique<quill::MethodChannel>(m, "quill.native/helper");
    // The handler holds a guarded pointer, which turns null when the page is deleted, instead of a
    // raw this.
    QPointer<LoginPage> self(this);
    helper_->SetMethodCallHandler([self](const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
      QString method = QString::fromStdString(call.method);
      TalLog::debug("method : " + method);
      const auto* text = std::get_if<std::string>(&call.arguments);
      TalLog::debug("args " + (text ? QString::fromStdString(*text)
                                    : std::holds_alternative<std::monostate>(call.arguments) ? QString("null")
                                                                                              : QString("(value)")));
      result->Success(quill::EncodableValue("Event Received"));
      // Answered at once; the screen handles the call on its next turn.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [self, method] {
            // The page can be deleted between the posting and this turn, so the pointer is tested
            // here. The application object is the receiver, so the posted call does not depend on
            // the page's life.
            if (self) self->handleLifecycleMethodCall(method);
          },
          Qt::QueuedConnection);
    });
  }
  // Queued so that the dialog opens from the event loop, after the constructor has finished and
  // the page is complete.
  if (Feature::CONSENT_SCREEN && !state_.consentAccepted)
    QMetaObject::invokeMethod(this, [this] { consentDialog(); }, Qt::QueuedConnection);
  rebuild();
}

LoginPage::~LoginPage() { disposeOnce(); }

void LoginPage::dispose() {
  // Nothing of the screen runs after it left: its timers and animations stop.
  if (scrollAnim_) scrollAnim_->stop();
  if (areaAnim_) areaAnim_->stop();
  if (usernameScaleAnim_) usernameScaleAnim_->stop();
  if (successSwitchAnim_) successSwitchAnim_->stop();
}

QColor LoginPage::buttonColor() const {
  // A missing entry or one that cannot become a colour falls back to the fixed default. The main
  // buttons take this colour in buildWidgets and are not restyled by onRebuild.
  QVariant v = appSettings_.value("buttonColor");
  return v.canConvert<QColor>() ? v.value<QColor>() : QColor(0xFF68B8BF);
}

QColor LoginPage::cardColor() const {
  // Unlike buttonColor, this is read again on each onRebuild, for the card and for the Cancel
  // buttons. The entry has to convert to a MaterialColor; otherwise the theme's swatch is used.
  QVariant v = appSettings_.value("primarySwatch");
  if (v.canConvert<MaterialColor>()) return v.value<MaterialColor>().value();
  return TalTheme::getThemeData().primarySwatch.value();
}

// Creates the widgets, connections and animations once. Texts, visibility and sizes that depend on
// state_ belong in onRebuild and layoutChildren, which run again and again.
void LoginPage::buildWidgets() {
  const auto& theme = TalTheme::getThemeData();
  keyFocusNode_ = new QWidget(this);
  keyFocusNode_->setObjectName("keyFocusNode");
  // It takes the focus from the fields (Tab runs the step's action) and is no
  // stop of the Tab chain: it has nothing to show.
  keyFocusNode_->setFocusPolicy(Qt::ClickFocus);
  keyFocusNode_->setGeometry(0, 0, 1, 1);

  logo_ = new QLabel(this);
  logo_->setObjectName("loginLogo");
  logo_->setAlignment(Qt::AlignCenter);
  QPixmap logo = assetPixmap(kLogoAsset, QSize(kLogoSide, kLogoSide));
  if (!logo.isNull()) logo_->setPixmap(logo);
  signInText_ = new kit::ShrinkingLabel(kSignInText, pixelFont(16), 8, 5, this);
  signInText_->setObjectName("signInText");
  signInText_->setAlignment(Qt::AlignCenter);
  signInText_->setWordWrap(true);
  signInText_->setStyleSheet("color: black;");

  auto* card = new RoundedBox(this);
  card_ = card;
  card_->setObjectName("loginCard");
  // Being a child of the card, the row is clipped at the card's edges, which is what hides the
  // panels to the left and right of the shown one.
  row_ = new QWidget(card_);
  row_->setObjectName("panelRow");

  // The auth panel: the sign-in form or the sign-up form.
  authPanel_ = new ColorBox(Qt::white, row_);
  authPanel_->setObjectName("authPanel");
  loginForm_ = new QWidget(authPanel_);
  loginForm_->setObjectName("loginForm");
  silentBox_ = new QWidget(loginForm_);
  silentBox_->setObjectName("silentBox");
  auto* silentSpin = new CircularProgress(theme.primaryColor, 3, silentBox_);
  // layoutChildren finds this widget, "silentText", "loginDoneCheck" and "loginDoneText" by object
  // name and uses the result without a null test, so a name has to change in both places.
  silentSpin->setObjectName("silentIndicator");
  silentSpin->setGeometry(0, 0, 24, 24);
  auto* silentText = new kit::ShrinkingLabel("Login in progress...", pixelFont(16), 8, 5, silentBox_);
  silentText->setObjectName("silentText");
  silentText->setAlignment(Qt::AlignCenter);
  silentText->setStyleSheet("color: black;");

  workspaceField_ = makeField("workspaceField", "workspace", loginForm_);
  // The field sits in an area of its own whose height is animated from 0. The area clips the field
  // while it opens and pushes the buttons below it down.
  usernameArea_ = new QWidget(loginForm_);
  usernameArea_->setObjectName("usernameArea");
  usernameField_ = makeField("usernameField", "Enter username", usernameArea_);
  signUpButton_ = makeButton("signUpButton", "New User", loginForm_);
  styleButton(signUpButton_, kGrey, Qt::white);
  nextButton_ = makeButton("nextButton", "Continue", loginForm_);
  nextButton_->setLayoutDirection(Qt::RightToLeft);  // the arrow after the label
  styleButton(nextButton_, buttonColor(), Qt::white);

  connect(workspaceField_, &QLineEdit::textEdited, this, [this](const QString& t) {
    // An emptied field counts as "trial". textEdited reports typing but not setText(), so code
    // that fills the field has to set state_.workspace as well.
    setState([&] { state_.workspace = t.isEmpty() ? "trial" : t.trimmed(); });
  });
  connect(workspaceField_, &QLineEdit::returnPressed, this,
          [this] { setState([&] { state_.workspace = workspaceField_->text().trimmed(); }); });
  workspaceField_->installEventFilter(this);
  usernameField_->installEventFilter(this);
  // One button serves three steps, and these tests match those that choose its label in onRebuild.
  // Change both together, or the label will promise a different action.
  connect(nextButton_, &QPushButton::clicked, this, [this] {
    if (state_.signupMode)
      onSignupNextButtonAction();
    else if (state_.showUsername)
      onUserNameNextButtonAction();
    else
      onOrganizationNextButtonAction();
  });
  connect(signUpButton_, &QPushButton::clicked, this, [this] {
    if (state_.showUsername)
      onBackButtonAction();
    else
      onNewUserButtonAction();
  });

  signupForm_ = new QWidget(authPanel_);
  signupForm_->setObjectName("signupForm");
  firstNameField_ = makeField("firstNameField", "first name", signupForm_);
  lastNameField_ = makeField("lastNameField", "last name", signupForm_);
  emailField_ = makeField("emailField", "email", signupForm_);
  newUsernameField_ = makeField("newUsernameField", "username", signupForm_);
  loginButton_ = makeButton("loginButton", "Existing User", signupForm_);
  styleButton(loginButton_, kGrey, Qt::white);
  signupNextButton_ = makeButton("signupNextButton", "Sign Up", signupForm_);
  styleButton(signupNextButton_, buttonColor(), Qt::white);
  // Binds a field to one string member of the state through a member pointer and stores it without
  // outer blanks, both while typing and on Enter.
  auto trimmedInto = [this](QLineEdit* f, QString LoginPageState::*field) {
    auto set = [this, f, field] { setState([&] { state_.*field = f->text().trimmed(); }); };
    connect(f, &QLineEdit::textEdited, this, set);
    connect(f, &QLineEdit::returnPressed, this, set);
  };
  trimmedInto(firstNameField_, &LoginPageState::firstName);
  trimmedInto(lastNameField_, &LoginPageState::lastName);
  // Stored as typed, unlike the two names above, so a blank at either end reaches isEmailAddress
  // and is rejected there.
  connect(emailField_, &QLineEdit::textEdited, this, [this](const QString& t) { setState([&] { state_.email = t; }); });
  connect(newUsernameField_, &QLineEdit::textEdited, this,
          [this](const QString& t) { setState([&] { state_.newUsername = t; }); });
  connect(loginButton_, &QPushButton::clicked, this, [this] { setState([&] { state_.signupMode = false; }); });
  connect(signupNextButton_, &QPushButton::clicked, this, [this] { onSignupNextButtonAction(); });

  // The one-time code panel.
  otpPanel_ = new ColorBox(Qt::white, row_);
  otpPanel_->setObjectName("otpPanel");
  otpMessage_ = new QLabel(otpPanel_);
  otpMessage_->setObjectName("otpMessage");
  otpMessage_->setAlignment(Qt::AlignCenter);
  otpMessage_->setWordWrap(true);
  otpMessage_->setFont(pixelFont(16));
  otpMessage_->setStyleSheet("color: black;");
  otpField_ = makeField("otpField", "Enter OTP", otpPanel_);
  // This is a hint to on-screen keyboards and input methods, not a validator; letters from a
  // hardware keyboard are still accepted.
  otpField_->setInputMethodHints(Qt::ImhDigitsOnly);
  resendButton_ = makeButton("resendButton", "Resend", otpPanel_);
  verifyButton_ = makeButton("verifyButton", "Verify", otpPanel_);
  styleButton(verifyButton_, buttonColor(), Qt::white);
  resendCountdown_ = new LoginCountdown(LoginCountdown::Form::kResend, otpPanel_);
  resendCountdown_->setObjectName("otpResendTimer");
  resendCountdown_->setFont(pixelFont(14));
  resendCountdown_->setStyleSheet("color: black;");
  connect(verifyButton_, &QPushButton::clicked, this, [this] { verifyOtp(); });
  connect(resendButton_, &QPushButton::clicked, this, [this] {
    // The button itself stays enabled and merely looks grey during the wait, so this test is what
    // ignores the clicks.
    if (state_.resendEnabled) resendOtp();
  });

  // The verification and success panels.
  verificationPanel_ = new ColorBox(theme.accentColor, row_);
  verificationPanel_->setObjectName("verificationPanel");
  verificationProgress_ = new ProgressView("verification", this, verificationPanel_);
  successPanel_ = new ColorBox(theme.accentColor, row_);
  successPanel_->setObjectName("successPanel");
  successProgress_ = new ProgressView("success", this, successPanel_);
  successDone_ = new QWidget(successPanel_);
  successDone_->setObjectName("loginDone");
  auto* check = new CheckCircle(successDone_);
  check->setObjectName("loginDoneCheck");
  check->setGeometry(0, 0, 64, 64);
  auto* doneText = new kit::ShrinkingLabel("Login Successful", pixelFont(22, QFont::Medium), 8, 1, successDone_);
  doneText->setObjectName("loginDoneText");
  doneText->setAlignment(Qt::AlignCenter);
  doneText->setStyleSheet("color: white;");
  successSwitch_ = new ScaleSwitch(successPanel_);
  successSwitch_->setObjectName("successSwitch");
  successSwitch_->hide();

  // Has to stay below the creation of the last button. A button made later would miss the filter
  // and so would not react to Enter.
  for (QPushButton* b : findChildren<QPushButton*>()) b->installEventFilter(this);

  scrollAnim_ = new QVariantAnimation(this);
  scrollAnim_->setDuration(700);
  QEasingCurve ease(QEasingCurve::BezierSpline);
  // The segment ends at (1, 1), the end point an easing curve needs; the two control points give a
  // slow start and a slow end.
  ease.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
  scrollAnim_->setEasingCurve(ease);
  connect(scrollAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // The offset is kept in the state at each step, so a slide that is interrupted can go on from
    // where the row stands.
    state_.panelScrollOffset = v.toDouble();
    layoutChildren();
  });
  usernameScaleAnim_ = new QVariantAnimation(this);
  usernameScaleAnim_->setDuration(500);
  connect(usernameScaleAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    usernameScale_ = v.toDouble();
    // At scale 0 the field has no area left, so it is hidden rather than kept as an empty,
    // focusable widget.
    usernameField_->setVisible(usernameScale_ > 0);
    layoutChildren();
  });
  successSwitchAnim_ = new QVariantAnimation(this);
  successSwitchAnim_->setDuration(800);
  connect(successSwitchAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    static_cast<ScaleSwitch*>(successSwitch_)->t = v.toDouble();
    successSwitch_->setProperty("scale", v.toDouble());
    successSwitch_->update();
  });
  // finished comes when the animation reaches its end, not when stop() cuts it short. The live
  // widgets take over from the overlay here, and the two snapshots are released.
  connect(successSwitchAnim_, &QVariantAnimation::finished, this, [this] {
    auto* sw = static_cast<ScaleSwitch*>(successSwitch_);
    sw->hide();
    sw->outgoing = sw->incoming = QPixmap();
    successProgress_->setVisible(!successShowsDone_);
    successDone_->setVisible(successShowsDone_);
  });
  areaAnim_ = new QVariantAnimation(this);
  // afterWorkspaceAnswer waits the same 250 ms before it shows the name field, so the area is open
  // by then. Change the two together.
  areaAnim_->setDuration(250);
  connect(areaAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    shownAreaHeight_ = v.toDouble();
    layoutChildren();
  });
}

// The order here defines the panel indexes. Sign-in is always 0 and success always last: with
// ssoType 6 and certificates on, the code panel is 1, verification 2 and success 3; with neither,
// success is 1. A change of either setting shifts the meaning of currentElementIndex.
std::vector<LoginPage::Panel> LoginPage::getList() const {
  TalLog::trace("getList()");
  std::vector<Panel> out{Panel::kAuth};
  if (state_.ssoType == 6) out.push_back(Panel::kOtp);
  if (state_.privateCertEnabled) out.push_back(Panel::kVerification);
  out.push_back(Panel::kSuccess);
  TalLog::debug("getList.size: " + QString::number(out.size()));
  return out;
}

// Can run at any moment and as often as needed: an animation is started only when its target has
// changed. The countdowns are the exception, as restartCountdowns at the end sets the running ones
// back to their full length on every pass.
void LoginPage::onRebuild() {
  auto& s = state_;
  // resizeEvent computes the same three values, so keep both in step. A 400 x 656 window gives a
  // layout width of 515, a layout height of 600 and a logo area width of 533.2.
  s.layoutWidth = width() + 115;
  s.layoutHeight = height() - 56;
  s.logoAreaWidth = width() * 1.333;
  s.fieldHeight = 50;
  const bool mobile = loginPlatform() == LoginPlatform::kMobile;

  nextButton_->setText(s.signupMode ? "Sign Up" : (s.showUsername ? "Next" : "Continue"));
  nextButton_->setIcon(!s.signupMode && s.showUsername ? QIcon(rightArrow(Qt::white)) : QIcon());
  signUpButton_->setText(s.showUsername ? "Back" : "New User");
  workspaceField_->setPlaceholderText(mobile ? "workspace (optional)" : "workspace");
  // The transaction in state_ was answered for this workspace, so the name stays fixed until the
  // user goes back.
  workspaceField_->setEnabled(!s.showUsername);
  // The user name field scales in and out over 500 ms.
  double scaleTarget = s.showUsername ? 1.0 : 0.0;
  // While the animation runs its end value is compared, otherwise the resting value. Without this,
  // a rebuild in mid-course would start it over each time. At scale 0.4 on the way to 1 a rebuild
  // changes nothing, whereas Back turns it round from 0.4 towards 0.
  if (usernameScaleAnim_->state() == QAbstractAnimation::Running ? usernameScaleAnim_->endValue().toDouble() != scaleTarget
                                                                  : usernameScale_ != scaleTarget) {
    usernameScaleAnim_->stop();
    usernameScaleAnim_->setStartValue(usernameScale_);
    usernameScaleAnim_->setEndValue(scaleTarget);
    usernameScaleAnim_->start();
  }
  usernameField_->setVisible(usernameScale_ > 0);
  silentBox_->setVisible(s.loginProcess == LoginProcess::SILENT_AUTH);
  for (QWidget* w : std::initializer_list<QWidget*>{workspaceField_, usernameArea_, signUpButton_, nextButton_})
    w->setVisible(s.loginProcess != LoginProcess::SILENT_AUTH);
  loginForm_->setVisible(!s.signupMode);
  signupForm_->setVisible(s.signupMode);

  otpMessage_->setText(s.otpMessage);
  styleButton(resendButton_, kGrey, s.resendEnabled ? Qt::black : QColor(0xFFBDBDBD));
  resendCountdown_->setVisible(!s.resendEnabled);

  QColor cancel = cardColor();
  verificationProgress_->set(false, s.privateCertEnabled, s.progressMessage, cancel);
  successProgress_->set(s.privateCertEnabled, s.privateCertEnabled, s.progressMessage, cancel);
  // successShowsDone_ remembers which view was last chosen, so the switch starts once per change
  // and not on each rebuild.
  if (s.loginSucceeded != successShowsDone_) {
    // Snapshots of both views at the panel's size, then the scale over them.
    auto* sw = static_cast<ScaleSwitch*>(successSwitch_);
    QWidget* from = successShowsDone_ ? successDone_ : static_cast<QWidget*>(successProgress_);
    QWidget* to = s.loginSucceeded ? successDone_ : static_cast<QWidget*>(successProgress_);
    successShowsDone_ = s.loginSucceeded;
    // Laid out first because the snapshots are taken at the current size, and a view that was
    // hidden may have stale geometry.
    layoutChildren();
    // During a running switch neither live view is on screen at full size, so no outgoing picture
    // is taken and the incoming view grows alone.
    sw->outgoing = successSwitchAnim_->state() == QAbstractAnimation::Running ? QPixmap() : Snapshot(from);
    sw->incoming = Snapshot(to);
    successSwitchAnim_->stop();
    successSwitchAnim_->setStartValue(0.0);
    successSwitchAnim_->setEndValue(1.0);
    sw->t = 0;
    sw->setProperty("scale", 0.0);
    // Hidden only after both snapshots exist; from here the overlay stands in for the two views
    // until the finished handler shows one of them.
    successProgress_->hide();
    successDone_->hide();
    sw->show();
    sw->raise();
    successSwitchAnim_->start();
  }
  // While the switch runs, the visibility of both views belongs to it. Setting it here would put a
  // live view behind the scaled pictures.
  if (successSwitchAnim_->state() != QAbstractAnimation::Running) {
    successProgress_->setVisible(!s.loginSucceeded);
    successDone_->setVisible(s.loginSucceeded);
  }

  auto* card = static_cast<RoundedBox*>(card_);
  card->color = cardColor();
  card->radius = s.logoAreaWidth * 0.01;

  double target = s.usernameAreaHeight;
  // The same test as for the name field: a running animation is judged by its end value, so
  // rebuilds do not hold it back.
  if (areaAnim_->state() == QAbstractAnimation::Running ? areaAnim_->endValue().toDouble() != target
                                                         : shownAreaHeight_ != target) {
    areaAnim_->stop();
    areaAnim_->setStartValue(shownAreaHeight_);
    areaAnim_->setEndValue(target);
    areaAnim_->start();
  }

  auto panels = getList();
  auto has = [&](Panel p) { return std::find(panels.begin(), panels.end(), p) != panels.end(); };
  // The sign-in and success panels are in every list, so these two are the ones that can drop out
  // of the row.
  otpPanel_->setVisible(has(Panel::kOtp));
  verificationPanel_->setVisible(has(Panel::kVerification));
  layoutChildren();
  focusOnShownPanel();
  restartCountdowns();
  update();
}

// Turns a list index into a widget, or null when the index is outside the current list, such as 3
// while two panels exist. With null, focusOnShownPanel treats no panel as shown.
QWidget* LoginPage::panelWidget(int index) const {
  auto panels = getList();
  if (index < 0 || index >= int(panels.size())) return nullptr;
  switch (panels[index]) {
    case Panel::kAuth:
      return authPanel_;
    case Panel::kOtp:
      return otpPanel_;
    case Panel::kVerification:
      return verificationPanel_;
    case Panel::kSuccess:
      return successPanel_;
  }
  return nullptr;
}

// Only the shown panel's fields and buttons take the keyboard focus: the
// panels beside it lie off the card's edges, and Tab or Shift+Tab would
// otherwise move the focus to a control nobody can see (and Enter or Space
// would press it).
void LoginPage::focusOnShownPanel() {
  QWidget* shown = panelWidget(state_.currentElementIndex);
  for (QWidget* p : {authPanel_, otpPanel_, verificationPanel_, successPanel_}) {
    for (QWidget* w : p->findChildren<QWidget*>()) {
      if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QAbstractButton*>(w)) continue;
      // Overwrites the policy of the line edits and buttons in all four panels, so a policy set
      // elsewhere lasts only until the next call.
      w->setFocusPolicy(p == shown ? Qt::StrongFocus : Qt::NoFocus);
      // Changing the policy does not take away a focus that is already there, so it is moved to
      // the page's neutral widget by hand.
      if (p != shown && w->hasFocus()) keyFocusNode_->setFocus(Qt::OtherFocusReason);
    }
  }
}

// The verification and success countdowns share one length and one end handler, even while their
// panels are out of sight. This is how the code panel, which has no process countdown of its own,
// is timed too.
void LoginPage::restartCountdowns() {
  auto panels = getList();
  auto has = [&](Panel p) { return std::find(panels.begin(), panels.end(), p) != panels.end(); };
  const base::Duration length = base::Second * Auth::pollingDuration;
  auto end = [this] { onProcessCountdownEnd(); };
  if (has(Panel::kVerification))
    verificationProgress_->countdown->restart(length, end);
  else
    verificationProgress_->countdown->stop();
  if (!state_.loginSucceeded)
    successProgress_->countdown->restart(length, end);
  else
    successProgress_->countdown->stop();
  if (has(Panel::kOtp) && !state_.resendEnabled) {
    resendCountdown_->restart(kResendLength, [this] { onResendCountdownEnd(); });
  } else {
    resendCountdown_->stop();
    // stop() keeps the last text, so the old "Try Resend again" line has to be cleared separately.
    resendCountdown_->setText("");
  }
}

// Runs on each step of the slide, scale and area animations as well as on rebuild and resize, so
// it only sets geometry. Changing state or starting an animation from here would feed back into
// itself.
void LoginPage::layoutChildren() {
  const auto& s = state_;
  const int w = width(), h = height();
  const double lh = s.layoutHeight, law = s.logoAreaWidth, fh = s.fieldHeight;
  // Header.
  double logoAreaH = lh * 0.45;
  logo_->setGeometry(int(std::lround((w - kLogoSide) / 2.0)), int(std::lround((logoAreaH - kLogoSide) / 2)),
                     kLogoSide, kLogoSide);
  // The card stands on the bottom edge and grows with its content; the text gets what is left
  // below the logo. With a layout height of 600 in a 656 px window the name step gives a 288 px
  // card at y 368, leaving 90 px of text from y 270.
  double cardH = lh * (s.signupMode ? 0.5 : (s.showUsername ? 0.48 : 0.38));
  int cardTop = h - int(std::lround(cardH));
  int textTop = int(std::lround(logoAreaH));
  signInText_->setGeometry(20, textTop, w - 40, std::max(0, cardTop - textTop - 8));
  // Card and its row of panels.
  // The card is layoutWidth wide but takes no more than the window has: centred
  // wider, it put the left edge of each panel (the workspace field, "New User")
  // outside the window and showed the next panel at the right.
  int cardW = std::min(int(std::lround(s.layoutWidth)), w);
  card_->setGeometry((w - cardW) / 2, cardTop, cardW, int(std::lround(cardH)));
  auto panels = getList();
  int panelH = int(std::lround(lh * 0.45));
  // Panels are exactly w wide, so an offset of index * w brings panel index into view: at 400 px,
  // panel 1 puts the row at x -400.
  row_->setGeometry(-int(std::lround(s.panelScrollOffset)), 0, int(panels.size()) * w,
                    std::max(panelH, int(std::lround(lh * 0.5))));
  for (size_t i = 0; i < panels.size(); ++i) {
    QWidget* p = panelWidget(int(i));
    // The sign-up form has four rows and gets half the layout height, matching the taller card
    // above: 300 px instead of 270 at a layout height of 600.
    int ph = (panels[i] == Panel::kAuth && s.signupMode) ? int(std::lround(lh * 0.5)) : panelH;
    p->setGeometry(int(i) * w, 0, w, ph);
  }
  // The sign-in form.
  loginForm_->setGeometry(0, 0, w, authPanel_->height());
  silentBox_->setGeometry(0, 0, w, authPanel_->height());
  silentBox_->findChild<QWidget*>("silentIndicator")->move((w - 24) / 2, authPanel_->height() / 2 - 40);
  silentBox_->findChild<QWidget*>("silentText")->setGeometry(10, authPanel_->height() / 2 - 8, w - 20, 24);
  int y = int(std::lround(lh * 0.07));
  workspaceField_->setGeometry(10, y, w - 20, int(fh));
  y += int(fh);
  // This area is wider than the window and centred on it. At 400 px it starts at x -67 and is 533
  // px wide.
  usernameArea_->setGeometry(int(std::lround((w - law) / 2)), y, int(std::lround(law)),
                             int(std::lround(shownAreaHeight_)));
  // Given in the area's coordinates, hence the offset from its middle: at 400 px the field starts
  // at 76 inside the area, which is 9 in the panel.
  QRectF nameRect(usernameArea_->width() / 2 - (w - 20) / 2, lh * 0.05, w - 20, fh);
  QSizeF scaled = nameRect.size() * usernameScale_;
  // Shrinks the rectangle about its own centre, so the field grows from the middle instead of from
  // a corner.
  usernameField_->setGeometry(
      QRectF(nameRect.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled).toRect());
  // Uses the animated height, not the target, so the buttons slide down together with the opening
  // area.
  y += int(std::lround(shownAreaHeight_ + lh * 0.05));
  int secW = int(std::lround(s.layoutWidth * 0.3)), primW = w / 2;
  // Centres the pair of buttons with a 10 px gap. At w = 385 they are 150 and 192 px wide and
  // start at x 16. The sign-up and code panels use the same three numbers, so the buttons stay in
  // place from panel to panel.
  int x0 = (w - secW - 10 - primW) / 2;
  signUpButton_->setGeometry(x0, y, secW, int(fh));
  nextButton_->setGeometry(x0 + secW + 10, y, primW, int(fh));
  // The sign-up form.
  signupForm_->setGeometry(0, 0, w, authPanel_->height());
  int g = int(std::lround(lh * 0.03));
  int nameW = int(std::lround(w * 0.45));
  int nx = (w - 2 * nameW - 10) / 2;
  // y starts afresh for this form. At a layout height of 600 the gap is 18, the rows start at 18,
  // 86, 154 and 222, and the last one ends at 272 inside the 300 px panel.
  y = g;
  firstNameField_->setGeometry(nx, y, nameW, int(fh));
  lastNameField_->setGeometry(nx + nameW + 10, y, nameW, int(fh));
  y += int(fh) + g;
  emailField_->setGeometry(10, y, w - 20, int(fh));
  y += int(fh) + g;
  newUsernameField_->setGeometry(10, y, w - 20, int(fh));
  y += int(fh) + g;
  loginButton_->setGeometry(x0, y, secW, int(fh));
  signupNextButton_->setGeometry(x0 + secW + 10, y, primW, int(fh));
  // The one-time code panel.
  otpMessage_->setGeometry(10, 6, w - 20, 44);
  otpField_->setGeometry(60, 52, w - 120, int(fh));
  resendButton_->setGeometry(x0, 52 + int(fh) + 10, secW, int(fh));
  verifyButton_->setGeometry(x0 + secW + 10, 52 + int(fh) + 10, primW, int(fh));
  resendCountdown_->setGeometry(10, 52 + 2 * int(fh) + 18, w - 20, 22);
  // The progress views and the success view.
  for (ProgressView* v : {verificationProgress_, successProgress_}) {
    v->setGeometry(0, 0, w, panelH);
    v->place(law);
  }
  successDone_->setGeometry(0, 0, w, panelH);
  successSwitch_->setGeometry(0, 0, w, panelH);
  successDone_->findChild<QWidget*>("loginDoneCheck")->move((w - 64) / 2, 40);
  successDone_->findChild<QWidget*>("loginDoneText")->setGeometry(10, 116, w - 20, 32);
}

void LoginPage::resizeEvent(QResizeEvent* e) {
  kit::Page::resizeEvent(e);
  // The sizes are refreshed here without a full rebuild, which would also set the countdowns back
  // to the start.
  state_.layoutWidth = width() + 115;
  state_.layoutHeight = height() - 56;
  state_.logoAreaWidth = width() * 1.333;
  layoutChildren();
}

void LoginPage::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), TalTheme::getThemeData().scaffoldBackgroundColor); }

bool LoginPage::eventFilter(QObject* o, QEvent* e) {
  if (e->type() != QEvent::KeyPress) return kit::Page::eventFilter(o, e);
  auto* k = static_cast<QKeyEvent*>(e);
  // Tab in these two fields runs the step instead of moving on. Shift+Tab arrives as Key_Backtab
  // and keeps its usual meaning.
  if ((o == workspaceField_ || o == usernameField_) && k->key() == Qt::Key_Tab) {
    // Done before the action, so that a focus the action sets is not taken away again. Returning
    // true below keeps Qt from also moving the focus for this Tab.
    keyFocusNode_->setFocus(Qt::TabFocusReason);
    if (o == workspaceField_)
      onOrganizationNextButtonAction();
    else
      onUserNameNextButtonAction();
    return true;
  }
  if (auto* b = qobject_cast<QPushButton*>(o); b && (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter)) {
    // click() goes through the normal clicked signal, so Enter does what the mouse does, and it
    // does nothing on a disabled button.
    b->click();
    return true;
  }
  return kit::Page::eventFilter(o, e);
}

// --- Moving between panels and toasts ----------------------------------------

void LoginPage::_goToElement(int index) {
  TalLog::debug("_goToElement.index: " + QString::number(index));
  // Takes effect at once, 700 ms before the slide ends, so callbacks that test the index see the
  // new panel straight away. The index is not checked against getList here; that is up to the
  // caller.
  state_.currentElementIndex = index;
  focusOnShownPanel();
  scrollAnim_->stop();
  // Starts from the present offset, not from the old panel's resting place, so a change of
  // direction in mid-slide does not jump.
  scrollAnim_->setStartValue(state_.panelScrollOffset);
  scrollAnim_->setEndValue(double(index) * width());
  scrollAnim_->start();
}

void LoginPage::showToastMessage(const QString& text) {
  kit::ToastLook look;
  // Black at 115 / 255, about 45 % opacity. The theme's button colour used by ui::showToast plays
  // no part here.
  look.box = QColor(0, 0, 0, 115);
  look.radius = 12;
  look.maxLines = 5;
  kit::showToast(this, text, base::Second * 2, look);
}

// Delayed steps get the same guarded() wrapper as the auth_ callbacks, so new ones should come
// through here rather than use a bare timer.
void LoginPage::after(base::Duration d, std::function<void()> fn) { kit::UiTimer::once(this, d, guarded(std::move(fn))); }

void LoginPage::clearFocus() {
  QWidget* f = QApplication::focusWidget();
  // Acts on a line edit inside this page and leaves a focused button or a widget elsewhere alone.
  // The inner call is the widget's own clearFocus, not this method.
  if (f && isAncestorOf(f) && qobject_cast<QLineEdit*>(f)) f->clearFocus();
}

QString LoginPage::userIdentity() const {
  // Joins the live text of the name field with the workspace in state_, so the result follows
  // either one when it changes. "user" in workspace "acme" gives "user@acme." followed by the
  // account domain.
  return usernameField_->text() + "@" + state_.workspace + "." + settings().accountDomain;
}

// --- The workspace and user name step ---------------------------------------

void LoginPage::onOrganizationNextButtonAction() {
  clearFocus();
  if (!workspaceField_->text().isEmpty()) {
    state_.workspace = workspaceField_->text();
    validateOrganisation();
  } else if (loginPlatform() == LoginPlatform::kMobile) {
    // On the mobile platform the field is optional and an empty one means the workspace from the
    // settings; on the desktop an empty field stops the step.
    state_.workspace = settings().signupWorkspace;
    validateOrganisation();
  } else {
    showToastMessage("Workspace is mandatory");
  }
}

void LoginPage::workspaceFailure(const AuthFailure& f) {
  TalLog::error("validateOrganisation.error");
  TalLog::error("Error:" + f.text);
  TalLog::trace("validateOrganisation.error");
  // Connection and argument failures are replaced by fixed texts, and other kinds show the
  // failure's own text. The sign-up path ends here as well.
  QString message = f.text;
  if (f.kind == AuthFailure::Kind::kSocket) {
    TalLog::error("validateOrganisation.error type: SocketException");
    TalLog::error("validateOrganisation.error : " + f.text);
    TalLog::trace("validateOrganisation.error : SocketException");
    message = kInternetText;
  } else if (f.kind == AuthFailure::Kind::kArgument) {
    TalLog::error("validateOrganisation.error type: ArgumentError");
    message = kUnableToConnectText;
  }
  showToastMessage(message);
}

void LoginPage::validateOrganisation() {
  TalLog::trace("validateOrganisation OrganizationName: " + state_.workspace);
  auth_->validateOrganisation(state_.workspace, guarded([this](AuthResult<QVariantMap> r) {
                                if (!r) return workspaceFailure(r.error());
                                afterWorkspaceAnswer(*r, false);
                              }));
}

void LoginPage::afterWorkspaceAnswer(const QVariantMap& answer, bool afterSignup) {
  TalLog::trace("validateOrganisation.json = " +
                QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(answer)).toJson(QJsonDocument::Compact)));
  QString transId = answer.value("transid").toString();
  TalLog::trace("Transaction ID = " + transId);
  QVariant sso = answer.value("ssotype");
  // A missing or null ssotype becomes nullopt. Further down value_or(-1) turns that into a number
  // no case names, so it takes the redirect branch.
  state_.ssoType = sso.isValid() && !sso.isNull() && sso.canConvert<int>() ? std::optional<int>(sso.toInt())
                                                                           : std::nullopt;
  TalLog::debug("SSOTYPE : " + (state_.ssoType ? QString::number(*state_.ssoType) : QString("null")));
  if (transId.isEmpty()) {
    // ssoType has already changed by now and getList depends on it, so the widgets are brought in
    // line even though the step ends here. The earlier transaction id is left as it was.
    rebuild();
    return;
  }
  state_.transId = transId;
  setState([&] {
    state_.loginSucceeded = false;
    // Room for the name field, which starts at 0.05 of the layout height and is 50 px high. At a
    // layout height of 600 the field ends at 80 and the area is 90.
    state_.usernameAreaHeight = state_.layoutHeight * 0.05 + 60;
  });
  auto showName = [this] {
    setState([&] { state_.showUsername = true; });
    usernameField_->setFocus(Qt::OtherFocusReason);
  };
  if (afterSignup) {
    state_.progressMessage = kConfirmationLinkText;
    // The sign-up callback has already filled in the user name, so after the area has opened the
    // name is checked without waiting for the user.
    after(base::Millisecond * 250, [this] {
      setState([&] { state_.showUsername = true; });
      checkIfUsernameIsValid();
    });
    return;
  }
  // 0, 1 and 6 ask for a user name first; the rest go straight to the progress panel and finish in
  // the browser.
  int kind = state_.ssoType.value_or(-1);
  if (kind == 0) {
    state_.progressMessage = kConfirmationLinkText;
    after(base::Millisecond * 250, showName);
  } else if (kind == 1 || kind == 6) {
    after(base::Millisecond * 250, showName);
  } else {
    startLoginStatusPolling();
    state_.progressMessage = kAuthInProgressText;
    _goToElement(1);
    setState([&] { state_.showUsername = false; });
    QString redirect = answer.value("redirecturl").toString();
    // One second is longer than the 700 ms slide, so the progress panel is in place before the
    // browser opens. The address is copied, as answer is gone by then.
    after(base::Second, [redirect] { launchURL(redirect); });
  }
}

void LoginPage::onUserNameNextButtonAction() {
  clearFocus();
  if (!usernameField_->text().isEmpty())
    checkIfUsernameIsValid();
  else
    showToastMessage("Username can't be empty.");
}

void LoginPage::checkIfUsernameIsValid() {
  TalLog::trace("checkIfUsernameIsValid");
  // Slides ahead before the answer is known, so the user sees progress during the request; a
  // failure slides back to the sign-in form.
  _goToElement(1);
  auth_->validateUsername(userIdentity(), state_.transId, guarded([this](AuthResult<int> r) {
                            if (!r) {
                              TalLog::trace("checkIfUsernameIsValid.validateUsername error");
                              TalLog::debug("checkIfUsernameIsValid.validateUsername error");
                              QString message =
                                  r.error().kind == AuthFailure::Kind::kSocket ? kInternetText : r.error().text;
                              TalLog::error("checkIfUsernameIsValid error : " + message);
                              showToastMessage(message);
                              _goToElement(0);
                              return;
                            }
                            int status = *r;
                            TalLog::debug("checkUsername status : " + QString::number(status));
                            int kind = state_.ssoType.value_or(-1);
                            // For 6 and 1 the service's description becomes the code panel's
                            // message; with 6 that panel is the one at index 1. Other types wait
                            // two seconds and then poll. Status 3 skips both, and a value other
                            // than 2 or 3 leaves the panel as it is.
                            if (status == 2 && (kind == 6 || kind == 1)) {
                              TalLog::debug("checkUsername in progress");
                              setState([&] {
                                state_.otpMessage = auth_->description();
                                state_.progressMessage = kAuthInProgressText;
                              });
                            } else if (status == 2) {
                              TalLog::debug("checkUsername startLoginStatusPolling");
                              after(base::Second * 2, [this] { startLoginStatusPolling(); });
                            } else if (status == 3) {
                              TalLog::debug("checkIfUsernameIsValid moveToUserCertificateVerification");
                              moveToUserCertificateVerification(state_.transId);
                            }
                          }));
}

void LoginPage::onBackButtonAction() {
  setState([&] { state_.showUsername = false; });
  // The reverse of opening: the field takes 500 ms to shrink, and only then does the area close,
  // so it does not cut the field off.
  after(base::Millisecond * 500, [this] { setState([&] { state_.usernameAreaHeight = 0; }); });
}

// --- The one-time code step ---------------------------------------------------

void LoginPage::verifyOtp() {
  TalLog::trace("verifyOtp()");
  clearFocus();
  if (otpField_->text().isEmpty()) {
    showToastMessage("Please enter OTP.");
    return;
  }
  auth_->verifyOtp(state_.transId, otpField_->text(), guarded([this](AuthResult<int> r) {
                     if (!r) {
                       TalLog::error("sendOtp error : " +
                                     (r.error().kind == AuthFailure::Kind::kSocket ? QString(kInternetText)
                                                                                   : r.error().text));
                       showToastMessage("OTP Verification Failed.");
                       return;
                     }
                     TalLog::debug("verifyOtp.status: " + QString::number(*r));
                     // 3 is the one status that moves on. For another status the code stays in the
                     // field and the panel stays open.
                     if (*r != 3) return;
                     otpField_->clear();
                     if (state_.privateCertEnabled) {
                       moveToUserCertificateVerification(state_.transId, "", 3);
                     } else {
                       successfulLogin();
                       // One step from the code panel is the success panel here, because the
                       // verification panel is not in the list when certificates are off: 1
                       // becomes 2.
                       _goToElement(state_.currentElementIndex + 1);
                     }
                   }));
}

void LoginPage::resendOtp() {
  TalLog::trace("resendOtp()");
  clearFocus();
  // Set before the request, so a second click is ignored while it is under way. After a success
  // onResendCountdownEnd sets it again; a failure sets it at once, so the user need not wait.
  setState([&] { state_.resendEnabled = false; });
  auth_->sendOtp(state_.transId, guarded([this](AuthResult<int> r) {
                   if (!r) {
                     QString message;
                     // Connection failures and refusals get a toast. Other kinds leave message
                     // empty and are only logged.
                     if (r.error().kind == AuthFailure::Kind::kSocket)
                       message = kInternetText;
                     else if (r.error().kind == AuthFailure::Kind::kRefused)
                       message = r.error().text;
                     TalLog::error("sendOtp error : " + (message.isEmpty() ? r.error().text : message));
                     setState([&] { state_.resendEnabled = true; });
                     if (!message.isEmpty()) showToastMessage(message);
                     return;
                   }
                   TalLog::debug("resendOtp.status: " + QString::number(*r));
                   if (*r == 2) showToastMessage("OTP sent successfully");
                 }));
}

void LoginPage::onResendCountdownEnd() {
  bool mounted = !isDisposed();
  TalLog::debug(QString("mounted: ") + (mounted ? "true" : "false"));
  if (mounted) setState([&] { state_.resendEnabled = true; });
}

// --- The sign-up --------------------------------------------------------------

void LoginPage::onNewUserButtonAction() {
  // Only the mobile platform has the form inside the page; on the desktop the sign-up opens in the
  // browser.
  if (loginPlatform() == LoginPlatform::kMobile) {
    setState([&] { state_.signupMode = true; });
    return;
  }
  launchURL(settings().productSiteUrl + "/sign-up");
}

void LoginPage::onSignupNextButtonAction() {
  auto& s = state_;
  TalLog::trace("onSignupNextButtonAction");
  TalLog::debug("firstName:" + s.firstName);
  TalLog::debug("lastName:" + s.lastName);
  TalLog::debug("email:" + s.email);
  TalLog::debug("newUsername:" + s.newUsername);
  // Stays null when the input is complete. The tests run in a fixed order and stop at the first
  // hit, so a missing last name together with a bad email reports just the last name.
  const char* problem = nullptr;
  if (s.firstName.isEmpty())
    problem = "First Name is empty";
  else if (s.lastName.isEmpty())
    problem = "Last Name is empty";
  else if (s.email.isEmpty())
    problem = "Email is empty";
  else if (!isEmailAddress(s.email))
    problem = "Invalid Email";
  else if (s.newUsername.isEmpty())
    problem = "Username is empty";
  if (problem) {
    ui::showToast(this, problem);
    return;
  }
  auth_->signup(s.firstName, s.lastName, s.email, s.newUsername, guarded([this](AuthResult<QString> r) {
                  if (!r) return;
                  QJsonParseError err;
                  QJsonDocument doc = QJsonDocument::fromJson(r->toUtf8(), &err);
                  // A text that fails to parse gives a null document, for which isObject() is
                  // false, so err need not be read.
                  if (!doc.isObject()) return;
                  QJsonObject o = doc.object();
                  // The mere presence of "errcode" counts as a refusal; its value is not read.
                  if (o.contains("errcode")) {
                    if (o.contains("errmsg")) ui::showToast(this, o.value("errmsg").toVariant().toString());
                    return;
                  }
                  setState([&] {
                    workspaceField_->setText(settings().signupWorkspace);
                    // setText above does not emit textEdited, so the state is set by hand.
                    // signupWorkspace below reads it and therefore has to come after this block.
                    state_.workspace = settings().signupWorkspace;
                    state_.showUsername = true;
                    state_.usernameAreaHeight = state_.layoutHeight * 0.05 + 60;
                    usernameField_->setText(state_.newUsername);
                  });
                  signupWorkspace();
                }));
}

// Sends the same request as validateOrganisation, but passes true on, so the name is checked
// directly instead of being asked for.
void LoginPage::signupWorkspace() {
  auth_->validateOrganisation(state_.workspace, guarded([this](AuthResult<QVariantMap> r) {
                                if (!r) return workspaceFailure(r.error());
                                afterWorkspaceAnswer(*r, true);
                              }));
}

// --- The activation poll --------------------------------------------------------

void LoginPage::startLoginStatusPolling() {
  QString identity = userIdentity();
  TalLog::debug("startLoginStatusPolling : " + identity);
  // Copied for the callback, since a later workspace answer may replace state_.transId while this
  // poll is still out.
  QString transId = state_.transId;
  auth_->checkUserActivationStatus(transId, identity, guarded([this, transId](AuthResult<int> r) {
                                     if (!r) {
                                       // A refusal matters only while panel 1 is still shown;
                                       // after a cancel the index is 0 and a late refusal is
                                       // dropped. Other kinds of failure leave the wait to the
                                       // process countdown.
                                       if (r.error().kind != AuthFailure::Kind::kRefused ||
                                           state_.currentElementIndex != 1)
                                         return;
                                       TalLog::debug("polling status :1 transID:" + transId);
                                       showToastMessage(r.error().text);
                                       resetToFirstPanel();
                                       return;
                                     }
                                     if (*r == 3) {
                                       moveToUserCertificateVerification(transId);
                                       TalLog::debug("polling status :3 transID:" + transId);
                                     } else if (*r == 408) {
                                       TalLog::debug("polling status :408 transID:" + transId);
                                       TalLog::debug("Timeout while authenticating. Process will re-initiate.");
                                     }
                                   }));
}

void LoginPage::resetToFirstPanel() {
  setState([&] {
    state_.loginSucceeded = false;
    state_.showUsername = false;
    state_.usernameAreaHeight = 0;
    usernameField_->clear();
  });
  _goToElement(0);
}

void LoginPage::onProcessCountdownEnd() {
  // Two countdowns end here at about the same time. The first one sets the index to 0, so the
  // second returns at this line and the toast appears once.
  if (state_.currentElementIndex != 1) return;
  showToastMessage(kTimedOutText);
  _goToElement(0);
  setState([&] {
    state_.loginSucceeded = false;
    state_.showUsername = false;
    state_.usernameAreaHeight = 0;
    usernameField_->clear();
  });
}

void LoginPage::onCancelButtonAction() {
  _goToElement(0);
  // showUsername and the typed name are kept, so the user can correct it and try again;
  // resetToFirstPanel clears both.
  setState([&] { state_.loginSucceeded = false; });
}

// --- Start-up, completion and leaving -------------------------------------------

// initSharePref and the automatic and silent sign-ins live in login_startup.cpp.

// moveToUserCertificateVerification, its outcomes, successfulLogin and
// failedLogin live in login_completion.cpp.

void LoginPage::handleLifecycleMethodCall(const QString& method) {
  hookCalls_ << "handleLifecycleMethodCall(" + method + ")";
  login::handleLifecycleMethodCall(this, method);
}

void LoginPage::onAppClose() {
  hookCalls_ << "onAppClose";
  login::onAppClose(this);
}

void LoginPage::consentDialog() {
  hookCalls_ << "consentDialog";
  // The dialog holds its callback for as long as it is open, so the callback gets a guarded
  // pointer instead of the page itself.
  QPointer<LoginPage> self(this);
  consent_ = login::consentDialog(this, [self] {
    if (self) self->callback();
  });
}

void LoginPage::callback() {
  setState([&] { state_.consentAccepted = true; });
  // close() has to come before reset(), which gives up the only handle this page holds on the
  // dialog.
  if (consent_) consent_->close();
  consent_.reset();
}

}  // namespace ui
