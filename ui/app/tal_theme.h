// The application's theme: the one place its colours, swatches and text
// styles are written. The screens read every colour and text style here.
#pragma once

#include <QColor>
#include <QFont>
#include <array>

namespace ui {

// A base colour with ten shades keyed 50, 100, 200 ... 900.
class MaterialColor {
 public:
  static constexpr std::array<int, 10> kKeys = {50, 100, 200, 300, 400, 500, 600, 700, 800, 900};
  MaterialColor() = default;
  MaterialColor(QColor base, std::array<QColor, 10> shades) : base_(base), shades_(shades) {}
  // The shades of 0x7D9DC9 at alpha 0x19, 0x33 ... 0xFF that the theme's and
  // the settings' swatches share, under `base`.
  static MaterialColor withBlueShades(QColor base);

  QColor value() const { return base_; }
  // The shade of a key (50 ... 900); an invalid colour for another key.
  QColor shade(int key) const;
  QColor operator[](int key) const { return shade(key); }
  const std::array<QColor, 10>& shades() const { return shades_; }

 private:
  QColor base_;
  std::array<QColor, 10> shades_{};
};

inline constexpr const char* kFontFamily = "DejaVu Sans";

struct TextStyle {
  QColor color;
  qreal size = 14;
  int weight = 400;  // CSS scale: 300 light, 400 normal, 500 medium
  QFont font() const;
  // The style with its size times `factor`.
  TextStyle scaled(qreal factor) const;
};

struct AppBarTheme {
  QColor background;
  bool centerTitle = true;
  QColor iconColor;
  TextStyle titleStyle;
};

struct ButtonTheme {
  int minWidth = 88;
  int height = 36;
  QColor color;
};

struct ThemeData {
  QColor primaryColor;
  MaterialColor primarySwatch;
  QColor accentColor;
  MaterialColor backgroundColor;  // the page background is its base colour
  QColor scaffoldBackgroundColor;
  QColor buttonColor;
  QColor cardColor;
  QColor splashColor;  // ink splash
  QColor highlightColor;
  QColor shadowColor;
  AppBarTheme appBarTheme;
  ButtonTheme buttonTheme;

  TextStyle headline1, headline2, headline3, headline4, headline5, headline6;
  TextStyle subtitle1, subtitle2, bodyText1, bodyText2, button, caption;

  // The screens' names for these roles, written once here.
  QColor background() const { return scaffoldBackgroundColor; }
  QColor splash() const { return splashColor; }
  QColor accent() const { return accentColor; }
  const TextStyle& thirdHeading() const { return headline3; }
  const TextStyle& fifthHeading() const { return headline5; }
  const TextStyle& firstSubtitle() const { return subtitle1; }
  const TextStyle& title() const { return headline6; }
  const TextStyle& listTitle() const { return subtitle1; }
};

class TalTheme {
 public:
  static const ThemeData& getThemeData();
  static const ThemeData& getServiceWebsiteTheme();
};

}  // namespace ui
