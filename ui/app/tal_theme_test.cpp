// The theme against its tables: colours, swatches, button and app bar, and
// every text style (colour, size, weight).
#include <QTest>

#include "ui/app/tal_theme.h"

using ui::TalTheme;
using ui::TextStyle;
using ui::ThemeData;

// Checks literal values written out a second time against the one shared theme object, so a change
// to a colour or style in the theme must be repeated here.
class ThemeTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test pairs a slot with the one of the same name plus "_data" and runs it once for every
  // row, so the two names must change together.
  void colours_data();
  void colours();
  void textStyles_data();
  void textStyles();
  void swatchesShareTheirShades();
  void buttonAndAppBar();
  void screenNamesOfTheRoles();
};

void ThemeTest::colours_data() {
  QTest::addColumn<QColor>("actual");
  // QRgb holds alpha, red, green and blue in one number, so each row also states the opacity it
  // expects.
  QTest::addColumn<QRgb>("want");
  const ThemeData& t = TalTheme::getThemeData();
  QTest::newRow("primary") << t.primaryColor << QRgb(0xFF7D9DC9);
  QTest::newRow("primary swatch base") << t.primarySwatch.value() << QRgb(0xFF7D9DC9);
  QTest::newRow("accent") << t.accentColor << QRgb(0xFF2F3946);
  QTest::newRow("background swatch base") << t.backgroundColor.value() << QRgb(0xFFF6F9FC);
  QTest::newRow("page background") << t.scaffoldBackgroundColor << QRgb(0xFFF6F9FC);
  QTest::newRow("button colour") << t.buttonColor << QRgb(0xFFEAECEF);
  QTest::newRow("card") << t.cardColor << QRgb(0xFFEAECEF);
  QTest::newRow("ink splash") << t.splashColor << QRgb(0xFF68B8BF);
  QTest::newRow("shadow") << t.shadowColor << QRgb(0xFFCFD4D9);
  QTest::newRow("highlight: light default, grey at 40 %") << t.highlightColor << QRgb(0x66BCBCBC);
}

void ThemeTest::colours() {
  QFETCH(QColor, actual);
  QFETCH(QRgb, want);
  // rgba() includes the alpha byte, whereas rgb() would report the translucent highlight as opaque
  // and the 0x66 would go unchecked.
  QCOMPARE(actual.rgba(), want);
}

void ThemeTest::textStyles_data() {
  // An index into the array in textStyles, from 0 for headline1 to 11 for caption. Rows and array
  // have to keep the same order.
  QTest::addColumn<int>("role");
  QTest::addColumn<QRgb>("color");
  QTest::addColumn<double>("size");
  QTest::addColumn<int>("weight");
  // A weight the table leaves blank is the toolkit's default of that role.
  QTest::newRow("headline 1") << 0 << QRgb(0xFFFFFFFF) << 18.0 << 400;
  QTest::newRow("headline 2") << 1 << QRgb(0xFF000000) << 18.0 << 400;
  QTest::newRow("headline 3") << 2 << QRgb(0xFF000000) << 38.0 << 300;
  QTest::newRow("headline 4") << 3 << QRgb(0xFF68B8BF) << 22.0 << 400;
  QTest::newRow("headline 5") << 4 << QRgb(0xFF000000) << 14.0 << 300;
  QTest::newRow("headline 6") << 5 << QRgb(0xFF000000) << 22.0 << 400;
  QTest::newRow("subtitle 1") << 6 << QRgb(0xFF9E9E9E) << 18.0 << 400;
  QTest::newRow("subtitle 2") << 7 << QRgb(0xFFFFFFFF) << 18.0 << 500;
  QTest::newRow("body 1") << 8 << QRgb(0xFF545056) << 22.0 << 300;
  QTest::newRow("body 2") << 9 << QRgb(0xFF545056) << 18.0 << 400;
  QTest::newRow("button") << 10 << QRgb(0xFFFFFFFF) << 22.0 << 300;
  QTest::newRow("caption") << 11 << QRgb(0xFF4B6687) << 18.0 << 400;
}

void ThemeTest::textStyles() {
  QFETCH(int, role);
  QFETCH(QRgb, color);
  QFETCH(double, size);
  QFETCH(int, weight);
  const ThemeData& t = TalTheme::getThemeData();
  // The position in this array is the role number of the rows. The lookup below does not check its
  // range, so a new row needs its style added here as well.
  const TextStyle* styles[] = {&t.headline1, &t.headline2, &t.headline3, &t.headline4, &t.headline5, &t.headline6,
                               &t.subtitle1, &t.subtitle2, &t.bodyText1, &t.bodyText2, &t.button,    &t.caption};
  const TextStyle& s = *styles[role];
  QCOMPARE(s.color.rgba(), color);
  QCOMPARE(s.size, size);
  QCOMPARE(s.weight, weight);
  QFont f = s.font();
  QCOMPARE(f.family(), QString("DejaVu Sans"));
  // The sizes in the rows are whole numbers from 14 to 38, so rounding leaves them as they are and
  // the minimum of one pixel does not come into play.
  QCOMPARE(f.pixelSize(), qRound(size));
  QCOMPARE(f.weight(), QFont::Weight(weight));
  // scaled returns a changed copy and leaves the shared theme alone. An 18 becomes 25.2; it is
  // rounded only when a font is made from it.
  QCOMPARE(s.scaled(1.4).size, size * 1.4);
}

void ThemeTest::swatchesShareTheirShades() {
  const ThemeData& t = TalTheme::getThemeData();
  const int alpha[] = {0x19, 0x33, 0x4C, 0x66, 0x7F, 0x99, 0xB2, 0xCC, 0xE5, 0xFF};
  int i = 0;
  for (int key : ui::MaterialColor::kKeys) {
    // i advances in step with the keys, so 50 is compared with alpha 0x19 and 900 with 0xFF.
    QColor want(0x7D, 0x9D, 0xC9, alpha[i++]);
    QCOMPARE(t.primarySwatch[key].rgba(), want.rgba());
    QCOMPARE(t.backgroundColor[key].rgba(), want.rgba());
  }
  // The shades are equal, yet the swatches are not: their bases are 7D9DC9 and F6F9FC.
  QVERIFY(t.primarySwatch.value() != t.backgroundColor.value());
  // 150 lies between the keys 100 and 200; it is neither rounded nor blended but gives an invalid
  // colour.
  QVERIFY(!t.primarySwatch[150].isValid());
  // The settings' swatches are built the same way.
  QCOMPARE(ui::MaterialColor::withBlueShades(Qt::white).shades(), t.primarySwatch.shades());
  // Both operations give the one theme.
  QCOMPARE(&TalTheme::getThemeData(), &TalTheme::getServiceWebsiteTheme());
}

void ThemeTest::buttonAndAppBar() {
  const ThemeData& t = TalTheme::getThemeData();
  QCOMPARE(t.buttonTheme.minWidth, 88);
  QCOMPARE(t.buttonTheme.height, 36);
  // This colour belongs to the button theme and differs from the theme's own buttonColor, which
  // colours_data expects to be EAECEF.
  QCOMPARE(t.buttonTheme.color.rgba(), QRgb(0xFF68B8BF));
  QCOMPARE(t.appBarTheme.background.rgba(), QRgb(0xFF2F3946));
  QVERIFY(t.appBarTheme.centerTitle);
  QCOMPARE(t.appBarTheme.iconColor.rgba(), QRgb(0xFF68B8BF));
  QCOMPARE(t.appBarTheme.titleStyle.color.rgba(), QRgb(0xFFFFFFFF));
}

void ThemeTest::screenNamesOfTheRoles() {
  const ThemeData& t = TalTheme::getThemeData();
  // These three return a QColor by value, so only the colours can be compared.
  QCOMPARE(t.background().rgba(), QRgb(0xFFF6F9FC));
  QCOMPARE(t.splash().rgba(), QRgb(0xFF68B8BF));
  QCOMPARE(t.accent().rgba(), QRgb(0xFF2F3946));
  // These return references, so the addresses are compared. That proves which role is behind a
  // name even if two styles held equal values; firstSubtitle and listTitle both lead to subtitle1.
  QCOMPARE(&t.thirdHeading(), &t.headline3);
  QCOMPARE(&t.fifthHeading(), &t.headline5);
  QCOMPARE(&t.firstSubtitle(), &t.subtitle1);
  QCOMPARE(&t.title(), &t.headline6);
  QCOMPARE(&t.listTitle(), &t.subtitle1);
}

// Sets up the Qt application object before the tests run, which QFont relies on in textStyles.
QTEST_MAIN(ThemeTest)
#include "tal_theme_test.moc"
