/*
 * Builds the side menu's panel and the drawer that slides it in, both working from one
 * process-wide set of values. menu() stores the dismiss callback, rereads the preferences into
 * those globals and then constructs the panel, which reads them once; a link or badge stored later
 * shows only in a menu built after it. A click on a row closes the drawer through the stored
 * callback before it runs its action, while the logout row decides for itself whether the drawer
 * closes. The drawer owns the panel and closes through the same callback when one is set.
 */
#include "ui/pages/menu.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "quill/widgets/toast.h"
#include "ui/app/tal_theme.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

std::optional<QString> readText(TPrefs& prefs, const char* key) {
  auto v = prefs.getString(key);
  // The outer check is for a failed read, the inner one for a key that was never stored; both end
  // as nullopt, so callers can't tell them apart.
  if (!v || !*v) return std::nullopt;
  return **v;
}

// The row's icon: a glyph drawn in the row's text colour.
QIcon glyphIcon(const QString& glyph, const QColor& color) {
  // 48 device pixels at a ratio of 2 make a 24 x 24 icon, so the painter below works in logical
  // units: a 20 px glyph in a 24 px square.
  QPixmap pm(48, 48);
  pm.setDevicePixelRatio(2.0);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont f;
  f.setPixelSize(20);
  p.setFont(f);
  p.setPen(color);
  p.drawText(QRect(0, 0, 24, 24), Qt::AlignCenter, glyph);
  return QIcon(pm);
}

// An image asset, 25 x 25; tinted in `tint` when given.
QPixmap badgeImage(const QString& asset, std::optional<QColor> tint) {
  QImage img;
  auto bytes = loadAsset(asset);
  if (bytes) img.loadFromData(*bytes);
  if (img.isNull()) {
    img = QImage(50, 50, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
  }
  img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied)
            .scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (tint) {
    QPainter p(&img);
    // SourceIn keeps the picture's alpha and takes the colour from the fill: opaque pixels become
    // the tint and transparent ones stay clear. It needs the alpha format chosen above.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), *tint);
  }
  QPixmap pm = QPixmap::fromImage(img);
  pm.setDevicePixelRatio(2.0);
  return pm;
}

// The user name's line: the font shrinks until the name fits, then the name
// is cut with an ellipsis.
class FitLabel : public QLabel {
 public:
  FitLabel(const QString& text, int maxPx, int minPx, QWidget* parent) : QLabel(parent), full_(text) {
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(maxPx);
    maxPx_ = maxPx;
    minPx_ = minPx;
    setFont(f);
    setText(text);
    setToolTip(text);
  }
  const QString& fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    QFont f = font();
    int px = maxPx_;
    // Each resize starts again from the largest size, so the name grows back when the label
    // widens. With 16 and 9, the sizes 16 to 10 are measured; if none fits, the loop ends at 9 and
    // the ellipsis cuts what is still too wide. Measuring uses full_, because the label's own text
    // may already be cut.
    for (; px > minPx_; --px) {
      f.setPixelSize(px);
      if (QFontMetrics(f).horizontalAdvance(full_) <= width()) break;
    }
    f.setPixelSize(px);
    setFont(f);
    setText(QFontMetrics(f).elidedText(full_, Qt::ElideRight, width()));
  }

 private:
  QString full_;
  int maxPx_ = 16;
  int minPx_ = 10;
};

// buildMenuItem and SideMenu::row both derive the name here, so a row is found by its visible
// text: "Email Us" gives "MenuRowEmailUs". rowTexts depends on the prefix.
QString rowObjectName(const QString& text) {
  QString n = text;
  n.remove(' ');
  return "MenuRow" + n;
}

}  // namespace

MenuGlobals& menuGlobals() {
  static MenuGlobals g;
  return g;
}

// Every field that comes from a preference is set on each call, to empty when the key is missing,
// so no value outlives its preference. dismissDrawer and buildContext aren't touched, which lets
// menu() set them first.
void getSharePref() {
  MenuGlobals& g = menuGlobals();
  // 1.
  TPrefs& prefs = TPrefs::getInstance();
  g.prefs = &prefs;
  // 2. The user, the at sign, the workspace, "." and the account domain. A
  //    name that lacks a part shows what it has: the part before the at sign
  //    (or the whole name), and no workspace.
  if (auto name = readText(prefs, "username")) {
    const QString& u = *name;
    const int at = u.indexOf('@');
    if (at < 0) {
      g.workspace.clear();
      g.username = u.trimmed();
    } else {
      // The search starts after the at sign, so the user part can't match. In "anna.berg@acme."
      // plus the domain, at is 9 and end is 14, and mid(10, 4) gives "acme". Without the domain
      // the workspace stays empty, though the user name is still set.
      const int end = u.indexOf("." + settings().accountDomain, at + 1);
      g.workspace = end < 0 ? QString() : u.mid(at + 1, end - at - 1);
      g.username = u.left(at).trimmed();
    }
  } else {
    g.username.reset();
    g.workspace.clear();
  }
  // 3.
  g.logourl = readText(prefs, "logourl");
  // 4.
  auto hrt = prefs.getBool("hrt");
  g.isTpmEnabled = hrt && *hrt && **hrt;
  auto cert = prefs.getBool("private_cert");
  g.isPrivateCertEnabled = cert && *cert ? std::optional<bool>(**cert) : std::nullopt;
  g.privacyLink = readText(prefs, "privacy_link");
  g.termsLink = readText(prefs, "terms_link");
  g.companyLink = readText(prefs, "company_link");
  g.supportLink = readText(prefs, "support_link");
  g.supportEmail = readText(prefs, "support_email");
  g.helpLink = readText(prefs, "help_link");
}

QWidget* buildMenuItem(const QString& icon, const QString& text, std::function<void()> action, bool isLogout) {
  const ThemeData& theme = TalTheme::getThemeData();
  auto* row = new QPushButton(text);
  row->setObjectName(rowObjectName(text));
  row->setFlat(true);
  row->setCursor(Qt::PointingHandCursor);
  row->setFixedHeight(48);
  QColor fg = theme.bodyText1.color.isValid() ? theme.bodyText1.color : QColor(Qt::black);
  row->setIcon(glyphIcon(icon, fg));
  row->setIconSize(QSize(24, 24));
  QFont f = row->font();
  f.setPixelSize(15);
  row->setFont(f);
  row->setStyleSheet(QString("QPushButton{text-align:left;padding-left:16px;border:none;background:transparent;color:%1;}"
                             "QPushButton:hover{background:rgba(0,0,0,0.04);}"
                             "QPushButton:focus{background:rgba(0,0,0,0.08);}")
                         .arg(fg.name()));
  QObject::connect(row, &QPushButton::clicked, row, [action = std::move(action), isLogout] {
    auto run = action;  // the row may go with the menu
    if (!isLogout) {
      // Looked up at the click, not when the row is built, so the latest callback runs; the copy
      // keeps it alive even if the global is replaced meanwhile.
      auto dismiss = menuGlobals().dismissDrawer;
      if (dismiss) dismiss();
    }
    if (run) run();
  });
  return row;
}

SideMenu::SideMenu(std::function<void()> signOut, std::function<void()> openReleases,
                   std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), signOut_(std::move(signOut)) {
  setObjectName("SideMenu");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet("#SideMenu{background:white;}");
  const ThemeData& theme = TalTheme::getThemeData();
  const MenuGlobals& g = menuGlobals();
  QColor fg = theme.bodyText1.color.isValid() ? theme.bodyText1.color : QColor(Qt::black);

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  // Header.
  auto* header = new QWidget;
  header->setObjectName("MenuHeader");
  header->setFixedSize(kHeaderWidth, kHeaderHeight);
  header->setAttribute(Qt::WA_StyledBackground, true);
  header->setStyleSheet(QString("#MenuHeader{background:%1;}").arg(theme.highlightColor.name(QColor::HexArgb)));
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(12, 4, 0, 4);
  hrow->setSpacing(0);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  auto* user = new FitLabel(g.username.value_or(QString()), 16, 9, header);
  user->setObjectName("MenuUserName");
  user->setStyleSheet(QString("color:%1;").arg(fg.name()));
  // An explicit minimum replaces the label's own hint, which is as wide as its text, so the layout
  // can make the label narrower than the name and the shrinking in FitLabel takes effect.
  user->setMinimumWidth(10);
  names->addWidget(user);
  if (g.workspace != settings().signupWorkspace) {
    auto* ws = new QLabel("workspace: " + g.workspace, header);
    ws->setObjectName("MenuWorkspace");
    QFont wf = ws->font();
    wf.setPixelSize(12);
    ws->setFont(wf);
    ws->setStyleSheet(QString("color:%1;").arg(fg.name()));
    names->addWidget(ws);
  }
  names->addStretch();
  hrow->addLayout(names, 1);
  auto badge = [&](const char* name, const QString& asset, const QString& label, std::optional<QColor> tint) {
    auto* box = new QWidget(header);
    box->setObjectName(name);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(1);
    auto* img = new QLabel(box);
    img->setFixedSize(25, 25);
    img->setPixmap(badgeImage(asset, tint));
    auto* text = new QLabel(label, box);
    text->setObjectName(QString(name) + "Label");
    QFont bf = text->font();
    bf.setPixelSize(10);
    text->setFont(bf);
    text->setStyleSheet(QString("color:%1;").arg(fg.name()));
    v->addWidget(img, 0, Qt::AlignHCenter);
    v->addWidget(text, 0, Qt::AlignHCenter);
    hrow->addWidget(box, 0, Qt::AlignVCenter);
    hrow->addSpacing(15);
  };
  if (g.isPrivateCertEnabled.value_or(false)) badge("MenuCertBadge", "assets/graphics/private_cert.png", "Cert.", fg);
  if (g.isTpmEnabled) badge("MenuTpmBadge", "assets/graphics/tpm.png", "Tpm.", std::nullopt);
  col->addWidget(header);

  // Rows.
  auto open = [](const QString& link) {
    // The link is copied into both closures, because the globals can be read anew between the
    // building of the row and the click or the reply. A failed launch is only logged.
    return [link] {
      launchURL(link, [link](base::Status st) {
        if (!st.has_value()) TalLog::debug(QString::fromStdString(st.error().Text()));
      });
    };
  };
  col->addWidget(buildMenuItem(QString::fromUtf8("\u21E5"), "Logout", [this] { onLogoutClicked(); }, true));
  col->addWidget(buildMenuItem(QString::fromUtf8("\u2699"), "Settings", std::move(openSettings)));
  if (g.helpLink) col->addWidget(buildMenuItem("?", "Help", open(*g.helpLink)));
  col->addWidget(buildMenuItem(QString::fromUtf8("\u2139"), "Version", std::move(openReleases)));
  if (g.termsLink) col->addWidget(buildMenuItem(QString::fromUtf8("\u00A7"), "Terms", open(*g.termsLink)));
  if (g.privacyLink) col->addWidget(buildMenuItem(QString::fromUtf8("\u00A7"), "Privacy", open(*g.privacyLink)));
  if (g.companyLink) col->addWidget(buildMenuItem(QString::fromUtf8("\u2302"), "Company", open(*g.companyLink)));
  if (g.supportEmail)
    col->addWidget(buildMenuItem(QString::fromUtf8("\u2709"), "Email Us", open("mailto:" + *g.supportEmail)));
  if (g.supportLink)
    col->addWidget(buildMenuItem(QString::fromUtf8("\u263A"), "Support Ticket", open(*g.supportLink)));
  col->addStretch();
}

QStringList SideMenu::rowTexts() const {
  QStringList out;
  // Children are visited in the order they were added to the column, so rows have to be created in
  // display order for the result to match the screen.
  for (auto* b : findChildren<QPushButton*>())
    if (b->objectName().startsWith("MenuRow")) out << b->text();
  return out;
}

QWidget* SideMenu::row(const QString& text) const { return findChild<QWidget*>(rowObjectName(text)); }

void SideMenu::showToast(const QString& text) {
  // Over everything in the window, so it stays when the menu goes.
  kit::showToast(window(), text, kit::kToastDuration, kit::ToastLook::menu());
}

void SideMenu::onLogoutClicked() {
  // 1. A flag never stored counts as off.
  if (Feature::ALWAYS_CONNECT) {
    auto v = TPrefs::getInstance().getBool("always_connected");
    if (v && *v && **v) {
      showToast("Logout is disabled in AlwaysOn mode");
      return;
    }
  }
  // 2.
  showToast("User Signed out!");
  // Both callbacks are copied before either runs, since signing out may destroy this menu and
  // signOut_ with it; nothing after signOut() touches a member.
  auto signOut = signOut_;
  auto dismiss = menuGlobals().dismissDrawer;
  if (signOut) signOut();
  if (dismiss) dismiss();
}

SideMenuDrawer::SideMenuDrawer(SideMenu* menu, QWidget* host) : QWidget(host), menu_(menu) {
  setObjectName("SideMenuDrawer");
  setGeometry(host->rect());
  setFocusPolicy(Qt::StrongFocus);
  // Reparenting hands the panel's lifetime to the drawer and has to come before show(), which
  // makes the children visible along with it.
  menu_->setParent(this);
  menu_->setGeometry(-SideMenu::kWidth, 0, SideMenu::kWidth, height());
  host->installEventFilter(this);
  slide_ = new QPropertyAnimation(menu_, "pos", this);
  slide_->setDuration(kSlideMs);
  slide_->setEasingCurve(QEasingCurve::OutCubic);
  slide_->setStartValue(QPoint(-SideMenu::kWidth, 0));
  slide_->setEndValue(QPoint(0, 0));
  connect(slide_, &QPropertyAnimation::valueChanged, this, [this] {
    // The scrim follows the panel in both directions: at x = -304 it is 0, at -152 it is 0.27 and
    // fully open it is 0.54.
    scrim_ = 0.54 * (1.0 + static_cast<qreal>(menu_->x()) / SideMenu::kWidth);
    update();
  });
  show();
  raise();
  setFocus();
  slide_->start();
}

void SideMenuDrawer::dismiss(std::function<void()> after) {
  // A second call while closing is dropped together with its `after`.
  if (closing_) return;
  closing_ = true;
  slide_->stop();
  slide_->setEasingCurve(QEasingCurve::InCubic);
  // Starting where the panel stands avoids a jump when it is closed halfway through sliding in.
  slide_->setStartValue(menu_->pos());
  slide_->setEndValue(QPoint(-SideMenu::kWidth, 0));
  connect(slide_, &QPropertyAnimation::finished, this, [this, after] {
    hide();
    // This runs inside a signal of slide_, a child of the drawer, so deletion waits for the event
    // loop; `after` therefore runs while the drawer is hidden but still exists.
    deleteLater();
    if (after) after();
  });
  slide_->start();
}

void SideMenuDrawer::mousePressEvent(QMouseEvent* e) {
  if (!menu_->geometry().contains(e->position().toPoint())) {
    auto dismissFn = menuGlobals().dismissDrawer;
    if (dismissFn)
      dismissFn();
    else
      dismiss();
  }
  e->accept();
}

void SideMenuDrawer::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    auto dismissFn = menuGlobals().dismissDrawer;
    if (dismissFn)
      dismissFn();
    else
      dismiss();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void SideMenuDrawer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(255 * scrim_)));
}

bool SideMenuDrawer::eventFilter(QObject* o, QEvent* e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    // Only the size changes, so a slide in progress keeps its position; returning false lets the
    // host handle the resize as well.
    menu_->resize(SideMenu::kWidth, height());
  }
  return false;
}

SideMenu* menu(std::function<void()> signOut, std::function<void()> openReleases, std::function<void()> openSettings,
               std::function<void()> dismissDrawer, QWidget* context) {
  MenuGlobals& g = menuGlobals();
  g.dismissDrawer = std::move(dismissDrawer);
  g.buildContext = context;
  // The read is quick (the preferences are in memory): the menu shows what
  // it read now, not what an earlier pass left.
  getSharePref();
  return new SideMenu(std::move(signOut), std::move(openReleases), std::move(openSettings));
}

}  // namespace ui
