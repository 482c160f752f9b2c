// Pictures of the side menu and of the home screen's dialogs for leaving,
// the failed services, the e-mail check and the sign-out after a settings
// change, each with what a person should see; the sidecars are checked for
// the rows' order and the texts.
#include "ui/pages/testing/home_pictures.h"  // the fake service before Qt's keyword macros

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/config/config_service.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/pages/menu.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

using namespace kit::testing;
using namespace std::chrono_literals;
using namespace ui::testing;

namespace {

// The menu rows the picture shows, top to bottom.
QStringList rowsShown(const Sidecar& side) {
  std::vector<const SidecarElement*> rows;
  for (const SidecarElement& e : side.elements)
    if (e.shown && e.objectName.startsWith("MenuRow")) rows.push_back(&e);
  // Sorting by the top edge makes the check follow what is seen, whatever order the sidecar lists
  // its elements in.
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->geometry.top() < b->geometry.top(); });
  QStringList out;
  for (auto* e : rows) out << e->text;
  return out;
}

// An empty page for the settings scene, which only has to be pushed and then popped with a result.
class Settings : public kit::Page {
 protected:
  void onRebuild() override {}
};

// The preferences are one object for the whole process, so keys set by one test would show up in
// the next. "username" isn't listed because init() stores it anew right after.
void clearPrefs() {
  for (const char* k : {"always_connected", "hrt", "private_cert", "privacy_link", "terms_link", "company_link",
                        "support_link", "support_email", "help_link"})
    ui::TPrefs::getInstance().remove(k);
}

}  // namespace

class MenuPictures : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory it was started with still
  // exists; cleanupTestCase normally ends it before that.
  std::unique_ptr<uipeers::FakeService> fake_;

  // One home screen in the book's window, its services ready and a status received.
  HomeScreen open(PictureBook& book) {
    HomeScreen sc = showHomeScreen(book);
    // Both flags are forced, so a scene doesn't depend on when a first status arrives; the
    // services-failed scene later turns readiness off again with a status of its own.
    sc.page->setState([&] {
      sc.page->state().servicesReady = true;
      sc.page->state().ueStatusReceived = true;
    });
    return sc;
  }

 private slots:
  void initTestCase() {
    fake_ = startHomePictures(dir_);
    QVERIFY(fake_);
    // The upload of the failed-services alert ends at once: nothing listens there.
    ui::settings().configApiBase = QString("https://127.0.0.1:%1/").arg(testpeers::FreePort());
    ui::settings().subscriberApiHost = QString("https://127.0.0.1:%1").arg(testpeers::FreePort());
    kit::setCloseApplicationHandler([](int) {});
  }
  void cleanupTestCase() {
    kit::setCloseApplicationHandler(nullptr);
    ui::ueapp::testing::reset();
    fake_.reset();
  }
  // Qt Test calls this before each test function, so both start with the same user, no optional
  // preferences and a fresh receiver. For that user the menu shows "anna.berg" and the workspace
  // "acme".
  void init() {
    clearPrefs();
    ui::TPrefs::getInstance().setString("username", "anna.berg@acme." + ui::settings().accountDomain);
    ui::ueapp::testing::reset();
    ui::ueapp::startReceiving();
  }

  void menu();
  void dialogs();
};

// Each half opens its own home screen, because a menu takes its links and badges from the
// preferences only when it is built: first with the user name alone, then with the optional keys
// stored in between.
void MenuPictures::menu() {
  UiClock ui;
  PictureBook book("menu");
  {
    HomeScreen sc = open(book);
    sc.page->state().openDrawer();
    // 300 ms is longer than the slide's 246 ms, so the panel stands at x = 0 and the scrim is at
    // its full strength when the picture is taken.
    ui.advance(300ms);
    QString png = book.take("minimal",
                            "the home screen dimmed on the right; on the left a white panel (304 wide): a grey header "
                            "with \"anna.berg\" in bold and \"workspace: acme\", no badges; then three rows with "
                            "icons: Logout, Settings, Version");
    // Without a picture there is no sidecar to read, so its checks are skipped and the test goes
    // on.
    if (!png.isEmpty()) {
      auto side = readSidecar(png);
      QVERIFY(side);
      QCOMPARE(rowsShown(*side), (QStringList{"Logout", "Settings", "Version"}));
      QVERIFY(hasText(*side, "workspace: acme"));
    }
    delete sc.holder;
  }
  ui::TPrefs& p = ui::TPrefs::getInstance();
  p.setBool("hrt", true);
  p.setBool("private_cert", true);
  p.setString("help_link", "https://acme.example/help");
  p.setString("terms_link", "https://acme.example/terms");
  p.setString("privacy_link", "https://acme.example/privacy");
  p.setString("company_link", "https://acme.example/");
  p.setString("support_email", "support@acme.example");
  p.setString("support_link", "https://acme.example/ticket");
  {
    HomeScreen sc = open(book);
    sc.page->state().openDrawer();
    ui.advance(300ms);
    QString png = book.take("full",
                            "the menu with everything: the header with \"anna.berg\", \"workspace: acme\" and on its "
                            "right two badges, a certificate (\"Cert.\") and a chip (\"Tpm.\"); nine rows: Logout, "
                            "Settings, Help, Version, Terms, Privacy, Company, Email Us, Support Ticket");
    if (!png.isEmpty()) {
      auto side = readSidecar(png);
      QVERIFY(side);
      QCOMPARE(rowsShown(*side), (QStringList{"Logout", "Settings", "Help", "Version", "Terms", "Privacy", "Company",
                                              "Email Us", "Support Ticket"}));
      QVERIFY(hasText(*side, "Cert.") && hasText(*side, "Tpm."));
    }
    // Stored only now, with the menu already open: the logout row reads this flag at the click,
    // shows the toast and returns before it signs out or dismisses the drawer.
    p.setBool("always_connected", true);
    QTest::mouseClick(sc.page->state().drawer->menu()->row("Logout"), Qt::LeftButton);
    ui.advance(200ms);
    png = book.take("always-on-toast",
                    "the menu stays open; at the bottom a dark translucent rounded box (350 wide) with white text "
                    "\"Logout is disabled in AlwaysOn mode\"");
    QVERIFY(pictureShows(png, "Logout is disabled in AlwaysOn mode"));
    delete sc.holder;
  }
}

// Four scenes, each with its own home screen that is deleted at the end. The hook and the page
// factory are static, so a scene that sets one clears it again before it ends.
void MenuPictures::dialogs() {
  UiClock ui;
  PictureBook book("home");
  {
    HomeScreen sc = open(book);
    auto& s = sc.page->state();
    s.onUeappStatus(statusEvent({{"State", "SessionConnected"}, {"Duration", 65}}));
    ui.advance(1s);
    s.onAppClose();
    ui.drain();
    QString png = book.take("close-connected",
                            "a dimmed screen with a white dialog: \"Are you sure?\", \"Do you want to exit the app?\", "
                            "the red warning \"You are currently connected to VPN.\" in bold and its explanation, "
                            "Cancel and Exit");
    QVERIFY(pictureShows(png, "You are currently connected to VPN."));
    delete sc.holder;
  }
  {
    HomeScreen sc = open(book);
    auto& s = sc.page->state();
    s.onUeappStatus(statusEvent({{"State", "SessionDisconnected"}, {"servicesIsReady", false}}));
    ui.advance(95s);
    // The alert also involves a log upload that has to end first, so moving the UI clock may not
    // be enough; this polls for up to 20 seconds until exactly one dialog is open.
    QVERIFY(QTest::qWaitFor([&] { return sc.nav->dialogCount() == 1; }, 20000));
    ui.drain();
    QString png = book.take("services-failed",
                            "a white dialog \"Services configuration failed\" with \"Services are not active.Please "
                            "contact support.Logs were uploaded.\" and the button Okay, over the dimmed screen (the "
                            "start-up box \"Please wait configuring services\" is still up but lies under the dialog, "
                            "out of sight)");
    QVERIFY(pictureShows(png, "Services configuration failed"));
    delete sc.holder;
  }
  {
    // Set before the page opens, as the dialog comes up from the start of the page without further
    // input; cleared after drain() so later pages don't inherit it.
    ui::HomePageNewUIV2State::emailVerifiedHook() = [] { return false; };
    HomeScreen sc = open(book);
    ui.drain();
    ui::HomePageNewUIV2State::emailVerifiedHook() = nullptr;
    QString png = book.take("verify-email",
                            "a white dialog \"Verify your account\", \"Please verify account in the link sent to "
                            "email\", the buttons \"Resend verification email\" and \"Dismiss\", over the dimmed "
                            "home screen");
    QVERIFY(pictureShows(png, "Verify your account"));
    delete sc.holder;
  }
  {
    HomeScreen sc = open(book);
    ui::HomePageNewUIV2State::settingsPageFactory() = [] { return new Settings; };
    sc.page->state().openSettingsPage();
    ui.drain();
    // Popping with this map is how the settings page reports its changes to the home screen;
    // "logout" set to true leads to the bar in the picture.
    sc.nav->pop(QVariantMap{{"logout", true}, {"isServiceReset", false}});
    ui.advance(500ms);
    ui::HomePageNewUIV2State::settingsPageFactory() = nullptr;
    QString png = book.take("settings-logout-snack",
                            "the home screen with a dark bar at the bottom: \"Config changes updated. You would be "
                            "logged out!\" and \"OK\"");
    QVERIFY(pictureShows(png, "Config changes updated. You would be logged out!"));
    delete sc.holder;
  }
}

QTEST_MAIN(MenuPictures)
#include "menu_pictures.moc"
