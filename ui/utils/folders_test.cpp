// The UI's folders: its own per-user folder U (log, preferences, per-user
// settings) and the service's folder S, which the UI only reads.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "ui/config/settings.h"
#include "ui/services/tprefs.h"
#include "ui/testing/require_peer.h"
#include "ui/utils/utils.h"

namespace {

// Gives the permission bits with the file type masked off, or -1 when stat fails, so a missing
// path never equals an expected mode.
int ModeOf(const QString& path) {
  struct stat st{};
  if (::stat(path.toUtf8().constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// The text "<unset>" removes the variable, while an empty string sets it to empty; the folder rule
// is tested with both.
void SetEnv(const char* name, const QString& value) {
  if (value == "<unset>")
    qunsetenv(name);
  else
    qputenv(name, value.toUtf8());
}

// Makes the parent folders first. A failing QVERIFY here marks the test as failed but returns from
// this helper only, so the calling test runs on.
void WriteText(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and they share one temporary folder, the
// environment and the settings. A slot that changes one of these has to put it back for those
// after it.
class FoldersTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  QString own() { return dir_.path() + "/own"; }
  QString service() { return dir_.path() + "/service"; }

 private slots:
  void initTestCase() {
    // The variable ends in a slash and own() does not, so the later comparisons with own() also
    // check that the slash is dropped.
    SetEnv("CORVANTA_UI_DATA", own() + "/");
    SetEnv("TALVO_DATA", service());
  }

  void ownFolderRule_data() {
    QTest::addColumn<QString>("uiData");
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("want");
    QTest::newRow("own variable wins") << "/u/alice/" << "/x" << "/home/a" << "/u/alice";
    QTest::newRow("absolute XDG_DATA_HOME") << "<unset>" << "/x/data/" << "/home/a" << "/x/data/corvanta-ui";
    QTest::newRow("relative XDG_DATA_HOME ignored") << "<unset>" << "x/data" << "/home/a"
                                                    << "/home/a/.local/share/corvanta-ui";
    QTest::newRow("empty own variable ignored") << "" << "<unset>" << "/home/b"
                                                << "/home/b/.local/share/corvanta-ui";
  }
  void ownFolderRule() {
    QFETCH(QString, uiData);
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(QString, want);
    QByteArray keepHome = qgetenv("HOME"), keepXdg = qgetenv("XDG_DATA_HOME");
    // qgetenv returns an empty array for an unset variable as well as for an empty one, so this
    // flag is needed to restore the right case.
    bool hadXdg = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    SetEnv("CORVANTA_UI_DATA", uiData);
    SetEnv("XDG_DATA_HOME", xdg);
    SetEnv("HOME", home);
    QString got = ui::appDocsDirFromEnv();
    // The environment is restored before the comparison, because a failing QCOMPARE returns at
    // once and would leave this row's values to the tests that follow.
    SetEnv("CORVANTA_UI_DATA", own() + "/");
    SetEnv("HOME", QString::fromUtf8(keepHome));
    SetEnv("XDG_DATA_HOME", hadXdg ? QString::fromUtf8(keepXdg) : "<unset>");
    QCOMPARE(got, want);
  }

  // U and its log folder are owner-only, also when U existed with a wider
  // mode; the preferences file is 0600; nothing is made in S.
  void ownFolderModes() {
    QVERIFY(QDir().mkpath(own()));
    // Qt's permission flags are hex digits for owner, user, group and other, so 0x7755 is mode
    // 0755, wider than the 0700 expected below.
    QVERIFY(QFile::setPermissions(own(), QFileDevice::Permissions(0x7755)));
    QCOMPARE(ui::getAppDocsDir(), own());
    QVERIFY(ui::makeAppDocsDir().has_value());
    QCOMPARE(ModeOf(own()), 0700);
    QCOMPARE(ModeOf(own() + "/log"), 0700);
    ui::TPrefs::getInstance().setBool("auto_login", true);
    QCOMPARE(QString::fromStdString(ui::TPrefs::getPrefsWindows().path()), own() + "/shared_preferences.json");
    QCOMPARE(ModeOf(own() + "/shared_preferences.json"), 0600);
    // Holds only while no earlier test has made S; settingsLoadOrder, which writes into it, comes
    // later and removes it again.
    QVERIFY(!QFile::exists(service()));
  }

  // The variable is changed within one process, so this passes only if serviceDataDir() follows
  // each change instead of keeping its first answer.
  void serviceFolderFollowsItsVariable() {
    SetEnv("TALVO_DATA", "/srv/a/");
    QCOMPARE(ui::serviceDataDir(), QString("/srv/a"));
    SetEnv("TALVO_DATA", "/srv/b");
    QCOMPARE(ui::serviceDataDir(), QString("/srv/b"));
    SetEnv("TALVO_DATA", "<unset>");
    QCOMPARE(ui::serviceDataDir(), QString("/var/lib/corvanta"));
    SetEnv("TALVO_DATA", service());
    QCOMPARE(ui::getAppDocsDir(), own());  // U is kept, whatever S does
  }

  // Defaults, then S's file, then U's file.
  void settingsLoadOrder() {
    ui::Settings defaults;
    // The three fields cover the three cases: accountDomain is in both files and U's value wins,
    // smartLocationHost is only in S's file, and acceleratorHost is in neither and keeps its
    // default.
    WriteText(service() + "/conf/ui_settings.json",
              R"({"accountDomain":"deploy.example","smartLocationHost":"smart.deploy.example"})");
    WriteText(own() + "/conf/ui_settings.json", R"({"accountDomain":"user.example"})");
    QVERIFY(ui::LoadUiSettings().has_value());
    QCOMPARE(ui::settings().accountDomain, QString("user.example"));
    QCOMPARE(ui::settings().smartLocationHost, QString("smart.deploy.example"));
    QCOMPARE(ui::settings().acceleratorHost, defaults.acceleratorHost);

    // A malformed deployment file fails the load, and the user's file still applies.
    ui::settings() = defaults;
    WriteText(service() + "/conf/ui_settings.json", "{\"accountDomain\": ");
    QVERIFY(!ui::LoadUiSettings().has_value());
    QCOMPARE(ui::settings().accountDomain, QString("user.example"));
    QCOMPARE(ui::settings().smartLocationHost, defaults.smartLocationHost);
    ui::settings() = defaults;
    QVERIFY(QDir(service()).removeRecursively());
    QVERIFY(QFile::remove(own() + "/conf/ui_settings.json"));
  }

  // A desktop user who cannot write the service's folder still gets a UI log
  // in U and keeps the sign-in across starts.
  void userOutsideServiceFolder() {
    REQUIRE_PEER_OR_SKIP(::geteuid() == 0, "needs root to start the probe as another user");
    REQUIRE_PEER_OR_SKIP(!QStandardPaths::findExecutable("setpriv").isEmpty(), "setpriv not installed");
    QTemporaryDir top;
    // QTemporaryDir makes its folder for the owner alone; the other user needs read and search
    // rights on it to reach home and S inside.
    QVERIFY(QFile::setPermissions(top.path(), QFileDevice::Permissions(0x7755)));
    QString s = top.path() + "/service", home = top.path() + "/home";
    QVERIFY(QDir().mkpath(s + "/log") && QDir().mkpath(home));
    QVERIFY(::chown(home.toUtf8().constData(), 65534, 65534) == 0);
    // Runs the probe as user 65534 and returns its output lines, the sign-in mark and the log
    // path. A timeout or a nonzero exit gives an empty list, which fails the caller's comparison.
    auto start = [&](const QString& mode) {
      QProcess p;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("TALVO_DATA", s);
      // With both variables gone, the folder rule falls through to HOME, which is where the
      // expected log path comes from.
      env.remove("CORVANTA_UI_DATA");
      env.remove("XDG_DATA_HOME");
      env.insert("HOME", home);
      p.setProcessEnvironment(env);
      p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", UI_START_PROBE, mode});
      if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        qWarning() << p.readAllStandardError();
        return QStringList{};
      }
      return QString::fromUtf8(p.readAllStandardOutput()).trimmed().split('\n');
    };
    QString log = home + "/.local/share/corvanta-ui/log/corvantauiql.log";
    QCOMPARE(start("write"), (QStringList{"true", log}));
    // This second process stores nothing, so its "true" can only come from the preferences file
    // the first one left.
    QCOMPARE(start("read"), (QStringList{"true", log}));
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll().contains("[QL][ERROR] probe line"));
    QCOMPARE(ModeOf(home + "/.local/share/corvanta-ui"), 0700);
    QVERIFY(QDir(s + "/log").isEmpty());
  }
};

QTEST_MAIN(FoldersTest)
#include "folders_test.moc"
