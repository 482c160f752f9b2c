// The global configuration client against the fake cloud over HTTPS (the
// client-configuration service and the subscriber API's server list), the
// real preferences store, the URL plug-in with a captured handler and the
// navigator's dialogs, on the manual clock. The application's end is
// recorded in place of ending the process.
#include <QDesktopServices>
#include <QDir>
#include <QTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>

#include "quill/engine.h"
#include "quill/plugins/plugins.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/subscriber_api.h"
#include "ui/config/config_service.h"
#include "ui/config/settings.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/auth.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/cert.h"
#include "ui/utils/utils.h"

using namespace ui;
namespace cs = ui::config_service;

namespace {

// A document with every key; the app's own version is 1.0.0 (the manifest).
base::Json Doc() {
  using J = base::Json;
  return J{
      {"location_info", {{"country_code", "DE"}}},
      {"servers", J::array({J{{"id", 7}, {"name", "Frankfurt"}, {"addr", "fra.edge.example"}, {"status", "up"}}})},
      {"app_version",
       {{"version", "1.0.0"},
        {"release_date", "2026-11-30"},
        {"dl_url", "https://dl.example.com/c.msi"},
        {"min_supported", "0.9.0"},
        {"whats_new", J::array({"Faster connect", "A map of the servers"})}}},
      {"features", {{"speedtest", 1}, {"pingtest", "1"}}},
      {"msg_codes",
       {{"auth_error_codes", {{"1001", {{"error_msg", "bad"}, {"gui_msg", {{"en", "Bad user"}}}, {"cli_msg", "x"}}}}}}},
      {"global_params", {{"config_poll_interval", 20}}}};
}

void ClearPrefs() {
  auto& store = TPrefs::getPrefsWindows();
  base::Json all = store.getAll();
  for (auto& [k, v] : all.items()) (void)store.remove(k);
}

// The screen the dialogs open over.
class BlankPage : public kit::Page {
  void onRebuild() override {}
};

class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
 public slots:
  void open(const QUrl& u) { opened.append(u.toString()); }
};

}  // namespace

class ConfigServiceTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<fakecloud::SubscriberApi> api_;
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<ui::testing::LogLines> log_;
  std::unique_ptr<quill::Engine> engine_;
  std::unique_ptr<QWidget> view_;
  kit::Navigator* nav_ = nullptr;
  kit::Page* page_ = nullptr;
  UrlCatcher catcher_;
  QList<int> closes_;
  QStringList steps_;  // the server list steps, in the order they ran

  // What the fake configuration service answers.
  std::mutex mu_;
  fakecloud::Reply answer_;
  void serve(int status, const std::string& body) {
    std::lock_guard l(mu_);
    answer_ = fakecloud::Reply{status, body, "application/json"};
  }
  void serve(const base::Json& doc) { serve(200, doc.dump()); }

  template <class F>
  bool settleUntil(F done, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 5) {
      clock_->drain();
      if (done()) return true;
      QTest::qWait(5);
    }
    clock_->drain();
    return done();
  }
  // One fetch to its end.
  bool fetch(bool isInit) {
    bool done = false;
    cs::getGlobalConfig(page_, isInit, [&done] { done = true; });
    return settleUntil([&] { return done; });
  }
  // runConfig, then the fetch it started to its end.
  std::optional<int> runConfigAndWait() {
    auto ended = [this] { return log_->count("RSP Servers :") + log_->count("initGlobalConfig error = "); };
    int before = ended();
    std::optional<int> r = cs::runConfig(page_);
    settleUntil([&] { return ended() > before; });
    return r;
  }
  base::Status parse(const base::Json& doc, bool isInit) {
    std::optional<base::Status> st;
    cs::parseGlobalConfigurations(QString::fromStdString(doc.dump()), isInit, [&st](base::Status s) { st = s; });
    if (!settleUntil([&] { return st.has_value(); })) return base::Fail(base::Error::New("the parse did not end"));
    return *st;
  }
  std::optional<long long> prefInt(const char* key) {
    auto v = TPrefs::getInstance().getInt(key);
    return v ? *v : std::nullopt;
  }
  std::optional<QString> prefText(const char* key) {
    auto v = TPrefs::getInstance().getString(key);
    return v ? *v : std::nullopt;
  }
  QList<QPushButton*> buttonsInOrder(QWidget* box) {
    auto list = box->findChildren<QPushButton*>();
    std::sort(list.begin(), list.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    return list;
  }
  QStringList texts(const QList<QPushButton*>& buttons) {
    QStringList out;
    for (auto* b : buttons) out << b->text();
    return out;
  }
  void tap(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    clock_->drain();
  }
  void recordSteps() {
    auto& s = serverListSteps();
    ServerListSteps d = defaultServerListSteps();
    s.fetchServerMasterList = [this, d](auto done) {
      steps_ << "fetchServerMasterList";
      d.fetchServerMasterList(std::move(done));
    };
    s.storeServerMasterList = [this, d](const QString& t) {
      steps_ << "storeServerMasterList";
      d.storeServerMasterList(t);
    };
    s.initMasterServerList = [this] { steps_ << "initMasterServerList"; };
    s.createMapsForAllServers = [this](auto done) {
      steps_ << "createMapsForAllServers";
      // The pictures are awaited: they finish on a later turn.
      QTimer::singleShot(0, [done] { done(); });
    };
    s.populateSmartLocationServer = [this](auto done) {
      steps_ << "populateSmartLocationServer";
      done();
    };
    s.initServerList = [this](const base::Json& servers, auto done) {
      steps_ << "initServerList " + QString::fromStdString(servers.dump());
      done();
    };
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data").toUtf8());
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    TalLog::logFilePath = dir_.path() + "/data/log/corvantauiql.log";
    QVERIFY(TalLog::initializeLogging(TalLog::logFilePath).has_value());
    pki_ = fakecloud::TestPki::Make(dir_.path().toStdString() + "/pki");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    api_ = std::make_unique<fakecloud::SubscriberApi>(*cloud_);
    api_->SetServerList(fakecloud::ApiJson::parse("[{\"id\":7,\"name\":\"Frankfurt\",\"addr\":\"fra.edge.example\"}]"));
    auto handler = [this](const fakecloud::Request&) {
      std::lock_guard l(mu_);
      return answer_;
    };
    cloud_->Handle("GET", "/config/windows", handler);
    cloud_->Handle("POST", "/config/v2/windows", handler);
    cloud_->Start();
    settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    settings().subscriberApiHost = QString::fromStdString(cloud_->Url(""));
    settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
    settings().accountDomain = "corvanta.cloud";
    clock_ = std::make_unique<kit::testing::UiClock>();
    log_ = std::make_unique<ui::testing::LogLines>();
    engine_ = std::make_unique<quill::Engine>();
    UrlLauncherPluginRegisterWithRegistrar(engine_->GetRegistrarForPlugin("UrlLauncherPlugin")->handle());
    setUiMessenger(engine_->ui_messenger());
    for (const char* scheme : {"https", "http", "file"}) QDesktopServices::setUrlHandler(scheme, &catcher_, "open");
    kit::setCloseApplicationHandler([this](int status) { closes_ << status; });
  }
  void init() {
    cs::resetForTest();
    ClearPrefs();
    recordSteps();
    steps_.clear();
    closes_.clear();
    catcher_.opened.clear();
    log_->clear();
    serve(Doc());
    view_ = std::make_unique<QWidget>();
    view_->resize(420, 640);
    nav_ = kit::Navigator::install(view_.get());
    page_ = new BlankPage;
    nav_->setRoot(page_);
    view_->show();
    clock_->drain();
  }
  void cleanup() {
    view_.reset();
    clock_->drain();
  }
  void cleanupTestCase() {
    kit::setCloseApplicationHandler(nullptr);
    for (const char* scheme : {"https", "http", "file"}) QDesktopServices::unsetUrlHandler(scheme);
    setUiMessenger(nullptr);
    log_.reset();
    engine_.reset();
    clock_.reset();
    cloud_->Stop();
  }

  // The first fetch: a GET with the platform as user agent, the steps in
  // order, the cache as the JSON string of the answer's text.
  void firstFetch() {
    const std::string text = Doc().dump(2);
    serve(200, text);
    QVERIFY(fetch(true));
    auto seen = cloud_->Requests("/config/windows");
    QCOMPARE(seen.size(), size_t(1));
    QCOMPARE(seen[0].method, std::string("GET"));
    QCOMPARE(seen[0].Header("User-Agent"), std::string("windows"));
    QVERIFY(seen[0].body.empty());
    QCOMPARE(steps_, (QStringList{"fetchServerMasterList", "storeServerMasterList", "initMasterServerList",
                                  "createMapsForAllServers", "populateSmartLocationServer"}));
    QCOMPARE(prefText("server_master_list").value_or(""),
             QString("[{\"id\":7,\"name\":\"Frankfurt\",\"addr\":\"fra.edge.example\"}]"));
    QVERIFY(LocationInfo::myLocation && LocationInfo::myLocation->countryCode == QString("DE"));
    QVERIFY(cs::globalConfig && cs::globalConfig->appVersion);
    QCOMPARE(cs::globalConfig->appVersion->whatsNew, (QStringList{"Faster connect", "A map of the servers"}));
    QVERIFY(Auth::authErrorCodes().has_value() && Auth::authErrorCodes()->contains("1001"));
    QCOMPARE(prefInt(cs::kResetServiceKey), std::optional<long long>(60));
    QCOMPARE(cs::resetIntervalSeconds, 60);
    QCOMPARE(prefInt(cs::kPollingKey), std::optional<long long>(20));
    QCOMPARE(cs::pollingIntervalSeconds, std::optional<int>(20));
    // The cache: the text itself as one JSON string, not the object.
    auto cached = prefText(cs::kCacheV1Key);
    QVERIFY(cached);
    QCOMPARE(QString::fromStdString(base::Json::parse(cached->toStdString()).get<std::string>()),
             QString::fromStdString(text));
    QVERIFY(!prefText(cs::kCacheV2Key));
    // The applied keys in the order of the parse; no update: the check is done.
    QStringList order = {"ConfigService.initGlobalConfig", "ConfigService.parseGlobalConfigurations",
                         "Config JSON ResetServiceValue found null", "PollingValue dose't exist in Share Pref : 20",
                         "Parsing complete", "RSP Servers :", "ConfigService.checkUpdate", "No Update available."};
    int last = -1;
    for (const QString& line : order) {
      int at = log_->indexOf(line);
      QVERIFY2(at > last, qPrintable(line));
      last = at;
    }
    QCOMPARE(cs::version, QString("1.0.0"));
    QVERIFY(cs::isUpdateCheckDone);
    QCOMPARE(nav_->dialogCount(), 0);

    // myLocation is set only while unknown.
    base::Json other = Doc();
    other["location_info"]["country_code"] = "FR";
    serve(other);
    QVERIFY(fetch(true));
    QCOMPARE(*LocationInfo::myLocation->countryCode, QString("DE"));
  }

  // A fresh install's first fetch (the real server list steps): the master
  // list is filled before its pictures are made, so the server's picture is
  // in the cache when the fetch ends, not only after the first poll.
  void firstFetchDrawsTheMasterListsPictures() {
    serverListSteps() = defaultServerListSteps();
    tal_servers::masterServerList.clear();
    const QString picture = tal_servers::mapCacheDir() + "/x0.262y0.111.png";
    QFile::remove(picture);
    api_->SetServerList(fakecloud::ApiJson::parse(
        R"([{"id":7,"name":"Frankfurt","addr":"fra.edge.example","status":"up","test":0,"ic":"de","x":0.262,"y":0.111}])"));
    QVERIFY(fetch(true));
    api_->SetServerList(fakecloud::ApiJson::parse("[{\"id\":7,\"name\":\"Frankfurt\",\"addr\":\"fra.edge.example\"}]"));
    QCOMPARE(tal_servers::masterServerList.size(), 1);
    QVERIFY2(QFile::exists(picture), qPrintable(picture));
    // Half the built-in world map each way.
    QImage drawn(picture);
    QCOMPARE(drawn.size(), QImage(QString(UI_ASSETS_DIR) + "/" + tal_servers::kWorldMapAsset).size() / 2);
    // Drawn by this fetch's own pictures step.
    QVERIFY(log_->has("Frankfurtmap is not created. recreate"));
  }

  // The periodic POST: the body's bytes with a quote in the user name.
  void periodicBody() {
    LocationInfo::myLocation = LocationInfo{QString("DE")};
    TPrefs::getInstance().setString(cs::kUsernameKey, "o\"neil@acme.corvanta.cloud");
    size_t before = cloud_->Requests("/config/v2/windows").size();
    QCOMPARE(runConfigAndWait(), std::optional<int>());  // none until a parse got through
    QCOMPARE(cs::pollingIntervalSeconds, std::optional<int>(20));
    auto seen = cloud_->Requests("/config/v2/windows");
    QCOMPARE(seen.size(), before + 1);
    QCOMPARE(seen.back().method, std::string("POST"));
    QCOMPARE(seen.back().body, std::string("{\"userid\": \"o\\\"neil@acme.corvanta.cloud\",\"userloc\": \"DE\",\"tenantname\": \"acme\"}"));
    QCOMPARE(seen.back().Header("Content-Type"), std::string("application/json; charset=UTF-8"));
    QCOMPARE(steps_.last(), QString("initServerList [{\"id\":7,\"name\":\"Frankfurt\",\"addr\":\"fra.edge.example\",\"status\":\"up\"}]"));
    QVERIFY(prefText(cs::kCacheV2Key));
    QVERIFY(!prefText(cs::kCacheV1Key));

    // No location known: "any".
    LocationInfo::myLocation.reset();
    QVERIFY(fetch(false));
    QVERIFY(cloud_->Requests("/config/v2/windows").back().body.find("\"userloc\": \"any\"") != std::string::npos);
  }

  // An answer without "servers": the smart-location list, the rest applied and cached.
  void periodicWithoutServers() {
    TPrefs::getInstance().setString(cs::kUsernameKey, "alice@acme.corvanta.cloud");
    base::Json doc = Doc();
    doc.erase("servers");
    doc["global_params"]["reset_service_countdown_secs"] = 45;
    serve(doc);
    QVERIFY(fetch(false));
    QVERIFY(settleUntil([&] { return steps_.contains("populateSmartLocationServer"); }));
    QVERIFY(log_->has("SERVERS NOT FOUND IN JSON: "));
    QVERIFY(!steps_.filter("initServerList").size());
    QCOMPARE(prefInt(cs::kResetServiceKey), std::optional<long long>(45));
    auto cached = prefText(cs::kCacheV2Key);
    QVERIFY(cached);
    QVERIFY(base::Json::parse(base::Json::parse(cached->toStdString()).get<std::string>()) == doc);
  }

  // Failures: with a cache of the same mode it is parsed; without one, one
  // alert, and its "Exit App" ends the UI with 0.
  void failedFetch_data() {
    QTest::addColumn<int>("status");    // 0: the service is out of reach
    QTest::addColumn<bool>("isInit");
    QTest::newRow("500, periodic") << 500 << false;
    QTest::newRow("404, first") << 404 << true;
    QTest::newRow("not JSON") << 200 << false;
    QTest::newRow("out of reach") << 0 << true;
  }
  void failedFetch() {
    QFETCH(int, status);
    QFETCH(bool, isInit);
    TPrefs::getInstance().setString(cs::kUsernameKey, "alice@acme.corvanta.cloud");
    serve(status, status == 200 ? "{not json" : "error");
    QString saved = settings().configApiBase;
    if (status == 0) settings().configApiBase = "https://127.0.0.1:1/";

    // No cache: the smart-location list and one alert.
    QVERIFY(fetch(isInit));
    QVERIFY(cs::isUpdateCheckDone);
    QVERIFY(log_->has("initGlobalConfig error = "));
    QVERIFY(log_->has("Global Cache found NUll in exception "));
    QCOMPARE(steps_.first(), QString("populateSmartLocationServer"));
    QCOMPARE(nav_->dialogCount(), 1);
    auto alert = cs::errorAlert();
    QVERIFY(alert);
    QCOMPARE(alert->content()->findChild<QLabel*>("ConfigErrorAlertTitle")->text(), QString("Error!"));
    QCOMPARE(alert->content()->findChild<QLabel*>("ConfigErrorAlertText")->text(),
             QString("Unable to reach server,Please check your internet connectivity"));
    QCOMPARE(texts(buttonsInOrder(alert->content())), QStringList{"Exit App"});
    QVERIFY(cs::showingDialog);
    QVERIFY(!cs::pollingIntervalSeconds.has_value());

    // A second failure while it shows opens no second one.
    QVERIFY(fetch(isInit));
    QCOMPARE(nav_->dialogCount(), 1);
    // A tap outside does not close it.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(3, 3));
    clock_->drain();
    QCOMPARE(nav_->dialogCount(), 1);
    tap(alert->content()->findChild<QPushButton*>("ConfigErrorAlertExitApp"));
    QCOMPARE(closes_, QList<int>{0});
    QVERIFY(!cs::showingDialog);

    // With a cache of the same mode: it is parsed, no alert.
    cs::resetForTest();
    recordSteps();
    steps_.clear();
    view_.reset();
    view_ = std::make_unique<QWidget>();
    nav_ = kit::Navigator::install(view_.get());
    page_ = new BlankPage;
    nav_->setRoot(page_);
    base::Json cachedDoc = Doc();
    cachedDoc["global_params"]["config_poll_interval"] = 40;
    cs::setGlobalConfigCache(QString::fromStdString(cachedDoc.dump()), isInit);
    cs::setGlobalConfigCache("{}", !isInit);  // the other mode's cache is not used
    QVERIFY(fetch(isInit));
    QVERIFY(log_->has("Global Cache Found"));
    QVERIFY(settleUntil([&] { return cs::pollingIntervalSeconds == 40; }));
    QCOMPARE(nav_->dialogCount(), 0);
    QVERIFY(cs::isUpdateCheckDone);
    settings().configApiBase = saved;
  }

  void pollingInterval_data() {
    QTest::addColumn<int>("stored");    // -1: nothing stored
    QTest::addColumn<QString>("value");  // the document's JSON value; "" no key
    QTest::addColumn<int>("after");      // -1: nothing stored afterwards
    QTest::addColumn<int>("inForce");
    QTest::newRow("nothing stored") << -1 << "30" << 30 << 30;
    QTest::newRow("equal") << 30 << "30" << 30 << 30;
    QTest::newRow("30 over 10") << 10 << "30" << 30 << 30;
    QTest::newRow("5 is the least") << 10 << "5" << 5 << 5;
    QTest::newRow("0 refused") << 10 << "0" << 10 << 10;
    QTest::newRow("-3 refused") << 10 << "-3" << 10 << 10;
    QTest::newRow("4 refused") << 10 << "4" << 10 << 10;
    QTest::newRow("\"x\" refused") << 10 << "\"x\"" << 10 << 10;
    QTest::newRow("2.5 refused, none stored") << -1 << "2.5" << -1 << 10;
    QTest::newRow("no key writes nothing") << -1 << "" << -1 << 10;
    QTest::newRow("no key keeps the stored") << 15 << "" << 15 << 15;
  }
  void pollingInterval() {
    QFETCH(int, stored);
    QFETCH(QString, value);
    QFETCH(int, after);
    QFETCH(int, inForce);
    if (stored >= 0) TPrefs::getInstance().setInt(cs::kPollingKey, stored);
    base::Json doc = Doc();
    if (value.isEmpty())
      doc["global_params"].erase("config_poll_interval");
    else
      doc["global_params"]["config_poll_interval"] = base::Json::parse(value.toStdString());
    QVERIFY(!cs::pollingIntervalSeconds.has_value());  // none before a parse got through
    QVERIFY(parse(doc, false).has_value());
    QCOMPARE(prefInt(cs::kPollingKey), after < 0 ? std::nullopt : std::optional<long long>(after));
    QCOMPARE(cs::pollingIntervalSeconds, std::optional<int>(inForce));
    // The next runConfig returns it (its own fetch of the same document changes nothing).
    TPrefs::getInstance().setString(cs::kUsernameKey, "alice@acme.corvanta.cloud");
    serve(doc);
    QCOMPARE(runConfigAndWait(), std::optional<int>(inForce));
    QCOMPARE(cs::pollingIntervalSeconds, std::optional<int>(inForce));
    if (value == "0" || value == "4") QVERIFY(log_->has("Config JSON PollingValue refused: "));
  }

  void resetCountdown_data() {
    QTest::addColumn<int>("stored");    // -1: none
    QTest::addColumn<QString>("value");  // "" no key
    QTest::addColumn<int>("after");
    QTest::newRow("absent") << 90 << "" << 60;
    QTest::newRow("null") << -1 << "null" << 60;
    QTest::newRow("new") << -1 << "45" << 45;
    QTest::newRow("different") << 45 << "90" << 90;
    QTest::newRow("same") << 45 << "45" << 45;
  }
  void resetCountdown() {
    QFETCH(int, stored);
    QFETCH(QString, value);
    QFETCH(int, after);
    if (stored >= 0) TPrefs::getInstance().setInt(cs::kResetServiceKey, stored);
    base::Json doc = Doc();
    if (!value.isEmpty())
      doc["global_params"]["reset_service_countdown_secs"] = base::Json::parse(value.toStdString());
    QVERIFY(parse(doc, true).has_value());
    QCOMPARE(prefInt(cs::kResetServiceKey), std::optional<long long>(after));
    QCOMPARE(cs::resetIntervalSeconds, after);
  }

  // A parse that fails part-way keeps what it did and writes no cache.
  void parseFailureKeepsEarlierSteps() {
    base::Json doc = Doc();
    doc["features"]["pingtest"] = "fast";
    auto st = parse(doc, true);
    QVERIFY(!st.has_value());
    QCOMPARE(QString::fromStdString(st.error().Text()), QString("\"pingtest\" of \"features\" is not a whole number: fast"));
    QVERIFY(cs::globalConfig && cs::globalConfig->appVersion);  // step 4 stays
    QVERIFY(LocationInfo::myLocation);
    QVERIFY(!prefText(cs::kCacheV1Key));
    QVERIFY(!cs::pollingIntervalSeconds);
  }

  // The update dialog: what it offers and what each button does.
  void updateDialog_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("minSupported");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("forced") << "1.5.0" << "1.2.0" << QStringList{"Download", "Exit App"};
    QTest::newRow("not forced") << "1.5.0" << "1.0.0" << QStringList{"Download", "Skip"};
  }
  void updateDialog() {
    QFETCH(QString, offered);
    QFETCH(QString, minSupported);
    QFETCH(QStringList, buttons);
    base::Json doc = Doc();
    doc["app_version"]["version"] = offered.toStdString();
    doc["app_version"]["min_supported"] = minSupported.toStdString();
    serve(doc);
    QVERIFY(fetch(true));
    QVERIFY(!cs::isUpdateCheckDone);
    auto dlg = cs::updateDialog();
    QVERIFY(dlg);
    QCOMPARE(nav_->dialogCount(), 1);
    QCOMPARE(dlg->content()->findChild<QLabel*>("UpdateDialogTitle")->text(), QString("New Update Available"));
    QCOMPARE(dlg->content()->findChild<QLabel*>("UpdateDialogText")->text(),
             "<b>New Version: </b>" + offered +
                 "<br><br><b>Release Date: </b>2026-11-30<br><br><b>What's New?:</b><br>1. Faster connect<br>2. A map "
                 "of the servers");
    QCOMPARE(texts(buttonsInOrder(dlg->content())), buttons);
    QVERIFY(cs::showingDialog);
    // A tap outside does not close it; a periodic check shows no second one.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(3, 3));
    TPrefs::getInstance().setString(cs::kUsernameKey, "alice@acme.corvanta.cloud");
    QVERIFY(fetch(false));
    QVERIFY(log_->has("Dialog is showing prior inside minimum support"));
    QCOMPARE(nav_->dialogCount(), 1);

    tap(dlg->content()->findChild<QPushButton*>("UpdateDialogDownload"));
    QVERIFY(settleUntil([&] { return !catcher_.opened.isEmpty(); }));
    QCOMPARE(catcher_.opened, QStringList{"https://dl.example.com/c.msi"});
    QVERIFY(!cs::showingDialog);
    if (buttons.contains("Exit App")) {
      // Forced: the dialog stays and the UI ends 2 s later on the clock.
      QVERIFY(dlg->isOpen());
      clock_->advance(base::Millisecond * 1999);
      QCOMPARE(closes_, QList<int>{});
      clock_->advance(base::Millisecond * 1);
      QCOMPARE(closes_, QList<int>{0});
      QVERIFY(!cs::isUpdateCheckDone);
    } else {
      QVERIFY(!dlg->isOpen());
      QVERIFY(cs::isUpdateCheckDone);
      clock_->advance(base::Second * 5);
      QCOMPARE(closes_, QList<int>{});
    }
  }

  void forcedExitApp() {
    base::Json doc = Doc();
    doc["app_version"]["version"] = "2.0.0";
    doc["app_version"]["min_supported"] = "1.1.0";
    serve(doc);
    QVERIFY(fetch(true));
    tap(cs::updateDialog()->content()->findChild<QPushButton*>("UpdateDialogExitApp"));
    QCOMPARE(closes_, QList<int>{0});
    QVERIFY(catcher_.opened.isEmpty());
  }

  // "Skip" stores the version; a periodic check offering it shows nothing;
  // the next first fetch shows it again.
  void skip() {
    base::Json doc = Doc();
    doc["app_version"]["version"] = "3.1.0";
    serve(doc);
    QVERIFY(fetch(true));
    tap(cs::updateDialog()->content()->findChild<QPushButton*>("UpdateDialogSkip"));
    QVERIFY(cs::isUpdateCheckDone);
    QVERIFY(!cs::showingDialog);
    QCOMPARE(prefText(cs::kSkippedVersionKey), std::optional<QString>("3.1.0"));
    QCOMPARE(nav_->dialogCount(), 0);

    TPrefs::getInstance().setString(cs::kUsernameKey, "alice@acme.corvanta.cloud");
    QVERIFY(fetch(false));
    QVERIFY(log_->has("Update Canceled Version and Update Version is same : 3.1.0"));
    QCOMPARE(nav_->dialogCount(), 0);

    doc["app_version"]["version"] = "3.2.0";
    serve(doc);
    QVERIFY(fetch(false));
    QVERIFY(log_->has("New Update Version found : 3.2.0"));
    QCOMPARE(nav_->dialogCount(), 1);
    cs::updateDialog()->close();
    cs::showingDialog = false;

    doc["app_version"]["version"] = "3.1.0";
    serve(doc);
    QVERIFY(fetch(true));
    QCOMPARE(nav_->dialogCount(), 1);
  }

  // A link that is no web page opens nothing and is logged; the dialog goes
  // on as after a download. An empty "whats_new" shows the heading alone.
  void fileLinkAndEmptyWhatsNew() {
    base::Json doc = Doc();
    doc["app_version"]["version"] = "1.5.0";
    doc["app_version"]["dl_url"] = "file:///usr/bin/xterm";
    doc["app_version"]["whats_new"] = base::Json::array();
    serve(doc);
    QVERIFY(fetch(true));
    auto dlg = cs::updateDialog();
    QVERIFY(dlg->content()->findChild<QLabel*>("UpdateDialogText")->text().endsWith("<b>What's New?:</b>"));
    tap(dlg->content()->findChild<QPushButton*>("UpdateDialogDownload"));
    QVERIFY(settleUntil([&] { return log_->has("URI not valid? = file:///usr/bin/xterm"); }));
    QVERIFY(catcher_.opened.isEmpty());
    QVERIFY(!dlg->isOpen());
    QVERIFY(cs::isUpdateCheckDone);
  }

  // Cloud text in the dialog is shown as text, not markup.
  void dialogEscapesMarkup() {
    base::Json doc = Doc();
    doc["app_version"]["version"] = "1.5.0";
    doc["app_version"]["whats_new"] = {"<a href='file:///x'>click</a>"};
    serve(doc);
    QVERIFY(fetch(true));
    QVERIFY(cs::updateDialog()->content()->findChild<QLabel*>("UpdateDialogText")->text().contains(
        "1. &lt;a href='file:///x'&gt;click&lt;/a&gt;"));
  }

  // The asset documents of the project's own, without a request.
  void localConfig() {
    cs::testLocalData = true;
    size_t before = cloud_->Requests().size();
    QVERIFY(fetch(true));
    QCOMPARE(cloud_->Requests().size(), before);
    QVERIFY(cs::globalConfig && cs::globalConfig->appVersion);
    QVERIFY(cs::isUpdateCheckDone);  // the assets offer no newer version
    QVERIFY(steps_.filter("initServerList").size() == 1);
    QVERIFY(prefInt(cs::kPollingKey));
    QVERIFY(!prefText(cs::kCacheV1Key));
    QVERIFY(log_->has("Parsing complete"));
  }

  // Without a test's recorder, "Exit App" ends the process with status 0,
  // the UI log written to its end.
  void exitAppEndsTheProcess() {
    QTemporaryDir own;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVANTA_UI_DATA", own.path() + "/ui");
    probe.setProcessEnvironment(env);
    probe.start(UI_CONFIG_PROBE, {});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    QFile log(own.path() + "/ui/log/corvantauiql.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    QByteArray text = log.readAll();
    QVERIFY(text.contains("Global Cache found NUll in exception "));
    QVERIFY(text.contains("ConfigService: Exit App"));
  }

  // The certificate copy writes nothing; the UI library holds no private key.
  void noCertificateFiles() {
    QStringList before = QDir(getAppDocsDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    Cert::copyCertToDir();
    clock_->drain();
    QCOMPARE(QDir(getAppDocsDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QFile lib(UI_APP_LIBRARY);
    QVERIFY2(lib.open(QIODevice::ReadOnly), UI_APP_LIBRARY);
    QByteArray bytes = lib.readAll();
    QVERIFY(bytes.size() > 100000);
    QVERIFY(!bytes.contains("PRIVATE KEY"));
    QVERIFY(!bytes.contains("BEGIN CERTIFICATE"));
  }
};

QTEST_MAIN(ConfigServiceTest)
#include "config_service_test.moc"
