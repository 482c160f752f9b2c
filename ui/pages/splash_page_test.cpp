// The start-up screen on the manual clock against the fake service and the
// fake tray on free loopback ports: the Init sequence and its retries, the
// settings stored from "UeInitSuccess", the failure paths, the command
// token's line in the failure dialog, the window-closed call and the cache line.
#include "ui/pages/testing/service_peers.h"  // the fakes before Qt's keyword macros

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <nlohmann/json.hpp>

#include "quill/engine.h"
#include "quill/method_channel.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "ui/config/config_service.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/progress_indicators.h"
#include "ui/pages/root_page.h"
#include "ui/pages/splash_page.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/services/watchers.h"
#include "ui/testing/require_peer.h"
#include "ui/utils/utils.h"

using namespace ui;
using CK = CommandTokenState::Kind;

namespace {

const std::string kToken = std::string(40, 'c') + std::string(24, '5');

void ClearPrefs() {
  auto& store = TPrefs::getPrefsWindows();
  base::Json all = store.getAll();
  for (auto& [k, v] : all.items()) (void)store.remove(k);
}

// The stored preferences without key order.
// The stored preferences without key order, leaving out those of the log and the link.
nlohmann::json Prefs() {
  nlohmann::json j = nlohmann::json::parse(TPrefs::getPrefsWindows().getAll().dump());
  j.erase("log_level");
  j.erase("test_ue");
  return j;
}

}  // namespace

class SplashTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<quill::Engine> engine_;
  std::unique_ptr<uipeers::FakeService> fake_;
  std::unique_ptr<uipeers::FakeTray> tray_;
  std::unique_ptr<QWidget> top_;
  kit::Navigator* nav_ = nullptr;
  QPointer<SplashPage> splash_;
  QList<int> closes_;
  qint64 logMark_ = 0;

  QString tokenPath() const { return dir_.path() + "/service/conf/cmd.token"; }
  void writeToken(const QByteArray& text) {
    QFile::remove(tokenPath());
    QDir(tokenPath()).removeRecursively();
    QFile f(tokenPath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  QString log() const {
    QFile f(TalLog::logFilePath);
    if (!f.open(QIODevice::ReadOnly)) return {};
    f.seek(logMark_);
    return QString::fromUtf8(f.readAll());
  }
  // Lets datagrams in flight arrive and be handled (real time, briefly),
  // until `done` holds.
  template <class F>
  bool settleUntil(F done, int ms = 2000) {
    return testing::settleUntil(*clock_, done, ms);
  }
  void settle() {
    settleUntil([] { return false; }, 30);
  }
  // Steps the clock one second at a time, letting the peers answer after each.
  void run(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_->advance(base::Second);
      settle();
    }
  }
  // The authorised requests but the UI log's LogConfig (the log's own start sends it).
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& a : fake_->actions())
      if (a != "LogConfig") out.push_back(a);
    return out;
  }
  int count(const std::vector<std::string>& v, const std::string& what) {
    return int(std::count(v.begin(), v.end(), what));
  }
  void startSplash() {
    top_ = std::make_unique<QWidget>();
    top_->resize(420, 640);
    nav_ = kit::Navigator::install(top_.get());
    splash_ = new SplashPage();
    nav_->setRoot(splash_);
    top_->show();
    settle();
  }
  QString helperCall(const char* method) {
    quill::MethodChannel host(engine_->messenger(), "quill.native/helper");
    auto answer = std::make_shared<QString>("(none)");
    host.InvokeMethod(method, {},
                      std::make_unique<quill::MethodResultFunctions>(
                          [answer](const quill::EncodableValue& v) {
                            if (auto* s = std::get_if<std::string>(&v)) *answer = QString::fromStdString(*s);
                          },
                          nullptr, nullptr));
    clock_->drain();
    return *answer;
  }
  QString snackText() {
    QWidget* bar = kit::currentSnackBar(splash_);
    if (!bar) return {};
    QStringList texts;
    for (auto* l : bar->findChildren<QLabel*>()) texts << l->text();
    return texts.join("|");
  }
  QWidget* dialog() { return top_->findChild<QWidget*>("InitFailDialog"); }
  // A probe's own folder names this test's fake service and fake tray.
  bool writeProbeSettings(const QString& own) {
    QFile conf(own + "/conf/ui_settings.json");
    if (!conf.open(QIODevice::WriteOnly)) return false;
    conf.write(QString(R"({"commandPort": %1, "eventPort": %2, "trayPort": %3, "trayAnswerPort": %4})")
                   .arg(fake_->port())
                   .arg(settings().eventPort)
                   .arg(tray_->port())
                   .arg(settings().trayAnswerPort)
                   .toUtf8());
    return true;
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    QVERIFY(QDir().mkpath(dir_.path() + "/service/conf"));
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    QVERIFY(MsgCodes::init().has_value());
    Feature::init();
    // The start's configuration step stands in for the fetch (its own tests cover it).
    ui::config_service::setInitStepForTest([](QWidget*) { ui::config_service::isUpdateCheckDone = true; });
    TalLog::level = 6;
    engine_ = std::make_unique<quill::Engine>();
    setUiMessenger(engine_->ui_messenger());
    kit::setCloseApplicationHandler([this](int status) { closes_.append(status); });
  }
  void cleanupTestCase() {
    kit::setCloseApplicationHandler(nullptr);
    setUiMessenger(nullptr);
  }

  void init() {
    clock_ = std::make_unique<kit::testing::UiClock>();
    ueapp::testing::reset();
    fake_ = testing::startFakeService(kToken);
    tray_ = testing::startFakeTray();
    tray_->script({"Running"});
    writeToken(QByteArray::fromStdString(kToken) + "\n");
    ClearPrefs();
    closes_.clear();
    config_service::isUpdateCheckDone = false;
    logMark_ = QFileInfo(TalLog::logFilePath).size();
  }
  void cleanup() {
    top_.reset();
    ueapp::testing::reset();
    clock_->drain();
    fake_.reset();
    tray_.reset();
    clock_.reset();
  }

  // "UeInitSuccess": what is stored, sent and relayed for each shape of data.
  void initSuccess_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("stored");  // the preferences afterwards (JSON)
    QTest::addColumn<bool>("enableUserCerts");
    QTest::addColumn<QString>("passcode");  // relayed to the tray; "" none
    QString logo = settings().defaultLogoUrl;
    QTest::newRow("the service's settings")
        << R"({"always_on":false,"always_connected":true,"tpm":true,"private_cert":true,"enableHROT":false,"ikeService":"x","unInstallCode":0})"
        << QString(R"({"logourl":"%1","always_on":false,"always_connected":true,"hrt":true,"private_cert":true,"tpm":true,"uninstall_passcode":"0"})").arg(logo)
        << true << "0";
    QTest::newRow("empty data") << "{}" << QString(R"({"logourl":"%1","private_cert":false,"tpm":false})").arg(logo)
                                << false << "";
    QTest::newRow("keys missing")
        << R"({"private_cert":true})"
        << QString(R"({"logourl":"%1","always_on":true,"always_connected":false,"hrt":false,"private_cert":true,"tpm":false,"uninstall_passcode":"0"})").arg(logo)
        << true << "0";
    QTest::newRow("an uninstall code")
        << R"({"always_on":true,"tpm":false,"unInstallCode":4711})"
        << QString(R"({"logourl":"%1","always_on":true,"always_connected":false,"hrt":false,"private_cert":true,"tpm":false,"uninstall_passcode":"4711"})").arg(logo)
        << true << "4711";
  }
  void initSuccess() {
    QFETCH(QString, data);
    QFETCH(QString, stored);
    QFETCH(bool, enableUserCerts);
    QFETCH(QString, passcode);
    uipeers::Reply r = uipeers::FakeService::defaultReply("Init");
    r.data = base::Json::parse(data.toStdString());
    fake_->script("Init", r);
    TPrefs::getInstance().setString("devPosUrl", "https://posture.example");
    startSplash();
    config_service::isUpdateCheckDone = true;
    QCOMPARE(Prefs().contains("devPosUrl"), false);

    run(2);
    QCOMPARE(actions(), std::vector<std::string>{});  // Init 2 s after the log is ready (1 s)
    run(1);
    QVERIFY(settleUntil([&] { return TPrefs::getInstance().containsKey("tpm"); }));
    settle();
    QCOMPARE(QString::fromStdString(Prefs().dump()),
             QString::fromStdString(nlohmann::json::parse(stored.toStdString()).dump()));
    std::vector<std::string> want{"Init"};
    if (enableUserCerts) want.push_back("EnableUserCerts");
    // The fake service takes each command on its own thread: on a loaded
    // machine the last one can reach it after the preferences are stored.
    QVERIFY(settleUntil([&] { return actions().size() >= want.size(); }));
    QCOMPARE(actions(), want);  // authorised, so each carried the token
    if (enableUserCerts) {
      base::Json req = fake_->received().back().request;
      QCOMPARE(req.value("enable", false), true);
    }
    // The tray was asked twice (after the first frame, once the log was ready).
    std::vector<std::string> ops = tray_->operations();
    QCOMPARE(count(ops, "query"), 2);
    QCOMPARE(count(ops, "updatePasscode"), passcode.isEmpty() ? 0 : 1);
    if (!passcode.isEmpty()) {
      base::Json last = tray_->requests().back();
      QCOMPARE(QString::fromStdString(last.value("passcode", "")), passcode);
    }
    QVERIFY2(!log().contains("4711"), "the uninstall code reached the UI log");
    QVERIFY(log().contains("[ERROR] UEAPP INIT EVENT {"));

    // The root screen 3 s after the steps, on the next tick.
    QVERIFY(!splash_->isInitDone());
    run(2);
    QVERIFY(qobject_cast<SplashPage*>(nav_->top()));
    run(2);
    QVERIFY(splash_->isInitDone());
    QVERIFY(qobject_cast<RootPage*>(nav_->top()));
    QCOMPARE(nav_->depth(), 2);  // the splash stays beneath
    QVERIFY(!top_->findChild<QWidget*>("AppBar"));  // a full page
    QVERIFY(!splash_->trayConnection().isListening());
    QVERIFY(log().contains("[DEBUG]  ::: UEAPP Init Done Opening Root page ::: "));
  }

  // The passcode goes to the tray once, only when it differs from the stored
  // one: the next start with the same code sends none. It reaches no log line.
  void passcodeRelayedOnce_data() {
    QTest::addColumn<int>("code");        // "unInstallCode" of the event; -1 none
    QTest::addColumn<QString>("stored");  // "uninstall_passcode" before; "" none
    QTest::addColumn<QString>("relayed");  // the one "updatePasscode"; "" none
    QTest::newRow("the service's 0") << 0 << "" << "0";
    QTest::newRow("4711") << 4711 << "" << "4711";
    QTest::newRow("4711 already stored") << 4711 << "4711" << "";
    QTest::newRow("no code replaces a stored one") << -1 << "4711" << "0";
  }
  void passcodeRelayedOnce() {
    QFETCH(int, code);
    QFETCH(QString, stored);
    QFETCH(QString, relayed);
    uipeers::Reply r = uipeers::FakeService::defaultReply("Init");
    if (code < 0)
      r.data.erase("unInstallCode");
    else
      r.data["unInstallCode"] = code;
    fake_->script("Init", r);
    if (!stored.isEmpty()) TPrefs::getInstance().setString("uninstall_passcode", stored);
    for (int start = 0; start < 2; ++start) {
      startSplash();
      run(4);
      QVERIFY(settleUntil([&] { return TPrefs::getInstance().containsKey("tpm"); }));
      settle();
      top_.reset();
      TPrefs::getInstance().remove("tpm");
    }
    std::vector<base::Json> sent;
    for (const base::Json& req : tray_->requests())
      if (req.value("operation", "") == "updatePasscode") sent.push_back(req);
    QCOMPARE(int(sent.size()), relayed.isEmpty() ? 0 : 1);
    if (!relayed.isEmpty()) QCOMPARE(QString::fromStdString(sent[0].value("passcode", "")), relayed);
    QCOMPARE(TPrefs::getInstance().getString("uninstall_passcode").value().value_or(""),
             relayed.isEmpty() ? stored : relayed);
    QVERIFY2(!log().contains("4711"), "the uninstall code reached the UI log");
  }

  // With the update dialog open the splash waits; the answer lets it go on.
  void waitsForTheUpdateCheck() {
    startSplash();
    config_service::isUpdateCheckDone = false;
    run(30);
    QVERIFY(splash_->isInitDone());
    QVERIFY(qobject_cast<SplashPage*>(nav_->top()));
    config_service::isUpdateCheckDone = true;
    run(1);
    QVERIFY(qobject_cast<RootPage*>(nav_->top()));
  }

  // A silent service: Init at 0 s and 23 s, the dialog at 46 s; "Close" ends the UI.
  void silentService() {
    uipeers::Reply r = uipeers::FakeService::defaultReply("Init");
    r.eventID.reset();
    fake_->script("Init", r);
    startSplash();
    run(3);
    QCOMPARE(count(actions(), "Init"), 1);
    run(22);
    QCOMPARE(count(actions(), "Init"), 1);
    run(1);
    QCOMPARE(count(actions(), "Init"), 2);
    QCOMPARE(splash_->initRetryCount(), 2);
    run(22);
    QVERIFY(!dialog());
    run(1);
    QVERIFY(dialog());
    QCOMPARE(splash_->initRetryCount(), 0);
    QCOMPARE(dialog()->findChild<QLabel*>("dialogTitle")->text(), QString("Talvo"));
    QCOMPARE(dialog()->findChild<QLabel*>("dialogText")->text(),
             QString("App Initialisation Failed. Please close the app and try again or contact support."));
    QVERIFY(!dialog()->findChild<QLabel*>("tokenLine"));  // the token is fine
    // Tapping outside does not close it; the check goes on behind it.
    QTest::mouseClick(nav_, Qt::LeftButton, {}, QPoint(5, 5));
    clock_->drain();
    QVERIFY(dialog());
    QCOMPARE(closes_, QList<int>{});
    QTest::mouseClick(dialog()->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
    QCOMPARE(closes_, QList<int>{0});
  }

  // "Close" in the dialog ends a real UI process, at once and with status 0.
  void closeEndsTheProcess() {
    uipeers::Reply r = uipeers::FakeService::defaultReply("Init");
    r.eventID.reset();
    fake_->script("Init", r);
    QTemporaryDir top;
    const QString own = top.path() + "/ui";
    QVERIFY(QDir().mkpath(own + "/conf"));
    QVERIFY(writeProbeSettings(own));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVANTA_UI_DATA", own);
    env.insert("TALVO_DATA", dir_.path() + "/service");
    env.remove("CORVANTA_CMD_PORT");
    env.remove("CORVANTA_EVENT_PORT");
    p.setProcessEnvironment(env);
    p.start(UI_SPLASH_PROBE, {"49", "close"});
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.readAllStandardOutput().isEmpty(), "the process went on after \"Close\"");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    settle();
    QCOMPARE(count(actions(), "Init"), 2);
  }

  // A back navigation on the splash ends the UI.
  void backNavigationEndsTheUi() {
    startSplash();
    splash_->onBackPressed();
    QCOMPARE(closes_, QList<int>{0});
    QVERIFY(log().contains("Back button pressed at SplashPage"));
    QVERIFY(log().contains("[INFO ] SplashPage.exit"));
  }

  // "UeInitFailed" and "Busy".
  void initFailures_data() {
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("snack");
    QTest::addColumn<int>("endsAfter");  // seconds after the answer; -1 never
    QTest::newRow("failed with a text") << "UeInitFailed" << 400 << "Please try again." << -1;
    QTest::newRow("failed without a text") << "UeInitFailed" << 499 << QString(kInitFailedText) << 0;
    QTest::newRow("busy") << "Busy" << 200 << QString(kInitFailedText) << 3;
  }
  void initFailures() {
    QFETCH(QString, event);
    QFETCH(int, code);
    QFETCH(QString, snack);
    QFETCH(int, endsAfter);
    uipeers::Reply r = uipeers::FakeService::defaultReply("Init");
    if (event == "Busy") {
      r.busy = uipeers::Reply::Busy::kCombined;
    } else {
      r.eventID = event.toStdString();
      r.code = code;
      r.devMsg = "init refused";
    }
    fake_->script("Init", r);
    startSplash();
    config_service::isUpdateCheckDone = true;
    run(3);
    QVERIFY(settleUntil([&] { return !snackText().isEmpty() || !closes_.isEmpty(); }));
    QVERIFY2(snackText().contains(snack), qPrintable(snackText()));
    if (endsAfter == 0) {
      QCOMPARE(closes_, QList<int>{0});
      return;
    }
    QCOMPARE(closes_, QList<int>{});
    run(3);
    if (endsAfter == 3) {
      QCOMPARE(closes_, QList<int>{0});
      return;
    }
    // The splash stays, without the cache line (the check has stopped); the root never opens.
    run(20);
    QCOMPARE(closes_, QList<int>{});
    QVERIFY(!splash_->showCacheText());
    QVERIFY(qobject_cast<SplashPage*>(nav_->top()));
    QVERIFY(log().contains("[ERROR] onInitFailed : init refused"));
  }

  // The window's close ends the UI at once and tells the service nothing.
  void windowClosedEndsTheUi() {
    startSplash();
    QCOMPARE(helperCall("SomeOtherCall"), QString("Event Received"));
    clock_->drain();
    QCOMPARE(closes_, QList<int>{});
    QCOMPARE(helperCall("WindowClosed"), QString("Event Received"));
    clock_->drain();
    QCOMPARE(closes_, QList<int>{0});
    settle();
    QCOMPARE(actions(), std::vector<std::string>{});
    QVERIFY(log().contains("[INFO ] SplashPage.exit"));
  }

  // The cache line from the 11th tick on, while Init is still pending.
  void cacheLineWhileInitPending() {
    uipeers::Reply r = uipeers::FakeService::defaultReply("Init");
    r.eventID.reset();
    fake_->script("Init", r);
    startSplash();
    run(10);
    QVERIFY(!splash_->showCacheText());
    QVERIFY(!splash_->findChild<QLabel*>("cacheText")->isVisible());
    run(1);
    QVERIFY(splash_->showCacheText());
    QVERIFY(splash_->findChild<QLabel*>("cacheText")->isVisible());
    QCOMPARE(ueapp::pendingRequest().value_or(""), QString("Init"));
  }

  // The start's own lines: the version line carries the initial text (the
  // read has not finished), the screen rebuilds with the packaged version,
  // the tray is asked after the first frame, and Init goes out 2 s after the
  // log is ready.
  void startLines() {
    startSplash();
    QCOMPARE(splash_->versionText(), QString("1.0.0+1"));
    QString text = log();
    QVERIFY(text.contains("[ERROR] Current running version: x.x.x+xxx"));
    QVERIFY(text.contains("SplashPage.build : 1.0.0+1"));
    QVERIFY(text.contains("After Build"));
    run(1);
    text = log();
    QVERIFY(text.contains("[DEBUG] Log Initialised : " + TalLog::logFilePath));
    QCOMPARE(text.count(" ::: checkLogInit Called ::: "), 1);
    run(1);
    QCOMPARE(actions(), std::vector<std::string>{});
    run(1);
    QVERIFY(settleUntil([&] { return count(actions(), "Init") == 1; }));
    QVERIFY(log().contains("[DEBUG] initRetryCount: 1"));
    run(3);
    QCOMPARE(log().count(" ::: checkLogInit Called ::: "), 1);  // the check stopped
  }

  // The three dots: size 30 in their 180 x 60 box, one bounce per 850 ms of
  // the clock's animation time.
  void bouncingDots() {
    startSplash();
    auto* dots = splash_->findChild<ThreeBounce*>("dots");
    QVERIFY(dots);
    QCOMPARE(dots->dotSize(), 30);
    QCOMPARE(dots->cycleMs(), 850);
    QCOMPARE(dots->parentWidget()->objectName(), QString("dotsBox"));
    QCOMPARE(dots->parentWidget()->size(), QSize(180, 60));
    auto phaseAfter = [&](int ms) {
      qreal before = dots->phase();
      clock_->advance(base::Millisecond * ms);
      clock_->drain();
      qreal d = dots->phase() - before;
      return d - std::floor(d);
    };
    QVERIFY(qAbs(phaseAfter(425) - 0.5) < 0.02);
    qreal whole = phaseAfter(850);
    QVERIFY2(whole < 0.02 || whole > 0.98, qPrintable(QString::number(whole)));
    // The dots do not move together.
    QVERIFY(dots->dotScale(0) != dots->dotScale(1) || dots->dotScale(1) != dots->dotScale(2));
  }

  // The tray answering "Stopped": at most four start requests.
  void trayStartsAtMostFourTimes() {
    tray_->script({"Stopped"});
    startSplash();
    config_service::isUpdateCheckDone = true;
    run(8);
    QVERIFY(settleUntil([&] { return count(tray_->operations(), "start") >= 4; }));
    settle();
    QCOMPARE(count(tray_->operations(), "start"), 4);
    QVERIFY(qobject_cast<RootPage*>(nav_->top()));
    QVERIFY(!splash_->trayConnection().isListening());
  }

  // A UI log that cannot be written: Init still goes out and the start goes on.
  void unwritableLog() {
    QString logDir = dir_.path() + "/ui/log";
    QVERIFY(QDir(logDir).rename(logDir, logDir + ".away"));
    {
      QFile blocker(logDir);
      QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    startSplash();
    config_service::isUpdateCheckDone = true;
    run(8);
    QCOMPARE(actions().front(), std::string("Init"));
    QVERIFY(qobject_cast<RootPage*>(nav_->top()));
    QVERIFY(QFile::remove(logDir));
    QVERIFY(QDir().rename(logDir + ".away", logDir));
    QVERIFY(TalLog::init().has_value());
    logMark_ = QFileInfo(TalLog::logFilePath).size();
  }

  // The token missing at start and made at 10 s: the second try succeeds.
  void tokenMadeDuringFirstTry() {
    QVERIFY(QFile::remove(tokenPath()));
    startSplash();
    config_service::isUpdateCheckDone = true;
    run(10);
    QCOMPARE(fake_->received().size(), size_t(0));
    writeToken(QByteArray::fromStdString(kToken) + "\n");
    run(16);  // second try at 26 s
    QVERIFY(settleUntil([&] { return count(actions(), "Init") == 1; }));
    // The service's answer event comes in real time: the clock moves on once
    // it is handled (on a loaded machine that can take longer than the steps).
    QVERIFY(settleUntil([&] { return log().contains("[ERROR] UEAPP INIT EVENT {"); }, 10000));
    run(5);
    QVERIFY(qobject_cast<RootPage*>(nav_->top()));
    QVERIFY(!dialog());
  }

  // The splash as user "nobody" against a token it may not read (the file's
  // group is not its own): the line names the group and the remedy, and
  // nothing reaches the service.
  QString tokenLineAsNobody(QString& path) {
    QTemporaryDir top(QDir::tempPath() + "/ui-splash-XXXXXX");
    if (!QFile::setPermissions(top.path(), QFileDevice::Permissions(0x7755))) return "(no scratch folder)";
    const QString service = top.path() + "/service", own = top.path() + "/ui";
    path = service + "/conf/cmd.token";
    QDir().mkpath(service + "/conf");
    QDir().mkpath(own + "/conf");
    QFile token(path);
    if (!token.open(QIODevice::WriteOnly)) return "(no token written)";
    token.write(QByteArray::fromStdString(kToken) + "\n");
    token.close();
    const gid_t adm = 4;  // a group "nobody" is not in
    if (::chown(path.toLocal8Bit().constData(), 0, adm) != 0 || ::chmod(path.toLocal8Bit().constData(), 0640) != 0)
      return "(token not given to the group)";
    if (!writeProbeSettings(own)) return "(no settings written)";
    if (::chown(own.toLocal8Bit().constData(), 65534, 65534) != 0) return "(own folder not given to nobody)";
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVANTA_UI_DATA", own);
    env.insert("TALVO_DATA", service);
    env.remove("CORVANTA_CMD_PORT");
    env.remove("CORVANTA_EVENT_PORT");
    p.setProcessEnvironment(env);
    p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", UI_SPLASH_PROBE, "49"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return "(probe failed) " + p.readAllStandardError();
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
    // The dialog waits for "Close": the UI has not asked to end.
    if (out.size() < 2 || !out[1].isEmpty()) return "(the UI ended) " + out.join('|');
    return out[0];
  }

  // The token's state in the failure dialog, one row per state.
  void tokenLineInTheDialog_data() {
    QTest::addColumn<QString>("setup");  // "folder", "malformed", "refused", "missing", "nobody"
    QTest::addColumn<QString>("line");   // %1: the token's path
    QTest::newRow("missing") << "missing"
                             << "Cannot read the service's access key %1: No such file or directory. Is the service running?";
    QTest::newRow("folder in its place")
        << "folder" << "Cannot read the service's access key %1: Is a directory (group root). Add your user to the group root, then log in again.";
    QTest::newRow("read as nobody")
        << "nobody" << "Cannot read the service's access key %1: Permission denied (group adm). Add your user to the group adm, then log in again.";
    QTest::newRow("malformed") << "malformed" << "Cannot use the service's access key %1: ";
    QTest::newRow("refused") << "refused"
                             << "The service refused its access key %1 (Unauthorized). Restart the service.";
  }
  void tokenLineInTheDialog() {
    QFETCH(QString, setup);
    QFETCH(QString, line);
    QString path = tokenPath(), text;
    if (setup == "nobody") {
      REQUIRE_PEER_OR_SKIP(::geteuid() == 0, "running as another user needs root");
      REQUIRE_PEER_OR_SKIP(!QStandardPaths::findExecutable("setpriv").isEmpty(), "setpriv not installed");
      text = tokenLineAsNobody(path);
      settle();
      QCOMPARE(fake_->received().size(), size_t(0));
    } else {
      if (setup == "missing") QVERIFY(QFile::remove(tokenPath()));
      if (setup == "folder") {
        QVERIFY(QFile::remove(tokenPath()));
        QVERIFY(QDir().mkpath(tokenPath()));
      }
      if (setup == "malformed") writeToken("0123\n");
      if (setup == "refused") fake_->setToken(std::string(64, 'f'));
      startSplash();
      run(49);
      QVERIFY(dialog());
      auto* label = dialog()->findChild<QLabel*>("tokenLine");
      QVERIFY(label);
      text = label->text();
    }
    QVERIFY2(text.startsWith(line.arg(path)), qPrintable(text));
    if (setup == "malformed") QVERIFY(text.endsWith("Restart the service."));
    QVERIFY(!log().contains(QString::fromStdString(kToken)));
    QDir(tokenPath()).removeRecursively();
  }

  void tokenLineForms_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("line");
    const QString p = "/var/lib/corvanta/conf/cmd.token";
    QTest::newRow("ok") << int(CK::kOk) << "" << "corvanta" << "";
    QTest::newRow("missing") << int(CK::kMissing) << "No such file or directory" << ""
                             << "Cannot read the service's access key " + p +
                                    ": No such file or directory. Is the service running?";
    QTest::newRow("not in the group")
        << int(CK::kUnreadable) << "Permission denied" << "corvanta"
        << "Cannot read the service's access key " + p +
               ": Permission denied (group corvanta). Add your user to the group corvanta, then log in again.";
    QTest::newRow("unreadable, no group") << int(CK::kUnreadable) << "Input/output error" << ""
                                          << "Cannot read the service's access key " + p +
                                                 ": Input/output error. Restart the service.";
    QTest::newRow("malformed") << int(CK::kMalformed) << "not 64 lowercase hex characters" << "corvanta"
                               << "Cannot use the service's access key " + p +
                                      ": not 64 lowercase hex characters. Restart the service.";
    QTest::newRow("refused") << int(CK::kRefused) << "" << "corvanta"
                             << "The service refused its access key " + p + " (Unauthorized). Restart the service.";
  }
  void tokenLineForms() {
    QFETCH(int, kind);
    QFETCH(QString, reason);
    QFETCH(QString, group);
    QFETCH(QString, line);
    CommandTokenState t{CK(kind), "/var/lib/corvanta/conf/cmd.token", reason, group};
    QCOMPARE(commandTokenFailLine(t), line);
  }
};

QTEST_MAIN(SplashTest)
#include "splash_page_test.moc"
