/*
 * Runs the static TalLog against a temporary data folder and a clock moved by hand, then reads the
 * log file back to check its text, level filtering and trimming. Qt Test runs the slots in the
 * order they are declared, and they share one log file, one level, the stored preference and the
 * callback count. The failed init therefore has to come first, the successful one next, and later
 * tests rely on the file and the single trim timer it leaves. Tests that change the clock or the
 * level put them back for the next one.
 */
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <ctime>
#include <thread>

#include "common/base/clock.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"

using ui::TalLog;

namespace {

// A file that cannot be opened reads as no lines. The newline that ends the last line leaves an
// empty piece after the split, which is dropped, so "a\nb\n" counts as 2; blank lines elsewhere
// are kept.
QStringList FileLines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QString text = QString::fromUtf8(f.readAll());
  QStringList l = text.split('\n');
  if (!l.isEmpty() && l.last().isEmpty()) l.removeLast();
  return l;
}

void WriteLines(const QString& path, int n) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));  // same file: the log's handle stays valid
  QByteArray all;
  for (int i = 0; i < n; ++i) all += "line " + QByteArray::number(i) + "\n";
  f.write(all);
}

const base::TimePoint kStart = base::TimePoint(std::chrono::seconds(1767225600));  // 2026-01-01 00:00:00 UTC

}  // namespace

class TalLogTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(kStart);
  // Counts onLogConfig calls across tests: 0 after the failed init, 1 after the first good one, 2
  // after the next.
  int logConfigs_ = 0;

 private slots:
  void initTestCase() {
    // The expected timestamps are written in UTC, so the zone is fixed here, and tzset() makes the
    // C library pick it up before any time is formatted.
    qputenv("TZ", "UTC");
    tzset();
    // Both folders must be set before the first use of TalLog or TPrefs below. They differ so that
    // a test can tell the UI log's path from the tray log's.
    qputenv("CORVANTA_UI_DATA", dir_.path().toUtf8());
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    base::SetClock(clock_);
    ui::setAssetsDir(UI_ASSETS_DIR);
    TalLog::onLogConfig = [this] { ++logConfigs_; };
  }
  void cleanupTestCase() { base::SetClock(nullptr); }

  // The fraction has six digits only when there is something below the millisecond: 123456 µs
  // gives .123456, 123000 µs gives .123 and a whole second gives .000.
  void timestampForm() {
    clock_->Set(kStart + std::chrono::microseconds(123456));
    QCOMPARE(TalLog::timestamp(), QString("2026-01-01 00:00:00.123456"));
    clock_->Set(kStart + std::chrono::microseconds(123000));
    QCOMPARE(TalLog::timestamp(), QString("2026-01-01 00:00:00.123"));
    clock_->Set(kStart + std::chrono::hours(13) + std::chrono::minutes(5) + std::chrono::seconds(2));
    QCOMPARE(TalLog::timestamp(), QString("2026-01-01 13:05:02.000"));
    // The header test expects midnight exactly, so the clock goes back to the start.
    clock_->Set(kStart);
  }

  // The log folder is made by the start (makeAppDocsDir), not by the UI log.
  void initFailsWithoutLogFolder() {
    // lineFormat later checks that this text never reached the file.
    TalLog::error("before init");
    QVERIFY(!TalLog::init().has_value());
    // The flag is set even though init failed, so it means that init was attempted, not that a log
    // file is open.
    QVERIFY(TalLog::isInitialised.load());
    QCOMPARE(logConfigs_, 0);
    QVERIFY(!ui::TPrefs::getInstance().containsKey("log_level"));
    QCOMPARE(clock_->Pending(), size_t(0));  // no trim timer
    TalLog::error("dropped");                // attempted, fails quietly
    QVERIFY(!QFile::exists(dir_.path() + "/log/corvantauiql.log"));
  }

  void initWritesHeaderAndStoresLevel() {
    // The missing folder was what made the previous init fail; with it in place the same call
    // succeeds.
    QVERIFY(QDir().mkpath(dir_.path() + "/log"));
    QVERIFY(TalLog::init().has_value());
    QCOMPARE(TalLog::logFilePath, dir_.path() + "/log/corvantauiql.log");
    // The tray's log is the service folder's, the UI log the UI folder's.
    QCOMPARE(TalLog::trayAppLogFileWithPath(), dir_.path() + "/service/log/corvantaTrayLog.log");
    QFile f(TalLog::logFilePath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The header is one timestamped line with the version between two runs of 38 hyphens, followed
    // by three blank lines.
    QString hyphens(38, '-');
    QCOMPARE(QString::fromUtf8(f.readAll()),
             "2026-01-01 00:00:00.000: " + hyphens + " 1.0.0+1 " + hyphens + "\n\n\n\n");
    // A fresh installation stores the default level.
    QCOMPARE(ui::TPrefs::getInstance().getInt("log_level").value().value(), 2LL);
    QCOMPARE(TalLog::level.load(), 2);
    QCOMPARE(logConfigs_, 1);
    QCOMPARE(clock_->Pending(), size_t(1));
  }

  void lineFormat() {
    clock_->Set(kStart + std::chrono::microseconds(123456));
    TalLog::error("Ping failed : timeout 3");
    TalLog::error(QString::fromUtf8("Grüße"));
    clock_->Set(kStart);
    QStringList lines = FileLines(TalLog::logFilePath);
    // Just the last two lines are compared, because the header from init still stands above them.
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{"2026-01-01 00:00:00.123456: [QL][ERROR] Ping failed : timeout 3",
                          QString::fromUtf8("2026-01-01 00:00:00.123456: [QL][ERROR] Grüße")}));
    QVERIFY(!lines.join('\n').contains("before init"));
    QVERIFY(!lines.join('\n').contains("dropped"));
  }

  // Tags are padded to five characters, so "INFO " carries a space. Joined with single spaces this
  // gives two spaces before DEBUG, and a trailing space in the level 4 row.
  void levelFilter_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("written");  // the tags that reach the file, in writer order
    QTest::newRow("0 panic") << 0 << "PANIC";
    QTest::newRow("1 fatal") << 1 << "PANIC FATAL";
    QTest::newRow("2 error") << 2 << "PANIC FATAL ERROR";
    QTest::newRow("3 warn is as 2") << 3 << "PANIC FATAL ERROR";
    QTest::newRow("4 info") << 4 << "PANIC FATAL ERROR INFO ";
    QTest::newRow("5 debug") << 5 << "PANIC FATAL ERROR INFO  DEBUG";
    QTest::newRow("6 trace") << 6 << "PANIC FATAL ERROR INFO  DEBUG TRACE";
  }
  void levelFilter() {
    QFETCH(int, level);
    QFETCH(QString, written);
    // Emptying the file removes the header and earlier lines, which would not match the pattern
    // below.
    WriteLines(TalLog::logFilePath, 0);
    TalLog::level = level;
    TalLog::panic("m");
    TalLog::fatal("m");
    TalLog::error("m");
    TalLog::info("m");
    TalLog::debug("m");
    TalLog::trace("m");
    // Set back before the checks, since a failing check returns at once and would leave the level
    // changed for later tests.
    TalLog::level = 2;
    QStringList tags;
    QRegularExpression re(R"(: \[QL\]\[(.....)\] m$)");
    for (const QString& l : FileLines(TalLog::logFilePath)) {
      auto m = re.match(l);
      QVERIFY2(m.hasMatch(), qPrintable(l));
      tags << m.captured(1);
    }
    QCOMPARE(tags.join(' '), written);
  }

  void initReadsStoredLevel() {
    ui::TPrefs::getInstance().setInt("log_level", 5);
    // The message handler is a plain function pointer, so the lambda can capture nothing; a static
    // list is reachable without a capture.
    static QStringList console;
    console.clear();
    auto old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { console << m; });
    QVERIFY(TalLog::init().has_value());
    // The old handler returns before any check on the collected text, so that a failure is
    // reported through it.
    qInstallMessageHandler(old);
    QVERIFY2(console.contains("log_level = 5"), qPrintable(console.join('|')));
    QCOMPARE(TalLog::level.load(), 5);
    QCOMPARE(logConfigs_, 2);
    // Set up again: still one trim timer.
    QVERIFY(TalLog::init().has_value());
    QCOMPARE(clock_->Pending(), size_t(1));
    // init took level 5 from the preferences; both the live and the stored level return to 2 for
    // the tests that follow.
    TalLog::level = 2;
    ui::TPrefs::getInstance().setInt("log_level", 2);
  }

  // At most 10000 lines are kept. The index to delete up to is the count less 10000, so 9999 lines
  // give -1, which is logged as an error and adds a line; 9998 lines count as nothing to delete.
  void trim_data() {
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("kept");
    QTest::addColumn<bool>("negativeIndex");
    QTest::newRow("9998") << 9998 << 9998 << false;
    QTest::newRow("9999") << 9999 << 9999 << true;
    QTest::newRow("10000") << 10000 << 10000 << false;
    QTest::newRow("10001") << 10001 << 10000 << false;
    QTest::newRow("10005") << 10005 << 10000 << false;
    QTest::newRow("25000") << 25000 << 10000 << false;
  }
  void trim() {
    QFETCH(int, lines);
    QFETCH(int, kept);
    QFETCH(bool, negativeIndex);
    WriteLines(TalLog::logFilePath, lines);
    QCOMPARE(TalLog::clearLogFile(), kept);
    QStringList after = FileLines(TalLog::logFilePath);
    QCOMPARE(after.first(), QString("line %1").arg(lines - kept));
    QCOMPARE(after[kept - 1], QString("line %1").arg(lines - 1));
    QCOMPARE(after.size() > kept, negativeIndex);  // only the error line follows the kept ones
    if (negativeIndex) QVERIFY(after.last().endsWith("[QL][ERROR] Last index is less than 0"));
    // The next line starts on a line of its own.
    TalLog::error("next");
    QVERIFY(FileLines(TalLog::logFilePath).last().endsWith("[QL][ERROR] next"));
  }

  // At the trace level a trim reports its steps in order, errors among them.
  void trimReportsStepsInOrder_data() {
    QTest::addColumn<int>("lines");  // in the file before the trim's own first line
    QTest::addColumn<QStringList>("expected");
    // Built at run time because the message contains the temporary folder's path, joined directly
    // to "Range".
    const QString p = " Lines Range" + dir_.path() + "/log/corvantauiql.log";
    QTest::newRow("nothing to delete") << 100 << QStringList{"[TRACE] clearLogFile",
                                                             "[TRACE] " + p + "  0 to 100 - -- ---",
                                                             "[TRACE] No lines to delete ",
                                                             "[TRACE] LinesToDelete  0 to 0",
                                                             "[TRACE]  LinesToDelete  0 to 0 ",
                                                             "[TRACE] Lines Deleted  0 to 100"};
    // The trim's own first trace line is in the file before the lines are counted, so 9998 written
    // lines become 9999 and the index is -1. Ranges are printed by last index, hence "0 to 9998".
    QTest::newRow("9999 lines") << 9998
                                << QStringList{"[TRACE] clearLogFile",
                                               "[TRACE] " + p + "  0 to 9998 - -- ---",
                                               "[TRACE]  LinesToDelete  0 to -1 ",
                                               "[TRACE] Deleting until lastIndex: -1",
                                               "[ERROR] Last index is less than 0",
                                               "[TRACE] Lines Deleted  0 to 9998"};
    QTest::newRow("one to delete") << 10000
                                   << QStringList{"[TRACE] clearLogFile", "[TRACE] " + p + "  0 to 10000 - -- ---",
                                                  "[TRACE]  LinesToDelete  0 to 1 ",
                                                  "[TRACE] Deleting until lastIndex: 1",
                                                  "[TRACE] Lines Deleted  0 to 9999"};
  }
  void trimReportsStepsInOrder() {
    QFETCH(int, lines);
    QFETCH(QStringList, expected);
    WriteLines(TalLog::logFilePath, lines);
    static QStringList console;
    console.clear();
    auto old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { console << m; });
    TalLog::level = 6;
    TalLog::clearLogFile();
    TalLog::level = 2;
    qInstallMessageHandler(old);
    // The whole list is compared, so an extra, missing or reordered message fails the test.
    // Console lines carry neither the timestamp nor the [QL] tag.
    QCOMPARE(console, expected);
  }

  void trimReportsUnreadableFile() {
    WriteLines(TalLog::logFilePath, 3);
    QFile f(TalLog::logFilePath);
    QVERIFY(f.open(QIODevice::Append));
    // The bytes FF and FE never occur in valid UTF-8, so the trim's reads fail both before and
    // after the deletion step, each with two error lines.
    f.write("\xff\xfe not UTF-8\n");
    f.close();
    static QStringList console;
    console.clear();
    auto old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { console << m; });
    QCOMPARE(TalLog::clearLogFile(), 0);
    qInstallMessageHandler(old);
    QCOMPARE(console.size(), 4);
    QCOMPARE(console[0], QString("[ERROR] Exception found while accessing log file lines before deletion"));
    QVERIFY(console[1].startsWith("[ERROR] Exception : "));
    QCOMPARE(console[2], QString("[ERROR] Exception found while accessing log file lines  after deletion"));
    QVERIFY(console[3].startsWith("[ERROR] Exception : "));
    // Three numbered lines and the bad one make the first 4. FileLines can still count them, as
    // fromUtf8 replaces invalid bytes instead of failing.
    QCOMPARE(FileLines(TalLog::logFilePath).size(), 4 + 4);  // left as it was, the four error lines after it
  }

  void trimLosesNoConcurrentLine() {
    for (int round = 0; round < 3; ++round) {
      // Old lines come first, so even with all 300 new ones present the trim cuts at most 305
      // lines, all of them old. Any missing "concurrent" line is therefore a real loss.
      WriteLines(TalLog::logFilePath, 10005);
      // Holds the writer back until the trim is about to start, so that the two overlap.
      std::atomic<bool> go{false};
      const int kLines = 300;
      std::thread writer([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kLines; ++i) TalLog::error(QString("concurrent %1").arg(i));
      });
      go = true;
      int count = TalLog::clearLogFile();
      writer.join();
      QCOMPARE(count, 10000);
      QStringList after = FileLines(TalLog::logFilePath);
      int next = 0, lastOld = -1;
      for (const QString& l : after) {
        // The counter moves on only at the number it expects next, so a lost or swapped line
        // leaves it short of 300.
        if (l.endsWith(QString("[QL][ERROR] concurrent %1").arg(next))) ++next;
        if (l.startsWith("line ")) lastOld = l.mid(5).toInt();
      }
      QCOMPARE(next, kLines);  // every line, in order
      QCOMPARE(lastOld, 10004);
    }
  }

  // The trim period is 900 seconds of the manual clock: nothing may happen at 899, and one more
  // second sets it off.
  void periodicTrimOnTheClock() {
    WriteLines(TalLog::logFilePath, 10003);
    clock_->Advance(std::chrono::seconds(899));
    // Gives the event loop time to run, so that a trim fired too early would show in the next
    // check.
    QTest::qWait(20);
    QCOMPARE(FileLines(TalLog::logFilePath).size(), 10003);
    clock_->Advance(std::chrono::seconds(1));
    // The trim may finish after Advance returns, so the size is polled while events are processed.
    QTRY_COMPARE(FileLines(TalLog::logFilePath).size(), 10000);
    QCOMPARE(clock_->Pending(), size_t(1));  // the next round is armed
    WriteLines(TalLog::logFilePath, 10002);
    clock_->Advance(std::chrono::seconds(900));
    QTRY_COMPARE(FileLines(TalLog::logFilePath).size(), 10000);
  }
};

// The Q_OBJECT class is declared in a source file, not a header, so its moc output has to be
// included after it.
QTEST_MAIN(TalLogTest)
#include "tallog_test.moc"
