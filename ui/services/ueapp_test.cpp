// The service link against the fake service on free loopback ports: the bytes
// of every request, the pending request on the manual clock, the dispatch of
// every event, the command token and the event listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <grp.h>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "common/base/clock.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/ui_timer.h"
#include "tools/uipeers/fake_service.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/tvpn.h"
#include "ui/services/ueapp.h"
#include "ui/testing/require_peer.h"
#include "ui/utils/utils.h"

// Waits while the event loop runs until the condition holds, looking every
// 10 ms (QTRY_ looks only every 50 ms), then checks it, so a wait that ran
// out fails with the values.
#define WAIT_VERIFY(cond)                                                  \
  do {                                                                     \
    if (!QTest::qWaitFor([&] { return static_cast<bool>(cond); }, 10000)) \
      QVERIFY(cond);                                                       \
  } while (false)
// Both arguments are evaluated again at each look, up to 10 s of real time, so they must have no
// side effects. QCOMPARE runs only after the wait ran out, to print the two values; it then
// returns from the enclosing function, which inside a lambda ends just the lambda.
#define WAIT_COMPARE(actual, expected)                                          \
  do {                                                                          \
    if (!QTest::qWaitFor([&] { return (actual) == (expected); }, 10000)) \
      QCOMPARE(actual, expected);                                               \
  } while (false)

using namespace ui;
namespace uq = ui::ueapp;

namespace {

// 64 characters of lower-case hex, the form tokenStates expects to be accepted. The half made of
// letters matters there: toUpper would leave a token of digits alone unchanged, and the upper-case
// row would test nothing.
const std::string kToken = std::string(32, 'a') + std::string(32, '7');

// A UDP port nobody holds right now.
uint16_t FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address leaves port 0, which makes the kernel choose a free port at bind;
  // getsockname then reads back which one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // An in-out argument: it gives getsockname the size of the buffer and must be set before the
  // call.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The kernel reports the port in network byte order, while the settings and the fake's options
  // take a plain number.
  return ntohs(a.sin_port);
}

// Counts every callback of the handlers it makes.
struct Calls {
  // The counters add up over every handler made from the same object, so one Calls can follow a
  // chain of requests, as in timersDoNotPileUp, where success runs from 1 to 4.
  int success = 0, failed = 0, timeout = 0, busy = 0;
  // The event of the latest success or failure; a time-out or a busy answer brings no event and
  // leaves it as it was.
  UeappEvent last;
  // The callbacks are given by position: success, failed, timeout, busy. They hold a pointer to
  // this object, so it must outlive the request, or the link must be reset before a callback can
  // still run, which cleanup() does first.
  UeappResponseHandler handler() {
    return UeappResponseHandler{[this](const UeappEvent& e) {
                                  ++success;
                                  last = e;
                                },
                                [this](const UeappEvent& e) {
                                  ++failed;
                                  last = e;
                                },
                                [this] { ++timeout; }, [this] { ++busy; }};
  }
  // Tests compare the sum and not just the expected counter: 0 means the request is still pending
  // or its handler was dropped, and 1 means that no second callback of another kind ran as well.
  int total() const { return success + failed + timeout + busy; }
};

// Writes each callback as one tagged entry in order of arrival, so a single list comparison checks
// which callbacks ran, in what order and with which event.
struct Session : UeappSessionEventHandler {
  QStringList seen;
  void onDataSessionReleased(const UeappEvent& e) override { seen << "released:" + e.eventID; }
  void onReconnectSession(const UeappEvent& e) override { seen << "reconnect:" + e.eventID; }
  void onUeappUninitialised() override { seen << "uninitialised"; }
  // Records the state from the event's data, not its id, so the test also sees that the payload
  // came through.
  void onUeappStatus(const UeappEvent& e) override { seen << "status:" + e.data.value("State").toString(); }
};

}  // namespace

// Qt Test calls initTestCase once, and init and cleanup around each test function and each of its
// data rows, so every row starts with a fresh clock, fake, port and link state.
class UeappTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  // Time stands still unless a test advances it. The link's time-outs and the fake's delayed
  // replies both follow this clock, while the WAIT_ macros and sent() wait in real time; a slow
  // machine therefore cannot make a request time out.
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<uipeers::FakeService> fake_;
  // Size of the log file when the test began. The log is opened once for the whole run and keeps
  // growing, so log() starts reading here and does not find lines of earlier tests.
  qint64 logMark_ = 0;
  // Not reset between tests, so each probe has a text of its own and takenSoFar cannot mistake an
  // older probe for the one it has just sent.
  int probes_ = 0;

  // Must name the same file the link reads; initTestCase compares it with the path from the
  // settings.
  QString tokenPath() const { return dir_.path() + "/conf/cmd.token"; }
  // The file is closed when f goes out of scope, so the whole token is in place before the
  // caller's next send. A failing QVERIFY here marks the test as failed but returns from this
  // helper alone.
  void writeToken(const QByteArray& contents) {
    QFile::remove(tokenPath());
    QFile f(tokenPath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(contents);
  }
  QString logPath() const { return TalLog::logFilePath; }
  // The UI log written since the test began.
  QString log() const {
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    // The mark is a byte offset, so the seek comes before the bytes are decoded as UTF-8.
    f.seek(logMark_);
    return QString::fromUtf8(f.readAll());
  }
  // Waits for the fake to have handled `n` datagrams, running the queued Qt work meanwhile.
  bool sent(std::size_t n) {
    // Each round runs the event loop and then waits up to 10 ms for the fake, about 3 s for the
    // 300 rounds. The loop has to turn in between because some requests, such as getStatus, are
    // not sent within the call itself.
    for (int i = 0; i < 300; ++i) {
      QCoreApplication::processEvents();
      if (fake_->waitForCount(n, std::chrono::milliseconds(10))) return true;
    }
    return false;
  }
  // Throws when fewer datagrams have arrived, so wait with sent() first.
  std::string raw(std::size_t i) { return fake_->received().at(i).raw; }
  // Cuts the closing brace and appends the token as the last member: {"action":"Connect"} becomes
  // {"action":"Connect","token":"..."}. The body must already hold a member, because a comma is
  // put before the token.
  std::string tokenLast(const std::string& body) {
    return body.substr(0, body.size() - 1) + ",\"token\":\"" + kToken + "\"}";
  }
  // How many datagrams the fake took before now. The event loop turns once
  // first (a status request goes out a turn later); then a datagram of the
  // test's own follows the link's to the fake, which takes them in order, so
  // once it has taken that one it has taken every earlier one. The probe is
  // one more datagram the fake counts as handled.
  std::size_t takenSoFar() {
    QCoreApplication::processEvents();
    const std::string probe = "{\"probe\":" + std::to_string(++probes_) + "}";
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(fake_->port());
    ::sendto(s, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    // Stays at this value if the probe does not arrive; as the largest size_t it equals none of
    // the counts the tests expect, so the comparison in the caller fails.
    std::size_t at = std::string::npos;
    const bool taken = QTest::qWaitFor(
        [&] {
          auto r = fake_->received();
          // The index of the probe is the number of datagrams before it. With Connect at 0 and the
          // probe at 1 the result is 1; with nothing sent the probe is at 0 and the result is 0.
          // Probes sent earlier in the same test count as well.
          for (std::size_t i = 0; i < r.size(); ++i)
            if (r[i].raw == probe) at = i;
          return at != std::string::npos;
        },
        10000);
    if (!taken) qWarning("the fake did not take the probe");
    return at;
  }
  // Every event the fake sent before now has been dispatched: an event no
  // request waits for follows them to the listener and is waited for.
  bool eventsCaughtUp() {
    // Works once per test: a second call would find this id already recorded as the most recent
    // event and return without waiting. The reset in init() clears it for the next test.
    fake_->sendToEvents(uipeers::FakeService::eventText("NoSuchEvent", 200, base::Json::object()));
    return QTest::qWaitFor([] { return uq::mostRecentUeappEvent().eventID == QString("NoSuchEvent"); }, 10000);
  }

 private slots:
  void initTestCase() {
    // Both data folders are set before the first use of the settings, the preferences and the log
    // here, so that these work in the temporary folder; the comparison at the end confirms it for
    // the token path.
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    qputenv("TALVO_DATA", dir_.path().toUtf8());
    QVERIFY(QDir().mkpath(dir_.path() + "/ui/log"));
    QVERIFY(QDir().mkpath(dir_.path() + "/conf"));
    ui::setAssetsDir(UI_ASSETS_DIR);
    // userTextByCode expects texts from this table, so it must be loaded before the tests run; the
    // assets folder is set first.
    QVERIFY(MsgCodes::init().has_value());
    QVERIFY(TalLog::init().has_value());
    // The request rows expect this number as "loglevel", and initWithoutLogPath looks for a debug
    // line in the log.
    TalLog::level = 6;
    QCOMPARE(settings().commandTokenPath(), tokenPath());
  }

  void init() {
    // The clock comes first so that the timers of the link and the fake made below run on it. The
    // link is reset next, before its ports change.
    clock_ = std::make_unique<kit::testing::UiClock>();
    uq::testing::reset();
    // A new port for each test keeps events still under way from an earlier test out of this one.
    // It is chosen before the fake is made, because the fake is told where to send its events.
    settings().eventPort = FreeUdpPort();
    fake_ = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, static_cast<uint16_t>(settings().eventPort), kToken});
    // The fake was given port 0 and picked a free one; the link learns it here, before a test can
    // send anything.
    settings().commandPort = fake_->port();
    // The same token the fake expects, so requests are authorized unless a test changes one of the
    // two sides.
    writeToken(QByteArray::fromStdString(kToken) + "\n");
    // Each write of the preferences is synced to disk, slow on a busy one:
    // only the keys a test left are removed.
    for (const char* k : {"test_ue", "enable_ike", "username", "supi", "selected_server_ip", "periodic_logs", "ipv6"})
      if (TPrefs::getInstance().containsKey(k)) TPrefs::getInstance().remove(k);
    // Taken last, so that nothing logged while setting up counts as the test's own output.
    logMark_ = QFileInfo(logPath()).size();
  }

  void cleanup() {
    // The link goes first: the test's Calls object is already gone, and a handler still pending
    // would call into it. The fake is destroyed before the clock that its delayed replies run on.
    uq::testing::reset();
    clock_->drain();
    fake_.reset();
    clock_.reset();
  }

  // ------------------------------------------------------------ request bytes

  void requestBytes_data() {
    // Each row pairs an operation, chosen by name in requestBytes, with the exact body expected,
    // member order included. The token is left out here because tokenLast adds it.
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("body");
    const QString log = TalLog::logFilePath;
    // Puts the real log path in place of the capitals LOG. The search is case-sensitive, so
    // "logfile", "loglevel" and "LogConfig" stay as they are.
    auto lp = [&](const QString& s) { return QString(s).replace("LOG", log); };
    QTest::newRow("Init") << "init"
                          << lp("{\"action\":\"Init\",\"appversion\":\"1.0.0\",\"EnableIKEEXT\":false,\"logfile\":\"LOG\",\"loglevel\":6}");
    QTest::newRow("Init with enable_ike")
        << "init-ike" << lp("{\"action\":\"Init\",\"appversion\":\"1.0.0\",\"EnableIKEEXT\":true,\"logfile\":\"LOG\",\"loglevel\":6}");
    // Differs from the first Init by the missing "EnableIKEEXT" member.
    QTest::newRow("Init again") << "reinit"
                                << lp("{\"action\":\"Init\",\"appversion\":\"1.0.0\",\"logfile\":\"LOG\",\"loglevel\":6}");
    // The user name tests escaping: a quote and a backslash must each get a backslash, while the
    // non-ASCII letter stays as plain UTF-8. The stored "supi" is expected twice, as "email" and
    // as "supi".
    QTest::newRow("Config") << "config"
                            << "{\"action\":\"Config\",\"email\":\"imsi-001010000000001\",\"username\":\"a\\\"b\\\\c Zoë@ws.corvanta.com\",\"supi\":\"imsi-001010000000001\",\"server\":\"edge1.corvanta.test\"}";
    QTest::newRow("Connect") << "connect" << "{\"action\":\"Connect\"}";
    QTest::newRow("Disconnect") << "disconnect" << "{\"action\":\"Disconnect\"}";
    QTest::newRow("Cleanup") << "appclose" << "{\"action\":\"Cleanup\"}";
    QTest::newRow("Logout") << "logout" << "{\"action\":\"Logout\"}";
    QTest::newRow("Logout with clean-up") << "logout-cleanup" << "{\"action\":\"Logout\",\"cleanup\":true}";
    QTest::newRow("EnableUserCerts") << "certs" << "{\"action\":\"EnableUserCerts\",\"enable\":true}";
    QTest::newRow("GetStatus") << "status" << "{\"action\":\"GetStatus\"}";
    QTest::newRow("LogConfig") << "logconfig" << lp("{\"action\":\"LogConfig\",\"logfile\":\"LOG\",\"loglevel\":6}");
    QTest::newRow("EnableTpm") << "tpm" << "{\"action\":\"EnableTpm\",\"enable\":true}";
    QTest::newRow("SplitTunnel get") << "st-get" << "{\"action\":\"SplitTunnel\",\"method\":\"get\",\"field\":\"include_ips\"}";
    QTest::newRow("SplitTunnel add")
        << "st-add" << "{\"action\":\"SplitTunnel\",\"method\":\"add\",\"include_ips\":[\"10.1.2.0/24\"]}";
    QTest::newRow("SplitTunnel delete")
        << "st-delete" << "{\"action\":\"SplitTunnel\",\"method\":\"delete\",\"include_ips\":[\"10.1.2.0/24\"]}";
    QTest::newRow("GetUserCertificate")
        << "cert" << "{\"action\":\"GetUserCertificate\",\"supi\":\"imsi-1\",\"transId\":\"t-9\",\"deviceId\":\"\"}";
    QTest::newRow("ResetService") << "reset" << "{\"action\":\"ResetService\"}";
    // The flag travels as text, not as a JSON boolean, and a preference that was never set gives
    // the text "null" rather than "false".
    QTest::newRow("EnableIPv6 never set") << "ipv6" << "{\"action\":\"EnableIPv6\",\"isEnabled\":\"null\"}";
    QTest::newRow("EnableIPv6 on") << "ipv6-on" << "{\"action\":\"EnableIPv6\",\"isEnabled\":\"true\"}";
    QTest::newRow("AutoUploadLogStatus")
        << "ack" << "{\"action\":\"AutoUploadLogStatus\",\"upload_log\":true}";
    QTest::newRow("GetKvdmVersion") << "kvdm" << "{\"action\":\"GetKvdmVersion\"}";
  }

  void requestBytes() {
    QFETCH(QString, op);
    QFETCH(QString, body);
    // Stored for every row, though only the Config body shows them. The certificate row passes
    // another "supi" as an argument, so its body proves that the argument is used and not the
    // stored value.
    TPrefs& p = TPrefs::getInstance();
    p.setString("username", "a\"b\\c Zoë@ws.corvanta.com");
    p.setString("supi", "imsi-001010000000001");
    p.setString("selected_server_ip", "edge1.corvanta.test");
    Calls c;
    if (op == "init") uq::init(c.handler());
    if (op == "init-ike") {
      // Must be stored before init, which reads it while building the request; init() of the
      // fixture removes the key again for the next row.
      p.setBool("enable_ike", true);
      uq::init(c.handler());
    }
    if (op == "reinit") uq::reinit(c.handler());
    if (op == "config") uq::config(c.handler());
    if (op == "connect") QVERIFY(uq::connect(true, c.handler()));
    if (op == "disconnect") uq::disconnect(c.handler());
    if (op == "appclose") uq::appclose(c.handler());
    if (op == "logout") uq::logout();
    if (op == "logout-cleanup") uq::logout(true);
    if (op == "certs") uq::enableUserCerts();
    if (op == "status") uq::getStatus();
    if (op == "logconfig") uq::setLogConfig();
    if (op == "tpm") uq::enableHrt(c.handler(), true);
    if (op == "st-get") uq::splitTunnelGet(c.handler());
    if (op == "st-add") uq::splitTunnelAdd(c.handler(), "10.1.2.0/24");
    if (op == "st-delete") uq::splitTunnelDelete(c.handler(), "10.1.2.0/24");
    if (op == "cert") uq::getUserCertificateVerification(c.handler(), "t-9", "imsi-1", "");
    if (op == "reset") uq::resetService();
    if (op == "ipv6") uq::notifyIPV6Change();
    if (op == "ipv6-on") {
      p.setBool("ipv6", true);
      uq::notifyIPV6Change();
    }
    if (op == "ack") uq::acknowledgeLogUploadSuccess();
    if (op == "kvdm") uq::getKvdmVersion();
    // Also turns the event loop, which the status row needs because its request leaves a turn
    // after the call.
    QVERIFY(sent(1));
    // Compares the whole datagram, so a change in member order, spacing or escaping fails, as does
    // a token that is not the last member.
    QCOMPARE(QString::fromStdString(raw(0)), QString::fromStdString(tokenLast(body.toStdString())));
    QVERIFY(fake_->received().at(0).authorized);
    // Every logged copy hides the token.
    QVERIFY(!log().contains(QString::fromStdString(kToken)));
  }

  // The service reads 1024 bytes: a longer request is not sent and ends by its time-out.
  void oversizedRequestIsNotSent() {
    // With 1000 characters of user name the body has 1079 bytes, and 1154 with the token, so it is
    // over 1024 either way. The pattern below accepts a reported size from 1000 to 1999.
    TPrefs::getInstance().setString("username", QString(1000, 'u'));
    TPrefs::getInstance().setString("supi", "imsi-1");
    TPrefs::getInstance().setString("selected_server_ip", "s");
    Calls c;
    uq::config(c.handler());
    QVERIFY(log().contains(QRegularExpression("\\[PANIC\\].*Error while sending message to ueapp :the request is 1\\d\\d\\d bytes")));
    // The request counts as pending although nothing was sent, so the caller still gets an ending:
    // none after 9 s, and the time-out of Config at 10 s.
    clock_->advance(base::Second * 9);
    QCOMPARE(c.total(), 0);
    clock_->advance(base::Second * 1);
    QCOMPARE(c.timeout, 1);
    QVERIFY(!uq::pendingRequest());
    QCOMPARE(takenSoFar(), std::size_t(0));
  }

  // ------------------------------------------------------------ the pending request

  // Each ending of a pending request runs exactly one callback and leaves the link idle.
  void pendingEndings_data() {
    // Seven actions with five endings each give 35 rows. The seconds must equal the time-outs the
    // link uses. Cleanup has no row, because its wait is 0 s and cleanupEndsAtTheNextTurn covers
    // it.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("reply");  // what the fake does
    QTest::addColumn<int>("timeoutSeconds");
    QTest::addColumn<QString>("expect");
    // The first element spells out the pair type; the bare braces after it take their type from
    // that one.
    for (auto [action, secs] : {std::pair<const char*, int>{"Init", 20}, {"Config", 10}, {"Connect", 60},
                                {"Disconnect", 60}, {"EnableTpm", 20}, {"SplitTunnel", 5},
                                {"GetUserCertificate", 60}}) {
      QTest::newRow(QByteArray(action) + " success") << action << "success" << secs << "success";
      QTest::newRow(QByteArray(action) + " failed") << action << "failed" << secs << "failed";
      QTest::newRow(QByteArray(action) + " time-out") << action << "drop" << secs << "timeout";
      // The service's refusal exists in two forms, and both must end the request through the busy
      // callback.
      QTest::newRow(QByteArray(action) + " busy") << action << "busy" << secs << "busy";
      QTest::newRow(QByteArray(action) + " old busy") << action << "busy-old" << secs << "busy";
    }
  }

  void pendingEndings() {
    QFETCH(QString, action);
    QFETCH(QString, reply);
    QFETCH(int, timeoutSeconds);
    QFETCH(QString, expect);
    // The event ids that end each action, success first. They cannot be derived from the action's
    // name: EnableTpm, for one, ends with "Success" or "TPMAccessDenied".
    const std::map<QString, std::pair<const char*, const char*>> ids = {
        {"Init", {"UeInitSuccess", "UeInitFailed"}},
        {"Config", {"ConfigUpdated", "ConfigUpdateFailed"}},
        {"Connect", {"SessionConnected", "SessionConnectFailed"}},
        {"Disconnect", {"SessionDisconnected", "SessionDisconnectFailed"}},
        {"EnableTpm", {"Success", "TPMAccessDenied"}},
        {"SplitTunnel", {"SplitTunnelGetSuccess", "SplitTunnelGetFailed"}},
        {"GetUserCertificate", {"GetUserCertificateSuccess", "GetUserCertificateFailed"}}};
    // Left as it is, this reply acknowledges the request but sends no event, which is what the
    // time-out rows need.
    uipeers::Reply r;
    if (reply == "success") r.eventID = ids.at(action).first;
    if (reply == "failed") {
      r.eventID = ids.at(action).second;
      r.code = 412;
    }
    if (reply == "busy") r.busy = uipeers::Reply::Busy::kCombined;
    if (reply == "busy-old") r.busy = uipeers::Reply::Busy::kOld;
    fake_->script(action.toStdString(), r);
    TPrefs::getInstance().setString("username", "u@ws.corvanta.com");
    TPrefs::getInstance().setString("supi", "imsi-1");
    TPrefs::getInstance().setString("selected_server_ip", "s");
    // Init starts the listener by itself, but the other requests do not, and without it no event
    // could end them.
    uq::startReceiving();
    Calls c;
    if (action == "Init") uq::init(c.handler());
    if (action == "Config") uq::config(c.handler());
    if (action == "Connect") uq::connect(true, c.handler());
    if (action == "Disconnect") uq::disconnect(c.handler());
    if (action == "EnableTpm") uq::enableHrt(c.handler(), true);
    if (action == "SplitTunnel") uq::splitTunnelGet(c.handler());
    if (action == "GetUserCertificate") uq::getUserCertificateVerification(c.handler(), "t", "imsi-1", "d");
    // Checked before the event loop turns: the action is pending as soon as the call returns.
    QCOMPARE(uq::pendingRequest(), std::optional<QString>(action));
    QVERIFY(uq::eventListenerState().listening);
    QVERIFY(sent(1));
    if (expect != "timeout") {
      WAIT_COMPARE(c.total(), 1);
    } else {
      WAIT_VERIFY(log().contains("Answer of ueapp : OK"));  // the answer ends nothing
      // Stops 1 ms short and then adds that millisecond, so the time-out is pinned from both
      // sides: for Init nothing may run at 19.999 s, and the callback runs at 20 s.
      clock_->advance(base::Second * timeoutSeconds - base::Millisecond);
      QCOMPARE(c.total(), 0);
      clock_->advance(base::Millisecond);
    }
    QCOMPARE(c.total(), 1);
    QCOMPARE(expect == "success" ? c.success : expect == "failed" ? c.failed : expect == "timeout" ? c.timeout : c.busy,
             1);
    QVERIFY(!uq::pendingRequest());
    // Nothing more runs later: the time-out is gone with the request.
    clock_->advance(base::Second * 61);
    // The 61 s are longer than the longest time-out in the table, 60 s, so a timer left running
    // would have added a callback by now.
    QCOMPARE(c.total(), 1);
  }

  // Init starts the listener, so Config's event can arrive here without a call to startReceiving.
  void secondRequestDropsTheFirstHandler() {
    fake_->script("Init", uipeers::Reply{});  // no event
    Calls first, second;
    uq::init(first.handler());
    TPrefs::getInstance().setString("username", "u@ws.corvanta.com");
    TPrefs::getInstance().setString("supi", "imsi-1");
    TPrefs::getInstance().setString("selected_server_ip", "s");
    uq::config(second.handler());
    WAIT_COMPARE(second.success, 1);
    // Longer than the time-outs of both Init (20 s) and Config (10 s). The first handler must stay
    // silent altogether: being replaced does not count as a time-out or a failure.
    clock_->advance(base::Second * 30);
    QCOMPARE(first.total(), 0);
    QCOMPARE(second.total(), 1);
  }

  // A LogConfig or Logout sent while Connect is pending gives Connect a fresh 60 s.
  void sendRestartsTheTimerOfThePendingRequest() {
    fake_->script("Connect", uipeers::Reply{});
    uq::startReceiving();
    Calls c;
    uq::connect(true, c.handler());
    // Connect would end at 60 s. LogConfig at 50 s moves that to 110 s, and Logout at 100 s moves
    // it to 160 s; hence no callback at 159 s and the time-out one second later.
    clock_->advance(base::Second * 50);
    uq::setLogConfig();
    clock_->advance(base::Second * 50);
    uq::logout();
    clock_->advance(base::Second * 59);
    QCOMPARE(c.total(), 0);
    clock_->advance(base::Second * 1);
    QCOMPARE(c.timeout, 1);
    QVERIFY(sent(3));
    QCOMPARE(fake_->actions(), (std::vector<std::string>{"Connect", "LogConfig", "Logout"}));
  }

  void cleanupEndsAtTheNextTurn() {
    Calls c;
    // The listener is not running in this test, so no event can get ahead of the time-out.
    uq::appclose(c.handler());
    clock_->advance(base::Millisecond);
    QCOMPARE(c.timeout, 1);
    QCOMPARE(c.total(), 1);
    QVERIFY(!uq::pendingRequest());
  }

  // A late event after the time-out completes nothing.
  void lateEventRunsNothing() {
    uipeers::Reply late;
    late.eventID = "SessionConnected";
    late.delay = base::Second * 61;
    fake_->script("Connect", late);
    uq::startReceiving();
    Calls c;
    uq::connect(true, c.handler());
    // The fake must have the request before the clock moves, since its delay of 61 s starts from
    // there; otherwise the event would fall due later than the steps below expect.
    QVERIFY(sent(1));
    clock_->advance(base::Second * 60);
    QCOMPARE(c.timeout, 1);
    clock_->advance(base::Second * 1);
    // The late event is still read and recorded as the most recent one, which shows that it
    // arrived and was not merely missed when the callback count stays at 1.
    WAIT_COMPARE(uq::mostRecentUeappEvent().eventID, QString("SessionConnected"));
    QCOMPARE(c.total(), 1);
  }

  void statusIsNotRequestedWhilePending() {
    fake_->script("Connect", uipeers::Reply{});
    Calls c;
    uq::connect(true, c.handler());
    // Skipped without an error or a queue: the request is not sent later when Connect ends, and
    // getStatus has to be called again.
    uq::getStatus();
    QVERIFY(sent(1));
    QCOMPARE(takenSoFar(), std::size_t(1));
    QCOMPARE(fake_->actions(), std::vector<std::string>{"Connect"});
    // The time-out of Connect frees the link, so the next status request may go out.
    clock_->advance(base::Second * 60);
    uq::getStatus();
    QVERIFY(sent(3));  // after the probe
    // The fake has taken three datagrams, but the probe has no action and does not appear in this
    // list.
    QCOMPARE(fake_->actions(), (std::vector<std::string>{"Connect", "GetStatus"}));
  }

  // A status request from a request's own callback goes out: the pending check comes a turn later.
  void statusFromACallback() {
    uq::startReceiving();
    TPrefs::getInstance().setString("username", "u@ws.corvanta.com");
    int done = 0;
    // Only the success callback is given, as the fake's usual reply to Config ends it that way. It
    // asks for the status while the link is still dealing with Config's ending.
    uq::config(UeappResponseHandler{[&](const UeappEvent&) {
                                      uq::getStatus();
                                      ++done;
                                    },
                                    nullptr, nullptr, nullptr});
    WAIT_COMPARE(done, 1);
    QVERIFY(sent(2));
    QCOMPARE(fake_->actions(), (std::vector<std::string>{"Config", "GetStatus"}));
  }

  // The service answers LogConfig with "ConfigUpdated": it waits for Config's own event.
  void logConfigWaitsForConfig() {
    uipeers::Reply slow = uipeers::FakeService::defaultReply("Config");
    // The delay keeps Config pending until the clock is moved, and stays well below its time-out
    // of 10 s.
    slow.delay = base::Second * 2;
    fake_->script("Config", slow);
    uq::startReceiving();
    TPrefs::getInstance().setString("username", "u@ws.corvanta.com");
    TPrefs::getInstance().setString("supi", "imsi-1");
    TPrefs::getInstance().setString("selected_server_ip", "s");
    Calls c;
    uq::config(c.handler());
    // Returns at once but holds the request back; the fake must have seen only Config so far.
    uq::setLogConfig();
    QVERIFY(sent(1));
    QCOMPARE(takenSoFar(), std::size_t(1));
    QCOMPARE(fake_->actions(), std::vector<std::string>{"Config"});
    clock_->advance(base::Second * 2);
    WAIT_COMPARE(c.success, 1);
    QVERIFY(sent(3));  // after the probe
    QCOMPARE(fake_->actions(), (std::vector<std::string>{"Config", "LogConfig"}));
    QVERIFY(eventsCaughtUp());  // LogConfig's "ConfigUpdated" among them
    // LogConfig's answer has the same id as Config's. Since Config has already ended, it finds
    // nothing pending and must not run the handler again.
    QCOMPARE(c.total(), 1);
  }

  // ------------------------------------------------------------ dispatch

  void unsolicitedEventsReachTheSessionHandler() {
    uq::startReceiving();
    auto session = std::make_shared<Session>();
    uq::setUeappSessionEventHandler(session);
    // Sent straight to the event port while nothing is pending, so each event takes the path of
    // the unsolicited ones.
    fake_->sendToEvents(uipeers::FakeService::eventText("DataSessionReleased", 300, base::Json::object()));
    fake_->sendToEvents(uipeers::FakeService::eventText("ReconnectSession", 200, base::Json::object()));
    fake_->sendToEvents(uipeers::FakeService::eventText("UeappUninitialised", 412, base::Json::object()));
    fake_->sendToEvents(uipeers::FakeService::eventText("GetStatusSuccess", 200, {{"State", "SessionConnected"}}));
    WAIT_COMPARE(session->seen.size(), 4);
    QCOMPARE(session->seen, (QStringList{"released:DataSessionReleased", "reconnect:ReconnectSession", "uninitialised",
                                         "status:SessionConnected"}));
    // A status event changes the link's own state as well as informing the handler.
    QCOMPARE(uq::connectionState(), QString("SessionConnected"));

    // Cleared, or the screen gone: nothing reaches it.
    uq::setUeappSessionEventHandler(nullptr);
    fake_->sendToEvents(uipeers::FakeService::eventText("DataSessionReleased", 300, base::Json::object()));
    // The most recent event was "GetStatusSuccess" until now, so this wait really ends with the
    // new one; the handler was cleared, so there is no entry in seen to wait for.
    WAIT_COMPARE(uq::mostRecentUeappEvent().eventID, QString("DataSessionReleased"));
    auto gone = std::make_shared<Session>();
    uq::setUeappSessionEventHandler(gone);
    std::weak_ptr<Session> watch = gone;
    // Drops the last strong reference. That the weak pointer has expired below proves that the
    // link did not keep the object alive.
    gone.reset();
    fake_->sendToEvents(uipeers::FakeService::eventText("UeappUninitialised", 412, base::Json::object()));
    WAIT_COMPARE(uq::mostRecentUeappEvent().eventID, QString("UeappUninitialised"));
    QCOMPARE(session->seen.size(), 4);
    QVERIFY(watch.expired());
  }

  void statusAppliedOnlyWhileIdle() {
    uq::startReceiving();
    auto session = std::make_shared<Session>();
    uq::setUeappSessionEventHandler(session);
    fake_->script("Config", uipeers::Reply{});
    TPrefs::getInstance().setString("username", "u@ws.corvanta.com");
    Calls c;
    uq::config(c.handler());
    fake_->sendToEvents(uipeers::FakeService::eventText("GetStatusSuccess", 200, {{"State", "SessionConnected"}}));
    WAIT_COMPARE(uq::mostRecentUeappEvent().eventID, QString("GetStatusSuccess"));
    // The state is still the one a reset link starts with, although the event was read and
    // recorded: a status that arrives during a request changes neither the state nor the handler.
    QCOMPARE(uq::connectionState(), QString("SessionDisconnected"));
    QVERIFY(session->seen.isEmpty());
    QCOMPARE(c.total(), 0);
  }

  // The same service text is sent for each code, so the result shows which text won: the table's
  // for 200 and 414, the service's own for 415.
  void userTextByCode_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("200 from the table") << 200 << "Request processed successfully.";
    QTest::newRow("414 from the table") << 414 << "Please check your credentials and try to login again";
    QTest::newRow("415 keeps the service's") << 415 << "User Registration Failed due to TCP connection failure";
  }

  void userTextByCode() {
    QFETCH(int, code);
    QFETCH(QString, shown);
    uq::startReceiving();
    fake_->sendToEvents(uipeers::FakeService::eventText("SessionConnectFailed", code, base::Json::object(),
                                                        "User Registration Failed due to TCP connection failure"));
    WAIT_COMPARE(uq::mostRecentUeappEvent().code, code);
    QCOMPARE(uq::mostRecentUeappEvent().userMsg, shown);
  }

  // Datagrams that are no event are dropped and the next one is handled.
  void malformedDatagramsAreDropped_data() {
    // An empty "logged" column means that no particular log line is demanded; the other checks
    // still apply to that row.
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("logged");
    QTest::newRow("no JSON") << QByteArray("not json") << "Ueapp.handleIncomingMessage Error :  ";
    QTest::newRow("not an object") << QByteArray("[1]") << "Ueapp.handleIncomingMessage Error :  ";
    QTest::newRow("no args") << QByteArray("{\"method\":\"event\"}") << "Ueapp.handleIncomingMessage Error :  ";
    QTest::newRow("no Code")
        << QByteArray("{\"method\":\"event\",\"args\":{\"event\":{\"EventID\":\"SessionConnected\",\"UserMsg\":\"\",\"DevMsg\":\"\",\"Data\":{}}}}")
        << "";
    // The byte eb announces a longer UTF-8 sequence, but a quote follows it, so the text cannot be
    // decoded and is refused before it is parsed.
    QTest::newRow("not UTF-8") << QByteArray("{\"method\":\"speedtest\",\"args\":{\"x\":\"Zo\xeb\"}}")
                               << "Error while handling incoming ueapp message :the datagram is not UTF-8";
    QTest::newRow("speed-test progress")
        << QByteArray("{\"method\":\"speedtest\",\"args\":{\"percent\":40}}") << "handleSpeedTestProgress :{\"percent\":40}";
  }

  void malformedDatagramsAreDropped() {
    QFETCH(QByteArray, datagram);
    QFETCH(QString, logged);
    uq::startReceiving();
    // Keeps Connect pending, so that a datagram wrongly taken for its event would show in the
    // callback count or as an idle link.
    fake_->script("Connect", uipeers::Reply{});
    Calls c;
    uq::connect(true, c.handler());
    fake_->sendToEvents(datagram.toStdString());
    // Read: every datagram is logged, or refused as not UTF-8.
    WAIT_VERIFY(log().contains("ueapp.handleIncomingMessage message: ") || log().contains("the datagram is not UTF-8"));
    QCOMPARE(uq::mostRecentUeappEvent().eventID, QString());  // never the most recent event
    // A valid event that ends no request and, with version 0.0.0, starts no version check. Its
    // arrival proves that the listener goes on reading after the bad datagram.
    fake_->sendToEvents(uipeers::FakeService::eventText("GetKvdmVersion", 200, {{"Version", "0.0.0"}}));
    WAIT_COMPARE(uq::mostRecentUeappEvent().eventID, QString("GetKvdmVersion"));
    QCOMPARE(c.total(), 0);
    QCOMPARE(uq::pendingRequest(), std::optional<QString>("Connect"));
    if (!logged.isEmpty()) QVERIFY2(log().contains(logged), qPrintable(log().right(2000)));
  }

  // The rows that complete no request of this window, and the version check.
  void otherDispatchRows_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("compatible");  // "true", "false" or "" (not checked)
    QTest::newRow("same version") << "GetKvdmVersion" << "1.0.0" << "Version Matched" << "true";
    QTest::newRow("other version") << "GetKvdmVersion" << "2.0.0" << "Version Miss-Matched" << "false";
    QTest::newRow("no version") << "GetKvdmVersion" << "0.0.0" << "" << "";
    QTest::newRow("automatic log upload") << "AutoLogUpload" << "" << "AUTO LOG UPLOAD DETECTED at Ueapp" << "";
    QTest::newRow("disconnect accepted") << "DisconnectAccept" << "" << "DISCONNECT ACCEPTED EVENT TRIGGERED" << "";
    QTest::newRow("geo latency answer") << "GeoLatencyTestSuccess" << "" << "" << "";
    QTest::newRow("always-on answer") << "AlwaysOnFailed" << "" << "" << "";
    QTest::newRow("unknown") << "NoSuchEvent" << "" << "" << "";
  }

  void otherDispatchRows() {
    QFETCH(QString, id);
    QFETCH(QString, version);
    QFETCH(QString, logged);
    QFETCH(QString, compatible);
    // This key is not among those init() removes, so a result left by an earlier row would
    // otherwise be taken for this one.
    TPrefs::getInstance().remove("version_compatibility");
    uq::startReceiving();
    int checks = 0;
    uq::setVersionCheckHandler(VersionCheckHandler{[&] { ++checks; }});
    fake_->script("Connect", uipeers::Reply{});
    Calls c;
    // Pending throughout, to prove that none of these events completes a request it does not
    // belong to.
    uq::connect(true, c.handler());
    base::Json data = base::Json::object();
    // An empty column leaves the member out altogether instead of sending an empty version.
    if (!version.isEmpty()) data["Version"] = version.toStdString();
    fake_->sendToEvents(uipeers::FakeService::eventText(id.toStdString(), 200, data));
    WAIT_COMPARE(uq::mostRecentUeappEvent().eventID, id);
    QCOMPARE(c.total(), 0);
    QCOMPARE(uq::pendingRequest(), std::optional<QString>("Connect"));
    if (!logged.isEmpty()) QVERIFY2(log().contains(logged), qPrintable(log().right(1500)));
    if (compatible.isEmpty()) {
      QCOMPARE(checks, 0);
      QVERIFY(!TPrefs::getInstance().containsKey("version_compatibility"));
    } else {
      QCOMPARE(checks, 1);
      // The outer value tells whether reading worked, the inner optional whether the key exists;
      // both must hold. Version 1.0.0 equals the window's own and stores true, while 2.0.0 stores
      // false.
      QCOMPARE(*TPrefs::getInstance().getBool("version_compatibility"), std::optional<bool>(compatible == "true"));
      QCOMPARE(TPrefs::getInstance().getString("talvo_service_app_version")->value_or(""), version);
      QCOMPARE(TPrefs::getInstance().getString("talvo_app_version")->value_or(""), QString("1.0.0"));
    }
  }

  // Without a UI log path the debug line shows the service's log path; the request carries the empty one.
  void initWithoutLogPath() {
    const QString kept = TalLog::logFilePath;
    TalLog::logFilePath.clear();
    Calls c;
    uq::init(c.handler());
    // Restored right after the call because log() finds the file through this path. The request is
    // already built by then and keeps the empty one.
    TalLog::logFilePath = kept;
    QVERIFY(sent(1));
    QCOMPARE(QString::fromStdString(raw(0)),
             QString::fromStdString(tokenLast(
                 "{\"action\":\"Init\",\"appversion\":\"1.0.0\",\"EnableIKEEXT\":false,\"logfile\":\"\",\"loglevel\":6}")));
    QVERIFY(log().contains("[DEBUG] /var/log/talvo_service.log"));
  }

  // The passcode never reaches a log line.
  void passcodeIsNotLogged() {
    uq::startReceiving();
    Calls c;
    // The lambda is called on the spot: it takes the fake's usual Init reply and adds the passcode
    // to its data.
    fake_->script("Init", [] {
      uipeers::Reply r = uipeers::FakeService::defaultReply("Init");
      r.data["unInstallCode"] = 987123;
      return r;
    }());
    uq::init(c.handler());
    WAIT_COMPARE(c.success, 1);
    // The handler still receives the real number; only the logged copy is masked.
    QCOMPARE(c.last.data.value("unInstallCode").toInt(), 987123);
    // The member is spelled with a capital here and has another value, so the masking is tested
    // for both spellings.
    fake_->sendToEvents(uipeers::FakeService::eventText("GetStatusSuccess", 200, {{"UnInstallCode", 987124}}));
    WAIT_COMPARE(uq::mostRecentUeappEvent().eventID, QString("GetStatusSuccess"));
    QVERIFY(log().contains("\"unInstallCode\":\"***\""));
    // The digits shared by 987123 and 987124, so one search covers both passcodes.
    QVERIFY(!log().contains("98712"));
  }

  // ------------------------------------------------------------ test mode

  void testModeAnswersWithCannedEvents_data() {
    // Init has no row because it switches test mode off; initSwitchesTestModeOff covers it.
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("event");
    QTest::newRow("reinit") << "reinit" << "UeInitSuccess";
    QTest::newRow("config") << "config" << "ConfigUpdated";
    QTest::newRow("connect") << "connect" << "SessionConnected";
    QTest::newRow("disconnect") << "disconnect" << "SessionDisconnected";
    QTest::newRow("split tunnel add") << "st-add" << "SplitTunnelAddSuccess";
    QTest::newRow("status") << "status" << "GetStatusSuccess";
  }

  void testModeAnswersWithCannedEvents() {
    QFETCH(QString, op);
    QFETCH(QString, event);
    TPrefs::getInstance().setBool("test_ue", true);
    Calls c;
    if (op == "reinit") uq::reinit(c.handler());
    if (op == "config") uq::config(c.handler());
    if (op == "connect") uq::connect(true, c.handler());
    if (op == "disconnect") uq::disconnect(c.handler());
    if (op == "st-add") uq::splitTunnelAdd(c.handler(), "10.0.0.1");
    if (op == "status") uq::getStatus();
    // The canned event comes 3 s after the call: nothing may have been handled at 2999 ms, and the
    // next millisecond brings it.
    clock_->advance(base::Millisecond * 2999);
    QCOMPARE(uq::mostRecentUeappEvent().eventID, QString());
    clock_->advance(base::Millisecond);
    QCOMPARE(uq::mostRecentUeappEvent().eventID, event);
    // A status request has no handler, so its effect is read from the link's state.
    if (op == "status") {
      QCOMPARE(uq::connectionState(), QString("SessionConnected"));
    } else {
      QCOMPARE(c.success, 1);
    }
    // Nothing may reach the service in test mode, not even alongside the canned answer.
    QCOMPARE(takenSoFar(), std::size_t(0));
  }

  void initSwitchesTestModeOff() {
    TPrefs::getInstance().setBool("test_ue", true);
    Calls c;
    uq::init(c.handler());
    QCOMPARE(*TPrefs::getInstance().getBool("test_ue"), std::optional<bool>(false));
    // The clock is not advanced, so a canned answer could not arrive; this success comes from the
    // fake and shows that the request was really sent.
    WAIT_COMPARE(c.success, 1);
  }

  // ------------------------------------------------------------ sync timer and timers

  void oneSyncTimer() {
    // Each start replaces the timer before it. One timer of 5 s ticks three times in 15 s, while
    // five of them would have sent fifteen requests.
    for (int i = 0; i < 5; ++i) uq::startSyncTimer();
    clock_->advance(base::Second * 15);
    QVERIFY(sent(3));
    QCOMPARE(takenSoFar(), std::size_t(3));
    QCOMPARE(fake_->actions(), (std::vector<std::string>{"GetStatus", "GetStatus", "GetStatus"}));
  }

  void timersDoNotPileUp() {
    uq::startReceiving();
    TPrefs::getInstance().setString("username", "u@ws.corvanta.com");
    auto cycle = [&] {
      // One object for all four requests, so the expected count rises by one with each step. A
      // wait that fails returns from this lambda, not from the test.
      Calls c;
      uq::init(c.handler());
      WAIT_COMPARE(c.success, 1);
      uq::config(c.handler());
      WAIT_COMPARE(c.success, 2);
      uq::connect(true, c.handler());
      WAIT_COMPARE(c.success, 3);
      uq::disconnect(c.handler());
      WAIT_COMPARE(c.success, 4);
      clock_->advance(base::Second * 2);  // the answer waits end
    };
    // The first cycle runs before the count is taken, so that timers which stay alive once created
    // are part of the baseline.
    cycle();
    const int before = kit::UiTimer::liveCount();
    for (int i = 0; i < 10; ++i) cycle();
    // Ten more cycles make forty requests; a timer left behind by each would show here.
    QCOMPARE(kit::UiTimer::liveCount(), before);
  }

  // ------------------------------------------------------------ the command token

  void tokenStates_data() {
    // "form" says how the file is written, "state" is the name the link must report, and "sends"
    // tells whether a request may go out.
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("sends");
    QTest::newRow("present") << "lf" << "ok" << true;
    QTest::newRow("with CRLF") << "crlf" << "ok" << true;
    QTest::newRow("missing") << "missing" << "missing" << false;
    QTest::newRow("a folder in its place") << "folder" << "unreadable" << false;
    QTest::newRow("63 characters") << "short" << "malformed" << false;
    QTest::newRow("upper-case hex") << "upper" << "malformed" << false;
  }

  void tokenStates() {
    QFETCH(QString, form);
    QFETCH(QString, state);
    QFETCH(bool, sends);
    // Takes away the good token that init() wrote; the "missing" row needs nothing more.
    QFile::remove(tokenPath());
    if (form == "lf") writeToken(QByteArray::fromStdString(kToken) + "\n");
    if (form == "crlf") writeToken(QByteArray::fromStdString(kToken) + "\r\n");
    if (form == "folder") QVERIFY(QDir().mkpath(tokenPath()));
    // Drops the first character, which leaves 63.
    if (form == "short") writeToken(QByteArray::fromStdString(kToken.substr(1)) + "\n");
    if (form == "upper") writeToken(QByteArray::fromStdString(kToken).toUpper() + "\n");
    Calls c;
    uq::init(c.handler());
    QCOMPARE(commandTokenStateName(uq::commandTokenState().state), state);
    QCOMPARE(uq::commandTokenState().path, tokenPath());
    if (sends) {
      WAIT_COMPARE(c.success, 1);
    } else {
      QVERIFY(log().contains("Command token " + tokenPath() + ": " + state));
      QVERIFY(log().contains(QRegularExpression("\\[PANIC\\].*Error while sending message to ueapp :no valid command token")));
      // As with an oversized request, Init stays pending without having been sent, and its caller
      // learns of it through the time-out of 20 s.
      clock_->advance(base::Second * 20);
      QCOMPARE(c.timeout, 1);
      QCOMPARE(takenSoFar(), std::size_t(0));
    }
    // QFile::remove does not delete a folder, so writeToken in the next init() could not create
    // its file while this one stands.
    if (form == "folder") QVERIFY(QDir().rmdir(tokenPath()));
    QVERIFY(!log().contains(QString::fromStdString(kToken)));
  }

  // A token made or replaced later is read before the next send.
  void tokenIsReadAgain() {
    QFile::remove(tokenPath());
    fake_->script("Init", uipeers::Reply{});
    Calls c;
    uq::init(c.handler());
    QCOMPARE(uq::commandTokenState().state, CommandTokenState::Kind::kMissing);
    writeToken(QByteArray::fromStdString(kToken) + "\n");
    // The send itself reads the file again. Init is not repeated once a token exists, so the fake
    // sees LogConfig alone.
    uq::setLogConfig();
    QVERIFY(sent(1));
    QCOMPARE(fake_->actions(), std::vector<std::string>{"LogConfig"});
    QCOMPARE(uq::commandTokenState().state, CommandTokenState::Kind::kOk);

    // Now the link already holds a valid token, and the replaced file must be picked up all the
    // same.
    const std::string next(64, 'b');
    fake_->setToken(next);
    writeToken(QByteArray::fromStdString(next) + "\n");
    uq::logout();
    QVERIFY(sent(2));
    QVERIFY(fake_->received().at(1).authorized);
  }

  // The service refuses a stale token: the state says so, the file is read again before the next send.
  void refusedToken() {
    // The fake now expects another token than the file holds, so the first request arrives but is
    // refused.
    fake_->setToken(std::string(64, 'c'));
    uq::logout();
    QVERIFY(sent(1));
    // Needs a wait, because the refusal is known only once the service's answer has been read.
    WAIT_COMPARE(uq::commandTokenState().state, CommandTokenState::Kind::kRefused);
    QVERIFY(log().contains("Command token " + tokenPath() + ": refused"));
    writeToken(QByteArray(64, 'c') + "\n");
    uq::logout();
    QVERIFY(sent(2));
    QVERIFY(fake_->received().at(1).authorized);
    QCOMPARE(uq::commandTokenState().state, CommandTokenState::Kind::kOk);
  }

  // Read as another user: without the file's group the system refuses it, with the group it reads.
  void tokenReadAsAnotherUser_data() {
    QTest::addColumn<bool>("withGroup");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("reason");
    QTest::newRow("nobody") << false << "unreadable" << "Permission denied";
    QTest::newRow("nobody with the file's group") << true << "ok" << "";
  }

  void tokenReadAsAnotherUser() {
    QFETCH(bool, withGroup);
    QFETCH(QString, state);
    QFETCH(QString, reason);
    REQUIRE_PEER_OR_SKIP(::geteuid() == 0, "running as another user needs root");
    // A separate folder, because a QTemporaryDir is open to its owner alone and the other user
    // could not even reach the file; mode 0755 below lets everyone enter.
    QTemporaryDir d(QDir::tempPath() + "/ui-token-XXXXXX");
    QVERIFY(::chmod(d.path().toLocal8Bit().constData(), 0755) == 0);
    const QString path = d.path() + "/cmd.token";
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(kToken) + "\n");
    f.close();
    const gid_t adm = 4;  // a group "nobody" is not in
    QVERIFY(::chown(path.toLocal8Bit().constData(), 0, adm) == 0);
    // Owner and group may read, others have no rights: "nobody" is refused without the group and
    // can read with it.
    QVERIFY(::chmod(path.toLocal8Bit().constData(), 0640) == 0);
    QProcess p;
    // The supplementary groups are set or cleared explicitly, because a process started by root
    // would otherwise keep root's and could gain access through them.
    p.start("setpriv", {"--reuid=nobody", "--regid=nogroup", withGroup ? QString("--groups=%1").arg(adm) : "--clear-groups",
                        UI_LINK_PROBE, "token", path});
    QVERIFY(p.waitForFinished(20000));
    // The probe prints state, reason and group, separated by bars.
    QStringList out = QString::fromUtf8(p.readAllStandardOutput()).trimmed().split('|');
    QCOMPARE(out.size(), 3);
    QCOMPARE(out[0], state);
    QCOMPARE(out[1], reason);
    // Expected in both rows: the group can be looked up even when the contents cannot be read.
    QCOMPARE(out[2], QString::fromLocal8Bit(getgrgid(adm)->gr_name));
  }

  // ------------------------------------------------------------ the listener

  // A datagram whose sender is not on 127.0.0.0/8 is dropped: sent from a veth
  // address of a network namespace the test makes.
  void datagramFromOutsideLoopbackIsDropped() {
    REQUIRE_PEER_OR_SKIP(::geteuid() == 0, "a network namespace needs root");
    // The process id in the name keeps two runs at the same time from using the same namespace.
    const QString ns = QString("uilink%1").arg(::getpid());
    // True only if the command ended within 10 s with exit code 0.
    auto ip = [](QStringList args) {
      QProcess p;
      p.start("ip", args);
      return p.waitForFinished(10000) && p.exitCode() == 0;
    };
    QVERIFY(ip({"netns", "add", ns}));
    // QVERIFY leaves the function early when it fails, so the namespace is removed by a
    // destructor. The object is made after the namespace was added, so there is something to
    // delete.
    struct Drop {
      QString ns;
      ~Drop() { QProcess::execute("ip", {"netns", "del", ns}); }
    } drop{ns};
    QVERIFY(ip({"-n", ns, "link", "set", "lo", "up"}));
    QVERIFY(ip({"-n", ns, "link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    QVERIFY(ip({"-n", ns, "addr", "add", "10.213.7.1/24", "dev", "v0"}));
    QVERIFY(ip({"-n", ns, "link", "set", "v0", "up"}));
    // One end of a veth pair has no carrier until its peer is up too.
    QVERIFY(ip({"-n", ns, "link", "set", "v1", "up"}));
    QProcess p;
    // The listener runs in a process of its own, because it has to live inside the namespace
    // together with the sender.
    p.start("ip", {"netns", "exec", ns, UI_LINK_PROBE, "listener", "9384", "10.213.7.1"});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
    QVERIFY2(out.size() >= 2, qPrintable(p.readAllStandardError()));
    QCOMPARE(out[0], QString());  // the veth sender's event never became an event
    // The event sent from loopback is the counterpart: it shows that the listener was working, so
    // the empty first line means a dropped datagram and not a dead socket.
    QCOMPARE(out[1], QString("FromLoopback"));
  }

  void listenerIsOneSocket() {
    uq::startReceiving();
    uq::startReceiving();
    QProcess ss;
    ss.start("ss", {"-H", "-uln", QString("sport = :%1").arg(settings().eventPort)});
    QVERIFY(ss.waitForFinished(5000));
    // ss prints one line per socket and no header; empty parts are skipped so that the final line
    // break is not counted.
    QCOMPARE(QString::fromUtf8(ss.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size(), 1);
  }

  void listenerBindsOnce() {
    uq::startReceiving();
    uq::startReceiving();
    QVERIFY(uq::eventListenerState().listening);
    // Our socket shares nothing: another one cannot bind the port, address reuse or not.
    int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    // On Linux two UDP sockets can share an address through this option only if both set it, so
    // the bind below fails just because the link's socket did not.
    int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(settings().eventPort));
    QCOMPARE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
    ::close(other);
  }

  void portHeldByAnother() {
    int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(settings().eventPort));
    // Holds the port before the link tries to; the link's own bind must then fail, even though
    // this socket allows reuse.
    QCOMPARE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    uq::startReceiving();
    // The failure does not stop the program: it is kept in the listener state with a reason and
    // written to the log.
    QVERIFY(!uq::eventListenerState().listening);
    QVERIFY(!uq::eventListenerState().error.isEmpty());
    QVERIFY(log().contains(QRegularExpression("\\[PANIC\\].*Error while starting the event listener on 127.0.0.1:" +
                                              QString::number(settings().eventPort))));
    QProcess ss;
    ss.start("ss", {"-H", "-uln", QString("sport = :%1").arg(settings().eventPort)});
    QVERIFY(ss.waitForFinished(5000));
    QCOMPARE(QString::fromUtf8(ss.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size(), 1);  // the other's only
    ::close(other);
  }

  // ------------------------------------------------------------ native channels

  void nativeChannelsAreNotImplemented() {
    // Both stay empty until their callback runs, which lets the wait tell "not answered yet" from
    // "answered with an error".
    std::optional<base::Status> tvpn, hostlink;
    TVPN::disconnect([&](base::Status st) { tvpn = st; });
    Hostlink::reStartServices([&](base::Status st) { hostlink = st; });
    WAIT_VERIFY(tvpn.has_value() && hostlink.has_value());
    // Here the optional is known to be filled, and the inner has_value is that of the status:
    // false means an error, whose text is checked below.
    QVERIFY(!tvpn->has_value());
    QVERIFY(!hostlink->has_value());
    QVERIFY(QString::fromStdString(tvpn->error().Text()).contains("not implemented"));
  }
};

// Supplies main() with a Qt application, whose event loop the waits run. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(UeappTest)
#include "ueapp_test.moc"
