// The whole start as a user meets it, in one process on the manual clock:
// the shell, the start-up screen (Init at the fake service), the root, the
// sign-in screen from an empty profile (a workspace of kind 6, the user name,
// the one-time code, the private certificate), "Login Successful" and the home
// screen. The fake subscriber API answers over HTTPS, the fake service and the
// fake tray behind the real links. Run under the picture harness it also takes
// a picture at every step (start-*.png).
#include "ui/pages/testing/service_peers.h"  // the fakes before Qt's keyword macros

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "quill/engine.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/fakecloud/subscriber_api.h"
#include "ui/app/my_app.h"
#include "ui/config/config_service.h"
#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/pages/home_page.h"
#include "ui/pages/login_files.h"
#include "ui/pages/login_page.h"
#include "ui/pages/root_page.h"
#include "ui/pages/splash_page.h"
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

const std::string kToken = std::string(48, 'e') + std::string(16, '7');
const QString kDomain = "corvanta.cloud";

// Pictures only under the picture harness (it names the pages file).
bool TakingPictures() { return qEnvironmentVariableIsSet("CORVANTA_PICTURE_PAGES"); }

}  // namespace

class SignInStartTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<SubscriberApi> api_;
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<quill::Engine> engine_;
  std::unique_ptr<uipeers::FakeService> fake_;
  std::unique_ptr<uipeers::FakeTray> tray_;
  std::unique_ptr<kit::testing::PictureBook> book_;
  std::unique_ptr<QWidget> own_;
  QWidget* view_ = nullptr;
  kit::Navigator* nav_ = nullptr;
  QList<int> closes_;

  template <class F>
  bool settleUntil(F done, int ms = 10000) {
    return testing::settleUntil(*clock_, done, ms);
  }
  void settle(int ms = 30) {
    settleUntil([] { return false; }, ms);
  }
  // Steps the clock in quarters of a second, letting the peers answer after each.
  void run(base::Duration d) {
    for (base::Duration done{0}; done < d;) {
      base::Duration step = std::min<base::Duration>(base::Millisecond * 250, d - done);
      clock_->advance(step);
      done += step;
      settle();
    }
  }
  LoginPage* login() { return view_->findChild<LoginPage*>(); }
  template <class T = QWidget>
  T* find(const char* name) {
    return view_->findChild<T*>(name);
  }
  void type(const char* name, const QString& text) {
    auto* f = find<QLineEdit>(name);
    QVERIFY(f);
    f->setFocus();
    f->selectAll();
    QTest::keyClicks(f, text);
    clock_->drain();
  }
  // The fake service's authorised requests of the start, in order (the log's
  // own LogConfig and the home screen's status questions left out).
  std::vector<std::string> startActions() {
    std::vector<std::string> out;
    for (auto& a : fake_->actions())
      if (a == "Init" || a == "EnableUserCerts" || a == "GetUserCertificate") out.push_back(a);
    return out;
  }
  QString shot(const char* state, const char* see) {
    if (!book_) return {};
    settle(60);
    return book_->take(state, see);
  }
  QString loginDetails() {
    auto folder = signInFolder();
    QFile f((folder ? *folder : QString()) + "/loginDetails.txt");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<none>");
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    QVERIFY(QDir().mkpath(dir_.path() + "/service/conf"));
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    auto folder = signInFolder();
    QVERIFY(folder && QDir(*folder).removeRecursively());  // an empty profile
    TalLog::level = 6;

    pki_ = fakecloud::TestPki::Make(dir_.path().toStdString() + "/pki");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    api_ = std::make_unique<SubscriberApi>(*cloud_);
    cloud_->Start();
    settings().subscriberApiHost = QString::fromStdString(cloud_->Url(""));
    settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    settings().accountDomain = kDomain;
    settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
    settings().latencyResolver = "127.0.0.1";
    settings().latencyPort = testpeers::FreePort();  // closed
    api_->AddWorkspace("acme", {.ssotype = 6, .transid = "t-acme"});
    api_->AddUser("alice@acme." + kDomain.toStdString(),
                  {.status = 2, .description = "Enter the code we sent to a***@acme", .supi = "alice@acme." +
                                                                                        kDomain.toStdString()});
    // The configuration the home screen's polling fetches, offering this
    // build's own version (no update dialog); the latency is asked of a
    // closed port on this machine. Nothing leaves the machine.
    auto own = getVersion();
    QVERIFY(own && *own);
    const nlohmann::json config = {
        {"servers", nlohmann::json::array({{{"id", 7}, {"name", "Frankfurt"}, {"addr", "fra.edge.example"}}})},
        {"app_version",
         {{"version", (**own).toStdString()},
          {"release_date", "2026-11-30"},
          {"dl_url", "https://dl.example.com/c.msi"},
          {"min_supported", (**own).toStdString()},
          {"whats_new", nlohmann::json::array({"Faster connect"})}}},
        {"features", {{"speedtest", 1}, {"pingtest", 1}}},
        {"msg_codes", {{"auth_error_codes", nlohmann::json::object()}}},
        {"global_params", {{"config_poll_interval", 20}}}};
    auto answer = [config](const fakecloud::Request&) {
      return fakecloud::Reply{200, config.dump(), "application/json"};
    };
    cloud_->Handle("POST", "/config/v2/windows", answer);
    cloud_->Handle("GET", "/config/windows", answer);

    clock_ = std::make_unique<kit::testing::UiClock>();
    fake_ = testing::startFakeService(kToken);
    tray_ = testing::startFakeTray();
    tray_->script({"Running"});
    QFile token(dir_.path() + "/service/conf/cmd.token");
    QVERIFY(token.open(QIODevice::WriteOnly));
    token.write(QByteArray::fromStdString(kToken) + "\n");
    token.close();
    // A service with the private-certificate step on.
    uipeers::Reply init = uipeers::FakeService::defaultReply("Init");
    init.data["private_cert"] = true;
    fake_->script("Init", init);
    // The enrolment takes a second, so the step can be seen.
    uipeers::Reply cert = uipeers::FakeService::defaultReply("GetUserCertificate");
    cert.delay = base::Second;
    fake_->script("GetUserCertificate", cert);

    // The start's configuration step stands in for the fetch (its own tests cover it).
    config_service::setInitStepForTest([](QWidget*) { config_service::isUpdateCheckDone = true; });
    engine_ = std::make_unique<quill::Engine>();
    setUiMessenger(engine_->ui_messenger());
    kit::setCloseApplicationHandler([this](int status) { closes_.append(status); });
    ueapp::testing::reset();
  }
  void cleanupTestCase() {
    book_.reset();
    own_.reset();
    ueapp::testing::reset();
    clock_->drain();
    kit::setCloseApplicationHandler(nullptr);
    setUiMessenger(nullptr);
    fake_.reset();
    tray_.reset();
  }

  void wholeStart() {
    testing::LogLines log;
    if (TakingPictures()) {
      book_ = std::make_unique<kit::testing::PictureBook>("start");
      view_ = new QWidget;
      book_->show(view_);
    } else {
      own_ = std::make_unique<QWidget>();
      own_->resize(420, 640);
      own_->show();
      view_ = own_.get();
    }
    nav_ = ui::main(view_);
    QVERIFY(nav_);
    settle();
    QVERIFY(qobject_cast<SplashPage*>(nav_->top()));
    shot("splash", "the start-up screen: the Corvanta logo in the middle of the dark slate page and the white bouncing dots under it");

    // Init 2 s after the log is ready, EnableUserCerts on its success, the root 3 s after the steps.
    QVERIFY(settleUntil([&] {
      clock_->advance(base::Millisecond * 250);
      return qobject_cast<RootPage*>(nav_->top()) != nullptr;
    }));
    QCOMPARE(startActions(), (std::vector<std::string>{"Init", "EnableUserCerts"}));
    LoginPage* page = login();
    QVERIFY(page);
    QVERIFY(page->state().privateCertEnabled);
    // No sign-in files: the automatic sign-in finds nothing, the fields show
    // and the decision ends 3 s later.
    run(base::Second * 4);
    QCOMPARE(page->state().loginProcess, LoginProcess::AUTO_LOGIN);
    QVERIFY(find("workspaceField")->isVisible());
    QVERIFY(!find("silentBox")->isVisible());

    type("workspaceField", "acme");
    shot("workspace", "the sign-in screen: the logo, the instruction and at the bottom the card, as wide as the "
                      "window, with \"acme\" typed in the workspace field, a grey \"New User\" and a teal "
                      "\"Continue\" button");
    find<QPushButton>("nextButton")->click();
    QVERIFY(settleUntil([&] { return log.has("validateOrganisation.json = "); }));
    run(base::Millisecond * 1000);  // the user-name field 250 ms later, grown in over 500 ms
    QVERIFY(page->state().showUsername);
    QCOMPARE(page->state().ssoType, 6);
    type("usernameField", "alice");
    shot("username", "the card taller: the workspace field greyed out with \"acme\", under it the user name field "
                     "with \"alice\", a grey \"Back\" and a teal \"Next\" button with a right arrow");
    find<QPushButton>("nextButton")->click();
    QVERIFY(settleUntil([&] { return log.has("checkUsername status : "); }));
    run(base::Millisecond * 750);  // the 700-ms scroll to the code panel
    QCOMPARE(page->state().currentElementIndex, 1);

    type("otpField", "123456");
    shot("otp", "the code panel: \"Enter the code we sent to a***@acme\", the code field with \"123456\", a grey "
                "\"Resend\" and a teal \"Verify\" button, under them the countdown's first form \"Try Resend again "
                "in 00 seconds\"");
    find<QPushButton>("verifyButton")->click();
    QVERIFY(settleUntil([&] { return log.has("verifyOtp.status: "); }));
    // The certificate step: GetUserCertificate goes to the service at once
    // and its success comes back a second later.
    QVERIFY(settleUntil([&] { return startActions().size() == 3; }));
    run(base::Millisecond * 750);
    QVERIFY(!page->state().loginSucceeded);
    shot("certificate", "the certificate step on the dark slate card: \"Step 2 / 2  : Private Certificate "
                        "Verification\", the faint spinner, \"09:59\" and \"Please wait while we verify your "
                        "private certificate...\"");
    run(base::Millisecond * 250);
    QVERIFY(settleUntil([&] { return page->state().loginSucceeded; }));
    run(base::Millisecond * 800);  // the success panel's switch
    QVERIFY(find("loginDoneText")->isVisible());
    shot("success", "the dark slate card: a white circle with a green check mark above \"Login Successful\"");
    QCOMPARE(loginDetails(), QString(R"({"workspace":"acme","userName":"alice"})"));

    // The root's home screen 2 s after the success.
    run(base::Millisecond * 1000);
    QVERIFY(view_->findChild<LoginPage*>());
    run(base::Millisecond * 200);
    QVERIFY(settleUntil([&] { return view_->findChild<HomePageNewUIV2*>() != nullptr; }));
    QVERIFY(!view_->findChild<LoginPage*>());
    // The home screen's start-up overlay goes once the service says its services are ready.
    auto overlayShown = [&] {
      auto* o = find("StartupOverlay");
      return o && o->isVisible();
    };
    for (int i = 0; i < 30 && overlayShown(); ++i) run(base::Second);
    QVERIFY(!overlayShown());
    // The start-up check found the service ready and connected by itself, as
    // every start of this build does; the configuration came from the cloud,
    // so no error dialog covers the screen.
    auto* home = view_->findChild<HomePageNewUIV2*>();
    QVERIFY(settleUntil([&] { return home->state().connectionBtnState.value() == ConnectionBtnState::Connected; }));
    QVERIFY(settleUntil([&] { return config_service::globalConfig.has_value(); }));
    QCOMPARE(config_service::pollingIntervalSeconds, std::optional<int>(20));
    QCOMPARE(nav_->dialogCount(), 0);
    const std::vector<std::string> actions = fake_->actions();
    QCOMPARE(std::count(actions.begin(), actions.end(), std::string("Connect")), 1);
    run(base::Second);  // the button's 800-ms change of colour
    auto* button = home->findChild<ConnectingButton*>();
    QVERIFY(button);
    QCOMPARE(button->shownRingColor(), connectionBtnRingColor(ConnectionBtnState::Connected));
    shot("home", "the home screen after the sign-in, connected by itself once the service was ready: the menu "
                 "button, the logo, \"DURATION\" with \"00:00\", the slate STOP button in a teal ring, "
                 "\"Connected\" under it and \"Smart Location\" in the server panel; no dialog");

    // Each request of the start carried the service's token.
    QCOMPARE(startActions(), (std::vector<std::string>{"Init", "EnableUserCerts", "GetUserCertificate"}));
    for (auto& r : fake_->received()) {
      if (r.action != "Init" && r.action != "EnableUserCerts" && r.action != "GetUserCertificate") continue;
      QVERIFY2(r.authorized, r.raw.c_str());
      QCOMPARE(r.request.value("token", std::string()), kToken);
      if (r.action == "GetUserCertificate") {
        QCOMPARE(r.request.value("supi", std::string()), "alice@acme." + kDomain.toStdString());
        QCOMPARE(r.request.value("transId", std::string()), std::string("t-acme"));
        QCOMPARE(r.request.value("deviceId", std::string("?")), std::string());
      }
    }
    // What the sign-in leaves in the preferences.
    TPrefs& prefs = TPrefs::getInstance();
    auto text = [&](const char* key) {
      auto v = prefs.getString(key);
      return v && *v ? **v : QString("<none>");
    };
    auto flag = [&](const char* key) {
      auto v = prefs.getBool(key);
      return v && *v ? QString(**v ? "true" : "false") : QString("<none>");
    };
    QCOMPARE(flag("is_verified_20210908"), QString("true"));
    QCOMPARE(flag("private_cert"), QString("true"));
    QCOMPARE(flag("auto_login"), QString("true"));
    QCOMPARE(text("auth_process"), QString("LoginProcess.AUTO_LOGIN"));
    QCOMPARE(text("username"), QString("alice@acme.") + kDomain);
    QCOMPARE(text("supi"), QString("alice@acme.") + kDomain);
    QVERIFY(log.has("Current Login Process: LoginProcess.AUTO_LOGIN"));
    QVERIFY(closes_.isEmpty());
  }
};

QTEST_MAIN(SignInStartTest)
#include "signin_start_test.moc"
