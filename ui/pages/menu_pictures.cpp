// Pictures of the side menu and of the home screen's dialogs for leaving,
// the failed services, the e-mail check and the sign-out after a settings
// change, each with what a person should see; the sidecars are checked for
// the rows' order and the texts.
#include "tools/uipeers/fake_service.h"  // before Qt's keyword macros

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

namespace {

ui::UeappEvent status(const QVariantMap& data) {
  ui::UeappEvent e;
  e.eventID = "GetStatusSuccess";
  e.code = 200;
  e.data = data;
  return e;
}

bool hasText(const Sidecar& side, const QString& text) {
  for (const SidecarElement& e : side.elements)
    if (e.shown && e.text.contains(text)) return true;
  return false;
}

// The menu rows the picture shows, top to bottom.
QStringList rowsShown(const Sidecar& side) {
  std::vector<const SidecarElement*> rows;
  for (const SidecarElement& e : side.elements)
    if (e.shown && e.objectName.startsWith("MenuRow")) rows.push_back(&e);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->geometry.top() < b->geometry.top(); });
  QStringList out;
  for (auto* e : rows) out << e->text;
  return out;
}

class Settings : public kit::Page {
 protected:
  void onRebuild() override {}
};

void clearPrefs() {
  for (const char* k : {"always_connected", "hrt", "private_cert", "privacy_link", "terms_link", "company_link",
                        "support_link", "support_email", "help_link"})
    ui::TPrefs::getInstance().remove(k);
}

}  // namespace

class MenuPictures : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<uipeers::FakeService> fake_;

  // One home screen in the book's window.
  struct Screen {
    QWidget* holder;
    kit::Navigator* nav;
    ui::HomePageNewUIV2* page;
  };
  Screen open(PictureBook& book) {
    auto* holder = new QWidget;
    holder->resize(kViewWidth, kViewHeight);
    kit::Navigator* nav = kit::Navigator::install(holder);
    auto* page = new ui::HomePageNewUIV2({}, nullptr, [] {});
    nav->setRoot(page);
    book.show(holder);
    page->setState([&] {
      page->state().servicesReady = true;
      page->state().ueStatusReceived = true;
    });
    return {holder, nav, page};
  }

 private slots:
  void initTestCase() {
    qputenv("TALVO_DATA", dir_.path().toUtf8());
    qputenv("CORVANTA_UI_DATA", dir_.path().toUtf8());
    ui::setAssetsDir(UI_ASSETS_DIR);
    ui::Feature::init();
    // The configuration fetch answers at once with the interval in force.
    ui::home_polling::setFetchForTest([](QWidget*) { return ui::config_service::pollingIntervalSeconds; });
    QVERIFY(ui::MsgCodes::init().has_value());
    ui::settings().latencyResolver = "127.0.0.1";
    ui::settings().latencyPort = testpeers::FreePort();
    // The upload of the failed-services alert ends at once: nothing listens there.
    ui::settings().configApiBase = QString("https://127.0.0.1:%1/").arg(testpeers::FreePort());
    ui::settings().subscriberApiHost = QString("https://127.0.0.1:%1").arg(testpeers::FreePort());
    const std::string token(64, 'd');
    QString tokenPath = dir_.filePath("cmd.token");
    QFile f(tokenPath);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(token) + "\n");
    f.close();
    int eventPort = 0;
    ::close(testpeers::BindUdpOnLoopback(&eventPort));
    fake_ = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, static_cast<uint16_t>(eventPort), token});
    fake_->script("GetStatus", uipeers::Reply{.eventID = std::nullopt});
    fake_->script("Connect", uipeers::Reply{.eventID = std::nullopt});
    ui::settings().commandPort = fake_->port();
    ui::settings().eventPort = eventPort;
    ui::settings().commandTokenFile = tokenPath;
    kit::setCloseApplicationHandler([](int) {});
  }
  void cleanupTestCase() {
    kit::setCloseApplicationHandler(nullptr);
    ui::ueapp::testing::reset();
    fake_.reset();
  }
  void init() {
    clearPrefs();
    ui::TPrefs::getInstance().setString("username", "anna.berg@acme." + ui::settings().accountDomain);
    ui::ueapp::testing::reset();
    ui::ueapp::startReceiving();
  }

  void menu();
  void dialogs();
};

void MenuPictures::menu() {
  UiClock ui;
  PictureBook book("menu");
  {
    Screen sc = open(book);
    sc.page->state().openDrawer();
    ui.advance(300ms);
    QString png = book.take("minimal",
                            "the home screen dimmed on the right; on the left a white panel (304 wide): a grey header "
                            "with \"anna.berg\" in bold and \"workspace: acme\", no badges; then three rows with "
                            "icons: Logout, Settings, Version");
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
    Screen sc = open(book);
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
    p.setBool("always_connected", true);
    QTest::mouseClick(sc.page->state().drawer->menu()->row("Logout"), Qt::LeftButton);
    ui.advance(200ms);
    png = book.take("always-on-toast",
                    "the menu stays open; at the bottom a dark translucent rounded box (350 wide) with white text "
                    "\"Logout is disabled in AlwaysOn mode\"");
    if (!png.isEmpty()) {
      auto side = readSidecar(png);
      QVERIFY(side);
      QVERIFY(hasText(*side, "Logout is disabled in AlwaysOn mode"));
    }
    delete sc.holder;
  }
}

void MenuPictures::dialogs() {
  UiClock ui;
  PictureBook book("home");
  {
    Screen sc = open(book);
    auto& s = sc.page->state();
    s.onUeappStatus(status({{"State", "SessionConnected"}, {"Duration", 65}}));
    ui.advance(1s);
    s.onAppClose();
    ui.drain();
    QString png = book.take("close-connected",
                            "a dimmed screen with a white dialog: \"Are you sure?\", \"Do you want to exit the app?\", "
                            "the red warning \"You are currently connected to VPN.\" in bold and its explanation, "
                            "Cancel and Exit");
    if (!png.isEmpty()) {
      auto side = readSidecar(png);
      QVERIFY(side);
      QVERIFY(hasText(*side, "You are currently connected to VPN."));
    }
    delete sc.holder;
  }
  {
    Screen sc = open(book);
    auto& s = sc.page->state();
    s.onUeappStatus(status({{"State", "SessionDisconnected"}, {"servicesIsReady", false}}));
    ui.advance(95s);
    QVERIFY(QTest::qWaitFor([&] { return sc.nav->dialogCount() == 1; }, 20000));
    ui.drain();
    QString png = book.take("services-failed",
                            "a white dialog \"Services configuration failed\" with \"Services are not active.Please "
                            "contact support.Logs were uploaded.\" and the button Okay, over the dimmed screen with "
                            "its \"Please wait configuring services\" box");
    if (!png.isEmpty()) {
      auto side = readSidecar(png);
      QVERIFY(side);
      QVERIFY(hasText(*side, "Services configuration failed"));
    }
    delete sc.holder;
  }
  {
    ui::HomePageNewUIV2State::emailVerifiedHook() = [] { return false; };
    Screen sc = open(book);
    ui.drain();
    ui::HomePageNewUIV2State::emailVerifiedHook() = nullptr;
    QString png = book.take("verify-email",
                            "a white dialog \"Verify your account\", \"Please verify account in the link sent to "
                            "email\", the buttons \"Resend verification email\" and \"Dismiss\", over the dimmed "
                            "home screen");
    if (!png.isEmpty()) {
      auto side = readSidecar(png);
      QVERIFY(side);
      QVERIFY(hasText(*side, "Verify your account"));
    }
    delete sc.holder;
  }
  {
    Screen sc = open(book);
    ui::HomePageNewUIV2State::settingsPageFactory() = [] { return new Settings; };
    sc.page->state().openSettingsPage();
    ui.drain();
    sc.nav->pop(QVariantMap{{"logout", true}, {"isServiceReset", false}});
    ui.advance(500ms);
    ui::HomePageNewUIV2State::settingsPageFactory() = nullptr;
    QString png = book.take("settings-logout-snack",
                            "the home screen with a dark bar at the bottom: \"Config changes updated. You would be "
                            "logged out!\" and \"OK\"");
    if (!png.isEmpty()) {
      auto side = readSidecar(png);
      QVERIFY(side);
      QVERIFY(hasText(*side, "Config changes updated. You would be logged out!"));
    }
    delete sc.holder;
  }
}

QTEST_MAIN(MenuPictures)
#include "menu_pictures.moc"
