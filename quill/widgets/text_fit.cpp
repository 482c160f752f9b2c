/*
 * Shrinks a text's font one pixel at a time until the wrapped lines fit a box, then cuts what
 * still overflows. fitText drives the loop: each round rewraps the whole text at the current size
 * through wrap, then tests the line count and, when a height is given, the block's height. The
 * first size that fits, or the smallest allowed, decides the result.
 */
#include "quill/widgets/text_fit.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>

namespace kit {

namespace {

// Lines of `text` wrapped at `width` (explicit line breaks kept).
QStringList wrap(const QString& text, const QFont& font, qreal width) {
  QStringList out;
  const QStringList paragraphs = text.split('\n');
  for (const QString& para : paragraphs) {
    if (para.isEmpty()) {
      out.append(QString());
      continue;
    }
    QTextLayout layout(para, font);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      out.append(para.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
  }
  return out;
}

}  // namespace

FittedText fitText(const QString& text, QFont font, int width, int maxLines, qreal minPixelSize,
                   int maxHeight) {
  FittedText r;
  if (width <= 0) width = 1;
  if (maxLines < 1) maxLines = 1;
  qreal size = font.pixelSize() > 0 ? font.pixelSize() : QFontMetricsF(font).height();
  for (;;) {
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    QStringList lines = wrap(text, font, width);
    QFontMetricsF fm(font);
    bool heightOk = maxHeight < 0 || lines.size() * fm.lineSpacing() <= maxHeight;
    // From 16 with a minimum of 10, the sizes 16, 15 and so on are tried; at 10 the test 9 < 10
    // ends the loop, fitting or not.
    if ((lines.size() <= maxLines && heightOk) || size - 1 < minPixelSize) {
      int fitLines = maxLines;
      if (maxHeight >= 0) fitLines = std::min<int>(fitLines, std::max(1, static_cast<int>(maxHeight / fm.lineSpacing())));
      r.font = font;
      if (lines.size() > fitLines) {
        lines = lines.mid(0, fitLines);
        // Added before eliding, so that even a short last line shows the cut; elidedText then
        // holds it to the width.
        QString last = lines.back().trimmed() + QStringLiteral("\u2026");
        lines.back() = fm.elidedText(last, Qt::ElideRight, width);
        r.elided = true;
      }
      r.lines = static_cast<int>(lines.size());
      r.text = lines.join('\n');
      return r;
    }
    size -= 1;
  }
}

}  // namespace kit
