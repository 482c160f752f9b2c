#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/request_timeouts.h"
#include "ui/config/settings.h"
#include "ui/config/talcl_srvr.h"
#include "ui/utils/version.h"
#include "ui/vo/tal_server.h"

using ui::Version;

class ConfigTest : public QObject {
  Q_OBJECT

 private slots:
  void msgCodes_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("msg");  // empty: no row
    QTest::newRow("200") << 200 << "Request processed successfully.";
    QTest::newRow("300") << 300 << "Please check your internet and try again.";
    QTest::newRow("301") << 301 << "Please check your credentials and try to login again.";
    QTest::newRow("400") << 400 << "Please try again.";
    QTest::newRow("401") << 401 << "Please try again.";
    QTest::newRow("402") << 402 << "Please try again.";
    QTest::newRow("403") << 403 << "Please try again.";
    QTest::newRow("404") << 404 << "Session Release Failure.";
    QTest::newRow("405") << 405 << "Session Release Failure.";
    QTest::newRow("406") << 406 << "Reporting Failure.";
    QTest::newRow("407") << 407 << "Reporting Failure.";
    QTest::newRow("408") << 408 << "Reporting Failure.";
    QTest::newRow("409") << 409 << "Reporting Failure.";
    QTest::newRow("410") << 410 << "Reporting Failure.";
    QTest::newRow("411") << 411 << "Reporting Failure.";
    QTest::newRow("412") << 412 << "Service Failure. Please restart the app and try again.";
    QTest::newRow("413") << 413 << "Please try again.";
    QTest::newRow("414 without full stop") << 414 << "Please check your credentials and try to login again";
    QTest::newRow("415") << 415 << "";
    QTest::newRow("416") << 416 << "";
    QTest::newRow("417") << 417 << "";
    QTest::newRow("0") << 0 << "";
    QTest::newRow("500") << 500 << "";
  }
  void msgCodes() {
    QFETCH(int, code);
    QFETCH(QString, msg);
    QVERIFY(ui::MsgCodes::init().has_value());
    auto got = ui::MsgCodes::getMsg(code);
    if (msg.isEmpty()) {
      QVERIFY(!got.has_value());
    } else {
      QVERIFY(got.has_value());
      QCOMPARE(*got, msg);
    }
  }
  void msgCodesInitTwiceKeeps18Rows() {
    QVERIFY(ui::MsgCodes::init().has_value());
    QVERIFY(ui::MsgCodes::init().has_value());
    QCOMPARE(ui::MsgCodes::size(), size_t(18));
  }

  void windowsFeatures() {
    ui::Feature::HARD_RESET = true;  // whatever ran before, init sets the whole column
    ui::Feature::init();
    struct {
      const char* name;
      bool value;
      bool expected;
    } rows[] = {
        {"RECONNECT_FROM_QUILL", ui::Feature::RECONNECT_FROM_QUILL, false},
        {"RESET_SERVICE", ui::Feature::RESET_SERVICE, true},
        {"HARD_RESET", ui::Feature::HARD_RESET, false},
        {"UEAPP_CLEANUP", ui::Feature::UEAPP_CLEANUP, false},
        {"SPLIT_TUNNEL", ui::Feature::SPLIT_TUNNEL, true},
        {"CONSENT_SCREEN", ui::Feature::CONSENT_SCREEN, false},
        {"MUSIC", ui::Feature::MUSIC, false},
        {"ALWAYS_CONNECT", ui::Feature::ALWAYS_CONNECT, true},
        {"TPM", ui::Feature::TPM, true},
        {"AUTO_UPLOAD_LOG", ui::Feature::AUTO_UPLOAD_LOG, false},
        {"RESTRICT_LOG_LEVELS", ui::Feature::RESTRICT_LOG_LEVELS, true},
        {"AUTO_CONNECT_ON_STARTUP", ui::Feature::AUTO_CONNECT_ON_STARTUP, true},
        {"WAZUH_INSTALLATION", ui::Feature::WAZUH_INSTALLATION, false},
    };
    for (const auto& r : rows) QVERIFY2(r.value == r.expected, r.name);
  }

  void versionParse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");  // empty: parses
    QTest::addColumn<QString>("form");   // the text form
    QTest::addColumn<QString>("build");
    QTest::newRow("full") << "1.2.3-beta.2+45"
                          << ""
                          << "1.2.3-beta.2+45"
                          << "45";
    QTest::newRow("major only") << "1"
                                << ""
                                << "1.0.0"
                                << "";
    QTest::newRow("major.minor") << "4.7"
                                 << ""
                                 << "4.7.0"
                                 << "";
    QTest::newRow("four numbers") << "1.2.3.4"
                                  << ""
                                  << "1.2.3"
                                  << "";
    QTest::newRow("zeros") << "0.0.0"
                           << ""
                           << "0.0.0"
                           << "";
    QTest::newRow("build with dots") << "1.0.0+build.7"
                                     << ""
                                     << "1.0.0+build.7"
                                     << "build.7";
    QTest::newRow("hyphen segment") << "2.0.0-rc-1"
                                    << ""
                                    << "2.0.0-rc-1"
                                    << "";
    QTest::newRow("empty") << ""
                           << "Cannot parse empty string into version"
                           << ""
                           << "";
    QTest::newRow("blanks") << "  "
                            << "Cannot parse empty string into version"
                            << ""
                            << "";
    QTest::newRow("leading blank") << " 1.2.3"
                                   << "Not a properly formatted version string"
                                   << ""
                                   << "";
    QTest::newRow("trailing line feed") << "1.2.3\n"
                                        << "Not a properly formatted version string"
                                        << ""
                                        << "";
    QTest::newRow("letters") << "v1.2.3"
                             << "Not a properly formatted version string"
                             << ""
                             << "";
    QTest::newRow("bad build") << "1.2.3+a_b"
                               << "Not a properly formatted version string"
                               << ""
                               << "";
    QTest::newRow("empty segment") << "1.2.3-a..b"
                                   << "preRelease segments must not be null or empty"
                                   << ""
                                   << "";
    QTest::newRow("empty number") << "1..2"
                                  << "*"
                                  << ""
                                  << "";
  }
  void versionParse() {
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QString, form);
    QFETCH(QString, build);
    auto v = Version::parse(text);
    if (!error.isEmpty()) {
      QVERIFY(!v.has_value());
      if (error != "*") QCOMPARE(QString::fromStdString(v.error().Text()), error);
      return;
    }
    QVERIFY2(v.has_value(), v ? "" : v.error().Text().c_str());
    QCOMPARE(v->toString(), form);
    QCOMPARE(v->build(), build);
  }
  void versionFields() {
    auto v = Version::parse("1.2.3-beta.2+45");
    QVERIFY(v.has_value());
    QCOMPARE(v->major(), 1LL);
    QCOMPARE(v->minor(), 2LL);
    QCOMPARE(v->patch(), 3LL);
    QCOMPARE(v->preRelease(), (QStringList{"beta", "2"}));
    QVERIFY(!Version::create(-1, 0, 0).has_value());
    QCOMPARE(QString::fromStdString(Version::create(1, -2, 0).error().Text()),
             QString("Version numbers must be greater than 0"));
    QCOMPARE(QString::fromStdString(Version::create(1, 0, 0, {"a b"}).error().Text()),
             QString("preRelease segments must only contain [0-9A-Za-z-]"));
    QCOMPARE(QString::fromStdString(Version::create(1, 0, 0, {}, "x y").error().Text()),
             QString("build must only contain [0-9A-Za-z-.]"));
  }

  void versionOrder_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");  // sign of a.compareTo(b)
    QTest::newRow("minor as number") << "1.10.0"
                                     << "1.4.2" << 1;
    QTest::newRow("patch as number") << "1.4.10"
                                     << "1.4.9" << 1;
    QTest::newRow("major first") << "2.0.0"
                                 << "1.99.99" << 1;
    QTest::newRow("equal") << "1.2.3"
                           << "1.2.3" << 0;
    QTest::newRow("build ignored") << "1.2.3+1"
                                   << "1.2.3+2" << 0;
    QTest::newRow("release above pre-release") << "1.2.3"
                                               << "1.2.3-rc" << 1;
    QTest::newRow("numeric segments as numbers") << "1.2.3-alpha.10"
                                                 << "1.2.3-alpha.9" << 1;
    QTest::newRow("text above number") << "1.2.3-alpha"
                                       << "1.2.3-1" << 1;
    QTest::newRow("more segments") << "1.2.3-a.b"
                                   << "1.2.3-a" << 1;
    QTest::newRow("texts by code units") << "1.2.3-Beta"
                                         << "1.2.3-alpha" << -1;
    QTest::newRow("equal pre-release") << "1.0.0-rc.1"
                                       << "1.0.0-rc.1+x" << 0;
    QTest::newRow("inf is text") << "1.2.3-inf"
                                 << "1.2.3-alpha" << 1;
    QTest::newRow("nan is text, above a number") << "1.2.3-nan"
                                                 << "1.2.3-1" << 1;
    QTest::newRow("exponent is a number") << "1.2.3-1e3"
                                          << "1.2.3-999" << 1;
    QTest::newRow("negative number") << "1.2.3--2"
                                     << "1.2.3-1" << -1;
  }
  void versionOrder() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    auto va = Version::parse(a), vb = Version::parse(b);
    QVERIFY(va && vb);
    auto sign = [](int x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); };
    QCOMPARE(sign(va->compareTo(*vb)), expected);
    QCOMPARE(sign(vb->compareTo(*va)), -expected);
    QCOMPARE(*va > *vb, expected > 0);
    QCOMPARE(*va == *vb, expected == 0);
  }
  void versionHashFollowsText() {
    auto a = Version::parse("1.2.3+1"), b = Version::parse("1.2.3+2"), c = Version::parse("1.2.3+1");
    QVERIFY(*a == *b);
    QVERIFY(a->hashCode() != b->hashCode());
    QCOMPARE(a->hashCode(), c->hashCode());
  }

  void talServer_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("ok");
    QTest::newRow("all fields")
        << R"({"id":3,"name":"Frankfurt","addr":"fra.example.net","smf_v4_subnet":"10.45.0.0/16","status":"up","ic":"de","test":0,"x":0.52,"y":0.31,"isprvaccess":true})"
        << true;
    QTest::newRow("subset") << R"({"name":"A","addr":"a"})" << true;
    QTest::newRow("x as whole number") << R"({"x":1})" << false;
    QTest::newRow("test as text") << R"({"test":"0"})" << false;
    QTest::newRow("id as text") << R"({"id":"3"})" << false;
    QTest::newRow("name as number") << R"({"name":5})" << false;
    QTest::newRow("not an object") << R"([1])" << false;
  }
  void talServer() {
    QFETCH(QString, json);
    QFETCH(bool, ok);
    auto s = ui::TalServer::fromJson(base::Json::parse(json.toStdString()));
    QCOMPARE(s.has_value(), ok);
  }
  void talServerFields() {
    auto s = ui::TalServer::fromJson(base::Json::parse(R"({"name":"A","x":0.25,"test":1})"));
    QVERIFY(s.has_value());
    QCOMPARE(*s->name, QString("A"));
    QCOMPARE(*s->x, 0.25);
    QCOMPARE(*s->test, 1LL);
    QVERIFY(!s->addr && !s->y && !s->isprvaccess && !s->status);
  }

  void settingsFile() {
    QTemporaryDir dir;
    ui::Settings defaults;
    QVERIFY(ui::LoadSettings(dir.filePath("none.json")).has_value());
    QCOMPARE(ui::settings().accountDomain, defaults.accountDomain);
    QCOMPARE(ui::settings().latencyPort, 53);

    std::ofstream(dir.filePath("s.json").toStdString())
        << R"({"accountDomain":"example.org","latencyPort":5353,"probeUrl":"https://probe.example.org/","unknown":1})";
    QVERIFY(ui::LoadSettings(dir.filePath("s.json")).has_value());
    QCOMPARE(ui::settings().accountDomain, QString("example.org"));
    QCOMPARE(ui::settings().latencyPort, 5353);
    QCOMPARE(ui::settings().probeUrl, QString("https://probe.example.org/"));
    QCOMPARE(ui::settings().subscriberApiHost, defaults.subscriberApiHost);

    std::ofstream(dir.filePath("bad.json").toStdString()) << "{\"accountDomain\": ";
    QVERIFY(!ui::LoadSettings(dir.filePath("bad.json")).has_value());
    QCOMPARE(ui::settings().accountDomain, QString("example.org"));
    ui::settings() = defaults;
  }

  void configAddresses_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("v1");
    QTest::addColumn<QString>("v2");
    QTest::newRow("default") << "" << "https://client.corvanta.cloud/config/windows"
                             << "https://client.corvanta.cloud/config/v2/windows";
    QTest::newRow("no final slash") << "https://cfg.example.org" << "https://cfg.example.org/config/windows"
                                    << "https://cfg.example.org/config/v2/windows";
    QTest::newRow("two final slashes") << "https://cfg.example.org//" << "https://cfg.example.org/config/windows"
                                       << "https://cfg.example.org/config/v2/windows";
    QTest::newRow("with a port and a path") << "https://127.0.0.1:8443/api/" << "https://127.0.0.1:8443/api/config/windows"
                                            << "https://127.0.0.1:8443/api/config/v2/windows";
  }
  void configAddresses() {
    QFETCH(QString, base);
    QFETCH(QString, v1);
    QFETCH(QString, v2);
    ui::Settings defaults;
    if (!base.isEmpty()) ui::settings().configApiBase = base;
    QCOMPARE(ui::TalclSrvr::getConfigApiUri(), v1);
    QCOMPARE(ui::TalclSrvr::getConfigApiUriV2(), v2);
    ui::settings() = defaults;
  }
  void configApiJoin() {
    QCOMPARE(ui::TalclSrvr::join("https://h/", "/diag/upload"), QString("https://h/diag/upload"));
    QCOMPARE(ui::TalclSrvr::join("https://h", "diag/upload"), QString("https://h/diag/upload"));
    QCOMPARE(ui::TalclSrvr::join("https://h///", "//x"), QString("https://h/x"));
    QCOMPARE(ui::TalclSrvr::join("https://h", ""), QString("https://h/"));
  }

  void requestTimeouts_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("seconds");  // -1: no entry
    const std::pair<const char*, int> rows[] = {
        {"Init", 20},
        {"Config", 10},
        {"LogConfig", 0},
        {"Cleanup", 0},
        {"Connect", 60},
        {"Disconnect", 60},
        {"GetStatus", 20},
        {"UiAppVersion", 10},
        {"Alive", 10},
        {"GeoLatencyTest", 120},
        {"UeLatencyTest", 120},
        {"SpeedtestReport", 120},
        {"EnableIPv6", 10},
        {"StartSpeedtest", 10},
        {"StartPingTest", 120},
        {"AlwaysOn", 20},
        {"GetUserCertificate", 60},
        {"SplitTunnel", 5},
        {"AlwaysConnected", 20},
        {"EnableTpm", 20},
        {"ResetService", -1},
    };
    for (auto [a, s] : rows) QTest::newRow(a) << a << s;
  }
  void requestTimeouts() {
    QFETCH(QString, action);
    QFETCH(int, seconds);
    auto t = ui::requestTimeout(action);
    if (seconds < 0)
      QVERIFY(!t.has_value());
    else
      QCOMPARE(t.value_or(-1), seconds);
  }
};

QTEST_MAIN(ConfigTest)
#include "config_test.moc"
