// The loading overlay and the stream-fed text.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/app/tal_theme.h"
#include "ui/pages/loading_view_widget.h"
#include "ui/pages/stream_text.h"

using kit::testing::pixelNear;
using kit::testing::UiClock;

namespace {

// A white page with a button and a line of text, as beneath an overlay.
QWidget* pageBeneath() {
  auto* page = new QWidget;
  page->resize(420, 640);
  page->setAutoFillBackground(true);
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, Qt::white);
  page->setPalette(pal);
  auto* v = new QVBoxLayout(page);
  v->addWidget(new QLabel("Connected"));
  // The stretch takes the spare height and keeps the label at the top, so the lower page stays
  // plain white where its pixels are sampled.
  v->addStretch();
  return page;
}

}  // namespace

// QTest runs the private slots as tests. A slot ending in _data is no test itself: it fills the
// rows for the slot of the same name, which then runs once per row.
class PagesTest : public QObject {
  Q_OBJECT

 private slots:
  void hiddenOverlayDrawsNothing();
  void shownOverlayDimsAndCentresItsBox_data();
  void shownOverlayDimsAndCentresItsBox();
  void overlayTakesThePointer();
  void streamTextFollowsItsStream();
  void streamTextStyles();
};

// Two pages built alike are compared pixel by pixel, so a difference can come from nothing but the
// overlay on one of them. The check with the overlay shown proves that the comparison can fail at
// all.
void PagesTest::hiddenOverlayDrawsNothing() {
  UiClock ui;
  std::unique_ptr<QWidget> plain(pageBeneath());
  std::unique_ptr<QWidget> covered(pageBeneath());
  auto* overlay = new ui::LoadingViewWidget(false, "Please wait", covered.get());
  plain->show();
  covered->show();
  ui.drain();
  QVERIFY(overlay->isHidden());
  QCOMPARE(covered->grab().toImage(), plain->grab().toImage());
  overlay->setShown(true);
  QVERIFY(covered->grab().toImage() != plain->grab().toImage());
  overlay->setShown(false);
  QCOMPARE(covered->grab().toImage(), plain->grab().toImage());
}

void PagesTest::shownOverlayDimsAndCentresItsBox_data() {
  QTest::addColumn<QString>("message");
  QTest::newRow("message") << "Please wait configuring services";
  // With no text the label must still hold a full line, so the box keeps its height.
  QTest::newRow("empty message") << "";
}

void PagesTest::shownOverlayDimsAndCentresItsBox() {
  QFETCH(QString, message);
  UiClock ui;
  std::unique_ptr<QWidget> page(pageBeneath());
  auto* overlay = new ui::LoadingViewWidget(true, message, page.get());
  page->show();
  ui.drain();
  QCOMPARE(overlay->geometry(), page->rect());
  auto* box = overlay->findChild<QWidget*>("LoadingBox");
  auto* spinner = overlay->findChild<QWidget*>("LoadingSpinner");
  auto* label = overlay->findChild<QLabel*>("LoadingMessage");
  QVERIFY(box && spinner && label);
  QCOMPARE(box->geometry().center(), overlay->rect().center());
  QCOMPARE(label->text(), message);
  // Margin 20, spinner, gap 20, a line of text (also when empty), margin 20.
  QCOMPARE(spinner->geometry().top(), 20);
  // QRect::bottom() is the last row inside, hence the + 1. A spinner of height h with its top at
  // 20 ends at row 19 + h, and the label starts at 40 + h.
  QCOMPARE(label->geometry().top(), spinner->geometry().bottom() + 1 + 20);
  QVERIFY(label->height() >= QFontMetrics(label->font()).height());
  QCOMPARE(box->height() - 1 - label->geometry().bottom(), 20);

  QImage img = page->grab().toImage();
  QString why;
  // Near the lower left corner, outside the box: white 255 comes out as 189, about 74 percent.
  QVERIFY2(pixelNear(img, QPoint(3, 630), QColor(189, 189, 189), 1, &why), qPrintable(why));
  // Twelve pixels in from the corner lies within the margin of 20, clear of spinner and text. Box
  // coordinates serve as page coordinates because the overlay fills the page from its origin.
  QVERIFY2(pixelNear(img, box->geometry().topLeft() + QPoint(12, 12), Qt::white, 0, &why), qPrintable(why));
  // The track at six o'clock (the arc starts at twelve on the stopped clock).
  QPoint c = spinner->mapTo(page.get(), spinner->rect().center());
  QPoint bottom(c.x(), spinner->mapTo(page.get(), QPoint(0, spinner->height() - 2)).y());
  QVERIFY2(pixelNear(img, bottom, QColor(0x9E, 0x9E, 0x9E), 8, &why), qPrintable(why));
}

void PagesTest::overlayTakesThePointer() {
  UiClock ui;
  QWidget page;
  page.resize(420, 640);
  // The button fills the page, so both click points lie over it.
  auto* button = new QPushButton("beneath", &page);
  button->setGeometry(0, 0, 420, 640);
  int clicks = 0;
  connect(button, &QPushButton::clicked, [&] { ++clicks; });
  auto* overlay = new ui::LoadingViewWidget(true, "Loading", &page);
  page.show();
  QVERIFY(QTest::qWaitForWindowExposed(&page));
  QTest::mouseClick(&page, Qt::LeftButton, {}, QPoint(10, 10));        // the dimmed layer
  QTest::mouseClick(&page, Qt::LeftButton, {}, page.rect().center());  // the box
  QCOMPARE(clicks, 0);
  overlay->setShown(false);
  // This click shows that the connection counts, so the zero above cannot come from a handler that
  // never ran.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(10, 10));
  QCOMPARE(clicks, 1);
}

void PagesTest::streamTextFollowsItsStream() {
  UiClock ui;
  // Declared before the owner, the stream outlives the texts that the owner deletes.
  ui::TextStream durationStream;
  QWidget owner;
  QPointer<ui::StreamText> text = new ui::StreamText(&durationStream, "00:00", false, &owner);
  QCOMPARE(text->text(), QString("00:00"));
  for (const char* t : {"00:01", "00:02", "00:03"}) {
    durationStream.add(t);
    QCOMPARE(text->text(), QString(t));
  }
  delete text;
  durationStream.add("00:04");  // removed: nothing changes, nothing crashes
  QVERIFY(text.isNull());

  // The owner makes it again with a new initial text: that shows until the next event.
  auto* again = new ui::StreamText(&durationStream, "01:00", false, &owner);
  // The new text does not pick up 00:04, added while no text was listening: the stream does not
  // replay its last event.
  QCOMPARE(again->text(), QString("01:00"));
  durationStream.add("01:01");
  QCOMPARE(again->text(), QString("01:01"));
}

void PagesTest::streamTextStyles() {
  const ui::ThemeData& t = ui::TalTheme::getThemeData();
  // The last argument picks the style, true for the large one. No stream is needed, since the
  // checks read just font, colour and name.
  ui::StreamText large(nullptr, "00:00", true), small(nullptr, "00:00", false);
  QCOMPARE(large.font().pixelSize(), 38);
  QCOMPARE(large.font().weight(), QFont::Light);
  QCOMPARE(large.palette().color(QPalette::WindowText), t.headline3.color);
  QCOMPARE(small.font().pixelSize(), 18);
  QCOMPARE(small.palette().color(QPalette::WindowText), t.subtitle1.color);
  QCOMPARE(large.objectName(), QString("StreamText"));
}

QTEST_MAIN(PagesTest)
#include "pages_test.moc"
