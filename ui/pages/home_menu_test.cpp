// The side menu, the sign-outs, leaving the application and the home
// screen's preferences, checks and timers: the fake service behind the real
// link, the local HTTPS cloud as the subscriber API and the upload address,
// the system's URL handler caught, all on the manual clock.
#include "ui/pages/testing/service_world.h"  // the fake service before Qt's keyword macros

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "quill/engine.h"
#include "quill/plugins/plugins.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "quill/widgets/ui_timer.h"
#include "tools/fakecloud/subscriber_api.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/config/config_service.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/pages/loading_view_widget.h"
#include "ui/pages/menu.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace std::chrono_literals;
using ui::ConnectionBtnState;
using ui::TPrefs;
using ui::testing::noticeText;

namespace {

// Drives a real home screen against a fake service and a local cloud, and checks what the user
// sees, what reaches the service and what is stored. One HomeMenuTest object owns the cloud, the
// engine and the URL catcher for the whole run, while a test body builds its own MenuWorld on top
// of them. Preferences outlive a world, so init() resets them and a test stores its own values
// before building one. UI timers move only when a test advances the manual clock; traffic to the
// service and cloud runs in real time and is awaited with the QTRY macros or sawAction().
const QString kDomain = "corvanta.test";

base::Json J(const char* text) { return base::Json::parse(text); }

// Registered with QDesktopServices by the method name "open", so open() must stay a slot that
// takes one QUrl. The hook runs before the URL is appended: a test that has waited for the URL in
// opened can rely on the hook having finished.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
  std::function<void()> onOpen;
 public slots:
  void open(const QUrl& u) {
    if (onOpen) onOpen();
    opened.append(u.toString());
  }
};

// A settings screen that closes with the result it is given.
class FakeSettings : public kit::Page {
 public:
  FakeSettings() { setObjectName("FakeSettings"); }

 protected:
  void onRebuild() override {}
};

// The preferences are one shared instance, so values from an earlier row would leak into the next.
// The "never stored" row of logoutRow, for example, runs after two rows that store
// "always_connected". A test that stores a new key should add it here; "username" and "supi" are
// left out because init() overwrites them.
void clearPrefs() {
  for (const char* k : {"always_connected", "hrt", "private_cert", "privacy_link", "terms_link", "company_link",
                        "support_link", "support_email", "help_link", "log_level", "periodic_logs",
                        "selected_server_ip", "auto_login", "is_verified_20210908", "logourl"})
    TPrefs::getInstance().remove(k);
}

}  // namespace

// One home screen in a 420 x 640 view with the fake service behind the link.
class MenuWorld : public ui::testing::ServiceWorld {
 public:
  // Returns with the page shown and the events due now already run, but not yet with the service
  // ready: tests that need the link call ready() next. With withAuth false the page gets a null
  // sign-in client.
  explicit MenuWorld(bool withAuth = true, bool statusesAnswered = true)
      : ServiceWorld({.blankRoot = false, .catchCloses = true}) {
    // A reply without an event leaves GetStatus unanswered, so the only states the screen sees are
    // those a test pushes with status(). It is scripted before the page exists so that the page's
    // first request is covered too.
    if (!statusesAnswered) fake->script("GetStatus", uipeers::Reply{.eventID = std::nullopt});
    if (withAuth) auth = std::make_unique<ui::Auth>();
    // The callback is the page's request for the sign-in screen. It is only counted, so a test can
    // tell one request from two.
    page = new ui::HomePageNewUIV2({}, auth.get(), [this] { ++signedOut; });
    nav->setRoot(page);
    view.show();
    clock.drain();
  }
  // The body runs before the members are destroyed, so the screens are gone by the time auth is
  // released. The factory and the hook are static and would outlive this world, and the factory in
  // menuActions refers to the world itself, so both are emptied here.
  ~MenuWorld() {
    closeScreens();  // the screen holds the sign-in client
    ui::HomePageNewUIV2State::settingsPageFactory() = nullptr;
    ui::HomePageNewUIV2State::emailVerifiedHook() = nullptr;
  }

  ui::HomePageNewUIV2State& s() { return page->state(); }
  // Copies the matching entries in the order the fake lists them, so index 0 is the earliest and
  // size() is the number of sends so far in this world.
  std::vector<uipeers::Received> received(const std::string& action) {
    std::vector<uipeers::Received> out;
    for (auto& r : fake->received())
      if (r.action == action) out.push_back(r);
    return out;
  }
  // Waits in real time for the Config exchange. A failing QVERIFY here returns only from this
  // helper: the failure is recorded, but the calling test goes on.
  void ready() {
    QVERIFY(sawAction("Config"));
    QTRY_VERIFY(s().isUeAppReady);
    settle();
  }
  // The menu's slide (in or out) to its end.
  void slide() {
    // The slide is timed by the manual clock, so without this step the menu would stay part way
    // and a closing drawer would never be deleted.
    clock.advance(300ms);
    clock.drain();
  }
  // Gives null when no drawer came up, so check the result before using it. The pointer dies with
  // the drawer: fetch it again after the menu has closed, as menuActions does.
  ui::SideMenu* openMenu() {
    s().openDrawer();
    slide();
    return s().drawer ? s().drawer->menu() : nullptr;
  }
  QString toast() { return noticeText(kit::currentToast(&view)); }
  QString snackBar() { return noticeText(kit::currentSnackBar(page)); }
  // The text of the top dialog's title, "" without one.
  QString dialogTitle() {
    // Depends on title labels having object names that end in "DialogTitle". The loop doesn't stop
    // at the first match, so with several visible titles the last one in findChildren order is
    // returned.
    QString t;
    for (QLabel* l : view.findChildren<QLabel*>())
      if (l->objectName().endsWith("DialogTitle") && l->isVisible()) t = l->text();
    return t;
  }

  // Declared here and handed to the page as a raw pointer, so it must outlive the page; the
  // destructor's closeScreens() sees to that.
  std::unique_ptr<ui::Auth> auth;
  ui::HomePageNewUIV2* page = nullptr;
  int signedOut = 0;
};

class HomeMenuTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<fakecloud::SubscriberApi> api_;
  std::unique_ptr<quill::Engine> engine_;
  UrlCatcher catcher_;
  int uploadStatus_ = 200;

 private slots:
  void initTestCase() {
    // Both data directories are pointed into the temporary directory before anything below can
    // look them up, which keeps the run away from a real profile.
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    QVERIFY(ui::makeAppDocsDir().has_value());
    ui::TalLog::logFilePath = ui::getAppDocsDir() + "/log/" + ui::TalLog::_logFilename;
    ui::Feature::init();
    // The configuration fetch answers at once with the interval in force.
    ui::home_polling::setFetchForTest([](QWidget*) { return ui::config_service::pollingIntervalSeconds; });
    QVERIFY(ui::MsgCodes::init().has_value());
    ui::setAssetsDir(UI_ASSETS_DIR);
    ui::settings().latencyResolver = "127.0.0.1";
    // The latency probe is sent to the loopback address, so no measurement depends on an outside
    // host.
    ui::settings().latencyPort = testpeers::FreePort();
    ui::settings().accountDomain = kDomain;
    // The order matters: the cloud is built from these certificates, the API is built on the
    // cloud, and the URLs handed to the settings are read only after Start(). The CA file goes
    // into the settings as well, so that the client accepts the local server's certificate.
    pki_ = fakecloud::TestPki::Make((dir_.path() + "/pki").toStdString());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    api_ = std::make_unique<fakecloud::SubscriberApi>(*cloud_);
    cloud_->Handle("POST", "/diag/upload", [this](const fakecloud::Request&) {
      return fakecloud::Reply{uploadStatus_, "stored"};
    });
    cloud_->Start();
    ui::settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    ui::settings().subscriberApiHost = QString::fromStdString(cloud_->Url(""));
    ui::settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
    ui::TalAuth::env = 1;
    engine_ = std::make_unique<quill::Engine>();
    UrlLauncherPluginRegisterWithRegistrar(engine_->GetRegistrarForPlugin("UrlLauncherPlugin")->handle());
    ui::setUiMessenger(engine_->ui_messenger());
    // These are the schemes the link rows use. A URL with an unregistered scheme would go to the
    // desktop's own handler and open a real program, so a test with a new scheme has to add it
    // here and in cleanupTestCase().
    for (const char* scheme : {"https", "http", "mailto"}) QDesktopServices::setUrlHandler(scheme, &catcher_, "open");
    if (qEnvironmentVariableIsSet("HOME_TEST_TRACE")) ui::TalLog::level = 6;
  }
  // Undoes the set-up from the outside in: the URL handlers and the messenger are detached before
  // the objects behind them go, and the API is destroyed before the cloud it refers to.
  void cleanupTestCase() {
    for (const char* scheme : {"https", "http", "mailto"}) QDesktopServices::unsetUrlHandler(scheme);
    ui::setUiMessenger(nullptr);
    engine_.reset();
    api_.reset();
    cloud_.reset();
  }
  // Qt Test calls this before each data row, not just once per function, so a row starts with the
  // same user and an empty list of opened URLs.
  void init() {
    clearPrefs();
    TPrefs::getInstance().setString("username", "ada@acme." + kDomain);
    TPrefs::getInstance().setString("supi", "imsi-001010000000001");
    catcher_.opened.clear();
    uploadStatus_ = 200;
  }

  // ---------------------------------------------------------------- the menu

  // The header and the rows from the stored preferences.
  void menuFromPrefs_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<bool>("links");
    QTest::addColumn<bool>("badges");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("workspace");  // "-": no workspace line
    QTest::addColumn<QStringList>("rows");
    const QStringList three{"Logout", "Settings", "Version"};
    const QStringList nine{"Logout", "Settings", "Help",     "Version",       "Terms",
                           "Privacy", "Company", "Email Us", "Support Ticket"};
    // The spaces around "anna" are part of the stored name; the expected name has them trimmed.
    QTest::newRow("trimmed name, workspace") << " anna @acme." + kDomain << false << false << "anna"
                                             << "workspace: acme" << three;
    // For this workspace the line is left out altogether, which is not the same as the two rows
    // below: there the line exists with nothing after "workspace: ".
    QTest::newRow("sign-up workspace") << "bob@talvoios." + kDomain << false << false << "bob" << "-" << three;
    QTest::newRow("every link and both badges") << "ada@acme." + kDomain << true << true << "ada"
                                                << "workspace: acme" << nine;
    // A name without its parts still shows and the links are still read.
    QTest::newRow("no at sign") << "carol" << true << false << "carol" << "workspace: " << nine;
    QTest::newRow("no account domain") << "dan@acme.example" << true << false << "dan" << "workspace: " << nine;
  }
  // Stores the row's preferences first and only then builds the world, so the page and its menu
  // start from them. The username replaces the one init() stored.
  void menuFromPrefs() {
    QFETCH(QString, username);
    QFETCH(bool, links);
    QFETCH(bool, badges);
    QFETCH(QString, name);
    QFETCH(QString, workspace);
    QFETCH(QStringList, rows);
    TPrefs& p = TPrefs::getInstance();
    p.setString("username", username);
    if (links) {
      for (const char* k : {"privacy_link", "terms_link", "company_link", "support_link", "help_link"})
        p.setString(k, QString("https://acme.example/") + k);
      p.setString("support_email", "");  // an empty address still shows its row
    }
    if (badges) {
      p.setBool("hrt", true);
      p.setBool("private_cert", true);
    }
    MenuWorld w;
    ui::SideMenu* m = w.openMenu();
    QVERIFY(m);
    QCOMPARE(m->rowTexts(), rows);
    auto* user = m->findChild<QLabel*>("MenuUserName");
    QVERIFY(user);
    QCOMPARE(user->toolTip(), name);
    auto* ws = m->findChild<QLabel*>("MenuWorkspace");
    // A missing label is turned into "-", so that "no line" and "a line with an empty workspace"
    // compare as different values.
    QCOMPARE(ws ? ws->text() : QString("-"), workspace);
    QCOMPARE(m->findChild<QWidget*>("MenuCertBadge") != nullptr, badges);
    QCOMPARE(m->findChild<QWidget*>("MenuTpmBadge") != nullptr, badges);
    QCOMPARE(m->findChild<QWidget*>("MenuHeader")->size(), QSize(300, 55));
    QCOMPARE(m->width(), ui::SideMenu::kWidth);
    QCOMPARE(m->x(), 0);  // slid in
  }

  // Each link row closes the menu, then hands its link to the system's handler.
  void linkRows_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("opened");
    QTest::newRow("Help") << "Help" << "https://acme.example/help";
    QTest::newRow("Terms") << "Terms" << "https://acme.example/terms";
    QTest::newRow("Privacy") << "Privacy" << "https://acme.example/privacy";
    QTest::newRow("Company") << "Company" << "https://acme.example/company";
    // The plus sign must arrive unchanged; an address rewritten as "help%20vpn" or "help vpn"
    // would reach the wrong mailbox.
    QTest::newRow("Email Us") << "Email Us" << "mailto:help+vpn@acme.example";
    QTest::newRow("Support Ticket") << "Support Ticket" << "http://acme.example/ticket";
  }
  // Checks the order of three things: the click marks the drawer as closing at once, the end of
  // the slide deletes it, and the URL reaches the catcher with the drawer already closing or gone.
  // The QPointer turns null on deletion, which makes the last two states readable without touching
  // a dead object.
  void linkRows() {
    QFETCH(QString, row);
    QFETCH(QString, opened);
    TPrefs& p = TPrefs::getInstance();
    p.setString("help_link", "https://acme.example/help");
    p.setString("terms_link", "https://acme.example/terms");
    p.setString("privacy_link", "https://acme.example/privacy");
    p.setString("company_link", "https://acme.example/company");
    p.setString("support_email", "help+vpn@acme.example");
    p.setString("support_link", "http://acme.example/ticket");
    MenuWorld w;
    ui::SideMenu* m = w.openMenu();
    QVERIFY(m);
    QPointer<ui::SideMenuDrawer> drawer = w.s().drawer;
    bool closingAtOpen = false;
    catcher_.onOpen = [&] { closingAtOpen = !drawer || drawer->isClosing(); };
    QTest::mouseClick(m->row(row), Qt::LeftButton);
    QVERIFY(drawer->isClosing());
    w.slide();
    QVERIFY(!drawer);
    // The URL comes through the event loop rather than out of the click, hence a wait and not a
    // plain compare.
    QTRY_COMPARE(catcher_.opened, QStringList{opened});
    QVERIFY(closingAtOpen);
    // The hook refers to locals of this function, while the catcher lives on to the next row.
    catcher_.onOpen = nullptr;
  }

  // "Settings" closes the menu before the settings screen opens; "Version"
  // opens the release notes; a tap on the scrim or Escape closes the menu.
  void menuActions() {
    MenuWorld w;
    bool closingWhenOpened = false;
    // The factory is called while the settings screen is being opened, so it can record the
    // drawer's state at exactly that moment. The check right after the click also shows that the
    // screen opens within the click and doesn't wait for the slide.
    ui::HomePageNewUIV2State::settingsPageFactory() = [&] {
      closingWhenOpened = !w.s().drawer || w.s().drawer->isClosing();
      return new FakeSettings;
    };
    ui::SideMenu* m = w.openMenu();
    QTest::mouseClick(m->row("Settings"), Qt::LeftButton);
    QVERIFY(closingWhenOpened);
    w.slide();
    QVERIFY(!w.s().drawer);
    QCOMPARE(w.nav->top()->objectName(), QString("FakeSettings"));
    w.nav->pop();
    w.clock.drain();
    m = w.openMenu();
    QTest::mouseClick(m->row("Version"), Qt::LeftButton);
    w.slide();
    QCOMPARE(w.nav->top()->objectName(), QString("ReleasesPage"));
    w.nav->pop();
    w.clock.drain();
    // The scrim, right of the panel.
    w.openMenu();
    QTest::mouseClick(w.s().drawer, Qt::LeftButton, {}, QPoint(380, 300));
    w.slide();
    QVERIFY(!w.s().drawer);
    w.openMenu();
    QTest::keyClick(w.s().drawer, Qt::Key_Escape);
    w.slide();
    QVERIFY(!w.s().drawer);
    // Covers all the actions above together: opening screens and dismissing the menu must not sign
    // the user out.
    QCOMPARE(w.count("Logout"), 0);
  }

  // "Logout": refused in always-on mode (the menu stays); otherwise the toast,
  // the menu closes and the sign-out runs. A flag never stored counts as off.
  void logoutRow_data() {
    QTest::addColumn<int>("alwaysOn");  // -1: never stored
    QTest::addColumn<QString>("toast");
    QTest::newRow("always on") << 1 << "Logout is disabled in AlwaysOn mode";
    QTest::newRow("off") << 0 << "User Signed out!";
    QTest::newRow("never stored") << -1 << "User Signed out!";
  }
  void logoutRow() {
    QFETCH(int, alwaysOn);
    QFETCH(QString, toast);
    MenuWorld w;
    w.ready();
    // Stored after the page is up and ready but before the menu opens, so the row would fail if
    // the page used a value it had read at start-up.
    if (alwaysOn >= 0) TPrefs::getInstance().setBool("always_connected", alwaysOn == 1);
    ui::SideMenu* m = w.openMenu();
    QTest::mouseClick(m->row("Logout"), Qt::LeftButton);
    w.clock.drain();
    QCOMPARE(w.toast(), toast);
    const bool refused = alwaysOn == 1;
    // Only a refusal leaves the drawer there and open. After an accepted logout it may still
    // exist, but then it is closing.
    QCOMPARE(w.s().drawer && !w.s().drawer->isClosing(), refused);
    QCOMPARE(w.s().logoutInProgress, !refused);
    w.settle();
    QCOMPARE(w.count("Logout"), refused ? 0 : 1);
    w.clock.advance(1200ms);
    QCOMPARE(w.toast(), QString());  // 1.2 s
  }

  // ---------------------------------------------------------------- sign-out

  // The full sign-out: overlay, Logout to the service, the POST to the
  // subscriber API, the preferences, and the sign-in screen after 15 s when
  // connected (3 s otherwise).
  void fullSignOut_data() {
    QTest::addColumn<bool>("connected");
    QTest::newRow("connected") << true;
    QTest::newRow("disconnected") << false;
  }
  void fullSignOut() {
    QFETCH(bool, connected);
    TPrefs::getInstance().setString("username", "ada@acme." + kDomain);
    TPrefs::getInstance().setBool("auto_login", true);
    TPrefs::getInstance().setString("selected_server_ip", "203.0.113.9");
    // The API object serves the whole run and keeps its earlier logouts, so the tests compare
    // against the count taken before they act.
    const size_t before = api_->Logouts().size();
    MenuWorld w(true, false);
    w.ready();
    if (connected) w.status(J(R"({"State":"SessionConnected","Duration":5})"));
    QCOMPARE(w.s().ueState.value_or(""), QString(connected ? "SessionConnected" : ""));
    w.s().signOut();
    QVERIFY(w.page->elements().logoutOverlay->isVisible());
    QCOMPARE(w.page->elements().logoutOverlay->message(), QString("Logout in-progress..."));
    QVERIFY(w.sawAction("Logout"));
    auto logouts = w.received("Logout");
    QCOMPARE(logouts.size(), size_t(1));
    QVERIFY(logouts[0].authorized);
    // A plain sign-out must not carry "cleanup"; the sign-out that follows the settings screen
    // does, see settingsResult.
    QVERIFY(!logouts[0].request.contains("cleanup"));
    QTRY_COMPARE(api_->Logouts().size(), before + 1);
    const fakecloud::Request post = api_->Logouts().back();
    // Compared as raw text, so key order and spacing count as well. "acme" is the part of the
    // username between the at sign and the account domain.
    QCOMPARE(QString::fromStdString(post.body),
             QString(R"({"username": "ada@acme.corvanta.test","supi": "imsi-001010000000001","tenantname": "acme"})"));
    QCOMPARE(QString::fromStdString(post.Header("User-Agent")), QString("windows"));
    TPrefs& p = TPrefs::getInstance();
    // The fallbacks in these checks are the opposite of the expected value: a key that was never
    // written reads as true here and fails, instead of passing by accident.
    QCOMPARE(p.getBool("auto_login")->value_or(true), false);
    QCOMPARE(p.getBool("is_verified_20210908")->value_or(true), false);
    QCOMPARE(p.getString("selected_server_ip")->value_or(""), ui::settings().smartLocationHost);
    QCOMPARE(p.getString("username")->value_or(""), "ada@acme." + kDomain);
    QCOMPARE(p.getString("supi")->value_or(""), QString("imsi-001010000000001"));
    // The delay is pinned from both sides. When connected, nothing may happen at 14.999 s and the
    // request must come at 15 s; otherwise the limits are 2.999 s and 3 s. The 30 s afterwards
    // would reveal a second request.
    const auto wait = connected ? 15s : 3s;
    w.clock.advance(wait - 1ms);
    QCOMPARE(w.signedOut, 0);
    QVERIFY(w.page->elements().logoutOverlay->isVisible());
    w.clock.advance(1ms);
    QCOMPARE(w.signedOut, 1);
    QVERIFY(!w.s().logoutInProgress);
    w.clock.advance(30s);
    QCOMPARE(w.signedOut, 1);
  }

  // The POST body is JSON whatever the name holds; a name without its
  // workspace, or no sign-in client, still ends at the sign-in screen.
  void signOutBodies_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<bool>("withAuth");
    QTest::addColumn<QString>("tenant");
    // A body put together by plain concatenation would break on this quote, which is why the test
    // parses the body instead of comparing text.
    QTest::newRow("quote in the name") << "a\"b@acme." + kDomain << true << "acme";
    QTest::newRow("no workspace") << "nobody" << true << "";
    QTest::newRow("no sign-in client") << "ada@acme." + kDomain << false << "acme";
  }
  void signOutBodies() {
    QFETCH(QString, username);
    QFETCH(bool, withAuth);
    QFETCH(QString, tenant);
    TPrefs::getInstance().setString("username", username);
    const size_t before = api_->Logouts().size();
    MenuWorld w(withAuth, false);
    w.ready();
    w.s().signOut();
    QTRY_COMPARE(api_->Logouts().size(), before + 1);
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(api_->Logouts().back().body), &err);
    QCOMPARE(err.error, QJsonParseError::NoError);
    QCOMPARE(doc.object().keys().size(), 3);
    QCOMPARE(doc.object().value("username").toString(), username);
    QCOMPARE(doc.object().value("tenantname").toString(), tenant);
    // No status was pushed in this test, so the screen isn't connected and the shorter delay
    // applies.
    w.clock.advance(3s);
    QCOMPARE(w.signedOut, 1);
  }

  // The short sign-out: Logout without a POST, "auto_login" kept.
  void shortSignOut() {
    TPrefs::getInstance().setBool("auto_login", true);
    const size_t before = api_->Logouts().size();
    MenuWorld w(true, false);
    w.ready();
    w.s().signOutFromUeAppWithoutNavPop();
    QVERIFY(w.s().logoutInProgress);
    QVERIFY(w.sawAction("Logout"));
    QVERIFY(!w.received("Logout")[0].request.contains("cleanup"));
    w.clock.advance(3s);
    QCOMPARE(w.signedOut, 1);
    // The POST would travel in real time, so advancing the manual clock couldn't show that it is
    // missing.
    QTest::qWait(200);  // a POST would have arrived by now
    QCOMPARE(api_->Logouts().size(), before);
    QCOMPARE(TPrefs::getInstance().getBool("auto_login")->value_or(false), true);
    QCOMPARE(TPrefs::getInstance().getBool("is_verified_20210908")->value_or(true), false);
  }

  // Two sign-outs: the sign-in screen is asked for once.
  void twoSignOuts() {
    MenuWorld w(true, false);
    w.ready();
    w.s().signOut();
    w.clock.advance(1s);
    w.s().signOutFromUeAppWithoutNavPop();
    w.clock.advance(10s);
    QCOMPARE(w.signedOut, 1);
  }

  // The settings screen's result.
  void settingsResult_data() {
    QTest::addColumn<QVariant>("result");
    QTest::addColumn<bool>("logout");
    QTest::addColumn<bool>("reset");
    QTest::newRow("logout") << QVariant(QVariantMap{{"logout", true}, {"isServiceReset", false}}) << true << false;
    QTest::newRow("reset") << QVariant(QVariantMap{{"logout", false}, {"isServiceReset", true}}) << false << true;
    QTest::newRow("both") << QVariant(QVariantMap{{"logout", true}, {"isServiceReset", true}}) << true << true;
    QTest::newRow("none") << QVariant(QVariantMap{{"logout", false}, {"isServiceReset", false}}) << false << false;
    QTest::newRow("no map") << QVariant() << false << false;
  }
  // Brings the start-up check to its end first, so a check seen later can only come from the
  // reset. The log is captured from then on for the same reason. What follows depends on the
  // result: a logout waits 2 s behind the notice, a reset alone restarts the check at once, and
  // with both the restart waits for the logout.
  void settingsResult() {
    QFETCH(QVariant, result);
    QFETCH(bool, logout);
    QFETCH(bool, reset);
    MenuWorld w(true, false);
    w.ready();
    w.status(J(R"({"State":"SessionDisconnected","servicesIsReady":true})"));
    w.clock.advance(5s);  // the start-up check finds the service ready
    w.settle();
    QVERIFY(w.s().servicesReady);
    QVERIFY(!w.s().autoConnectTimer);
    ui::HomePageNewUIV2State::settingsPageFactory() = [] { return new FakeSettings; };
    ui::testing::LogLines log;
    w.s().openSettingsPage();
    w.clock.drain();
    w.nav->pop(result);
    w.clock.drain();
    QCOMPARE(w.snackBar(), logout ? QString("Config changes updated. You would be logged out!") : QString());
    QCOMPARE(log.has("Popped from Settings Page in then : "), result.isValid());
    // One millisecond short of the 2 s delay. The reset-only row has its single timer start by
    // now, while the row with both still has none and gets it with the last millisecond.
    w.clock.advance(1999ms);
    w.settle();
    QCOMPARE(w.count("Logout"), 0);
    QCOMPARE(log.count("STARTING AUTO CONNECT TIMER"), reset && !logout ? 1 : 0);
    w.clock.advance(1ms);
    w.settle();
    QCOMPARE(w.count("Logout"), logout ? 1 : 0);
    if (logout) QCOMPARE(w.received("Logout")[0].request.value("cleanup", false), true);
    QCOMPARE(log.count("STARTING AUTO CONNECT TIMER"), reset ? 1 : 0);
    QCOMPARE(w.s().autoConnectTimer && w.s().autoConnectTimer->isActive(), reset);
    if (reset) {
      QVERIFY(log.has("Services were reset hence auto-connecting on homepage resume."));
      QVERIFY(!w.s().servicesReady);
      // Still the full 90 because the check ticks every 5 s and at most about 2 s have passed
      // since it was started, so no tick has counted down yet.
      QCOMPARE(w.s().autoConnectSecondsLeft, 90);
      auto* overlay = w.page->elements().startupOverlay;
      // In the row with both results the sign-out is under way too, so the start-up overlay need
      // not be visible there.
      QVERIFY(overlay->isVisible() || w.s().logoutInProgress);
      QCOMPARE(overlay->message(), QString("Please wait configuring services"));
    }
  }

  // ---------------------------------------------------------------- exit

  // Leaving: at once without a dialog when the screen has gone; "Exit" closes
  // with status 0 and tells the service nothing.
  void closeWhenScreenGone() {
    MenuWorld w;
    w.ready();
    // The state object can still be reached after the page is disposed, which is the situation
    // this test needs: onAppClose() has no screen left to put a dialog on.
    w.page->disposeOnce();
    w.s().onAppClose();
    QCOMPARE(w.closes, QList<int>{0});
    QCOMPARE(w.nav->dialogCount(), 0);
  }
  void exitButton() {
    MenuWorld w;
    w.ready();
    w.s().onAppClose();
    QCOMPARE(w.nav->dialogCount(), 1);
    w.tap(w.view.findChild<QPushButton*>("CloseDialogExit"));
    // The world is built with catchCloses, so an exit is recorded with its status instead of
    // ending the test process.
    QCOMPARE(w.closes, QList<int>{0});
    w.settle();
    QCOMPARE(w.count("Cleanup"), 0);
  }

  // Where the service cleans up first: Cleanup goes out, the exit follows at
  // the next turn (its time-out is 0 s) or at the answer, once.
  void cleanupBeforeExit_data() {
    QTest::addColumn<bool>("answered");
    QTest::newRow("time-out") << false;
    QTest::newRow("answer") << true;
  }
  void cleanupBeforeExit() {
    QFETCH(bool, answered);
    MenuWorld w;
    w.ready();
    // The flag is global to the process. It is saved here and put back before the final checks,
    // since a failing check returns from the function at once.
    const bool saved = ui::Feature::UEAPP_CLEANUP;
    ui::Feature::UEAPP_CLEANUP = true;
    if (answered) {
      w.fake->script("Cleanup", uipeers::Reply{.eventID = "CleanupSuccess"});
    }
    ui::testing::LogLines log;
    w.s().cleanupAndExit();
    // The exit must not happen inside the call itself, or Cleanup would have no turn in which to
    // go out.
    QVERIFY(w.closes.isEmpty());
    w.settle();
    ui::Feature::UEAPP_CLEANUP = saved;
    QVERIFY(w.sawAction("Cleanup"));
    QCOMPARE(w.closes, QList<int>{0});
    // Either line is accepted in both rows: with a time-out of 0 s the timer can win even when an
    // answer is scripted.
    QVERIFY(log.has("HomePage.onCleanupTimeout") || log.has("HomePage.onCleanupSuccess"));
    // Gives the loser of that race, a late answer or the timer, the chance to close a second time.
    w.settle();
    QCOMPARE(w.closes, QList<int>{0});
  }

  // ---------------------------------------------------------------- preferences

  void initSharedPrefs_data() {
    QTest::addColumn<int>("level");  // -100: none stored
    QTest::addColumn<bool>("kept");
    QTest::newRow("first start") << -100 << false;
    QTest::newRow("9") << 9 << false;
    QTest::newRow("-1") << -1 << false;
    QTest::newRow("0") << 0 << true;
    QTest::newRow("7") << 7 << true;
  }
  // The stored level is set before the page starts, because the start is what examines it. The
  // values 0 and 7 survive, while -1 and 9 are removed rather than clamped to the nearest valid
  // level, so the key itself must be gone.
  void initSharedPrefs() {
    QFETCH(int, level);
    QFETCH(bool, kept);
    TPrefs& p = TPrefs::getInstance();
    if (level != -100) p.setInt("log_level", level);
    MenuWorld w;
    QCOMPARE(p.getBool("is_verified_20210908")->value_or(false), true);
    QCOMPARE(p.getBool("periodic_logs")->value_or(true), false);
    QCOMPARE(p.getString("selected_server_ip")->value_or(""), ui::settings().smartLocationHost);
    QCOMPARE(p.containsKey("log_level"), kept);
    if (kept) QCOMPARE(p.getInt("log_level")->value_or(-5), level);
  }

  // ---------------------------------------------------------------- auto-connect

  // The service ready at the first tick: one Connect while disconnected, none
  // while connected; the check stops either way, and the start-up overlay
  // turns to "Loading" and lifts with the status already applied.
  void autoConnectWhenReady_data() {
    QTest::addColumn<bool>("connected");
    QTest::newRow("disconnected") << false;
    QTest::newRow("connected") << true;
  }
  // The status is pushed before the first tick at 5 s, so that tick already finds the service
  // ready. GetStatus stays unanswered, which keeps a scripted answer from replacing the pushed
  // state.
  void autoConnectWhenReady() {
    QFETCH(bool, connected);
    MenuWorld w(true, false);
    w.ready();
    w.status(connected ? J(R"({"State":"SessionConnected","servicesIsReady":true})")
                       : J(R"({"State":"SessionDisconnected","servicesIsReady":true})"));
    auto* overlay = w.page->elements().startupOverlay;
    QCOMPARE(overlay->message(), QString("Please wait configuring services"));
    QVERIFY(overlay->isVisible());
    w.clock.advance(5s);
    w.settle();
    QVERIFY(w.s().servicesReady);
    QVERIFY(!w.s().autoConnectTimer);
    QCOMPARE(overlay->message(), QString("Loading"));
    QVERIFY(!overlay->isVisible());
    // Connect travels over the link in real time and needs a wait. Where none is expected there is
    // nothing to wait for, and the count after settle() has to do.
    if (!connected) QTRY_VERIFY(w.sawAction("Connect"));
    QCOMPARE(w.count("Connect"), connected ? 0 : 1);
    // Later ticks would connect again: there are none.
    w.clock.advance(30s);
    w.settle();
    QCOMPARE(w.count("Connect"), connected ? 0 : 1);
  }

  // Never ready: the 19th tick uploads the logs, and only once the upload has
  // ended does "Services configuration failed" show; "Okay" sets the service
  // ready, a tap outside does not.
  void servicesNeverReady_data() {
    QTest::addColumn<bool>("okay");
    QTest::newRow("okay") << true;
    QTest::newRow("tap outside") << false;
  }
  // The check ticks every 5 s: 90 s make 18 ticks without giving up, and 95 s bring the 19th. The
  // upload then runs in real time while the manual clock stands still, so the dialog can only come
  // from the upload's end and not from a timer.
  void servicesNeverReady() {
    QFETCH(bool, okay);
    const size_t before = cloud_->Requests("/diag/upload").size();
    MenuWorld w(true, false);
    w.ready();
    w.status(J(R"({"State":"SessionDisconnected","servicesIsReady":false})"));
    ui::testing::LogLines log;
    w.clock.advance(90s);  // 18 ticks
    QVERIFY(!log.has("-------- AUTO CONNECT TIMED-OUT EXITING THE APP."));
    w.clock.advance(5s);  // the 19th
    QVERIFY(log.has("-------- AUTO CONNECT TIMED-OUT EXITING THE APP."));
    QCOMPARE(w.dialogTitle(), QString());  // not before the upload has ended
    QTRY_COMPARE(cloud_->Requests("/diag/upload").size(), before + 1);
    QTRY_COMPARE(w.dialogTitle(), QString("Services configuration failed"));
    QVERIFY(log.has("home_page:2657"));
    QCOMPARE(w.count("Connect"), 0);
    if (okay) {
      w.tap(w.view.findChild<QPushButton*>("ServicesFailedDialogOkay"));
    } else {
      // Sent to the window and not to a widget, so Qt itself decides what lies under the corner
      // point, as with a real click beside the dialog.
      QTest::mouseClick(w.view.windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
      w.clock.drain();
    }
    QCOMPARE(w.nav->dialogCount(), 0);
    QCOMPARE(w.s().servicesReady, okay);
    // Starts from an empty log so that the earlier ticks don't count. In 20 s a running check
    // would tick four times; after either way of closing the dialog there must be none.
    log.clear();
    w.clock.advance(20s);
    QVERIFY(!log.has("AUTO CONNECT TIMER IN PROCESS"));
  }

  // A restart while a check runs leaves one check ticking; no line of the
  // check holds the passcode's value.
  void restartedCheckTicksOnce() {
    MenuWorld w(true, false);
    w.ready();
    w.status(J(R"({"State":"SessionDisconnected","servicesIsReady":false,"UnInstallCode":987123})"));
    ui::testing::LogLines log;
    w.clock.advance(2s);
    w.s().startServicesCheckTimer();
    // The clock stops at 21 s, one second before the new check's fourth tick at 22 s, so exactly
    // three lines belong to it. If the first check were still alive, its ticks would raise the
    // count.
    w.clock.advance(19s);  // the new check's ticks at 7, 12 and 17 s; the first's would add 5, 10, 15 and 20
    QCOMPARE(log.count("AUTO CONNECT TIMER IN PROCESS"), 3);
    // Shows that the line with the event data was really written; without this, the check for the
    // missing passcode would also pass on a log that holds no event at all.
    QVERIFY(log.has("Current Event Data:"));
    QVERIFY2(!log.all().contains("987123"), qPrintable(log.all()));
  }

  // ---------------------------------------------------------------- idle timer

  // 72 ticks of 600 s end the process; a connect at tick 30 sets 720 and the
  // end comes 73 ticks later. A reset keeps the ticks' phase.
  void idleTimer_data() {
    QTest::addColumn<int>("resetAt");  // 0: none
    QTest::addColumn<int>("endTick");
    QTest::newRow("no connect") << 0 << 72;
    QTest::newRow("connect at tick 30") << 30 << 103;
  }
  void idleTimer() {
    QFETCH(int, resetAt);
    QFETCH(int, endTick);
    MenuWorld w(true, false);
    w.ready();
    // With Connect unanswered, the connect below resets the counter but brings no new state from
    // the service that could disturb the count.
    w.fake->script("Connect", uipeers::Reply{.eventID = std::nullopt});
    // Runs all the ticks but the last and requires that none of them closes the application; the
    // advance after the loop is the tick that must. Without a connect that is 71 quiet ticks and
    // the end at 72, with it 102 and 103.
    for (int tick = 0; tick < endTick - 1;) {
      // A resetAt of 0 means no connect, so it is tested first; otherwise it would match tick 0.
      // The two advances add up to 100 s + 500 s = 600 s, so this pass is still one tick.
      if (resetAt && tick == resetAt) {
        // A connect 100 s after the tick; the next tick still comes 500 s later.
        w.clock.advance(100s);
        w.s().connect();
        QCOMPARE(w.s().idleCounter, 720);
        w.clock.advance(500s);
      } else {
        w.clock.advance(600s);
      }
      ++tick;
      QVERIFY2(w.closes.isEmpty(), qPrintable(QString("closed at tick %1").arg(tick)));
    }
    w.clock.advance(600s);
    QCOMPARE(w.closes, QList<int>{0});
  }

  // ---------------------------------------------------------------- e-mail check

  void verifyEmailDialogs() {
    // Installed before the world is built because the page asks during its start: the dialog is
    // already there when the constructor returns. The world's destructor removes the hook.
    ui::HomePageNewUIV2State::emailVerifiedHook() = [] { return false; };
    MenuWorld w;
    QVERIFY(!w.s().emailVerified);
    QCOMPARE(w.dialogTitle(), QString("Verify your account"));
    auto* text = w.view.findChild<QLabel*>("VerifyEmailDialogText");
    QCOMPARE(text->text(), QString("Please verify account in the link sent to email"));
    w.tap(w.view.findChild<QPushButton*>("VerifyEmailDialogResend"));
    // Still one dialog: the confirmation has taken the place of the first one instead of lying on
    // top of it.
    QCOMPARE(w.nav->dialogCount(), 1);
    QCOMPARE(w.view.findChild<QLabel*>("VerifyEmailSentDialogText")->text(),
             QString("Link to verify account has been sent to your email"));
    w.tap(w.view.findChild<QPushButton*>("VerifyEmailSentDialogDismiss"));
    QCOMPARE(w.nav->dialogCount(), 0);
    // The unverified user is signed out.
    QVERIFY(w.sawAction("Logout"));
  }

  // ---------------------------------------------------------------- upload progress

  void uploadCallbacks_data() {
    QTest::addColumn<bool>("success");
    QTest::newRow("success") << true;
    QTest::newRow("failure") << false;
  }
  void uploadCallbacks() {
    QFETCH(bool, success);
    MenuWorld w;
    w.ready();
    ui::testing::LogLines log;
    w.s().onUploadStart();
    w.s().onUploadProgressChange(0.5);
    w.s().onUploadComplete(success);
    QCOMPARE(log.count("Log Upload started."), 1);
    QCOMPARE(log.count("Log Upload in progress: 0.5."), 1);
    QCOMPARE(log.count("Log Upload Complete."), 1);
    QVERIFY(w.sawAction("AutoUploadLogStatus"));
    auto got = w.received("AutoUploadLogStatus");
    QCOMPARE(got.size(), size_t(1));
    // The fallback is the opposite of what the row expects, so a message without "upload_log"
    // fails for success and for failure alike.
    QCOMPARE(got[0].request.value("upload_log", !success), success);
  }
};

// Creates the application object and runs the private slots, pairing each function with its
// "_data" table. The moc file has to be included below because the Q_OBJECT classes are defined in
// this source file and not in a header.
QTEST_MAIN(HomeMenuTest)
#include "home_menu_test.moc"
