#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"

using ui::PrefsFileStore;
using ui::TPrefs;

class TPrefsTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  std::string StorePath() { return TPrefs::getPrefsWindows().path(); }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data").toUtf8());
    QCOMPARE(QString::fromStdString(StorePath()), dir_.path() + "/data/shared_preferences.json");
  }

  void absentKeys() {
    TPrefs& p = TPrefs::getInstance();
    QCOMPARE(&TPrefs::getInstance(), &p);
    auto b = p.getBool("never_written");
    auto s = p.getString("never_written");
    auto i = p.getInt("never_written");
    QVERIFY(b && !*b);
    QVERIFY(s && !*s);
    QVERIFY(i && !*i);
    QVERIFY(!p.containsKey("never_written"));
  }

  void writeThenReadAtOnce() {
    TPrefs& p = TPrefs::getInstance();
    p.setInt("log_level", 5);
    QCOMPARE(p.getInt("log_level").value().value(), 5LL);
    p.setInt("log_level", 6);
    QCOMPARE(p.getInt("log_level").value().value(), 6LL);
    p.setString("username", "alice@acme.corvanta.com");
    QCOMPARE(p.getString("username").value().value(), QString("alice@acme.corvanta.com"));
    p.setBool("test_ue", false);
    QCOMPARE(p.getBool("test_ue").value().value(), false);
    p.setInt("big", 1LL << 40);
    QCOMPARE(p.getInt("big").value().value(), 1LL << 40);
    p.setString("utf8", "Grüße");
    QCOMPARE(p.getString("utf8").value().value(), QString("Grüße"));
    p.remove("username");
    QVERIFY(!p.containsKey("username"));
    QVERIFY(!p.getString("username").value().has_value());
  }

  void wrongTypeFails_data() {
    QTest::addColumn<QString>("stored");  // "bool", "int", "string"
    QTest::addColumn<QString>("read");
    QTest::newRow("bool read as int") << "bool"
                                      << "int";
    QTest::newRow("bool read as string") << "bool"
                                         << "string";
    QTest::newRow("int read as bool") << "int"
                                      << "bool";
    QTest::newRow("int read as string") << "int"
                                        << "string";
    QTest::newRow("string read as int") << "string"
                                        << "int";
    QTest::newRow("string read as bool") << "string"
                                         << "bool";
  }
  void wrongTypeFails() {
    QFETCH(QString, stored);
    QFETCH(QString, read);
    TPrefs& p = TPrefs::getInstance();
    if (stored == "bool") p.setBool("typed", true);
    if (stored == "int") p.setInt("typed", 1);
    if (stored == "string") p.setString("typed", "1");
    bool failed = read == "bool"  ? !p.getBool("typed").has_value()
                  : read == "int" ? !p.getInt("typed").has_value()
                                  : !p.getString("typed").has_value();
    QVERIFY(failed);
    QVERIFY(p.containsKey("typed"));
  }

  // A new store on the same file is what the next start of the UI sees.
  void survivesRestart() {
    TPrefs& p = TPrefs::getInstance();
    p.setString("selected_server_ip", "203.0.113.9");
    p.setInt("global_config_polling_interval_in_seconds", 30);
    p.setBool("auto_login", true);
    p.remove("typed");
    PrefsFileStore again(StorePath());
    base::Json all = again.getAll();
    QCOMPARE(QString::fromStdString(all["selected_server_ip"].get<std::string>()), QString("203.0.113.9"));
    QCOMPARE(all["global_config_polling_interval_in_seconds"].get<long long>(), 30LL);
    QVERIFY(all["auto_login"].is_boolean() && all["auto_login"].get<bool>());
    QVERIFY(!all.contains("typed"));
    // Keys are stored as written, without a prefix.
    auto text = platform::ReadFile(StorePath());
    QVERIFY(text && text->find("\"selected_server_ip\"") != std::string::npos);
    QVERIFY(text->find("flutter.") == std::string::npos);
  }

  void missingOrBrokenFileStartsEmpty() {
    PrefsFileStore none((dir_.path() + "/nowhere/prefs.json").toStdString());
    QVERIFY(none.getAll().empty());
    // The first change creates the folders and the file.
    QVERIFY(none.set("k", 1).has_value());
    QVERIFY(QFile::exists(dir_.path() + "/nowhere/prefs.json"));

    std::string broken = (dir_.path() + "/broken.json").toStdString();
    std::ofstream(broken) << "{\"half\": ";
    PrefsFileStore b(broken);
    QVERIFY(b.getAll().empty());
  }

  // Writes from timers on the event loop while another thread keeps reading
  // the file: every read finds a whole JSON object.
  void timerWritesKeepTheFileValid() {
    TPrefs& p = TPrefs::getInstance();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    std::string path = StorePath();
    std::thread reader([&] {
      while (!stop) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        try {
          auto j = base::Json::parse(ss.str());
          if (!j.is_object()) ++bad;
        } catch (...) {
          ++bad;
        }
        ++reads;
      }
    });
    int ticks = 0;
    QTimer a, b;
    QObject::connect(&a, &QTimer::timeout, [&] {
      p.setInt("counter", ++ticks);
      p.setString("blob", QString(ticks % 7 * 100, 'x'));
    });
    QObject::connect(&b, &QTimer::timeout, [&] {
      auto v = p.getInt("counter");
      QVERIFY(v.has_value());
      p.setBool("flag", ticks % 2 == 0);
    });
    a.start(0);
    b.start(1);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 200, 10000);
    a.stop();
    b.stop();
    stop = true;
    reader.join();
    QVERIFY(reads > 0);
    QCOMPARE(bad.load(), 0);
    QCOMPARE(PrefsFileStore(path).getAll()["counter"].get<int>(), ticks);
    // No temporary file is left beside it.
    QDir d(QFileInfo(QString::fromStdString(path)).absolutePath());
    QCOMPARE(d.entryList({"*.tmp.*"}, QDir::Files).size(), 0);
  }
};

QTEST_MAIN(TPrefsTest)
#include "tprefs_test.moc"
