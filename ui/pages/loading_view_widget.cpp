/*
 * Keeps a translucent layer the size of its parent, with a centred box fitted to the message. All
 * geometry is worked out in fillParent(), which the constructor, setShown(), setMessage() and the
 * parent's resize, seen through an event filter, lead to. The spinner's animation merely asks for
 * repaints; its paintEvent() reads the current angle back from the animation.
 */
#include "ui/pages/loading_view_widget.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/app/tal_theme.h"

namespace ui {

namespace {

// The white box; it and its content take no pointer input.
class LoadingBox : public QWidget {
 public:
  explicit LoadingBox(QWidget* parent) : QWidget(parent) {
    setObjectName("LoadingBox");
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(path, Qt::white);
  }
};

}  // namespace

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  setObjectName("LoadingSpinner");
  setFixedSize(sizeHint());
  // One turn in 1.4 s on the animation clock.
  turn_ = new QVariantAnimation(this);
  turn_->setStartValue(0.0);
  turn_->setEndValue(360.0);
  turn_->setDuration(1400);
  turn_->setLoopCount(-1);
  connect(turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

// Runs the animation only while the spinner is visible, so a hidden overlay causes no repaints;
// each new showing starts again at 0 degrees.
void Spinner::showEvent(QShowEvent*) { turn_->start(); }
void Spinner::hideEvent(QHideEvent*) { turn_->stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal half = kLineWidth / 2.0;
  // The pen is centred on the outline, so half its width is taken off each side: with 36 px and a
  // 4 px line the circle spans 2 to 34 and is not clipped.
  QRectF r = QRectF(rect()).adjusted(half, half, -half, -half);
  p.setPen(QPen(QColor::fromRgba(kTrack), kLineWidth, Qt::SolidLine, Qt::FlatCap));
  p.drawEllipse(r);
  // A quarter arc starting at twelve o'clock, turning clockwise.
  p.setPen(QPen(TalTheme::getThemeData().accentColor, kLineWidth, Qt::SolidLine, Qt::FlatCap));
  qreal angle = turn_->currentValue().toDouble();
  // Qt counts sixteenths of a degree, anticlockwise from three o'clock. Angle 0 starts at 90, the
  // top; angle 90 starts at 0, the right. The negative span runs clockwise.
  p.drawArc(r, qRound((90.0 - angle) * 16), -90 * 16);
}

LoadingViewWidget::LoadingViewWidget(bool isShown, const QString& message, QWidget* parent)
    : QWidget(parent), shown_(isShown), message_(message) {
  setObjectName("LoadingViewWidget");
  box_ = new LoadingBox(this);
  auto* v = new QVBoxLayout(box_);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(20);
  v->addWidget(new Spinner(box_), 0, Qt::AlignHCenter);
  label_ = new QLabel(message, box_);
  label_->setObjectName("LoadingMessage");
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  QFont f(kFontFamily);
  f.setPixelSize(14);
  label_->setFont(f);
  label_->setStyleSheet("color: black; background: transparent;");
  // An empty message still takes its line.
  label_->setMinimumHeight(QFontMetrics(f).height());
  v->addWidget(label_);
  if (parent) parent->installEventFilter(this);
  setVisible(shown_);
  fillParent();
}

void LoadingViewWidget::setShown(bool shown) {
  shown_ = shown;
  setVisible(shown);
  if (shown) {
    fillParent();
    raise();
  }
}

void LoadingViewWidget::setMessage(const QString& message) {
  message_ = message;
  label_->setText(message);
  fillParent();
}

void LoadingViewWidget::fillParent() {
  if (parentWidget()) setGeometry(parentWidget()->rect());
  // Leaves 40 px on either side; the floor of 1 keeps the width positive in a very narrow parent.
  int maxW = std::max(1, width() - 2 * 40);
  // As wide as the message on one line (wrapped only beyond the area's width).
  int textW = QFontMetrics(label_->font()).horizontalAdvance(message_) + 2;
  // A 100 px message gives 102 + 40 = 142; an empty one gives 36 + 40 = 76, the spinner and its
  // margins.
  int w = std::min(maxW, std::max(textW, 36) + 2 * 20);
  // The word-wrapped label makes the height depend on the width, so w must be settled first.
  int h = box_->layout()->hasHeightForWidth() ? box_->layout()->totalHeightForWidth(w) : box_->sizeHint().height();
  box_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

bool LoadingViewWidget::eventFilter(QObject* o, QEvent* e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) fillParent();
  // The event is only observed; the parent still handles its own resize.
  return false;
}

void LoadingViewWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, kDimAlpha));
}

void LoadingViewWidget::mousePressEvent(QMouseEvent* e) { e->accept(); }
void LoadingViewWidget::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

}  // namespace ui
