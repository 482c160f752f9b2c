// The application shell and the root screen: the singletons' start, the
// application element, the settings map, and the routing by sign-in state.
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "quill/engine.h"
#include "quill/method_channel.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/config_service.h"
#include "ui/app/my_app.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/pages/login_files.h"
#include "ui/pages/login_page.h"
#include "ui/pages/progress_indicators.h"
#include "ui/pages/root_page.h"
#include "ui/pages/splash_page.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"

using ui::AuthStatus;
using ui::RootPage;
using ui::TPrefs;

namespace {

// Replaces every stored preference with `values`.
void SetPrefs(const base::Json& values) {
  // The entries are copied into a local object first, so removing keys from the store does not
  // disturb the loop over them. Results of the single removals and writes are ignored.
  auto& store = TPrefs::getPrefsWindows();
  base::Json all = store.getAll();
  for (auto& [k, v] : all.items()) (void)store.remove(k);
  for (auto& [k, v] : values.items()) (void)store.set(k, v);
}

// Returns the whole store rather than chosen keys, so a comparison also notices a key that was
// written unexpectedly.
base::Json Prefs() { return TPrefs::getPrefsWindows().getAll(); }

}  // namespace

// The tests share one engine, one clock and the process-wide preferences. The routing, callback
// and close tests therefore put the preferences into a known state themselves before they create a
// root page, while init resets the recorded closes and the sign-in folder.
class ShellTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  // Drained wherever a test needs queued work to have run before it reads a result.
  std::unique_ptr<kit::testing::UiClock> clock_;
  // Needed for its two messengers only: callHelper speaks through messenger(), the screens through
  // ui_messenger(). No project is given and Run is not called.
  std::unique_ptr<quill::Engine> engine_;
  // The status of each close request, in the order the handler received them. An empty list means
  // that nothing has asked to end the UI since init.
  QList<int> closes_;

  // The window program's end of the helper channel: the answer to one call.
  QString callHelper(const char* method) {
    // The channel name has to match the one the UI listens on. The answer sits in a shared pointer
    // that the callback copies, so it stays valid even if the callback outlives this function.
    quill::MethodChannel host(engine_->messenger(), "quill.native/helper");
    auto answer = std::make_shared<QString>("(none)");
    host.InvokeMethod(method, {},
                      std::make_unique<quill::MethodResultFunctions>(
                          [answer](const quill::EncodableValue& v) {
                            // An answer that is not a string is ignored, which leaves "(none)" in
                            // place, just as when no answer arrives at all.
                            if (auto* s = std::get_if<std::string>(&v)) *answer = QString::fromStdString(*s);
                          },
                          nullptr, nullptr));
    // The answer is delivered through queued work, so the string is read only after the drain.
    clock_->drain();
    return *answer;
  }

 private slots:
  // Order matters here: both data folders are pointed into the temporary directory before
  // makeAppDocsDir runs, and the two configuration replacements are in place before a test creates
  // a screen.
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", dir_.path().toUtf8());
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    ui::setAssetsDir(UI_ASSETS_DIR);
    QVERIFY(ui::makeAppDocsDir().has_value());
    clock_ = std::make_unique<kit::testing::UiClock>();
    // The start's configuration step stands in for the fetch (its own tests cover it).
    ui::config_service::setInitStepForTest([](QWidget*) { ui::config_service::isUpdateCheckDone = true; });
    // The configuration polling's fetch: no configuration service here (its own tests cover it).
    ui::home_polling::setFetchForTest([](QWidget*) { return ui::config_service::pollingIntervalSeconds; });
    engine_ = std::make_unique<quill::Engine>();
    // Taken from the same engine that callHelper uses, so a call made on the window program's end
    // reaches the handlers of the screens.
    ui::setUiMessenger(engine_->ui_messenger());
    // With this handler a close request becomes an entry in closes_, and the test process keeps
    // running to check it.
    kit::setCloseApplicationHandler([this](int status) { closes_.append(status); });
  }
  // The handler captures this test object and the messenger belongs to engine_, so both are
  // withdrawn before either is destroyed.
  void cleanupTestCase() {
    kit::setCloseApplicationHandler(nullptr);
    ui::setUiMessenger(nullptr);
    clock_.reset();
  }
  void init() {
    closes_.clear();
    // No provisioned sign-in files: the sign-in screen starts with its fields.
    auto folder = ui::signInFolder();
    // The folder's path must be known before anything is deleted. removeRecursively also returns
    // true for a folder that does not exist, so a test that starts without one passes this step.
    QVERIFY(folder.has_value());
    QVERIFY(QDir(*folder).removeRecursively());
  }

  // The singletons start in order before the first screen; the application
  // element carries the title, the locale and the theme.
  void shellStartsSingletonsThenSplash() {
    // A German default is set first so that the en_US checks below prove the start changed it. On
    // a machine that already runs in en_US they would otherwise pass by themselves.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QWidget view;
    view.resize(420, 640);
    kit::Navigator* nav = ui::main(&view);
    QVERIFY(nav);
    // The comparison is exact, so it holds only while this is the one test in the process that
    // goes through ui::main. A second call would append the same names again.
    QCOMPARE(ui::MyApp::startedSingletons(),
             (QStringList{"Feature", "TalAuth", "TCtrl", "Reachability", "PingUtil", "MsgCodes"}));
    QVERIFY(ui::Feature::TPM && ui::Feature::ALWAYS_CONNECT);
    QVERIFY(ui::MsgCodes::getMsg(200).has_value());
    QCOMPARE(nav->windowTitle(), QString("Corvanta"));
    QCOMPARE(QLocale().name(), QString("en_US"));
    QCOMPARE(nav->locale().name(), QString("en_US"));
    const ui::ThemeData& theme = ui::TalTheme::getThemeData();
    QCOMPARE(nav->palette().color(QPalette::Window), theme.scaffoldBackgroundColor);
    QCOMPARE(nav->palette().color(QPalette::Button), theme.buttonColor);
    // The type is checked and not just the presence of a page; a depth of 1 then shows that
    // nothing lies above or below it.
    QVERIFY(qobject_cast<ui::SplashPage*>(nav->top()));
    QCOMPARE(nav->depth(), 1);
  }

  void appSettingsMap() {
    const QVariantMap& s = ui::appSettings();
    // QVariantMap hands out its keys in ascending order, so this list is alphabetical and not in
    // the order in which appSettings writes the entries.
    QCOMPARE(s.keys(), (QStringList{"appName", "backgroundColor", "buttonColor", "homePageUnverified", "primarySwatch"}));
    QCOMPARE(s["appName"].toString(), QString("Corvanta"));
    QCOMPARE(s["buttonColor"].value<QColor>(), QColor(0xFF68B8BF));
    QCOMPARE(s["homePageUnverified"].toBool(), false);
    // Written out a second time on purpose, so a changed alpha in withBlueShades fails here. The
    // index pairs each alpha with kKeys: key 50 has 0x19, key 500 has 0x99 and key 900 has 0xFF.
    const int alphas[10] = {0x19, 0x33, 0x4C, 0x66, 0x7F, 0x99, 0xB2, 0xCC, 0xE5, 0xFF};
    for (const char* key : {"primarySwatch", "backgroundColor"}) {
      auto swatch = s[key].value<ui::MaterialColor>();
      // The two swatches differ only in this base colour; the loop below expects the same ten
      // shades from both.
      QCOMPARE(swatch.value(), QColor(QString(key) == "primarySwatch" ? 0xFFFFFFFF : 0xFFF6F9FC));
      for (int i = 0; i < 10; ++i) {
        QColor want(0x7D, 0x9D, 0xC9, alphas[i]);
        QCOMPARE(swatch.shade(ui::MaterialColor::kKeys[i]), want);
      }
    }
  }

  // The first screen from the stored sign-in state, and what the start writes.
  void rootRouting_data() {
    // Each row gives the complete store before and after the start. A key that should stay
    // untouched must therefore be repeated in "after", and a key that should not appear must be
    // left out.
    QTest::addColumn<QString>("stored");  // JSON of the preferences before the start
    QTest::addColumn<QString>("shown");   // objectName of the root's screen
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("after");  // JSON of the preferences after the start
    QTest::addColumn<QStringList>("lines");  // log lines the start writes (among others)
    // With nothing stored, the absent mark counts as signed out: the start writes it as false and
    // adds the defaults for auto login, the private certificate and the server.
    QTest::newRow("first start") << "{}" << "LoginPage" << int(AuthStatus::NOT_LOGGED_IN)
                                 << R"({"auto_login":true,"is_verified_20210908":false,"private_cert":true,"selected_server_ip":"smart.corvanta.cloud"})"
                                 << QStringList{"::: RootPage.build authStatus:AuthStatus.NOT_IDENTIFIED:::",
                                                "in DEFAULT",
                                                "checkSharedPref",
                                                "prefs.containsKey false",
                                                "prefs IS_VERIFIED value  null",
                                                "User NOT found logged in",
                                                "::: RootPage.onSignedOut :::",
                                                "::: RootPage.build authStatus:AuthStatus.NOT_LOGGED_IN:::",
                                                "in NOT LOGGED IN",
                                                "Logged in Status :::: AuthStatus.NOT_LOGGED_IN"};
    // A stored auto_login of false survives the start, while the other server's name is replaced
    // by the default one on the way to the sign-in screen.
    QTest::newRow("signed out, other server, auto login off")
        << R"({"is_verified_20210908":false,"selected_server_ip":"edge9.corvanta.cloud","auto_login":false})"
        << "LoginPage" << int(AuthStatus::NOT_LOGGED_IN)
        << R"({"auto_login":false,"is_verified_20210908":false,"private_cert":true,"selected_server_ip":"smart.corvanta.cloud"})"
        << QStringList{"prefs.containsKey true", "prefs IS_VERIFIED value  false", "User NOT found logged in",
                       "in NOT LOGGED IN"};
    // The text "true" is not a boolean true. It leads to the sign-in screen and is overwritten
    // with a real false.
    QTest::newRow("mark of another type")
        << R"({"is_verified_20210908":"true"})" << "LoginPage" << int(AuthStatus::NOT_LOGGED_IN)
        << R"({"auto_login":true,"is_verified_20210908":false,"private_cert":true,"selected_server_ip":"smart.corvanta.cloud"})"
        << QStringList{"prefs.containsKey true", "User NOT found logged in"};
    // For a signed-in user the stored server stays as it is ("edge9") and no private_cert is
    // added; periodic_logs appears instead, with the value false.
    QTest::newRow("signed in with a user name")
        << R"({"is_verified_20210908":true,"username":"alice@acme.corvanta.com","auto_login":false,"selected_server_ip":"edge9"})"
        << "HomePageNewUIV2" << int(AuthStatus::LOGGED_IN)
        << R"({"auto_login":false,"is_verified_20210908":true,"periodic_logs":false,"selected_server_ip":"edge9","username":"alice@acme.corvanta.com"})"
        << QStringList{"prefs.containsKey true", "prefs IS_VERIFIED value  true", "User found logged in",
                       "::: RootPage.build authStatus:AuthStatus.LOGGED_IN:::", "in LOGGED IN",
                       "Logged in Status :::: AuthStatus.LOGGED_IN"};
    // The status is already LOGGED_IN, but an empty name keeps the home screen away. The mark
    // stays true, and auto_login is the only key added.
    QTest::newRow("signed in, empty user name")
        << R"({"is_verified_20210908":true,"username":""})" << "waitingScreen" << int(AuthStatus::LOGGED_IN)
        << R"({"auto_login":true,"is_verified_20210908":true,"username":""})"
        << QStringList{"User found logged in", "in LOGGED IN", "in NOT_IDENTIFIED"};
    // A missing name ends the same way as an empty one, and the start does not create a username
    // key.
    QTest::newRow("signed in, no user name") << R"({"is_verified_20210908":true})" << "waitingScreen"
                                             << int(AuthStatus::LOGGED_IN)
                                             << R"({"auto_login":true,"is_verified_20210908":true})"
                                             << QStringList{"User found logged in", "in LOGGED IN", "in NOT_IDENTIFIED"};
  }
  void rootRouting() {
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(int, status);
    QFETCH(QString, after);
    QFETCH(QStringList, lines);
    // The store has to be filled before the root page exists, since the page picks its first
    // screen from it.
    SetPrefs(base::Json::parse(stored.toStdString()));
    // Collecting begins before the page is created, because the first expected line is already
    // written while the page builds itself.
    ui::testing::LogLines log;
    RootPage root(std::make_unique<ui::Auth>(), ui::appSettings());
    clock_->drain();
    // Every line is looked up by itself, so a row promises neither an order nor that no other
    // lines are written. On failure the whole log is shown.
    for (const QString& line : lines) QVERIFY2(log.has(line), qPrintable(line + " not in\n" + log.all()));
    // The first pass with an unidentified status logs "in DEFAULT". The line "in NOT_IDENTIFIED"
    // goes with the waiting screen for a missing user name, so rows that reach a real screen must
    // not contain it.
    if (shown != "waitingScreen") QCOMPARE(log.count("in NOT_IDENTIFIED"), 0);
    QVERIFY(root.child());
    QCOMPARE(root.child()->objectName(), shown);
    QCOMPARE(int(root.authStatus()), status);
    // Compared without key order.
    QCOMPARE(QString::fromStdString(nlohmann::json::parse(Prefs().dump()).dump()),
             QString::fromStdString(nlohmann::json::parse(after.toStdString()).dump()));
    if (shown == "waitingScreen") {
      auto* spinner = root.child()->findChild<ui::CircularProgress*>("waitingIndicator");
      QVERIFY(spinner);
      QCOMPARE(spinner->lineWidth(), 4);
    }
    if (shown == "LoginPage") {
      auto* login = qobject_cast<ui::LoginPage*>(root.child());
      QCOMPARE(login->appSettings(), ui::appSettings());
    }
  }

  // The callbacks the root hands on: a sign-in from the sign-in screen shows
  // the home screen, a sign-out from it writes false and brings the sign-in
  // screen back; the screen it replaces is disposed.
  void rootCallbacks() {
    SetPrefs(base::Json::object());
    RootPage root(std::make_unique<ui::Auth>(), ui::appSettings());
    auto* login = qobject_cast<ui::LoginPage*>(root.child());
    QVERIFY(login);
    // A QPointer becomes null when its object is deleted, so the check after the switch accepts
    // both a page that is already gone and one that still exists but is disposed.
    QPointer<kit::Page> first(login);
    // The name must be stored before the callback runs; a signed-in root without one shows the
    // waiting screen.
    TPrefs::getInstance().setString("username", "bob@acme.corvanta.com");
    // The first pair of parentheses fetches the callback that the root handed over, the second one
    // runs it.
    login->onLoggedIn()();
    QCOMPARE(root.child()->objectName(), QString("HomePageNewUIV2"));
    QCOMPARE(root.userName(), QString("bob@acme.corvanta.com"));
    QVERIFY(!first || first->isDisposed());
    // The store was empty at the start, so this true can only come from the sign-in.
    QCOMPARE(TPrefs::getInstance().getBool("is_verified_20210908").value().value(), true);
    auto* home = qobject_cast<ui::HomePageNewUIV2*>(root.child());
    QVERIFY(home);
    QCOMPARE(home->auth(), root.auth());
    QCOMPARE(home->appSettings(), ui::appSettings());

    // Called on the root directly, without going through the home screen.
    root.onSignedOut();
    QCOMPARE(root.child()->objectName(), QString("LoginPage"));
    QCOMPARE(int(root.authStatus()), int(AuthStatus::NOT_LOGGED_IN));
    QCOMPARE(TPrefs::getInstance().getBool("is_verified_20210908").value().value(), false);
    QCOMPARE(root.userName(), QString("bob@acme.corvanta.com"));  // kept, not looked at
    // Lets the work queued by the first root finish before a second one is created on the same
    // preferences.
    clock_->drain();

    // The next start shows the sign-in screen.
    RootPage next(std::make_unique<ui::Auth>(), ui::appSettings());
    // The user name is still stored at this point, so it is the false mark alone that leads back
    // to the sign-in screen.
    QCOMPARE(next.child()->objectName(), QString("LoginPage"));
  }

  // The sign-in screen the root shows answers the window's close, asks
  // "Are you sure?" and ends the UI on "Exit".
  void shownScreenAsksBeforeEndingTheUi() {
    SetPrefs(base::Json::object());
    QWidget view;
    view.resize(420, 640);
    // The navigator is installed directly instead of through ui::main, which skips the splash page
    // and leaves the list of started singletons unchanged.
    kit::Navigator* nav = kit::Navigator::install(&view);
    auto* root = new RootPage(std::make_unique<ui::Auth>(), ui::appSettings());
    nav->setRoot(root);
    view.show();
    QCOMPARE(root->child()->objectName(), QString("LoginPage"));
    // An unrelated method gets the same answer as a close, so the answer alone proves nothing. The
    // dialog count tells the two apart: 0 here, 1 after "WindowClosed".
    QCOMPARE(callHelper("SomethingElse"), QString("Event Received"));
    QCOMPARE(nav->dialogCount(), 0);
    QCOMPARE(callHelper("WindowClosed"), QString("Event Received"));
    // The request alone must not end the UI; closes_ stays empty until the dialog is confirmed.
    QCOMPARE(closes_, QList<int>{});
    QCOMPARE(nav->dialogCount(), 1);
    auto* exit = view.findChild<QPushButton*>("LoginCloseDialogExit");
    QVERIFY(exit);
    QTest::mouseClick(exit, Qt::LeftButton, {}, exit->rect().center());
    // The close that follows the click is only expected after the queued work has run. Exactly one
    // entry with status 0 must result.
    clock_->drain();
    QCOMPARE(closes_, QList<int>{0});
  }
};

// Creates the QApplication that the widgets in these tests need.
QTEST_MAIN(ShellTest)
#include "shell_test.moc"
