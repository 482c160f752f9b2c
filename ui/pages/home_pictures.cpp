// Pictures of the home screen and its connection button, each with what a
// person should see; the sidecars are checked for the texts.
#include "ui/pages/testing/home_pictures.h"  // the fake service before Qt's keyword macros

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/feature.h"
#include "ui/config/config_service.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

using namespace kit::testing;
using namespace std::chrono_literals;
using namespace ui::testing;
using ui::ConnectionBtnState;

// Drives the home screen and its round button through their states on a manual clock, takes a
// picture at each, and compares the picture's sidecar with the expected texts. Qt Test calls
// initTestCase first, then the three pictured slots in declaration order, then cleanupTestCase;
// the fake service lives through all of them. home() and sessionEvents() show a whole screen and
// feed status maps and events straight into its state, while button() drives a lone button through
// an observable. Steps within a slot build on each other: each picture depends on the state,
// preferences and clock time the earlier ones left. Receiving is global to the process, so both
// screen slots reset and restart it before showing their page.
class HomePictures : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<uipeers::FakeService> fake_;

 private slots:
  void initTestCase() {
    // A null result fails the check here, and Qt Test then runs none of the picture slots.
    fake_ = startHomePictures(dir_);
    QVERIFY(fake_);
    ui::TPrefs::getInstance().setString("username", "ada@acme.corvanta.com");
  }
  void cleanupTestCase() {
    // Receiving is reset while the service it talks to still exists; only then is the service
    // destroyed.
    ui::ueapp::testing::reset();
    fake_.reset();
  }

  void home();
  void button();
  void sessionEvents();
};

// Walks one screen through a single long session, so moving or removing a step changes what the
// later pictures show. QTRY_ waits run the real event loop for answers from outside; ui.advance()
// moves only the manual clock that the screen's timers and animations follow.
void HomePictures::home() {
  UiClock ui;
  ui::ueapp::testing::reset();
  ui::ueapp::startReceiving();
  PictureBook book("home");
  auto [holder, nav, page] = showHomeScreen(book);
  auto& s = page->state();

  // The QVERIFY and QCOMPARE in this lambda return from the lambda only: a mismatch is recorded as
  // a failure, but home() goes on to its next picture.
  auto check = [&](const QString& png, const QString& line) {
    // With no picture taken there is no sidecar to read, so the text check is skipped and the
    // steps still run.
    if (png.isEmpty()) return;
    auto side = readSidecar(png);
    QVERIFY(side);
    const SidecarElement* l = side->find("ConnectionStateLine");
    QVERIFY(l);
    QCOMPARE(l->text, line);
  };

  check(book.take("startup-overlay",
                  "the home screen dimmed, in the middle a white box with a spinner and \"Please wait configuring "
                  "services\"; beneath: the logo bar, the DURATION box with 00:00, the red-ringed slate START button, "
                  "\"Not Connected\""),
        "Not Connected");
  // Changes the overlay's text from the configuring message to "Loading". The picture is taken
  // before the wait for isUeAppReady, which would let the service's answer in.
  page->setState([&] { s.servicesReady = true; });
  check(book.take("loading-overlay", "the same dimmed screen, the box now says \"Loading\""), "Not Connected");
  QTRY_VERIFY(s.isUeAppReady);
  s.onUeappStatus(statusEvent({{"State", "SessionDisconnected"}, {"Duration", 0}}));
  ui.drain();
  {
    QString png = book.take("disconnected",
                            "no overlay: logo at the top, the white DURATION box with \"00:00\", below it the slate "
                            "START button with a red ring and a power icon, a light band around it, \"Not "
                            "Connected\" under it");
    check(png, "Not Connected");
    // The geometry comes from the sidecar too, so it is compared only when a picture was taken.
    if (!png.isEmpty()) {
      // The column as the picture shows it, top to bottom, in logical pixels (±1).
      auto side = readSidecar(png);
      QVERIFY(side);
      // A missing element yields a null rectangle of zero size, so the size checks below fail with
      // a warning naming the element instead of dereferencing a null pointer.
      auto at = [&](const char* name) {
        const SidecarElement* e = side->find(name);
        if (!e) qWarning("no %s in the sidecar", name);
        return e ? e->geometry : QRect();
      };
      // The layout has fractional positions while QRect holds whole pixels. For an expected 147.1,
      // both 147 and 148 pass (0.1 and 0.9 off), but 146 does not (1.1 off).
      auto near = [](int a, double b) { return std::abs(a - b) <= 1.0; };
      // Both overlays must be listed even while hidden. These checks stand directly in home(), so
      // a missing name ends the test before the next line dereferences the results.
      for (const char* name : {"MenuButton", "Logo", "StartupOverlay", "LogoutOverlay"}) QVERIFY2(side->find(name), name);
      QVERIFY(!side->find("StartupOverlay")->shown && !side->find("LogoutOverlay")->shown);
      const QRect bar = at("LogoBar"), area = at("ConnectionArea"), map = at("MapTaskNewUI"), slot = at("ConnectionButtonSlot"),
                  ring = at("ConnectionButtonBorder"), box = at("InfoBox"), line = at("ConnectionStateLine"),
                  panel = at("ServerPanel");
      QVERIFY(near(bar.top(), 0) && near(bar.height(), 140));
      // QRect::bottom() is top + height - 1, hence the + 1 to get the true lower edge. The button
      // slot below shares this edge at 490.7, so the button sits at the bottom of the area.
      QVERIFY(near(area.top(), 147.1) && near(area.bottom() + 1, 490.7));
      QVERIFY(near(map.top(), 147.1) && near(map.height(), 261.2));
      QVERIFY(near(slot.width(), 164.7) && near(slot.bottom() + 1, 490.7));
      // The ring is 10 pixels wider than the slot and has the same centre, so it stands out 5
      // pixels on each side.
      QVERIFY(near(ring.width(), 174.7) && ring.center() == slot.center());
      QVERIFY(box.size() == QSize(300, 90) && near(box.top(), 147.1) && near(box.left(), 60));
      // The column closes without a gap here: 497.9 + 25 = 522.9, the top of the server panel.
      QVERIFY(near(line.top(), 497.9) && near(line.height(), 25));
      QVERIFY(near(panel.top(), 522.9) && near(panel.height(), 110));
    }
  }
  // Sets the button's state directly, without a press or a request to the service. The second that
  // follows lets the colour animation finish before the picture.
  s.connectionBtnState.set(ConnectionBtnState::SoftConnect);
  ui.advance(1s);
  check(book.take("starting", "the button all teal with \"Starting\", the line says \"Connecting\""), "Connecting");
  // The duration is in seconds: 3900 s are 65 minutes, shown as hours and minutes, "01:05".
  s.onUeappStatus(statusEvent({{"State", "SessionConnected"}, {"Duration", 3900}}));
  ui.advance(1s);
  check(book.take("stop",
                  "the button slate with a teal ring and \"STOP\"; the box shows DURATION \"01:05\" in large "
                  "light type; the line says \"Connected\""),
        "Connected");
  // 90000 s are 25 hours, which passes a day, so the text gains a days field: 1 day, 1 hour, 0
  // minutes give "01:01:00".
  s.onUeappStatus(statusEvent({{"State", "SessionConnected"}, {"Duration", 90000}}));
  ui.advance(1s);
  check(book.take("connected-days", "as before, the duration reads \"01:01:00\""), "Connected");
  page->state().onAppClose();
  ui.drain();
  check(book.take("close-dialog",
                  "a dimmed screen with a white dialog: \"Are you sure?\", \"Do you want to exit the app?\", the red "
                  "warning \"You are currently connected to VPN.\" in bold and its explanation, Cancel and Exit"),
        "Connected");
  // The dialog has to be gone before the next one is opened and pictured.
  QTest::keyClick(nav->findChild<QWidget*>("CloseDialog"), Qt::Key_Escape);
  ui.drain();
  // Must be set before the toggle: with this preference on, the request to switch off opens the
  // dialog, and the line still reads "Connected" afterwards.
  ui::TPrefs::getInstance().setBool("always_connected", true);
  s.onButtonToggle(false);
  ui.drain();
  check(book.take("always-on-dialog",
                  "a dialog \"Always On mode is enabled\" with the bold text about the admin console and an outlined "
                  "\"Okay\" button"),
        "Connected");
  QTest::mouseClick(nav->findChild<QWidget*>("AlwaysConnectedDialogOkay"), Qt::LeftButton);
  ui.drain();
  // Put back at once, because the preference outlives the dialog and would affect the later steps.
  ui::TPrefs::getInstance().setBool("always_connected", false);
  s.connectionBtnState.set(ConnectionBtnState::SoftDisconnect);
  ui.advance(1s);
  check(book.take("stopping", "the button all red with \"Stopping\", the line says \"Disconnecting\""),
        "Disconnecting");
  s.onUeappStatus(statusEvent({{"State", "SessionDisconnected"}, {"Duration", 0}}));
  ui.advance(1s);
  // The timeout starts the button's 2-s stop. The picture is taken 900 ms in, while the line still
  // says "Disconnecting" although the last status was SessionDisconnected.
  s.onConnectTimeout();
  ui.advance(900ms);
  check(book.take("request-timeout",
                  "the button all red \"Stopping\" (its 2-s stop), a dark snack bar at the bottom: \"Request Timeout. "
                  "Please check your internet connection and try again.\" with OK"),
        "Disconnecting");
  // Together with the 900 ms before it, 3.9 s have passed, so the 2-s stop is over and the next
  // failure starts one of its own.
  ui.advance(3s);
  ui::UeappEvent failed;
  failed.code = 412;
  failed.userMsg = "Service Failure. Please restart the app and try again.";
  s.onConnectFailed(failed);
  ui.advance(900ms);
  check(book.take("connect-failed-412", "the snack bar says \"Service Failure. Please restart the app and try again.\""),
        "Disconnecting");
  ui.advance(5s);
  // A click on the box switches it from duration to latency and starts a measurement; the QTRY_
  // wait gives the failing connection real time to end.
  QTest::mouseClick(page->elements().infoBox, Qt::LeftButton);
  ui.drain();
  QTRY_COMPARE(s.latencyText, QString("- -"));
  ui.drain();
  check(book.take("latency-failed", "START again; the box says LATENCY with \"- -\" (no answer from the resolver)"),
        "Not Connected");
  // A measured latency from a listener on this machine.
  {
    // Nothing here accepts or answers in code: listening is enough for the system to complete a
    // connection. The port is picked by the system and read back with serverPort().
    QTcpServer resolver;
    QVERIFY(resolver.listen(QHostAddress::LocalHost));
    const int closedPort = ui::settings().latencyPort;
    ui::settings().latencyPort = resolver.serverPort();
    QTest::mouseClick(page->elements().infoBox, Qt::LeftButton);  // back to the duration
    ui.drain();
    QTest::mouseClick(page->elements().infoBox, Qt::LeftButton);  // the latency, measured afresh
    ui.drain();
    QTRY_VERIFY(s.latencyText.endsWith(" ms"));
    ui.drain();
    QString png = book.take("latency", "the box says LATENCY with a number of milliseconds (\"<n> ms\") in large type");
    check(png, "Not Connected");
    // The number differs from run to run, so the picture is compared with the text the state holds
    // now.
    QVERIFY(pictureShows(png, s.latencyText));
    // The listener ends with this block, so the setting must not keep pointing at its port.
    ui::settings().latencyPort = closedPort;
  }
  // Five taps on the logo: three steps are left to the test options.
  for (int i = 0; i < 5; ++i) {
    QTest::mouseClick(page->elements().logo, Qt::LeftButton);
    ui.drain();  // no clock step: a rebuild (the next status's) would start the count again
  }
  {
    QString png = book.take("logo-toast", "a dark rounded toast near the bottom: \"You are 3 steps away from Test Options.\"");
    check(png, "Not Connected");
    QVERIFY(pictureShows(png, "You are 3 steps away from Test Options."));
  }
  ui.advance(3s);
  // A connect before the service has answered Config.
  page->setState([&] { s.isUeAppReady = false; });
  s.connect();
  ui.drain();
  // The refusal is shown as a snack bar, and the unchanged "Not Connected" below confirms that no
  // connecting state was entered.
  QTRY_VERIFY(kit::currentSnackBar(page));
  {
    QString png = book.take("preparing-server",
                            "START as before, a snack bar at the bottom: \"Preparing Server! Please try after some time...\"");
    check(png, "Not Connected");
    QVERIFY(pictureShows(png, "Preparing Server! Please try after some time..."));
  }
  page->setState([&] { s.isUeAppReady = true; });
  ui.advance(5s);
  // Connect refused for the credentials: the message at once, the short sign-out 5 s later.
  ui::UeappEvent refused;
  refused.code = 414;
  refused.userMsg = "Please check your credentials and try to login again";
  s.onConnectFailed(refused);
  ui.advance(900ms);
  {
    QString png = book.take("connect-failed-414",
                            "the button all red \"Stopping\" (its 2-s stop) and the snack bar \"Please check your "
                            "credentials and try to login again\"");
    check(png, "Disconnecting");
    QVERIFY(pictureShows(png, refused.userMsg));
  }
  // 6.9 s after the refusal, both the 2-s stop and the 5-s delay before the sign-out have passed.
  // The flag is then set by hand, so the overlay does not depend on how far the sign-out has got.
  ui.advance(6s);
  page->setState([&] { s.logoutInProgress = true; });
  check(book.take("logout-overlay", "the screen dimmed with the box \"Logout in-progress...\" (the short sign-out "
                                    "after the refusal), START and \"Not Connected\" behind it; the refusal's snack bar "
                                    "\"Please check your credentials and try to login again\" still along the bottom"),
        "Not Connected");
  delete holder;
}

// Shows the button without the home screen. Its press callback does nothing, since the observable
// alone decides what is drawn.
void HomePictures::button() {
  UiClock ui;
  const struct {
    ConnectionBtnState value;
    const char* state;
    const char* see;
  } rows[] = {
      {ConnectionBtnState::Disconnected, "start", "a slate disc with a red ring, white power icon, \"START\""},
      {ConnectionBtnState::Connecting, "starting", "an all-teal disc with \"Starting\""},
      {ConnectionBtnState::Connected, "stop", "a slate disc with a teal ring and \"STOP\""},
      {ConnectionBtnState::Disconnecting, "stopping", "an all-red disc with \"Stopping\""},
  };
  // Starts at a value other than the first row's, so setting Disconnected is a real change as
  // well.
  kit::Observable<ConnectionBtnState> value(ConnectionBtnState::Connected);
  PictureBook book("button");
  auto* holder = new QWidget;
  auto* b = new ui::ConnectingButton([](bool) {}, &value, holder);
  b->setGeometry((kViewWidth - 165) / 2, (kViewHeight - 165) / 2, 165, 165);
  book.show(holder);
  for (const auto& r : rows) {
    value.set(r.value);
    // Long enough for the colour change to end; the last picture below stops at 400 ms to catch it
    // halfway.
    ui.advance(900ms);
    QString png = book.take(r.state, QString("in the middle of a white page, ") + r.see);
    if (png.isEmpty()) continue;
    auto side = readSidecar(png);
    QVERIFY(side);
    // The expected word comes from the same function that names the states, so a changed label
    // needs no edit here.
    QCOMPARE(side->find("ConnectingButtonLabel")->text, ui::connectionBtnLabel(r.value));
  }
  // The loop ends on Disconnecting, which is red. The button must first settle at slate, or the
  // halfway picture would blend from the wrong colour.
  value.set(ConnectionBtnState::Disconnected);
  ui.advance(900ms);
  value.set(ConnectionBtnState::Connecting);
  ui.advance(400ms);
  book.take("starting-midway", "the fill halfway between slate and teal, the ring halfway between red and teal");
}

// The status and the service's own events: what the button, its line and the snack bar show.
void HomePictures::sessionEvents() {
  UiClock ui;
  ui::ueapp::testing::reset();
  ui::ueapp::startReceiving();
  QList<int> closes;
  // Records the exit status instead of letting the application close, which would end the test
  // run.
  kit::setCloseApplicationHandler([&closes](int status) { closes << status; });
  PictureBook book("home");
  auto [holder, nav, page] = showHomeScreen(book);
  auto& s = page->state();
  QTRY_VERIFY(s.isUeAppReady);
  s.lastStatusData = QVariantMap{{"servicesIsReady", true}};
  ui.advance(5s);

  // The texts of the line, the button and the snack bar shown ("" for none).
  auto check = [&](const QString& png, const QString& line, const QString& label, const QString& snack) {
    if (png.isEmpty()) return;
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(side->find("ConnectionStateLine")->text, line);
    QCOMPARE(side->find("ConnectingButtonLabel")->text, label);
    QString shown;
    // Hidden snack bars may still be listed, so only shown ones count; an expected "" therefore
    // means that none is visible.
    for (const SidecarElement& e : side->elements)
      if (e.objectName == "SnackBarText" && e.shown) shown = e.text;
    QCOMPARE(shown, snack);
  };
  auto event = [](const char* id, int code, const QString& userMsg) {
    ui::UeappEvent e;
    e.eventID = id;
    e.code = code;
    e.userMsg = userMsg;
    return e;
  };

  s.onUeappStatus(statusEvent({{"State", "SessionConnected"}, {"Duration", 3900}, {"Server", "203.0.113.5"},
                          {"SmfIp", "10.45.0.1"}, {"UnInstallCode", 0}}));
  ui.advance(1s);
  check(book.take("connected",
                  "no overlay; the DURATION box reads \"01:05\"; the slate STOP button with a teal ring; "
                  "\"Connected\" under it"),
        "Connected", "STOP", "");
  s.onUeappStatus(statusEvent({{"State", "SessionDisconnecting"}}));
  ui.advance(900ms);
  check(book.take("disconnecting", "the button all red with \"Stopping\", the line says \"Disconnecting\""),
        "Disconnecting", "Stopping", "");
  s.onUeappStatus(statusEvent({{"State", "SessionConnected"}, {"Duration", 3960}}));
  ui.advance(1s);
  // The message must outlast the change of state: at the picture 2.9 s have passed and the service
  // is already connecting again.
  s.onDataSessionReleased(event("DataSessionReleased", 300, "Please check your internet and try again."));
  ui.advance(2s);
  s.onUeappStatus(statusEvent({{"State", "SessionConnecting"}}));
  ui.advance(900ms);
  check(book.take("reconnecting",
                  "after the network released the session, the service connects again: the button all teal with "
                  "\"Starting\", the line \"Connecting\", a dark snack bar \"Please check your internet and try "
                  "again.\" with OK"),
        "Connecting", "Starting", "Please check your internet and try again.");
  s.onUeappStatus(statusEvent({{"State", "SessionConnected"}, {"Duration", 5}}));
  ui.advance(5s);
  s.onUeappUninitialised();
  ui.advance(900ms);
  // The expected snack bar text ends in a space, which the description leaves out. QCOMPARE is
  // exact, so the space has to stay.
  check(book.take("service-restarted",
                  "the service restarted: the button all red \"Stopping\" (it takes no press), the line "
                  "\"Disconnecting\", the snack bar \"Talvo Service Restarted. Reinitialising the service.\""),
        "Disconnecting", "Stopping", "Talvo Service Restarted. Reinitialising the service. ");
  ui.advance(1500ms);
  ui::UeappEvent failed = event("UeInitFailed", 412, "");
  // The event's user message is empty and this developer text must not surface: the picture
  // expects the screen's own fixed wording.
  failed.devMsg = "init refused";
  s.onReInitFailed(failed);
  ui.advance(900ms);
  check(book.take("reinit-failed",
                  "the START button, \"Not Connected\", the snack bar \"Service Reinitialisation Failure. "
                  "Please close the app and try again or contact support\"; the application closes 4 s later"),
        "Not Connected", "START",
        "Service Reinitialisation Failure. Please close the app and try again or contact support");
  // With the 900 ms above, 4.9 s have passed since the failure, beyond the 4-s delay. The list
  // must then hold exactly one close, with status 0.
  ui.advance(4s);
  QCOMPARE(closes, QList<int>{0});
  // The handler refers to the local list, so it has to be removed before this function returns.
  kit::setCloseApplicationHandler(nullptr);
  delete holder;
}

QTEST_MAIN(HomePictures)
#include "home_pictures.moc"
