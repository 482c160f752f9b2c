// The ping watcher and the reachability watcher on the manual clock, against
// local peers: the HTTPS test server for the probe, fake and real ping
// programs, and TCP listeners on 127.0.0.x for the resolvers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "common/base/clock.h"
#include "quill/widgets/ui_timer.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/services/ping_util.h"
#include "ui/services/reachability.h"
#include "ui/services/tallog.h"
#include "ui/testing/https_test_server.h"
#include "ui/testing/require_peer.h"
#include "platform/process.h"
#include "ui/utils/utils.h"

using namespace ui;

namespace {

// The log lines written while it lives (the debug console's form).
struct Console {
  // Static because the message handler is a captureless lambda and cannot reach an instance. The
  // list outlives the object and is emptied by the next constructor, so two Consoles must not
  // overlap.
  static inline QStringList lines;
  QtMessageHandler old;
  Console() {
    lines.clear();
    TalLog::level = 6;
    old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      // Messages without a leading bracket are dropped, not passed to the old handler, so Qt's own
      // warnings stay unseen while a Console lives.
      if (m.startsWith('[')) lines << m;
    });
  }
  ~Console() {
    qInstallMessageHandler(old);
    TalLog::level = 2;
  }
  static int count(const QString& prefix) {
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); }));
  }
};

QList<bool> Published(const QSignalSpy& spy) {
  QList<bool> out;
  for (const auto& args : spy) out << args.at(0).toBool();
  return out;
}

// The system picks the port and the server closes it again as it goes out of scope, so a
// connection to it is refused rather than left hanging.
quint16 ClosedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost);
  return s.serverPort();
}

// A resolver stand-in on one loopback address: accepts (and counts) TCP
// connections, refuses them (nothing listens), or never answers them (a
// listener whose one-place queue is already full, so new SYNs are dropped).
class Resolver {
 public:
  enum Kind { kAccepts, kRefuses, kSilent };
  Resolver(const QString& address, quint16 port, Kind kind) : kind_(kind) {
    if (kind == kAccepts) {
      server_ = std::make_unique<QTcpServer>();
      ok_ = server_->listen(QHostAddress(address), port);
      QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] {
        while (QTcpSocket* s = server_->nextPendingConnection()) {
          ++accepted_;
          s->deleteLater();
        }
      });
    } else if (kind == kSilent) {
      // Plain sockets, since a QTcpServer would take connections off the queue by itself. Nothing
      // here calls accept, so whatever enters the queue stays there.
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 0) == 0;
      // This connection takes the single place that a backlog of 0 leaves on Linux. The kernel
      // completes the handshake without an accept, so the blocking connect returns; filler_ must
      // stay open for as long as the address is to be silent.
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      ok_ = ok_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      ok_ = true;
    }
  }
  ~Resolver() {
    if (fd_ >= 0) ::close(fd_);
    if (filler_ >= 0) ::close(filler_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

 private:
  Kind kind_;
  bool ok_ = false;
  int accepted_ = 0;
  int fd_ = -1, filler_ = -1;
  std::unique_ptr<QTcpServer> server_;
};

// A free TCP port on all of 127.0.0.2-4.
quint16 FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    QTcpServer first;
    first.listen(QHostAddress("127.0.0.2"), 0);
    quint16 p = first.serverPort();
    QTcpServer b, c;
    if (b.listen(QHostAddress("127.0.0.3"), p) && c.listen(QHostAddress("127.0.0.4"), p)) return p;
  }
  return 0;
}

}  // namespace

// Tests share the directory, the clock, the HTTPS server and the global settings(), so a test sets
// the settings it depends on itself. Time on the manual clock moves when a test calls Advance,
// while qWait and the QTRY macros spend real time to let sockets, processes and signals run.
class WatchersTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::unique_ptr<uitest::HttpsTestServer> server_;

  // A stand-in ping program: records its arguments, prints `lines`, ends.
  QString fakePing(const QStringList& lines) {
    QString out = dir_.path() + "/ping-lines.txt";
    QFile f(out);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write((lines.join('\n') + '\n').toUtf8());
    f.close();
    QString prog = dir_.path() + "/fake-ping";
    QFile p(prog);
    p.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // arg() fills in just %1 and %2, so %s reaches the shell. printf repeats its format for each
    // argument, which gives one line per argument and lets the caller see where arguments were
    // split.
    p.write(QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1/ping-args.txt'\ncat '%2'\n").arg(dir_.path(), out).toUtf8());
    p.close();
    p.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return prog;
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", dir_.path().toUtf8());
    base::SetClock(clock_);
    auto s = uitest::HttpsTestServer::Start(dir_.path().toStdString());
    QVERIFY2(s.has_value(), s ? "" : s.error().Text().c_str());
    server_ = std::move(*s);
    settings().extraCaFile = QString::fromStdString(server_->ca_file());
  }
  void cleanupTestCase() {
    server_.reset();
    base::SetClock(nullptr);
  }
  void init() {
    // Qt Test runs init before each test function and each data row, so these statics cannot carry
    // over. INTERVAL and MAX_TIMEOUT_SECONDS are not reset: desktopPingVerdicts leaves 4 and 20
    // behind for the tests after it.
    PingUtil::isReachable = false;
    Feature::RECONNECT_FROM_QUILL = false;
  }

  // ---- ping watcher ----

  // This build: the flag is off, so init only logs; nothing runs later.
  void pingInactiveWhenFlagOff() {
    // The flag has to come from the program's own initialisation here; init() above has merely
    // forced it to false, which would prove nothing by itself.
    Feature::init();
    QVERIFY(!Feature::RECONNECT_FROM_QUILL);
    PingUtil p;
    QSignalSpy spy(&p, &PingUtil::reachabilityChanged);
    int timers = kit::UiTimer::liveCount();
    size_t requests = server_->seen().size();
    {
      Console console;
      p.init();
      clock_->Advance(base::Second * 120);
      QTest::qWait(50);
      QCOMPARE(Console::lines, (QStringList{"[DEBUG] Ping init", "[DEBUG] Not Ping"}));
    }
    QVERIFY(!PingUtil::PING);
    QCOMPARE(kit::UiTimer::liveCount(), timers);
    QCOMPARE(server_->seen().size(), requests);
    QCOMPARE(spy.count(), 0);
    QVERIFY(!PingUtil::isReachable);
  }

  // With the flag on: an HTTPS probe every 10 s; false after two failures
  // in a row, true at the first answer after a failure, nothing otherwise.
  void probeVerdicts_data() {
    QTest::addColumn<QString>("probes");  // one letter per tick: f fails, a answers (any status)
    QTest::addColumn<QList<bool>>("published");
    QTest::addColumn<bool>("reachable");
    // With a limit of 20 s and an interval of 10 s, 20 / 10 = 2 failures make a false, so "ff"
    // publishes at the second one.
    QTest::newRow("fail, fail") << "ff" << QList<bool>{false} << false;
    // The failure before the answer is what brings out true. In "aa" isReachable also goes from
    // false to true, yet nothing is published.
    QTest::newRow("fail, answer") << "fa" << QList<bool>{true} << true;
    QTest::newRow("answer, answer") << "aa" << QList<bool>{} << true;
    // The run starts afresh after each false: failures 1 and 2 give the first, 3 and 4 the second.
    QTest::newRow("fail x4") << "ffff" << QList<bool>{false, false} << false;
  }
  void probeVerdicts() {
    QFETCH(QString, probes);
    QFETCH(QList<bool>, published);
    QFETCH(bool, reachable);
    Feature::RECONNECT_FROM_QUILL = true;
    PingUtil p;
    QSignalSpy spy(&p, &PingUtil::reachabilityChanged);
    Console console;
    p.init();
    QCOMPARE(PingUtil::INTERVAL, 10);
    QCOMPARE(PingUtil::MAX_TIMEOUT_SECONDS, 20);
    QString answers = server_->url("/status/500").c_str();
    QString fails = QString("https://127.0.0.1:%1/").arg(ClosedPort());
    for (int i = 0; i < probes.size(); ++i) {
      settings().probeUrl = probes[i] == 'a' ? answers : fails;
      // Steps of 9 s and 1 s pin the period down: after nine seconds the tick count must still be
      // i, and the tenth must bring i + 1.
      clock_->Advance(base::Second * 9);
      QTest::qWait(20);
      QCOMPARE(Console::count("[DEBUG] tick() > "), i);  // not before 10 s
      clock_->Advance(base::Second * 1);
      // Waiting for the tick's log line keeps the probes apart; otherwise probeUrl could change,
      // or the clock advance, while one is still under way.
      QTRY_COMPARE_WITH_TIMEOUT(Console::count("[DEBUG] tick() > "), i + 1, 10000);
    }
    QCOMPARE(Published(spy), published);
    QCOMPARE(PingUtil::isReachable, reachable);
    QVERIFY(Console::lines.contains("[DEBUG] startPingAndroid"));
    QVERIFY(Console::lines.contains(QString("[DEBUG] Ping : ") + (probes.endsWith('a') ? "0" : "-1")));
  }

  // The desktop way with a ping program that prints scripted lines: 4-s
  // pings, so five time-outs in a row publish false.
  void desktopPingVerdicts_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QList<bool>>("published");
    const QString lost = "no answer yet for icmp_seq=%1";
    const QString reply = "64 bytes from 192.0.2.1: icmp_seq=%1 ttl=117 time=14.2 ms";
    QStringList four, five, back;
    for (int i = 1; i <= 4; ++i) four << lost.arg(i);
    five = four;
    five << lost.arg(5);
    // The header line yields no ping record. Two time-outs are short of the five needed for false,
    // but the reply after them still publishes true.
    back = QStringList{"PING 192.0.2.1 (192.0.2.1) 64(92) bytes of data.", lost.arg(1), lost.arg(2), reply.arg(3)};
    QTest::newRow("four time-outs") << four << QList<bool>{};
    QTest::newRow("five time-outs") << five << QList<bool>{false};
    QTest::newRow("back after two") << back << QList<bool>{true};
  }
  void desktopPingVerdicts() {
    QFETCH(QStringList, lines);
    QFETCH(QList<bool>, published);
    settings().pingProgram = fakePing(lines);
    settings().pingTarget = "192.0.2.1";
    // 20 / 4 = 5 time-outs for a false, which is why the rows stop at four and at five.
    PingUtil::INTERVAL = 4;
    PingUtil::MAX_TIMEOUT_SECONDS = 20;
    QList<PingInfo> records;
    {
      PingUtil p;
      QSignalSpy spy(&p, &PingUtil::reachabilityChanged);
      Console console;
      p.startPingDesktop();
      // The header is printed but not logged as a ping: the last row has 4 lines and expects 3
      // records, the others 4 and 5.
      int expected = int(lines.size()) - (lines.first().startsWith("PING") ? 1 : 0);
      // Time-outs and replies are counted together, so the wait ends once each scripted ping has
      // been logged. The text, with its three s's, must match the log exactly.
      QTRY_COMPARE_WITH_TIMEOUT(Console::count("[DEBUG] Ping : timeout ") + Console::count("[DEBUG] Successs Ping : "),
                                expected, 10000);
      QCOMPARE(Published(spy), published);
    }
    QFile args(dir_.path() + "/ping-args.txt");
    QVERIFY(args.open(QIODevice::ReadOnly));
    // One element is one argument as the script received it: "-s 64" and "-i 4" each arrive as a
    // single argument with a space inside, and 4 comes from INTERVAL.
    QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts),
             (QStringList{"192.0.2.1", "-O", "-s 64", "-i 4"}));
    settings().pingProgram = "ping";
  }

  // Lines as iputils and Windows print them.
  void pingLines_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("record");  // "" nothing, "timeout", or "seq ttl ms"
    QTest::newRow("reply") << "64 bytes from 192.0.2.1: icmp_seq=3 ttl=117 time=14.2 ms" << false << "3 117 14.2";
    QTest::newRow("loopback reply") << "72 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms" << false
                                    << "1 64 0.045";
    QTest::newRow("whole milliseconds") << "64 bytes from 192.0.2.1: icmp_seq=9 ttl=50 time=123 ms" << false
                                        << "9 50 123";
    QTest::newRow("lost, -O") << "no answer yet for icmp_seq=4" << false << "timeout";
    QTest::newRow("Request timeout") << "Request timeout for icmp_seq 4" << false << "timeout";
    QTest::newRow("header") << "PING 192.0.2.1 (192.0.2.1) 64(92) bytes of data." << false << "";
    QTest::newRow("unreachable") << "From 10.99.0.1 icmp_seq=1 Destination Host Unreachable" << false << "";
    QTest::newRow("summary") << "2 packets transmitted, 2 received, 0% packet loss, time 1001ms" << false << "";
    QTest::newRow("bytes from, no match") << "64 bytes from 192.0.2.1: icmp_seq=3 ttl=117" << false << "";
    // A Windows reply carries no sequence number; seq receives the bytes value instead, hence 32.
    QTest::newRow("windows reply") << "Reply from 192.0.2.1: bytes=32 time=15ms TTL=117" << true << "32 117 15";
    QTest::newRow("windows timeout") << "Request timed out." << true << "timeout";
    QTest::newRow("windows other") << "Pinging 192.0.2.1 with 32 bytes of data:" << true << "";
    // "time<1ms" has no "=" and is not matched, so a sub-millisecond Windows reply leaves no
    // record at all.
    QTest::newRow("windows sub-ms") << "Reply from 127.0.0.1: bytes=32 time<1ms TTL=128" << true << "";
  }
  void pingLines() {
    QFETCH(QString, line);
    QFETCH(bool, windows);
    QFETCH(QString, record);
    auto info = windows ? parseWindowsPingLine(line) : parseUnixPingLine(line);
    if (record.isEmpty()) {
      QVERIFY(!info.has_value());
    } else if (record == "timeout") {
      QVERIFY(info.has_value());
      QVERIFY(!info->reply);
    } else {
      QVERIFY(info.has_value());
      QVERIFY(info->reply);
      QStringList f = record.split(' ');
      QCOMPARE(info->seq, f[0].toInt());
      QCOMPARE(info->ttl, f[1].toInt());
      QCOMPARE(info->duration.count(), f[2].toDouble());
    }
  }

  void pingInfoText() {
    PingInfo p{3, 117, std::chrono::duration<double, std::milli>(14.2), true};
    QCOMPARE(p.toString(), QString("SEQ: 3; TTL: 117; Duration: 0:00:00.014200"));
  }

  // iputils ping itself: replies from loopback, and the -O time-outs for an
  // address routed to a peer that never answers (in a namespace of the test's).
  void realPing() {
    REQUIRE_PEER_OR_SKIP(platform::HaveProgram("ping"), "iputils-ping");
    settings().pingProgram = "ping";
    settings().pingTarget = "127.0.0.1";
    {
      PingUtil p;
      QList<PingInfo> got;
      // The real ping runs on real time, so the manual clock plays no part; 0.2 s between packets
      // brings two replies well within the 5 s limit.
      QVERIFY(p.ping(0.2, [&](const PingInfo& i) { got << i; }));
      QTRY_VERIFY_WITH_TIMEOUT(got.size() >= 2, 5000);
      QVERIFY(got[0].reply);
      QCOMPARE(got[0].seq, 1);
      QCOMPARE(got[0].ttl, 64);
      QVERIFY(got[0].duration.count() > 0 && got[0].duration.count() < 1000);
    }

    REQUIRE_PEER_OR_SKIP(geteuid() == 0 && platform::HaveProgram("ip"), "root and iproute2 for a network namespace");
    QString ns = QString("cvping%1").arg(getpid());
    auto ip = [](QStringList args) { return QProcess::execute("ip", args) == 0; };
    QVERIFY(ip({"netns", "add", ns}));
    bool made = ip({"-n", ns, "link", "set", "lo", "up"}) &&
                ip({"-n", ns, "link", "add", "cva", "type", "veth", "peer", "name", "cvb"}) &&
                ip({"-n", ns, "addr", "add", "10.99.0.1/24", "dev", "cva"}) &&
                ip({"-n", ns, "link", "set", "cva", "up"}) && ip({"-n", ns, "link", "set", "cvb", "up"});
    QString wrapper = dir_.path() + "/ns-ping";
    {
      QFile w(wrapper);
      w.open(QIODevice::WriteOnly | QIODevice::Truncate);
      w.write(QString("#!/bin/sh\nexec ip netns exec %1 ping \"$@\"\n").arg(ns).toUtf8());
      w.close();
      w.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QList<PingInfo> got;
    if (made) {
      settings().pingProgram = wrapper;
      settings().pingTarget = "10.99.0.2";  // on the link, answered by nobody
      PingUtil p;
      QVERIFY(p.ping(0.2, [&](const PingInfo& i) { got << i; }));
      (void)QTest::qWaitFor([&] { return got.size() >= 2; }, 5000);
    }
    ip({"netns", "del", ns});
    settings().pingProgram = "ping";
    // Checked after the deletion, because a failing QVERIFY returns at once and would leave the
    // namespace behind.
    QVERIFY(made);
    QVERIFY(got.size() >= 2);
    QVERIFY(!got[0].reply);
    QVERIFY(!got[1].reply);
  }

  // ---- reachability watcher ----

  void reachabilityVerdicts_data() {
    QTest::addColumn<QList<int>>("kinds");  // per resolver A, B, C: Resolver::Kind
    QTest::addColumn<int>("verdict");       // 1 true, 0 false, -1 none until the probe time-out
    QTest::newRow("only C accepts") << QList<int>{Resolver::kRefuses, Resolver::kRefuses, Resolver::kAccepts} << 1;
    // One acceptance settles the verdict as true; the two silent probes are not waited for.
    QTest::newRow("C accepts, A and B silent")
        << QList<int>{Resolver::kSilent, Resolver::kSilent, Resolver::kAccepts} << 1;
    QTest::newRow("none accepts") << QList<int>{Resolver::kRefuses, Resolver::kRefuses, Resolver::kRefuses} << 0;
    // A single refusal is not enough for false while two probes are still open, so the verdict
    // waits for their time-out.
    QTest::newRow("silent and refusing") << QList<int>{Resolver::kSilent, Resolver::kRefuses, Resolver::kSilent} << -1;
  }
  void reachabilityVerdicts() {
    QFETCH(QList<int>, kinds);
    QFETCH(int, verdict);
    quint16 port = FreePort();
    QVERIFY(port != 0);
    settings().reachabilityPort = port;
    settings().reachabilityResolvers = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<Resolver>> peers;
    for (int i = 0; i < 3; ++i) {
      // The Resolvers have to listen before init opens its probes. peers is also declared ahead of
      // r, so the watcher is destroyed first.
      peers.push_back(std::make_unique<Resolver>(settings().reachabilityResolvers[i], port, Resolver::Kind(kinds[i])));
      QVERIFY(peers.back()->ok());
    }
    Reachability r;
    QSignalSpy spy(&r, &Reachability::reachabilityChanged);
    Console console;
    r.init();
    if (verdict >= 0) {
      // No clock time passes: the verdict comes from the answers alone.
      QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
      QCOMPARE(spy[0][0].toBool(), verdict == 1);
    } else {
      // Real time to let an early verdict show itself. Then 4 s without a verdict and one more
      // second with it put the probe time-out at 5 s.
      QTest::qWait(300);
      QCOMPARE(spy.count(), 0);
      clock_->Advance(base::Second * 4);
      QTest::qWait(100);
      QCOMPARE(spy.count(), 0);
      clock_->Advance(base::Second * 1);  // the probes' 5 s
      QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
      QCOMPARE(spy[0][0].toBool(), false);
    }
    bool failed = verdict != 1;
    QCOMPARE(Console::lines.contains("[DEBUG] callsReturned >= dnss.length = false"), failed);
    QVERIFY(Console::lines.contains(QString("[DEBUG] reachability.isAlive = ") + (failed ? "false" : "true")));
    // The spy is the listener here; reachabilityWithoutListener has none and expects false.
    QVERIFY(Console::lines.contains("[DEBUG] reachability.hasListener = true"));
    // Settle the silent probes before their listeners go.
    clock_->Advance(base::Second * 5);
    QTest::qWait(50);
  }

  // One check opens four connections: the extra probe of A and the three of
  // the verdict; with both switches off no later check follows.
  void reachabilityConnections() {
    quint16 port = FreePort();
    QVERIFY(port != 0);
    settings().reachabilityPort = port;
    settings().reachabilityResolvers = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    Resolver a("127.0.0.2", port, Resolver::kAccepts), b("127.0.0.3", port, Resolver::kAccepts),
        c("127.0.0.4", port, Resolver::kAccepts);
    QVERIFY(a.ok() && b.ok() && c.ok());
    QVERIFY(!Reachability::networkStateChangeCheck && !Reachability::timerBasedCheck);
    Reachability r;
    QSignalSpy spy(&r, &Reachability::reachabilityChanged);
    Console console;
    r.init();
    QTRY_COMPARE_WITH_TIMEOUT(a.accepted() + b.accepted() + c.accepted(), 4, 5000);
    QCOMPARE(a.accepted(), 2);
    QCOMPARE(b.accepted(), 1);
    QCOMPARE(c.accepted(), 1);
    // The extra probe's result is logged on its own and publishes nothing, hence one signal after
    // four connections.
    QTRY_VERIFY_WITH_TIMEOUT(Console::lines.contains("[DEBUG] Reachability Test 127.0.0.2 = true"), 5000);
    QCOMPARE(spy.count(), 1);
    // 60 s is five times the 12-s re-check period, so a timer left running would show up as new
    // connections, a second signal or another checkInternet line.
    clock_->Advance(base::Second * 60);
    QTest::qWait(200);
    QCOMPARE(a.accepted() + b.accepted() + c.accepted(), 4);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(Console::count("[TRACE] reachability.checkInternet"), 1);
  }

  // A verdict is published whether anyone listens or not.
  void reachabilityWithoutListener() {
    settings().reachabilityPort = ClosedPort();
    // The same address three times still counts as three probes, all refused, so the verdict is
    // false without advancing the clock.
    settings().reachabilityResolvers = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
    Reachability r;
    Console console;
    r.checkInternet();
    QTRY_VERIFY_WITH_TIMEOUT(Console::lines.contains("[DEBUG] reachability.hasListener = false"), 5000);
    QVERIFY(Console::lines.contains("[DEBUG] reachability.isAlive = false"));
  }

  // The switches: a 12-s re-check when the timer switch is on.
  void reachabilityTimerSwitch() {
    settings().reachabilityPort = ClosedPort();
    settings().reachabilityResolvers = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
    Reachability::timerBasedCheck = true;
    Reachability r;
    QSignalSpy spy(&r, &Reachability::reachabilityChanged);
    Console console;
    r.init();
    // Turned off straight after init, before a check that could leave the function early, so no
    // other test sees it on. The re-check still comes at 12 s: the switch matters when init runs,
    // and clearing it does not stop the timer.
    Reachability::timerBasedCheck = false;
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    clock_->Advance(base::Second * 12);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 5000);
    QCOMPARE(Console::count("[TRACE] reachability.tick = "), 1);
  }
};

QTEST_MAIN(WatchersTest)
#include "watchers_test.moc"
