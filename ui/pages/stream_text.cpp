/*
 * Builds a centred label whose font and colour are read from the theme once, at construction, and
 * whose text follows a stream when one is given.
 */
#include "ui/pages/stream_text.h"

#include "ui/app/tal_theme.h"

namespace ui {

StreamText::StreamText(TextStream* textStream, const QString& initialText, bool isLarge, QWidget* parent)
    : QLabel(initialText, parent), isLarge_(isLarge) {
  setObjectName("StreamText");
  const ThemeData& t = TalTheme::getThemeData();
  const TextStyle& style = isLarge ? t.headline3 : t.subtitle1;
  setFont(style.font());
  // A font carries no colour, so the style's colour goes in through the palette.
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, style.color);
  setPalette(pal);
  setAlignment(Qt::AlignCenter);
  // The connection ends with this element: later events change nothing.
  if (textStream) connect(textStream, &TextStream::event, this, &QLabel::setText);
}

}  // namespace ui
