// The release notes screen and the picture assets.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/pages/releases_page.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using kit::testing::UiClock;

namespace {

// An asset folder of the test's own: a manifest of a given version and, when
// given, a notes file; the loader records the names it is asked for.
struct AssetFolder {
  QTemporaryDir dir;
  QStringList asked;
  AssetFolder(const QString& version, const std::optional<QString>& notes) {
    QDir().mkpath(dir.filePath("assets/docs"));
    QFile m(dir.filePath("manifest.yaml"));
    m.open(QIODevice::WriteOnly);
    m.write(("name: corvanta\nversion: " + version + "\n").toUtf8());
    // Closed by hand so that the text is written out; the files below are closed when they leave
    // scope, before the constructor returns.
    m.close();
    if (notes) {
      QFile n(dir.filePath("assets/docs/releases_windows.txt"));
      n.open(QIODevice::WriteOnly);
      n.write(notes->toUtf8());
    }
    // Notes of other platforms lie beside it and must not be read.
    QFile other(dir.filePath("assets/docs/releases_linux.txt"));
    other.open(QIODevice::WriteOnly);
    other.write("linux notes");
    ui::setAssetsDir(dir.path());
    // The loader keeps this object's address, so an AssetFolder must stay where it was built while
    // the loader is set.
    ui::setAssetLoader([this](const QString& name) {
      asked.append(name);
      return ui::loadAssetFile(name);
    });
  }
  // The destructor body runs before the members go, so the loader is replaced while the list it
  // appends to still exists.
  ~AssetFolder() { ui::setAssetLoader(nullptr); }
};

}  // namespace

class ReleasesTest : public QObject {
  Q_OBJECT

 private slots:
  void loadsTheWindowsNotesAndTheVersion();
  void longNotesKeepTheirLineBreaksAndScroll();
  void missingNotesLeaveABlankBody();
  void pictureAssetsHaveTwiceTheirLogicalPixels_data();
  void pictureAssetsHaveTwiceTheirLogicalPixels();
};

void ReleasesTest::loadsTheWindowsNotesAndTheVersion() {
  UiClock ui;
  // Set up before the pages, since a page queues its loads when built and runs them from the event
  // loop.
  AssetFolder assets("1.4.2+17", QString("First line\nSecond line"));
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  nav->setRoot(new ui::ReleasesPage);  // some root
  ui.drain();
  // The root is a ReleasesPage too and has asked for its notes during the drain; the list is
  // cleared so that it records the pushed page alone.
  assets.asked.clear();
  auto* page = new ui::ReleasesPage;
  nav->push(page, "");
  QCOMPARE(page->title(), QString());  // both empty until the answers come
  ui.drain();
  // The manifest is not in the list: the version is read without passing through this loader.
  QCOMPARE(assets.asked, QStringList{"assets/docs/releases_windows.txt"});
  // The title drops the part after the plus: 1.4.2+17 becomes 1.4.2.
  QCOMPARE(page->title(), QString("1.4.2"));
  QCOMPARE(page->notes(), QString("First line\nSecond line"));
  QCOMPARE(page->findChild<QTextEdit*>("ReleasesNotes")->toPlainText(), QString("First line\nSecond line"));
  QLabel* barTitle = nullptr;
  for (auto* l : view.findChildren<QLabel*>("AppBarTitle")) {
    // Several bars can be in the tree. A label counts when it is visible or when its grandparent
    // is also the pushed page's parent, and the last match wins.
    if (l->isVisibleTo(&view) || l->parentWidget()->parentWidget() == page->parentWidget()) barTitle = l;
  }
  QVERIFY(barTitle);
  QCOMPARE(barTitle->text(), QString("1.4.2"));
  QCOMPARE(page->objectName(), QString("ReleasesPage"));
}

void ReleasesTest::longNotesKeepTheirLineBreaksAndScroll() {
  UiClock ui;
  QString notes;
  for (int i = 1; i <= 30; ++i) notes += QString("Paragraph %1: the client connects again after a change of network.\n\n").arg(i);
  AssetFolder assets("2.0.0", notes);
  ui::ReleasesPage page;
  page.resize(420, 584);
  page.show();
  ui.drain();
  auto* body = page.findChild<QTextEdit*>("ReleasesNotes");
  QCOMPARE(body->toPlainText(), notes);  // unchanged: every line break kept
  // The 30 paragraphs end in two line breaks each, so 60 breaks give 61 blocks, the last one
  // empty.
  QCOMPARE(body->document()->blockCount(), notes.count('\n') + 1);
  QVERIFY(body->verticalScrollBar()->maximum() > 0);
  QCOMPARE(body->document()->defaultTextOption().alignment(), Qt::AlignJustify);
  // 14 * 1.4 is 19.6, rounded to 20 pixels.
  QCOMPARE(body->font().pixelSize(), qRound(14 * 1.4));
}

void ReleasesTest::missingNotesLeaveABlankBody() {
  UiClock ui;
  AssetFolder assets("1.4.2+17", std::nullopt);
  ui::ReleasesPage page;
  page.show();
  ui.drain();
  QCOMPARE(page.title(), QString("1.4.2"));
  QCOMPARE(page.notes(), QString());
  QCOMPARE(page.findChild<QTextEdit*>("ReleasesNotes")->toPlainText(), QString());
  // The missing file is asked for once, with no second try and no fallback to the Linux notes
  // beside it.
  QCOMPARE(assets.asked, QStringList{"assets/docs/releases_windows.txt"});
}

void ReleasesTest::pictureAssetsHaveTwiceTheirLogicalPixels_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QSize>("logical");
  QTest::newRow("logo") << "assets/graphics/corvanta_logo.png" << QSize(150, 150);
  QTest::newRow("certificate badge") << "assets/graphics/private_cert.png" << QSize(25, 25);
  QTest::newRow("TPM badge") << "assets/graphics/tpm.png" << QSize(25, 25);
  QTest::newRow("private-access badge") << "assets/graphics/talclient_logo_deep_shadow.png" << QSize(20, 20);
}

void ReleasesTest::pictureAssetsHaveTwiceTheirLogicalPixels() {
  QFETCH(QString, name);
  QFETCH(QSize, logical);
  // Other tests in this run point the assets folder at their own temporary directories, so it is
  // set anew here.
  ui::setAssetsDir(UI_ASSETS_DIR);
  QImage img(QString(UI_ASSETS_DIR) + "/" + name);
  QCOMPARE(img.size(), logical * 2);
  QVERIFY(img.hasAlphaChannel());
  QPixmap pm = ui::assetPixmap(name);
  // The ratio of 2 is what makes a 300 by 300 file measure 150 by 150 in layouts; at ratio 1 it
  // would draw twice as large.
  QCOMPARE(pm.devicePixelRatio(), 2.0);
  QCOMPARE(pm.deviceIndependentSize().toSize(), logical);
  QVERIFY(ui::assetPixmap("assets/graphics/none.png").isNull());
}

QTEST_MAIN(ReleasesTest)
#include "releases_test.moc"
