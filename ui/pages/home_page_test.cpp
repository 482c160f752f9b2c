// The home screen against the fake service on test ports, on the manual clock.
#include "ui/pages/testing/service_world.h"  // the fake service before Qt's keyword macros

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>
#include <random>

#include "quill/engine.h"
#include "quill/method_channel.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "quill/widgets/ui_timer.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testpeers.h"
#include "tools/uipeers/fake_peers.h"
#include "ui/config/config_service.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/home_logo.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/pages/loading_view_widget.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

using namespace std::chrono_literals;
using ui::ConnectionBtnState;
using State = ConnectionBtnState;
using ui::HomePageNewUIV2;
using ui::testing::noticeText;

Q_DECLARE_METATYPE(ConnectionBtnState)

namespace {

const std::string& kToken = ui::testing::ServiceWorld::kToken;

base::Json J(const char* text) { return base::Json::parse(text); }

}  // namespace

// One home screen in a 420 x 640 view, the fake service and the fake tray behind the real links.
class HomeWorld : public ui::testing::ServiceWorld {
 public:
  // `configAnswered`: the fake answers Config; `statusesAnswered`: it answers GetStatus
  // (off: only the statuses a test sends reach the screen).
  // `sessionUp`: the service holds a session when the screen opens (a reopened window).
  explicit HomeWorld(bool configAnswered = true, bool statusesAnswered = true, bool sessionUp = false)
      : ServiceWorld({.blankRoot = false, .withTray = true, .catchCloses = true}) {
    if (!configAnswered) fake->script("Config", uipeers::Reply{.eventID = std::nullopt});
    if (!statusesAnswered) fake->script("GetStatus", uipeers::Reply{.eventID = std::nullopt});
    fake->setConnected(sessionUp);
    open();
    view.show();
    clock.drain();
  }
  ~HomeWorld() { closeScreens(); }

  void open() {
    page = new HomePageNewUIV2({}, nullptr, [this] { ++signedOut; });
    nav->setRoot(page);
  }

  ui::HomePageNewUIV2State& s() { return page->state(); }
  QString stateLine() { return page->elements().stateLine->text(); }
  QString buttonLabel() { return page->elements().button->getState(); }
  QString snackBar() { return ui::testing::noticeText(kit::currentSnackBar(page)); }
  // Waits until the fake's Config was answered and the screen took it.
  void ready() {
    QVERIFY(sawAction("Config"));
    QTRY_VERIFY(s().isUeAppReady);
    settle();
  }
  // A click where a person clicks: at the button's place in the window, so
  // whatever lies over the button there takes it.
  void clickOverButton() {
    QWidget* b = page->elements().button;
    QTest::mouseClick(view.windowHandle(), Qt::LeftButton, {}, b->mapTo(&view, b->rect().center()));
    clock.drain();
    clock.advance(120ms);
    settle();
  }
  void pressButton() {
    tap(page->elements().button);
    clock.advance(120ms);
  }

  // The passcodes the tray received, in order.
  QStringList passcodes() {
    QStringList out;
    for (const base::Json& r : tray->requests())
      if (r.value("operation", "") == "updatePasscode") out << QString::fromStdString(r.value("passcode", ""));
    return out;
  }

  HomePageNewUIV2* page = nullptr;
  int signedOut = 0;
};

class HomePageTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(ui::testing::startScreenTest(dir_));
    ui::testing::holdHomeLookups();
    ui::setAssetsDir(UI_ASSETS_DIR);
    if (qEnvironmentVariableIsSet("HOME_TEST_TRACE")) ui::TalLog::level = 6;
  }
  void init() {
    // A signed-in user (the service refuses a Config without a user name).
    ui::TPrefs::getInstance().setString("username", "ada@acme.corvanta.com");
    ui::TPrefs::getInstance().setString("supi", "imsi-001010000000001");
    for (const char* k :
         {"always_connected", "test_options", "selected_server_ip", "enable_ike", "uninstall_passcode", "logourl"})
      ui::TPrefs::getInstance().remove(k);
  }

  // Start-up: the steps' lines in their order; the service hears Config first,
  // and an event it sends right after reaches this screen.
  void startupOrder() {
    ui::testing::LogLines log;  // level 6
    HomeWorld w(/*configAnswered=*/false, /*statusesAnswered=*/false);
    QVERIFY(w.sawAction("Config"));
    QCOMPARE(QString::fromStdString(w.fake->actions().front()), QString("Config"));
    const QStringList order{"initState",          "HomePage.initSharedPrefs",  "setMethodCallHandler",
                            "setUeappSessionEventHandler", "updateUEConfig", "HomePage.calculateLatency",
                            "startUeappSyncTimer", "STARTING IDLE TIMER",       "STARTING AUTO CONNECT TIMER"};
    int last = -1;
    for (const QString& line : order) {
      int at = log.indexOf(line);
      QVERIFY2(at > last, qPrintable(line + " out of order:\n" + log.all()));
      last = at;
    }
    w.fake->sendToEvents(uipeers::FakeService::eventText("DataSessionReleased", 200, base::Json::object()));
    QTRY_VERIFY(log.has("home_page.onDataSessionReleased"));
    // No choice saved and no master list: both entries are the built-in smart location.
    QCOMPARE(w.s().selectedServer.value().name.value_or(""), QString("Smart Location"));
    QCOMPARE(w.s().mapServer.value().name.value_or(""), QString("Smart Location"));
  }

  // The logo: the workspace's picture from its link, a progress ring while it
  // loads, the product logo without a link or when the picture cannot be had.
  void logo_data() {
    QTest::addColumn<QString>("path");  // "": no link
    QTest::addColumn<int>("phase");
    using P = ui::LogoLoader::Phase;
    QTest::newRow("no link") << "" << int(P::asset);
    QTest::newRow("picture") << "/logo.png" << int(P::loaded);
    QTest::newRow("not found") << "/missing.png" << int(P::failed);
    QTest::newRow("not a picture") << "/text" << int(P::failed);
    QTest::newRow("never answered") << "/hang" << int(P::failed);
  }
  void logo() {
    QFETCH(QString, path);
    QFETCH(int, phase);
    using P = ui::LogoLoader::Phase;
    QTemporaryDir pkiDir;
    auto pki = fakecloud::TestPki::Make(pkiDir.path().toStdString());
    fakecloud::FakeCloud cloud(pki);
    const QColor green(0x2E, 0x7D, 0x32);
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(green);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    picture.save(&buf, "PNG");
    cloud.Handle("GET", "/logo.png", [png](const fakecloud::Request&) {
      return fakecloud::Reply{200, png.toStdString(), "image/png"};
    });
    cloud.Handle("GET", "/text", [](const fakecloud::Request&) { return fakecloud::Reply{200, "no picture"}; });
    cloud.Handle("GET", "/hang", [](const fakecloud::Request&) {
      fakecloud::Reply r{200, ""};
      r.holdUntilStop = true;
      return r;
    });
    cloud.Start();
    ui::settings().extraCaFile = QString::fromStdString(pki.ca_file);
    if (!path.isEmpty()) ui::TPrefs::getInstance().setString("logourl", QString::fromStdString(cloud.Url(path.toStdString())));
    HomeWorld w(true, false);
    auto* loader = w.page->elements().logoLoader;
    auto* label = w.page->elements().logo;
    auto centre = [&] {
      QImage img = label->grab().toImage();
      return img.pixelColor(img.width() / 2, img.height() / 2);
    };
    if (path == "/hang") {
      QTRY_VERIFY(cloud.Requests("/hang").size() == 1);
      QCOMPARE(loader->phase(), P::loading);
      QVERIFY(loader->progress()->isVisible());
      QCOMPARE(loader->progress()->share(), std::nullopt);  // no total announced yet: the endless ring
      QVERIFY(label->pixmap().isNull());
      cloud.Stop();
    }
    QTRY_COMPARE(int(loader->phase()), phase);
    QVERIFY(!loader->progress()->isVisible());
    QVERIFY(!label->pixmap().isNull());
    QCOMPARE(centre() == green, phase == int(P::loaded));
    // The picture's size was announced: the ring followed the bytes to the whole.
    if (path == "/logo.png") QCOMPARE(loader->progress()->share(), std::optional<double>(1.0));
    // Rebuilds fetch nothing again.
    w.page->rebuild();
    w.page->rebuild();
    w.settle();
    if (!path.isEmpty() && path != "/hang") QCOMPARE(cloud.Requests(path.toStdString()).size(), size_t(1));
    QCOMPARE(int(loader->phase()), phase);
    ui::TPrefs::getInstance().remove("logourl");
    ui::settings().extraCaFile.clear();
  }

  // The twelve answers to Config, Connect and Disconnect, each from the fake service.
  void callbacks_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("reply");  // an event id; "none": no event (the time-out); "busy"
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("serviceConnected");  // the fake holds a session already
    QTest::addColumn<QString>("ueState");
    QTest::addColumn<State>("button");
    QTest::addColumn<bool>("serverKept");
    QTest::addColumn<bool>("statusAtOnce");
    QTest::addColumn<QString>("snack");
    const QString timeout = "Request Timeout. Please check your internet connection and try again.";
    const QString failed = "Connection Failed. Please check your internet connection and try again.";
    QTest::newRow("Config success") << "Config" << "ConfigUpdated" << 200 << false << "" << State::Disconnected << true
                                    << true << "";
    QTest::newRow("Config failed") << "Config" << "ConfigUpdateFailed" << 500 << false << "" << State::Disconnected
                                   << true << false << "";
    QTest::newRow("Config time-out") << "Config" << "none" << 0 << false << "" << State::Disconnected << true << false
                                     << "";
    QTest::newRow("Config while the service is connected")
        << "Config" << "" << 0 << true << "" << State::Disconnected << true << false << "";
    QTest::newRow("Config busy") << "Config" << "busy" << 0 << false << "" << State::Disconnected << true << false
                                 << "";
    QTest::newRow("Connect success") << "Connect" << "SessionConnected" << 200 << false << "SessionConnected"
                                     << State::Connected << false << false << "";
    QTest::newRow("Connect failed 401") << "Connect" << "SessionConnectFailed" << 401 << false << "SessionDisconnected"
                                        << State::Disconnecting << false << false << "Please try again.";
    QTest::newRow("Connect failed 412") << "Connect" << "SessionConnectFailed" << 412 << false << "SessionDisconnected"
                                        << State::Disconnecting << false << false
                                        << "Service Failure. Please restart the app and try again.";
    QTest::newRow("Connect time-out") << "Connect" << "none" << 0 << false << "SessionDisconnected"
                                      << State::Disconnecting << false << false << timeout;
    QTest::newRow("Connect while the service holds a session")
        << "Connect" << "" << 0 << true << "SessionDisconnected" << State::Disconnecting << false << false << timeout;
    QTest::newRow("Connect busy") << "Connect" << "busy" << 0 << false << "SessionDisconnected"
                                  << State::Disconnecting << false << false << failed;
    QTest::newRow("Disconnect success") << "Disconnect" << "SessionDisconnected" << 200 << false
                                        << "SessionDisconnecting" << State::Disconnecting << false << false << "";
    QTest::newRow("Disconnect failed") << "Disconnect" << "SessionDisconnectFailed" << 500 << false
                                       << "SessionDisconnected" << State::Disconnected << false << false << "";
    QTest::newRow("Disconnect time-out") << "Disconnect" << "none" << 0 << false << "SessionDisconnected"
                                         << State::Disconnected << false << false << "";
    QTest::newRow("Disconnect busy") << "Disconnect" << "busy" << 0 << false << "SessionDisconnected"
                                     << State::Disconnected << false << false << "";
  }
  void callbacks() {
    QFETCH(QString, request);
    QFETCH(QString, reply);
    QFETCH(int, code);
    QFETCH(bool, serviceConnected);
    QFETCH(QString, ueState);
    QFETCH(State, button);
    QFETCH(bool, serverKept);
    QFETCH(bool, statusAtOnce);
    QFETCH(QString, snack);
    const bool config = request == "Config";
    HomeWorld w(/*configAnswered=*/!config, /*statusesAnswered=*/false);
    if (config) {
      QVERIFY(w.sawAction("Config"));
    } else {
      w.ready();
    }
    if (request == "Disconnect") {
      w.pressButton();
      QTRY_COMPARE(w.s().connectionBtnState.value(), State::Connected);
      w.clock.advance(3s);  // past the colour change
    }
    // Off the 5-s beat of the status timer, so a time-out and a beat never meet.
    w.clock.advance(2500ms);
    w.settle();
    if (serviceConnected) {
      w.fake->clearScript(request.toStdString());  // the service's own way
      w.fake->setConnected(true);
    } else {
      uipeers::Reply r;
      if (reply == "none") {
        r.eventID = std::nullopt;
      } else if (reply == "busy") {
        r.busy = uipeers::Reply::Busy::kCombined;
      } else {
        r.eventID = reply.toStdString();
        r.code = code;
        if (request == "Connect" && code == 200) r.data = J(R"({"SMFUEIPAddr":"10.45.3.77"})");
      }
      w.fake->script(request.toStdString(), r);
    }
    ui::TalServer marker;
    marker.name = "Marker";
    marker.addr = "192.0.2.1";
    w.s().connectedServer = marker;
    w.fake->clearReceived();
    if (config)
      w.s().updateUEConfig();
    else
      w.pressButton();
    QVERIFY(w.sawAction(request.toStdString()));
    w.settle();
    const bool timesOut = reply == "none" || serviceConnected;
    if (timesOut) {
      const auto limit = config ? 10s : 60s;
      w.clock.advance(limit - 1ms);
      w.settle();
      QVERIFY(config ? !w.s().isUeAppReady : w.s().ueState.value_or("") != ueState);
      w.fake->clearReceived();
      w.clock.advance(1ms);
    }
    if (config)
      QTRY_VERIFY(w.s().isUeAppReady);
    else
      QTRY_COMPARE(w.s().ueState.value_or(""), ueState);
    w.settle();
    QCOMPARE(w.s().ueState.value_or(""), ueState);
    QCOMPARE(w.s().connectionBtnState.value(), button);
    QCOMPARE(w.s().connectedServer.has_value(), serverKept);
    QVERIFY(w.s().isUeAppReady);
    QCOMPARE(w.count("GetStatus") > 0, statusAtOnce);
    QCOMPARE(w.snackBar(), snack);
  }

  // Connect failed with 400 is not retried in this build.
  void connectFailed400IsNotRetried() {
    HomeWorld w(true, false);
    w.ready();
    w.fake->script("Connect", uipeers::Reply{.eventID = "SessionConnectFailed", .code = 400});
    w.pressButton();
    QVERIFY(w.sawAction("Connect"));
    QTRY_COMPARE(w.s().ueState, std::optional<QString>("SessionDisconnected"));
    w.clock.advance(12s);
    w.settle();
    QCOMPARE(w.count("Connect"), 1);
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnected);
  }

  // submit starts or stops only from a resting state.
  void submitByState_data() {
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("sent");  // the request that goes out, "" none
    for (State st : ui::kAllConnectionBtnStates) {
      const char* sent = st == State::Disconnected ? "Connect" : st == State::Connected ? "Disconnect" : "";
      QTest::newRow(qPrintable(ui::connectionBtnStateText(st))) << st << QString(sent);
    }
  }
  void submitByState() {
    QFETCH(State, state);
    QFETCH(QString, sent);
    HomeWorld w(true, false);
    w.ready();
    w.s().reconnect = true;
    w.s().connectionBtnState.set(state);
    w.settle();
    w.fake->clearReceived();
    w.s().submit();
    QVERIFY(!w.s().reconnect);
    if (!sent.isEmpty()) QVERIFY(w.sawAction(sent.toStdString()));
    w.settle();
    for (const char* action : {"Connect", "Disconnect"}) QCOMPARE(w.count(action), sent == action ? 1 : 0);
  }

  // The fixed texts of the state line and the duration.
  void stateTextsAndDurations() {
    const std::pair<State, const char*> lines[] = {
        {State::Connected, "Connected"},          {State::Connecting, "Connecting"},
        {State::Connect, "Connecting"},           {State::SoftConnect, "Connecting"},
        {State::Disconnected, "Not Connected"},   {State::Disconnecting, "Disconnecting"},
        {State::Disconnect, "Disconnecting"},     {State::SoftDisconnect, "Disconnecting"},
    };
    for (auto [st, text] : lines) QCOMPARE(ui::getConnectionStateText(st), QString(text));
    const std::pair<long long, const char*> durations[] = {
        {0, "00:00"}, {65, "00:01"}, {3599, "00:59"}, {3900, "01:05"}, {86400, "24:00"}, {89999, "24:59"},
        {90000, "01:01:00"}, {180000, "02:02:00"},
    };
    for (auto [secs, text] : durations) QCOMPARE(ui::connectionDurationText(secs), QString(text));
  }

  // A fresh screen: duration, state line and the start-up overlay; the
  // button takes no press until the service has answered Config.
  void freshScreenWaitsForConfig() {
    HomeWorld w(/*configAnswered=*/false);
    QVERIFY(w.sawAction("Config"));
    QCOMPARE(w.page->elements().infoLabel->text(), QString("DURATION"));
    QCOMPARE(w.s().durationText, QString("00:00"));
    QCOMPARE(w.stateLine(), QString("Not Connected"));
    QVERIFY(w.page->elements().startupOverlay->isVisible());
    QVERIFY(!w.s().isUeAppReady);
    w.pressButton();
    w.clock.advance(1s);
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    QCOMPARE(w.count("Connect"), 0);
    // Another caller's connect sends nothing and says why.
    w.s().connect();
    w.settle();
    QCOMPARE(w.count("Connect"), 0);
    QCOMPARE(w.snackBar(), QString("Preparing Server! Please try after some time..."));
    // The Config time-out makes the button usable, with no status asked for at
    // once (a new Config off the 5-s beat of the status timer).
    w.clock.advance(12s);
    w.settle();
    w.s().updateUEConfig();
    QVERIFY(w.sawAction("Config", 2));
    w.fake->clearReceived();
    w.clock.advance(10s);
    w.settle();
    QVERIFY(w.s().isUeAppReady);
    QVERIFY(w.page->elements().button->acceptsInput());
    QCOMPARE(w.count("GetStatus"), 0);
    w.clock.advance(3s);  // the status timer's next beat
    QVERIFY(w.sawAction("GetStatus"));
  }

  // Every answer to Config makes the screen ready; only a success asks for the status at once.
  void configOutcomes_data() {
    QTest::addColumn<QString>("eventID");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("statusAtOnce");
    QTest::newRow("success") << "ConfigUpdated" << false << true;
    QTest::newRow("failed") << "ConfigUpdateFailed" << false << false;
    QTest::newRow("busy") << "" << true << false;
  }
  void configOutcomes() {
    QFETCH(QString, eventID);
    QFETCH(bool, busy);
    QFETCH(bool, statusAtOnce);
    HomeWorld w(false);
    QVERIFY(w.sawAction("Config"));
    uipeers::Reply r;
    if (busy)
      r.busy = uipeers::Reply::Busy::kCombined;
    else
      r.eventID = eventID.toStdString();
    w.fake->script("Config", r);
    w.fake->clearReceived();
    w.s().updateUEConfig();
    QVERIFY(!w.s().isUeAppReady);
    QVERIFY(w.sawAction("Config"));
    QTRY_VERIFY(w.s().isUeAppReady);
    w.settle();
    QCOMPARE(w.count("GetStatus") > 0, statusAtOnce);
  }

  // START -> Starting -> STOP with Connected and the duration -> STOP -> Not Connected.
  void connectAndDisconnect() {
    HomeWorld w(true, false);
    w.ready();
    w.fake->script("Connect", uipeers::Reply{.eventID = "SessionConnected",
                                             .data = J(R"({"SMFUEIPAddr":"10.45.3.77"})"),
                                             .delay = 1s});
    ui::testing::LogLines log;
    w.pressButton();
    QCOMPARE(w.s().connectionBtnState.value(), State::Connecting);
    QCOMPARE(w.buttonLabel(), QString("Starting"));
    QCOMPARE(w.stateLine(), QString("Connecting"));
    QVERIFY(w.sawAction("Connect"));
    w.clock.advance(1s);
    QTRY_COMPARE(w.s().connectionBtnState.value(), State::Connected);
    QCOMPARE(w.s().ueState, std::optional<QString>("SessionConnected"));
    QCOMPARE(w.buttonLabel(), QString("STOP"));
    QCOMPARE(w.stateLine(), QString("Connected"));
    QVERIFY(log.has("_submit"));
    QCOMPARE(w.s().idleCounter, 720);
    // The service's statuses run the duration.
    w.status(J(R"({"State":"SessionConnected","Duration":3900,"UnInstallCode":0})"));
    QCOMPARE(w.s().durationText, QString("01:05"));
    auto* duration = w.page->findChild<QLabel*>("StreamText");
    QVERIFY(duration);
    QCOMPARE(duration->text(), QString("01:05"));
    // STOP: Disconnect goes out, the answer leaves the button stopping until the status.
    w.pressButton();
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnecting);
    QCOMPARE(w.buttonLabel(), QString("Stopping"));
    QVERIFY(w.sawAction("Disconnect"));
    QTRY_COMPARE(w.s().ueState, std::optional<QString>("SessionDisconnecting"));
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnecting);
    w.status(J(R"({"State":"SessionDisconnected","Duration":0})"));
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    QCOMPARE(w.buttonLabel(), QString("START"));
    QCOMPARE(w.stateLine(), QString("Not Connected"));
    QCOMPARE(w.s().durationText, QString("00:00"));
  }

  // A window opened while the service holds a session, with no event of its
  // own: the service leaves the Config unanswered, and its statuses, held back
  // while the Config is pending, follow its 10-s time-out. The first status
  // shows STOP and "Connected" with the button ready; the start-up overlay
  // still covers the button until the start-up check's next tick reads the
  // service ready from that status. A click at the button's place is the
  // overlay's until then; after it, it stops the session: Disconnect, then
  // START at the next status.
  void reopenedWhileConnected() {
    HomeWorld w(true, true, /*sessionUp=*/true);
    QVERIFY(w.sawAction("Config"));
    auto* overlay = w.page->elements().startupOverlay;
    w.clock.advance(9s);
    w.settle();
    QCOMPARE(w.count("GetStatus"), 0);
    QVERIFY(!w.s().isUeAppReady);
    QCOMPARE(w.buttonLabel(), QString("START"));
    w.clock.advance(1s);  // the Config's time-out, then the status timer's beat
    QVERIFY(w.sawAction("GetStatus"));
    w.settle();
    QVERIFY(w.s().isUeAppReady);
    QCOMPARE(w.s().connectionBtnState.value(), State::Connected);
    QCOMPARE(w.buttonLabel(), QString("STOP"));
    QCOMPARE(w.stateLine(), QString("Connected"));
    QVERIFY(w.page->elements().button->acceptsInput());
    QVERIFY(overlay->isVisible());
    QCOMPARE(overlay->message(), QString("Please wait configuring services"));
    w.clickOverButton();
    QCOMPARE(w.count("Disconnect"), 0);
    QCOMPARE(w.s().connectionBtnState.value(), State::Connected);
    w.clock.advance(5s);  // the start-up check's tick finds the service ready
    w.settle();
    QVERIFY(w.s().servicesReady);
    QVERIFY(!overlay->isVisible());
    QCOMPARE(w.count("Connect"), 0);  // connected already: the check connects nothing
    w.clickOverButton();
    QVERIFY(w.sawAction("Disconnect"));
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnecting);
    QCOMPARE(w.buttonLabel(), QString("Stopping"));
    w.clock.advance(5s);
    QVERIFY(w.sawAction("GetStatus", 3));
    w.settle();
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    QCOMPARE(w.buttonLabel(), QString("START"));
    QCOMPARE(w.stateLine(), QString("Not Connected"));
  }

  // The outcomes of Connect other than success.
  void connectOutcomes_data() {
    QTest::addColumn<int>("code");  // -1: time-out, -2: busy
    QTest::addColumn<QString>("snack");
    QTest::newRow("401") << 401 << "Please try again.";
    QTest::newRow("412") << 412 << "Service Failure. Please restart the app and try again.";
    QTest::newRow("416 keeps the service's text") << 416 << "User Registration Failed";
    QTest::newRow("time-out") << -1 << "Request Timeout. Please check your internet connection and try again.";
    QTest::newRow("busy") << -2 << "Connection Failed. Please check your internet connection and try again.";
  }
  void connectOutcomes() {
    QFETCH(int, code);
    QFETCH(QString, snack);
    HomeWorld w;
    w.ready();
    uipeers::Reply r;
    if (code == -1) {
      r.eventID = std::nullopt;
    } else if (code == -2) {
      r.busy = uipeers::Reply::Busy::kCombined;
    } else {
      r.eventID = "SessionConnectFailed";
      r.code = code;
      r.userMsg = "User Registration Failed";
    }
    w.fake->script("Connect", r);
    w.pressButton();
    QVERIFY(w.sawAction("Connect"));
    w.settle();
    if (code == -1) w.clock.advance(60s);
    QTRY_COMPARE(w.s().ueState, std::optional<QString>("SessionDisconnected"));
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnecting);  // the stop animation
    QCOMPARE(w.snackBar(), snack);
    QVERIFY(!w.s().connectedServer);
    w.clock.advance(2s);
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    QCOMPARE(w.buttonLabel(), QString("START"));
    QVERIFY(!w.s().logoutInProgress);
  }

  // 414: the message at once, the short sign-out 5 s later, then the message again.
  void connectFailedLogout() {
    HomeWorld w;
    w.ready();
    w.fake->script("Connect", uipeers::Reply{.eventID = "SessionConnectFailed", .code = 414});
    w.pressButton();
    QVERIFY(w.sawAction("Connect"));
    QTRY_COMPARE(w.snackBar(), QString("Please check your credentials and try to login again"));
    w.clock.advance(4999ms);
    QVERIFY(!w.s().logoutInProgress);
    w.clock.advance(1ms);
    QVERIFY(w.s().logoutInProgress);  // the short sign-out runs
    QCOMPARE(w.snackBar(), QString("Please check your credentials and try to login again"));
  }

  // The outcomes of Disconnect other than success.
  void disconnectOutcomes_data() {
    QTest::addColumn<int>("kind");  // 0 failed, 1 time-out, 2 busy
    QTest::newRow("failed") << 0;
    QTest::newRow("time-out") << 1;
    QTest::newRow("busy") << 2;
  }
  void disconnectOutcomes() {
    QFETCH(int, kind);
    HomeWorld w;
    w.ready();
    w.pressButton();
    QTRY_COMPARE(w.s().connectionBtnState.value(), State::Connected);
    uipeers::Reply r;
    if (kind == 0) r.eventID = "SessionDisconnectFailed";
    if (kind == 1) r.eventID = std::nullopt;
    if (kind == 2) r.busy = uipeers::Reply::Busy::kCombined;
    w.fake->script("Disconnect", r);
    w.pressButton();
    QVERIFY(w.sawAction("Disconnect"));
    w.settle();
    if (kind == 1) {
      w.clock.advance(59s);
      QCOMPARE(w.s().connectionBtnState.value(), State::Disconnecting);
      w.clock.advance(1s);
    }
    QTRY_COMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    QCOMPARE(w.s().ueState, std::optional<QString>("SessionDisconnected"));
    QCOMPARE(w.buttonLabel(), QString("START"));
  }

  // Always-on: STOP opens the dialog and nothing reaches the service; "Okay" shows STOP again.
  void alwaysOnDialog() {
    HomeWorld w;
    w.ready();
    w.pressButton();
    QTRY_COMPARE(w.s().connectionBtnState.value(), State::Connected);
    w.status(J(R"({"State":"SessionConnected","always_connected":true})"));
    QCOMPARE(ui::TPrefs::getInstance().getBool("always_connected").value(), std::optional<bool>(true));
    w.pressButton();
    w.settle();
    auto* dialog = w.view.findChild<QWidget*>("AlwaysConnectedDialog");
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->findChild<QLabel*>("AlwaysConnectedDialogTitle")->text(), QString("Always On mode is enabled"));
    QVERIFY(dialog->findChild<QLabel*>("AlwaysConnectedDialogText")->text().startsWith(
        "In Always On mode, User is not allowed to disconnect the service."));
    QCOMPARE(w.count("Disconnect"), 0);
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnecting);  // the button's own step
    QTest::keyClick(dialog, Qt::Key_Escape);                           // not dismissible
    w.clock.drain();
    QVERIFY(w.nav->dialogCount() == 1);
    QTest::mouseClick(dialog->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));  // nor by a tap outside
    w.clock.drain();
    QVERIFY(w.nav->dialogCount() == 1);
    w.tap(dialog->findChild<QPushButton*>("AlwaysConnectedDialogOkay"));
    QCOMPARE(w.nav->dialogCount(), 0);
    QCOMPARE(w.s().connectionBtnState.value(), State::Connected);
    QCOMPARE(w.buttonLabel(), QString("STOP"));
    QCOMPARE(w.count("Disconnect"), 0);
  }

  // Connect success with or without the session's inner address.
  void connectSuccessLookup_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("lookup");
    QTest::addColumn<bool>("unable");
    QTest::newRow("address") << R"({"SMFUEIPAddr":"10.45.3.77"})" << true << false;
    QTest::newRow("empty") << R"({"SMFUEIPAddr":""})" << false << true;
    QTest::newRow("missing") << "{}" << false << false;
  }
  void connectSuccessLookup() {
    QFETCH(QString, data);
    QFETCH(bool, lookup);
    QFETCH(bool, unable);
    HomeWorld w;
    w.ready();
    w.fake->script("Connect", uipeers::Reply{.eventID = "SessionConnected", .data = J(data.toUtf8().constData())});
    ui::testing::LogLines log;
    w.pressButton();
    QTRY_COMPARE(w.s().connectionBtnState.value(), State::Connected);
    QCOMPARE(log.has("updateConnectedServer smfip:10.45.3.77"), lookup);
    QCOMPARE(log.has("Unable to set connected Server:"), unable);
    QCOMPARE(w.s().infoBoxOption, ui::InfoWidgetOption::timer);
  }

  // Statuses as the service sends them.
  void statuses_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<State>("button");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("ueState");
    QTest::addColumn<QString>("duration");
    QTest::addColumn<bool>("always");
    QTest::addColumn<bool>("ike");
    QTest::addColumn<bool>("exception");
    QTest::addColumn<bool>("ready");     // isUeAppReady afterwards (false before the status)
    QTest::addColumn<QString>("server");  // the name in selectedServer and mapServer
    QTest::newRow("connected") << R"({"State":"SessionConnected","Duration":3900,"SmfIp":"10.45.0.1","always_connected":true,"IkeService":true})"
                               << State::Connected << "Connected" << "SessionConnected" << "01:05" << true << true << false
                               << true << "";
    QTest::newRow("connected, no SMF") << R"({"State":"SessionConnected","Duration":90000,"SmfIp":""})" << State::Connected
                                       << "Connected" << "SessionConnected" << "01:01:00" << false << false << false
                                       << true << "";
    QTest::newRow("disconnected") << R"({"State":"SessionDisconnected","Duration":0})" << State::Disconnected
                                  << "Not Connected" << "SessionDisconnected" << "00:00" << false << false << false
                                  << true << "";
    QTest::newRow("connecting") << R"({"State":"SessionConnecting"})" << State::Connecting << "Connecting"
                                << "SessionConnecting" << "00:00" << false << false << false << false << "";
    QTest::newRow("disconnecting") << R"({"State":"SessionDisconnecting"})" << State::Disconnecting << "Disconnecting"
                                   << "SessionDisconnecting" << "00:00" << false << false << false << false << "";
    QTest::newRow("disconnect accept") << R"({"State":"DisconnectAccept"})" << State::Disconnecting << "Disconnecting"
                                       << "DisconnectAccept" << "00:00" << false << false << false << false << "";
    QTest::newRow("no state") << R"({"Duration":5,"Server":"203.0.113.5"})" << State::Disconnected << "Not Connected"
                              << "" << "00:00" << false << false << false << false << "";
    QTest::newRow("server not in the list") << R"({"State":"SessionConnected","Server":"203.0.113.5","IkeService":false})"
                                            << State::Connected << "Connected" << "SessionConnected" << "00:00" << false
                                            << false << false << true << "Smart Location";
    QTest::newRow("server not text") << R"({"State":"SessionDisconnected","Server":7})" << State::Disconnected
                                     << "Not Connected" << "SessionDisconnected" << "00:00" << false << false << false
                                     << true << "";
    QTest::newRow("duration as text") << R"({"State":"SessionConnected","Duration":"5","always_connected":true})"
                                      << State::Connected << "Connected" << "" << "00:00" << true << false << true
                                      << false << "";
    // A whole number written as a real one, and one beyond 64 bits, are not whole numbers to the reader.
    QTest::newRow("duration a real number") << R"({"State":"SessionConnected","Duration":65.0,"always_connected":true})"
                                            << State::Connected << "Connected" << "" << "00:00" << true << false
                                            << true << false << "";
    QTest::newRow("passcode beyond 64 bits") << R"({"State":"SessionDisconnected","UnInstallCode":18446744073709551615})"
                                             << State::Disconnected << "Not Connected" << "" << "00:00" << false
                                             << false << true << false << "";
    QTest::newRow("state not text") << R"({"State":1,"IkeService":true})" << State::Disconnected << "Not Connected" << ""
                                    << "00:00" << false << true << true << false << "";
  }
  void statuses() {
    QFETCH(QString, data);
    QFETCH(State, button);
    QFETCH(QString, line);
    QFETCH(QString, ueState);
    QFETCH(QString, duration);
    QFETCH(bool, always);
    QFETCH(bool, ike);
    QFETCH(bool, exception);
    QFETCH(bool, ready);
    QFETCH(QString, server);
    HomeWorld w(true, false);
    w.ready();
    w.s().isUeAppReady = false;
    w.s().selectedServer.set({});  // what the status stores shows against empty entries
    w.s().mapServer.set({});
    ui::TPrefs::getInstance().setBool("always_connected", true);  // a missing key stores false
    ui::testing::LogLines log;
    w.status(J(data.toUtf8().constData()));
    QCOMPARE(w.s().ueStatusReceived, !exception);  // a failure ends the handling before it
    QCOMPARE(w.s().connectionBtnState.value(), button);
    QCOMPARE(w.stateLine(), line);
    QCOMPARE(w.s().ueState.value_or(""), ueState);
    QCOMPARE(w.s().durationText, duration);
    QCOMPARE(w.s().isUeAppReady, ready);
    QCOMPARE(w.s().selectedServer.value().name.value_or(""), server);
    QCOMPARE(w.s().mapServer.value().name.value_or(""), server);
    QCOMPARE(ui::TPrefs::getInstance().getBool("always_connected").value(), std::optional<bool>(always));
    QCOMPARE(ui::TPrefs::getInstance().getBool("enable_ike").value(), ike ? std::optional<bool>(true)
                                                                          : exception ? std::nullopt
                                                                                      : std::optional<bool>(false));
    QCOMPARE(log.has("EXCEPTION AT UE APP STATUS PARSING"), exception);
    if (exception) QCOMPARE(log.indexOf("EXCEPTION AT UE APP STATUS PARSING"), log.lines().size() - 2);
    if (exception) QVERIFY2(log.lines().last().contains("' is not a subtype of type '"), qPrintable(log.lines().last()));
    QVERIFY(!w.s().connectedServer);
    QCOMPARE(w.s().lastStatusData.keys(), QJsonDocument::fromJson(data.toUtf8()).object().keys());
  }

  // A "Server" not in the list shows the smart-location entry; the passcode never reaches the log.
  void statusServerAndPasscode() {
    HomeWorld w(true, false);
    w.ready();
    ui::testing::LogLines log;
    w.status(J(R"({"State":"SessionDisconnected","Server":"203.0.113.5","UnInstallCode":4711})"));
    QCOMPARE(w.s().selectedServer.value().name, std::optional<QString>("Smart Location"));
    QCOMPARE(w.s().mapServer.value().name, std::optional<QString>("Smart Location"));
    QVERIFY(log.has("STATUS CALLED : "));
    QVERIFY(!log.all().contains("4711"));
    QVERIFY(log.has("DEV POS URL Feature is disabled"));
    w.status(J(R"({"State":"SessionDisconnected"})"));
    QVERIFY(log.has("UNINSTALL CODE not found"));
  }

  // The passcode goes to the tray as decimal text once per change ("0" when
  // missing); its value reaches no log line, even at the most detailed level.
  void passcodeRelay() {
    HomeWorld w(true, false);
    w.ready();
    ui::testing::LogLines log;  // level 6
    w.status(J(R"({"State":"SessionDisconnected","UnInstallCode":4711})"));
    QVERIFY(w.tray->waitForCount(1));
    QCOMPARE(QString::fromStdString(w.tray->received()[0]),
             QString(R"({"operation":"updatePasscode","passcode":"4711"})"));
    w.status(J(R"({"State":"SessionDisconnected","UnInstallCode":4711})"));
    w.settle();
    QCOMPARE(w.passcodes(), QStringList{"4711"});
    w.status(J(R"({"State":"SessionDisconnected"})"));
    QVERIFY(w.tray->waitForCount(2));
    QCOMPARE(w.passcodes(), (QStringList{"4711", "0"}));
    QVERIFY(log.has("UNINSTALL CODE not found"));
    QVERIFY(log.has("STATUS CALLED : "));
    QVERIFY2(!log.all().contains("4711"), qPrintable(log.matching("4711").join('\n')));
    // A passcode that is not a whole number ends the status before the relay.
    w.status(J(R"({"State":"SessionConnected","UnInstallCode":"4712"})"));
    w.settle();
    QCOMPARE(w.passcodes().size(), 2);
    QVERIFY(log.has("EXCEPTION AT UE APP STATUS PARSING"));
    QVERIFY(!log.all().contains("4712"));
  }

  // The lookup of the connected server writes "selected_server_ip" only with a
  // server that differs from the stored one, and only a status in
  // "SessionConnected" with an SMF address starts it.
  void connectedServerLookup_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("lookup");
    QTest::addColumn<QString>("stored");  // "selected_server_ip" afterwards (it was "198.51.100.1")
    QTest::newRow("other server") << R"({"State":"SessionConnected","Server":"203.0.113.5","SmfIp":"10.45.0.1"})"
                                  << true << "203.0.113.5";
    QTest::newRow("same server") << R"({"State":"SessionConnected","Server":"198.51.100.1","SmfIp":"10.45.0.1"})"
                                 << true << "198.51.100.1";
    QTest::newRow("no server") << R"({"State":"SessionConnected","SmfIp":"10.45.0.1"})" << true << "198.51.100.1";
    QTest::newRow("empty SMF") << R"({"State":"SessionConnected","Server":"203.0.113.5","SmfIp":""})" << false
                               << "198.51.100.1";
    QTest::newRow("disconnected") << R"({"State":"SessionDisconnected","Server":"203.0.113.5","SmfIp":"10.45.0.1"})"
                                  << false << "198.51.100.1";
  }
  void connectedServerLookup() {
    QFETCH(QString, data);
    QFETCH(bool, lookup);
    QFETCH(QString, stored);
    HomeWorld w(true, false);
    w.ready();
    ui::TPrefs::getInstance().setString("selected_server_ip", "198.51.100.1");
    ui::testing::LogLines log;
    w.status(J(data.toUtf8().constData()));
    QCOMPARE(log.has("updateConnectedServer smfip:10.45.0.1"), lookup);
    QCOMPARE(ui::TPrefs::getInstance().getString("selected_server_ip").value().value_or(""), stored);
    // No server list entry has that subnet yet: nothing more changes.
    QVERIFY(!w.s().connectedServer);
    QVERIFY(!log.has("SMF IP - smfip :"));
  }

  // The overlay's wait for a status ends at the first status, long before the 20-s watchdog.
  void firstStatusEndsOverlayWait() {
    HomeWorld w(true, false);
    auto* overlay = w.page->elements().startupOverlay;
    w.ready();
    w.clock.advance(1s);
    QVERIFY(!w.s().ueStatusReceived);
    w.status(J(R"({"State":"SessionDisconnected","servicesIsReady":true})"));
    QVERIFY(w.s().ueStatusReceived);
    QVERIFY(overlay->isVisible());  // the service's readiness is read at the check's next tick
    w.clock.advance(4s);
    QVERIFY(w.s().servicesReady);
    QVERIFY(!overlay->isVisible());
    ui::testing::LogLines log;
    w.clock.advance(15s);
    QVERIFY(log.has("getStatusTimeout.. Hiding loading view"));
    QVERIFY(!overlay->isVisible());
  }

  // 1,000 generated status maps (wrong types, missing and extra keys) through
  // the link's event path: no crash; a map whose keys all have their types is
  // applied to the end; a failure is the last thing the status logs; the
  // button and its line agree; the passcode's value is never logged.
  void generatedStatuses() {
    HomeWorld w(true, false);
    w.ready();
    std::mt19937 rng(20261215);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* states[] = {"SessionConnected", "SessionConnecting", "SessionDisconnecting", "SessionDisconnected",
                            "DisconnectAccept", "", "Unknown"};
    enum Kind { kText, kInt, kReal, kBool, kNull, kList, kObject };
    struct Key {
      const char* name;
      Kind kind;
    };
    const Key keys[] = {{"State", kText},          {"Duration", kInt},       {"Server", kText},
                        {"SmfIp", kText},          {"always_connected", kBool}, {"AutoUploadLogStatus", kBool},
                        {"UnInstallCode", kInt},   {"IkeService", kBool},    {"DevPosUrl", kText},
                        {"servicesIsReady", kBool}};
    ui::testing::LogLines log;
    int applied = 0, failed = 0;
    for (int i = 0; i < 1000; ++i) {
      const bool welltyped = i % 2 == 0;
      const long long passcode = 100000000 + pick(900000000);
      base::Json data = base::Json::object();
      for (const Key& k : keys) {
        if (pick(10) < 3) continue;  // missing
        Kind kind = welltyped ? k.kind : static_cast<Kind>(pick(7));
        std::string name = k.name;
        switch (kind) {
          case kText:
            data[name] = name == "State" ? states[pick(7)] : (name == "SmfIp" && pick(2) ? "" : "10.45.0." + std::to_string(pick(255)));
            break;
          case kInt: data[name] = name == "UnInstallCode" ? passcode : static_cast<long long>(pick(200000)); break;
          case kReal: data[name] = pick(1000) / 7.0; break;
          case kBool: data[name] = pick(2) == 1; break;
          case kNull: data[name] = nullptr; break;
          case kList: data[name] = base::Json::array({1, "x", name == "UnInstallCode" ? passcode : 2LL}); break;
          case kObject: data[name] = base::Json::object({{"v", name == "UnInstallCode" ? passcode : 2LL}}); break;
        }
      }
      for (int extra = pick(3); extra > 0; --extra) data["extra" + std::to_string(pick(5))] = pick(100);
      w.s().ueStatusReceived = false;
      log.clear();
      ui::ueapp::handleIncomingMessage(
          QString::fromStdString(uipeers::FakeService::eventText("GetStatusSuccess", 200, data)));
      const bool exception = log.has("EXCEPTION AT UE APP STATUS PARSING");
      QVERIFY2(!(welltyped && exception), data.dump().c_str());
      QVERIFY2(exception != w.s().ueStatusReceived || data.contains("Server"), data.dump().c_str());
      if (exception) QCOMPARE(log.indexOf("EXCEPTION AT UE APP STATUS PARSING"), log.lines().size() - 2);
      QCOMPARE(w.s().lastStatusData.size(), static_cast<qsizetype>(data.size()));
      QCOMPARE(w.stateLine(), ui::getConnectionStateText(w.s().connectionBtnState.value()));
      QVERIFY2(!log.all().contains(QString::number(passcode)), data.dump().c_str());
      (exception ? failed : applied) += 1;
    }
    QVERIFY(applied > 300 && failed > 100);  // both roads were taken
  }

  // "DataSessionReleased": the message, "Stopping" and START 2 s later, a reconnect
  // wanted; 414 shows its message at once and signs out 5 s later.
  void dataSessionReleased_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("snack");
    QTest::addColumn<bool>("signOut");
    QTest::newRow("300") << 300 << "Please check your internet and try again." << false;
    QTest::newRow("414") << 414 << "Please check your credentials and try to login again" << true;
  }
  void dataSessionReleased() {
    QFETCH(int, code);
    QFETCH(QString, snack);
    QFETCH(bool, signOut);
    HomeWorld w(true, false);
    w.ready();
    w.status(J(R"({"State":"SessionConnected","Duration":65})"));
    QCOMPARE(w.buttonLabel(), QString("STOP"));
    ui::testing::LogLines log;
    w.fake->sendToEvents(uipeers::FakeService::eventText("DataSessionReleased", code, base::Json::object()));
    QTRY_VERIFY(log.has("home_page.onDataSessionReleased"));
    w.clock.drain();
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnecting);
    QCOMPARE(w.buttonLabel(), QString("Stopping"));
    QCOMPARE(w.snackBar(), snack);
    QVERIFY(w.s().reconnect);
    QVERIFY(!w.s().connectedServer);
    QCOMPARE(w.s().ueState, std::optional<QString>("SessionConnected"));  // the next status sets it
    QCOMPARE(log.has("home_page.onDataSessionReleased Logging out user."), signOut);
    w.clock.advance(2s);
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    QCOMPARE(w.buttonLabel(), QString("START"));
    QCOMPARE(w.count("Disconnect"), 0);  // the service ended the session itself
    w.clock.advance(2999ms);
    QVERIFY(!w.s().logoutInProgress);
    w.clock.advance(1ms);
    QCOMPARE(w.s().logoutInProgress, signOut);  // the short sign-out runs
    // A press clears the wish to reconnect.
    w.pressButton();
    QVERIFY(!w.s().reconnect);
  }

  // "ReconnectSession": a Connect while the service is ready, otherwise nothing but the notice.
  void reconnectSession_data() {
    QTest::addColumn<bool>("ready");
    QTest::newRow("ready") << true;
    QTest::newRow("not ready") << false;
  }
  void reconnectSession() {
    QFETCH(bool, ready);
    HomeWorld w(true, false);
    w.ready();
    w.fake->script("Connect", uipeers::Reply{.eventID = "SessionConnected"});
    w.s().isUeAppReady = ready;
    w.fake->clearReceived();
    w.fake->sendToEvents(uipeers::FakeService::eventText("ReconnectSession", 200, base::Json::object()));
    w.settle();
    if (ready) {
      QVERIFY(w.sawAction("Connect"));
      QTRY_COMPARE(w.s().connectionBtnState.value(), State::Connected);
    } else {
      QCOMPARE(w.count("Connect"), 0);
      QCOMPARE(w.snackBar(), QString("Preparing Server! Please try after some time..."));
      QCOMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    }
  }

  // "UeappUninitialised": the button stops and takes no input, the notice, Init
  // 3 s later, Config 3 s after its success; ready again when Config is answered.
  void serviceRestarted_data() {
    QTest::addColumn<bool>("connected");
    QTest::newRow("connected") << true;
    QTest::newRow("disconnected") << false;
  }
  void serviceRestarted() {
    QFETCH(bool, connected);
    HomeWorld w(true, false);
    w.ready();
    if (connected) w.status(J(R"({"State":"SessionConnected","Duration":65})"));
    w.fake->clearReceived();
    ui::testing::LogLines log;
    w.fake->sendToEvents(uipeers::FakeService::eventText("UeappUninitialised", 200, base::Json::object()));
    QTRY_VERIFY(log.has("home_page.onUeappUninitialised"));
    w.clock.drain();
    QVERIFY(!w.s().isUeAppReady);
    QVERIFY(!w.page->elements().button->acceptsInput());
    QCOMPARE(w.snackBar(), QString("Talvo Service Restarted. Reinitialising the service. "));
    QCOMPARE(w.buttonLabel(), connected ? QString("Stopping") : QString("START"));
    w.clock.advance(2s);
    QCOMPARE(w.buttonLabel(), QString("START"));
    w.pressButton();  // no input taken
    QCOMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    w.clock.advance(1s - 120ms - 1ms);
    w.settle();
    QCOMPARE(w.count("Init"), 0);
    w.clock.advance(1ms);
    QVERIFY(w.sawAction("Init"));
    QTRY_VERIFY(log.has("onInitSuccess"));
    // Init again carries no IKE switch: the service keeps its own.
    for (const auto& r : w.fake->received())
      if (r.action == "Init") QVERIFY(!r.request.contains("EnableIKEEXT"));
    w.clock.advance(2999ms);
    w.settle();
    QCOMPARE(w.count("Config"), 0);
    QVERIFY(!w.s().isUeAppReady);
    w.clock.advance(1ms);
    QVERIFY(w.sawAction("Config"));
    QTRY_VERIFY(w.s().isUeAppReady);
    QVERIFY(w.page->elements().button->acceptsInput());
    QVERIFY(w.closes.isEmpty());
  }

  // A status that marks the service ready during the 3-s wait makes the button usable before the Config.
  void serviceRestartedThenStatus() {
    HomeWorld w(true, false);
    w.ready();
    w.fake->sendToEvents(uipeers::FakeService::eventText("UeappUninitialised", 200, base::Json::object()));
    w.settle();
    QVERIFY(!w.s().isUeAppReady);
    w.status(J(R"({"State":"SessionDisconnected"})"));
    QVERIFY(w.s().isUeAppReady);
    QVERIFY(w.page->elements().button->acceptsInput());
  }

  // A re-initialisation that fails in any way shows the failure and closes the application once it was read.
  void reinitFailures_data() {
    QTest::addColumn<int>("kind");  // 0 failed, 1 time-out, 2 busy
    QTest::addColumn<bool>("logged");
    QTest::newRow("failed") << 0 << true;
    QTest::newRow("time-out") << 1 << false;
    QTest::newRow("busy") << 2 << false;
  }
  void reinitFailures() {
    QFETCH(int, kind);
    QFETCH(bool, logged);
    HomeWorld w(true, false);
    w.ready();
    uipeers::Reply r;
    if (kind == 0) {
      r.eventID = "UeInitFailed";
      r.code = 412;
      r.devMsg = "init refused";
    }
    if (kind == 1) r.eventID = std::nullopt;
    if (kind == 2) r.busy = uipeers::Reply::Busy::kCombined;
    w.fake->script("Init", r);
    ui::testing::LogLines log;
    w.fake->sendToEvents(uipeers::FakeService::eventText("UeappUninitialised", 200, base::Json::object()));
    w.settle();
    w.clock.advance(3s);
    QVERIFY(w.sawAction("Init"));
    w.settle();
    if (kind == 1) {
      w.clock.advance(19s);
      w.settle();
      QVERIFY(w.closes.isEmpty());
      w.clock.advance(1s);  // the 20-s Init time-out
    }
    const QString failure = "Service Reinitialisation Failure. Please close the app and try again or contact support";
    QTRY_COMPARE(w.snackBar(), failure);
    QCOMPARE(log.has("onInitFailed : init refused"), logged);
    QCOMPARE(log.has("onInitFailed"), logged);
    w.clock.advance(3999ms);
    QVERIFY(w.closes.isEmpty());
    QCOMPARE(w.snackBar(), failure);
    w.clock.advance(1ms);
    QCOMPARE(w.closes, QList<int>{0});
    QCOMPARE(w.count("Config"), 1);  // only the start's
  }

  // The 90-s button watchdog: a button held in a transient state makes the
  // screen send one Disconnect; Connecting then Disconnecting keeps the first
  // timer; any other state clears it.
  void buttonWatchdog_data() {
    QTest::addColumn<QStringList>("states");  // a status every 5 s, the last one repeating
    QTest::addColumn<int>("seconds");         // how long the statuses run
    QTest::addColumn<QList<int>>("disconnects");  // the Disconnects seen after each 5 s, as times
    QTest::newRow("connecting held") << QStringList{"SessionConnecting"} << 95 << QList<int>{90};
    QTest::newRow("connecting then disconnecting")
        << QStringList{"SessionConnecting", "SessionConnecting", "SessionConnecting", "SessionConnecting",
                       "SessionConnecting", "SessionConnecting", "SessionDisconnecting"}
        << 95 << QList<int>{90};
    QTest::newRow("connected in between")
        << QStringList{"SessionConnecting", "SessionConnecting", "SessionConnecting", "SessionConnecting",
                       "SessionConnecting", "SessionConnecting", "SessionConnected", "SessionConnecting"}
        << 120 << QList<int>{};
    QTest::newRow("transient service") << QStringList{"SessionDisconnecting"} << 200 << QList<int>{90, 185};
  }
  void buttonWatchdog() {
    QFETCH(QStringList, states);
    QFETCH(int, seconds);
    QFETCH(QList<int>, disconnects);
    HomeWorld w(true, false);
    w.ready();
    w.fake->clearReceived();
    ui::testing::LogLines log;
    QList<int> seen;
    for (int t = 0, i = 0; t <= seconds; t += 5, ++i) {
      w.status(J(QString(R"({"State":"%1"})").arg(states[std::min<qsizetype>(i, states.size() - 1)]).toUtf8().constData()));
      for (int k = 0; k < 5 && t + k < seconds; ++k) {
        int before = log.count("Connection button timer started : ");
        w.clock.advance(1s);
        if (log.count("Connection button timer started : ") > before) {
          seen << t + k + 1;
          w.settle();
          QCOMPARE(w.buttonLabel(), QString("Stopping"));
        }
      }
    }
    QCOMPARE(seen, disconnects);
    w.settle();
    if (!disconnects.isEmpty()) QVERIFY(w.sawAction("Disconnect", static_cast<int>(disconnects.size())));
    QCOMPARE(w.count("Disconnect"), disconnects.size());
    QVERIFY(log.has(" ConnectionButton State called: "));
  }

  // RECONNECT_FROM_QUILL is off in this build: the screen's own reconnect only says so.
  void reconnectLogicOff() {
    QVERIFY(!ui::Feature::RECONNECT_FROM_QUILL);
    HomeWorld w(true, false);
    w.ready();
    w.status(J(R"({"State":"SessionConnected"})"));
    w.fake->clearReceived();
    ui::testing::LogLines log;
    w.s().onInternetStateChange(false);
    w.s().doReconnect();
    w.settle();
    QVERIFY(log.has("home_page.onInternetStateChange isActive: false"));
    QVERIFY(log.has("RECONNECT_FROM_QUILL is disabled."));
    QVERIFY(log.has("FEATURE_RECONNECT : false"));
    QCOMPARE(w.count("Disconnect"), 0);
    QCOMPARE(w.count("Connect"), 0);
    QCOMPARE(w.s().connectionBtnState.value(), State::Connected);
    QVERIFY(!w.s().reconnect);
  }

  // The auto-connect check stops, once.
  void disableAutoConnect() {
    HomeWorld w(true, false);
    QVERIFY(w.s().autoConnectTimer && w.s().autoConnectTimer->isActive());
    ui::testing::LogLines log;
    w.s().disableAutoConnectTimer();
    QVERIFY(!w.s().autoConnectTimer);
    QVERIFY(log.has("-------- AUTO CONNECT TIMER DISABLED."));
    log.clear();
    w.clock.advance(10s);
    QVERIFY(!log.has("AUTO CONNECT TIMER IN PROCESS"));
  }

  // The service ends without a word (killed, or reset and restarted by its
  // manager): the screen keeps what it showed and comes back by the status
  // alone once a service answers again; START then connects.
  void serviceGoneAndBack() {
    HomeWorld w;
    w.ready();
    w.pressButton();
    QTRY_COMPARE(w.s().connectionBtnState.value(), State::Connected);
    w.clock.advance(3s);
    const uint16_t port = w.fake->port();
    w.fake.reset();  // gone: the statuses asked for go nowhere
    w.clock.advance(30s);
    w.settle();
    QCOMPARE(w.buttonLabel(), QString("STOP"));
    QVERIFY(!ui::ueapp::pendingRequest());
    // The new service has no session yet and is not ready at first.
    w.fake = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{port, static_cast<uint16_t>(ui::settings().eventPort), kToken});
    w.fake->script("GetStatus", uipeers::Reply{.eventID = "GetStatusSuccess",
                                               .data = J(R"({"State":"SessionDisconnected","servicesIsReady":false})")});
    w.clock.advance(5s);
    QVERIFY(w.sawAction("GetStatus"));
    QTRY_COMPARE(w.s().connectionBtnState.value(), State::Disconnected);
    QCOMPARE(w.buttonLabel(), QString("START"));
    QCOMPARE(w.s().lastStatusData.value("servicesIsReady"), QVariant(false));
    w.fake->clearScript("GetStatus");
    w.clock.advance(5s);
    QVERIFY(w.sawAction("GetStatus", 2));
    QTRY_COMPARE(w.s().lastStatusData.value("servicesIsReady"), QVariant(true));
    QVERIFY(w.s().isUeAppReady);
    w.clock.advance(3s);  // the button settled
    w.pressButton();
    QVERIFY(w.sawAction("Connect"));
    QTRY_COMPARE(w.s().connectionBtnState.value(), State::Connected);
    QCOMPARE(w.stateLine(), QString("Connected"));
  }

  // A status naming the server already shown notifies nobody: the map is not redrawn every 5 s.
  void sameServerNotifiesNobody() {
    HomeWorld w(true, false);
    w.ready();
    w.s().mapServer.set({});
    int notified = 0;
    int id = w.s().mapServer.listen([&](const ui::TalServer&) { ++notified; });
    for (int i = 0; i < 3; ++i) w.status(J(R"({"State":"SessionConnected","Server":"203.0.113.5"})"));
    QCOMPARE(notified, 1);
    w.s().mapServer.unlisten(id);
  }

  // The start-up overlay: "Please wait configuring services" until the service
  // is ready, "Loading" until a status has been applied, then gone; without
  // statuses the 20-s watchdog ends the waiting for one.
  void startupOverlay() {
    HomeWorld w(true, false);
    auto* overlay = w.page->elements().startupOverlay;
    QCOMPARE(overlay->message(), QString("Please wait configuring services"));
    QVERIFY(overlay->isVisible());
    w.s().lastStatusData = QVariantMap{{"servicesIsReady", true}};
    w.clock.advance(5s);
    QVERIFY(w.s().servicesReady);
    QCOMPARE(overlay->message(), QString("Loading"));
    QVERIFY(overlay->isVisible());
    w.clock.advance(14s);
    QVERIFY(overlay->isVisible());
    w.clock.advance(1s);
    QVERIFY(w.s().ueStatusReceived);
    QVERIFY(!overlay->isVisible());
    // The sign-out overlay shows while a sign-out runs.
    QVERIFY(!w.page->elements().logoutOverlay->isVisible());
    w.page->setState([&] { w.s().logoutInProgress = true; });
    QVERIFY(w.page->elements().logoutOverlay->isVisible());
    QCOMPARE(w.page->elements().logoutOverlay->message(), QString("Logout in-progress..."));
  }

  // The window's close: answered at once, the dialog's choices.
  void windowClosed_data() {
    QTest::addColumn<bool>("connected");
    // "Exit" or "Cancel": a tap on that button; otherwise keys to the focused
    // control, "Tab" and "Space" in turn.
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QList<int>>("closes");
    QTest::newRow("exit") << false << "Exit" << QList<int>{0};
    QTest::newRow("exit while connected") << true << "Exit" << QList<int>{0};
    QTest::newRow("cancel") << false << "Cancel" << QList<int>{};
    QTest::newRow("escape") << true << "Escape" << QList<int>{};
    QTest::newRow("a tap outside") << true << "Outside" << QList<int>{};
    QTest::newRow("space on the first focus: cancel") << false << "Space" << QList<int>{};
    QTest::newRow("tab, space: exit") << true << "Tab Space" << QList<int>{0};
    QTest::newRow("tab twice comes round to cancel") << false << "Tab Tab Space" << QList<int>{};
    QTest::newRow("backtab comes round to exit") << false << "Backtab Space" << QList<int>{0};
  }
  void windowClosed() {
    QFETCH(bool, connected);
    QFETCH(QString, choice);
    QFETCH(QList<int>, closes);
    quill::Engine engine;
    ui::setUiMessenger(engine.ui_messenger());
    HomeWorld w;
    w.ready();
    if (connected) w.status(J(R"({"State":"SessionConnected"})"));
    QStringList answers;
    auto capture = [&answers] {
      return std::make_unique<quill::MethodResultFunctions>(
          [&answers](const quill::EncodableValue& v) {
            if (auto* t = std::get_if<std::string>(&v)) answers << QString::fromStdString(*t);
          },
          nullptr, nullptr);
    };
    quill::MethodChannel host(engine.messenger(), "quill.native/helper");
    host.InvokeMethod("WindowClosed", {}, capture());
    QTRY_COMPARE(answers, QStringList{"Event Received"});
    w.clock.drain();
    auto* dialog = w.view.findChild<QWidget*>("CloseDialog");
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->findChild<QLabel*>("CloseDialogTitle")->text(), QString("Are you sure?"));
    QCOMPARE(dialog->findChild<QLabel*>("CloseDialogWarning") != nullptr, connected);
    // Still answered at once while the dialog shows; another method changes nothing.
    host.InvokeMethod("WindowClosed", {}, capture());
    host.InvokeMethod("Other", {}, capture());
    QTRY_COMPARE(answers.size(), 3);
    QCOMPARE(answers, (QStringList{"Event Received", "Event Received", "Event Received"}));
    w.clock.drain();
    auto* top = w.view.findChildren<QWidget*>("CloseDialog").last();
    const int dialogs = w.nav->dialogCount();
    if (choice == "Exit" || choice == "Cancel") {
      w.tap(top->findChild<QPushButton*>("CloseDialog" + choice));
    } else if (choice == "Outside") {
      QWidget* barrier = top->parentWidget();
      QCOMPARE(barrier->objectName(), QString("DialogBarrier"));
      QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(5, 5));
    } else {
      // The keys go where the window's own keys go: to its focused control.
      const std::map<QString, Qt::Key> keys{
          {"Escape", Qt::Key_Escape}, {"Tab", Qt::Key_Tab}, {"Backtab", Qt::Key_Backtab}, {"Space", Qt::Key_Space}};
      for (const QString& k : choice.split(' ')) {
        QWidget* focus = w.view.focusWidget();
        QVERIFY2(focus && top->isAncestorOf(focus), qPrintable("the focus is not in the dialog before " + k));
        if (k == "Space") QVERIFY(qobject_cast<QPushButton*>(focus));
        QTest::keyClick(focus, keys.at(k));
        w.clock.drain();
      }
    }
    w.clock.drain();
    QCOMPARE(w.closes, closes);
    // Cancel and Escape close the dialog; Exit leaves the rest to the application's end.
    QCOMPARE(w.nav->dialogCount(), closes.isEmpty() ? dialogs - 1 : dialogs);
    QCOMPARE(w.count("Cleanup"), 0);
    ui::setUiMessenger(nullptr);
  }

  // Ten screens opened and disposed: no timers left behind, one status timer, no events to a gone screen.
  void disposeCycles() {
    HomeWorld w;
    // The auto-connect check connects each screen; the service refuses, so it
    // holds no session and each new screen's Config is answered.
    w.fake->script("Connect", uipeers::Reply{.eventID = "SessionConnectFailed", .code = 503});
    w.ready();
    // The screen's first auto-connect tick (5 s) sends Connect: that round trip
    // runs in real time, so the clock waits for its failure before it moves on.
    // A failure read only after the clock had passed would leave the button's
    // settle timer (owned by the application) live at the count, and while
    // Connect is pending the status ticks send nothing.
    auto connectRefused = [&w] {
      const int connects = w.count("Connect");
      w.advance(5s);
      if (!w.sawAction("Connect", connects + 1)) return false;
      w.settle();
      return true;
    };
    int liveAfterFirst = -1;
    for (int i = 0; i < 10; ++i) {
      QVERIFY(connectRefused());
      w.clock.advance(55s);
      w.nav->setRoot(new HomePageNewUIV2({}, nullptr, [] {}));  // the old one leaves and goes
      w.page = static_cast<HomePageNewUIV2*>(w.nav->top());
      QTRY_VERIFY_WITH_TIMEOUT(w.s().isUeAppReady, 20000);  // its Config answered: the request's time-out timer is gone
      w.settle();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // fired one-shots go
      if (i == 0) liveAfterFirst = kit::UiTimer::liveCount();
      QCOMPARE(kit::UiTimer::liveCount(), liveAfterFirst);
    }
    w.settle();
    w.fake->clearReceived();
    QVERIFY(connectRefused());
    w.clock.advance(25s);
    w.settle();
    QVERIFY(w.count("GetStatus") <= 7);  // one every 5 s, not ten
    QVERIFY(w.count("GetStatus") >= 5);
    // An event after a screen's dispose reaches only the new screen.
    std::weak_ptr<ui::HomePageNewUIV2State> old = w.page->sharedState();
    w.nav->setRoot(new HomePageNewUIV2({}, nullptr, [] {}));
    w.page = static_cast<HomePageNewUIV2*>(w.nav->top());
    w.clock.drain();
    QVERIFY(old.expired());
    QTRY_VERIFY(w.s().isUeAppReady);  // its Config is no longer pending
    w.settle();
    w.status(J(R"({"State":"SessionConnected"})"));
    QCOMPARE(w.s().connectionBtnState.value(), State::Connected);
  }

  // The column at 420 x 640, in logical pixels (±1).
  void geometry() {
    HomeWorld w;
    auto& el = w.page->elements();
    auto near = [](int a, double b) { return std::abs(a - b) <= 1.0; };
    QVERIFY(near(el.logoBar->geometry().top(), 0) && near(el.logoBar->height(), 140));
    QRect area = el.connectionArea->geometry();
    QVERIFY2(near(area.top(), 147.1) && near(area.bottom() + 1, 490.7), qPrintable(QString::number(area.top())));
    QVERIFY(near(el.mapArea->geometry().top(), 147.1) && near(el.mapArea->height(), 261.2));
    QVERIFY(near(el.buttonSlot->width(), 164.7) && near(el.buttonSlot->geometry().bottom() + 1, 490.7));
    QVERIFY(near(el.ring->width(), 174.7));
    QCOMPARE(el.ring->geometry().center(), el.buttonSlot->geometry().center());
    QCOMPARE(el.infoBox->size(), QSize(300, 90));
    QVERIFY(near(el.infoBox->geometry().top(), 147.1) && near(el.infoBox->geometry().left(), 60));
    QVERIFY(near(el.stateLine->geometry().top(), 497.9) && near(el.stateLine->height(), 25));
    QVERIFY(near(el.serverPanel->geometry().top(), 522.9) && near(el.serverPanel->height(), 110));
    QCOMPARE(w.s().buttonDiameter, 420 / 2.55);
    QCOMPARE(*w.s().mapHeight, 640 / 2.45);
    // The three flexible spaces share the rest equally.
    QVERIFY(near(area.top() - 140, 7.1));
    QVERIFY(near(el.stateLine->geometry().top() - (area.bottom() + 1), 7.1));
    QVERIFY(near(640 - (el.serverPanel->geometry().bottom() + 1), 7.1));
    // The same figures in the picture, at the screen's pixel density (1.5 under QT_SCALE_FACTOR=1.5).
    const qreal scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qgetenv("QT_SCALE_FACTOR").toDouble() : 1.0;
    w.page->setState([&] {  // no overlay over the column
      w.s().ueStatusReceived = true;
      w.s().servicesReady = true;
    });
    QImage shot = w.view.grab().toImage();
    if (qEnvironmentVariableIsSet("HOME_TEST_SHOT")) shot.save(qgetenv("HOME_TEST_SHOT"));
    QCOMPARE(shot.devicePixelRatio(), scale);
    QCOMPARE(shot.size(), QSize(qRound(420 * scale), qRound(640 * scale)));
    auto px = [&](double x, double y) { return shot.pixelColor(int(x * scale), int(y * scale)).rgba(); };
    const QRect ring = el.ring->geometry();
    const double cx = ring.center().x() + 0.5;
    // The band of the ring, 2 px inside its edge, in the theme background; the button's red ring 2 px inside its own.
    QCOMPARE(QColor::fromRgba(px(cx, ring.top() + 2)).name(QColor::HexArgb), QString("#fff6f9fc"));
    QCOMPARE(QColor::fromRgba(px(cx, ring.top() + 7)).name(QColor::HexArgb),
             QColor::fromRgba(ui::kBtnRed).name(QColor::HexArgb));
    QCOMPARE(QColor::fromRgba(px(cx, ring.bottom() - 7)).name(QColor::HexArgb),
             QColor::fromRgba(ui::kBtnRed).name(QColor::HexArgb));
  }

  // Eight logo taps switch the test options on; a rebuild starts again; the 30-s window resets the count.
  void logoTaps_data() {
    QTest::addColumn<QString>("script");  // t: tap, r: rebuild, w: 30 s
    QTest::addColumn<QStringList>("toasts");
    QTest::addColumn<bool>("enabled");
    const QStringList steps{"You are 3 steps away from Test Options.", "You are 2 steps away from Test Options.",
                            "You are 1 steps away from Test Options."};
    QTest::newRow("eight taps") << "tttttttt" << (steps + QStringList{"Test Options are now enabled."}) << true;
    QTest::newRow("rebuild between") << "tttttttrt" << steps << false;
    QTest::newRow("window ends") << "tttttttwt" << steps << false;
  }
  void logoTaps() {
    QFETCH(QString, script);
    QFETCH(QStringList, toasts);
    QFETCH(bool, enabled);
    // Every state change rebuilds the screen and starts the count again, so
    // nothing may change it during the taps: the latency is measured against
    // a listener (its answer is awaited) and the auto-connect is off.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    ui::settings().latencyPort = listener.serverPort();
    HomeWorld w(true, false);
    w.ready();
    w.s().disableAutoConnectTimer();
    QTRY_VERIFY(w.s().latencyText.endsWith(" ms"));
    // The service is ready: the start-up check stops, and with it its rebuilds every 5 s.
    w.status(J(R"({"State":"SessionDisconnected","servicesIsReady":true})"));
    w.clock.advance(5s);
    w.settle();
    QStringList seen;
    for (QChar c : script) {
      if (c == 't') {
        w.tap(w.page->elements().logo);
        QString t = noticeText(kit::currentToast(w.page));
        if (!t.isEmpty() && (seen.isEmpty() || seen.last() != t)) seen << t;
        w.clock.advance(100ms);
      } else if (c == 'r') {
        w.page->rebuild();
      } else {
        w.clock.advance(30s);
      }
    }
    QCOMPARE(seen, toasts);
    QCOMPARE(ui::TPrefs::getInstance().getBool("test_options").value().value_or(false), enabled);
    if (enabled) {  // further taps do nothing
      w.clock.advance(1300ms);
      w.tap(w.page->elements().logo);
      QVERIFY(!kit::currentToast(w.page));
    }
    ui::settings().latencyPort = 53;
  }

  // The information box: a tap measures and shows the latency, a tap back the duration.
  void latencyBox() {
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    ui::settings().latencyPort = listener.serverPort();
    HomeWorld w;
    QTRY_VERIFY(listener.hasPendingConnections() || w.s().latencyText != "- -");  // the start's measurement
    QTRY_VERIFY(w.s().latencyText.endsWith(" ms"));
    while (listener.hasPendingConnections()) delete listener.nextPendingConnection();
    w.tap(w.page->elements().infoBox);
    QCOMPARE(w.page->elements().infoLabel->text(), QString("LATENCY"));
    QTRY_VERIFY(w.page->elements().latencyValue->text().endsWith(" ms"));
    QTRY_VERIFY(listener.hasPendingConnections());
    delete listener.nextPendingConnection();
    w.tap(w.page->elements().infoBox);
    QCOMPARE(w.page->elements().infoLabel->text(), QString("DURATION"));
    w.settle();
    QVERIFY(!listener.hasPendingConnections());  // no measurement on the way back
    // A closed port gives "- -".
    listener.close();
    w.tap(w.page->elements().infoBox);
    QTRY_COMPARE(w.page->elements().latencyValue->text(), QString("- -"));
    ui::settings().latencyPort = 53;
  }
};

QTEST_MAIN(HomePageTest)
#include "home_page_test.moc"
