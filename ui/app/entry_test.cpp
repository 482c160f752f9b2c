// The UI code library as the window program runs it: the engine loads app.so
// and runs its entry point into a view. The entry makes the UI's own folder
// before the log starts there, loads the settings (the user's file over the
// service's), and shows the start-up screen, which asks the tray application
// whether the service runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include "quill/engine.h"

namespace {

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

int ModeOf(const QString& path) {
  struct stat st{};
  if (::stat(path.toUtf8().constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

bool WriteJson(const QString& path, const QJsonObject& o) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(QJsonDocument(o).toJson());
  return true;
}

}  // namespace

class EntryTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void entryShowsTheSplashWithTheUsersSettings() {
    const QString own = dir_.path() + "/home/ui", service = dir_.path() + "/service";
    qputenv("CORVANTA_UI_DATA", own.toUtf8());
    qputenv("TALVO_DATA", service.toUtf8());
    qunsetenv("CORVANTA_CMD_PORT");
    qunsetenv("CORVANTA_EVENT_PORT");
    // Two tray applications: the one the service's settings name, and the
    // one the user's own settings name instead.
    QUdpSocket deployTray, userTray;
    QVERIFY(deployTray.bind(QHostAddress::LocalHost, 0));
    QVERIFY(userTray.bind(QHostAddress::LocalHost, 0));
    QJsonObject deploy{{"commandPort", FreeUdpPort()},          {"eventPort", FreeUdpPort()},
                       {"trayPort", deployTray.localPort()},    {"trayAnswerPort", FreeUdpPort()},
                       {"controllerPort", FreeUdpPort()},       {"controllerAnswerPort", FreeUdpPort()},
                       // The configuration service out of reach (a closed local port).
                       {"configApiBase", "https://127.0.0.1:1/"}};
    QVERIFY(WriteJson(service + "/conf/ui_settings.json", deploy));
    QVERIFY(WriteJson(own + "/conf/ui_settings.json", QJsonObject{{"trayPort", userTray.localPort()}}));
    QVERIFY(QFile::setPermissions(own, QFileDevice::Permissions(0x7755)));

    quill::EngineProject project;
    project.aot_library_path = UI_APP_LIBRARY;
    project.assets_path = QFileInfo(UI_APP_LIBRARY).path().toStdString() + "/quill_assets";
    quill::Engine engine(project);
    QWidget view;
    view.resize(420, 640);
    engine.SetView(&view);
    auto run = engine.Run();
    QVERIFY2(run.has_value(), run ? "" : run.error().Text().c_str());
    view.show();
    QTRY_VERIFY(engine.entry_status().has_value());
    QCOMPARE(*engine.entry_status(), 0);

    // The application element with the start-up screen as its first screen.
    auto* app = view.findChild<QWidget*>("MyApp");
    QVERIFY(app);
    QCOMPARE(app->windowTitle(), QString("Corvanta"));
    QVERIFY(view.findChild<QWidget*>("SplashPage"));

    // The tray query after the first frame goes to the user's tray.
    QTRY_VERIFY_WITH_TIMEOUT(userTray.hasPendingDatagrams(), 3000);
    QJsonObject query = QJsonDocument::fromJson(userTray.receiveDatagram().data()).object();
    QCOMPARE(query, (QJsonObject{{"operation", "query"}, {"serviceName", "talvo-svc"}}));
    QVERIFY(!deployTray.hasPendingDatagrams());

    // The UI's folder is owner-only and holds the UI log; nothing is written to the service's.
    QCOMPARE(ModeOf(own), 0700);
    QFile log(own + "/log/corvantauiql.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("Current running version: "));
    QCOMPARE(QDir(service).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"conf"});
    QCOMPARE(QDir(service + "/conf").entryList(QDir::Files), QStringList{"ui_settings.json"});
  }
};

QTEST_MAIN(EntryTest)
#include "entry_test.moc"
