// The server look-ups, the flags and the picker dialog on the manual clock.
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/settings.h"
#include "ui/server/picker_dialog.h"
#include "ui/server/picker_utils.h"
#include "ui/services/tal_servers.h"
#include "ui/utils/assets.h"

namespace ts = ui::tal_servers;
using ui::PickerDialog;
using ui::PickerUtils;
using ui::TalServer;

namespace {

// A null subnet leaves smf_v4_subnet unset, which is not the same as an empty text: the look-up by
// inner address passes over such an entry. A test value of 1 marks a test server, which the dialog
// test expects to stay hidden.
TalServer Server(const char* name, const char* addr, const char* subnet = nullptr, long long test = 0) {
  TalServer s;
  s.name = name;
  s.addr = addr;
  if (subnet) s.smf_v4_subnet = subnet;
  s.status = "up";
  s.ic = "de";
  s.test = test;
  return s;
}

QStringList Names(const QList<TalServer>& list) {
  QStringList out;
  for (const TalServer& s : list) out << s.name.value_or("<none>");
  return out;
}

// The navigator needs a root page before a dialog can open over it; this one has nothing to build.
class Blank : public kit::Page {
 protected:
  void onRebuild() override {}
};

}  // namespace

// A slot with a partner ending in _data runs once for each row that partner adds, with cleanup()
// after each run. The slots share no members, only the global server lists and the flag for test
// servers.
class PickerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { ui::setAssetsDir(UI_ASSETS_DIR); }
  // The lists and the flag are globals that outlive a test. Without the reset, a row such as "no
  // list loaded" could see servers left by the row before it.
  void cleanup() {
    ts::masterServerList.clear();
    ts::itemList.clear();
    ts::shouldShowTestServers = true;
  }

  void getItemByAddr_data() {
    QTest::addColumn<QList<TalServer>>("master");
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("name");
    // Two entries share fra.example.net on purpose, so the first row shows that the earlier one
    // wins. "Lab" is a test server and must still be found by its address.
    const QList<TalServer> master{Server("Frankfurt", "fra.example.net"), Server("Lab", "lab.example.net", nullptr, 1),
                                  Server("Frankfurt 2", "fra.example.net")};
    QTest::newRow("first with the address") << master << "fra.example.net" << "Frankfurt";
    QTest::newRow("test servers included") << master << "lab.example.net" << "Lab";
    QTest::newRow("unknown address") << master << "nowhere.example.net" << "Smart Location";
    QTest::newRow("no list loaded") << QList<TalServer>{} << "fra.example.net" << "Smart Location";
  }
  void getItemByAddr() {
    QFETCH(QList<TalServer>, master);
    QFETCH(QString, addr);
    QFETCH(QString, name);
    ts::masterServerList = master;
    TalServer got = PickerUtils::getItemByAddr(addr);
    QCOMPARE(got.name.value_or(""), name);
    // No entry in the table's lists bears this name, so expecting it means expecting the fallback.
    if (name == "Smart Location") {
      // The built-in entry, whatever was asked.
      QCOMPARE(got.addr.value_or(""), ui::settings().smartLocationHost);
      QCOMPARE(got.status.value_or(""), QString("up"));
      QCOMPARE(got.ic.value_or(""), QString("default"));
      // Compared as optionals, not through value_or, so that a field left unset fails instead of
      // passing for 0.
      QCOMPARE(got.test, std::optional<long long>(0));
      QCOMPARE(got.x, std::optional<double>(0.0));
      QCOMPARE(got.isprvaccess, std::optional<bool>(false));
      QVERIFY(!got.smf_v4_subnet);
    } else {
      QCOMPARE(got.addr.value_or(""), addr);
    }
  }

  void getItemBySMFIP_data() {
    QTest::addColumn<QList<TalServer>>("master");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");  // empty: fails
    const QList<TalServer> two{Server("Wide", "a.example.net", "10.45.0.0/16"),
                               Server("Narrow", "b.example.net", "10.4.0.0/16")};
    QTest::newRow("the block that holds it, not the first by text") << two << "10.4.1.2" << "Narrow";
    QTest::newRow("first block") << two << "10.45.0.7" << "Wide";
    QTest::newRow("no block holds it") << two << "172.16.0.1" << "";
    // An address without a dot has no first two parts to look up; it must end in the same error as
    // an address no block holds.
    QTest::newRow("no dot") << two << "10" << "";
    QTest::newRow("no list") << QList<TalServer>{} << "10.45.0.7" << "";
    // "10.45" is no block, so it is matched against the first two parts of 10.45.0.7. The entry
    // without a subnet stands in front to show that the position found still points at the right
    // server.
    QTest::newRow("text subnet by its prefix")
        << QList<TalServer>{Server("None", "c.example.net"), Server("Old", "d.example.net", "10.45")} << "10.45.0.7"
        << "Old";
  }
  void getItemBySMFIP() {
    QFETCH(QList<TalServer>, master);
    QFETCH(QString, address);
    QFETCH(QString, name);
    ts::masterServerList = master;
    auto got = PickerUtils::getItemBySMFIP(address);
    if (name.isEmpty()) {
      QVERIFY(!got);
      QCOMPARE(QString::fromStdString(got.error().Text()), QString("Error in retrieving TalServer from SMFIP"));
    } else {
      QVERIFY(got);
      QCOMPARE(got->name.value_or(""), name);
    }
  }

  void flags() {
    QCOMPARE(PickerUtils::getFlagImageAssetPath("DE"), QString("assets/graphics/countries/de.png"));
    // The star: yellow at its centre, transparent in the corner.
    QImage star = PickerUtils::getDefaultFlag(PickerUtils::smartLocationServer()).toImage();
    QCOMPARE(star.width(), 80);  // 40 at twice the pixels
    // Positions in the image count real pixels, so 40, 40 is the middle of the 80 × 80 picture, or
    // 20, 20 in the star's own measure.
    QCOMPARE(star.pixel(40, 40), QRgb(PickerUtils::kStarColor));
    QCOMPARE(qAlpha(star.pixel(1, 1)), 0);
    // A flag covers its square whatever its own proportions.
    TalServer de = Server("Frankfurt", "fra.example.net");
    QImage flag = PickerUtils::getDefaultFlag(de).toImage();
    QCOMPARE(flag.size(), QSize(80, 80));
    // Opaque pixels in two opposite corners show that the flag is still a full square here; it
    // becomes round only when FlagCircle paints it.
    QCOMPARE(qAlpha(flag.pixel(0, 0)), 255);
    QCOMPARE(qAlpha(flag.pixel(79, 79)), 255);
    QVERIFY(flag.pixel(40, 40) != QRgb(PickerUtils::kStarColor));
    // A country the assets lack: a grey disc.
    TalServer zz = de;
    zz.ic = "zz";
    QImage disc = PickerUtils::getDefaultFlag(zz).toImage();
    QCOMPARE(qAlpha(disc.pixel(1, 1)), 0);
    // Taken to the left of the middle, because the white letters of the code are drawn around the
    // centre.
    QCOMPARE(QColor(disc.pixel(20, 40)), QColor(0xFF9E9E9E));
  }

  void openingAndSearch_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("empty keeps all") << "" << QStringList{"Smart Location", "London", "Lab", "Lyon", "Paris"};
    // Names in lower case; addresses as stored.
    QTest::newRow("LON") << "LON" << QStringList{"London", "Lab"};
    // The text is lowered before it is compared, so this row and the one above agree: "London"
    // matches by name, "Lab" by lon-lab.example.net. "Lyon" stays out, since its stored address
    // begins with a capital LON and its name with "ly".
    QTest::newRow("lon") << "lon" << QStringList{"London", "Lab"};
    QTest::newRow("l") << "l" << QStringList{"London", "Lab", "Lyon"};
    // No name starts with this text, so only the address can bring "Paris" in.
    QTest::newRow("by address") << "par.ex" << QStringList{"Paris"};
    QTest::newRow("smart") << "sMaRt" << QStringList{"Smart Location"};
    QTest::newRow("nothing") << "zzz" << QStringList{};
  }
  void openingAndSearch() {
    QFETCH(QString, text);
    QFETCH(QStringList, shown);
    TalServer pinned = PickerUtils::smartLocationServer();
    // Carries the pinned entry's address under another name, so the check below proves that the
    // address decides what is dropped, not the name.
    TalServer dup = Server("Auto", pinned.addr->toUtf8().constData());
    const QList<TalServer> servers{Server("London", "uk.example.net"), dup, Server("Lab", "lon-lab.example.net"),
                                   Server("Lyon", "LON.example.net"), Server("Paris", "par.example.net")};
    ui::SingleChoiceDialogState st(servers, {pinned});
    // The pinned entry once, on top; the entry sharing its address gone.
    QCOMPARE(Names(st.all()), (QStringList{"Smart Location", "London", "Lab", "Lyon", "Paris"}));
    st.search(text);
    QCOMPARE(Names(st.shown()), shown);
    // A search narrows only the shown entries. The full list keeps its five, or a later, shorter
    // text could not bring entries back.
    QCOMPARE(st.all().size(), 5);
  }

  // The dialog over a screen: rows, the search field, the empty text, a
  // pick, and a close that picks nothing.
  void dialog() {
    kit::testing::UiClock clock;
    QWidget view;
    view.resize(420, 640);
    auto* nav = kit::Navigator::install(&view);
    nav->setRoot(new Blank);
    view.show();
    // "Paris" has an address that starts with "lon", so the search further down finds London by
    // name and Paris by address. "Lab" is the test server that must not appear.
    ts::itemList = {Server("London", "uk.example.net"), Server("Lab", "lab.example.net", nullptr, 1),
                    Server("Paris", "lon.example.net")};
    ts::shouldShowTestServers = false;

    QList<TalServer> picked;
    PickerDialog::Options o;
    o.title = "Select your server";
    o.pinnedServers = {PickerUtils::smartLocationServer()};
    o.onServerPicked = [&](const TalServer& s) { picked << s; };
    auto handle = PickerDialog::show(nav, o);
    QVERIFY(handle && handle->isOpen());
    // The handle gives its content as a plain widget; the cast yields null if it holds something
    // other than the picker.
    auto* dialog = dynamic_cast<PickerDialog*>(handle->content());
    QVERIFY(dialog);
    clock.drain();
    // Test servers stay out while they are not shown.
    QCOMPARE(Names(dialog->state().shown()), (QStringList{"Smart Location", "London", "Paris"}));
    QCOMPARE(dialog->rows().size(), 3);
    QCOMPARE(dialog->searchField()->placeholderText(), QString("Search..."));
    // Looked up once and used through the later searches: the label stays the same object and is
    // only shown or hidden.
    auto* noMatch = dialog->findChild<QLabel*>("PickerNoMatch");
    QVERIFY(noMatch && !noMatch->isVisible());
    QCOMPARE(dialog->findChild<QWidget*>("MyAlertDialog")->accessibleName(), QString("Select your server"));
    // 40 narrower than the room the screen gives it, at most 80 shorter.
    QCOMPARE(dialog->width(), 420 - 40);
    QVERIFY(dialog->height() <= 640 - 80 + 1);
    // And when the window's width changes.
    view.resize(500, 640);
    // Checked without draining the clock, because the width has to follow during the resize
    // itself: 500 − 40 = 460.
    QCOMPARE(dialog->width(), 500 - 40);
    view.resize(420, 640);
    QCOMPARE(dialog->width(), 420 - 40);

    QTest::keyClicks(dialog->searchField(), "zz");
    clock.drain();
    QVERIFY(noMatch->isVisible());
    QCOMPARE(noMatch->text(), QString("No country found."));
    // keyClicks types behind the text already there; without the clear the search would be for
    // "zzLON".
    dialog->searchField()->clear();
    QTest::keyClicks(dialog->searchField(), "LON");
    clock.drain();
    QCOMPARE(Names(dialog->state().shown()), (QStringList{"London", "Paris"}));
    QVERIFY(!noMatch->isVisible());

    // A tap on the second row picks Paris and closes the dialog.
    QWidget* row = dialog->rows().at(1);
    // mouseClick expects a position in the row's own coordinates, hence rect() and not geometry().
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    clock.drain();
    QCOMPARE(Names(picked), QStringList{"Paris"});
    QVERIFY(!handle->isOpen());
    // The navigator must have let go of the dialog as well, not just the handle report it closed.
    QCOMPARE(nav->dialogCount(), 0);

    // Escape closes without a pick.
    auto again = PickerDialog::show(nav, o);
    clock.drain();
    // Three rows again: the second opening starts with an empty search and not with the "LON"
    // typed in the first.
    QCOMPARE(dynamic_cast<PickerDialog*>(again->content())->rows().size(), 3);
    QTest::keyClick(again->content()->parentWidget(), Qt::Key_Escape);
    clock.drain();
    QVERIFY(!again->isOpen());
    // Still the one pick from the first dialog.
    QCOMPARE(picked.size(), 1);
  }
};

// The class with Q_OBJECT stands in a source file, so its generated moc code has to be included
// below it.
QTEST_MAIN(PickerTest)
#include "picker_test.moc"
