/*
 * Paints two endless busy indicators, a row of three pulsing dots and a turning three-quarter arc.
 * Each constructor starts a looping 0 to 1 animation whose value changes ask for a repaint. The
 * paint code reads the current value back, so the animation is the only state that moves.
 */
#include "ui/pages/progress_indicators.h"

#include <QPainter>
#include <cmath>

namespace ui {

namespace {

void StartLoop(QVariantAnimation& anim, QWidget* w, int ms) {
  anim.setStartValue(0.0);
  anim.setEndValue(1.0);
  anim.setDuration(ms);
  anim.setLoopCount(-1);
  QObject::connect(&anim, &QVariantAnimation::valueChanged, w, [w] { w->update(); });
  anim.start();
}

}  // namespace

ThreeBounce::ThreeBounce(QColor color, int size, int cycleMs, QWidget* parent)
    : QWidget(parent), color_(color), size_(size), cycleMs_(cycleMs) {
  setAttribute(Qt::WA_TranslucentBackground);
  StartLoop(anim_, this, cycleMs);
}

qreal ThreeBounce::phase() const { return anim_.currentValue().toReal(); }

qreal ThreeBounce::dotScaleAt(qreal phase, int i) {
  // Each dot runs its own cycle, delayed by a sixth per dot: 0 → 1 → 0.
  qreal t = phase - i / 6.0;
  // Subtracting the floor wraps negative times into 0 to 1. At phase 0.1, dot 2 stands at -0.233,
  // which becomes 0.767 and gives a scale of 0.467.
  t -= std::floor(t);
  return t < 0.5 ? t * 2 : (1 - t) * 2;
}

qreal ThreeBounce::dotScale(int i) const { return dotScaleAt(phase(), i); }

void ThreeBounce::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  // The row, twice as wide as high, centred in the widget; three cells of
  // two thirds of the height each.
  qreal cell = size_ * 2.0 / 3.0;
  QPointF origin(width() / 2.0 - size_, height() / 2.0);
  for (int i = 0; i < 3; ++i) {
    qreal r = cell / 2 * dotScale(i);
    p.drawEllipse(QPointF(origin.x() + cell * (i + 0.5), origin.y()), r, r);
  }
}

CircularProgress::CircularProgress(QColor color, int lineWidth, QWidget* parent)
    : QWidget(parent), color_(color), lineWidth_(lineWidth) {
  setAttribute(Qt::WA_TranslucentBackground);
  StartLoop(anim_, this, 1000);
}

void CircularProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color_, lineWidth_, Qt::SolidLine, Qt::FlatCap));
  // The pen is centred on the arc, so half its width lies outside the box. A 36 pixel widget with
  // a line of 4 gets a side of 32 at offset 2, and the stroke just touches the edge.
  int side = std::min(width(), height()) - lineWidth_;
  QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  // drawArc counts sixteenths of a degree from three o'clock, anticlockwise when positive. The
  // negated start therefore turns the arc clockwise: a value of 0.25 gives 1440, a start at six
  // o'clock.
  int start = int(anim_.currentValue().toReal() * 360 * 16);
  p.drawArc(box, -start, 270 * 16);
}

}  // namespace ui
