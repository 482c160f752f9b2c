// Text elements of the screens: a label that shrinks its text to fit, and a
// count-down display on the process clock.
#pragma once

#include <QFont>
#include <QLabel>
#include <QPointer>
#include <functional>

#include "common/base/clock.h"
#include "quill/widgets/text_fit.h"

namespace kit {

class UiTimer;

// Shows its text in at most `maxLines` lines, the font shrunk step by step
// down to `minPixelSize`, then cut with an ellipsis. text() stays the whole
// text; shownText() is what is drawn.
class ShrinkingLabel : public QLabel {
  Q_OBJECT

 public:
  ShrinkingLabel(const QString& text, const QFont& font, qreal minPixelSize, int maxLines, QWidget* parent = nullptr);
  void setMaxLines(int n);
  void setMinPixelSize(qreal px);
  QString shownText() const { return fitFor(width()).text; }
  QFont shownFont() const { return fitFor(width()).font; }
  bool isElided() const { return fitFor(width()).elided; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  FittedText fitFor(int width, int height = -1) const;
  void refit();
  QFont base_;
  qreal minPixelSize_;
  int maxLines_;
};

// Counts down towards a target time on the process clock: the minutes within
// the hour and the seconds, two digits each, joined by ":" ("09:59"), one tick
// a second; at zero the text becomes `zeroText` and `onZero` runs once.
class CountdownText : public QLabel {
  Q_OBJECT

 public:
  CountdownText(base::TimePoint target, const QString& zeroText, QWidget* parent = nullptr);
  static QString format(base::Duration remaining);
  void setOnZero(std::function<void()> fn) { onZero_ = std::move(fn); }
  bool isRunning() const;

 private:
  void tick();
  base::TimePoint target_;
  QString zeroText_;
  std::function<void()> onZero_;
  QPointer<UiTimer> timer_;
};

}  // namespace kit
