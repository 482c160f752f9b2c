// The two progress indicators of the start-up: three white dots bouncing one
// after the other, and a spinning circular arc. Both run on the animation
// time of the process clock, so a test or a picture sees a known frame.
#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

namespace ui {

// Three dots in a row; each grows to full size and shrinks again once per
// cycle, the second and third a sixth of a cycle after the one before.
// `size` is the height of a full dot's row (the row is twice as wide).
class ThreeBounce : public QWidget {
  Q_OBJECT

 public:
  ThreeBounce(QColor color, int size, int cycleMs, QWidget* parent = nullptr);
  // Where the cycle stands, 0 to 1.
  qreal phase() const;
  // The scale of dot i (0..2) at the current phase, 0 to 1.
  qreal dotScale(int i) const;
  static qreal dotScaleAt(qreal phase, int i);
  int cycleMs() const { return cycleMs_; }
  int dotSize() const { return size_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
  int size_;
  int cycleMs_;
  QVariantAnimation anim_;
};

// A circular arc that turns once per second around the widget's centre,
// drawn with the given line width in the given colour.
class CircularProgress : public QWidget {
  Q_OBJECT

 public:
  CircularProgress(QColor color, int lineWidth, QWidget* parent = nullptr);
  int lineWidth() const { return lineWidth_; }
  QSize sizeHint() const override { return {36, 36}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
  int lineWidth_;
  QVariantAnimation anim_;
};

}  // namespace ui
