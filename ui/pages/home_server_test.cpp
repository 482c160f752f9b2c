// The home screen's server choice against the fake service, on the manual
// clock: the restore at start, when the picker may open, a pick's Config,
// the badge and the caption, and the connected server's look-up.
#include "ui/pages/testing/service_world.h"  // the fake service before Qt's keyword macros

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/text.h"
#include "tools/testpeers/testpeers.h"
#include "tools/uipeers/fake_peers.h"
#include "ui/config/config_service.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/pages/home_server.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/server/picker_dialog.h"
#include "ui/server/picker_utils.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

using ui::ConnectionBtnState;
using ui::HomePageNewUIV2;
using ui::TalServer;
namespace ts = ui::tal_servers;

Q_DECLARE_METATYPE(ConnectionBtnState)

namespace {

TalServer Server(const QString& name, const QString& addr, const char* ic = "de", bool prv = false,
                 const char* subnet = nullptr, long long test = 0) {
  TalServer s;
  s.name = name;
  s.addr = addr;
  s.ic = ic;
  s.status = "up";
  s.test = test;
  s.isprvaccess = prv;
  if (subnet) s.smf_v4_subnet = subnet;
  return s;
}

const QString kFra = "fra.edge.example.net";
const QString kLon = "lon.edge.example.net";
const QString kPrv = "prv.edge.example.net";
const QString kLab = "lab.edge.example.net";

// The lists as the configuration client leaves them: the master list with
// every server, the offered list without the test server's "up" filter.
void FillLists(bool withSmartEntry) {
  ts::masterServerList = {Server("London", kLon, "gb", false, "10.45.0.0/16"),
                          Server("Frankfurt", kFra, "de", false, "10.4.0.0/16"),
                          Server("Corvanta Private", kPrv, "us", true, "10.46.0.0/16"),
                          Server("Lab", kLab, "nl", false, "10.47.0.0/16", 1)};
  if (withSmartEntry) ts::masterServerList.append(Server("Auto", ui::settings().smartLocationHost, "default"));
  ts::itemList = ts::masterServerList;
}

}  // namespace

// One home screen in a 420 x 640 view, the fake service and the fake tray behind the real links.
class World : public ui::testing::ServiceWorld {
 public:
  World() : ServiceWorld({.blankRoot = false, .withTray = true, .catchCloses = true}) {
    fake->script("GetStatus", uipeers::Reply{.eventID = std::nullopt});  // only the statuses a test sends
    page = new HomePageNewUIV2({}, nullptr, [] {});
    nav->setRoot(page);
    view.show();
    clock.drain();
  }
  ~World() { closeScreens(); }
  ui::HomePageNewUIV2State& s() { return page->state(); }
  ui::ServerPanel* panel() { return dynamic_cast<ui::ServerPanel*>(page->elements().serverPanel); }
  void ready() {
    QVERIFY(sawAction("Config"));
    QTRY_VERIFY(s().isUeAppReady);
    settle();
  }
  // The "server" of the last Config the fake received.
  QString lastConfigServer() {
    QString out = "<none>";
    for (const auto& r : fake->received())
      if (r.action == "Config") out = QString::fromStdString(r.request.value("server", "<missing>"));
    return out;
  }
  void status(const char* data) { ServiceWorld::status(base::Json::parse(data)); }
  ui::PickerDialog* picker() {
    for (QWidget* w : view.findChildren<QWidget*>("PickerDialog"))
      if (w->isVisible()) return dynamic_cast<ui::PickerDialog*>(w);
    return nullptr;
  }

  HomePageNewUIV2* page = nullptr;
};

class HomeServerTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(ui::testing::startScreenTest(dir_));
    ui::testing::holdHomeLookups();
    ui::setAssetsDir(UI_ASSETS_DIR);
  }
  void init() {
    ui::TPrefs::getInstance().setString("username", "ada@acme.corvanta.com");
    ui::TPrefs::getInstance().setString("supi", "imsi-001010000000001");
    ui::TPrefs::getInstance().remove("selected_server_ip");
    ts::masterServerList.clear();
    ts::itemList.clear();
    ts::shouldShowTestServers = false;
  }

  // The saved choice at start replaces the list's first entry; without one
  // the smart location is stored and shown.
  void restoreAtStart_data() {
    QTest::addColumn<QString>("saved");   // "" : none
    QTest::addColumn<bool>("smartEntry");  // the master list has an entry at the smart-location address
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("stored");  // "selected_server_ip" afterwards; "<smart>": smartLocationHost
    QTest::newRow("first start, built-in") << "" << false << "Smart Location" << "<smart>";
    QTest::newRow("first start, the list's entry") << "" << true << "Auto" << "<smart>";
    QTest::newRow("saved server") << kFra << false << "Frankfurt" << kFra;
    QTest::newRow("saved server nobody has") << "gone.example.net" << true << "Smart Location"
                                             << "gone.example.net";
  }
  void restoreAtStart() {
    QFETCH(QString, saved);
    QFETCH(bool, smartEntry);
    QFETCH(QString, shown);
    QFETCH(QString, stored);
    FillLists(smartEntry);
    if (!saved.isEmpty()) ui::TPrefs::getInstance().setString("selected_server_ip", saved);
    World w;
    QCOMPARE(w.s().selectedServer.value().name.value_or(""), shown);
    QCOMPARE(w.s().mapServer.value().name.value_or(""), shown);
    if (stored == "<smart>") stored = ui::settings().smartLocationHost;
    QCOMPARE(ui::TPrefs::getInstance().getString("selected_server_ip").value().value_or(""), stored);
    QCOMPARE(w.panel()->name()->text(), shown);
    QCOMPARE(w.panel()->flag()->isStar(), shown == "Smart Location" || shown == "Auto");
  }

  // The picker opens only while disconnected and ready; any other tap only
  // writes its trace line.
  void pickerOpensWhenAllowed_data() {
    QTest::addColumn<ConnectionBtnState>("state");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<bool>("opens");
    QTest::newRow("disconnected, ready") << ConnectionBtnState::Disconnected << true << true;
    QTest::newRow("Config pending") << ConnectionBtnState::Disconnected << false << false;
    QTest::newRow("connected") << ConnectionBtnState::Connected << true << false;
    QTest::newRow("connecting") << ConnectionBtnState::Connecting << true << false;
    QTest::newRow("soft connect") << ConnectionBtnState::SoftConnect << true << false;
    QTest::newRow("disconnecting") << ConnectionBtnState::Disconnecting << true << false;
  }
  void pickerOpensWhenAllowed() {
    QFETCH(ConnectionBtnState, state);
    QFETCH(bool, ready);
    QFETCH(bool, opens);
    FillLists(false);
    World w;
    w.ready();
    w.s().connectionBtnState.set(state);
    w.s().isUeAppReady = ready;
    ui::testing::LogLines log;
    w.tap(w.panel()->box());
    QCOMPARE(w.nav->dialogCount(), opens ? 1 : 0);
    QVERIFY(log.has("HomePage.shouldEnableDropDownSelection"));
    QCOMPARE(log.has("Either App is not in disconnected state or config call is in progress. Do not show dialog."),
             !opens);
    // The arrow does the same.
    if (!opens) {
      w.tap(w.panel()->arrow());
      QCOMPARE(w.nav->dialogCount(), 0);
    }
  }

  // A pick shows the entry at once, stores it, then sends Config with it;
  // the same entry again sends Config again.
  void pickSendsConfig() {
    FillLists(false);
    World w;
    w.ready();
    w.tap(w.panel()->box());
    ui::PickerDialog* d = w.picker();
    QVERIFY(d);
    // The pinned built-in entry first; the test server left out.
    QStringList names;
    for (const TalServer& e : d->state().shown()) names << e.name.value_or("");
    QCOMPARE(names, (QStringList{"Smart Location", "London", "Frankfurt", "Corvanta Private"}));
    QCOMPARE(d->findChild<QLabel*>("PickerTitle")->text(), QString("Select your server"));
    QCOMPARE(d->searchField()->placeholderText(), QString("Search..."));
    // Each row is the screen's own: flag, badge for private access, name.
    QCOMPARE(d->rows().size(), 4);
    auto* prvFlag = d->rows().at(3)->findChild<ui::FlagCircle*>("ServerItemFlag");
    QVERIFY(prvFlag && prvFlag->badgeShown() && prvFlag->width() == 35);
    QVERIFY(!d->rows().at(1)->findChild<ui::FlagCircle*>("ServerItemFlag")->badgeShown());

    const int configs = w.count("Config");
    QTest::keyClicks(d->searchField(), "Fra");
    w.clock.drain();
    QCOMPARE(d->rows().size(), 1);
    w.tap(d->rows().at(0));
    // At once, before the service has answered.
    QCOMPARE(w.s().selectedServer.value().name.value_or(""), QString("Frankfurt"));
    QCOMPARE(w.s().mapServer.value().name.value_or(""), QString("Frankfurt"));
    QCOMPARE(w.panel()->name()->text(), QString("Frankfurt"));
    QCOMPARE(ui::TPrefs::getInstance().getString("selected_server_ip").value().value_or(""), kFra);
    QCOMPARE(w.nav->dialogCount(), 0);
    QVERIFY(w.sawAction("Config", configs + 1));
    QCOMPARE(w.lastConfigServer(), kFra);
    QTRY_VERIFY(w.s().isUeAppReady);
    w.settle();
    // While it was pending the box would not open; now the same pick again.
    w.tap(w.panel()->box());
    d = w.picker();
    QVERIFY(d);
    QTest::keyClicks(d->searchField(), "fra");
    w.clock.drain();
    w.tap(d->rows().at(0));
    QVERIFY(w.sawAction("Config", configs + 2));
    QCOMPARE(w.lastConfigServer(), kFra);
    // Escape closes without a pick.
    QTRY_VERIFY(w.s().isUeAppReady);
    w.settle();
    w.tap(w.panel()->box());
    QVERIFY(w.picker());
    QTest::keyClick(w.picker()->parentWidget(), Qt::Key_Escape);
    w.clock.drain();
    QCOMPARE(w.nav->dialogCount(), 0);
    w.settle();
    QCOMPARE(w.count("Config"), configs + 2);
  }

  // A status replaces the choice only with a server the service names: an
  // idle service's empty "Server" leaves the box and the map on the choice,
  // however many statuses come.
  void statusServerAndTheChoice_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no Server") << R"({"State":"SessionDisconnected"})" << "Frankfurt";
    QTest::newRow("empty Server") << R"({"State":"SessionDisconnected","Server":""})" << "Frankfurt";
    QTest::newRow("listed server") << R"({"State":"SessionDisconnected","Server":"lon.edge.example.net"})"
                                   << "London";
    QTest::newRow("server nobody lists") << R"({"State":"SessionDisconnected","Server":"gone.example.net"})"
                                         << "Smart Location";
  }
  void statusServerAndTheChoice() {
    QFETCH(QString, data);
    QFETCH(QString, shown);
    FillLists(false);
    ui::TPrefs::getInstance().setString("selected_server_ip", kFra);
    World w;
    w.ready();
    QCOMPARE(w.panel()->name()->text(), QString("Frankfurt"));
    int mapChanges = 0;
    const int id = w.s().mapServer.listen([&mapChanges](const TalServer&) { ++mapChanges; });
    for (int i = 0; i < 3; ++i) {
      w.status(data.toUtf8().constData());
      QCOMPARE(w.s().selectedServer.value().name.value_or(""), shown);
      QCOMPARE(w.s().mapServer.value().name.value_or(""), shown);
      QCOMPARE(w.panel()->name()->text(), shown);
    }
    w.s().mapServer.unlisten(id);
    // The map changes at most once: never back and forth.
    QVERIFY2(mapChanges <= 1, qPrintable(QString::number(mapChanges)));
    QCOMPARE(ui::TPrefs::getInstance().getString("selected_server_ip").value().value_or(""), kFra);
  }

  // The box: 360 x 60 at a width of 420, the badge with a private-access
  // server; the caption names the connected server, which may differ.
  void panelLook() {
    FillLists(false);
    ui::TPrefs::getInstance().setString("selected_server_ip", kPrv);
    World w;
    ui::ServerPanel* p = w.panel();
    QCOMPARE(p->box()->size(), QSize(360, 60));
    QCOMPARE(p->box()->pos(), QPoint(30, 10));
    QCOMPARE(p->size(), QSize(420, 110));
    QVERIFY(p->flag()->badgeShown());
    QCOMPARE(p->flag()->size(), QSize(40, 40));
    QCOMPARE(p->arrow()->size(), QSize(30, 30));
    QVERIFY(!p->caption()->isVisible());
    // Connected: the caption under the box names the server reached.
    w.ready();
    w.status(R"({"State":"SessionConnected","SmfIp":"10.45.3.4"})");
    QVERIFY(w.s().connectedServer);
    QCOMPARE(w.s().connectedServer->name.value_or(""), QString("London"));
    QVERIFY(p->caption()->isVisible());
    QCOMPARE(p->caption()->text(), QString("London"));
    QCOMPARE(p->name()->text(), QString("Corvanta Private"));
    QCOMPARE(p->caption()->geometry().top(), 80);
  }

  // The connected server is the one whose block holds the SMF address, not
  // the first whose subnet text begins like it.
  void connectedServerByBlock() {
    ts::masterServerList = {Server("Wide", "a.example.net", "de", false, "10.45.0.0/16"),
                            Server("Narrow", "b.example.net", "gb", false, "10.4.0.0/16")};
    World w;
    w.ready();
    ui::testing::LogLines log;
    w.status(R"({"State":"SessionConnected","SmfIp":"10.4.1.2"})");
    QVERIFY(w.s().connectedServer);
    QCOMPARE(w.s().connectedServer->name.value_or(""), QString("Narrow"));
    QCOMPARE(w.s().mapServer.value().name.value_or(""), QString("Narrow"));
    QVERIFY(log.has("getItemBySMFIP prefix 10.4"));
    QVERIFY(log.has("Final Server - :Narrow"));
    // An address no block holds finds nobody: the status's own clearing
    // stands, the map keeps the server.
    w.status(R"({"State":"SessionConnected","SmfIp":"172.16.0.1"})");
    QVERIFY(!w.s().connectedServer);
    QCOMPARE(w.s().mapServer.value().name.value_or(""), QString("Narrow"));
  }
};

QTEST_MAIN(HomeServerTest)
#include "home_server_test.moc"
