// The tray application and controller module links against their fakes on
// free loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <memory>

#include "tools/uipeers/fake_peers.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tctrl.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/tray_app_interconnection.h"
#include "ui/utils/utils.h"

using namespace ui;

namespace {

// Binds to port 0 so that the kernel picks a port, then reads it back with getsockname(). The
// socket is closed before returning so that the caller can bind the port; nothing reserves it in
// the meantime.
uint16_t FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A socket of "another process" on the port, with address reuse on its side.
int HoldPort(int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A failed bind gives -1, which oneControllerListener() uses as its proof that the port can't be
  // shared. On success the caller owns the descriptor and closes it.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The UDP sockets bound to 127.0.0.1:port, as `ss -uln` lists them.
int BoundSockets(int port) {
  QProcess ss;
  // With -H there is no header line, so each non-empty line of output is one socket.
  ss.start("ss", {"-H", "-uln", QString("sport = :%1").arg(port)});
  if (!ss.waitForFinished(5000)) return -1;
  return int(QString::fromUtf8(ss.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size());
}

}  // namespace

// Runs the real links against a fake tray and a fake controller. Each test gets new fakes and
// ports from init(), acts on a link, then compares what the fake received and what the log gained.
// TCtrl and TPrefs are shared instances that outlive a test, so init() and cleanup() have to clear
// what a test leaves in them.
class PeerLinksTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  // Size of the log file when the current test began; log() skips everything before it, so lines
  // of earlier tests can't satisfy or break a check.
  qint64 logMark_ = 0;
  std::unique_ptr<uipeers::FakeTray> tray_;
  std::unique_ptr<uipeers::FakeController> ctrl_;

  QString log() const {
    QFile f(TalLog::logFilePath);
    if (!f.open(QIODevice::ReadOnly)) return {};
    f.seek(logMark_);
    return QString::fromUtf8(f.readAll());
  }
  // Gives late datagrams about 100 ms (20 rounds of 5 ms) to arrive while events are handled.
  // Tests call it before checking that nothing more was sent, because a check made at once would
  // pass too early.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      QTest::qWait(5);
    }
  }

 private slots:
  // Both data folders point into the temporary directory, and the log folder exists, before the
  // log is started.
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    qputenv("TALVO_DATA", dir_.path().toUtf8());
    QVERIFY(QDir().mkpath(dir_.path() + "/ui/log"));
    ui::setAssetsDir(UI_ASSETS_DIR);
    QVERIFY(TalLog::init().has_value());
    TalLog::level = 6;
  }

  // The order matters: each answer port is chosen first because the fake takes it in its
  // constructor, and the fake's own port is written back to the settings once it exists. The
  // stored passcode is removed so that passcodeRelay() starts with a real change. The log mark
  // comes last, which keeps lines from this setup out of the test.
  void init() {
    settings().trayAnswerPort = FreeUdpPort();
    tray_ = std::make_unique<uipeers::FakeTray>(0, static_cast<uint16_t>(settings().trayAnswerPort));
    settings().trayPort = tray_->port();
    settings().controllerAnswerPort = FreeUdpPort();
    ctrl_ = std::make_unique<uipeers::FakeController>(0, static_cast<uint16_t>(settings().controllerAnswerPort));
    settings().controllerPort = ctrl_->port();
    TCtrl::getInstance().reset();
    TPrefs::getInstance().remove("uninstall_passcode");
    logMark_ = QFileInfo(TalLog::logFilePath).size();
  }

  // Resets the controller link while its fake still exists, then destroys the fakes.
  void cleanup() {
    TCtrl::getInstance().reset();
    tray_.reset();
    ctrl_.reset();
  }

  // ------------------------------------------------------------ tray

  // The tray answers "query" and each "start" with the next status of its script.
  void retries_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("starts");
    QTest::addColumn<QString>("maxLine");
    QTest::newRow("Stopped once, then Running") << QStringList{"Stopped", "Running"} << 1 << "";
    QTest::newRow("Running at once") << QStringList{"Running"} << 0 << "";
    // A single "Stopped" answers the query and every start, so the script's last status repeats.
    // Four starts go out, and the answer to the fourth reaches the limit.
    QTest::newRow("never running") << QStringList{"Stopped"} << 4 << "Max Retry count hit for startResponse : 4";
    // "Starting" counts as not running: the query gets "Stopped", start 1 gets "Starting", start 2
    // gets "Stopped" and start 3 gets "Running", which ends the retries.
    QTest::newRow("Running after three starts")
        << QStringList{"Stopped", "Starting", "Stopped", "Running"} << 3 << "";
  }

  void retries() {
    QFETCH(QStringList, script);
    QFETCH(int, starts);
    QFETCH(QString, maxLine);
    std::vector<std::string> s;
    for (const QString& x : script) s.push_back(x.toStdString());
    tray_->script(s);
    TrayAppConnection link;
    link.startReceiving();
    link.sendDataToTrayApp({{"operation", "query"}, {"serviceName", "talvo-svc"}});
    // One query plus the expected starts, so 5 datagrams for the row that never runs. The wait
    // ends as soon as the count is reached; settle() then leaves time for a surplus start, which
    // the comparison of operations would show.
    QTRY_COMPARE(tray_->received().size(), std::size_t(1 + starts));
    settle();
    std::vector<std::string> want{"query"};
    for (int i = 0; i < starts; ++i) want.push_back("start");
    QCOMPARE(tray_->operations(), want);
    QCOMPARE(link.retryCount(), starts);
    for (const auto& r : tray_->requests())
      if (r["operation"] == "start") QCOMPARE(QString::fromStdString(r.dump()), QString("{\"operation\":\"start\",\"serviceName\":\"talvo-svc\"}"));
    // Waited for, because the line is written only when the answer to the last start has come
    // back.
    if (!maxLine.isEmpty()) QTRY_VERIFY(log().contains(maxLine));
  }

  // Query and start answers share the count; a stop resets it.
  void retryCountIsSharedAndReset() {
    TrayAppConnection link;
    link.startReceiving();
    const char* q = "{\"operation\":\"queryResponse\",\"status\":\"Stopped\"}";
    const char* st = "{\"operation\":\"startResponse\",\"status\":\"Stopped\"}";
    // Two answers of each kind make four starts together; separate counts would stand at 2 and the
    // fifth answer below would still send a start.
    for (const char* a : {q, st, q, st}) tray_->answer(a);
    QTRY_COMPARE(tray_->received().size(), std::size_t(4));
    QCOMPARE(link.retryCount(), 4);
    // The fifth answer finds the count at its limit: it is logged under its own operation and
    // sends nothing, so the total stays at 4.
    tray_->answer(q);
    QTRY_VERIFY(log().contains("Max Retry count hit for queryResponse : 4"));
    settle();
    QCOMPARE(tray_->received().size(), std::size_t(4));
    link.stopReceiving();
    QCOMPARE(link.retryCount(), 0);
    QVERIFY(!link.isListening());
    link.startReceiving();
    // After the reset, five more answers bring only four starts: 4 + 4 = 8 datagrams, as the fifth
    // meets the limit again.
    for (int i = 0; i < 5; ++i) tray_->answer(st);
    QTRY_COMPARE(tray_->received().size(), std::size_t(8));
    settle();
    QCOMPARE(tray_->received().size(), std::size_t(8));
  }

  void otherAnswers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("notLogged");
    QTest::newRow("unknown operation") << QByteArray("{\"operation\":\"hello\",\"status\":\"Stopped\"}") << ""
                                       << "Talvo service was not running";
    // With both fields present the exception wins, and the status line must not appear.
    QTest::newRow("agent check with exception and status")
        << QByteArray("{\"operation\":\"checkForWazuhResponse\",\"exception\":\"no agent\",\"status\":\"installed\"}")
        << "Exception occurred while installAndTriggering Wazuh |Exception : no agent"
        << "Status of installAndTriggerWazuh";
    QTest::newRow("agent check status")
        << QByteArray("{\"operation\":\"checkForWazuhResponse\",\"status\":\"installed\"}")
        << "Status of installAndTriggerWazuh : installed" << "Exception occurred";
    QTest::newRow("no JSON") << QByteArray("{oops") << "Error while handling incoming trayApp  message :"
                             << "Incoming Str from Tray App :{oops";
    // The byte 0xFF can't occur in UTF-8, so readDatagrams() drops the datagram. The expected line
    // is the link's prefix followed by the text that readDatagrams() adds, and the normal
    // "Incoming" line must be absent.
    QTest::newRow("not UTF-8") << QByteArray("{\"operation\":\"x\xff\"}")
                               << "Error while handling incoming trayApp  message :the datagram is not UTF-8"
                               << "Incoming Str from Tray App :{\"operation\":\"x";
  }

  void otherAnswers() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, logged);
    QFETCH(QString, notLogged);
    TrayAppConnection link;
    link.startReceiving();
    tray_->answer(answer.toStdString());
    tray_->answer("{\"operation\":\"queryResponse\",\"status\":\"Running\"}");  // the listener goes on
    // The second answer is a marker: once its status is in the log, the answer under test has been
    // handled, so the check for a missing line below isn't made too early.
    QTRY_VERIFY(log().contains("\"status\":\"Running\""));
    if (!logged.isEmpty()) QVERIFY2(log().contains(logged), qPrintable(log()));
    QVERIFY(!log().contains(notLogged));
    // Neither answer may count as a retry or cause a datagram to the tray.
    QCOMPARE(link.retryCount(), 0);
    settle();
    QCOMPARE(tray_->received().size(), std::size_t(0));
  }

  // The link only sends here, so startReceiving() isn't called.
  void agentCheckWithoutUrlAsksForEdr() {
    TrayAppConnection link;
    link.installAndTriggerWazuh("");
    link.installAndTriggerWazuh("https://posture.example/x");
    QVERIFY(tray_->waitForCount(2));
    QCOMPARE(QString::fromStdString(tray_->received()[0]),
             QString("{\"operation\":\"checkWazuhInstalled\",\"devPosUrl\":\"edr\"}"));
    QCOMPARE(QString::fromStdString(tray_->received()[1]),
             QString("{\"operation\":\"checkWazuhInstalled\",\"devPosUrl\":\"https://posture.example/x\"}"));
  }

  void passcodeRelay() {
    TrayAppConnection link;
    link.updateUninstallCode("4711");
    QVERIFY(tray_->waitForCount(1));
    QCOMPARE(QString::fromStdString(tray_->received()[0]),
             QString("{\"operation\":\"updatePasscode\",\"passcode\":\"4711\"}"));
    QCOMPARE(TPrefs::getInstance().getString("uninstall_passcode")->value_or(""), QString("4711"));
    // The same code again must match the stored one and send nothing; the count of 1 after
    // settle() proves it.
    link.updateUninstallCode("4711");
    QVERIFY(log().contains("No change in Passcode"));
    QVERIFY(log().contains("Updating New Uninstall Passcode"));
    QVERIFY(log().contains("Sending data to Tray App :{\"operation\":\"updatePasscode\",\"passcode\":\"***\"}"));
    settle();
    QCOMPARE(tray_->received().size(), std::size_t(1));
    // The fake received the code in clear, while the log may hold only the masked form.
    QVERIFY(!log().contains("4711"));
  }

  void trayPortHeldByAnother() {
    // The port is taken before the link starts. The holder allows address reuse, but the link's
    // bind must fail all the same, since it asks for an unshared address.
    int other = HoldPort(settings().trayAnswerPort);
    QVERIFY(other >= 0);
    TrayAppConnection link;
    link.startReceiving();
    QVERIFY(!link.isListening());
    QVERIFY(log().contains(QRegularExpression("\\[PANIC\\].*Error while starting the tray answer listener on 127.0.0.1:" +
                                              QString::number(settings().trayAnswerPort))));
    // Only the holder's socket is left, so the failed attempt kept none open.
    QCOMPARE(BoundSockets(settings().trayAnswerPort), 1);
    ::close(other);
  }

  // ------------------------------------------------------------ controller

  void uploadIdsAreFreshVersion4Uuids() {
    // With no progress values and no final status the fake stays silent, so both requests stay
    // open while their ids are compared.
    ctrl_->script({}, "");
    TCtrl& t = TCtrl::getInstance();
    t.init();
    // This stored name must turn up in the request's data, checked at the end of the test.
    TPrefs::getInstance().setString("username", "u@ws.corvanta.com");
    t.uploadLogs({});
    t.uploadLogs({});
    QVERIFY(ctrl_->waitForCount(2));
    auto ids = ctrl_->uploadIds();
    QCOMPARE(ids.size(), std::size_t(2));
    QVERIFY(ids[0] != ids[1]);
    for (const auto& id : ids) {
      QUuid u = QUuid::fromString(QString::fromStdString(id));
      QVERIFY(!u.isNull());
      QCOMPARE(int(u.version()), int(QUuid::Random));
      QCOMPARE(int(u.variant()), int(QUuid::DCE));
    }
    // The whole text is compared, so the order of the keys and the log path are fixed along with
    // the values.
    auto r = ctrl_->requests()[0];
    QCOMPARE(QString::fromStdString(r.dump()),
             QString("{\"id\":\"%1\",\"module\":\"tappsrvr\",\"action\":\"UploadLogs\",\"data\":{\"username\":"
                     "\"u@ws.corvanta.com\",\"qlLogPath\":\"%2\"}}")
                 .arg(QString::fromStdString(ids[0]), TalLog::logFilePath));
  }

  // Two uploads are open at once, and their answers arrive interleaved. Each answer must reach the
  // handler whose request carried that id, and none may do so after the request has ended.
  void answersReachTheirHandlersByRid() {
    ctrl_->script({}, "");
    TCtrl& t = TCtrl::getInstance();
    t.init();
    QStringList seen;
    // The returned callbacks outlive this call, so each keeps its own copy of the name; seen is
    // held by reference and lives until the test ends.
    auto handler = [&](const QString& name) {
      return TCtrlResponseHandler{
          [&seen, name](const QVariantMap& a) {
            seen << name + ":progress:" + QString::number(a["data"].toMap()["percent"].toInt());
          },
          [&seen, name](const QVariantMap&) { seen << name + ":success"; },
          [&seen, name](const QVariantMap&) { seen << name + ":failed"; }};
    };
    t.uploadLogs(handler("a"));
    t.uploadLogs(handler("b"));
    QVERIFY(ctrl_->waitForCount(2));
    // In sending order: ids[0] belongs to "a" and ids[1] to "b".
    auto ids = ctrl_->uploadIds();
    using C = uipeers::FakeController;
    for (const std::string& text :
         {C::answerText(ids[1], "progress", 10), C::answerText(ids[0], "progress", 20),
          C::answerText(ids[1], "progress", 50), C::answerText(ids[1], "failed"), C::answerText(ids[0], "success"),
          // after the end: ignored
          C::answerText(ids[0], "success"), C::answerText(ids[0], "progress", 90),
          // no response, no JSON, unknown status: ignored, the next is handled
          C::answerText(ids[0], "success", -1, "event"), std::string("{nope"), C::answerText(ids[0], "weird")})
      ctrl_->answer(text);
    // Ten texts go out and the first five count. settle() then gives the other five time to add an
    // entry by mistake before the exact list is compared.
    QTRY_COMPARE(seen.size(), 5);
    settle();
    QCOMPARE(seen, (QStringList{"b:progress:10", "a:progress:20", "b:progress:50", "b:failed", "a:success"}));
    // "failed" closed the request of "b" and "success" that of "a"; progress alone leaves a
    // request open.
    QCOMPARE(t.openRequests(), std::size_t(0));
  }

  void scriptedUploadRunsProgressThenSuccess() {
    ctrl_->script({0, 30, 60, 100}, "success");
    TCtrl& t = TCtrl::getInstance();
    t.init();
    QList<int> percents;
    int done = 0;
    // No callback for failure is given, as this script ends in success.
    t.uploadLogs(TCtrlResponseHandler{
        [&](const QVariantMap& a) { percents << a["data"].toMap()["percent"].toInt(); },
        [&](const QVariantMap& a) {
          ++done;
          QCOMPARE(a["status"].toString(), QString("success"));
        },
        nullptr});
    // Success is the last answer of the script, so all the percentages are in once done reaches 1.
    QTRY_COMPARE(done, 1);
    QCOMPARE(percents, (QList<int>{0, 30, 60, 100}));
    QCOMPARE(t.openRequests(), std::size_t(0));
  }

  void textWithoutIdGoesOutUnchanged() {
    // An empty handler and a text without an id: the text must arrive as it is, with no id put in.
    TCtrl::getInstance().sendMessage({}, "{\"module\":\"x\",\"action\":\"Ping\"}");
    QVERIFY(ctrl_->waitForCount(1));
    QCOMPARE(QString::fromStdString(ctrl_->received()[0]), QString("{\"module\":\"x\",\"action\":\"Ping\"}"));
  }

  void resetText() {
    ueapp::sendMessageToTalvoController();
    QVERIFY(ctrl_->waitForCount(1));
    QCOMPARE(QString::fromStdString(ctrl_->received()[0]), QString("{\"module\":\"ueapp\",\"action\":\"Reset\"}"));
  }

  // A second init() must neither open another socket nor lose the first. The attempt by HoldPort()
  // then fails although it sets address reuse, because the listener didn't allow it.
  void oneControllerListener() {
    TCtrl& t = TCtrl::getInstance();
    t.init();
    t.init();
    QVERIFY(t.isListening());
    QCOMPARE(BoundSockets(settings().controllerAnswerPort), 1);
    QCOMPARE(HoldPort(settings().controllerAnswerPort), -1);  // no sharing, address reuse or not
  }

  void controllerPortHeldByAnother() {
    int other = HoldPort(settings().controllerAnswerPort);
    QVERIFY(other >= 0);
    TCtrl& t = TCtrl::getInstance();
    // Runs with the port already held, so init() has to report the failure through isListening()
    // and the log, without a second socket on the port.
    t.init();
    QVERIFY(!t.isListening());
    QVERIFY(log().contains(QRegularExpression(
        "\\[PANIC\\].*Error while starting the controller answer listener on 127.0.0.1:" +
        QString::number(settings().controllerAnswerPort))));
    QCOMPARE(BoundSockets(settings().controllerAnswerPort), 1);
    ::close(other);
  }
};

// Supplies main() and runs the private slots; the moc output is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(PeerLinksTest)
#include "peer_links_test.moc"
