// Pictures of the split-tunnel screen against the fake service.
#include "ui/pages/testing/service_world.h"  // the fake service before Qt's keyword macros

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "quill/widgets/testing/pictures.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/pages/split_tunnel_page.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace kit::testing;
using ui::testing::ServiceWorld;

class SplitTunnelPictures : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(ui::testing::startScreenTest(dir_));
    ui::setAssetsDir(UI_ASSETS_DIR);
  }
  void splitTunnel();
};

// One scenario in three states, each building on the one before: the rows loaded for the second
// picture must still be there in the third.
void SplitTunnelPictures::splitTunnel() {
  PictureBook book("split-tunnel");
  ServiceWorld w;
  book.show(&w.view);
  // Sets the fake's reply to split-tunnel requests from a piece of JSON text, so "null" makes the
  // list's value a JSON null, as the service sends it for an empty list.
  auto answer = [&](const char* ips) {
    uipeers::Reply r;
    r.eventID = "SplitTunnelGetSuccess";
    r.data = {{"include_ips", base::Json::parse(ips)}};
    w.fake->script("SplitTunnel", r);
  };
  // Scripted before the page is opened, because the page's constructor already asks for the list.
  answer("null");
  auto* page = ui::SplitTunnelPage::open(w.nav, "include_ips", "Include IPs");
  w.settle();

  // The check macros return from this lambda alone. A failure here is recorded, and the test
  // function goes on after the call.
  auto checkBar = [&](const Sidecar& side) {
    QCOMPARE(side.find("AppBarTitle")->text, QString("Include IPs"));
    const SidecarElement* refresh = side.find("RefreshButton");
    QVERIFY(refresh && refresh->shown);
    QCOMPARE(refresh->text, QString("Refresh"));
    // Limits instead of exact places: the right edge of "Refresh" within 20 pixels of the view's
    // edge, its bottom inside the 56-pixel bar, and the entry field within 80 pixels of the view's
    // bottom.
    QVERIFY(refresh->geometry.right() > kViewWidth - 20);
    QVERIFY(refresh->geometry.bottom() <= 56);
    const SidecarElement* insert = side.find("InsertButton");
    QVERIFY(insert && insert->shown);
    QCOMPARE(insert->text, QString("Insert"));
    QCOMPARE(side.find("EntryLabel")->text, QString("IP:"));
    QVERIFY(side.find("EntryField")->geometry.bottom() > kViewHeight - 80);
  };
  auto entries = [](const Sidecar& side) {
    QStringList out;
    for (const SidecarElement& e : side.elements)
      if (e.objectName == "SplitTunnelEntry" && e.shown) out << e.text;
    return out;
  };

  QString png = book.take("empty",
                          "the dark top bar with a teal back arrow, the white title \"Include IPs\" in the middle and "
                          "a teal \"Refresh\" on the right; the pale page empty below it; at the bottom a thin grey "
                          "line, then \"IP:\", an empty white field and a teal \"Insert\" button");
  {
    auto side = readSidecar(png);
    QVERIFY(side);
    checkBar(*side);
    QVERIFY(entries(*side).isEmpty());
  }
  if (PictureBook::scale() != 1) return;  // the scaled run takes the first state only

  answer(R"(["9.9.9.9","10.0.0.1","192.168.7.0/24","10.1.2.0/24"])");
  QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
  w.settle();
  png = book.take("list",
                  "the same bar and entry row; the list holds four rows in text order: 10.0.0.1, 10.1.2.0/24, "
                  "192.168.7.0/24, 9.9.9.9, each in grey with a dark bin icon at the right end");
  {
    auto side = readSidecar(png);
    QVERIFY(side);
    checkBar(*side);
    QCOMPARE(entries(*side), QStringList({"10.0.0.1", "10.1.2.0/24", "192.168.7.0/24", "9.9.9.9"}));
    int bins = 0;
    for (const SidecarElement& e : side->elements) {
      if (e.objectName != "DeleteButton" || !e.shown) continue;
      ++bins;
      // A bin is 44 wide with a margin of 8 to its right, so its left edge lies about 52 from the
      // view's edge, well inside the limit of 80.
      QVERIFY2(e.geometry.left() > kViewWidth - 80, "each bin at its row's right end");
    }
    QCOMPARE(bins, 4);
  }

  uipeers::Reply refused;
  refused.eventID = "SplitTunnelAddFailed";
  refused.code = 400;
  w.fake->script("SplitTunnel", refused);
  // The page does not check lists of addresses, so this text goes out as typed and the scripted
  // refusal decides the outcome.
  page->entryController()->setText("10.300.0.0/33");
  QTest::mouseClick(page->insertButton(), Qt::LeftButton);
  w.settle();
  png = book.take("add-refused",
                  "the list of four rows as before; the field still reads \"10.300.0.0/33\"; near the bottom a "
                  "rounded toast \"Unable to add the item\"");
  {
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(side->find("EntryField")->text, QString("10.300.0.0/33"));
    const SidecarElement* toast = side->find("ToastText");
    QVERIFY(toast && toast->shown);
    QVERIFY2(toast->text.contains("Unable to add the item"), qPrintable(toast->text));
    // A refusal brings no new get, so the four rows stay as they were.
    QCOMPARE(entries(*side).size(), 4);
  }
}

QTEST_MAIN(SplitTunnelPictures)
#include "split_tunnel_pictures.moc"
