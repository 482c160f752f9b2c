// Fitting a text into a box: the font shrinks step by step down to a minimum
// size until the wrapped text fits in at most `maxLines` lines; what still
// does not fit ends in an ellipsis.
#pragma once

#include <QFont>
#include <QString>

namespace kit {

struct FittedText {
  QFont font;
  QString text;  // with an ellipsis when cut
  int lines = 0;
  bool elided = false;
};

FittedText fitText(const QString& text, QFont font, int width, int maxLines, qreal minPixelSize,
                   int maxHeight = -1);

}  // namespace kit
