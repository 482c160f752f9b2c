// The sign-in screen's start: the two switches in the preferences and the
// provisioned files in a temporary folder of the test's own decide between the
// remote-management sign-in, the credential sign-in, the automatic sign-in and
// the manual start. Against the fake subscriber API over HTTPS and the fake
// service behind the real link, with every wait on the manual clock.
#include "tools/uipeers/fake_service.h"  // before Qt's keyword macros

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "tools/fakecloud/subscriber_api.h"
#include "tools/testpeers/testpeers.h"
#include "ui/app/my_app.h"
#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/pages/login_files.h"
#include "ui/pages/login_page.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace ui;
using fakecloud::SubscriberApi;

namespace {

const std::string kToken(64, 'd');
const QString kDomain = "corvanta.cloud";
// A credential as provisioning tools write it: with a final line break.
const QString kCredential = "prov-9f3c/+=SECRET-credential";

quint16 ClosedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost);
  quint16 p = s.serverPort();
  s.close();
  return p;
}

base::Json MsgCodes() {
  return base::Json::parse(R"({"auth_error_codes":{
    "1005":{"error_msg":"unknown credential","gui_msg":{"en":"The credential is not known."}}}})");
}

}  // namespace

class LoginStartupTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<SubscriberApi> api_;
  QString base_;
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<uipeers::FakeService> fake_;
  std::unique_ptr<QWidget> view_;
  kit::Navigator* nav_ = nullptr;
  LoginPage* page_ = nullptr;
  std::unique_ptr<testing::LogLines> log_;
  std::size_t seen_ = 0;  // API requests of earlier cases
  QStringList toasts_;    // every toast seen while settling

  QString folder() const { return dir_.path() + "/Corvanta"; }
  QString tokenPath() const { return dir_.path() + "/cmd.token"; }
  void put(const char* name, const QString& content) {
    QVERIFY(QDir().mkpath(folder()));
    QFile f(folder() + "/" + name);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content.toUtf8());
  }
  QString file(const char* name) {
    QFile f(folder() + "/" + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<none>");
  }
  void open() {
    page_ = new LoginPage(ui::appSettings(), [] {}, [] {});
    nav_->setRoot(page_);
  }
  // Runs queued work and lets answers in flight arrive (real time, briefly)
  // until `done` holds.
  template <class F>
  bool settleUntil(F done, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 5) {
      clock_->drain();
      if (QString t = toast(); !t.isEmpty() && (toasts_.isEmpty() || toasts_.back() != t)) toasts_ << t;
      if (done()) return true;
      QTest::qWait(5);
    }
    clock_->drain();
    return done();
  }
  void settle(int ms = 80) {
    settleUntil([] { return false; }, ms);
  }
  // True once every API request the screen has sent in this case has been
  // answered and handled (by their log lines), so the clock moves on only
  // with nothing in flight.
  bool answered() {
    auto n = [&](const char* line) { return log_->count(line); };
    return n("validateOrganisation OrganizationName: ") <= n("validateOrganisation.json = ") + n("Error:") &&
           log_->lines().count("[TRACE] checkIfUsernameIsValid") <=
               n("checkUsername status : ") + n("checkIfUsernameIsValid error : ") &&
           n("silentAuthenticate") - n("silentAuthenticate.ReturnDataMap") <= n("silentAuthentication status : ");
  }
  // Steps the clock `seconds` in quarters of a second, each once the answers
  // in flight were handled.
  void run(int seconds) {
    for (int i = 0; i < seconds * 4; ++i) {
      clock_->advance(base::Millisecond * 250);
      if (!settleUntil([&] { return answered(); })) qWarning() << "unanswered:" << requests();
    }
    settle(40);
  }
  // The API requests of this case, each as its first two path segments
  // (the activation poll left out).
  QStringList requests() {
    QStringList out;
    auto all = api_->Requests();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const auto& s = all[i].segments;
      if (s.empty() || s[0] == "trans") continue;
      out << QString::fromStdString(s[0] + (s.size() > 1 ? "/" + s[1] : ""));
    }
    return out;
  }
  std::vector<uipeers::Received> certRequests() {
    std::vector<uipeers::Received> out;
    for (auto& r : fake_->received())
      if (r.action == "GetUserCertificate") out.push_back(r);
    return out;
  }
  QString text(const char* name) { return page_->findChild<QLineEdit*>(name)->text(); }
  bool fieldsShown() {
    return page_->findChild<QWidget*>("workspaceField")->isVisible() &&
           !page_->findChild<QWidget*>("silentBox")->isVisible();
  }
  QString toast() {
    if (!page_) return {};
    QWidget* t = kit::currentToast(page_);
    if (!t) return {};
    auto* l = t->findChild<QLabel*>("ToastText");
    return l ? l->text().remove('\n') : QString();
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data").toUtf8());
    qputenv("TMPDIR", dir_.path().toUtf8());
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    TalLog::level = 6;
    pki_ = fakecloud::TestPki::Make(dir_.path().toStdString() + "/pki");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    api_ = std::make_unique<SubscriberApi>(*cloud_);
    cloud_->Start();
    base_ = QString::fromStdString(cloud_->Url(""));
    settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    settings().accountDomain = kDomain;
    TalAuth::env = 1;
    QVERIFY(Auth::initWithErrorsList(MsgCodes()).has_value());
    Auth::pollingDuration = 600;
    clock_ = std::make_unique<kit::testing::UiClock>();
    QFile token(tokenPath());
    QVERIFY(token.open(QIODevice::WriteOnly | QIODevice::Truncate));
    token.write(QByteArray::fromStdString(kToken) + "\n");
    token.close();
    // A workspace and user for the automatic sign-in: the user check answers
    // status 2 and the browser sign-in waits on its poll.
    api_->AddWorkspace("acme", {.ssotype = 1, .transid = "t-acme"});
    api_->AddUser("alice@acme." + kDomain.toStdString(), {.status = 2});
    api_->AddCredential(kCredential.toStdString(), {{"status", 2}, {"transid", "t-cred"}});
    api_->AddDevice("dev-7", {{"status", 2}, {"transid", "t-dev"}});
  }
  void init() {
    settings().subscriberApiHost = base_;
    int eventPort = 0;
    ::close(testpeers::BindUdpOnLoopback(&eventPort));
    fake_ = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, static_cast<uint16_t>(eventPort), kToken});
    settings().commandPort = fake_->port();
    settings().eventPort = eventPort;
    settings().commandTokenFile = tokenPath();
    ueapp::testing::reset();
    ueapp::startReceiving();
    view_ = std::make_unique<QWidget>();
    view_->resize(420, 640);
    nav_ = kit::Navigator::install(view_.get());
    view_->show();
    QVERIFY(QDir(folder()).removeRecursively());
    TPrefs::getInstance().remove("auto_login");
    TPrefs::getInstance().remove("private_cert");
    seen_ = api_->Requests().size();
    toasts_.clear();
    log_ = std::make_unique<testing::LogLines>();
  }
  void cleanup() {
    view_.reset();
    page_ = nullptr;
    clock_->advance(base::Second * 70);
    log_.reset();
    ueapp::testing::reset();
    fake_.reset();
  }
  void cleanupTestCase() {
    clock_.reset();
    api_.reset();
    cloud_.reset();
  }

  // The decision over the files and the "auto_login" switch: the way taken
  // (its requests at the API), the fields it leaves, the files afterwards.
  void decision_data() {
    QTest::addColumn<QString>("autoLogin");    // "missing", "true", "false"
    QTest::addColumn<QString>("rmm");          // rmmDetails.txt, "<none>": absent
    QTest::addColumn<QString>("creds");        // usercreds.txt
    QTest::addColumn<QString>("details");      // loginDetails.txt
    QTest::addColumn<int>("start");            // loginProcess once the preferences are read
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("credsAfter");
    QTest::addColumn<QString>("detailsAfter");
    QTest::addColumn<QString>("toast");
    QTest::addColumn<QStringList>("lines");    // logged
    QTest::addColumn<QStringList>("absent");   // never logged

    const QString none = "<none>";
    const QString details = R"({"workspace":"acme","userName":"alice"})";
    const QString creds = kCredential + "\n";
    const QString rmm = R"({"deviceId":"dev-7","rmmType":"ConnectWise"})";
    const int silent = int(LoginProcess::SILENT_AUTH), manual = int(LoginProcess::MANUAL_LOGIN);
    const QStringList autoSignIn{"tenant/sso_status", "user/status"};

    QTest::newRow("first start: no files") << "missing" << none << none << none << silent << QStringList{} << ""
                                           << "" << none << none << ""
                                           << QStringList{"RMM Details file not found :", "usercreds file does not Exists:false"}
                                           << QStringList{"Avoiding Auto Login"};
    QTest::newRow("automatic sign-in off, last sign-in stored")
        << "false" << none << none << details << manual << QStringList{} << "" << "" << none << details << ""
        << QStringList{"Avoiding Auto Login as this option is disabled."}
        << QStringList{"LoginData: ", "Processing Auto Login"};
    QTest::newRow("last sign-in stored") << "true" << none << none << details << silent << autoSignIn << "acme"
                                         << "alice" << none << details << ""
                                         << QStringList{"Auto Login enabled.", "Processing Auto Login",
                                                        "Processing User validation"}
                                         << QStringList{};
    QTest::newRow("stored sign-in not valid")
        << "true" << none << none << R"({"workspace":"acme"})" << silent << QStringList{} << "" << "" << none
        << R"({"workspace":"acme"})" << ""
        << QStringList{"Login details file does not contain valid data", "Skipping Auto Login"}
        << QStringList{"Processing Auto Login"};
    QTest::newRow("credential before the stored sign-in")
        << "missing" << none << creds << details << silent << QStringList{"tenant/talsilentauth"} << "" << "" << none
        << R"({"workspace":"","userName":""})" << ""
        << QStringList{"Processing based Silent Authentication", "Silent Authentication Done",
                       "Deleted UserCred file", "UserCred Details: 30 characters"}
        << QStringList{"LoginData: ", "Processing Auto Login"};
    QTest::newRow("credential refused") << "true" << none << creds << none << silent
                                        << QStringList{"tenant/talsilentauth"} << "" << "" << none
                                        << R"({"workspace":"","userName":""})" << "The credential is not known."
                                        << QStringList{"silentAuthentication error : "} << QStringList{};
    QTest::newRow("remote management even when automatic sign-in is off")
        << "false" << rmm << creds << details << manual << QStringList{"tenant/silentauth"} << "" << "" << creds
        << details << ""
        << QStringList{"Processing RMM based Silent Authentication", "Rmm based SilentAuthentication Failed."}
        << QStringList{"userCredDetailsFile", "LoginData: "};
    QTest::newRow("remote management of another product")
        << "true" << R"({"deviceId":"dev-7","rmmType":"Kaseya"})" << none << details << silent << QStringList{} << ""
        << "" << none << details << "" << QStringList{"RMMType was not valid : Kaseya"}
        << QStringList{"LoginData: "};
    QTest::newRow("remote management file empty")
        << "true" << "" << none << details << silent << autoSignIn << "acme" << "alice" << none << details << ""
        << QStringList{"RMM details file does not contain valid data", "Skipping Silent Authentication"}
        << QStringList{};
  }
  void decision() {
    QFETCH(QString, autoLogin);
    QFETCH(QString, rmm);
    QFETCH(QString, creds);
    QFETCH(QString, details);
    QFETCH(int, start);
    QFETCH(QStringList, requests);
    QFETCH(QString, workspace);
    QFETCH(QString, user);
    QFETCH(QString, credsAfter);
    QFETCH(QString, detailsAfter);
    QFETCH(QString, toast);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absent);
    if (autoLogin != "missing") TPrefs::getInstance().setBool("auto_login", autoLogin == "true");
    if (rmm != "<none>") put(kRmmDetailsFile, rmm);
    if (creds != "<none>") put(kUserCredsFile, creds);
    if (details != "<none>") put(kLoginDetailsFile, details);
    if (QString(QTest::currentDataTag()) == "credential refused") api_->Refuse("/tenant/talsilentauth/", 400, 1005);

    open();
    // Before the start-up work runs the screen shows "Login in progress...".
    QCOMPARE(page_->state().loginProcess, LoginProcess::SILENT_AUTH);
    QVERIFY(page_->findChild<QWidget*>("silentBox")->isVisible());
    QString startLine = start == int(LoginProcess::MANUAL_LOGIN) ? "Avoiding Auto Login" : "Private Certificate";
    QVERIFY(settleUntil([&] { return log_->has(startLine); }));
    QCOMPARE(int(page_->state().loginProcess) == int(LoginProcess::MANUAL_LOGIN), start == int(LoginProcess::MANUAL_LOGIN));

    run(12);
    QCOMPARE(this->requests(), requests);
    QCOMPARE(text("workspaceField"), workspace);
    QCOMPARE(text("usernameField"), user);
    QCOMPARE(file(kUserCredsFile), credsAfter);
    QCOMPARE(file(kLoginDetailsFile), detailsAfter);
    QCOMPARE(toasts_.join(" | "), toast);
    for (const QString& l : lines) QVERIFY2(log_->has(l), qPrintable(l + " not in\n" + log_->all()));
    for (const QString& l : absent) QVERIFY2(!log_->has(l), qPrintable(l + " logged"));
    // Whatever the way, the decision ends with the fields shown.
    QCOMPARE(page_->state().loginProcess, LoginProcess::AUTO_LOGIN);
    if (page_->state().currentElementIndex == 0) QVERIFY(fieldsShown());
    // The switches afterwards: the certificate step always on, "auto_login"
    // written only when it was missing.
    auto cert = TPrefs::getInstance().getBool("private_cert");
    QVERIFY(cert && *cert && **cert);
    auto al = TPrefs::getInstance().getBool("auto_login");
    QVERIFY(al && *al);
    QCOMPARE(**al, autoLogin != "false");
    // The credential reaches no log line.
    QVERIFY(!log_->all().contains("SECRET"));
  }

  // The automatic sign-in replays Continue 500 ms after reading the file and
  // Next 1 s after that, whether or not the workspace has answered.
  void automaticSignInPace() {
    put(kLoginDetailsFile, R"({"workspace":"acme","userName":"alice"})");
    open();
    QVERIFY(settleUntil([&] { return log_->has("Processing Auto Login"); }));
    QCOMPARE(text("workspaceField"), QString("acme"));
    QCOMPARE(text("usernameField"), QString("alice"));
    QVERIFY(fieldsShown());
    clock_->advance(base::Millisecond * 499);
    settle();
    QCOMPARE(requests(), QStringList{});
    clock_->advance(base::Millisecond * 1);
    QVERIFY(settleUntil([&] { return requests().size() == 1 && answered(); }));
    QCOMPARE(requests(), QStringList{"tenant/sso_status"});
    clock_->advance(base::Millisecond * 999);
    settle();
    QCOMPARE(requests().size(), qsizetype(1));
    clock_->advance(base::Millisecond * 1);
    QVERIFY(settleUntil([&] { return requests().size() == 2; }));
    const auto last = api_->Requests().back().segments;
    QCOMPARE(QString::fromStdString(last.back()), "alice@acme." + kDomain);
  }

  // The credential sign-in waits 5 s; meanwhile "Login in progress..." shows.
  // Then the silent look on panel 1 until the answer.
  void credentialSignInWaits5s() {
    put(kUserCredsFile, kCredential + "\n");
    open();
    QVERIFY(settleUntil([&] { return log_->has("Processing based Silent Authentication"); }));
    clock_->advance(base::Millisecond * 4999);
    settle();
    QCOMPARE(requests(), QStringList{});
    QVERIFY(page_->findChild<QWidget*>("silentBox")->isVisible());
    clock_->advance(base::Millisecond * 1);
    QVERIFY(page_->state().loginSucceeded && page_->state().showUsername);
    QCOMPARE(page_->state().currentElementIndex, 1);
    QVERIFY(settleUntil([&] { return log_->has("Deleted UserCred file"); }));
    // The credential only as the request's path segment, percent-encoded.
    const auto r = api_->Requests().back();
    QCOMPARE(QString::fromStdString(r.segments[2]), kCredential);
    QVERIFY(QString::fromStdString(r.rawPath).contains("%2F%2B%3DSECRET"));
    QCOMPARE(file(kUserCredsFile), QString("<none>"));
  }

  // The API unreachable during a credential sign-in: the toast, panel 0 with
  // the fields, the file deleted all the same.
  void credentialSignInUnreachable() {
    settings().subscriberApiHost = QString("https://127.0.0.1:%1").arg(ClosedPort());
    put(kUserCredsFile, kCredential);
    open();
    settle();
    clock_->advance(base::Second * 5);
    QVERIFY(settleUntil([&] { return log_->has("silentAuthentication error : "); }));
    QCOMPARE(toast(), QString(kInternetText));
    clock_->advance(base::Millisecond * 700);
    QCOMPARE(page_->state().currentElementIndex, 0);
    QVERIFY(!page_->state().loginSucceeded && !page_->state().showUsername);
    QCOMPARE(page_->state().loginProcess, LoginProcess::AUTO_LOGIN);
    QVERIFY(fieldsShown());
    QVERIFY(settleUntil([&] { return file(kUserCredsFile) == "<none>"; }));
  }

  // A silent status 3: the credential sign-in fills "tenant" and "user" and
  // asks the service for the certificate 5 s later without a device; the
  // remote-management one at once with its device.
  void statusThree_data() {
    QTest::addColumn<bool>("rmm");
    QTest::newRow("credential") << false;
    QTest::newRow("remote management") << true;
  }
  void statusThree() {
    QFETCH(bool, rmm);
    if (rmm) {
      api_->AddDevice("dev-3", {{"status", 3}, {"transid", "t-d3"}, {"supi", "carol@globex.corvanta.com"}});
      put(kRmmDetailsFile, R"({"deviceId":"dev-3","rmmType":"ConnectWise","site":"north"})");
    } else {
      api_->AddCredential("cred-3", {{"status", 3}, {"transid", "t-c3"}, {"supi", "bob@globex.corvanta.com"},
                                     {"tenant", "globex"}, {"user", "bob"}});
      put(kUserCredsFile, "cred-3\n");
    }
    open();
    settle();
    clock_->advance(rmm ? base::Second : base::Second * 5);
    QVERIFY(settleUntil([&] { return log_->has("silentAuthentication status : 3"); }));
    if (!rmm) {
      QCOMPARE(text("workspaceField"), QString("globex"));
      QCOMPARE(text("usernameField"), QString("bob"));
      clock_->advance(base::Millisecond * 4999);
      settle();
      QVERIFY(certRequests().empty());
      clock_->advance(base::Millisecond * 1);
    }
    QVERIFY(fake_->waitForCount(1));
    auto reqs = certRequests();
    QCOMPARE(reqs.size(), size_t(1));
    QCOMPARE(reqs[0].request["transId"].get<std::string>(), std::string(rmm ? "t-d3" : "t-c3"));
    QCOMPARE(reqs[0].request["deviceId"].get<std::string>(), std::string(rmm ? "dev-3" : ""));
    QCOMPARE(reqs[0].request["supi"].get<std::string>(),
             std::string(rmm ? "carol@globex.corvanta.com" : "bob@globex.corvanta.com"));
    if (!rmm) {
      QVERIFY(settleUntil([&] { return file(kUserCredsFile) == "<none>"; }));
      QCOMPARE(file(kLoginDetailsFile), QString(R"({"workspace":"globex","userName":"bob"})"));
    }
  }
};

QTEST_MAIN(LoginStartupTest)
#include "login_startup_test.moc"
