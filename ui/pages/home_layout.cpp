// The home screen's page: its elements, made once, and their placement and
// content at every rebuild from the state record.
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <cmath>

#include "quill/widgets/ui_timer.h"
#include "ui/app/tal_theme.h"
#include "ui/pages/home_logo.h"
#include "ui/pages/home_page.h"
#include "ui/pages/loading_view_widget.h"
#include "ui/pages/stream_text.h"
#include "ui/services/tallog.h"
#include "ui/server/map_task.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

// A filled circle in one colour (the ring behind the connection button).
class Disc : public QWidget {
 public:
  // The disc is wider than the button it frames, so it lets the mouse through: a press on its rim
  // goes to the widget beneath instead of being swallowed here.
  explicit Disc(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(rect()));
  }
};

// The white box of the duration or latency, with rounded corners and a soft edge.
class InfoBox : public QWidget {
 public:
  // A plain widget has no click signal; the page's event filter picks up the release of the mouse
  // on this box.
  explicit InfoBox(QWidget* parent) : QWidget(parent) { setCursor(Qt::PointingHandCursor); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 0, 0, 20), 1));
    p.setBrush(Qt::white);
    // The 1 px pen is centred on the path, so the inset of 0.5 keeps the whole stroke inside the
    // widget: a box 300 by 90 is outlined from 0.5 to 299.5 and from 0.5 to 89.5.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

// Three bars: the menu icon.
class MenuButton : public QToolButton {
 public:
  explicit MenuButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
  }
  // Side in pixels of the square the bars are drawn in; build() writes it through a cast. It hides
  // QAbstractButton::iconSize(), so Qt's own icon size plays no part in the painting.
  int iconSize = 35;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    qreal s = iconSize;
    QRectF box((width() - s) / 2.0, (height() - s) / 2.0, s, s);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x42, 0x42, 0x42));
    // Everything scales with s: at 35 a bar is 26.25 wide and 3.5 high, starts 4.375 from the
    // square's left edge, and the three bars are centred at heights 8.75, 17.5 and 26.25.
    qreal barH = s * 0.1, barW = s * 0.75, x = box.left() + (s - barW) / 2;
    for (int i = 0; i < 3; ++i) {
      qreal y = box.top() + s * (0.25 + 0.25 * i) - barH / 2;
      p.drawRoundedRect(QRectF(x, y, barW, barH), barH / 2, barH / 2);
    }
  }
};

// The label's own palette is copied and one role replaced, because WindowText is the role QLabel
// draws its text with; the other roles stay as they were.
void applyStyle(QLabel* l, const TextStyle& st) {
  l->setFont(st.font());
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, st.color);
  l->setPalette(pal);
}

// Rounds the edges, not the size, so that two rectangles sharing a fractional edge meet without a
// gap. With y 10.4 and h 20.3 the edges become 10 and 31 and the height 21; rounding the height
// alone would end at 30, while a neighbour starting at 30.7 begins at 31.
QRect rounded(double x, double y, double w, double h) {
  int l = static_cast<int>(std::lround(x)), t = static_cast<int>(std::lround(y));
  int r = static_cast<int>(std::lround(x + w)), b = static_cast<int>(std::lround(y + h));
  return QRect(l, t, r - l, b - t);
}

}  // namespace

// The order of the body matters: makeElements() dereferences state_, and the stream and all
// elements exist before initState() and the first rebuild() run.
HomePageNewUIV2::HomePageNewUIV2(QVariantMap appSettings, Auth* auth, std::function<void()> onSignedOut,
                                 QWidget* parent)
    : kit::Page(parent),
      appSettings_(std::move(appSettings)),
      auth_(auth),
      onSignedOut_(std::move(onSignedOut)) {
  setObjectName("HomePageNewUIV2");
  state_ = std::make_shared<HomePageNewUIV2State>(this);
  state_->durationStream = new TextStream(this);
  makeElements();
  state_->initState();
  rebuild();
}

// The state record can outlive the page for as long as a running callback holds it, so widget_ is
// cleared at the end; build() returns at once when it finds it null.
HomePageNewUIV2::~HomePageNewUIV2() {
  disposeOnce();
  // The listener captures this page and writes to the state line, so it is removed while that
  // label still exists.
  state_->connectionBtnState.unlisten(stateLineListen_);
  // The elements listen to the state's observable values: they go first.
  delete content_;
  content_ = nullptr;
  el_ = {};
  state_->widget_ = nullptr;
}

void HomePageNewUIV2::dispose() { state_->dispose(); }

// Creation order is stacking order, since Qt puts a later child above its earlier siblings: the
// map lies under the information box, the ring above both and the button above the ring. Nothing
// is placed here; build() sets the geometry.
void HomePageNewUIV2::makeElements() {
  HomePageNewUIV2State& s = *state_;
  const ThemeData& theme = TalTheme::getThemeData();
  content_ = new QWidget(this);
  content_->setObjectName("HomeBody");
  // A plain QWidget paints its palette's Window colour only with this switched on.
  content_->setAutoFillBackground(true);
  QPalette pal = content_->palette();
  pal.setColor(QPalette::Window, theme.backgroundColor.value());
  content_->setPalette(pal);

  el_.logoBar = new QWidget(content_);
  el_.logoBar->setObjectName("LogoBar");
  el_.menuButton = new MenuButton(el_.logoBar);
  el_.menuButton->setObjectName("MenuButton");
  QObject::connect(el_.menuButton, &QToolButton::clicked, this, [this] { state_->openDrawer(); });
  el_.logo = new QLabel(el_.logoBar);
  el_.logo->setObjectName("Logo");
  el_.logo->setAlignment(Qt::AlignCenter);
  el_.logo->setCursor(Qt::PointingHandCursor);
  // QLabel has no click signal, so the tap is caught in eventFilter().
  el_.logo->installEventFilter(this);
  // The loader calls back when a fetch has ended; the rebuild then runs its show() again, which
  // puts the result into the label.
  el_.logoLoader = new LogoLoader(el_.logo, [this] { rebuild(); });

  el_.connectionArea = new QWidget(content_);
  el_.connectionArea->setObjectName("ConnectionArea");
  el_.connectionArea->setAttribute(Qt::WA_TransparentForMouseEvents);
  el_.mapArea = new MapTaskNewUI(&s.mapServer, s.selectedServer.value().name == "Smart Location", content_);

  el_.infoBox = new InfoBox(content_);
  el_.infoBox->setObjectName("InfoBox");
  el_.infoBox->installEventFilter(this);
  el_.infoLabel = new QLabel(el_.infoBox);
  el_.infoLabel->setObjectName("InfoBoxLabel");
  el_.infoLabel->setAlignment(Qt::AlignCenter);
  // The labels cover much of the box. Letting the mouse through them makes the release arrive at
  // the box itself, the object the event filter compares with.
  el_.infoLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  applyStyle(el_.infoLabel, theme.caption);
  el_.latencyValue = new QLabel(el_.infoBox);
  el_.latencyValue->setObjectName("LatencyText");
  el_.latencyValue->setAlignment(Qt::AlignCenter);
  el_.latencyValue->setAttribute(Qt::WA_TransparentForMouseEvents);
  applyStyle(el_.latencyValue, theme.headline3);

  auto* ring = new Disc(content_);
  ring->setObjectName("ConnectionButtonBorder");
  ring->color = theme.backgroundColor.value();
  el_.ring = ring;
  el_.buttonSlot = new QWidget(content_);
  el_.buttonSlot->setObjectName("ConnectionButtonSlot");
  // The button's callback holds the state record weakly: it does not keep the record alive, and a
  // toggle after the record has gone does nothing.
  std::weak_ptr<HomePageNewUIV2State> w = state_;
  el_.button = new ConnectingButton(
      [w](bool start) {
        if (auto st = w.lock()) st->onButtonToggle(start);
      },
      &s.connectionBtnState, el_.buttonSlot);

  el_.stateLine = new QLabel(content_);
  el_.stateLine->setObjectName("ConnectionStateLine");
  el_.stateLine->setAlignment(Qt::AlignCenter);
  applyStyle(el_.stateLine, theme.headline6);
  // The line follows every value, also those the button stores by itself.
  stateLineListen_ = s.connectionBtnState.listen([this](const ConnectionBtnState& v) {
    if (el_.stateLine) el_.stateLine->setText(getConnectionStateText(v));
  });

  el_.serverPanel = s.makeServerPanel(content_);

  // Both overlays are children of the page, not of content_, so they can be raised over the whole
  // body, and deleting content_ leaves them to the page's own destruction.
  el_.startupOverlay = new LoadingViewWidget(true, "Please wait configuring services", this);
  el_.startupOverlay->setObjectName("StartupOverlay");
  el_.logoutOverlay = new LoadingViewWidget(false, "Logout in-progress...", this);
  el_.logoutOverlay->setObjectName("LogoutOverlay");
}

// content_ is null until makeElements() has run and again during destruction; a rebuild at either
// time is ignored.
void HomePageNewUIV2::onRebuild() {
  if (content_) state_->build();
}

// No Qt layout manages the elements, so a new size has to go through build() to move them.
void HomePageNewUIV2::resizeEvent(QResizeEvent* e) {
  kit::Page::resizeEvent(e);
  rebuild();
}

bool HomePageNewUIV2::eventFilter(QObject* o, QEvent* e) {
  // The type is tested before the cast, because only a mouse event may be read as a QMouseEvent.
  // Returning true below ends the event's delivery; everything else goes on to the base class.
  if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
    if (o == el_.logo) {
      state_->onLogoClick();
      return true;
    }
    if (o == el_.infoBox) {
      state_->onInfoBoxTap();
      return true;
    }
  }
  return kit::Page::eventFilter(o, e);
}

void HomePageNewUIV2State::build() {
  HomePageNewUIV2* w = widget_;
  if (!w || !w->content_) return;
  auto& el = w->el_;
  // 1. The toast presenter is the page itself.
  // 2.
  awayFromTestUI = 7;
  if (logoTapTimer) logoTapTimer->cancel();
  // 3.
  screenWidth = w->width();
  screenHeight = w->height();
  // Worked through for a page 400 by 800: the button is about 156.9 across and the map 326.5 high,
  // which makes the area below 405.0 high and each flexible space 40.0. The area then starts at
  // 180.0, the state line at 625.0 and the server panel at 650.0.
  buttonDiameter = screenWidth / 2.55;
  mapHeight = screenHeight / 2.45;
  logoBarHeight = 140;
  menuIconSize = 35;
  dropdownHeight = 60;
  serverPanelHeight = 110;

  // 4. The column: logo bar, flexible space, connection area, flexible space,
  //    state line, server panel, flexible space; the three spaces share the rest.
  const double areaHeight = *mapHeight + buttonDiameter / 2;
  const double stateLineHeight = 25;
  // On a page too short for the fixed parts the spaces shrink to 0 rather than turn negative; the
  // column then runs past the lower edge instead of its parts overlapping.
  const double flex = std::max(0.0, (screenHeight - logoBarHeight - areaHeight - stateLineHeight - *serverPanelHeight) / 3);
  const double areaTop = logoBarHeight + flex;
  const double areaBottom = areaTop + areaHeight;
  const double stateTop = areaBottom + flex;
  const double panelTop = stateTop + stateLineHeight;

  w->content_->setGeometry(0, 0, w->width(), w->height());
  el.logoBar->setGeometry(rounded(0, 0, screenWidth, logoBarHeight));
  static_cast<MenuButton*>(el.menuButton)->iconSize = static_cast<int>(menuIconSize);
  // The extra 16 gives the centred icon a margin of 8 on each side, so the area that can be
  // pressed is 51 by 51.
  el.menuButton->setGeometry(0, 0, static_cast<int>(menuIconSize) + 16, static_cast<int>(menuIconSize) + 16);
  // The logo, 10 below the bar's top, fitted to the height left.
  const int logoSide = static_cast<int>(logoBarHeight) - 10;
  el.logo->setGeometry(rounded((screenWidth - logoSide) / 2, 10, logoSide, logoSide));
  // The workspace's logo link (kept with the side menu's values), else the product logo.
  std::optional<QString> logoUrl;
  // A failed read leaves the link unset, which the loader treats like an empty one.
  if (auto stored = TPrefs::getInstance().getString("logourl"); stored.has_value()) logoUrl = *stored;
  el.logoLoader->show(logoUrl, logoSide);

  el.connectionArea->setGeometry(rounded(0, areaTop, screenWidth, areaHeight));
  // The map, at the top of the area.
  el.mapArea->setGeometry(rounded(0, areaTop, screenWidth, *mapHeight));
  // The name is optional, and an absent one compares unequal to the text, so it counts as not
  // being the smart location.
  static_cast<MapTaskNewUI*>(el.mapArea)->setSmartLocation(selectedServer.value().name == "Smart Location");
  TalLog::trace("------- ---- - SELECTED MAP |" + selectedServer.value().name.value_or("") + "| - ---- -------");
  // The information box: its lower edge would lie mapHeight above the area's
  // lower edge; it is held inside the area, at its top.
  const double boxTop = std::max(areaTop, areaBottom - *mapHeight - 90);
  el.infoBox->setGeometry(rounded((screenWidth - 300) / 2, boxTop, 300, 90));
  el.infoLabel->setGeometry(0, 10, 300, 22);
  el.infoLabel->setText(infoBoxOption == InfoWidgetOption::timer ? "DURATION" : "LATENCY");
  bool timer = infoBoxOption == InfoWidgetOption::timer;
  el.latencyValue->setVisible(!timer);
  el.latencyValue->setGeometry(0, 32, 300, 54);
  el.latencyValue->setText(latencyText);
  // The duration: made again at each rebuild from the last text and the stream.
  delete el.durationValue;
  el.durationValue = nullptr;
  if (timer) {
    el.durationValue = new StreamText(durationStream, durationText,
                                      connectionBtnState.value() == ConnectionBtnState::Connected, el.infoBox);
    el.durationValue->setObjectName("StreamText");
    el.durationValue->setAlignment(Qt::AlignCenter);
    el.durationValue->setAttribute(Qt::WA_TransparentForMouseEvents);
    el.durationValue->setGeometry(0, 32, 300, 54);
    // A child made after its parent has been shown stays hidden until it is shown itself.
    el.durationValue->show();
  }
  // The ring and the button, centred on the area's lower edge.
  const double ringSide = buttonDiameter + 10;
  // The area reaches half a button below the map, so a button whose bottom is on the area's bottom
  // has its centre on the map's lower edge. The ring is 10 wider and starts 5 higher, which leaves
  // a rim of 5 all round.
  const double buttonTop = areaBottom - buttonDiameter;
  el.ring->setGeometry(rounded((screenWidth - ringSide) / 2, buttonTop - 5, ringSide, ringSide));
  el.buttonSlot->setGeometry(rounded((screenWidth - buttonDiameter) / 2, buttonTop, buttonDiameter, buttonDiameter));
  el.button->setGeometry(0, 0, el.buttonSlot->width(), el.buttonSlot->height());
  el.button->setAcceptsInput(isUeAppReady);

  el.stateLine->setGeometry(rounded(0, stateTop, screenWidth, stateLineHeight));
  el.stateLine->setText(getConnectionStateText(connectionBtnState.value()));
  el.serverPanel->setGeometry(rounded(0, panelTop, screenWidth, *serverPanelHeight));
  buildDropdownServerSelectionWidget();

  // 5. The overlays, over the body.
  el.startupOverlay->setGeometry(0, 0, w->width(), w->height());
  el.startupOverlay->setMessage(servicesReady ? "Loading" : "Please wait configuring services");
  // The overlay goes only when both flags hold, and returns if servicesReady is set back to false,
  // as a service reset does. With the services ready but no status yet it reads "Loading".
  el.startupOverlay->setShown(!(ueStatusReceived && servicesReady));
  el.startupOverlay->raise();
  el.logoutOverlay->setGeometry(0, 0, w->width(), w->height());
  el.logoutOverlay->setShown(logoutInProgress);
  // Raised last, so it lies over the startup overlay when both are shown.
  el.logoutOverlay->raise();
}

}  // namespace ui
