// Pictures of the kit's notices on a plain page: a toast and a snack bar.
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"

using namespace kit::testing;

namespace {

// Fills the page with one opaque colour, so that the pixel checks know what lies around a notice
// and, for a translucent box, beneath it.
QWidget* plainPage() {
  auto* page = new QWidget;
  page->setObjectName("PlainPage");
  page->setAutoFillBackground(true);
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, QColor(0xFFF6F9FC));
  page->setPalette(pal);
  auto* v = new QVBoxLayout(page);
  auto* l = new QLabel("A page beneath the notice", page);
  l->setObjectName("PageText");
  v->addWidget(l, 0, Qt::AlignTop | Qt::AlignHCenter);
  return page;
}

}  // namespace

class WidgetsPictures : public QObject {
  Q_OBJECT

 private slots:
  void toast();
  void snackbar();
};

void WidgetsPictures::toast() {
  // Made before any notice, because a UiTimer takes hold of the process clock when it is
  // constructed.
  UiClock ui;
  PictureBook book("toast");
  QWidget* page = plainPage();
  book.show(page);
  kit::showToast(page, "Logs uploaded successfully");
  QString png = book.take("", "a dark rounded box near the bottom, centred, white text \"Logs uploaded successfully\" on one line");
  QVERIFY(!png.isEmpty());
  auto side = readSidecar(png);
  QVERIFY(side);
  const SidecarElement* t = side->find("Toast");
  QVERIFY(t && t->shown);
  QCOMPARE(side->find("ToastText")->text, QString("Logs uploaded successfully"));
  QImage img(png);
  img.setDevicePixelRatio(PictureBook::scale());
  // The default box is 0x32 at alpha 230, so over the page's 0xF6 it comes to about 50 * 0.90 +
  // 246 * 0.10 = 69, or 0x45, within the tolerance of 24 around 0x3A. The point lies 6 in from the
  // left edge, inside the 24 of padding, so no text is hit.
  QString why;
  // The box is dark on the light page; the page shows around it.
  QVERIFY2(pixelNear(img, t->geometry.topLeft() + QPoint(6, t->geometry.height() / 2), QColor(0x3A, 0x3A, 0x3A), 24, &why),
           qPrintable(why));
  // A toast keeps at least 24 from the page's sides, so x = 5 shows the bare page.
  QVERIFY2(pixelNear(img, QPoint(5, t->geometry.center().y()), QColor(0xF6, 0xF9, 0xFC), 1, &why), qPrintable(why));

  // A long text: at most five lines, shrunk, ellipsis at the end.
  kit::showToast(page, QString("The service could not be reached. ").repeated(12).trimmed());
  png = book.take("long", "the same box, taller: at most five lines of smaller text, the last ending in an ellipsis");
  if (!png.isEmpty()) {
    side = readSidecar(png);
    QString text = side->find("ToastText")->text;
    // Four line breaks separate five lines.
    QVERIFY(text.count('\n') <= 4);
    QVERIFY(text.endsWith(QChar(0x2026)));
  }
  // The side menu's look: black at 45 %, radius 25, 350 wide.
  kit::showToast(page, "User Signed out!", kit::kToastDuration, kit::ToastLook::menu());
  png = book.take("menu", "a wider, lighter grey box (350 wide, very round corners) with white \"User Signed out!\" centred");
  if (!png.isEmpty()) {
    side = readSidecar(png);
    const SidecarElement* m = side->find("Toast");
    // The text area is 350 - 48 = 302 and the padding restores 350. This holds on a page at least
    // 398 wide; a narrower one would limit the box first.
    QCOMPARE(m->geometry.width(), 350);
    // The alpha of 115 leaves 1 - 115 / 255 = 0.549 of the page: 246, 249 and 252 become 135, 137
    // and 138, which are 0x87, 0x89 and 0x8A. The point 150 left of the centre is about 25 inside
    // the box, beside the centred text.
    QImage img2(png);
    // Black at 45 % over the page's 0xF6F9FC.
    QVERIFY2(pixelNear(img2, QPoint(m->geometry.center().x() - 150, m->geometry.center().y()),
                       QColor(0x87, 0x89, 0x8A), 2, &why), qPrintable(why));
  }
  // The full duration of the last toast; the earlier ones were already replaced.
  ui.advance(base::Millisecond * 1200);
  QVERIFY(!kit::currentToast(page));
}

void WidgetsPictures::snackbar() {
  UiClock ui;
  PictureBook book("snackbar");
  QWidget* page = plainPage();
  book.show(page);
  kit::showSnackBarWithKey(page, "Please check your internet and try again.");
  QString png = book.take("", "a dark bar along the bottom edge: white text \"Please check your internet and try again.\" and a teal \"OK\" at the right");
  QVERIFY(!png.isEmpty());
  auto side = readSidecar(png);
  QVERIFY(side);
  const SidecarElement* bar = side->find("SnackBar");
  QVERIFY(bar && bar->shown);
  // QRect::bottom() is top + height - 1, so a bar flush with the page's lower edge ends one short
  // of the view's height.
  QCOMPARE(bar->geometry.bottom(), kViewHeight - 1);
  QCOMPARE(bar->geometry.width(), kViewWidth);
  QCOMPARE(side->find("SnackBarAction")->text, QString("OK"));
  QImage img(png);
  img.setDevicePixelRatio(PictureBook::scale());
  QString why;
  // The point (4, 4) lies within the layout's margins of 16 and 6, clear of the text, and the bar
  // is opaque, hence the small tolerance.
  QVERIFY2(pixelNear(img, bar->geometry.topLeft() + QPoint(4, 4), QColor(0x32, 0x32, 0x32), 2, &why), qPrintable(why));
}

// Supplies main(), which creates the application object and runs each private slot as a test. The
// moc output is included below because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(WidgetsPictures)
#include "widgets_pictures.moc"
