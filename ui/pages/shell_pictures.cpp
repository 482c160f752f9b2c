// Pictures of the start-up screen and the root's waiting screen, against the
// fake service on free loopback ports and the manual clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/uipeers/fake_service.h"
#include "ui/config/config_service.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/root_page.h"
#include "ui/pages/splash_page.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/services/watchers.h"
#include "ui/utils/utils.h"

using namespace kit::testing;

namespace {

// Round brackets matter: they give 64 times the letter, while braces would give a string of two
// characters. The same string goes to the fake service and into the token file, so the two agree.
const std::string kToken(64, 'd');
const QColor kSlate(0x2F, 0x39, 0x46);

// Binding to port 0 lets the system pick a free port, and getsockname() tells which. The socket is
// closed before the return so that the later user can bind the number itself.
uint16_t FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // In and out: the room available before the call, the length written after it.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The port comes back in network byte order.
  return ntohs(a.sin_port);
}

// Any pixel of the rectangle near white.
bool HasWhite(const QImage& img, QRect logical) {
  // The rectangle is in logical pixels, the image is read in device pixels: at a ratio of 2, a
  // left edge of 10 starts the scan at pixel 20.
  qreal r = img.devicePixelRatio();
  for (int y = int(logical.top() * r); y < int(logical.bottom() * r); ++y)
    for (int x = int(logical.left() * r); x < int(logical.right() * r); ++x) {
      QColor c = img.pixelColor(x, y);
      // All three channels must be high, so the slate page cannot pass. One such pixel is enough,
      // since much of a thin letter is blended with the background.
      if (c.red() > 240 && c.green() > 240 && c.blue() > 240) return true;
    }
  return false;
}

}  // namespace

// Each test gets its own fake service and ports from init(), while the data folder and the
// preferences in it last for the whole run; a test that needs a preference set or absent sees to
// it itself.
class ShellPictures : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<uipeers::FakeService> fake_;

  // Steps the clock a second at a time, letting the fake's answers in.
  void run(UiClock& ui, int seconds) {
    // Timers follow the manual clock, but the fake's answers come over real sockets. One big step
    // could fire a timeout before an answer had a chance to arrive, hence single seconds with real
    // waiting in between.
    for (int i = 0; i < seconds; ++i) {
      ui.advance(base::Second);
      // Six waits of 5 ms give at least 30 ms of real time per clock second, so a run of 49 s
      // takes about a second and a half.
      for (int k = 0; k < 6; ++k) {
        QTest::qWait(5);
        ui.drain();
      }
    }
  }
  QString tokenPath() const { return dir_.path() + "/service/conf/cmd.token"; }

  // The splash's geometry and colours in a picture.
  void checkSplash(const QString& png, bool cacheLine) {
    // A failing check here leaves only this helper; the test that called it goes on, though it is
    // marked as failed.
    auto side = readSidecar(png);
    QVERIFY(side);
    const SidecarElement* logo = side->find("logo");
    const SidecarElement* box = side->find("dotsBox");
    const SidecarElement* cache = side->find("cacheText");
    QVERIFY(logo && box && cache);
    QCOMPARE(logo->geometry.size(), QSize(150, 150));
    // QRect::center() rounds down: in an even width W the logo covers W/2 - 75 to W/2 + 74, whose
    // middle is W/2 - 1. The dots box follows the same rule.
    QCOMPARE(logo->geometry.center().x(), kViewWidth / 2 - 1);
    QCOMPARE(box->geometry.size(), QSize(180, 60));
    // bottom() is the logo's last row, so + 1 is the first row below it, and 35 is the gap. The
    // column is thus 150 + 35 + 60 = 245 rows high, an odd number, which is why its centring is
    // checked with a tolerance of one.
    QCOMPARE(box->geometry.top(), logo->geometry.bottom() + 1 + 35);
    QCOMPARE(box->geometry.center().x(), kViewWidth / 2 - 1);
    // The column is centred on the view's height.
    QVERIFY(qAbs((logo->geometry.top() + box->geometry.bottom()) / 2 - kViewHeight / 2) <= 1);
    QCOMPARE(cache->shown, cacheLine);
    QImage img(png);
    // HasWhite() scales by this ratio. Left at 1, it would look in the wrong place in a picture
    // with more than one pixel per logical pixel.
    img.setDevicePixelRatio(PictureBook::scale());
    QString why;
    // The four corners show that the page colour reaches the edges; the last row and column are
    // size - 1.
    for (QPoint p : {QPoint(0, 0), QPoint(kViewWidth - 1, 0), QPoint(0, kViewHeight - 1),
                     QPoint(kViewWidth - 1, kViewHeight - 1)})
      QVERIFY2(pixelNear(img, p, kSlate, 1, &why), qPrintable(why));
    if (cacheLine) {
      QCOMPARE(cache->text, QString("Please wait, Preparing cache..."));
      QCOMPARE(cache->geometry.bottom() + 1, kViewHeight - 16);
      // The sidecar proves only the text and its place; this looks for the colour in the picture
      // itself.
      QVERIFY2(HasWhite(img, cache->geometry), "the cache line is not white");
    }
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    // Opening a file for writing creates the file but not its folders, so init() could not write
    // the token without this.
    QVERIFY(QDir().mkpath(dir_.path() + "/service/conf"));
    QVERIFY(ui::makeAppDocsDir().has_value());
    ui::setAssetsDir(UI_ASSETS_DIR);
    // The start's configuration step stands in for the fetch (its own tests cover it).
    ui::config_service::setInitStepForTest([](QWidget*) { ui::config_service::isUpdateCheckDone = true; });
    QVERIFY(ui::MsgCodes::init().has_value());
    ui::Feature::init();
    // A handler that does nothing, so that a request to close the application does not end the
    // test run.
    kit::setCloseApplicationHandler([](int) {});
  }

  // The order counts: the fake is given the event port when it is made, and its own command port
  // is known only afterwards, as it is asked to use port 0.
  void init() {
    ui::ueapp::testing::reset();
    ui::settings().eventPort = FreeUdpPort();
    ui::settings().trayPort = FreeUdpPort();
    ui::settings().trayAnswerPort = FreeUdpPort();
    fake_ = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, uint16_t(ui::settings().eventPort), kToken});
    ui::settings().commandPort = fake_->port();
    // Written again for each test, because one of them deletes the file. The file is closed, and
    // so flushed, when `f` goes out of scope at the end.
    QFile f(tokenPath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(kToken) + "\n");
  }
  void cleanup() {
    // ueapp is reset while the fake service still exists; only then is the fake destroyed.
    ui::ueapp::testing::reset();
    fake_.reset();
  }

  void splash() {
    UiClock ui;
    uipeers::Reply silent = uipeers::FakeService::defaultReply("Init");
    // Without an event the reply leaves Init unfinished, which keeps the splash waiting for the
    // second picture. It must be scripted before the page is made.
    silent.eventID.reset();
    fake_->script("Init", silent);
    PictureBook book("splash");
    auto* view = new QWidget;
    view->setObjectName("View");
    auto* nav = kit::Navigator::install(view);
    nav->setRoot(new ui::SplashPage);
    book.show(view);
    ui.drain();
    // Taken after a drain but before the clock has moved, so the dots are at the start of their
    // animation and the cache line must still be hidden.
    QString first = book.take("", "the first frame: the dark slate page (0x2F3946) with the round teal Corvanta logo "
                                  "(150 x 150) centred a little above the middle, and 35 px below it the bouncing "
                                  "indicator's white dots, in this first frame a small one and a larger one right of "
                                  "it (the leftmost not yet grown); nothing at the bottom");
    QVERIFY(!first.isEmpty());
    checkSplash(first, false);
    run(ui, 11);
    QString cache = book.take("cache", "the same page after 11 s with Init still pending: the white line "
                                       "\"Please wait, Preparing cache...\" centred 16 px above the bottom edge");
    // The first picture is required; this one is checked only when a path came back.
    if (!cache.isEmpty()) checkSplash(cache, true);
  }

  void splashSnackBar() {
    UiClock ui;
    uipeers::Reply failed = uipeers::FakeService::defaultReply("Init");
    // Unlike the silent reply in splash(), this one does bring an event, a failed one with code
    // 400, so the page gets an answer to show.
    failed.eventID = "UeInitFailed";
    failed.code = 400;
    fake_->script("Init", failed);
    PictureBook book("splash-snackbar");
    auto* view = new QWidget;
    auto* nav = kit::Navigator::install(view);
    nav->setRoot(new ui::SplashPage);
    book.show(view);
    run(ui, 3);
    QString png = book.take("", "the splash with a dark snack bar along the bottom: \"Please try again.\" on the left "
                                "and the action \"OK\" on the right; no cache line");
    QVERIFY(!png.isEmpty());
    auto side = readSidecar(png);
    QVERIFY(side && side->find("SnackBar") && side->find("SnackBar")->shown);
  }

  void splashInitFailedToken() {
    UiClock ui;
    // Removed after init() has written it and before the page is made, so the page never finds a
    // key to read.
    QVERIFY(QFile::remove(tokenPath()));
    PictureBook book("splash-init-failed-token");
    auto* view = new QWidget;
    auto* nav = kit::Navigator::install(view);
    nav->setRoot(new ui::SplashPage);
    book.show(view);
    run(ui, 49);
    QString png = book.take("", "the splash dimmed behind a white dialog: the title \"Talvo\", the text \"App "
                                "Initialisation Failed. Please close the app and try again or contact support.\" in "
                                "black, under it the line \"Cannot read the service's access key .../conf/cmd.token: "
                                "No such file or directory. Is the service running?\", and the button \"Close\" at "
                                "the bottom right");
    QVERIFY(!png.isEmpty());
    auto side = readSidecar(png);
    QVERIFY(side);
    const SidecarElement* line = side->find("tokenLine");
    QVERIFY(line && line->shown);
    // Only the end of the line is compared, because the path within it lies in a temporary folder
    // that differs from run to run.
    QVERIFY(line->text.contains("Is the service running?"));
    QVERIFY(side->find("closeButton") && side->find("closeButton")->shown);
    const SidecarElement* box = side->find("InitFailDialog");
    QVERIFY(box);
    // One pixel of tolerance, because the box's width may be odd or even.
    QVERIFY(qAbs(box->geometry.center().x() - kViewWidth / 2) <= 1);
  }

  void rootWaiting() {
    UiClock ui;
    // Both preferences are fixed before the page is made: the flag is stored and no user name is
    // left from an earlier test.
    ui::TPrefs::getInstance().setBool("is_verified_20210908", true);
    ui::TPrefs::getInstance().remove("username");
    PictureBook book("root");
    auto* view = new QWidget;
    auto* nav = kit::Navigator::install(view);
    nav->setRoot(new ui::RootPage(std::make_unique<ui::Auth>(), QVariantMap()));
    book.show(view);
    // A quarter of a second in one step, without run(): this picture wants the page while it is
    // still waiting, not after answers have come in.
    ui.advance(base::Millisecond * 250);
    QString png = book.take("waiting", "the root's waiting screen: the pale page with one circular progress arc "
                                       "(line width 4, the theme's blue) in the centre, nothing else");
    QVERIFY(!png.isEmpty());
    auto side = readSidecar(png);
    QVERIFY(side);
    const SidecarElement* spinner = side->find("waitingIndicator");
    QVERIFY(spinner && spinner->shown);
    QCOMPARE(spinner->geometry.center(), QPoint(kViewWidth / 2 - 1, kViewHeight / 2 - 1));
    // Preferences outlive a test here, so the flag is taken away again for whatever runs next.
    ui::TPrefs::getInstance().remove("is_verified_20210908");
  }
};

// Supplies main() with an application object and runs the private slots in the order of their
// declaration. The generated file is included below because the class with Q_OBJECT is declared in
// this source file, not in a header.
QTEST_MAIN(ShellPictures)
#include "shell_pictures.moc"
