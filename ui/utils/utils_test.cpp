/*
 * Checks the shared UI functions against a local HTTPS server, short-lived TCP listeners and
 * temporary folders. Asynchronous calls mostly go through Await, which turns the Qt event loop
 * until the callback has delivered; the cases about clocks, busy threads and immediate answers
 * call directly instead. The cases share the server started in initTestCase and the process-wide
 * settings(), so a case sets the probe address, port or account domain it needs before its call.
 * The server's list of seen requests grows through the whole run and serves as proof of what was
 * sent, or that nothing was.
 */
#include <QDesktopServices>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "quill/engine.h"
#include "quill/plugins/plugins.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/testing/https_test_server.h"
#include "ui/utils/utils.h"

using namespace ui;

namespace {

// Waits on the event loop for an asynchronous result.
template <typename T>
std::optional<T> Await(std::function<void(std::function<void(T)>)> start, int ms = 10000) {
  // The outer optional means "the callback came". For T = std::optional<HttpAnswer> a reported
  // failure gives a filled out that holds no value, while a time-out leaves out itself empty;
  // callers test the two levels separately.
  std::optional<T> out;
  start([&](T v) { out.emplace(std::move(v)); });
  (void)QTest::qWaitFor([&] { return out.has_value(); }, ms);
  return out;
}

using Body = base::Result<std::optional<QString>>;

// Folds a missing callback into a failed Body, so that callers have one result to test instead of
// two levels.
Body Get(const QString& url) {
  auto r = Await<Body>([&](auto cb) { getWithHttpsUrl(url, cb); });
  return r ? *r : base::Failf("no result");
}

// Stands in for the system's link handler. QDesktopServices::setUrlHandler finds the method by its
// name "open", so it has to stay a slot that takes one QUrl.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& u) { opened.append(u); }
};

// A port where nothing listens.
quint16 ClosedPort() {
  // Listening without a port number lets the system pick a free one. The number is read before
  // close(), because a server that no longer listens reports port 0.
  QTcpServer s;
  s.listen(QHostAddress::LocalHost);
  quint16 p = s.serverPort();
  s.close();
  return p;
}

}  // namespace

// The slots run in the order they are declared. server_ is declared after dir_ and so goes before
// it, since it was started with that folder.
class UtilsTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<uitest::HttpsTestServer> server_;
  QString url(const char* path) { return QString::fromStdString(server_->url(path)); }

 private slots:
  void initTestCase() {
    // Has to be set before the first getAppDocsDir(), which keeps what it finds. The final "/" is
    // deliberate: appDocsDirIsStable expects the folder without it.
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data/").toUtf8());
    auto s = uitest::HttpsTestServer::Start(dir_.path().toStdString());
    QVERIFY2(s.has_value(), s ? "" : s.error().Text().c_str());
    server_ = std::move(*s);
    // Makes the requests accept the test server's certificate. Without this setting each request
    // to that server fails, which unknownCaFails relies on.
    settings().extraCaFile = QString::fromStdString(server_->ca_file());
  }
  void cleanupTestCase() { server_.reset(); }

  void get_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("outcome");  // "fail", "none", or "=" followed by the body
    QTest::newRow("200") << "/ok" << QString::fromUtf8("=hello ü");
    // An empty body with status 200 is still a value: "=" leaves the empty string after its first
    // character is cut, whereas "none" expects no value at all.
    QTest::newRow("200 empty body") << "/empty"
                                    << "=";
    QTest::newRow("204") << "/status/204"
                         << "none";
    QTest::newRow("404") << "/status/404"
                         << "none";
    QTest::newRow("500") << "/status/500"
                         << "none";
    QTest::newRow("not UTF-8") << "/badutf8"
                               << "fail";
  }
  void get() {
    QFETCH(QString, path);
    QFETCH(QString, outcome);
    // Earlier cases have already filled the list, so only the difference counts. Exactly one more
    // entry shows that a failing or non-200 answer is not asked for again.
    size_t before = server_->seen().size();
    Body r = Get(url(path.toUtf8().constData()));
    if (outcome == "fail") {
      QVERIFY(!r.has_value());
    } else if (outcome == "none") {
      QVERIFY(r.has_value());
      QVERIFY(!r->has_value());
    } else {
      QVERIFY2(r.has_value(), r ? "" : r.error().Text().c_str());
      QVERIFY(r->has_value());
      QCOMPARE(**r, outcome.mid(1));
    }
    auto seen = server_->seen();
    QCOMPARE(seen.size(), before + 1);
    QCOMPARE(QString::fromStdString(seen.back().user_agent), QString("windows"));
  }

  // What the requests write at the trace level, as the debug console shows it.
  void requestLogLines() {
    // A message handler is a plain function pointer, so the lambda cannot capture anything; a
    // static list is reachable without a capture. It outlives the call, hence the clear().
    static QStringList console;
    console.clear();
    // Only the log's own lines: Qt may add a warning of its own on a loaded
    // machine (a slow network reply), which is not what this test reads.
    auto old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (m.startsWith('[')) console << m;
    });
    // At this level both the [TRACE] and the [DEBUG] lines expected below are written. The level
    // belongs to the whole process and is set to 2 again once the calls are done.
    TalLog::level = 6;
    base::IgnoreError(Get(url("/ok")), "only the lines the request writes are read here");
    Await<Body>([&](auto cb) { postWithHttpsUrl(url("/status/500"), "{}", cb); });
    settings().probeUrl = url("/status/500");
    Await<std::optional<HttpAnswer>>([&](auto cb) { simpleGetWithHttpsUrl(cb); });
    MultipartRequest req("POST", QUrl(url("/upload")));
    req.files.append({"a.txt", "a.txt", "a", "multipart/form-data"});
    Await<base::Result<HttpAnswer>>([&](auto cb) { executeMultipartRequest(req, cb); });
    Await<base::Status>([&](auto cb) { launchURL("https://example.com/", cb); });
    TalLog::level = 2;
    // The former handler goes back before the comparison, because a failing QCOMPARE returns from
    // the method at once and would leave the later cases with a handler that drops messages.
    qInstallMessageHandler(old);
    // The order is fixed because each Await ends before the next call starts. The answers are
    // logged differently: the GET writes its body, the POST with status 500 writes the status, and
    // the probe writes nothing about its 500.
    QCOMPARE(console, (QStringList{
                          "[TRACE] utils.getWithHttpsUrl",
                          "[DEBUG] uri = " + url("/ok"),
                          QString::fromUtf8("[DEBUG] Response : hello ü"),
                          "[TRACE] utils.postWithHttpsUrl",
                          "[DEBUG] uri = " + url("/status/500"),
                          "[DEBUG] POST WITH HTTP response.statusCode : 500",
                          "[TRACE] utils.simpleGetWithHttpsUrl",
                          "[DEBUG] uri = " + url("/status/500"),
                          "[TRACE] executeMultipartRequest",
                          "[DEBUG] Server response - stored",
                          "[DEBUG] Launching Url Platform :Windows",
                      }));
  }

  void postSendsUtf8Json() {
    QString body = QString::fromUtf8(R"({"userid":"jürgen@acme.corvanta.com"})");
    auto r = Await<Body>([&](auto cb) { postWithHttpsUrl(url("/echo"), body, cb); });
    // Three levels are checked in turn: the callback came, the request did not fail, and there is
    // a body. That is why the text is reached with three stars.
    QVERIFY(r && r->has_value() && (*r)->has_value());
    QCOMPARE(***r, body);
    auto seen = server_->seen().back();
    QCOMPARE(QString::fromStdString(seen.method), QString("POST"));
    QCOMPARE(QString::fromStdString(seen.content_type), QString("application/json; charset=UTF-8"));
    QCOMPARE(QString::fromStdString(seen.user_agent), QString("windows"));
    // The "ü" takes two bytes in UTF-8, so comparing raw bytes proves the encoding that was sent;
    // the echoed text above proves the decoding of the answer.
    QCOMPARE(QByteArray::fromStdString(seen.body), body.toUtf8());
    auto none = Await<Body>([&](auto cb) { postWithHttpsUrl(url("/status/500"), "{}", cb); });
    // Status 500 is a successful result without a value, not a failure.
    QVERIFY(none && none->has_value() && !(*none)->has_value());
  }

  void postReturnsAnyStatus() {
    auto r = Await<base::Result<int>>([&](auto cb) { postWithHttpsUrlReturnResponse(url("/status/500"), "{}", cb); });
    QVERIFY(r && r->has_value());
    // Unlike postWithHttpsUrl, this function hands over the status itself, so a 500 arrives as a
    // plain value. Only the closed port below, where no answer comes, gives a failure.
    QCOMPARE(**r, 500);
    auto ok = Await<base::Result<int>>([&](auto cb) { postWithHttpsUrlReturnResponse(url("/echo"), "{}", cb); });
    QCOMPARE(**ok, 200);
    auto down = Await<base::Result<int>>(
        [&](auto cb) { postWithHttpsUrlReturnResponse(QString("https://127.0.0.1:%1/").arg(ClosedPort()), "{}", cb); });
    QVERIFY(down && !down->has_value());
  }

  void unknownCaFails() {
    QString ca = settings().extraCaFile;
    settings().extraCaFile.clear();
    Body r = Get(url("/ok"));
    // Put back before the check: a failing QVERIFY leaves the method, and the later cases would
    // then run without the server's CA.
    settings().extraCaFile = ca;
    QVERIFY(!r.has_value());
    auto probe = Await<std::optional<HttpAnswer>>([&](auto cb) {
      settings().probeUrl = url("/ok");
      settings().extraCaFile.clear();
      simpleGetWithHttpsUrl(cb);
      // The CA file is restored as soon as the call returns, before the event loop turns. The
      // expected failure therefore depends on the request taking its trust settings during the
      // call itself.
      settings().extraCaFile = ca;
    });
    QVERIFY(probe && !probe->has_value());
  }

  void probeAnswersAnyStatus() {
    settings().probeUrl = url("/status/500");
    auto r = Await<std::optional<HttpAnswer>>([&](auto cb) { simpleGetWithHttpsUrl(cb); });
    QVERIFY(r && r->has_value());
    // The probe passes any status on as an answer, where getWithHttpsUrl gives no value for a 500.
    // Its "no value" is kept for requests that got no answer, like the closed port below.
    QCOMPARE((*r)->status, 500);
    settings().probeUrl = QString("https://127.0.0.1:%1/").arg(ClosedPort());
    auto down = Await<std::optional<HttpAnswer>>([&](auto cb) { simpleGetWithHttpsUrl(cb); });
    QVERIFY(down && !down->has_value());
  }

  // A peer that takes the connection and never answers the TLS handshake.
  void connectionTimeOutsOnTheClock() {
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QString target = QString("https://127.0.0.1:%1/").arg(silent.serverPort());
    auto clock = std::make_shared<base::ManualClock>();
    // Installed before the two requests start, since their connection time-outs are measured on
    // the process clock. From here on only Advance moves that time, so 60 s pass without waiting
    // for them.
    base::SetClock(clock);

    std::optional<Body> got;
    getWithHttpsUrl(target, [&](Body b) { got.emplace(std::move(b)); });
    std::optional<std::optional<HttpAnswer>> probe;
    settings().probeUrl = target;
    simpleGetWithHttpsUrl([&](std::optional<HttpAnswer> a) { probe.emplace(std::move(a)); });
    QTRY_VERIFY(silent.hasPendingConnections() || silent.isListening());
    // Real time, not clock time: it gives both requests turns of the event loop to begin
    // connecting before the manual clock moves.
    QTest::qWait(100);
    clock->Advance(base::Second * 3);
    QTest::qWait(50);
    // At 3 s the probe, which has 4 s, must still be waiting. The short real wait before this line
    // gives a time-out that fires too early the chance to show itself.
    QVERIFY(!probe.has_value());
    clock->Advance(base::Second * 1);  // 4 s: the probe gives up
    QTRY_VERIFY(probe.has_value());
    QVERIFY(!probe->has_value());
    QVERIFY(!got.has_value());
    // 3 + 1 + 55 = 59 s, one second short of the GET's 60 s, so it must still be pending; the next
    // second ends it.
    clock->Advance(base::Second * 55);
    QTest::qWait(50);
    QVERIFY(!got.has_value());
    clock->Advance(base::Second * 1);  // 60 s
    QTRY_VERIFY(got.has_value());
    QVERIFY(!got->has_value());
    QCOMPARE(QString::fromStdString(got->error().Text()), QString("connection timed out"));
    base::SetClock(nullptr);
  }

  void multipartUploadReportsProgress() {
    // 300 * 1024 = 307200 bytes. The reported total has to be larger than this, because it also
    // counts the other part and the boundaries and headers around the parts.
    QByteArray big(300 * 1024, 'z');
    std::vector<std::pair<qint64, qint64>> calls;
    MultipartRequest req("POST", QUrl(url("/upload")),
                         [&](qint64 count, qint64 total) { calls.emplace_back(count, total); });
    req.headers["Content-ID"] = "userInfo";
    req.files.append({"userInfo.json", "userInfo.json", R"({"user_id":"alice"})", "multipart/form-data"});
    req.files.append(
        {"windows-2026-01-01-00-00-00.zip", "windows-2026-01-01-00-00-00.zip", big, "multipart/form-data"});
    auto r = Await<base::Result<HttpAnswer>>([&](auto cb) { executeMultipartRequest(req, cb); });
    QVERIFY(r && r->has_value());
    QCOMPARE((*r)->status, 200);
    QCOMPARE((*r)->body, QByteArray("stored"));
    QVERIFY(!calls.empty());
    // Starting from 0 with a strict ">" demands that each report moves forward: no repeated count
    // and no first report of 0. The last report must then reach the total exactly, so that a
    // progress bar ends at 1.0.
    qint64 prev = 0;
    for (auto [count, total] : calls) {
      QVERIFY(count > prev);
      QVERIFY(count <= total);
      prev = count;
    }
    QCOMPARE(calls.back().first, calls.back().second);
    QVERIFY(calls.back().second > big.size());
    QCOMPARE(double(calls.back().first) / double(calls.back().second), 1.0);

    auto seen = server_->seen().back();
    // The receiver splits the body at the boundary, so the header must name the same one the
    // request object used to build it.
    QVERIFY(QString::fromStdString(seen.content_type).startsWith("multipart/form-data; boundary=" + req.boundary()));
    QCOMPARE(seen.files.size(), size_t(2));
    // In each entry, element 1 is the file name and element 2 the content. The server lists the
    // parts by name, so "userInfo.json" comes before "windows-...".
    QCOMPARE(QString::fromStdString(std::get<1>(seen.files[0])), QString("userInfo.json"));
    QCOMPARE(QString::fromStdString(std::get<2>(seen.files[0])), QString(R"({"user_id":"alice"})"));
    QCOMPARE(std::get<2>(seen.files[1]).size(), size_t(big.size()));

    // Neither a progress callback nor any file is required: the request still goes out and is
    // answered.
    MultipartRequest quiet("POST", QUrl(url("/upload")));
    auto r2 = Await<base::Result<HttpAnswer>>([&](auto cb) { executeMultipartRequest(quiet, cb); });
    QVERIFY(r2 && r2->has_value());
  }

  // File parts read from disk while the body is sent: the bytes arrive
  // whole and the length is known first; a file that cannot be read fails
  // the request before anything is sent.
  void multipartStreamsFilesFromDisk() {
    QString path = dir_.path() + "/big.bin";
    QByteArray big;
    // 700 * 1024 = 716800 bytes. The 26-letter pattern does not line up with blocks whose size is
    // a power of two, so swapping two neighbouring blocks would change the content, and a lost or
    // doubled one its length.
    for (int i = 0; i < 700 * 1024; ++i) big += char('a' + i % 26);
    {
      // The inner scope closes the file, which writes out its buffer before the upload opens the
      // same path.
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(big);
    }
    qint64 lastTotal = 0, lastSent = 0;
    MultipartRequest req("POST", QUrl(url("/upload")), [&](qint64 sent, qint64 total) {
      lastSent = sent;
      lastTotal = total;
    });
    req.files.append({"inline.json", "inline.json", "{}", "multipart/form-data"});
    // The last field names a file on disk; the content field stays empty, as the bytes are read
    // from that path.
    req.files.append({"big.bin", "big.bin", {}, "multipart/form-data", path});
    auto r = Await<base::Result<HttpAnswer>>([&](auto cb) { executeMultipartRequest(req, cb); });
    QVERIFY(r && r->has_value());
    QCOMPARE((*r)->status, 200);
    // executeMultipartRequest takes the request by reference, and the length can be read from its
    // headers afterwards. It equals the progress total, so it covers the whole body and not just
    // the file.
    QCOMPARE(req.headers.value("content-length"), QByteArray::number(lastTotal));
    QCOMPARE(lastSent, lastTotal);
    auto seen = server_->seen().back();
    QCOMPARE(seen.files.size(), size_t(2));
    QCOMPARE(QString::fromStdString(std::get<0>(seen.files[0])), QString("big.bin"));  // the server lists by name
    QVERIFY(QByteArray::fromStdString(std::get<2>(seen.files[0])) == big);
    QCOMPARE(QString::fromStdString(std::get<2>(seen.files[1])), QString("{}"));

    size_t before = server_->seen().size();
    MultipartRequest gone("POST", QUrl(url("/upload")));
    gone.files.append({"x", "x", {}, "multipart/form-data", dir_.path() + "/no-such-file"});
    auto failed = Await<base::Result<HttpAnswer>>([&](auto cb) { executeMultipartRequest(gone, cb); });
    QVERIFY(failed && !failed->has_value());
    // The unreadable file is noticed before anything goes out: the server's count has not moved,
    // so no half-sent upload reached it.
    QCOMPARE(server_->seen().size(), before);
  }

  // The body moves while the caller's thread is busy: a window thread that
  // paints or decodes a map for a while does not hold an upload up. This
  // thread takes no turn of its event loop until the server has the whole
  // request; the answer then comes at its next turn.
  void multipartBodyMovesWhileCallerIsBusy() {
    QString path = dir_.path() + "/busy.bin";
    QByteArray big(2 * 1024 * 1024, 'b');
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(big);
    }
    // Taken before the request starts, because the polling below recognises the arrival only by
    // the list growing beyond this size.
    const size_t before = server_->seen().size();
    qint64 lastSent = 0;
    MultipartRequest req("POST", QUrl(url("/upload")), [&](qint64 sent, qint64) { lastSent = sent; });
    req.files.append({"busy.bin", "busy.bin", {}, "multipart/form-data", path});
    std::optional<base::Result<HttpAnswer>> answer;
    // Called directly and not through Await, which would turn this thread's event loop and so hide
    // what is being tested. The locals it refers to live until the answer has come.
    executeMultipartRequest(req, [&](base::Result<HttpAnswer> a) { answer.emplace(std::move(a)); });
    // Polled without a turn of this thread's event loop.
    const bool arrived = base::Eventually([&] { return server_->seen().size() > before; }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(10));
    QVERIFY2(arrived, "the body did not move while the caller's thread was busy");
    // The server already has the whole request, yet the callback has not run: it belongs to the
    // caller's thread and waits for that thread's event loop.
    QVERIFY(!answer.has_value());
    QCOMPARE(lastSent, qint64(0));  // progress, too, is the caller's, at its turns
    QVERIFY(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    QVERIFY(*answer && answer->has_value());
    QCOMPARE((*answer)->status, 200);
    // Once the loop turns, the held-back progress reports are delivered too, and the last one
    // equals the announced length of the whole body.
    QCOMPARE(lastSent, req.headers.value("content-length").toLongLong());
    auto seen = server_->seen().back();
    QCOMPARE(seen.files.size(), size_t(1));
    QVERIFY(QByteArray::fromStdString(std::get<2>(seen.files[0])) == big);
  }

  void checkLatencyTable() {
    // Asks a fresh Settings object for the default, so the result does not depend on what other
    // cases wrote into settings().
    QCOMPARE(Settings().latencyPort, 53);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    struct {
      quint16 port;
      bool reachable;
    } rows[] = {{listener.serverPort(), true}, {ClosedPort(), false}};
    for (auto row : rows) {
      settings().latencyPort = row.port;
      auto r = Await<base::Result<int>>([&](auto cb) { checkLatency("127.0.0.1", cb); });
      QVERIFY(r && r->has_value());
      if (row.reachable) {
        // Zero is a valid result: a connection within the same machine can take less than one
        // whole millisecond.
        QVERIFY(**r >= 0);
        // Waits first, because nextPendingConnection() returns null while no connection is queued,
        // and the next lines use the socket.
        QTRY_VERIFY(listener.hasPendingConnections());
        QTcpSocket* s = listener.nextPendingConnection();
        // The check closes its connection at once.
        QTRY_COMPARE(s->state(), QAbstractSocket::UnconnectedState);
      } else {
        // An unreachable port is a successful result with the value -1, not a failed Result; the
        // check above has already required a value for both rows.
        QCOMPARE(**r, -1);
      }
    }
    settings().latencyPort = 53;
  }

  // No address service is asked: no address, at once, and no request.
  void publicIp() {
    size_t before = server_->seen().size();
    std::optional<std::optional<QString>> r;
    getPublicIP([&](std::optional<QString> a) { r.emplace(std::move(a)); });
    // Checked without any turn of the event loop, so the callback must have run inside getPublicIP
    // itself. The short wait further down gives a stray request time to reach the server before
    // the count is compared.
    QVERIFY(r.has_value());
    QVERIFY(!r->has_value());
    QTest::qWait(20);
    QCOMPARE(server_->seen().size(), before);
  }

  void workspaceFromUsername_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("workspace");  // "!" : fails
    QTest::newRow("plain") << "alice@acme.corvanta.com"
                           << "acme";
    QTest::newRow("dotted workspace") << "bob@sales.acme.corvanta.com"
                                      << "sales.acme";
    QTest::newRow("first at sign") << "a@b@c.corvanta.com"
                                   << "b@c";
    // The suffix is searched for only behind the "@". A search from the start would find the one
    // in "x.corvanta.com" first.
    QTest::newRow("suffix before the at sign is not it") << "x.corvanta.com@acme.corvanta.com"
                                                         << "acme";
    // The suffix may stand directly behind the "@": the workspace is then an empty string and the
    // call still succeeds.
    QTest::newRow("empty workspace") << "alice@.corvanta.com"
                                     << "";
    QTest::newRow("other domain") << "alice@acme.example.com"
                                  << "!";
    QTest::newRow("no at sign: from the start") << "acme.corvanta.com"
                                                << "acme";
    QTest::newRow("no at sign, no domain") << "acme"
                                           << "!";
    // "acmecorvanta.com" ends in the domain but lacks the "." before it, and the dot is part of
    // the suffix.
    QTest::newRow("domain without dot") << "alice@acmecorvanta.com"
                                        << "!";
  }
  void workspaceFromUsername() {
    QFETCH(QString, user);
    QFETCH(QString, workspace);
    // The rows are written for this domain, so it is set here instead of relying on the default.
    settings().accountDomain = "corvanta.com";
    auto r = getWorkspaceFromUsername(user);
    if (workspace == "!") {
      QVERIFY(!r.has_value());
    } else {
      QVERIFY(r.has_value());
      QCOMPARE(*r, workspace);
    }
  }

  void launchUrl() {
    UrlCatcher catcher;
    // Links of these schemes now reach the catcher instead of the desktop, so no browser or mail
    // program starts and the opened links can be compared.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("mailto", &catcher, "open");
    auto run = [](const QString& link) {
      auto r = Await<base::Status>([&](auto cb) { launchURL(link, cb); });
      return r ? *r : base::Status(base::Fail(base::Error::New("no result")));
    };
    // Without a messenger the plug-in cannot be reached; the launch has to report the usual error
    // text through its callback.
    setUiMessenger(nullptr);
    QCOMPARE(QString::fromStdString(run("https://example.com/").error().Text()),
             QString("Could not launch with Windows https://example.com/"));

    // The plug-in is registered with the engine before that engine's messenger becomes the UI's,
    // so that the first launch already finds a receiver.
    quill::Engine engine;
    UrlLauncherPluginRegisterWithRegistrar(engine.GetRegistrarForPlugin("UrlLauncherPlugin")->handle());
    setUiMessenger(engine.ui_messenger());
    QVERIFY(run("https://example.com/support").has_value());
    QVERIFY(run("mailto:support@example.com").has_value());
    auto bad = run("not a link");
    QVERIFY(!bad.has_value());
    QCOMPARE(QString::fromStdString(bad.error().Text()), QString("Could not launch with Windows not a link"));
    // Another scheme fails with the same text, and the plug-in opens nothing.
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    // These schemes get a handler although they must be refused: if one slipped through, the
    // catcher would record it and the list compared at the end would no longer match.
    QDesktopServices::setUrlHandler("ftp", &catcher, "open");
    // "FILE:" in capitals checks that the scheme's case makes no difference, and the bare path
    // checks a link that has no scheme at all.
    for (const QString& link : {QString("file:///etc/passwd"), QString("FILE:///bin/sh"), QString("ftp://example.com/x"),
                                QString("javascript:alert(1)"), QString("/usr/bin/xterm")}) {
      auto r = run(link);
      QVERIFY2(!r.has_value(), qPrintable(link));
      QCOMPARE(QString::fromStdString(r.error().Text()), "Could not launch with Windows " + link);
    }
    QDesktopServices::unsetUrlHandler("file");
    QDesktopServices::unsetUrlHandler("ftp");
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    QVERIFY(run("HTTP://example.com/plain").has_value());
    // The exact list shows that the accepted links were opened once each and in order, and that
    // none of the refused ones was. QUrl lowers the scheme when it parses, on both sides of the
    // comparison.
    QCOMPARE(catcher.opened, (QList<QUrl>{QUrl("https://example.com/support"), QUrl("mailto:support@example.com"),
                                          QUrl("HTTP://example.com/plain")}));
    QDesktopServices::unsetUrlHandler("http");
    // The engine is local to this method, so the shared pointer to its messenger is cleared before
    // the engine goes. The URL handlers are process-wide as well and are removed before the
    // catcher goes.
    setUiMessenger(nullptr);
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("mailto");
  }

  void manifestVersion_data() {
    QTest::addColumn<QString>("manifest");  // "-": no file
    QTest::addColumn<QString>("version");   // "!": fails, "~": no value
    QTest::addColumn<QString>("complete");
    QTest::newRow("with build") << "name: x\nversion: 1.4.2+37\n"
                                << "1.4.2"
                                << "1.4.2+37";
    QTest::newRow("without build") << "version: 1.4.2\n"
                                   << "1.4.2"
                                   << "1.4.2";
    QTest::newRow("no version key") << "name: x\n"
                                    << "~"
                                    << "~";
    // The open bracket makes the text invalid YAML, which is a failure; the row above is valid
    // YAML without the key, which is success without a value.
    QTest::newRow("not YAML") << "version: [1, \n"
                              << "!"
                              << "!";
    QTest::newRow("no manifest") << "-"
                                 << "!"
                                 << "!";
  }
  void manifestVersion() {
    QFETCH(QString, manifest);
    QFETCH(QString, version);
    QFETCH(QString, complete);
    QTemporaryDir assets;
    if (manifest != "-") {
      // The stream is a temporary that is closed at the end of this statement, so the whole text
      // is on disk before getVersion() reads it.
      std::ofstream(assets.filePath("manifest.yaml").toStdString()) << manifest.toStdString();
    }
    setAssetsDir(assets.path());
    auto check = [](const base::Result<std::optional<QString>>& r, const QString& expected) {
      if (expected == "!") return !r.has_value();
      if (expected == "~") return r.has_value() && !r->has_value();
      return r.has_value() && r->has_value() && **r == expected;
    };
    QVERIFY(check(getVersion(), version));
    QVERIFY(check(getCompeteVersion(), complete));
    // Puts the UI's real assets folder back for the rest of the run; the next line also ties this
    // test to the version in that folder's manifest, so both change together.
    setAssetsDir(UI_ASSETS_DIR);
    QCOMPARE(getCompeteVersion().value().value(), QString("1.0.0+1"));
  }

  void appDocsDirIsStable() {
    QString first = getAppDocsDir();
    QCOMPARE(first, dir_.path() + "/data");
    qputenv("CORVANTA_UI_DATA", "/elsewhere");
    // The changed variable has no effect, because the first answer is kept for the life of the
    // process.
    QCOMPARE(getAppDocsDir(), first);
  }
};

// Supplies main(). The .moc file is included after it because the classes with Q_OBJECT are
// defined in this .cpp and not in a header.
QTEST_MAIN(UtilsTest)
#include "utils_test.moc"
