// Pictures of the screens' parts: the loading overlay.
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/navigator.h"
#include "ui/pages/loading_view_widget.h"
#include "ui/pages/releases_page.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace kit::testing;

// Qt Test runs the private slots in the order they are declared; each builds its own book and
// widgets and sets the asset folder itself where it needs one, so each can run alone.
class PagesPictures : public QObject {
  Q_OBJECT

 private slots:
  void overlay();
  void releases();
  void assets();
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
       "the white page with its one line \"Connected\" at the top, dimmed to light grey; in the centre a white "
       "rounded box: a grey ring with a dark quarter arc at the top, below it \"Please wait configuring services\" in "
       "black, centred"},
      {"empty-message", "",
       "the same dimmed page; the box narrowed to the spinner's width: the spinner and an empty line below it, no "
       "text"},
  };
  for (const State& s : states) {
    // One overlay serves both states, so the second picture also shows the box following a message
    // changed while it is on screen.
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
    // The picture has more pixels than logical units; the ratio lets the checks use the sidecar's
    // logical positions. At a scale of 1.5, logical x = 20 lies at pixel 30.
    img.setDevicePixelRatio(PictureBook::scale());
    QString why;
    // The bottom left corner is clear of the box and the text, so it shows the dimming alone:
    // white at 189 of 255, about 26 % darker.
    QVERIFY2(pixelNear(img, QPoint(4, kViewHeight - 6), QColor(189, 189, 189), 1, &why), qPrintable(why));
    // 12 in from the corner is past the rounding; the zero tolerance makes sure that the box isn't
    // dimmed itself.
    QVERIFY2(pixelNear(img, box->geometry.topLeft() + QPoint(12, 12), Qt::white, 0, &why), qPrintable(why));
    // The dark arc is at the top, so the grey track is sampled at the bottom, one pixel inside the
    // edge, with a wider tolerance for the smoothed ring.
    QPoint track(spin->geometry.center().x(), spin->geometry.bottom() - 1);
    QVERIFY2(pixelNear(img, track, QColor(0x9E, 0x9E, 0x9E), 10, &why), qPrintable(why));
  }
}

namespace {
// The navigator's root, so that a page remains beneath when the releases page is popped.
class BlankPage : public kit::Page {
 protected:
  void onRebuild() override {}
};
}  // namespace

void PagesPictures::releases() {
  UiClock ui;
  ui::setAssetsDir(UI_ASSETS_DIR);  // the manifest's version 1.0.0+1 and the shipped notes
  PictureBook book("releases");
  auto* view = new QWidget;
  view->setObjectName("View");
  auto* nav = kit::Navigator::install(view);
  nav->setRoot(new BlankPage);
  book.show(view);

  struct State {
    const char* state;
    bool notesMissing;
    const char* see;
  };
  const State states[] = {
      {"", false,
       "a dark top bar with a teal back arrow and the white title \"1.0.0\"; below it on the pale page the release "
       "notes in black, justified, paragraphs and list lines kept, a margin of 16 around them"},
      {"missing", true, "the same top bar with \"1.0.0\" and an empty pale page beneath it"},
  };
  for (const State& s : states) {
    if (s.notesMissing) {
      // Only names ending in .txt fail; the rest go to the normal file loader, so the title can
      // still read "1.0.0". It has to be in place before the page is created.
      ui::setAssetLoader([](const QString& name) -> base::Result<QByteArray> {
        if (name.endsWith(".txt")) return base::Failf("Unable to load asset: {}", name.toStdString());
        return ui::loadAssetFile(name);
      });
    }
    auto* page = new ui::ReleasesPage;
    nav->push(page, "");
    ui.drain();
    QString png = book.take(s.state, s.see);
    // Cleared ahead of the early exit below, so a state without a picture doesn't leave the
    // failing loader behind.
    ui::setAssetLoader(nullptr);
    if (png.isEmpty()) {
      nav->pop();
      continue;
    }
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(side->find("AppBarTitle")->text, QString("1.0.0"));
    const SidecarElement* notes = side->find("ReleasesNotes");
    QVERIFY(notes && notes->shown);
    QCOMPARE(notes->geometry.top(), 56);
    QImage img(png);
    img.setDevicePixelRatio(PictureBook::scale());
    QString why;
    QVERIFY2(pixelNear(img, QPoint(200, 4), QColor(0x2F, 0x39, 0x46), 1, &why), qPrintable(why));  // the bar
    // Inside the 16 margin of the notes: page background only.
    QVERIFY2(pixelNear(img, QPoint(8, 56 + 8), QColor(0xF6, 0xF9, 0xFC), 1, &why), qPrintable(why));
    if (s.notesMissing) {
      QCOMPARE(notes->text, QString());
      // Blank: the body's area is one colour.
      for (int y = 80; y < 620; y += 60) {
        QVERIFY2(pixelNear(img, QPoint(210, y), QColor(0xF6, 0xF9, 0xFC), 1, &why), qPrintable(why));
      }
    } else {
      // Only the first line is fixed, so the notes below it can change without touching this test.
      QVERIFY(notes->text.startsWith("Corvanta 1.0.0\n\n"));
    }
    nav->pop();
    ui.drain();
  }
}

void PagesPictures::assets() {
  ui::setAssetsDir(UI_ASSETS_DIR);
  PictureBook book("assets");
  auto* sheet = new QWidget;
  sheet->setObjectName("AssetSheet");
  sheet->setAutoFillBackground(true);
  QPalette pal = sheet->palette();
  pal.setColor(QPalette::Window, QColor(0xFF2F3946));  // the start-up screen's background
  sheet->setPalette(pal);
  struct Asset {
    const char* name;
    const char* object;
    QSize logical;
    QPoint at;
  };
  const Asset assets[] = {
      {"assets/graphics/corvanta_logo.png", "Logo", {150, 150}, {135, 60}},
      {"assets/graphics/private_cert.png", "CertBadge", {25, 25}, {120, 300}},
      {"assets/graphics/tpm.png", "TpmBadge", {25, 25}, {200, 300}},
      {"assets/graphics/talclient_logo_deep_shadow.png", "PrivateAccessBadge", {20, 20}, {280, 302}},
  };
  for (const Asset& a : assets) {
    auto* l = new QLabel(sheet);
    l->setObjectName(a.object);
    QPixmap pm = ui::assetPixmap(a.name);
    // The asset's name is the failure message, as the loop would otherwise not show which picture
    // is missing.
    QVERIFY2(!pm.isNull(), a.name);
    l->setPixmap(pm);
    // The label doesn't scale its contents, so a picture fills its rectangle only if the pixmap's
    // own device pixel ratio gives it that logical size.
    l->setGeometry(QRect(a.at, a.logical));
  }
  book.show(sheet);
  QString png = book.take("", "on the dark slate page: the logo (a teal disc with a white C and two dark signal arcs) "
                              "at the top, 150 wide; below it the white certificate sheet, the TPM chip and the small "
                              "teal private-access disc with its shadow; at scale 1.5 every edge stays sharp");
  QVERIFY(!png.isEmpty());
  auto side = readSidecar(png);
  QCOMPARE(side->find("Logo")->geometry.size(), QSize(150, 150));
  QImage img(png);
  img.setDevicePixelRatio(PictureBook::scale());
  QString why;
  // The disc's teal left of the ring, and the page around the logo.
  QVERIFY2(pixelNear(img, QPoint(135 + 20, 60 + 75), QColor(0x68, 0xB8, 0xBF), 2, &why), qPrintable(why));
  // The logo covers x from 135 to 285, so 125 lies outside it and has to show the page's colour,
  // at the same height as the sample above.
  QVERIFY2(pixelNear(img, QPoint(135 - 10, 60 + 75), QColor(0x2F, 0x39, 0x46), 1, &why), qPrintable(why));
}

QTEST_MAIN(PagesPictures)
#include "pages_pictures.moc"
