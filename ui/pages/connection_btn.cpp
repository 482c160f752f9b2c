/*
 * Draws the button from the shared state and also moves that state along. A tap calls the owner
 * and then stores a Soft value, which the listener turns at once into Connecting or Disconnecting.
 * Connect and Disconnect pass through the same two values and settle into Connected or
 * Disconnected after kSettleDelay. A store made inside the listener runs the listener again, so
 * the nested call does the drawing and the outer one only forwards.
 */
#include "ui/pages/connection_btn.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <algorithm>

#include <QLabel>
#include <QVariantAnimation>

#include "quill/widgets/text_fit.h"
#include "quill/widgets/ui_timer.h"
#include "ui/services/tallog.h"

namespace ui {

// The name starts empty, so a number outside the enum gives the bare prefix.
QString connectionBtnStateText(ConnectionBtnState s) {
  const char* name = "";
  switch (s) {
    case ConnectionBtnState::Connect: name = "Connect"; break;
    case ConnectionBtnState::Connecting: name = "Connecting"; break;
    case ConnectionBtnState::Connected: name = "Connected"; break;
    case ConnectionBtnState::Disconnect: name = "Disconnect"; break;
    case ConnectionBtnState::Disconnecting: name = "Disconnecting"; break;
    case ConnectionBtnState::Disconnected: name = "Disconnected"; break;
    case ConnectionBtnState::SoftConnect: name = "SoftConnect"; break;
    case ConnectionBtnState::SoftDisconnect: name = "SoftDisconnect"; break;
  }
  return QStringLiteral("ConnectionBtnState.") + QLatin1String(name);
}

QString connectionBtnLabel(ConnectionBtnState s) {
  switch (s) {
    case ConnectionBtnState::Disconnected: return "START";
    case ConnectionBtnState::Connected: return "STOP";
    case ConnectionBtnState::SoftConnect:
    case ConnectionBtnState::Connect:
    case ConnectionBtnState::Connecting: return "Starting";
    case ConnectionBtnState::SoftDisconnect:
    case ConnectionBtnState::Disconnect:
    case ConnectionBtnState::Disconnecting: return "Stopping";
  }
  return {};
}

// Connect and SoftConnect fall to red as well; onValueChanged moves on from them without starting
// an animation.
QColor connectionBtnRingColor(ConnectionBtnState s) {
  bool teal = s == ConnectionBtnState::Connecting || s == ConnectionBtnState::Connected;
  return QColor::fromRgba(teal ? kBtnTeal : kBtnRed);
}

// Only the two passing states fill in colour. At rest the fill is slate, and the ring and label
// tell Connected from Disconnected.
QColor connectionBtnFillColor(ConnectionBtnState s) {
  if (s == ConnectionBtnState::Disconnecting) return QColor::fromRgba(kBtnRed);
  if (s == ConnectionBtnState::Connecting) return QColor::fromRgba(kBtnTeal);
  return QColor::fromRgba(kBtnSlate);
}

namespace {

// Adding 0.5 before the cast rounds to the nearest whole number. Blue from slate to teal at t 0.5:
// 173 + 21 * 0.5 + 0.5 = 184.
QColor lerp(const QColor& a, const QColor& b, double t) {
  auto mix = [t](int x, int y) { return static_cast<int>(x + (y - x) * t + 0.5); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()),
                mix(a.alpha(), b.alpha()));
}

constexpr int kRingWidth = 5;
// paintEvent and placeLabel both reach these sizes through iconTop, so icon and label move
// together.
constexpr int kIconSize = 50;
constexpr int kLabelGap = 15;
constexpr int kLabelHeight = 22;
constexpr int kLabelPixelSize = 18;
constexpr qreal kLabelMinPixelSize = 8;

}  // namespace

ConnectingButton::ConnectingButton(std::function<void(bool)> onToggle, Observed* buttonState, QWidget* parent)
    : QWidget(parent), onToggle_(std::move(onToggle)), buttonState_(buttonState) {
  setObjectName("ConnectingButton");
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setFocusPolicy(Qt::NoFocus);  // a tap target only
  setCursor(Qt::PointingHandCursor);
  ConnectionBtnState v = buttonState_->value();
  // Both ends start equal, so the first paint shows the held value with no transition.
  fromRing_ = toRing_ = connectionBtnRingColor(v);
  fromFill_ = toFill_ = connectionBtnFillColor(v);
  anim_ = new QVariantAnimation(this);
  anim_->setStartValue(0.0);
  anim_->setEndValue(1.0);
  anim_->setDuration(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kAnimation).count()));
  // The animation carries only the progress; each step asks for a repaint, and the paint mixes the
  // colours.
  QObject::connect(anim_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  label_ = new QLabel(this);
  label_->setObjectName("ConnectingButtonLabel");
  label_->setAlignment(Qt::AlignCenter);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QPalette pal = label_->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  label_->setPalette(pal);
  placeLabel();
  // Registered last, because onValueChanged uses the label and the animation.
  listenId_ = buttonState_->listen([this](const ConnectionBtnState&) { onValueChanged(); });
}

ConnectingButton::~ConnectingButton() {
  // The state outlives the button and its listener captures this, so the listener must be taken
  // out here.
  if (buttonState_ && listenId_ >= 0) buttonState_->unlisten(listenId_);
}

QString ConnectingButton::getState() const { return connectionBtnLabel(buttonState_->value()); }

void ConnectingButton::setAcceptsInput(bool accepts) {
  acceptsInput_ = accepts;
  setCursor(accepts ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // A press held while input becomes blocked is dropped, even if input is allowed again before the
  // release.
  if (!accepts) pressed_ = false;
}

double ConnectingButton::animationProgress() const {
  // A stopped animation counts as complete, which makes the mix give exactly the target colour.
  if (anim_->state() != QAbstractAnimation::Running) return 1.0;
  return anim_->currentValue().toDouble();
}

QColor ConnectingButton::shownRingColor() const { return lerp(fromRing_, toRing_, animationProgress()); }
QColor ConnectingButton::shownFillColor() const { return lerp(fromFill_, toFill_, animationProgress()); }

void ConnectingButton::startAnimation() {
  ConnectionBtnState v = buttonState_->value();
  QColor ring = connectionBtnRingColor(v), fill = connectionBtnFillColor(v);
  if (ring == toRing_ && fill == toFill_) return;  // nothing changes colour: no transition
  // Read what is on screen before the ends and the animation are reset, so a change that
  // interrupts another continues without a jump.
  fromRing_ = shownRingColor();
  fromFill_ = shownFillColor();
  toRing_ = ring;
  toFill_ = fill;
  anim_->stop();
  anim_->start();
}

void ConnectingButton::onValueChanged() {
  // The value now held (a nested store during notification may have moved it on).
  ConnectionBtnState v = buttonState_->value();
  // Any change after a settle began ends that settle's claim on the value.
  if (settleValid_) {
    *settleValid_ = false;
    // The pending timer holds its own pointer to the flag and still reads false after this reset.
    settleValid_.reset();
  }
  switch (v) {
    case ConnectionBtnState::SoftConnect:
      TalLog::trace("Soft C " + connectionBtnStateText(v));
      // The nested notification from this store draws the button, hence the return without
      // drawing.
      buttonState_->set(ConnectionBtnState::Connecting);
      return;
    case ConnectionBtnState::SoftDisconnect:
      TalLog::trace("Soft D " + connectionBtnStateText(v));
      buttonState_->set(ConnectionBtnState::Disconnecting);
      return;
    case ConnectionBtnState::Connect:
      TalLog::trace("Hard C " + connectionBtnStateText(v));
      onConnect();
      return;
    case ConnectionBtnState::Disconnect:
      TalLog::trace("Hard D " + connectionBtnStateText(v));
      onDisconnect();
      return;
    default:
      TalLog::trace(connectionBtnStateText(v));
      placeLabel();
      startAnimation();
      update();
      return;
  }
}

void ConnectingButton::onConnect() { settle(ConnectionBtnState::Connecting, ConnectionBtnState::Connected); }
void ConnectingButton::onDisconnect() {
  settle(ConnectionBtnState::Disconnecting, ConnectionBtnState::Disconnected);
}

// Stores the passing value now and the target after the delay, unless the value changed in
// between. Connect gives Connecting at 0 s and Connected at 2 s.
void ConnectingButton::settle(ConnectionBtnState passing, ConnectionBtnState target) {
  buttonState_->set(passing);
  // Made after the store above: that store runs onValueChanged, which would void a flag already in
  // place.
  auto valid = std::make_shared<bool>(true);
  settleValid_ = valid;
  QPointer<ConnectingButton> self(this);
  Observed* state = buttonState_;
  // Not owned by the button: the closing trace is written even when the button is gone.
  kit::UiTimer::once(QCoreApplication::instance(), kSettleDelay, [self, state, valid, target] {
    // The state is touched only while the button lives, since the caller need not keep it longer
    // than that.
    if (self && *valid) {
      self->settleValid_.reset();
      state->set(target);
      self->update();
      TalLog::trace("After Delay Inside " + connectionBtnStateText(target));
    }
    TalLog::trace("After Delay Complete " + connectionBtnStateText(target));
  });
}

void ConnectingButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !acceptsInput_) {
    e->ignore();
    return;
  }
  pressed_ = true;
  e->accept();
}

void ConnectingButton::mouseReleaseEvent(QMouseEvent* e) {
  bool wasPressed = pressed_;
  pressed_ = false;
  // Dragging off the button before letting go cancels the tap.
  if (!wasPressed || !acceptsInput_ || !rect().contains(e->position().toPoint())) return;
  ConnectionBtnState v = buttonState_->value();
  if (v == ConnectionBtnState::Connecting || v == ConnectionBtnState::Disconnecting) return;
  update();
  // The direction is fixed by the value at the tap, not by the one held when the delay ends.
  bool stop = v == ConnectionBtnState::Connected;
  QPointer<ConnectingButton> self(this);
  kit::UiTimer::once(this, kPressDelay, [self, stop] {
    if (!self) return;
    if (stop) {
      // The callback may delete the button, so self is tested again before the store.
      if (self->onToggle_) self->onToggle_(false);  // disconnectingCode
      if (self) self->buttonState_->set(ConnectionBtnState::SoftDisconnect);
    } else {
      if (self->onToggle_) self->onToggle_(true);  // connectingCode
      if (self) self->buttonState_->set(ConnectionBtnState::SoftConnect);
    }
  });
}

int ConnectingButton::iconTop() const {
  // Icon, gap and label as one group in the middle of the circle.
  return (height() - (kIconSize + kLabelGap + kLabelHeight)) / 2;
}

void ConnectingButton::resizeEvent(QResizeEvent*) { placeLabel(); }

void ConnectingButton::placeLabel() {
  // The label sits 15 below the icon, which is centred in the circle.
  int d = std::min(width(), height());
  // Keeps the text clear of the ring. For a side of 165: 5 + 20 = 25, which leaves a width of 115.
  int inset = kRingWidth + d / 8;
  int w = std::max(0, width() - 2 * inset);
  label_->setGeometry(inset, iconTop() + kIconSize + kLabelGap, w, kLabelHeight);
  // One line, shrunk to fit, then cut with an ellipsis.
  QFont f = label_->font();
  // The label still has the font fitted last time; starting again from full size lets a shorter
  // text grow back.
  f.setPixelSize(kLabelPixelSize);
  f.setWeight(QFont::Bold);
  kit::FittedText fit = kit::fitText(getState(), f, w, 1, kLabelMinPixelSize, kLabelHeight);
  label_->setFont(fit.font);
  label_->setText(fit.text);
}

void ConnectingButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The smaller side is the diameter, so a widget that is not square shows a centred circle.
  qreal d = std::min(width(), height());
  QRectF outer((width() - d) / 2.0, (height() - d) / 2.0, d, d);
  p.setPen(Qt::NoPen);
  p.setBrush(shownRingColor());
  p.drawEllipse(outer);
  p.setBrush(shownFillColor());
  // Drawn over the full disc and 5 smaller on each side, which leaves the ring showing.
  p.drawEllipse(outer.adjusted(kRingWidth, kRingWidth, -kRingWidth, -kRingWidth));

  // The power symbol, white, kIconSize across, in the middle.
  QPointF c(outer.center().x(), iconTop() + kIconSize / 2.0);
  qreal r = kIconSize * 0.36;
  QPen pen(Qt::white, kIconSize * 0.09, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QRectF arc(c.x() - r, c.y() - r, 2 * r, 2 * r);
  // Qt counts sixteenths of a degree, counter-clockwise from three o'clock. From 120 a sweep of
  // 300 ends at 60, leaving a gap of 60 degrees around the top.
  p.drawArc(arc, 120 * 16, 300 * 16);  // open at the top
  // With r = 18 the stroke runs from 22 above the centre to 2.7 above it, through that gap.
  p.drawLine(QPointF(c.x(), c.y() - r - kIconSize * 0.08), QPointF(c.x(), c.y() - r * 0.15));
}

}  // namespace ui
