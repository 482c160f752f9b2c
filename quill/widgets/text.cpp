/*
 * Two labels that work out their display themselves: one fits its text into the space it has, the
 * other counts down to a point in time. The fitting label stores no result; size hints and
 * painting each compute the fit again from the base font. The countdown reads the clock on every
 * tick, so a late tick doesn't add up to an error.
 */
#include "quill/widgets/text.h"

#include <QEvent>
#include <QPainter>

#include "quill/widgets/ui_timer.h"

namespace kit {

ShrinkingLabel::ShrinkingLabel(const QString& text, const QFont& font, qreal minPixelSize, int maxLines,
                               QWidget* parent)
    : QLabel(text, parent), base_(font), minPixelSize_(minPixelSize), maxLines_(maxLines) {
  QLabel::setFont(font);
  QSizePolicy sp = sizePolicy();
  // Layouts ask heightForWidth() only when the size policy carries this flag.
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
  refit();
}

void ShrinkingLabel::setMaxLines(int n) {
  maxLines_ = n;
  refit();
}

void ShrinkingLabel::setMinPixelSize(qreal px) {
  minPixelSize_ = px;
  refit();
}

FittedText ShrinkingLabel::fitFor(int width, int height) const {
  return fitText(text(), base_, std::max(1, width), maxLines_, minPixelSize_, height);
}

// Fits nothing itself: the layout is told to ask for the hints again, and the next paint computes
// the new fit.
void ShrinkingLabel::refit() {
  updateGeometry();
  update();
}

// Measures the widest line in the unshrunk font, then takes the height from a fit at that width; a
// widest line of 80 gives a hint 81 wide.
QSize ShrinkingLabel::sizeHint() const {
  QFontMetrics fm(base_);
  int w = 0;
  for (const QString& line : text().split('\n')) w = std::max(w, fm.horizontalAdvance(line));
  FittedText f = fitFor(w + 1);
  return {w + 1, f.lines * QFontMetrics(f.font).lineSpacing()};
}

// A width of 1 lets a layout squeeze the label far below its text, which is what makes the fit
// shrink it.
QSize ShrinkingLabel::minimumSizeHint() const { return {1, QFontMetrics(base_).lineSpacing()}; }

int ShrinkingLabel::heightForWidth(int w) const {
  FittedText f = fitFor(w);
  return f.lines * QFontMetrics(f.font).lineSpacing();
}

void ShrinkingLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  // Later fits start from the new font. The shrunk font is set only on the painter, never on the
  // widget, so it can't end up here and shrink again.
  if (e->type() == QEvent::FontChange) base_ = font();
}

void ShrinkingLabel::paintEvent(QPaintEvent*) {
  // Fitted at each paint: the text, the size or the font may have changed.
  const FittedText fit = fitFor(width());
  QPainter p(this);
  p.setFont(fit.font);
  p.setPen(palette().color(QPalette::WindowText));
  QFontMetrics fm(fit.font);
  const QStringList lines = fit.text.split('\n');
  int total = static_cast<int>(lines.size()) * fm.lineSpacing();
  // With a height of 60 and two lines of 16, the text starts at 0 for top, 28 for bottom and 14
  // otherwise.
  int y = alignment() & Qt::AlignTop ? 0 : alignment() & Qt::AlignBottom ? height() - total : (height() - total) / 2;
  for (const QString& line : lines) {
    QRect r(0, y, width(), fm.lineSpacing());
    p.drawText(r, (alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, line);
    y += fm.lineSpacing();
  }
}

CountdownText::CountdownText(base::TimePoint target, const QString& zeroText, QWidget* parent)
    : QLabel(parent), target_(target), zeroText_(zeroText) {
  setObjectName("CountdownText");
  tick();
  // tick() has already set the first text; a target that isn't ahead gets no timer.
  if (base::Now() < target_) timer_ = UiTimer::periodic(this, base::Second, [this] { tick(); });
}

QString CountdownText::format(base::Duration remaining) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  if (secs < 0) secs = 0;
  return QString("%1:%2").arg((secs / 60) % 60, 2, 10, QChar('0')).arg(secs % 60, 2, 10, QChar('0'));
}

bool CountdownText::isRunning() const { return timer_ && timer_->isActive(); }

void CountdownText::tick() {
  base::Duration left = target_ - base::Now();
  if (left <= base::Duration::zero()) {
    if (text() != zeroText_) setText(zeroText_);
    if (timer_) {
      timer_->cancel();
      // Deleted later because tick() may be running inside this timer's own callback.
      timer_->deleteLater();
    }
    // Moved out before the call, so the callback runs once even if it leads to another tick.
    if (auto fn = std::move(onZero_)) {
      onZero_ = nullptr;
      fn();
    }
    return;
  }
  // Whole seconds up: 600 s left shows 10:00, 0.4 s left shows 00:01.
  base::Duration up = left + base::Second - base::Nanosecond;
  // format() cuts to whole seconds, so adding a second less a nanosecond rounds up: 59.2 s becomes
  // just under 60.2 s and shows 01:00.
  QString t = format(up);
  if (text() != t) setText(t);
}

}  // namespace kit
