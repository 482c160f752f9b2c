// The certificate step and the end of a sign-in on the sign-in screen, in a
// navigator, with the fake service behind the real link and the waits on the
// manual clock: each outcome with its toast, the stored details and the
// root's callbacks 2 s later, a failure during a silent sign-in, and the step
// switched off.
#include "tools/uipeers/fake_service.h"  // before Qt's keyword macros

#include <unistd.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "tools/testpeers/testpeers.h"
#include "ui/app/my_app.h"
#include "ui/config/settings.h"
#include "ui/pages/login_files.h"
#include "ui/pages/login_page.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace ui;
using uipeers::Reply;

namespace {
const std::string kToken(64, 'c');
}

// The clock, the temporary directory and the token file serve the whole class, while init() and
// cleanup() give each test its own fake service, window and counters.
class LoginCompletionTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<uipeers::FakeService> fake_;
  std::unique_ptr<QWidget> view_;
  kit::Navigator* nav_ = nullptr;
  LoginPage* page_ = nullptr;
  // Counters rather than flags, so that a callback made twice would show.
  int loggedIn_ = 0;
  int signedOut_ = 0;

  QString tokenPath() const { return dir_.path() + "/cmd.token"; }
  // Needs the navigator from init(). The page's two callbacks only count, which lets a test see
  // when the root is told.
  void open() {
    page_ = new LoginPage(ui::appSettings(), [this] { ++loggedIn_; }, [this] { ++signedOut_; });
    nav_->setRoot(page_);
    clock_->drain();
  }
  // Line breaks are removed so that the comparison does not depend on how the text is wrapped. No
  // toast gives an empty string.
  QString toast() {
    QWidget* t = kit::currentToast(page_);
    if (!t) return {};
    auto* l = t->findChild<QLabel*>("ToastText");
    return l ? l->text().remove('\n') : QString();
  }
  // Fills the fields as a sign-in leaves them and starts the step.
  void startStep(LoginProcess process, bool privateCert) {
    // The state and both fields must be set before the step starts: with the certificate switched
    // off, the step completes the sign-in within the call and stores the field texts at once.
    page_->setState([&] {
      page_->state().privateCertEnabled = privateCert;
      page_->state().loginProcess = process;
      page_->state().ssoType = 0;
      page_->state().showUsername = true;
    });
    page_->findChild<QLineEdit*>("workspaceField")->setText("acme");
    page_->findChild<QLineEdit*>("usernameField")->setText("alice");
    // The device id and the element index keep their defaults; success() expects an empty id and
    // element 2.
    page_->moveToUserCertificateVerification("trans-1");
  }
  // Filters by action, so that other requests to the fake do not disturb the counts.
  std::vector<uipeers::Received> certRequests() {
    std::vector<uipeers::Received> out;
    for (auto& r : fake_->received())
      if (r.action == "GetUserCertificate") out.push_back(r);
    return out;
  }
  // Lets the fake's event arrive and be handled.
  void settle() {
    // Twenty slices of 10 ms in real time: the event comes from outside the manual clock, which
    // therefore cannot hurry it. Each slice is followed by a drain to handle what has arrived.
    for (int i = 0; i < 20; ++i) {
      QTest::qWait(10);
      clock_->drain();
    }
  }
  QString loginDetails() {
    QFile f(dir_.path() + "/Corvanta/loginDetails.txt");
    // The marker tells a file that was never written from an empty one.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<none>");
  }

 private slots:
  void initTestCase() {
    // Both variables must be set before the folders are first asked for. TMPDIR puts the sign-in
    // folder inside the test's own directory, where loginDetails() looks for it.
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data").toUtf8());
    qputenv("TMPDIR", dir_.path().toUtf8());
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    clock_ = std::make_unique<kit::testing::UiClock>();
    QFile token(tokenPath());
    QVERIFY(token.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file holds the same token that init() hands to the fake, followed by a newline.
    token.write(QByteArray::fromStdString(kToken) + "\n");
    token.close();
  }
  void init() {
    // Set again for each test, because the "no-at" row overwrites it.
    TPrefs::getInstance().setString("supi", "alice@acme.corvanta.com");
    // Binding yields a free port number, and the socket is closed at once so that the event
    // receiver can use that port.
    int eventPort = 0;
    ::close(testpeers::BindUdpOnLoopback(&eventPort));
    fake_ = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, static_cast<uint16_t>(eventPort), kToken});
    // The ports and the token file have to be in the settings before startReceiving() runs, and
    // the command port is known only once the fake exists.
    settings().commandPort = fake_->port();
    settings().eventPort = eventPort;
    settings().commandTokenFile = tokenPath();
    ueapp::testing::reset();
    ueapp::startReceiving();
    view_ = std::make_unique<QWidget>();
    view_->resize(420, 640);
    nav_ = kit::Navigator::install(view_.get());
    view_->show();
    loggedIn_ = signedOut_ = 0;
    // A file left by an earlier success would spoil the failure tests, which expect none.
    QFile::remove(dir_.path() + "/Corvanta/loginDetails.txt");
  }
  void cleanup() {
    // The window goes first, but the 2 s timers belong to the application and survive it.
    // Advancing 5 s lets them fire here, while the counters they touch still exist, instead of in
    // the next test.
    view_.reset();
    page_ = nullptr;
    clock_->advance(base::Second * 5);
    ueapp::testing::reset();
    fake_.reset();
  }
  void cleanupTestCase() { clock_.reset(); }

  void success_data() {
    QTest::addColumn<int>("process");
    QTest::addColumn<QString>("stored");
    QTest::newRow("automatic") << int(LoginProcess::AUTO_LOGIN) << "LoginProcess.AUTO_LOGIN";
    QTest::newRow("silent") << int(LoginProcess::SILENT_AUTH) << "LoginProcess.SILENT_AUTH";
  }
  void success() {
    QFETCH(int, process);
    QFETCH(QString, stored);
    open();
    startStep(LoginProcess(process), true);
    QVERIFY(fake_->waitForCount(1));
    auto reqs = certRequests();
    QCOMPARE(reqs.size(), size_t(1));
    QCOMPARE(reqs[0].request["supi"].get<std::string>(), std::string("alice@acme.corvanta.com"));
    QCOMPARE(reqs[0].request["transId"].get<std::string>(), std::string("trans-1"));
    QCOMPARE(reqs[0].request["deviceId"].get<std::string>(), std::string(""));
    settle();
    QCOMPARE(page_->state().currentElementIndex, 2);
    QVERIFY(page_->state().loginSucceeded);
    // The details are stored as soon as the outcome is handled, before the root is told.
    QCOMPARE(loginDetails(), QString(R"({"workspace":"acme","userName":"alice"})"));
    auto ap = TPrefs::getInstance().getString("auth_process");
    QCOMPARE(ap && *ap ? **ap : QString(), stored);
    // 1900 ms and then 100 ms bracket the 2 s delay: nothing just before it, exactly one call on
    // it.
    clock_->advance(base::Millisecond * 1900);
    QCOMPARE(loggedIn_, 0);
    clock_->advance(base::Millisecond * 100);
    QCOMPARE(loggedIn_, 1);
  }

  // Every other outcome: its toast, the undone sign-in, the root told 2 s later.
  void failures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("toast");
    QTest::newRow("failed") << "failed" << "Private Certificate fetching Failed.";
    QTest::newRow("time-out") << "timeout" << "Private Certificate fetching timeout.";
    QTest::newRow("busy, combined") << "busy-combined" << "Private Certificate fetching  mechanism busy. Try again!";
    QTest::newRow("busy, old") << "busy-old" << "Private Certificate fetching  mechanism busy. Try again!";
    // The service answers FAIL and sends no event: only the time-out ends the wait.
    QTest::newRow("supi without @") << "no-at" << "Private Certificate fetching timeout.";
  }
  void failures() {
    QFETCH(QString, kind);
    QFETCH(QString, toast);
    Reply r;
    if (kind == "failed") {
      r.eventID = "GetUserCertificateFailed";
      r.code = 400;
      r.devMsg = "enrolment refused";
    } else if (kind == "timeout") {
      // Without an event id no outcome arrives, so this row ends by the time-out.
      r.eventID = std::nullopt;
    } else if (kind == "no-at") {
      TPrefs::getInstance().setString("supi", "alice");
    } else {
      // Both forms of the busy reply must end in the same toast.
      r.busy = kind == "busy-old" ? Reply::Busy::kOld : Reply::Busy::kCombined;
    }
    // The "no-at" row stays unscripted, so that the fake's own handling of the supi decides the
    // answer.
    if (kind != "no-at") fake_->script("GetUserCertificate", r);
    testing::LogLines log;
    open();
    startStep(LoginProcess::AUTO_LOGIN, true);
    QVERIFY(fake_->waitForCount(1));
    if (kind == "no-at") QCOMPARE(certRequests().at(0).request["supi"].get<std::string>(), std::string("alice"));
    settle();
    // These two rows are still waiting after settle(): at 59 s the page remains on element 2, and
    // the 60th second brings the time-out.
    if (kind == "timeout" || kind == "no-at") {
      QVERIFY(this->toast().isEmpty());
      clock_->advance(base::Second * 59);
      QCOMPARE(page_->state().currentElementIndex, 2);
      clock_->advance(base::Second);
    }
    QCOMPARE(this->toast(), toast);
    QVERIFY(!page_->state().loginSucceeded);
    // Undoing a sign-in clears the user name but keeps the workspace, so the user need not type it
    // again.
    QVERIFY(page_->findChild<QLineEdit*>("usernameField")->text().isEmpty());
    QCOMPARE(page_->findChild<QLineEdit*>("workspaceField")->text(), QString("acme"));
    QCOMPARE(page_->state().currentElementIndex, 0);
    QCOMPARE(loginDetails(), QString("<none>"));
    if (kind == "failed") QVERIFY(log.has("onGetUserCertificateFailed event : enrolment refused"));
    // With AUTO_LOGIN the next attempt begins inside failedLogin(), without a wait.
    QVERIFY(log.has("INITIATING AUTO LOGIN"));
    clock_->advance(base::Millisecond * 1900);
    QCOMPARE(signedOut_, 0);
    clock_->advance(base::Millisecond * 100);
    QCOMPARE(signedOut_, 1);
    QCOMPARE(loggedIn_, 0);
    QCOMPARE(certRequests().size(), size_t(1));  // never sent again by itself
  }

  // A failure in a silent sign-in returns to element 0 at once but stays SILENT_AUTH for 3 s,
  // which keeps the silent box visible. Only then does the process become AUTO_LOGIN and the next
  // attempt begin; 2900 ms and 100 ms bracket that moment.
  void failureDuringSilentSignInWaits3s() {
    fake_->script("GetUserCertificate", Reply{.eventID = "GetUserCertificateFailed", .code = 400});
    testing::LogLines log;
    open();
    startStep(LoginProcess::SILENT_AUTH, true);
    QVERIFY(fake_->waitForCount(1));
    settle();
    QCOMPARE(page_->state().currentElementIndex, 0);
    QVERIFY(page_->findChild<QWidget*>("silentBox")->isVisible());
    clock_->advance(base::Millisecond * 2900);
    QVERIFY(!log.has("INITIATING AUTO LOGIN"));
    QCOMPARE(page_->state().loginProcess, LoginProcess::SILENT_AUTH);
    clock_->advance(base::Millisecond * 100);
    QVERIFY(log.has("INITIATING AUTO LOGIN"));
    QCOMPARE(page_->state().loginProcess, LoginProcess::AUTO_LOGIN);
    QVERIFY(!page_->findChild<QWidget*>("silentBox")->isVisible());
    QVERIFY(page_->hookCalls().contains("autoLogin"));
  }

  // With the certificate disabled the page goes to element 1 and completes the sign-in directly,
  // with the same stored details and the same 2 s delay.
  void stepSwitchedOff() {
    open();
    startStep(LoginProcess::MANUAL_LOGIN, false);
    clock_->drain();
    QCOMPARE(page_->state().currentElementIndex, 1);
    QVERIFY(page_->state().loginSucceeded);
    QCOMPARE(loginDetails(), QString(R"({"workspace":"acme","userName":"alice"})"));
    clock_->advance(base::Second * 2);
    QCOMPARE(loggedIn_, 1);
    // Real time, to give a request sent by mistake the chance to reach the fake before the list is
    // checked.
    QTest::qWait(50);
    QVERIFY(fake_->received().empty());
  }
};

QTEST_MAIN(LoginCompletionTest)
#include "login_completion_test.moc"
