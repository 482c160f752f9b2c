// Pictures of the screens' parts: the loading overlay.
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/pages/loading_view_widget.h"

using namespace kit::testing;

class PagesPictures : public QObject {
  Q_OBJECT

 private slots:
  void overlay();
};

void PagesPictures::overlay() {
  UiClock ui;
  PictureBook book("overlay");
  auto* page = new QWidget;
  page->setObjectName("WhitePage");
  auto* v = new QVBoxLayout(page);
  auto* beneath = new QLabel("Connected", page);
  beneath->setObjectName("Beneath");
  v->addWidget(beneath, 0, Qt::AlignTop | Qt::AlignHCenter);
  auto* overlay = new ui::LoadingViewWidget(true, "Please wait configuring services", page);
  book.show(page);

  struct State {
    const char* state;
    const char* message;
    const char* see;
  };
  const State states[] = {
      {"loading", "Please wait configuring services",
       "the white page dimmed to light grey; in the centre a white rounded box: a grey ring with a dark quarter arc at "
       "the top, below it \"Please wait configuring services\" in black, centred"},
      {"empty-message", "", "the same dimmed page and box: the spinner and an empty line below it, no text"},
  };
  for (const State& s : states) {
    overlay->setMessage(s.message);
    QString png = book.take(s.state, s.see);
    if (png.isEmpty()) continue;
    auto side = readSidecar(png);
    QVERIFY(side);
    const SidecarElement* o = side->find("LoadingViewWidget");
    QVERIFY(o && o->shown);
    QCOMPARE(o->geometry, QRect(0, 0, kViewWidth, kViewHeight));
    const SidecarElement* box = side->find("LoadingBox");
    const SidecarElement* spin = side->find("LoadingSpinner");
    QVERIFY(box && spin);
    QCOMPARE(side->find("LoadingMessage")->text, QString(s.message));
    QImage img(png);
    img.setDevicePixelRatio(PictureBook::scale());
    QString why;
    QVERIFY2(pixelNear(img, QPoint(4, kViewHeight - 6), QColor(189, 189, 189), 1, &why), qPrintable(why));
    QVERIFY2(pixelNear(img, box->geometry.topLeft() + QPoint(12, 12), Qt::white, 0, &why), qPrintable(why));
    QPoint track(spin->geometry.center().x(), spin->geometry.bottom() - 1);
    QVERIFY2(pixelNear(img, track, QColor(0x9E, 0x9E, 0x9E), 10, &why), qPrintable(why));
  }
}

QTEST_MAIN(PagesPictures)
#include "pages_pictures.moc"
