// The log upload against the local HTTPS cloud: what the archive holds, what
// the request carries, the progress and outcome the handler hears, and what is
// left on disk afterwards, on a manual clock in a fixed time zone.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

#include <ctime>

#include "common/base/clock.h"
#include "tools/fakecloud/fakecloud.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tallog_reporter.h"
#include "ui/services/tprefs.h"
#include "ui/testing/require_peer.h"
#include "ui/utils/utils.h"

using namespace ui;

namespace {

// 2021-09-08 06:05:02 UTC, 01:05:02 in the test's zone (UTC-5).
const base::TimePoint kStart = base::TimePoint(std::chrono::seconds(1631081102));

// What a handler heard, in order: "start", "p0.3", ..., "done:true".
struct Recorder : LogFileUploadHandler {
  QStringList events;
  // The same fractions as in events, kept as numbers so that range and order can be checked.
  QList<double> progress;
  void onUploadStart() override { events << "start"; }
  void onUploadProgressChange(double f) override {
    progress << f;
    events << QString("p%1").arg(f);
  }
  void onUploadComplete(bool ok) override { events << QString("done:%1").arg(ok ? "true" : "false"); }
  bool finished() const { return !events.isEmpty() && events.last().startsWith("done:"); }
};

// The log lines written while it lives (the debug console's form).
struct Console {
  // Static because a Qt message handler is a plain function pointer and its lambda can capture
  // nothing. So just one Console may live at a time; the lines stay readable until the next one
  // clears them.
  static inline QStringList lines;
  QtMessageHandler old;
  Console() {
    lines.clear();
    // Level 6 lets trace lines through, which the default level would drop before the echo.
    TalLog::level = 6;
    old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      // TalLog's echo begins with its tag, such as "[ERROR] ", without the time or "[QL]" of the
      // file's lines. Messages that do not begin with a bracket are ignored.
      if (m.startsWith('[')) lines << m;
    });
  }
  ~Console() {
    qInstallMessageHandler(old);
    // Sets the default level again, not the one found at the start.
    TalLog::level = 2;
  }
};

void WriteFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  // QVERIFY leaves just the function it stands in, so a failed open is recorded as a failure but
  // the calling test goes on.
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(content);
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  // A file that cannot be opened reads as empty, so the caller's comparison fails on the content.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The entry names of a ZIP archive as `unzip -l` lists them, in order.
QStringList UnzipNames(const QByteArray& archive, const QString& scratch) {
  // unzip needs a file, so the received bytes are put on disk for the call and removed afterwards.
  WriteFile(scratch, archive);
  QProcess p;
  p.start("unzip", {"-Z1", scratch});
  // If unzip cannot be started or prints nothing, the list is empty and the comparison of names
  // fails.
  p.waitForFinished(10000);
  QFile::remove(scratch);
  QStringList names = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  return names;
}

QStringList ZipsIn(const QString& folder) { return QDir(folder).entryList({"*.zip"}, QDir::Files); }

// A plain-HTTP peer that keeps each request's raw bytes and answers 200, so
// the order and form of the parts on the wire can be read.
class RawPeer : public QObject {
 public:
  QTcpServer server;
  QList<QByteArray> requests;
  RawPeer() {
    // Without a port argument the system picks a free one; the test reads it back with serverPort.
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* s = server.nextPendingConnection();
      // A request may arrive in several pieces, so each connection collects its bytes in a buffer
      // that the lambda below keeps alive.
      auto buf = std::make_shared<QByteArray>();
      connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
        *buf += s->readAll();
        qsizetype head = buf->indexOf("\r\n\r\n");
        // The empty line that ends the headers has not come yet; wait for more bytes.
        if (head < 0) return;
        // Header names may be in any case. Lowering the copy does not change its length, so the
        // index fits the original buffer too.
        qsizetype at = buf->toLower().indexOf("content-length:");
        // 15 is the length of "content-length:", so this takes the text from there to the end of
        // the line.
        qsizetype len = buf->mid(at + 15, buf->indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        // The 4 bytes are the blank line's "\r\n\r\n". With head at 200 and a length of 1000, the
        // request is complete at 1204 bytes.
        if (buf->size() < head + 4 + len) return;
        requests << *buf;
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        // disconnectFromHost sends what is still waiting to be written before it closes, so the
        // answer gets out.
        s->disconnectFromHost();
      });
    });
  }
};

}  // namespace

// The cloud, the clock and the settings are shared by all tests here. The cloud's list of requests
// keeps growing, so tests compare against a count taken beforehand, and a test that changes
// configApiBase puts it back.
class TalLogReporterTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  QString ui_, svc_;
  // The clock stands still unless a test moves it, which makes archive names and time stamps
  // predictable.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(kStart);
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;

  QString uiLog() const { return ui_ + "/log/corvantauiql.log"; }
  QString serviceLog() const { return svc_ + "/log/talvo.log"; }
  QString trayLog() const { return svc_ + "/log/corvantaTrayLog.log"; }
  QString userInfo() const { return ui_ + "/log/userInfo.json"; }

  // Brings the three logs to a known state: each is removed first, so one left by an earlier test
  // does not count as present.
  void putLogs(bool ui, bool service, bool tray) {
    for (auto [path, present, text] : {std::tuple{uiLog(), ui, QByteArray("ui log line\n")},
                                       std::tuple{serviceLog(), service, QByteArray("service log line\n")},
                                       std::tuple{trayLog(), tray, QByteArray("tray log line\n")}}) {
      QFile::remove(path);
      if (present) WriteFile(path, text);
    }
  }

  // Runs one upload to its end and returns what the handler heard. The answer, if asked for, is
  // whatever done received, which is no value after a failure.
  std::shared_ptr<Recorder> upload(std::optional<HttpAnswer>* answer = nullptr, const char* tag = "settings_page:908") {
    auto rec = std::make_shared<Recorder>();
    bool done = false;
    tallog_reporter::sendLogsToTalClientServer(rec, tag, [&, answer](std::optional<HttpAnswer> a) {
      if (answer) *answer = std::move(a);
      done = true;
    });
    // qWaitFor keeps the event loop going, and the reporter needs that for its queued steps. A
    // timeout gives just a warning here; the caller's check of the last event is what fails.
    if (!QTest::qWaitFor([&] { return done; }, 20000)) qWarning("the upload did not end");
    return rec;
  }

 private slots:
  void initTestCase() {
    // "EST5" is UTC-5 without daylight saving, so the September and January times in these tests
    // have the same offset. tzset makes the C library take it up before a local time is formed.
    qputenv("TZ", "EST5");
    tzset();
    ui_ = dir_.path() + "/ui";
    svc_ = dir_.path() + "/service";
    // The two folders are set before the first calls below that depend on them, so the tests stay
    // inside the temporary directory.
    qputenv("CORVANTA_UI_DATA", ui_.toUtf8());
    qputenv("TALVO_DATA", svc_.toUtf8());
    QVERIFY(makeAppDocsDir());
    // Just the path is set, and TalLog::init is not called. isInitialised therefore stays false,
    // log lines go to the console alone, and the UI log holds exactly what putLogs wrote.
    TalLog::logFilePath = getAppDocsDir() + "/log/" + TalLog::_logFilename;
    base::SetClock(clock_);
    pki_ = fakecloud::TestPki::Make((dir_.path() + "/pki").toStdString());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    // One endpoint for each outcome; a test picks one by putting its prefix, such as "/broken/",
    // into configApiBase.
    cloud_->Handle("POST", "/diag/upload", [](const fakecloud::Request&) { return fakecloud::Reply{200, "stored"}; });
    cloud_->Handle("POST", "/broken/diag/upload",
                   [](const fakecloud::Request&) { return fakecloud::Reply{500, "no"}; });
    cloud_->Handle("POST", "/hung/diag/upload", [](const fakecloud::Request&) {
      fakecloud::Reply r{200, "late"};
      r.holdUntilStop = true;
      return r;
    });
    cloud_->Start();
    // The cloud's certificate comes from the test PKI, so the client is given that CA before the
    // first request.
    settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
  }
  void cleanupTestCase() {
    cloud_.reset();
    base::SetClock(nullptr);
  }
  // Runs before each test and each data row. It undoes the minute added by the hung endpoint test
  // and the user name stored by the first test.
  void init() {
    clock_->Set(kStart);
    TPrefs::getInstance().remove("username");
  }

  // The three logs from their two folders: the archive's entries in order,
  // the request's parts, the progress, the outcome, and what stays on disk.
  void uploadsAllThreeLogs() {
    putLogs(true, true, true);
    TPrefs::getInstance().setString("username", "alice@acme.corvanta.com");
    // Counted before the upload, so requests from other tests do not matter.
    size_t before = cloud_->Requests("/diag/upload").size();
    std::optional<HttpAnswer> answer;
    auto rec = upload(&answer);

    QCOMPARE(rec->events.first(), QString("start"));
    QCOMPARE(rec->events.last(), QString("done:true"));
    QVERIFY(answer.has_value());
    QCOMPARE(answer->status, 200);
    QVERIFY(!rec->progress.isEmpty());
    for (qsizetype i = 0; i < rec->progress.size(); ++i) {
      QVERIFY(rec->progress[i] >= 0.0 && rec->progress[i] <= 1.0);
      // Strictly rising, not just non-falling, because postLogFile passes a repeated tenth on only
      // once.
      if (i) QVERIFY(rec->progress[i] > rec->progress[i - 1]);
    }
    QCOMPARE(rec->progress.last(), 1.0);

    auto got = cloud_->Requests("/diag/upload");
    QCOMPARE(got.size(), before + 1);
    const fakecloud::Request& r = got.back();
    QCOMPARE(QString::fromStdString(r.Header("Content-ID")), QString("userInfo"));
    QVERIFY(QString::fromStdString(r.Header("Content-Type")).startsWith("multipart/form-data; boundary="));
    QCOMPARE(r.files.size(), size_t(2));
    // Each part is a tuple of part name, file name and content.
    auto [infoName, infoFile, infoContent] = r.files[0];
    auto [zipName, zipFile, zipContent] = r.files[1];
    QCOMPARE(QString::fromStdString(infoName), QString("userInfo.json"));
    QCOMPARE(QString::fromStdString(infoFile), QString("userInfo.json"));
    // Compared byte for byte, key order included. A QJsonObject would sort timeStamp before
    // user_id; the reporter joins the text by hand and keeps this order.
    const QByteArray expected = R"({"user_id":"alice@acme.corvanta.com","timeStamp":"Wed Sep 08 01:05:02 2021"})";
    QCOMPARE(QByteArray::fromStdString(infoContent), expected);
    // 06:05:02 UTC is 01:05:02 in the test's zone, and the name uses local time.
    QCOMPARE(QString::fromStdString(zipName), QString("windows-2021-09-08-01-05-02.zip"));
    QCOMPARE(QString::fromStdString(zipFile), QString("windows-2021-09-08-01-05-02.zip"));
    QCOMPARE(UnzipNames(QByteArray::fromStdString(zipContent), dir_.path() + "/got.zip"),
             (QStringList{"corvantauiql.log", "talvo.log", "corvantaTrayLog.log"}));

    // The archive is gone; userInfo.json stays beside the UI log.
    QCOMPARE(ZipsIn(ui_ + "/log"), QStringList());
    QCOMPARE(ReadFile(userInfo()), expected);
    // The archive is built beside the UI log, so the service's folder must show no trace of one
    // either.
    QCOMPARE(ZipsIn(svc_ + "/log"), QStringList());
  }

  // The order and form of the parts on the wire.
  void partsOnTheWire() {
    putLogs(true, true, true);
    RawPeer peer;
    settings().configApiBase = QString("http://127.0.0.1:%1/").arg(peer.server.serverPort());
    auto rec = upload();
    // Put back before the first check, because a failing QCOMPARE returns at once and would leave
    // later tests with this peer's address.
    settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
    QCOMPARE(rec->events.last(), QString("done:true"));
    QCOMPARE(peer.requests.size(), 1);
    const QByteArray& raw = peer.requests[0];
    QVERIFY(raw.startsWith("POST /diag/upload HTTP/1.1\r\n"));
    QVERIFY(raw.contains("\r\nContent-ID: userInfo\r\n"));
    qsizetype info = raw.indexOf("name=\"userInfo.json\"; filename=\"userInfo.json\"");
    qsizetype zip = raw.indexOf("name=\"windows-2021-09-08-01-05-02.zip\"; filename=\"windows-2021-09-08-01-05-02.zip\"");
    // indexOf gives -1 for text that is not there, so this also fails when one of the parts is
    // absent.
    QVERIFY(info > 0 && zip > info);
    // Counts just the headers of the two parts: the request's own Content-Type goes on with ";
    // boundary=" where this text has its line end.
    QCOMPARE(raw.count("content-type: multipart/form-data\r\n"), 2);
    // init removed the user name, so the value is null without quotes.
    QVERIFY(raw.contains(R"({"user_id":null,"timeStamp":"Wed Sep 08 01:05:02 2021"})"));
  }

  void missingLogs_data() {
    QTest::addColumn<bool>("ui");
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<QStringList>("lines");  // the lines after the three path lines
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("all there") << true << true << true << QStringList{"[ERROR] All the log files exist"}
                               << QStringList{"corvantauiql.log", "talvo.log", "corvantaTrayLog.log"};
    QTest::newRow("tray missing") << true << true << false
                                  << QStringList{"[ERROR] One or more log file(s) missing",
                                                 "[ERROR] corvantaTrayLog.log was missing."}
                                  << QStringList{"corvantauiql.log", "talvo.log"};
    QTest::newRow("service missing") << true << false << true
                                     << QStringList{"[ERROR] One or more log file(s) missing",
                                                    "[ERROR] talvo.log was missing."}
                                     << QStringList{"corvantauiql.log", "corvantaTrayLog.log"};
    // Two logs are absent but one line is expected, since the reporter names just the first it
    // finds, and the UI log comes first.
    QTest::newRow("UI and service missing") << false << false << true
                                            << QStringList{"[ERROR] One or more log file(s) missing",
                                                           "[ERROR] corvantauiql.log was missing."}
                                            << QStringList{"corvantaTrayLog.log"};
  }
  void missingLogs() {
    QFETCH(bool, ui);
    QFETCH(bool, service);
    QFETCH(bool, tray);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, entries);
    putLogs(ui, service, tray);
    size_t before = cloud_->Requests("/diag/upload").size();
    // Installed before the upload starts, so index 0 is the run's first line.
    Console console;
    auto rec = upload();
    QCOMPARE(rec->events.last(), QString("done:true"));
    QStringList& l = Console::lines;
    QCOMPARE(l.mid(0, 5), (QStringList{"[TRACE] sendLogsToTalClientServer",
                                       "[ERROR] Invoked from line: settings_page:908",
                                       "[ERROR] --- -== - --- LOG FILE : " + uiLog() + " -== -",
                                       "[ERROR] --- -== - --- MAIN LOG FILE : " + serviceLog() + " -== -",
                                       "[ERROR] --- -== - --- TRAY LOG FILE : " + trayLog() + " -== -"}));
    // One line follows the five fixed ones when the logs are all there, two otherwise, so the next
    // block begins at index 6 or 7.
    QCOMPARE(l.mid(5, lines.size()), lines);
    QCOMPARE(l.mid(5 + lines.size(), 3),
             (QStringList{"[DEBUG] OS = windows",
                          "[DEBUG] Compressed File Path:" + ui_ + "/log/windows-2021-09-08-01-05-02.zip",
                          "[DEBUG] Compressed File: " + ui_ + "/log/windows-2021-09-08-01-05-02.zip"}));
    QVERIFY(l.contains(R"([DEBUG] User Info - {"user_id":null,"timeStamp":"Wed Sep 08 01:05:02 2021"})"));
    // Removal happens after the request, with other lines possible in between, so this line is
    // looked for at any position.
    QVERIFY(l.contains("[TRACE] ZipFile Deleted " + ui_ + "/log/windows-2021-09-08-01-05-02.zip"));
    auto got = cloud_->Requests("/diag/upload");
    QCOMPARE(got.size(), before + 1);
    // files[1] is the archive, after userInfo.json, and element 2 of its tuple is the content.
    QCOMPARE(UnzipNames(QByteArray::fromStdString(std::get<2>(got.back().files[1])), dir_.path() + "/got.zip"),
             entries);
    QCOMPARE(ZipsIn(ui_ + "/log"), QStringList());
  }

  // The configuration service's base, with or without its final "/".
  void endpointJoin_data() {
    QTest::addColumn<QString>("base");
    // Data functions run after initTestCase, so the cloud is already started and its address is
    // known.
    QTest::newRow("final slash") << QString::fromStdString(cloud_->Url("/"));
    QTest::newRow("no final slash") << QString::fromStdString(cloud_->Url(""));
  }
  void endpointJoin() {
    QFETCH(QString, base);
    putLogs(true, false, false);
    settings().configApiBase = base;
    // Counts requests to every path, so one sent to a wrongly joined address would still show up
    // in the comparison of paths below.
    size_t before = cloud_->Requests().size();
    auto rec = upload();
    settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
    QCOMPARE(rec->events.last(), QString("done:true"));
    auto got = cloud_->Requests();
    QCOMPARE(got.size(), before + 1);
    QCOMPARE(QString::fromStdString(got.back().path), QString("/diag/upload"));
  }

  // Every way a run can fail ends in onUploadComplete(false) with no answer,
  // and leaves no archive behind.
  void failures_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("errorLine");  // a prefix of an "error = " line that must be written; empty: none
    // A 500 is an answer and not a transport error, so postLogFile writes no "error = " line for
    // it.
    QTest::newRow("status 500") << QString::fromStdString(cloud_->Url("/broken/")) << QString();
    // The server takes a free port and is destroyed when the lambda returns, which leaves a port
    // number where nothing listens.
    QTest::newRow("unreachable") << QString("https://127.0.0.1:%1/").arg([] {
      QTcpServer s;
      s.listen(QHostAddress::LocalHost);
      return s.serverPort();
    }()) << QString("[ERROR] error = ");
  }
  void failures() {
    QFETCH(QString, base);
    QFETCH(QString, errorLine);
    putLogs(true, true, true);
    settings().configApiBase = base;
    Console console;
    // Starts out holding a value, so finding none afterwards proves that done was called without
    // an answer.
    std::optional<HttpAnswer> answer{HttpAnswer{}};
    auto rec = upload(&answer);
    settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
    QCOMPARE(rec->events.last(), QString("done:false"));
    // The handler must hear of the failure once, although both Fail and postLogFile are able to
    // report one.
    QCOMPARE(rec->events.count("done:false"), 1);
    QVERIFY(!answer.has_value());
    if (!errorLine.isEmpty()) {
      QVERIFY(std::any_of(Console::lines.begin(), Console::lines.end(),
                          [&](const QString& l) { return l.startsWith(errorLine); }));
    }
    QCOMPARE(ZipsIn(ui_ + "/log"), QStringList());
  }

  // An endpoint that takes the whole body and never answers: the run ends
  // after 60 s of the clock without progress.
  void hungEndpointGivesUpAfterAMinute() {
    putLogs(true, true, true);
    settings().configApiBase = QString::fromStdString(cloud_->Url("/hung/"));
    auto rec = std::make_shared<Recorder>();
    bool done = false;
    // Called directly instead of through upload, which would block until the end; here the clock
    // has to move while the run is in progress.
    tallog_reporter::sendLogsToTalClientServer(rec, "home_page:2085", [&](std::optional<HttpAnswer>) { done = true; });
    // The whole body is handed over; the answer never comes.
    QTRY_VERIFY_WITH_TIMEOUT(!rec->progress.isEmpty() && rec->progress.last() == 1.0, 10000);
    // Real time, not the manual clock: events still waiting are handled before the clock jumps.
    QTest::qWait(100);
    clock_->Advance(base::Second * 59);
    // One second short of kStallTimeout. The real wait gives a timeout that fires too early the
    // chance to show itself.
    QTest::qWait(200);
    QVERIFY(!done);
    QVERIFY(tallog_reporter::running());
    // Brings the total to 60 seconds without progress, exactly the limit.
    clock_->Advance(base::Second * 1);
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
    QCOMPARE(rec->events.last(), QString("done:false"));
    QCOMPARE(ZipsIn(ui_ + "/log"), QStringList());
  }

  // Two runs asked for in one second: the second begins when the first has
  // ended, so both archives (of one name) reach the cloud, one after the other.
  void runsOneAtATime() {
    putLogs(true, true, true);
    size_t before = cloud_->Requests("/diag/upload").size();
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    QStringList order;
    int ended = 0;
    tallog_reporter::sendLogsToTalClientServer(first, "settings_page:894", [&](std::optional<HttpAnswer> a) {
      // A bool is written as 1 or 0, so "first:1" means that the first run got an answer.
      order << QString("first:%1").arg(a.has_value());
      ++ended;
    });
    tallog_reporter::sendLogsToTalClientServer(second, "settings_page:913", [&](std::optional<HttpAnswer> a) {
      order << QString("second:%1").arg(a.has_value());
      ++ended;
    });
    // The second waits: it has not started while the first runs.
    QCOMPARE(first->events.value(0), QString("start"));
    // The first start is heard without a turn of the event loop, since the call goes straight into
    // Run. The second request is only queued by then.
    QVERIFY(second->events.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(ended, 2, 20000);
    QCOMPARE(order, (QStringList{"first:1", "second:1"}));
    auto got = cloud_->Requests("/diag/upload");
    QCOMPARE(got.size(), before + 2);
    for (size_t i = before; i < got.size(); ++i) {
      // The clock did not move, so both archives have the same name; the second can be built
      // because the first was deleted before it began.
      QCOMPARE(QString::fromStdString(std::get<1>(got[i].files[1])), QString("windows-2021-09-08-01-05-02.zip"));
      QCOMPARE(UnzipNames(QByteArray::fromStdString(std::get<2>(got[i].files[1])), dir_.path() + "/got.zip").size(),
               3);
    }
    QCOMPARE(ZipsIn(ui_ + "/log"), QStringList());
  }

  // The window runs as the desktop user, the service owns its log: a log
  // that user cannot read is left out with a line naming it, and the rest
  // is uploaded.
  void unreadableLogLeftOut() {
    // Giving files to another user and starting a process under that user's id both need root.
    REQUIRE_PEER_OR_SKIP(geteuid() == 0, "needs root to run the upload as nobody");
    REQUIRE_PEER_OR_SKIP(!QStandardPaths::findExecutable("setpriv").isEmpty(), "setpriv not installed");
    QTemporaryDir top;
    // QTemporaryDir makes a folder for its owner alone. Qt's flags hold one hex digit each for
    // owner, user, group and others, so 0x7755 is mode 0755 and lets the other user in.
    QVERIFY(QFile::setPermissions(top.path(), QFileDevice::Permissions(0x7755)));
    const QString u = top.path() + "/ui", s = top.path() + "/service";
    WriteFile(s + "/log/talvo.log", "service log line\n");
    WriteFile(s + "/log/corvantaTrayLog.log", "tray log line\n");
    QVERIFY(QFile::setPermissions(s, QFileDevice::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(s + "/log", QFileDevice::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(s + "/log/talvo.log", QFileDevice::Permissions(0x6600)));  // 0600, root's
    QVERIFY(QFile::setPermissions(s + "/log/corvantaTrayLog.log", QFileDevice::Permissions(0x6644)));
    QVERIFY(QDir().mkpath(u + "/conf"));
    // The probe is a process of its own and sees none of the settings changed in this one, so it
    // gets the cloud's address and CA through a file.
    QFile conf(u + "/conf/ui_settings.json");
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write(QString(R"({"configApiBase":"%1","extraCaFile":"%2"})")
                   .arg(QString::fromStdString(cloud_->Url("/")), QString::fromStdString(pki_.ca_file))
                   .toUtf8());
    // Closing writes out the buffered text, which must be on disk before the probe reads it.
    conf.close();
    // 65534 is the id the probe runs under. It must own the UI folder to create its log, the
    // archive and userInfo.json there.
    for (const QString& d : {u, u + "/conf", u + "/conf/ui_settings.json"})
      QVERIFY(::chown(d.toUtf8().constData(), 65534, 65534) == 0);
    // The test's CA file must be readable by the probe's user.
    QFile::setPermissions(QString::fromStdString(pki_.ca_file), QFileDevice::Permissions(0x6644));
    // Reading the CA file also takes search permission on each folder above it, so the loop climbs
    // until it has left the temporary directory.
    for (QString d = QFileInfo(QString::fromStdString(pki_.ca_file)).path(); d.startsWith(dir_.path());
         d = QFileInfo(d).path())
      QFile::setPermissions(d, QFileDevice::Permissions(0x7755));

    size_t before = cloud_->Requests("/diag/upload").size();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVANTA_UI_DATA", u);
    env.insert("TALVO_DATA", s);
    // The inherited HOME is root's, which the probe's user may be unable to enter.
    env.insert("HOME", u);
    p.setProcessEnvironment(env);
    // --clear-groups drops root's supplementary groups, which could otherwise still give access to
    // files.
    p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", UI_UPLOAD_PROBE});
    QVERIFY(p.waitForFinished(30000));
    QString out = QString::fromUtf8(p.readAllStandardOutput());
    QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(out.contains("done:true"), qPrintable(out + err));
    QVERIFY2(err.contains("[ERROR] talvo.log could not be read and was left out: " + s + "/log/talvo.log"),
             qPrintable(err));
    // Existence is checked apart from readability: the folders can be searched, so the unreadable
    // log still counts as present.
    QVERIFY(err.contains("[ERROR] All the log files exist"));
    auto got = cloud_->Requests("/diag/upload");
    QCOMPARE(got.size(), before + 1);
    QCOMPARE(UnzipNames(QByteArray::fromStdString(std::get<2>(got.back().files[1])), dir_.path() + "/got.zip"),
             (QStringList{"corvantauiql.log", "corvantaTrayLog.log"}));
    QCOMPARE(ZipsIn(u + "/log"), QStringList());
  }

  // The time forms: the archive's 24-hour name and the 12-hour user stamp.
  void timeForms_data() {
    QTest::addColumn<qint64>("utcSeconds");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("stamp");
    // One in the morning and one in the afternoon differ in the archive's name but share one
    // stamp.
    QTest::newRow("1 am") << qint64(1631081102) << "windows-2021-09-08-01-05-02.zip"
                          << "Wed Sep 08 01:05:02 2021";
    QTest::newRow("1 pm") << qint64(1631081102 + 12 * 3600) << "windows-2021-09-08-13-05-02.zip"
                          << "Wed Sep 08 01:05:02 2021";
    // 1609477200 is 05:00 UTC on 1 January 2021, midnight in the test's zone. The name shows hour
    // 00, the stamp 12.
    QTest::newRow("midnight") << qint64(1609477200) << "windows-2021-01-01-00-00-00.zip"
                              << "Fri Jan 01 12:00:00 2021";
    QTest::newRow("noon") << qint64(1609520400) << "windows-2021-01-01-12-00-00.zip"
                          << "Fri Jan 01 12:00:00 2021";
  }
  void timeForms() {
    QFETCH(qint64, utcSeconds);
    QFETCH(QString, archive);
    QFETCH(QString, stamp);
    // Both functions take the time as an argument, so the manual clock plays no part here.
    base::TimePoint t{std::chrono::seconds(utcSeconds)};
    QCOMPARE(tallog_reporter::archiveName(t), archive);
    QCOMPARE(tallog_reporter::userInfoTimeStamp(t), stamp);
  }
};

// Creates the application object, to which the reporter posts its queued calls.
QTEST_MAIN(TalLogReporterTest)
#include "tallog_reporter_test.moc"
