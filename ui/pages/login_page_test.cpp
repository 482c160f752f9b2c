// The sign-in screen against the fake subscriber API over real HTTPS, with its
// delays, countdowns and animations on the manual clock and the links it
// opens captured: the panels, the views of each state, the countdowns, the
// workspace and user name step, the one-time code step, the sign-up and the
// activation poll, and a late answer after the screen has gone.
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "quill/engine.h"
#include "quill/plugins/plugins.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "tools/fakecloud/subscriber_api.h"
#include "ui/app/my_app.h"
#include "ui/app/tal_theme.h"
#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/pages/consent_elements.h"
#include "ui/pages/login_files.h"
#include "ui/pages/login_page.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace ui;
using fakecloud::SubscriberApi;
using Panel = LoginPage::Panel;
using Form = LoginCountdown::Form;

namespace {

// Collects the links the screen opens, so that no browser starts. The slot is reached by its name
// "open" from QDesktopServices, so renaming it or changing its QUrl parameter breaks the
// registration in initTestCase.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Links in the order they were opened, as full text; init empties the list, so a test can
  // compare it as a whole.
  QStringList opened;
 public slots:
  void open(const QUrl& u) { opened.append(u.toString()); }
};

// Finds a local port on which a connection is refused: listening without a port number lets the
// system pick a free one, and closing the server leaves nobody behind it. The number is read
// before close(), because a closed server reports port 0.
quint16 ClosedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost);
  quint16 p = s.serverPort();
  s.close();
  return p;
}

// The error table of the tests: the fake's own refusals with texts for the user.
base::Json MsgCodes() {
  // The tests expect the "gui_msg" text in the toast and not "error_msg": an unknown workspace
  // shows "No such workspace." Changing a text here means changing the expected toasts of
  // workspaceFailures, usernameStatuses, resend and pollRefused. The wrong-code row of otp() does
  // not use the 1003 text; it expects "OTP Verification Failed."
  return base::Json::parse(R"({"auth_error_codes":{
    "1001":{"error_msg":"unknown workspace","gui_msg":{"en":"No such workspace."}},
    "1002":{"error_msg":"unknown user","gui_msg":{"en":"No such user."}},
    "1003":{"error_msg":"wrong code","gui_msg":{"en":"The code is not right."}},
    "1004":{"error_msg":"unknown transaction","gui_msg":{"en":"The sign-in has expired."}}}})");
}

// Both the screen's account domain and identity() are taken from here. If they differed, the users
// added to the fake would not match the identities the screen asks about.
const QString kDomain = "corvanta.cloud";

}  // namespace

// Two kinds of time run side by side. Answers travel in real time and are waited for with
// settleUntil(), while delays, countdowns and animations move with advance(). A test therefore
// waits for an answer first and then steps the clock, which keeps its millisecond checks exact
// however slow the network was. The fake server, its request list and the clock live for the whole
// run; the screen and the log lines are fresh for each test.
class LoginTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  // Built on *cloud_, so cleanupTestCase releases it before cloud_.
  std::unique_ptr<SubscriberApi> api_;
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<quill::Engine> engine_;
  QString base_;
  // A plain member, so it outlives the handler registration that initTestCase makes and
  // cleanupTestCase takes back.
  UrlCatcher catcher_;
  std::unique_ptr<LoginPage> page_;
  // How often the screen reported a finished sign-in; open() passes the callback that counts it
  // and init sets it back to 0.
  int loggedIn_ = 0;
  std::unique_ptr<ui::testing::LogLines> log_;
  int ws_ = 0;  // makes every test's workspace and transaction its own
  int sleeps_ = 0;  // the poll's waits seen in the log

  // Runs queued work and lets answers in flight arrive (real time, briefly)
  // until `done` holds.
  template <class F>
  bool settleUntil(F done, int ms = 10000) {
    // `waited` adds up the 5 ms pauses and not the time spent in drain(), so the default of 10000
    // means at most 2000 rounds and may last longer than 10 s. The manual clock stands still here,
    // so waiting for an answer uses up none of the delays a test measures.
    for (int waited = 0; waited < ms; waited += 5) {
      clock_->drain();
      if (done()) return true;
      QTest::qWait(5);
    }
    // An answer may come in during the last pause, so the queue is run and the condition asked
    // once more before giving up.
    clock_->drain();
    return done();
  }
  void settle(int ms = 60) {
    // The condition is never met, so the full time passes: 60 ms makes 12 pauses of 5 ms. Tests
    // use it before checking that something did not happen, to give an unwanted request or toast
    // time to appear.
    settleUntil([] { return false; }, ms);
  }
  // Moves the manual clock and then runs what the fired timers queued, so a check right after it
  // sees the finished effect.
  void advance(base::Duration d) {
    clock_->advance(d);
    clock_->drain();
  }

  // Shows a screen of 420 by 640 in the manual sign-in with its start-up behind it. It relies on
  // init having switched automatic sign-in off and removed the sign-in files. The reference it
  // returns is valid until page_ is reset, which cleanup does after each test.
  LoginPage& open(bool privateCert = false) {
    page_ = std::make_unique<LoginPage>(ui::appSettings(), [this] { ++loggedIn_; }, [] {});
    page_->resize(420, 640);
    page_->show();
    clock_->drain();  // the start-up preferences
    // Automatic sign-in is off and there are no provisioned files: the fields
    // show at once, and the start-up decision ends 3 s later.
    if (page_->state().loginProcess != LoginProcess::MANUAL_LOGIN) QTest::qFail("not the manual start", __FILE__, __LINE__);
    advance(base::Second * 3);
    // Set once the 3 s are over, so that the start-up decision cannot change it afterwards. The
    // state change also restarts the countdowns, so a test that reads them right after open()
    // finds the full length, such as "10:00" for 600 s.
    page_->setState([&] {
      page_->state().loginProcess = LoginProcess::MANUAL_LOGIN;
      page_->state().privateCertEnabled = privateCert;
    });
    return *page_;
  }
  // Looks through the whole widget tree below the page by object name. It returns null for an
  // unknown name or another widget type, and most tests use the result unchecked, so renaming a
  // widget in the screen stops them with a crash instead of a failed comparison.
  template <class T = QWidget>
  T* find(const char* name) {
    return page_->findChild<T*>(name);
  }
  QLineEdit* field(const char* name) { return find<QLineEdit>(name); }
  QPushButton* button(const char* name) { return find<QPushButton>(name); }
  // Tries a label first and then a button; the countdowns are labels too, so their names work
  // here. A missing widget gives a readable text such as "<nextButton missing>", which then shows
  // up in the failed comparison.
  QString text(const char* name) {
    if (auto* l = find<QLabel>(name)) return l->text();
    if (auto* b = button(name)) return b->text();
    return "<" + QString(name) + " missing>";
  }
  // An empty result means that no toast is showing. Reading it does not move the clock, and since
  // a toast lasts 1.2 s it can still be read after the 700 ms that waitPanel() takes.
  QString toast() {
    QWidget* t = kit::currentToast(page_.get());
    if (!t) return {};
    auto* l = t->findChild<QLabel*>("ToastText");
    return l ? l->text().remove('\n') : QString();  // the toast's wrapping left out
  }
  // Lets the shown toast go.
  void clearToast() {
    // 3 s is well past a toast's 1.2 s, but the screen's other delays and countdowns move on by
    // the same 3 s. A failed check in here ends this helper and not the test that called it.
    advance(base::Second * 3);
    QVERIFY(toast().isEmpty());
  }
  // Types through key events instead of setText(), so the field's own editing and key handling
  // take part. The old text is selected first and so replaced by the first character.
  void type(const char* name, const QString& text) {
    QLineEdit* f = field(name);
    f->setFocus();
    f->selectAll();
    // With no characters to type, the loop below sends nothing, so the selected text has to be
    // deleted by a key of its own.
    if (text.isEmpty()) QTest::keyClick(f, Qt::Key_Backspace);
    for (QChar c : text) {
      if (c.unicode() < 0x80) {
        QTest::keyClick(f, char(c.unicode()));
      } else {
        // QTest::keyClick() takes a plain char, which cannot carry a letter such as "ë" (U+00EB).
        // The event is built by hand with key 0, and the field inserts the letter from the event's
        // text.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(f, &press);
      }
    }
    clock_->drain();
  }
  // A fresh workspace on the fake: its name and transaction.
  QString addWorkspace(int ssotype, SubscriberApi::Workspace w = {}) {
    // The counter is not reset between tests, so a name is not used twice in the run: after ws_ =
    // 4 the next call gives "ws5" with the transaction "t-ws5". Requests that a poll of an earlier
    // test still sends can then be told from this test's own. The kind and the transaction of `w`
    // are overwritten; its other values, such as pollsUntilSignedIn, are kept.
    QString name = QString("ws%1").arg(++ws_);
    w.ssotype = ssotype;
    w.transid = "t-" + name.toStdString();
    api_->AddWorkspace(name.toStdString(), w);
    return name;
  }
  QString identity(const QString& user, const QString& ws) { return user + "@" + ws + "." + kDomain; }
  // Types the workspace, presses Continue and waits for the answer's effects
  // (the user name field 250 ms later for kinds 0, 1 and 6).
  bool continueWith(const QString& ws) {
    type("workspaceField", ws);
    // The log line is the sign that the screen has dealt with the answer; the request reaching the
    // fake would be too early. Changing the wording of these lines in the screen makes this wait
    // run out.
    auto handled = [&] { return log_->count("validateOrganisation.json = ") + log_->count("Error:"); };
    // Counted before the click, because lines of an earlier step in the same test stay in the log
    // until cleanup.
    int before = handled();
    button("nextButton")->click();
    return settleUntil([&] { return handled() > before; });
  }
  std::size_t requestsTo(const std::string& prefix) {
    std::size_t n = 0;
    // Just the first path segment is compared, put between slashes: "/otp/" counts requests whose
    // path starts with the segment "otp". A longer prefix such as "/otp/send/" would match
    // nothing, since the text it is compared with ends after the first segment.
    for (auto& r : api_->Requests())
      if (!r.segments.empty() && ("/" + r.segments[0] + "/").rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Reaches the user name field of a new workspace of `kind` and presses Next
  // with `user`, until the user name check was answered.
  bool nextWith(const QString& user) {
    type("usernameField", user);
    auto handled = [&] { return log_->count("checkUsername status : ") + log_->count("checkIfUsernameIsValid error : "); };
    int before = handled();
    button("nextButton")->click();
    return settleUntil([&] { return handled() > before; });
  }
  // Requests of the activation poll for `trans`, refused ones included.
  int pollsOf(const QString& trans) {
    // The transaction is the last path segment, as in "/trans/status/client/t-ws5". Comparing it
    // leaves out the polls of other tests, which are in the same request list.
    int n = 0;
    for (auto& r : api_->Requests())
      if (!r.segments.empty() && r.segments[0] == "trans" && QString::fromStdString(r.segments.back()) == trans) ++n;
    return n;
  }
  // Steps the clock a second at a time (at most `maxSeconds`) until the poll
  // of `trans` has sent `n` requests.
  bool pollUntil(const QString& trans, int n, int maxSeconds = 30) {
    // The last answer handled: its wait has started.
    settleUntil([&] { return log_->count("Sleeping for 10 secs") > sleeps_; }, 3000);
    // Remembers the waits seen so far, so the next call looks for a newer one.
    sleeps_ = log_->count("Sleeping for 10 secs");
    // Each step lets a late answer arrive: its wait then starts later, never is missed.
    for (int i = 0; i <= maxSeconds; ++i) {
      // The equality makes an overshoot fail: if `n` is 3 and the poll has already sent 4, the
      // answer is false. With a 10 s wait that has just begun, the rounds 0 to 9 find nothing and
      // step one second each, and round 10 sees the request.
      if (settleUntil([&] { return pollsOf(trans) >= n; }, 40)) return pollsOf(trans) == n;
      advance(base::Second);
    }
    return false;
  }
  // Takes the 700 ms of a full scroll and then checks both number and position. The number alone
  // would not do, since it changes as soon as the move begins. Panel 2 on a page 420 wide has to
  // stand at 840. The 700 ms count towards every other delay that is running, which later checks
  // in otp(), resend() and usernameStatuses() include in their sums.
  bool waitPanel(int index) {
    advance(base::Millisecond * 700);
    bool ok = page_->state().currentElementIndex == index &&
              std::lround(page_->state().panelScrollOffset) == index * page_->width();
    if (!ok)
      qWarning() << "panel" << page_->state().currentElementIndex << "offset" << page_->state().panelScrollOffset
                 << "wanted" << index << page_->hookCalls();
    return ok;
  }

 private slots:
  // Sets up what the tests share, and the order matters. The data directory is named in the
  // environment before anything asks for it, logging runs before the first screen because the
  // helpers wait for log lines, and the fake server is started before its address is read.
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data").toUtf8());
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    TalLog::level = 6;
    TalLog::logFilePath = dir_.path() + "/data/log/corvantauiql.log";
    QVERIFY(TalLog::initializeLogging(TalLog::logFilePath).has_value());
    pki_ = fakecloud::TestPki::Make(dir_.path().toStdString() + "/pki");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    api_ = std::make_unique<SubscriberApi>(*cloud_);
    cloud_->Start();
    base_ = QString::fromStdString(cloud_->Url(""));
    // The fake's certificate comes from the test's own authority, so the HTTPS connections are
    // accepted once that authority is named here.
    settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    settings().accountDomain = kDomain;
    TalAuth::env = 1;
    // Loaded before any request, since the expected texts of refused requests come from this
    // table.
    QVERIFY(Auth::initWithErrorsList(MsgCodes()).has_value());
    clock_ = std::make_unique<kit::testing::UiClock>();
    log_ = std::make_unique<ui::testing::LogLines>();
    engine_ = std::make_unique<quill::Engine>();
    UrlLauncherPluginRegisterWithRegistrar(engine_->GetRegistrarForPlugin("UrlLauncherPlugin")->handle());
    setUiMessenger(engine_->ui_messenger());
    // Registered for "https" alone, which covers both the fake's sign-in page and the links of the
    // site and the privacy policy.
    QDesktopServices::setUrlHandler("https", &catcher_, "open");
  }
  // Puts back the global settings that single tests change: the socket row of workspaceFailures
  // points the host at a closed port, processCountdownEnd shortens the polling time to 30 s, and
  // the sign-up tests switch to mobile. Doing it before each test also covers a test that stopped
  // halfway.
  void init() {
    settings().subscriberApiHost = base_;
    // 600 s is the length behind the "10:00" of the countdowns and behind the 59 requests of
    // pollLimit.
    Auth::pollingDuration = 600;
    setLoginPlatformForTesting(LoginPlatform::kDesktop);
    catcher_.opened.clear();
    loggedIn_ = 0;
    // The manual start: automatic sign-in switched off, and no sign-in files
    // (a completed sign-in of an earlier case wrote loginDetails.txt).
    TPrefs::getInstance().setBool("auto_login", false);
    auto folder = signInFolder();
    QVERIFY(folder.has_value());
    QVERIFY(QDir(*folder).removeRecursively());
  }
  void cleanup() {
    // The log and sleeps_ have to be reset together. An old count would be higher than the number
    // of lines in the emptied log, and pollUntil() would wait its full 3 s for a line that is
    // already there.
    log_->clear();
    sleeps_ = 0;
    // The screen goes first and the queue is run after it, so work left over from this test
    // finishes here and does not reach the next one.
    page_.reset();
    clock_->drain();
  }
  // Undone against the order of building: the link handler while catcher_ still exists, the shared
  // messenger pointer before the engine it came from, and the subscriber API before the server it
  // is built on.
  void cleanupTestCase() {
    log_.reset();
    QDesktopServices::unsetUrlHandler("https");
    setUiMessenger(nullptr);
    engine_.reset();
    clock_.reset();
    api_.reset();
    cloud_.reset();
  }

  // --- The panels and the views ------------------------------------------------

  void panels_data() {
    QTest::addColumn<int>("ssoType");  // -1: none
    QTest::addColumn<bool>("privateCert");
    QTest::addColumn<QList<int>>("panels");
    QTest::newRow("no workspace yet") << -1 << false << QList<int>{int(Panel::kAuth), int(Panel::kSuccess)};
    QTest::newRow("code, certificate")
        << 6 << true
        << QList<int>{int(Panel::kAuth), int(Panel::kOtp), int(Panel::kVerification), int(Panel::kSuccess)};
    QTest::newRow("code") << 6 << false << QList<int>{int(Panel::kAuth), int(Panel::kOtp), int(Panel::kSuccess)};
    QTest::newRow("e-mail, certificate")
        << 0 << true << QList<int>{int(Panel::kAuth), int(Panel::kVerification), int(Panel::kSuccess)};
    QTest::newRow("browser") << 9 << false << QList<int>{int(Panel::kAuth), int(Panel::kSuccess)};
  }
  void panels() {
    QFETCH(int, ssoType);
    QFETCH(bool, privateCert);
    QFETCH(QList<int>, panels);
    LoginPage& page = open(privateCert);
    // The screen moves to place 1 before the kind is known, so the change of kind below alters the
    // list while its second panel is showing.
    page._goToElement(1);
    advance(base::Millisecond * 700);
    page.setState([&] { page.state().ssoType = ssoType < 0 ? std::nullopt : std::optional<int>(ssoType); });
    QList<int> got;
    for (Panel p : page.getList()) got << int(p);
    QCOMPARE(got, panels);
    // The number stays; the panel at 1 is whatever is there now.
    QCOMPARE(page.state().currentElementIndex, 1);
    QCOMPARE(find("otpPanel")->isVisible(), panels.contains(int(Panel::kOtp)));
    QCOMPARE(find("verificationPanel")->isVisible(), panels.contains(int(Panel::kVerification)));
    for (int i = 0; i < panels.size(); ++i) {
      const char* names[] = {"authPanel", "otpPanel", "verificationPanel", "successPanel"};
      // The panels stand side by side, each as wide as the page, in the order of the list. For
      // code and certificate that gives left edges of 0, 420, 840 and 1260.
      QCOMPARE(find(names[panels[i]])->geometry(), QRect(i * 420, 0, 420, 263));
    }
    QCOMPARE(find("panelRow")->x(), -420);
  }

  void goToElementScrollsOver700ms() {
    LoginPage& page = open();
    page._goToElement(1);
    QCOMPARE(page.state().currentElementIndex, 1);
    advance(base::Millisecond * 350);
    // Halfway through the 700 ms the row has covered half of 420, which is 210, with a tolerance
    // of 2 for rounding. The end value is compared exactly, so the animation has to finish on it.
    QVERIFY2(std::abs(page.state().panelScrollOffset - 210) < 2, qPrintable(QString::number(page.state().panelScrollOffset)));
    advance(base::Millisecond * 350);
    QCOMPARE(page.state().panelScrollOffset, 420.0);
    QCOMPARE(find("panelRow")->x(), -420);
  }

  // The views of each state: texts, fields and the card's figures.
  void views_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("primary");
    QTest::addColumn<QString>("secondary");
    QTest::addColumn<bool>("workspaceEnabled");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QRect>("card");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("hidden");
    QTest::newRow("silent") << "silent" << "Continue" << "New User" << true << "workspace" << QRect(0, 418, 420, 222)
                            << QStringList{"silentText", "silentIndicator"}
                            << QStringList{"workspaceField", "nextButton", "signUpButton"};
    QTest::newRow("workspace") << "workspace" << "Continue" << "New User" << true << "workspace"
                               << QRect(0, 418, 420, 222) << QStringList{"workspaceField", "nextButton", "signUpButton"}
                               << QStringList{"silentText", "usernameField", "signupForm"};
    QTest::newRow("user name") << "username" << "Next" << "Back" << false << "workspace" << QRect(0, 360, 420, 280)
                               << QStringList{"workspaceField", "usernameField"} << QStringList{"silentText"};
    QTest::newRow("mobile") << "mobile" << "Continue" << "New User" << true << "workspace (optional)"
                            << QRect(0, 418, 420, 222) << QStringList{"workspaceField"} << QStringList{};
    QTest::newRow("sign-up") << "signup" << "Sign Up" << "New User" << true << "workspace (optional)"
                             << QRect(0, 348, 420, 292)
                             << QStringList{"signupForm", "firstNameField", "lastNameField", "emailField",
                                            "newUsernameField", "loginButton", "signupNextButton"}
                             << QStringList{"loginForm"};
  }
  void views() {
    QFETCH(QString, state);
    QFETCH(QString, primary);
    QFETCH(QString, secondary);
    QFETCH(bool, workspaceEnabled);
    QFETCH(QString, hint);
    QFETCH(QRect, card);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, hidden);
    // Switched before open(), so the screen is built and started on the mobile branch.
    if (state == "mobile" || state == "signup") setLoginPlatformForTesting(LoginPlatform::kMobile);
    LoginPage& page = open();
    page.setState([&] {
      auto& s = page.state();
      s.loginProcess = state == "silent" ? LoginProcess::SILENT_AUTH : LoginProcess::MANUAL_LOGIN;
      s.showUsername = state == "username";
      // With a layout height of 584 this is 29.2 + 60 = 89.2, the same height the screen sets
      // itself once a workspace is accepted.
      s.usernameAreaHeight = state == "username" ? s.layoutHeight * 0.05 + 60 : 0;
    });
    // The form is opened through the button, which leads to it on mobile alone; on desktop the
    // same button opens the site.
    if (state == "signup") button("signUpButton")->click();
    // Long enough for the area's 250 ms and for the 500 ms of the user name field, so the figures
    // below are final ones.
    advance(base::Millisecond * 500);
    // The layout figures are not the widget's 420 by 640. Heights derived from them, such as the
    // 89.2 of the user name area, change if these do.
    QCOMPARE(page.state().layoutWidth, 535.0);
    QCOMPARE(page.state().layoutHeight, 584.0);
    QCOMPARE(page.state().fieldHeight, 50.0);
    QCOMPARE(text("nextButton"), primary);
    // An icon is expected beside "Next" and not beside "Continue" or "Sign Up": isNull() has to be
    // true for any text but "Next".
    QCOMPARE(button("nextButton")->icon().isNull(), primary != "Next");
    QCOMPARE(text("signUpButton"), secondary);
    QCOMPARE(field("workspaceField")->isEnabled(), workspaceEnabled);
    QCOMPARE(field("workspaceField")->placeholderText(), hint);
    QCOMPARE(find("loginCard")->geometry(), card);
    QCOMPARE(text("signInText"), QString(kSignInText));
    QCOMPARE(find("loginLogo")->geometry(), QRect(135, 56, 150, 150));
    for (const QString& n : shown) QVERIFY2(find(qPrintable(n))->isVisible(), qPrintable(n));
    // isVisible() is also false for a widget inside a hidden parent, so naming "loginForm" or
    // "signupForm" covers the fields within it.
    for (const QString& n : hidden) QVERIFY2(!find(qPrintable(n))->isVisible(), qPrintable(n));
    if (state == "workspace") {
      QCOMPARE(button("nextButton")->size(), QSize(210, 50));
      QCOMPARE(button("signUpButton")->width(), 161);
      QCOMPARE(field("workspaceField")->size(), QSize(400, 50));
    }
    if (state == "signup") {
      QCOMPARE(field("firstNameField")->placeholderText(), QString("first name"));
      QCOMPARE(field("firstNameField")->width(), 189);
      QCOMPARE(text("loginButton"), QString("Existing User"));
      button("loginButton")->click();
      QVERIFY(!page.state().signupMode);
      QVERIFY(find("loginForm")->isVisible());
    }
  }

  // The user name area grows over 250 ms once the workspace is accepted.
  void usernameAreaAnimates() {
    LoginPage& page = open();
    page.setState([&] { page.state().usernameAreaHeight = page.state().layoutHeight * 0.05 + 60; });
    // Setting the height in the state must not make the widget jump; it starts from 0 and follows
    // the animation.
    QCOMPARE(find("usernameArea")->height(), 0);
    advance(base::Millisecond * 125);
    int mid = find("usernameArea")->height();
    // The middle is checked with wide limits, so the test does not depend on the exact curve of
    // the growth. The end is exact: 89.2 shows as 89.
    QVERIFY2(mid > 20 && mid < 70, qPrintable(QString::number(mid)));
    advance(base::Millisecond * 125);
    QCOMPARE(find("usernameArea")->height(), 89);
    // The field scales in over 500 ms about its centre, and out again.
    page.setState([&] { page.state().showUsername = true; });
    QVERIFY(!find("usernameField")->isVisible());
    advance(base::Millisecond * 250);
    QRect half = find("usernameField")->geometry();
    // After 250 of 500 ms the field has half of its 400 width. The check after it makes sure that
    // it grows from the centre and not from the left edge.
    QVERIFY2(std::abs(half.width() - 200) <= 2, qPrintable(QString::number(half.width())));
    QVERIFY(std::abs(half.center().x() - find("usernameArea")->width() / 2) <= 2);
    advance(base::Millisecond * 250);
    QCOMPARE(find("usernameField")->size(), QSize(400, 50));
    page.setState([&] { page.state().showUsername = false; });
    // On the way out the field has to stay visible until the scale reaches 0; hiding it at once
    // would cut the animation off.
    QVERIFY(find("usernameField")->isVisible());
    advance(base::Millisecond * 500);
    QVERIFY(!find("usernameField")->isVisible());
  }

  // --- The countdowns ----------------------------------------------------------

  void countdownTexts_data() {
    QTest::addColumn<int>("form");
    QTest::addColumn<qint64>("leftMs");
    QTest::addColumn<QString>("shown");
    QTest::newRow("10:00") << int(Form::kProcess) << qint64(600000) << "10:00";
    QTest::newRow("09:59") << int(Form::kProcess) << qint64(599500) << "09:59";
    QTest::newRow("00:59") << int(Form::kProcess) << qint64(59000) << "00:59";
    QTest::newRow("under 1 s") << int(Form::kProcess) << qint64(999) << "00:00";
    QTest::newRow("an hour is not shown") << int(Form::kProcess) << qint64(3661000) << "01:01";
    QTest::newRow("resend 60") << int(Form::kResend) << qint64(60000) << "Try Resend again in 00 seconds";
    QTest::newRow("resend 59") << int(Form::kResend) << qint64(59000) << "Try Resend again in 59 seconds";
    QTest::newRow("resend 1.5") << int(Form::kResend) << qint64(1500) << "Try Resend again in 01 seconds";
    QTest::newRow("resend none") << int(Form::kResend) << qint64(500) << "";
  }
  void countdownTexts() {
    QFETCH(int, form);
    QFETCH(qint64, leftMs);
    QFETCH(QString, shown);
    QCOMPARE(LoginCountdown::format(Form(form), base::Millisecond * leftMs), shown);
  }

  // On the clock: shown at once and every second, the end handler once under 1 s.
  void countdownRuns() {
    QWidget owner;
    // Declared after its parent, so it is destroyed first and takes itself off the parent; the
    // other way round the parent would delete an object on the stack.
    LoginCountdown c(Form::kProcess, &owner);
    int ends = 0;
    c.restart(base::Second * 600, [&] { ++ends; });
    QCOMPARE(c.text(), QString("10:00"));
    advance(base::Millisecond * 500);
    // 599.5 s are left, which format() would show as "09:59". The label still reads "10:00"
    // because it changes once a second and not in between.
    QCOMPARE(c.text(), QString("10:00"));
    advance(base::Millisecond * 500);
    QCOMPARE(c.text(), QString("09:59"));
    // The 599 s left become 59 after this step and 1 after the next 58 s. One more second leaves
    // 0, which is under 1 s: the empty form shows and the end handler runs.
    advance(base::Second * 540);
    QCOMPARE(c.text(), QString("00:59"));
    advance(base::Second * 58);
    QCOMPARE(c.text(), QString("00:01"));
    QCOMPARE(ends, 0);
    advance(base::Second);
    QCOMPARE(c.text(), QString("00:00"));
    QCOMPARE(ends, 1);
    QVERIFY(!c.isRunning());
    // Time that passes after the end must not call the handler a second time.
    advance(base::Second * 5);
    QCOMPARE(ends, 1);
  }

  // The success panel switches between its progress view and "Login
  // Successful" with an 800-ms scale, both ways; neither view shows meanwhile
  // but as the scaled snapshots.
  void successSwitchScalesOver800ms() {
    LoginPage& page = open(true);
    // No kind is set, so the panels are sign-in, verification and success, and 2 is the success
    // panel.
    page._goToElement(2);
    advance(base::Millisecond * 700);
    QWidget* sw = find("successSwitch");
    QVERIFY(find("successTitle")->isVisible() && !sw->isVisible());
    for (bool done : {true, false}) {
      page.setState([&] { page.state().loginSucceeded = done; });
      QVERIFY(sw->isVisible());
      // The overlay has to cover the whole panel, since both views are hidden while it draws their
      // snapshots.
      QCOMPARE(sw->geometry(), find("successPanel")->rect());
      QVERIFY(!find("loginDone")->isVisible() && !find("successTitle")->isVisible());
      advance(base::Millisecond * 400);
      // 400 of 800 ms give a scale of 0.5. The two steps that follow end at 799 ms, where the
      // overlay still shows, and at 800 ms, where it has to be gone.
      QVERIFY2(std::abs(sw->property("scale").toDouble() - 0.5) < 0.01, qPrintable(sw->property("scale").toString()));
      // If a rebuild started the switch again, the overlay would still be there at 800 ms and the
      // check below would fail.
      page.setState([] {});  // a rebuild meanwhile changes nothing
      advance(base::Millisecond * 399);
      QVERIFY(sw->isVisible() && !find("loginDone")->isVisible());
      advance(base::Millisecond * 1);
      QVERIFY(!sw->isVisible());
      QCOMPARE(find("loginDoneText")->isVisible(), done);
      QCOMPARE(find("successTitle")->isVisible(), !done);
    }
  }

  // Every rebuild fixes the end again: a state change restarts a running count.
  void rebuildRestartsTheCount() {
    LoginPage& page = open(true);
    QCOMPARE(text("verificationCountdown"), QString("10:00"));
    advance(base::Second * 300);
    // Both panels carry a countdown of their own and both run, although the sign-in panel is the
    // one on show.
    QCOMPARE(text("verificationCountdown"), QString("05:00"));
    QCOMPARE(text("successCountdown"), QString("05:00"));
    page.setState([] {});
    QCOMPARE(text("verificationCountdown"), QString("10:00"));
    QCOMPARE(text("verificationTitle"), QString("Step 1 / 2  : User Verification"));
    QCOMPARE(text("successTitle"), QString("Step 2 / 2  : Private Certificate Verification"));
    QCOMPARE(text("successMessage"), QString(kCertificateWaitText));
    // isVisibleTo() asks whether the button is hidden within its panel. A plain isVisible() would
    // mix in whether the panel itself can be seen.
    QVERIFY(!button("successCancel")->isVisibleTo(find("successPanel")));
    page.setState([&] { page.state().privateCertEnabled = false; });
    QCOMPARE(text("successTitle"), QString("User Verification"));
  }

  // The end of the process countdown: on panel 1 it ends the attempt.
  void processCountdownEnd_data() {
    QTest::addColumn<int>("panel");
    QTest::addColumn<bool>("ends");
    QTest::newRow("panel 1") << 1 << true;
    QTest::newRow("panel 0") << 0 << false;
    QTest::newRow("panel 2") << 2 << false;
  }
  void processCountdownEnd() {
    QFETCH(int, panel);
    QFETCH(bool, ends);
    // Set before open(), because the countdowns take their length when the screen is built and
    // rebuilt.
    Auth::pollingDuration = 30;
    LoginPage& page = open(true);
    field("usernameField")->setText("alice");
    // This state change restarts the count, so the 29 s and the one second below are measured from
    // here. At 29 s one second is left and nothing may happen yet.
    page.setState([&] {
      page.state().showUsername = true;
      page.state().usernameAreaHeight = 89;
    });
    page._goToElement(panel);
    advance(base::Second * 29);
    QVERIFY(toast().isEmpty());
    advance(base::Second);
    // On panels 0 and 2 the count ends silently: the user name, its area and the panel stay as
    // they were.
    QCOMPARE(toast(), ends ? QString(kTimedOutText) : QString());
    QCOMPARE(page.state().currentElementIndex, ends ? 0 : panel);
    QCOMPARE(page.state().showUsername, !ends);
    QCOMPARE(field("usernameField")->text(), ends ? QString() : QString("alice"));
    QCOMPARE(page.state().usernameAreaHeight, ends ? 0.0 : 89.0);
  }

  // --- The workspace and user name step ----------------------------------------

  void workspaceKinds_data() {
    QTest::addColumn<int>("ssotype");
    QTest::addColumn<bool>("asksName");
    QTest::addColumn<QString>("progress");
    QTest::newRow("e-mail") << 0 << true << kConfirmationLinkText;
    QTest::newRow("1") << 1 << true << kConfirmationLinkText;
    QTest::newRow("code") << 6 << true << kConfirmationLinkText;
    QTest::newRow("browser") << 9 << false << kAuthInProgressText;
  }
  void workspaceKinds() {
    QFETCH(int, ssotype);
    QFETCH(bool, asksName);
    QFETCH(QString, progress);
    LoginPage& page = open();
    QString ws = addWorkspace(ssotype);
    // Zero for a new workspace; the later checks compare against it to show that nothing was sent,
    // or exactly one request.
    int polls = pollsOf("t-" + ws);
    QVERIFY(continueWith(ws));
    QCOMPARE(page.state().transId, "t-" + ws);
    QCOMPARE(page.state().ssoType, std::optional<int>(ssotype));
    QCOMPARE(page.state().usernameAreaHeight, 89.2);
    QCOMPARE(page.state().progressMessage, progress);
    QVERIFY(!page.state().showUsername);
    if (asksName) {
      // The two steps put the limit at exactly 250 ms: not at 249, and there one millisecond
      // later.
      advance(base::Millisecond * 249);
      QVERIFY(!page.state().showUsername);
      advance(base::Millisecond);
      QVERIFY(page.state().showUsername);
      QVERIFY(field("usernameField")->hasFocus());
      QCOMPARE(text("nextButton"), QString("Next"));
      QCOMPARE(page.state().currentElementIndex, 0);
      // For the kinds that ask for a name, no poll may start while the user has not entered it.
      QCOMPARE(pollsOf("t-" + ws), polls);
      return;
    }
    // A browser sign-in: the poll at once, panel 1, the page 1 s later.
    QCOMPARE(page.state().currentElementIndex, 1);
    // The clock has not moved since the answer, so this request has to come without any delay. The
    // page is checked to be unopened before the 1000 ms pass.
    QVERIFY(settleUntil([&] { return pollsOf("t-" + ws) == polls + 1; }));
    QVERIFY(catcher_.opened.isEmpty());
    advance(base::Millisecond * 1000);
    QVERIFY(settleUntil([&] { return !catcher_.opened.isEmpty(); }));
    QCOMPARE(catcher_.opened, QStringList{base_ + "/sso/login/t-" + ws});
    QCOMPARE(text("successMessage"), QString(kAuthInProgressText));
  }

  void workspaceFailures_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty field") << "empty" << "Workspace is mandatory";
    QTest::newRow("socket") << "socket" << kInternetText;
    QTest::newRow("refused") << "refused" << "No such workspace.";
    QTest::newRow("address not formed") << "argument" << kUnableToConnectText;
    QTest::newRow("malformed answer") << "json" << "";
    QTest::newRow("no transid") << "notrans" << "";
  }
  void workspaceFailures() {
    QFETCH(QString, what);
    QFETCH(QString, message);
    LoginPage& page = open();
    // ".." is a path segment that means the directory above, so no proper address comes out of it
    // and the request fails before it is sent. "nosuch" is not known to the fake and brings its
    // own refusal.
    QString ws = what == "refused" ? "nosuch" : (what == "argument" ? ".." : addWorkspace(1));
    // Changed after open(), so the start-up still runs against the fake; init puts the address
    // back for the next test.
    if (what == "socket") settings().subscriberApiHost = QString("https://127.0.0.1:%1").arg(ClosedPort());
    if (what == "json") api_->Refuse("/tenant/sso_status/", 200, 0, 1, "not json");
    if (what == "notrans") api_->Refuse("/tenant/sso_status/", 200, 0, 1, R"({"status":200,"ssotype":1})");
    type("workspaceField", what == "empty" ? "" : ws);
    button("nextButton")->click();
    if (what == "json") {
      QVERIFY(settleUntil([&] { return !toast().isEmpty(); }));
      // The text comes from the JSON failure itself, so just its presence is checked and not its
      // wording.
      QVERIFY(!toast().isEmpty());  // the failure's own text
    } else if (!message.isEmpty()) {
      QVERIFY(settleUntil([&] { return !toast().isEmpty(); }));
      QCOMPARE(toast(), message);
    } else {
      // No toast is expected here, so there is nothing to wait for. 500 ms of real time give the
      // answer room to arrive and a wrong toast room to appear.
      settle(500);
      QVERIFY(toast().isEmpty());
    }
    // An accepted workspace would show the user name after 250 ms; one second proves that this
    // does not happen after a failure.
    advance(base::Second);
    QVERIFY(!page.state().showUsername);
    QCOMPARE(page.state().currentElementIndex, 0);
    QVERIFY(page.state().transId.isEmpty());
  }

  // Typing stores the trimmed text; Continue sends the field's text as typed,
  // percent-encoded from UTF-8 in one path segment.
  void workspaceAsTyped() {
    LoginPage& page = open();
    api_->AddWorkspace(" Zoë co ", {.ssotype = 1, .transid = "t-zoe"});
    type("workspaceField", " Zoë co ");
    // The state holds the trimmed text while the field keeps its blanks. Emptying the field brings
    // back the default "trial" and not an empty name, so the state is not what Continue sends.
    QCOMPARE(page.state().workspace, QString("Zoë co"));
    field("workspaceField")->setFocus();
    field("workspaceField")->selectAll();
    QTest::keyClick(field("workspaceField"), Qt::Key_Backspace);
    QCOMPARE(page.state().workspace, QString("trial"));
    std::size_t before = api_->Requests().size();
    QVERIFY(continueWith(" Zoë co "));
    // The workspace check among what arrived since (a status poll of an
    // earlier case still on its way can arrive first on a loaded machine).
    auto seen = api_->Requests();
    QString check;
    for (std::size_t i = before; i < seen.size() && check.isEmpty(); ++i) {
      if (seen[i].rawPath.starts_with("/tenant/sso_status/")) check = QString::fromStdString(seen[i].rawPath);
    }
    // Each blank becomes %20 and "ë" becomes its two UTF-8 bytes C3 and AB. The blanks at both
    // ends are still in the address, which shows that the field's text was sent and not the
    // trimmed state.
    QCOMPARE(check, QString("/tenant/sso_status/%20Zo%C3%AB%20co%20/v3"));
    QCOMPARE(page.state().transId, QString("t-zoe"));
  }

  // On mobile an empty field signs in to the built-in workspace.
  void mobileEmptyWorkspace() {
    setLoginPlatformForTesting(LoginPlatform::kMobile);
    LoginPage& page = open();
    // The built-in workspace is registered here because addWorkspace() makes up its own names.
    // signupAnswers registers the same name with the transaction "t-signup", and relies on that
    // later entry being the one in force.
    api_->AddWorkspace(settings().signupWorkspace.toStdString(), {.ssotype = 1, .transid = "t-mobile"});
    QVERIFY(continueWith(""));
    QVERIFY(toast().isEmpty());
    QCOMPARE(page.state().workspace, settings().signupWorkspace);
    QCOMPARE(page.state().transId, QString("t-mobile"));
  }

  // The certificate step is on in these rows, so place 1 is the code panel for kind 6 and the
  // verification panel for kinds 0 and 1. Status 3 goes on to place 2, which is the success panel
  // for kind 1.
  void usernameStatuses_data() {
    QTest::addColumn<int>("ssotype");
    QTest::addColumn<QString>("what");  // a user status, or "refused"
    QTest::addColumn<int>("panel");
    QTest::newRow("2, code") << 6 << "2" << 1;
    QTest::newRow("2, kind 1") << 1 << "2" << 1;
    QTest::newRow("2, e-mail: polls 2 s later") << 0 << "2" << 1;
    QTest::newRow("3: certificate step") << 1 << "3" << 2;
    QTest::newRow("another status") << 1 << "5" << 1;
    QTest::newRow("refused") << 1 << "refused" << 0;
  }
  void usernameStatuses() {
    QFETCH(int, ssotype);
    QFETCH(QString, what);
    QFETCH(int, panel);
    LoginPage& page = open(true);
    QString ws = addWorkspace(ssotype);
    if (what != "refused")
      api_->AddUser(identity("amy", ws).toStdString(), {.status = what.toInt(), .description = "Code sent to a***@x"});
    QVERIFY(continueWith(ws));
    advance(base::Millisecond * 250);
    QVERIFY(nextWith("amy"));
    QVERIFY(waitPanel(panel));
    if (what == "refused") {
      QCOMPARE(toast(), QString("No such user."));
      return;
    }
    QVERIFY(toast().isEmpty());
    if (what == "2" && ssotype != 0) {
      QCOMPARE(page.state().otpMessage, QString("Code sent to a***@x"));
      QCOMPARE(page.state().progressMessage, QString(kAuthInProgressText));
      if (ssotype == 6) QCOMPARE(text("otpMessage"), QString("Code sent to a***@x"));
    }
    if (what == "2" && ssotype == 0) {
      // waitPanel() has already used 700 ms, so 1299 more make 1999 ms and the poll must not have
      // been sent. The next millisecond completes the 2 s. settle() comes before the zero check so
      // that a request sent too early would be seen.
      advance(base::Millisecond * 1299);
      settle();
      QCOMPARE(pollsOf("t-" + ws), 0);
      advance(base::Millisecond);
      QVERIFY(settleUntil([&] { return pollsOf("t-" + ws) == 1; }));
    }
    // Compared as equal to `what == "3"`, so the row for status 3 needs the call and the others
    // must not have it. The empty middle value is the device id.
    QCOMPARE(page.hookCalls().contains(QString("moveToUserCertificateVerification(t-%1,,2)").arg(ws)), what == "3");
  }

  void usernameEmpty() {
    LoginPage& page = open();
    QVERIFY(continueWith(addWorkspace(1)));
    advance(base::Millisecond * 250);
    button("nextButton")->click();
    // Shown straight from the click, with no answer to wait for, so the toast is read without
    // settling.
    QCOMPARE(toast(), QString("Username can't be empty."));
    QCOMPARE(page.state().currentElementIndex, 0);
  }

  // Back hides the user name at once and closes its area 500 ms later.
  void back() {
    LoginPage& page = open();
    QString ws = addWorkspace(1);
    QVERIFY(continueWith(ws));
    advance(base::Millisecond * 250);
    field("usernameField")->setText("bob");
    // While the user name is shown this button reads "Back", and afterwards "New User" again; the
    // same widget serves both.
    button("signUpButton")->click();
    QVERIFY(!page.state().showUsername);
    QVERIFY(field("workspaceField")->isEnabled());
    QCOMPARE(text("signUpButton"), QString("New User"));
    advance(base::Millisecond * 499);
    // The height in the state stays for 499 ms and drops to 0 at 500, which leaves the field time
    // to scale out before its area closes. The transaction and the typed name survive going back.
    QCOMPARE(page.state().usernameAreaHeight, 89.2);
    advance(base::Millisecond);
    QCOMPARE(page.state().usernameAreaHeight, 0.0);
    QCOMPARE(page.state().transId, "t-" + ws);
    QCOMPARE(field("usernameField")->text(), QString("bob"));
  }

  // Tab in the workspace field runs Continue; Tab in the user name field runs Next.
  void tabKey() {
    LoginPage& page = open();
    QString ws = addWorkspace(1);
    api_->AddUser(identity("cy", ws).toStdString(), {.status = 5});
    type("workspaceField", ws);
    QTest::keyClick(field("workspaceField"), Qt::Key_Tab);
    QVERIFY(find("keyFocusNode")->hasFocus());
    QVERIFY(settleUntil([&] { return page.state().transId == "t-" + ws; }));
    advance(base::Millisecond * 250);
    type("usernameField", "cy");
    std::size_t before = requestsTo("/user/");
    QTest::keyClick(field("usernameField"), Qt::Key_Tab);
    QVERIFY(settleUntil([&] { return requestsTo("/user/") == before + 1; }));
    // Read as soon as the request has reached the fake, without waiting for the answer to it.
    QCOMPARE(page.state().currentElementIndex, 1);
    // Enter on a focused button clicks it.
    page._goToElement(0);
    // The user name is still shown, so this button is "Back"; showUsername turning false proves
    // that Return clicked it.
    button("signUpButton")->setFocus();
    QTest::keyClick(button("signUpButton"), Qt::Key_Return);
    QVERIFY(!page.state().showUsername);
  }

  // The keyboard reaches only the shown panel's controls (the panels beside it
  // lie off the card's edges): Shift+Tab from the workspace field goes to
  // Continue, and Space or Enter on it runs it as a click does; on the code
  // panel Tab cycles through its own three controls.
  void keyboardFocus_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Space") << int(Qt::Key_Space);
    QTest::newRow("Enter") << int(Qt::Key_Return);
  }
  void keyboardFocus() {
    QFETCH(int, key);
    // The verification and success panels (and their Cancel) are there from the start.
    LoginPage& page = open(/*privateCert=*/true);
    page.activateWindow();
    // Keyboard focus works in an active window alone, so the test waits for the window before it
    // sends any Tab.
    QVERIFY(QTest::qWaitForWindowActive(&page));
    QString ws = addWorkspace(6);
    api_->AddUser(identity("fay", ws).toStdString(), {.status = 2, .description = "Enter the code we sent"});
    type("workspaceField", ws);
    // Presses the key until the focus is back where it began and returns the names passed, the
    // starting widget last. The limit of 12 ends the loop when the focus is caught somewhere else,
    // and the long list then fails the comparison.
    auto cycle = [&](Qt::Key k) {
      QStringList names;
      QWidget* start = QApplication::focusWidget();
      for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget(), k);
        QWidget* f = QApplication::focusWidget();
        names << (f ? f->objectName() : QString("<none>"));
        if (f == start) break;
      }
      return names;
    };
    // The hidden user name field and the Cancel buttons of the other panels must not turn up in
    // the list.
    QCOMPARE(cycle(Qt::Key_Backtab), (QStringList{"nextButton", "signUpButton", "workspaceField"}));
    QTest::keyClick(field("workspaceField"), Qt::Key_Backtab);
    QVERIFY(button("nextButton")->hasFocus());
    QTest::keyClick(button("nextButton"), Qt::Key(key));
    QVERIFY(settleUntil([&] { return page.state().transId == "t-" + ws; }));
    advance(base::Millisecond * 250);
    advance(base::Millisecond * 500);  // the field scales in and takes the focus
    QVERIFY(field("usernameField")->hasFocus());
    QVERIFY(nextWith("fay"));
    QVERIFY(waitPanel(1));
    field("otpField")->setFocus();
    QCOMPARE(cycle(Qt::Key_Tab), (QStringList{"resendButton", "verifyButton", "otpField"}));
    QCOMPARE(cycle(Qt::Key_Backtab), (QStringList{"verifyButton", "resendButton", "otpField"}));
  }

  // --- The one-time code step ------------------------------------------------------

  void otp_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("privateCert");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("panel");
    QTest::addColumn<QString>("hook");
    QTest::newRow("empty") << "" << false << "Please enter OTP." << 1 << "";
    QTest::newRow("right, certificate") << "123456" << true << "" << 3
                                        << "moveToUserCertificateVerification(t-%1,,3)";
    QTest::newRow("right") << "123456" << false << "" << 2 << "successfulLogin";
    QTest::newRow("wrong") << "999999" << false << "OTP Verification Failed." << 1 << "";
  }
  void otp() {
    QFETCH(QString, code);
    QFETCH(bool, privateCert);
    QFETCH(QString, message);
    QFETCH(int, panel);
    QFETCH(QString, hook);
    LoginPage& page = open(privateCert);
    QString ws = addWorkspace(6);
    api_->AddUser(identity("dee", ws).toStdString(), {.status = 2, .description = "Enter the code we sent"});
    QVERIFY(continueWith(ws));
    advance(base::Millisecond * 250);
    QVERIFY(nextWith("dee"));
    QVERIFY(waitPanel(1));
    type("otpField", code);
    // Either line tells that the answer was dealt with; an empty code sends nothing, so that row
    // skips the wait.
    auto handled = [&] { return log_->count("verifyOtp.status: ") + log_->count("sendOtp error : "); };
    int before = handled();
    button("verifyButton")->click();
    if (!code.isEmpty()) QVERIFY(settleUntil([&] { return handled() == before + 1; }));
    QVERIFY(waitPanel(panel));
    QCOMPARE(toast(), message);
    if (!hook.isEmpty()) {
      // arg() is used just where there is a %1 to fill, because Qt prints a warning for a text
      // without one.
      QVERIFY(page.hookCalls().contains(hook.contains("%1") ? hook.arg(ws) : hook));
      QVERIFY(field("otpField")->text().isEmpty());
    } else {
      // A wrong code stays in the field for the user to correct, while an accepted one is removed.
      QCOMPARE(field("otpField")->text(), code);
    }
    if (hook == "successfulLogin") {
      QVERIFY(page.state().loginSucceeded);
      // The success began before waitPanel() took its 700 ms, so 100 ms more complete the 800 ms
      // switch. Adding 1199 makes 1999 ms, where the root has not been told yet, and the last
      // millisecond reaches the 2 s.
      advance(base::Millisecond * 100);  // the success panel's 800-ms switch
      QVERIFY(find("loginDoneText")->isVisible());
      advance(base::Millisecond * 1199);
      QCOMPARE(loggedIn_, 0);
      advance(base::Millisecond);
      QCOMPARE(loggedIn_, 1);
    }
  }

  void resend() {
    LoginPage& page = open();
    QString ws = addWorkspace(6);
    api_->AddUser(identity("eve", ws).toStdString(), {.status = 2});
    QVERIFY(continueWith(ws));
    advance(base::Millisecond * 250);
    QVERIFY(nextWith("eve"));
    QVERIFY(waitPanel(1));
    // The count runs from the last state change; Resend does nothing meanwhile.
    QCOMPARE(text("otpResendTimer"), QString("Try Resend again in 00 seconds"));
    advance(base::Millisecond * 300);
    QCOMPARE(text("otpResendTimer"), QString("Try Resend again in 59 seconds"));
    std::size_t before = requestsTo("/otp/");
    // This click has to be without effect while the count runs; settle() gives a wrongly sent
    // request time to be counted.
    button("resendButton")->click();
    settle();
    QCOMPARE(requestsTo("/otp/"), before);
    // 59 of the 60 s are over after this step, which leaves "01". The next second ends the count
    // and enables Resend.
    advance(base::Second * 58);
    QCOMPARE(text("otpResendTimer"), QString("Try Resend again in 01 seconds"));
    QVERIFY(!page.state().resendEnabled);
    advance(base::Second);
    QVERIFY(page.state().resendEnabled);
    QCOMPARE(text("otpResendTimer"), QString());
    QVERIFY(!find("otpResendTimer")->isVisible());
    // A code sent.
    button("resendButton")->click();
    // Resend is switched off by the click itself and not by the answer, so a second click in
    // between sends nothing.
    QVERIFY(!page.state().resendEnabled);
    QCOMPARE(text("otpResendTimer"), QString("Try Resend again in 00 seconds"));
    QVERIFY(settleUntil([&] { return !toast().isEmpty(); }));
    QCOMPARE(toast(), QString("OTP sent successfully"));
    QVERIFY(!page.state().resendEnabled);
    clearToast();
    // A failed sending enables Resend again at once.
    advance(base::Second * 60);
    QVERIFY(page.state().resendEnabled);
    api_->Refuse("/otp/send/", 401, SubscriberApi::kUnknownTransaction);
    button("resendButton")->click();
    QVERIFY(settleUntil([&] { return !toast().isEmpty(); }));
    QCOMPARE(toast(), QString("The sign-in has expired."));
    QVERIFY(page.state().resendEnabled);
  }

  // The resend count that ends after the screen has gone changes nothing.
  void resendEndAfterTheScreenWent() {
    LoginPage& page = open();
    // Kind 6 brings the code panel with its resend count, which is then running when the screen is
    // destroyed.
    page.setState([&] { page.state().ssoType = 6; });
    QPointer<LoginPage> gone(&page);
    page_.reset();
    // Shows that the screen is really gone and not just hidden. The 61 s after it pass the point
    // where its 60 s count would have ended.
    QVERIFY(!gone);
    advance(base::Second * 61);
  }

  // --- The sign-up ----------------------------------------------------------------

  void newUserOpensTheSite() {
    LoginPage& page = open();
    button("signUpButton")->click();
    QVERIFY(settleUntil([&] { return !catcher_.opened.isEmpty(); }));
    QCOMPARE(catcher_.opened, QStringList{settings().productSiteUrl + "/sign-up"});
    QVERIFY(!page.state().signupMode);
    QVERIFY(!find("signupForm")->isVisible());
  }

  // Each row has one faulty field, and the others are filled in so that no other message can come
  // first. Two blanks count as an empty first name, while the blank before the e-mail address is
  // not cut off and makes it invalid.
  void signupChecks_data() {
    QTest::addColumn<QStringList>("typed");  // first, last, e-mail, user name
    QTest::addColumn<QString>("message");
    QTest::newRow("first name") << QStringList{"  ", "Lee", "a@b.io", "al"} << "First Name is empty";
    QTest::newRow("last name") << QStringList{"Al", "", "a@b.io", "al"} << "Last Name is empty";
    QTest::newRow("e-mail") << QStringList{"Al", "Lee", "", "al"} << "Email is empty";
    QTest::newRow("e-mail malformed") << QStringList{"Al", "Lee", "a@b", "al"} << "Invalid Email";
    QTest::newRow("e-mail with a blank") << QStringList{"Al", "Lee", " a@b.io", "al"} << "Invalid Email";
    QTest::newRow("user name never touched") << QStringList{"Al", "Lee", "a@b.io", ""} << "Username is empty";
  }
  void signupChecks() {
    QFETCH(QStringList, typed);
    QFETCH(QString, message);
    setLoginPlatformForTesting(LoginPlatform::kMobile);
    LoginPage& page = open();
    button("signUpButton")->click();
    QVERIFY(page.state().signupMode);
    const char* names[] = {"firstNameField", "lastNameField", "emailField", "newUsernameField"};
    for (int i = 0; i < 4; ++i)
      if (!typed[i].isEmpty()) type(names[i], typed[i]);
    std::size_t before = api_->Signups().size();
    button("signupNextButton")->click();
    QCOMPARE(toast(), message);
    // The toast alone would not prove that the sign-up stopped, so the fake's list of sign-ups is
    // compared after 200 ms as well.
    settle(200);
    QCOMPARE(api_->Signups().size(), before);
  }

  void signupAnswers_data() {
    QTest::addColumn<QString>("answer");  // "" accepted
    QTest::addColumn<QString>("message");
    QTest::newRow("accepted") << "" << "";
    QTest::newRow("refused with errmsg") << "exists" << "User already exists";
    QTest::newRow("refused without errmsg") << R"({"errcode":7})" << "";
  }
  void signupAnswers() {
    QFETCH(QString, answer);
    QFETCH(QString, message);
    setLoginPlatformForTesting(LoginPlatform::kMobile);
    LoginPage& page = open();
    // Takes its number from the same counter as the workspaces, so no earlier row has registered
    // this user.
    const QString user = QString("new%1").arg(++ws_);
    const QString realm = settings().signupWorkspace;
    api_->AddWorkspace(realm.toStdString(), {.ssotype = 0, .transid = "t-signup"});
    // For "exists" the user is registered beforehand and the fake refuses the sign-up by itself.
    // The other refusal is given as a ready answer without an error text, for which no toast is
    // expected.
    if (answer == "exists")
      api_->AddUser(identity(user, realm).toStdString(), {.status = 2});
    else if (!answer.isEmpty())
      api_->Refuse("/subscriber/user/talvoios", 200, 0, 1, answer.toStdString());
    std::size_t signups = requestsTo("/subscriber/");
    button("signUpButton")->click();
    type("firstNameField", " Al ");
    type("lastNameField", "Lee");
    type("emailField", "al@example.org");
    type("newUsernameField", user);
    // The first name is stored trimmed although the field still shows its blanks.
    QCOMPARE(page.state().firstName, QString("Al"));
    std::size_t users = requestsTo("/user/");
    button("signupNextButton")->click();
    if (!answer.isEmpty()) {
      QVERIFY(settleUntil([&] { return requestsTo("/subscriber/") > signups; }));
      settle(300);
      QCOMPARE(toast(), message);
      // A refused sign-up leaves the form open with its entries, and no transaction has been
      // started.
      QVERIFY(page.state().signupMode);
      QCOMPARE(field("emailField")->text(), QString("al@example.org"));
      QVERIFY(page.state().transId.isEmpty());
      return;
    }
    // An accepted sign-up goes on with the workspace check of the built-in workspace. The
    // transaction it brings shows that both answers have arrived, and the form's user name has
    // moved to the sign-in field.
    QVERIFY(settleUntil([&] { return page.state().transId == "t-signup"; }));
    QCOMPARE(field("workspaceField")->text(), realm);
    QCOMPARE(page.state().workspace, realm);
    QCOMPARE(field("usernameField")->text(), user);
    QVERIFY(page.state().showUsername);
    QCOMPARE(page.state().progressMessage, QString(kConfirmationLinkText));
    // The user name check follows after 250 ms without a click on Next, and exactly one such
    // request may be sent.
    advance(base::Millisecond * 250);
    QVERIFY(settleUntil([&] { return log_->has("checkUsername status : "); }));
    QCOMPARE(requestsTo("/user/"), users + 1);
    QCOMPARE(QString::fromStdString(api_->Requests().back().segments.back()), identity(user, realm));
    QVERIFY(waitPanel(1));
    // Only this sign-up's own polls: a poll loop an earlier case started on
    // the shared clock may still ask for its own transaction meanwhile.
    int polls = pollsOf("t-signup");
    settle();
    // The workspace is of kind 0, for which the poll starts 2 s after the user name check.
    advance(base::Second * 2);
    QVERIFY(settleUntil([&] { return pollsOf("t-signup") == polls + 1; }));
    QVERIFY(page.state().signupMode);
  }

  // --- The activation poll ---------------------------------------------------------

  // With the default limit the poll asks at most 59 times, 10 s apart.
  void pollLimit() {
    LoginPage& page = open();
    QString ws = addWorkspace(9);
    const std::string trans = "t-" + ws.toStdString();
    QVERIFY(continueWith(ws));
    // One call for each expected request, so a missing or doubled poll stops the test at its
    // number, which the message shows. The 40 s leave room for an answer that comes late and
    // starts its 10 s wait later.
    for (int i = 1; i <= 59; ++i) QVERIFY2(pollUntil("t-" + ws, i, 40), qPrintable(QString::number(i)));
    // At 10 s apart, 60 s would bring about six more requests if the poll had not ended.
    advance(base::Second * 60);
    settle(200);
    QCOMPARE(api_->Polls(trans), 59);
    QVERIFY(page.hookCalls().filter("moveToUser").isEmpty());
  }

  // A browser sign-in finished after Cancel still reaches the certificate step.
  void statusThreeAfterCancel() {
    LoginPage& page = open(true);
    // The fake reports the sign-in with the second poll, so Cancel falls between the first answer
    // and the one that matters.
    QString ws = addWorkspace(9, {.pollsUntilSignedIn = 2, .ssoUser = "fay@x.corvanta.cloud"});
    api_->AddUser("fay@x.corvanta.cloud", {.status = 2, .supi = "fay@x"});
    QVERIFY(continueWith(ws));
    QVERIFY(waitPanel(1));
    button("verificationCancel")->click();
    QVERIFY(waitPanel(0));
    // Cancel went back to panel 0 but did not stop the poll; its second request still comes after
    // the 10 s wait, within the 15 s allowed.
    QVERIFY(pollUntil("t-" + ws, 2, 15));
    QVERIFY(settleUntil([&] { return !page.hookCalls().filter("moveToUser").isEmpty(); }));
    // The whole filtered list is compared, so a second start of the certificate step would fail
    // the test too.
    QCOMPARE(page.hookCalls().filter("moveToUser"), QStringList{QString("moveToUserCertificateVerification(t-%1,,2)").arg(ws)});
    QVERIFY(waitPanel(2));
  }

  void pollRefused_data() {
    QTest::addColumn<bool>("onPanel1");
    QTest::newRow("panel 1 shows") << true;
    QTest::newRow("panel 0 shows") << false;
  }
  // The same refused poll has two outcomes. With panel 1 showing, the attempt ends with a toast
  // and the user name and its area are cleared; if the user has already gone back to panel 0, it
  // ends without a word and leaves the entries alone.
  void pollRefused() {
    QFETCH(bool, onPanel1);
    LoginPage& page = open();
    QString ws = addWorkspace(9);
    const std::string trans = "t-" + ws.toStdString();
    field("usernameField")->setText("gus");
    QVERIFY(continueWith(ws));
    QVERIFY(settleUntil([&] { return pollsOf("t-" + ws) == 1; }));
    QVERIFY(waitPanel(1));
    // The comma runs the move first and then hands the result of waitPanel(0) to QVERIFY.
    if (!onPanel1) QVERIFY((page._goToElement(0), waitPanel(0)));
    // Set after the first poll was seen, so that one is answered normally and the second is
    // refused.
    api_->Refuse("/trans/status/client/" + trans, 401, SubscriberApi::kUnknownTransaction);
    QVERIFY(pollUntil("t-" + ws, 2, 15));
    settle(300);
    QCOMPARE(toast(), onPanel1 ? QString("The sign-in has expired.") : QString());
    QVERIFY(waitPanel(0));
    QCOMPARE(field("usernameField")->text(), onPanel1 ? QString() : QString("gus"));
    QCOMPARE(page.state().usernameAreaHeight, onPanel1 ? 0.0 : 89.2);
  }

  // --- The consent elements --------------------------------------------------------

  void bulletList_data() {
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("empty") << QStringList{};
    QTest::newRow("the four") << bulletPointsList();
  }
  void bulletList() {
    QFETCH(QStringList, texts);
    BulletPointsList list(texts);
    // Given a width before it is shown, because the wrapping checked below depends on it.
    list.resize(300, 400);
    list.show();
    QCOMPARE(list.items().size(), texts.size());
    auto* column = list.widget()->layout();
    // Each item is followed by a gap of 5, the last one included.
    QCOMPARE(column->count(), int(texts.size()) * 2 + 1);
    for (int i = 0; i < texts.size(); ++i) {
      QCOMPARE(list.items()[i]->label()->text(), texts[i]);
      QCOMPARE(list.items()[i]->bullet()->text(), QString("•  "));
      QCOMPARE(column->itemAt(2 * i + 1)->spacerItem()->sizeHint().height(), 5);
    }
    if (texts.isEmpty()) return;
    QCOMPARE(texts.size(), 4);
    QVERIFY(texts[1].startsWith("Device-specific information"));
    // A long text wraps beside the bullet, which stays at the top.
    BulletPointsListItem* long_ = list.items()[2];
    QVERIFY(long_->label()->height() > 2 * long_->bullet()->height());
    QCOMPARE(long_->bullet()->y(), long_->label()->y());
  }

  // Only the link opens the privacy-policy page; the hand shows over it alone.
  void hyperlink() {
    HyperlinkText text("Full details about the data we collect and how we process it are available in our ",
                       "Privacy Policy.");
    // The height is asked for this very width, so the text is not cut off and the link can be
    // found by its position.
    text.resize(380, text.heightForWidth(380));
    text.show();
    QVERIFY(text.plainText().endsWith("available in our Privacy Policy."));
    // Searched on a grid of 2 pixels instead of being fixed, since the place of the link depends
    // on the font. QPoint counts (0, 0) as null, which serves here as "not found yet".
    QPoint link;
    for (int y = 0; y < text.height() && link.isNull(); y += 2)
      for (int x = 0; x < text.width() && link.isNull(); x += 2)
        if (!text.anchorAt({x, y}).isEmpty()) link = {x, y};
    QVERIFY(!link.isNull());
    // A click near the upper left corner meets the plain text before the link and must open
    // nothing.
    QTest::mouseClick(&text, Qt::LeftButton, {}, QPoint(12, 10));
    settle(200);
    QVERIFY(catcher_.opened.isEmpty());
    QTest::mouseMove(&text, link);
    QCOMPARE(text.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&text, Qt::LeftButton, {}, link);
    QVERIFY(settleUntil([&] { return !catcher_.opened.isEmpty(); }));
    QCOMPARE(catcher_.opened, QStringList{settings().privacyPolicyUrl});
    // Declared before the host, whose child button holds a reference to it through the callback.
    int pressed = 0;
    QWidget host;
    QPushButton* accept = acceptAndContinueButton(&host, [&] { ++pressed; });
    QCOMPARE(accept->text(), QString("   ACCEPT AND CONTINUE   "));
    accept->click();
    QCOMPARE(pressed, 1);
  }

  // --- A late answer ----------------------------------------------------------------

  // The root replaced the screen while its checks were in flight: the answers
  // and the delays do nothing (clean under AddressSanitizer).
  void lateAnswerAfterTheScreenWent() {
    LoginPage& page = open();
    // A browser sign-in is the hardest case: an accepted answer would send a poll at once and open
    // the page one second later.
    QString ws = addWorkspace(9);
    type("workspaceField", ws);
    std::size_t before = api_->Requests().size();
    button("nextButton")->click();
    // Disposed and destroyed right after the click, while the request is still on its way. The
    // fake must still receive it, or there would be no late answer to test.
    page.disposeOnce();
    page_.reset();
    QVERIFY(settleUntil([&] { return api_->Requests().size() > before; }));
    settle(300);
    // 15 s is longer than the page's one second and the poll's 10 s wait, so anything still
    // scheduled by the old screen would show up below.
    advance(base::Second * 15);
    QVERIFY(catcher_.opened.isEmpty());
    QCOMPARE(api_->Polls("t-" + ws.toStdString()), 0);
  }
};

// Builds a main() with a QApplication, which the widgets need. The moc include after it is
// required because classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(LoginTest)
#include "login_page_test.moc"
