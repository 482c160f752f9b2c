// The home screen's configuration polling and its automatic log upload: the
// real configuration client and log upload against the local HTTPS cloud, the
// fake service behind the screen's link, on the manual clock.
#include "tools/uipeers/fake_service.h"  // before Qt's keyword macros

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testpeers.h"
#include "tools/uipeers/fake_peers.h"
#include "ui/config/config_service.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

using namespace std::chrono_literals;
namespace cs = ui::config_service;
using ui::ConnectionBtnState;

Q_DECLARE_METATYPE(ConnectionBtnState)

namespace {

const std::string kToken(64, 'd');

// A periodic configuration answer naming `interval` as its polling interval.
base::Json ConfigDoc(int interval) {
  using J = base::Json;
  return J{{"servers", J::array({J{{"id", 7}, {"name", "Frankfurt"}, {"addr", "fra.edge.example"}}})},
           {"app_version",
            {{"version", "1.0.0"},
             {"release_date", "2026-11-30"},
             {"dl_url", "https://dl.example.com/c.msi"},
             {"min_supported", "0.9.0"},
             {"whats_new", J::array({"Faster connect"})}}},
           {"features", {{"speedtest", 1}, {"pingtest", 1}}},
           {"msg_codes", {{"auth_error_codes", J::object()}}},
           {"global_params", {{"config_poll_interval", interval}}}};
}

long long Millis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

class HomePollingTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<uipeers::FakeService> fake_;
  std::unique_ptr<uipeers::FakeTray> tray_;
  std::unique_ptr<ui::testing::LogLines> log_;
  std::unique_ptr<QWidget> view_;
  kit::Navigator* nav_ = nullptr;
  ui::HomePageNewUIV2* page_ = nullptr;

  // What the configuration service answers; the upload's gate.
  std::mutex mu_;
  std::condition_variable cv_;
  int configStatus_ = 200;
  int configInterval_ = 20;
  bool uploadsHeld_ = false;
  int uploadsWaiting_ = 0;

  // The moments on the clock at which the screen started a fetch, in seconds from the screen's start.
  QList<int> fetchAt_;
  base::TimePoint opened_;

  int ended() { return log_->count("RSP Servers :") + log_->count("initGlobalConfig error = "); }
  size_t configRequests() { return cloud_->Requests("/config/v2/windows").size(); }
  size_t uploads() { return cloud_->Requests("/diag/upload").size(); }
  ui::HomePageNewUIV2State& s() { return page_->state(); }

  // Lets every fetch the screen started reach its end (real time; the clock stands still).
  void fetchesEnd() {
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   clock_->drain();
                   return ended() >= fetchAt_.size();
                 },
                 10000),
             qPrintable(QString("%1 fetches started, %2 ended").arg(fetchAt_.size()).arg(ended())));
  }
  // Steps the clock a second at a time up to `seconds` after the screen's start,
  // letting each fetch end before the next step.
  void runUntil(int seconds) {
    while (clock_->now() - opened_ < base::Second * seconds) {
      clock_->advance(1s);
      fetchesEnd();
    }
  }
  void openScreen() {
    opened_ = clock_->now();
    page_ = new ui::HomePageNewUIV2({}, nullptr, [] {});
    nav_->setRoot(page_);
    clock_->drain();
    fetchesEnd();
  }
  void status(const base::Json& data) {
    fake_->sendToEvents(uipeers::FakeService::eventText("GetStatusSuccess", 200, data));
    for (int i = 0; i < 10; ++i) {
      QTest::qWait(10);
      clock_->drain();
    }
  }
  std::optional<QString> stored() {
    auto v = ui::TPrefs::getInstance().getString(ui::home_polling::kLastAutoUploadKey);
    return v ? *v : std::nullopt;
  }
  void openUploads() {
    std::lock_guard l(mu_);
    uploadsHeld_ = false;
    cv_.notify_all();
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    QVERIFY(ui::makeAppDocsDir().has_value());
    ui::setAssetsDir(UI_ASSETS_DIR);
    ui::Feature::init();
    QVERIFY(ui::MsgCodes::init().has_value());
    ui::TalLog::logFilePath = ui::getAppDocsDir() + "/log/" + ui::TalLog::_logFilename;
    QVERIFY(ui::TalLog::initializeLogging(ui::TalLog::logFilePath).has_value());
    QDir().mkpath(dir_.path() + "/service/log");
    QFile svc(dir_.path() + "/service/log/talvo.log");
    QVERIFY(svc.open(QIODevice::WriteOnly));
    svc.write("service log line\n");
    svc.close();

    pki_ = fakecloud::TestPki::Make(dir_.path().toStdString() + "/pki");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    cloud_->Handle("POST", "/config/v2/windows", [this](const fakecloud::Request&) {
      std::lock_guard l(mu_);
      if (configStatus_ != 200) return fakecloud::Reply{configStatus_, "unavailable"};
      return fakecloud::Reply{200, ConfigDoc(configInterval_).dump(), "application/json"};
    });
    cloud_->Handle("POST", "/diag/upload", [this](const fakecloud::Request&) {
      std::unique_lock l(mu_);
      ++uploadsWaiting_;
      cv_.wait_for(l, 20s, [this] { return !uploadsHeld_; });
      --uploadsWaiting_;
      return fakecloud::Reply{200, "stored"};
    });
    cloud_->Start();
    ui::settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    ui::settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
    ui::settings().accountDomain = "corvanta.cloud";
    ui::settings().latencyResolver = "127.0.0.1";
    ui::settings().latencyPort = testpeers::FreePort();  // closed

    QString tokenPath = dir_.filePath("cmd.token");
    QFile token(tokenPath);
    QVERIFY(token.open(QIODevice::WriteOnly));
    token.write(QByteArray::fromStdString(kToken) + "\n");
    token.close();
    int eventPort = 0;
    ::close(testpeers::BindUdpOnLoopback(&eventPort));
    fake_ = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, static_cast<uint16_t>(eventPort), kToken});
    fake_->script("GetStatus", uipeers::Reply{.eventID = std::nullopt});  // only the test's statuses arrive
    ui::settings().commandPort = fake_->port();
    ui::settings().eventPort = eventPort;
    ui::settings().commandTokenFile = tokenPath;
    int trayAnswerPort = 0;
    ::close(testpeers::BindUdpOnLoopback(&trayAnswerPort));
    tray_ = std::make_unique<uipeers::FakeTray>(0, static_cast<uint16_t>(trayAnswerPort));
    ui::settings().trayPort = tray_->port();
    ui::settings().trayAnswerPort = trayAnswerPort;
    kit::setCloseApplicationHandler([](int) {});
  }
  void cleanupTestCase() {
    openUploads();
    kit::setCloseApplicationHandler(nullptr);
    ui::home_polling::setFetchForTest(nullptr);
    cloud_.reset();
  }
  void init() {
    cs::resetForTest();
    // The server lists are not this screen's business here.
    auto& steps = ui::serverListSteps();
    steps.fetchServerMasterList = [](auto done) { done(std::optional<QString>()); };
    steps.storeServerMasterList = [](const QString&) {};
    steps.initMasterServerList = [] {};
    steps.createMapsForAllServers = [](auto done) { done(); };
    steps.populateSmartLocationServer = [](auto done) { done(); };
    steps.initServerList = [](const base::Json&, auto done) { done(); };
    auto& store = ui::TPrefs::getPrefsWindows();
    base::Json all = store.getAll();
    for (auto& [k, v] : all.items()) (void)store.remove(k);
    ui::TPrefs::getInstance().setString("username", "ada@acme.corvanta.cloud");
    ui::TPrefs::getInstance().setString("supi", "imsi-001010000000001");
    {
      std::lock_guard l(mu_);
      configStatus_ = 200;
      configInterval_ = 20;
      uploadsHeld_ = false;
    }
    fetchAt_.clear();
    clock_ = std::make_unique<kit::testing::UiClock>();
    ui::home_polling::setFetchForTest([this](QWidget* c) {
      fetchAt_ << int(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - opened_).count());
      return cs::runConfig(c);
    });
    log_ = std::make_unique<ui::testing::LogLines>();
    ui::ueapp::testing::reset();
    ui::ueapp::startReceiving();
    fake_->clearReceived();
    view_ = std::make_unique<QWidget>();
    view_->resize(420, 640);
    nav_ = kit::Navigator::install(view_.get());
    view_->show();
  }
  void cleanup() {
    openUploads();
    (void)QTest::qWaitFor([] { return !ui::home_polling::autoUploadRunning(); }, 10000);  // a held upload ends
    delete nav_;
    nav_ = nullptr;
    page_ = nullptr;
    view_.reset();
    ui::ueapp::testing::reset();
    log_.reset();
    clock_.reset();
  }

  // The fetch runs at start and then at the interval in force; an interval a
  // fetch brings retimes the poll at the next tick; one the configuration
  // client refuses (under 5 s) leaves the interval as it is. Without any
  // interval (a start with the service unreachable) the screen keeps polling
  // every 10 s until a configuration names one.
  void pollingMoments_data() {
    QTest::addColumn<int>("startInterval");  // 0: none read yet
    QTest::addColumn<int>("served");
    QTest::addColumn<int>("downUntil");  // the service answers 503 before this second
    QTest::addColumn<QList<int>>("moments");
    QTest::addColumn<int>("changes");
    QTest::newRow("a new interval of 30 s") << 20 << 30 << 0 << QList<int>{0, 20, 20, 50, 80} << 1;
    QTest::newRow("3 s is refused") << 20 << 3 << 0 << QList<int>{0, 20, 40, 60, 80} << 0;
    QTest::newRow("0 s is refused") << 20 << 0 << 0 << QList<int>{0, 20, 40, 60, 80} << 0;
    QTest::newRow("the same interval") << 20 << 20 << 0 << QList<int>{0, 20, 40, 60, 80} << 0;
    QTest::newRow("service down at start") << 0 << 30 << 25 << QList<int>{0, 10, 20, 30, 40, 40, 70} << 1;
  }
  void pollingMoments() {
    QFETCH(int, startInterval);
    QFETCH(int, served);
    QFETCH(int, downUntil);
    QFETCH(QList<int>, moments);
    QFETCH(int, changes);
    if (startInterval) cs::setPollingSeconds(startInterval);  // as the start's fetch leaves it
    {
      std::lock_guard l(mu_);
      configInterval_ = served;
      configStatus_ = downUntil ? 503 : 200;
    }
    size_t before = configRequests();
    openScreen();
    if (downUntil) {
      QVERIFY(log_->has("Homepage.pollingIntervalSeconds : null"));
      runUntil(downUntil);
      std::lock_guard l(mu_);
      configStatus_ = 200;
    } else {
      QVERIFY(log_->has(QString("Homepage.pollingIntervalSeconds : %1").arg(startInterval)));
    }
    runUntil(85);
    QCOMPARE(fetchAt_, moments);
    QCOMPARE(configRequests() - before, size_t(moments.size()));  // each one reached the service
    QCOMPARE(log_->count("HomePage.pollingMechanism :Change in Polling value found"), changes);
    QCOMPARE(s().pollingSeconds, changes ? served : std::max(startInterval, 10));
  }

  // The polling ends with the screen.
  void pollingEndsWithTheScreen() {
    cs::setPollingSeconds(20);
    openScreen();
    runUntil(20);
    QCOMPARE(fetchAt_, (QList<int>{0, 20}));
    nav_->setRoot(new ui::HomePageNewUIV2({}, nullptr, [] {}));  // the old screen goes
    page_ = static_cast<ui::HomePageNewUIV2*>(nav_->top());
    clock_->drain();
    fetchesEnd();
    runUntil(60);
    // Only the new screen's: at its start (20) and 20 s apart.
    QCOMPARE(fetchAt_, (QList<int>{0, 20, 20, 40, 60}));
  }

  // "AutoUploadLogStatus" true uploads the logs when no upload time is stored
  // or the stored one is at least 900 s old; the time of the upload's end is
  // stored. Every other case uploads nothing; an unreadable stored time ends
  // the status with the exception line.
  void autoUpload_data() {
    QTest::addColumn<QString>("flag");
    QTest::addColumn<int>("ageSeconds");  // -1: none stored; -2: not a number
    QTest::addColumn<QString>("tag");     // empty: no upload
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("applied");
    QTest::newRow("none stored") << "true" << -1 << "home_page:2094"
                                 << "New entry for AutoLogUpload timestamp recording created." << true;
    QTest::newRow("900 s old") << "true" << 900 << "home_page:2085" << "Auto Log Upload difference (secs): -900"
                               << true;
    QTest::newRow("899 s old") << "true" << 899 << ""
                               << "Auto Log Uploading skipped because time difference was less than 900 (secs) : -899"
                               << true;
    QTest::newRow("stored in the future") << "true" << -3600 << ""
                                          << "Auto Log Upload difference (secs): 3600" << true;
    QTest::newRow("flag false") << "false" << -1 << "" << "" << true;
    QTest::newRow("flag a text") << "\"true\"" << -1 << "" << "" << true;
    QTest::newRow("stored time unreadable") << "true" << -2 << "" << "EXCEPTION AT UE APP STATUS PARSING" << false;
  }
  void autoUpload() {
    QFETCH(QString, flag);
    QFETCH(int, ageSeconds);
    QFETCH(QString, tag);
    QFETCH(QString, line);
    QFETCH(bool, applied);
    openScreen();
    const long long now = Millis(clock_->now());
    QString before;
    if (ageSeconds == -2) before = "yesterday";
    else if (ageSeconds != -1) before = QString::number(now - ageSeconds * 1000LL);
    if (!before.isEmpty()) ui::TPrefs::getInstance().setString(ui::home_polling::kLastAutoUploadKey, before);
    size_t uploadsBefore = uploads();
    status(base::Json::parse(
        QString(R"({"State":"SessionConnected","Duration":65,"AutoUploadLogStatus":%1})").arg(flag).toStdString()));
    if (!tag.isEmpty()) {
      // The upload runs on this thread's event loop: wait with it running.
      QVERIFY(QTest::qWaitFor([&] { return uploads() > uploadsBefore && !ui::home_polling::autoUploadRunning(); },
                              20000));
      QVERIFY(log_->has("Invoked from line: " + tag));
      QCOMPARE(stored(), std::optional<QString>(QString::number(now)));
    } else {
      QCOMPARE(stored(), before.isEmpty() ? std::nullopt : std::optional<QString>(before));
    }
    QTest::qWait(50);
    QCOMPARE(uploads(), uploadsBefore + (tag.isEmpty() ? 0 : 1));
    QCOMPARE(log_->has("AutoLogUpload detected true"), flag == "true");
    if (!line.isEmpty()) QVERIFY2(log_->has(line), qPrintable(log_->all()));
    QCOMPARE(s().connectionBtnState.value(), applied ? ConnectionBtnState::Connected : ConnectionBtnState::Disconnected);
    QCOMPARE(s().durationText, QString(applied ? "00:01" : "00:00"));
  }

  // One automatic upload at a time: statuses during an upload the service
  // holds back start no second one and are applied meanwhile; the time is
  // stored when the upload ends, not when it starts.
  void oneUploadAtATime() {
    openScreen();
    {
      std::lock_guard l(mu_);
      uploadsHeld_ = true;
    }
    size_t uploadsBefore = uploads();
    status(J(R"({"State":"SessionConnected","Duration":65,"AutoUploadLogStatus":true})"));
    QVERIFY(QTest::qWaitFor(
        [&] {
          std::lock_guard l(mu_);
          return uploadsWaiting_ == 1;
        },
        10000));
    QVERIFY(ui::home_polling::autoUploadRunning());
    QCOMPARE(s().connectionBtnState.value(), ConnectionBtnState::Connected);  // the status did not wait
    QCOMPARE(stored(), std::nullopt);
    for (int i = 0; i < 3; ++i) {
      clock_->advance(5s);
      status(J(R"({"State":"SessionDisconnecting","AutoUploadLogStatus":true})"));
    }
    QCOMPARE(log_->count("Auto Log Upload skipped: an automatic upload is still under way"), 3);
    QCOMPARE(s().connectionBtnState.value(), ConnectionBtnState::Disconnecting);
    QCOMPARE(stored(), std::nullopt);
    const long long endedAt = Millis(clock_->now());
    openUploads();
    QVERIFY(QTest::qWaitFor([] { return !ui::home_polling::autoUploadRunning(); }, 10000));
    QCOMPARE(stored(), std::optional<QString>(QString::number(endedAt)));
    // A status right after it sees the new time: no upload for 900 s.
    status(J(R"({"State":"SessionDisconnected","AutoUploadLogStatus":true})"));
    QVERIFY(log_->has("Auto Log Uploading skipped because time difference was less than 900 (secs) : 0"));
    QTest::qWait(100);
    QCOMPARE(uploads(), uploadsBefore + 1);
    QCOMPARE(log_->count("Invoked from line: home_page:2094"), 1);
  }

 private:
  static base::Json J(const char* text) { return base::Json::parse(text); }
};

QTEST_MAIN(HomePollingTest)
#include "home_polling_test.moc"
