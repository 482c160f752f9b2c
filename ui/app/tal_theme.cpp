/*
 * Builds the theme from literal colours, sizes and weights, and turns its text styles into Qt
 * fonts. The table is filled once in build and kept in a static object, to which both accessors
 * return the same reference. Swatches combine a base colour of their own with one shared set of
 * shades.
 */
#include "ui/app/tal_theme.h"

namespace ui {

MaterialColor MaterialColor::withBlueShades(QColor base) {
  static constexpr std::array<int, 10> kAlpha = {0x19, 0x33, 0x4C, 0x66, 0x7F, 0x99, 0xB2, 0xCC, 0xE5, 0xFF};
  std::array<QColor, 10> shades;
  for (size_t i = 0; i < shades.size(); ++i) shades[i] = QColor(0x7D, 0x9D, 0xC9, kAlpha[i]);
  return MaterialColor(base, shades);
}

QColor MaterialColor::shade(int key) const {
  // The position of the key selects the shade: 200 is at index 2 and gives alpha 0x4C, while 150
  // matches nothing.
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return shades_[i];
  }
  return QColor();
}

QFont TextStyle::font() const {
  QFont f(kFontFamily);
  // Qt wants a whole pixel size above zero, hence the rounding and the minimum of 1. A size of 22
  // scaled by 1.4 is 30.8 and becomes 31 pixels.
  f.setPixelSize(std::max(1, qRound(size)));
  f.setWeight(QFont::Weight(weight));
  return f;
}

TextStyle TextStyle::scaled(qreal factor) const {
  TextStyle s = *this;
  s.size = size * factor;
  return s;
}

namespace {

// fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb ignores; the highlight
// colour with alpha 0x66 depends on it.
QColor argb(unsigned v) { return QColor::fromRgba(v); }

ThemeData build() {
  const QColor white = argb(0xFFFFFFFF), black = argb(0xFF000000);
  ThemeData t;
  t.primaryColor = argb(0xFF7D9DC9);
  t.primarySwatch = MaterialColor::withBlueShades(argb(0xFF7D9DC9));
  t.accentColor = argb(0xFF2F3946);
  t.backgroundColor = MaterialColor::withBlueShades(argb(0xFFF6F9FC));
  t.scaffoldBackgroundColor = argb(0xFFF6F9FC);
  t.buttonColor = argb(0xFFEAECEF);
  t.cardColor = argb(0xFFEAECEF);
  t.splashColor = argb(0xFF68B8BF);
  // Not in the theme's table: the toolkit's light default.
  t.highlightColor = argb(0x66BCBCBC);
  t.shadowColor = argb(0xFFCFD4D9);
  // The app bar's title takes the primary text theme's title style (white on
  // the dark bar, 20 medium).
  t.appBarTheme = {argb(0xFF2F3946), true, argb(0xFF68B8BF), {white, 20, 500}};
  t.buttonTheme = {88, 36, argb(0xFF68B8BF)};
  // A weight the table leaves blank is the toolkit's default of the role.
  t.headline1 = {white, 18, 400};
  t.headline2 = {black, 18, 400};
  t.headline3 = {black, 38, 300};
  t.headline4 = {argb(0xFF68B8BF), 22, 400};
  t.headline5 = {black, 14, 300};
  t.headline6 = {black, 22, 400};
  t.subtitle1 = {argb(0xFF9E9E9E), 18, 400};
  t.subtitle2 = {white, 18, 500};
  t.bodyText1 = {argb(0xFF545056), 22, 300};
  t.bodyText2 = {argb(0xFF545056), 18, 400};
  t.button = {white, 22, 300};
  t.caption = {argb(0xFF4B6687), 18, 400};
  return t;
}

}  // namespace

const ThemeData& TalTheme::getThemeData() { return getServiceWebsiteTheme(); }

const ThemeData& TalTheme::getServiceWebsiteTheme() {
  // Built on the first call; later calls return the same object, so references and addresses stay
  // valid.
  static const ThemeData theme = build();
  return theme;
}

}  // namespace ui
