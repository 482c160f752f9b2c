// Pictures of the sign-in screen in each of its states, with their sidecars
// checked: the figures of the card and the primary button, the panel shown
// and its texts.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTcpServer>
#include <QVBoxLayout>
#include <QTemporaryDir>
#include <QTest>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/app/my_app.h"
#include "ui/config/settings.h"
#include "ui/pages/consent_elements.h"
#include "ui/config/feature.h"
#include "ui/pages/login_files.h"
#include "ui/pages/login_leave.h"
#include "ui/pages/login_page.h"
#include "ui/services/auth.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace kit::testing;
using ui::LoginPage;

namespace {

// The screen's data in `dir`, automatic sign-in as `autoLogin` says, the
// assets, and an empty sign-in folder: its path, none when it cannot be had.
std::optional<QString> startInFolder(const QTemporaryDir& dir, bool autoLogin) {
  // The variable is set for the whole process and comes before makeAppDocsDir() and
  // signInFolder(), so that the folders are asked for once the path points into `dir`. It stays
  // set after the function returns, and the next test overwrites it with its own folder.
  qputenv("CORVANTA_UI_DATA", dir.path().toUtf8());
  if (!ui::makeAppDocsDir()) return std::nullopt;
  ui::TPrefs::getInstance().setBool("auto_login", autoLogin);
  ui::setAssetsDir(UI_ASSETS_DIR);
  auto folder = ui::signInFolder();
  // removeRecursively() also succeeds on a folder that does not exist, so a fresh `dir` passes.
  // The folder itself is gone afterwards, not merely emptied: a caller that wants files in it has
  // to create it again, as `provision` in start() does.
  if (!folder || !QDir(*folder).removeRecursively()) return std::nullopt;
  return *folder;
}

// The element's text where the sidecar shows it; otherwise a text naming it.
QString shownText(const Sidecar& side, const char* name) {
  // A missing element and a hidden one give the same text, so a failed QCOMPARE in the callers
  // prints the element's name and no null pointer is followed.
  const SidecarElement* e = side.find(name);
  return e && e->shown ? e->text : QString("<%1 not shown>").arg(name);
}

}  // namespace

// Qt Test runs the private slots as separate tests, in the order declared here, not in the order
// of their definitions. They share the process, so platform, feature flag, settings and data
// folder carry over from one to the next; each test sets up the ones it relies on before it builds
// a page.
class LoginPictures : public QObject {
  Q_OBJECT

 private slots:
  void login();
  void start();
  void consent();
  void leaving();
};

// A test page of the consent elements, as the consent dialog stacks them.
void LoginPictures::consent() {
  // The variable has the same name as the namespace. That works because a name before `::` is
  // looked up among namespaces and types only, so `ui::SimpleText` and `ui.drain()` can stand side
  // by side.
  UiClock ui;
  PictureBook book("consent");
  auto* page = new QWidget;
  page->setObjectName("ConsentTestPage");
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 8, 0, 8);
  v->addWidget(new ui::SimpleText("We collect the following data to provide and improve our service:", page));
  // The stretch of 1 hands the spare height to the bullet list, while the texts and the button
  // have none; this pushes the link and the button down to the bottom edge.
  v->addWidget(new ui::BulletPointsList(ui::bulletPointsList(), page), 1);
  v->addWidget(new ui::HyperlinkText(
      "Full details about the data we collect and how we process it are available in our ", "Privacy Policy.", page));
  v->addWidget(ui::acceptAndContinueButton(page, [] {}), 0, Qt::AlignHCenter);
  book.show(page);
  // Pending work is drained before the picture is taken, so the layout has settled when the
  // sidecar's figures are written.
  ui.drain();
  QString png = book.take("elements",
                          "on white: a black paragraph \"We collect the following data...\", then four bullets \"•\" "
                          "each with a black text wrapped beside it (e-mail, device information, activity data, "
                          "bandwidth), then a paragraph ending in the deep purple \"Privacy Policy.\" link, and at the "
                          "bottom a pill-shaped outlined button \"ACCEPT AND CONTINUE\" in blue");
  // An empty path means there is no picture to check, and the test ends here without failing. The
  // other tests treat an empty path the same way, but go on to their next picture.
  if (png.isEmpty()) return;
  auto side = readSidecar(png);
  QVERIFY(side);
  // The three spaces on either side belong to the button's label and are compared too.
  QCOMPARE(shownText(*side, "acceptAndContinueButton"), QString("   ACCEPT AND CONTINUE   "));
  int bullets = 0;
  // Hidden bullets are not counted, so the 4 below stands for bullets really shown and not just
  // created.
  for (const SidecarElement& e : side->elements)
    if (e.objectName == "bulletText" && e.shown) ++bullets;
  QCOMPARE(bullets, 4);
  QVERIFY(side->find("HyperlinkText")->shown);
}

// Works through a table: each row brings a fresh page into one state, names the panel expected and
// lists texts to find in the sidecar. The loop afterwards does the building, the picture and the
// checks common to all rows, so a new state normally needs just a new row.
void LoginPictures::login() {
  // The states below start from the manual start: automatic sign-in switched
  // off and no sign-in files in the test's own temporary folder.
  QTemporaryDir dir;
  // Only the success of the call matters here; the path is not used. `dir` is declared before the
  // clock, the book and the pages, so it is destroyed after them and the folder lasts as long as
  // they do.
  QVERIFY(startInFolder(dir, false));
  UiClock ui;
  PictureBook book("login");

  // `state` names the picture, `see` describes what it should show, and `set` drives a page that
  // is already shown. `panel` is both the expected currentElementIndex and the number of view
  // widths the row of panels must have moved left.
  struct State {
    const char* state;
    const char* see;
    std::function<void(LoginPage&, UiClock&)> set;
    int panel;
    std::vector<std::pair<const char*, QString>> texts;  // sidecar texts to find
  };
  // Moves to a panel and lets 700 ms pass on the test clock, so the slide is over before the loop
  // compares the row's exact position. Those 700 ms count towards anything else started before the
  // call, which the "success" row makes use of.
  auto goTo = [](LoginPage& p, UiClock& c, int index) {
    p._goToElement(index);
    c.advance(base::Millisecond * 700);
    p.setState([] {});  // the countdowns start again at their full time
  };
  const State states[] = {
      {"workspace",
       "the pale page; the Corvanta logo centred near the top and under it the black instruction \"Sign in to your "
       "workspace to continue. (Please refer to welcome email for workspace details)\"; at the bottom a white card "
       "as wide as the window holding the workspace field with \"acme\", under it a grey \"New User\" button and a "
       "teal \"Continue\" button; nothing of the next panel shows",
       [](LoginPage& p, UiClock&) {
         p.findChild<QLineEdit*>("workspaceField")->setText("acme");
       },
       0,
       {{"nextButton", "Continue"}, {"signUpButton", "New User"}}},
      {"username",
       "the same header; the card taller: the workspace field \"acme\" greyed out, under it the user name field with "
       "\"alice\", then a grey \"Back\" button and a teal \"Next\" button with a right arrow",
       [](LoginPage& p, UiClock& c) {
         p.findChild<QLineEdit*>("workspaceField")->setText("acme");
         p.findChild<QLineEdit*>("usernameField")->setText("alice");
         // The flag and the height are set in one setState() so that they take effect together.
         // The height follows the layout: a layoutHeight of 640 gives 640 * 0.05 + 60 = 92.
         p.setState([&] {
           p.state().showUsername = true;
           p.state().usernameAreaHeight = p.state().layoutHeight * 0.05 + 60;
         });
         c.advance(base::Millisecond * 600);
       },
       0,
       {{"nextButton", "Next"}, {"signUpButton", "Back"}}},
      {"in-progress",
       "the same header; the white card holds only a small blue spinning ring above \"Login in progress...\" in black",
       [](LoginPage& p, UiClock&) { p.setState([&] { p.state().loginProcess = ui::LoginProcess::SILENT_AUTH; }); },
       0,
       {{"silentText", "Login in progress..."}}},
      {"otp",
       "the card shows the white code panel: the black text \"Enter the code sent to a***@acme.com\", the code field "
       "with the hint \"Enter OTP\", a grey \"Resend\" button with pale grey text and a teal \"Verify\" button, and "
       "under them \"Try Resend again in 59 seconds\"",
       [goTo](LoginPage& p, UiClock& c) {
         p.setState([&] {
           p.state().ssoType = 6;
           p.state().otpMessage = "Enter the code sent to a***@acme.com";
         });
         // The order gives the expected text: goTo() ends with the countdown back at its full 60
         // seconds, and the one second that follows leaves the 59 looked for below.
         goTo(p, c, 1);
         c.advance(base::Second);
       },
       1,
       {{"verifyButton", "Verify"}, {"otpResendTimer", "Try Resend again in 59 seconds"}}},
      {"step1",
       "the card is dark slate: white \"Step 1 / 2  : User Verification\", four white squares of the fading spinner, "
       "\"10:00\", under it \"Please wait authentication is in progress...\" and a white \"Cancel\" button",
       [goTo](LoginPage& p, UiClock& c) {
         p.setState([&] {
           p.state().privateCertEnabled = true;
           p.state().progressMessage = ui::kAuthInProgressText;
         });
         goTo(p, c, 1);
       },
       1,
       {{"verificationTitle", "Step 1 / 2  : User Verification"}, {"verificationCountdown", "10:00"}}},
      {"step2",
       "the dark slate card: \"Step 2 / 2  : Private Certificate Verification\", the spinner, \"10:00\" and "
       "\"Please wait while we verify your private certificate...\"; no Cancel button",
       [goTo](LoginPage& p, UiClock& c) {
         p.setState([&] { p.state().privateCertEnabled = true; });
         goTo(p, c, 2);
       },
       2,
       {{"successTitle", "Step 2 / 2  : Private Certificate Verification"}, {"successCountdown", "10:00"}}},
      {"success",
       "the dark slate card: a white circle with a green check mark above \"Login Successful\" in white",
       [goTo](LoginPage& p, UiClock& c) {
         // Success is set before the move, so the switch already runs during goTo(): its 700 ms
         // and the 100 ms below make up the full 800.
         p.setState([&] { p.state().loginSucceeded = true; });
         goTo(p, c, 1);
         c.advance(base::Millisecond * 100);  // the 800-ms switch has ended
       },
       1,
       {{"loginDoneText", "Login Successful"}}},
      {"success-switch",
       "halfway through the success panel's 800-ms scale switch, on the dark slate card: the progress view "
       "(\"User Verification\", the spinner, the countdown, Cancel) shrunk to half its size about the centre, and "
       "over it the white circle with the check mark and \"Login Successful\" grown to half their size",
       [goTo](LoginPage& p, UiClock& c) {
         // Here the move comes first, so the progress view is in place when success is set. The
         // switch then starts from zero, and 400 of its 800 ms leave both views at half size. With
         // the two steps swapped, goTo() would use up most of the switch.
         goTo(p, c, 1);
         p.setState([&] { p.state().loginSucceeded = true; });
         c.advance(base::Millisecond * 400);
       },
       1,
       {{"successSwitch", ""}}},
      {"success-cert",
       "the end of a sign-in with the private-certificate step: the dark slate card shows the white circle with a "
       "green check mark above \"Login Successful\" in white, on the last of the three panels",
       [goTo](LoginPage& p, UiClock& c) {
         p.setState([&] { p.state().privateCertEnabled = true; });
         // The page arrives on the last panel before success is set, so the switch gets none of
         // goTo()'s time and needs its whole 800 ms afterwards.
         goTo(p, c, 2);
         p.setState([&] { p.state().loginSucceeded = true; });
         c.advance(base::Millisecond * 800);  // the success panel's switch has ended
       },
       2,
       {{"loginDoneText", "Login Successful"}}},
      {"signup",
       "the card is taller and holds the sign-up form: \"first name\" and \"last name\" fields side by side, the "
       "\"email\" and \"username\" fields, then a grey \"Existing User\" button and a teal \"Sign Up\" button",
       [](LoginPage& p, UiClock&) {
         // The sign-up state is pictured on the mobile platform. The setting is global, not the
         // page's own, which is why the loop puts the desktop back after the picture.
         ui::setLoginPlatformForTesting(ui::LoginPlatform::kMobile);
         p.setState([&] { p.state().signupMode = true; });
       },
       0,
       {{"loginButton", "Existing User"}, {"signupNextButton", "Sign Up"}}},
  };
  for (const State& s : states) {
    ui::setLoginPlatformForTesting(ui::LoginPlatform::kDesktop);
    // Read as seconds, 600 makes the "10:00" that the step1 and step2 rows expect on their
    // countdowns. It is set before the page is built.
    ui::Auth::pollingDuration = 600;
    auto* page = new LoginPage(ui::appSettings(), [] {}, [] {});
    book.show(page);
    ui.drain();
    // Proves the starting point: with automatic sign-in off and no files, the page must wait for
    // the user. Otherwise a sign-in of its own could change the state while a row is being set up.
    QCOMPARE(page->state().loginProcess, ui::LoginProcess::MANUAL_LOGIN);
    // The screen turns the certificate step on at every start; the states
    // below show it only where they turn it on themselves.
    page->setState([&] { page->state().privateCertEnabled = false; });
    // Has to follow the reset above, or the rows that turn the certificate step on would lose it
    // again.
    s.set(*page, ui);
    ui.drain();
    QCOMPARE(page->state().currentElementIndex, s.panel);
    QString png = book.take(s.state, s.see);
    // Restored before the check for an empty path, so the `continue` below leaves the desktop
    // platform behind as well.
    ui::setLoginPlatformForTesting(ui::LoginPlatform::kDesktop);
    if (png.isEmpty()) {
      delete page;
      continue;
    }
    auto side = readSidecar(png);
    QVERIFY(side);
    for (auto& [name, text] : s.texts) QCOMPARE(shownText(*side, name), text);
    const SidecarElement* card = side->find("loginCard");
    QVERIFY(card && card->shown);
    QCOMPARE(card->geometry.width(), kViewWidth);
    // QRect::bottom() is top + height - 1, so this value means that the card touches the window's
    // lower edge.
    QCOMPARE(card->geometry.bottom(), kViewHeight - 1);
    // QRect::center() rounds down: a card from 0 to 419 in a view 420 wide has its centre at 209,
    // which is 420 / 2 - 1.
    QCOMPARE(card->geometry.center().x(), kViewWidth / 2 - 1);
    const SidecarElement* row = side->find("panelRow");
    QVERIFY(row);
    // The panels lie side by side in one row that slides behind the card. Panel 0 leaves the row
    // at the card's left edge; panel 2 in a view 420 wide puts it 840 to the left.
    QCOMPARE(row->geometry.left(), card->geometry.left() - s.panel * kViewWidth);
    if (QString(s.state) == "workspace") {
      QCOMPARE(card->geometry.height(), 222);
      const SidecarElement* next = side->find("nextButton");
      QCOMPARE(next->geometry.size(), QSize(210, 50));
      QImage img(png);
      // The picture is given the book's scale before the probe, as the point comes from the
      // sidecar's geometry and not from counting the image's pixels.
      img.setDevicePixelRatio(PictureBook::scale());
      QString why;
      // The point lies 8 in from the button's top left corner, on the fill and clear of the
      // centred label. The colour is the teal with red 104, green 184 and blue 191.
      QVERIFY2(pixelNear(img, next->geometry.topLeft() + QPoint(8, 8), QColor(0xFF68B8BF), 2, &why), qPrintable(why));
    }
    delete page;
  }
}

// The two dialogs over the screen in its navigator: the close request's
// question while a silent sign-in runs, and the consent dialog (switched on).
void LoginPictures::leaving() {
  QTemporaryDir dir;
  QVERIFY(startInFolder(dir, false));
  UiClock ui;
  ui::setLoginPlatformForTesting(ui::LoginPlatform::kDesktop);
  PictureBook book("login");
  // Builds the page as the root of a navigator, which the dialogs need, unlike the bare pages in
  // login(). The drain at the end lets whatever the page opens at its start appear before the
  // caller goes on. The caller deletes the holder, not the page.
  auto open = [&] {
    auto* holder = new QWidget;
    book.show(holder);
    kit::Navigator* nav = kit::Navigator::install(holder);
    auto* page = new LoginPage(ui::appSettings(), [] {}, [] {});
    nav->setRoot(page);
    ui.drain();
    return std::pair{holder, page};
  };

  auto [holder, page] = open();
  // The silent sign-in is set before the close request, so that the request meets a sign-in in
  // progress and asks its question.
  page->setState([&] { page->state().loginProcess = ui::LoginProcess::SILENT_AUTH; });
  auto exitDialog = ui::login::onAppClose(page);
  QVERIFY(exitDialog);
  ui.drain();
  QString png = book.take("exit-dialog",
                          "the sign-in screen with \"Login in progress...\" dimmed behind a white dialog in the middle: "
                          "\"Are you sure?\" in large black text, \"Do you want to exit the Talvo app\" under it, and at "
                          "its bottom right two flat buttons \"Cancel\" and \"Exit\"");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    const SidecarElement* box = side->find("LoginCloseDialog");
    QVERIFY(box && box->shown);
    QCOMPARE(box->geometry.width(), 340);
    // The same rounding as for the card: 340 centred in 420 runs from 40 to 379, and its centre
    // comes out at 209.
    QCOMPARE(box->geometry.center().x(), kViewWidth / 2 - 1);
    QCOMPARE(side->find("LoginCloseDialogTitle")->text, QString("Are you sure?"));
    QCOMPARE(side->find("LoginCloseDialogText")->text, QString("Do you want to exit the Talvo app"));
    for (const char* b : {"LoginCloseDialogCancel", "LoginCloseDialogExit"}) {
      const SidecarElement* e = side->find(b);
      QVERIFY2(e && e->shown && box->geometry.contains(e->geometry), b);
    }
    // The text behind the dimming still counts as shown, which proves that the dialog lies over
    // the screen and has not replaced it.
    QVERIFY(side->find("silentText")->shown);
  }
  // Closed while the holder still exists, and also when there was no picture to check.
  exitDialog->close(false);
  delete holder;

  // The flag is on just while open() builds and drains the page, which is when the dialog comes
  // up. It is cleared before the picture and its checks, so a check that fails and leaves the test
  // early cannot leave the flag on for later pages.
  ui::Feature::CONSENT_SCREEN = true;
  std::tie(holder, page) = open();
  ui::Feature::CONSENT_SCREEN = false;
  png = book.take("consent-dialog",
                  "the consent dialog at the screen's start, a white box of 90 % of the window over the dimmed "
                  "screen: the centred title \"Your Privacy is important\", two black paragraphs, the bullets \"•\" "
                  "of the data collected (e-mail, device information, activity data, bandwidth) in a box that "
                  "scrolls, the line ending in the deep purple \"Privacy Policy.\" link and at the bottom the "
                  "pill-shaped outlined button \"ACCEPT AND CONTINUE\"");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    const SidecarElement* box = side->find("ConsentDialog");
    QVERIFY(box && box->shown);
    // A box of 90 % in a 420 by 640 view is 378 by 576, which leaves (420 - 378) / 2 = 21 at the
    // sides and (640 - 576) / 2 = 32 above and below.
    QCOMPARE(box->geometry, QRect(21, 32, 378, 576));  // centred in the view
    QCOMPARE(side->find("ConsentDialogTitle")->text, QString("Your Privacy is important"));
    const SidecarElement* accept = side->find("acceptAndContinueButton");
    QVERIFY(accept && accept->shown && box->geometry.contains(accept->geometry));
    QCOMPARE(accept->text, QString("   ACCEPT AND CONTINUE   "));
    for (const char* e : {"ConsentDialogIntro", "ConsentDialogExamples", "BulletPointsList", "HyperlinkText"}) {
      const SidecarElement* el = side->find(e);
      QVERIFY2(el && el->shown && box->geometry.contains(el->geometry), e);
    }
  }
  delete holder;
}

// The screen's own start from provisioned files, as a user meets it: the
// automatic sign-in with the stored workspace filled in, and the credential
// sign-in's silent look while its request is under way (to a server that
// accepts and never answers).
void LoginPictures::start() {
  QTemporaryDir dir;
  auto folder = startInFolder(dir, true);
  QVERIFY(folder);
  QTcpServer silent;
  // With no port given, the system picks a free one, so serverPort() has a value to read only
  // after this call.
  QVERIFY(silent.listen(QHostAddress::LocalHost));
  ui::settings().subscriberApiHost = QString("https://127.0.0.1:%1").arg(silent.serverPort());
  UiClock ui;
  ui::setLoginPlatformForTesting(ui::LoginPlatform::kDesktop);
  PictureBook book("login");
  // Clears the folder before writing, so the page finds exactly one file and its choice of sign-in
  // depends on that file alone. The lambda returns nothing because QVERIFY leaves with a plain
  // `return`.
  auto provision = [&](const char* name, const QByteArray& content) {
    QVERIFY(QDir(*folder).removeRecursively() && QDir().mkpath(*folder));
    // The file is closed when `f` goes out of scope, so its content is written out before the
    // caller builds the page that reads it.
    QFile f(*folder + "/" + name);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
  };

  provision("loginDetails.txt", R"({"workspace":"acme","userName":"alice"})");
  auto* page = new LoginPage(ui::appSettings(), [] {}, [] {});
  book.show(page);
  ui.drain();
  QCOMPARE(page->state().loginProcess, ui::LoginProcess::AUTO_LOGIN);
  QString png = book.take("auto",
                          "the automatic sign-in from the stored last sign-in: the header, and on the white card the "
                          "workspace field already holding \"acme\", the whole word in view, above the grey \"New "
                          "User\" and teal \"Continue\" buttons, just before the screen presses Continue itself");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(shownText(*side, "workspaceField"), QString("acme"));
    QVERIFY(!side->find("silentBox")->shown);
  }
  delete page;

  // Replaces loginDetails.txt as well, so no stored workspace is left to lead this page into the
  // automatic sign-in again.
  provision("usercreds.txt", "prov-credential\n");
  page = new LoginPage(ui::appSettings(), [] {}, [] {});
  book.show(page);
  ui.drain();
  png = book.take("silent-wait",
                  "a provisioned credential found: the white card shows only a small blue spinning ring above "
                  "\"Login in progress...\" for the 5 s before the silent sign-in");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(shownText(*side, "silentText"), QString("Login in progress..."));
    QVERIFY(!side->find("workspaceField")->shown);
  }
  // The first step uses up the 5 s wait and starts the sign-in; the second gives the slide to
  // panel 1 its time, the same 700 ms as goTo() in login().
  ui.advance(base::Second * 5);
  ui.advance(base::Millisecond * 700);
  // loginSucceeded is already set here while the picture below must still show the Step 1 title. A
  // change that ties the title to this flag alone would break the check.
  QVERIFY(page->state().loginSucceeded);
  QCOMPARE(page->state().currentElementIndex, 1);
  png = book.take("silent",
                  "the silent sign-in under way: the card is dark slate with white \"Step 1 / 2  : User "
                  "Verification\", the fading spinner's white squares, \"10:00\", the line about the confirmation "
                  "link and a white \"Cancel\" button");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(shownText(*side, "verificationTitle"), QString("Step 1 / 2  : User Verification"));
    const SidecarElement* card = side->find("loginCard");
    const SidecarElement* row = side->find("panelRow");
    QVERIFY(card && row);
    QCOMPARE(row->geometry.left(), card->geometry.left() - kViewWidth);
  }
  delete page;
  QVERIFY(QDir(*folder).removeRecursively());
}

// Supplies main() with the application object the widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(LoginPictures)
#include "login_pictures.moc"
