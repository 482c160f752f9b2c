// Leaving the sign-in screen in a navigator, with the window's close coming
// over "quill.native/helper" as the window program sends it, the fake service
// behind the real link (it must see nothing on this build, and Cleanup where
// leaving tells the service), the application's end recorded, on the manual
// clock. Also the consent dialog with its flag switched on.
#include "tools/uipeers/fake_service.h"  // before Qt's keyword macros

#include <unistd.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>

#include "quill/engine.h"
#include "quill/method_channel.h"
#include "quill/plugins/plugins.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/testpeers/testpeers.h"
#include "ui/app/my_app.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/pages/consent_elements.h"
#include "ui/pages/login_leave.h"
#include "ui/pages/login_page.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace ui;

namespace {

// Written to the token file and given to the fake service, so both sides hold the same value.
const std::string kToken(64, 'b');

// Takes the place of the browser: QDesktopServices calls open by its name through the meta-object,
// so it must stay a slot taking a QUrl.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
 public slots:
  void open(const QUrl& u) { opened.append(u.toString()); }
};

}  // namespace

// The clock and the engine last for the whole run, while the fake service, the view and the page
// are made anew for each test. Calls arrive over the engine's messenger, and posted work runs when
// the clock is drained, so the helpers drain before they return.
class LoginLeaveTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<quill::Engine> engine_;
  std::unique_ptr<uipeers::FakeService> fake_;
  std::unique_ptr<QWidget> view_;
  // Installed in view_ and gone with it; not owned here.
  kit::Navigator* nav_ = nullptr;
  // Handed to the navigator as its root by open and destroyed with the view, so cleanup clears the
  // pointer.
  LoginPage* page_ = nullptr;
  // The status of each request to close the application, in order. The handler set in init only
  // records it, so the test process goes on after an "Exit".
  QList<int> closes_;
  UrlCatcher catcher_;

  QString tokenPath() const { return dir_.path() + "/cmd.token"; }

  // Starts a new sign-in page as the navigator's root and runs the work it posted. A dialog due at
  // the start is therefore up when this returns.
  void open() {
    page_ = new LoginPage(ui::appSettings(), [] {}, [] {});
    nav_->setRoot(page_);
    clock_->drain();
  }
  // Sends a method call the way the window program does and returns the text answers. The reply
  // function refers to the local list, so the answer has to arrive during the drain, before the
  // function returns.
  QStringList windowClosed(const QString& method = "WindowClosed") {
    QStringList answers;
    quill::MethodChannel host(engine_->messenger(), "quill.native/helper");
    host.InvokeMethod(method.toStdString(), {},
                      std::make_unique<quill::MethodResultFunctions>(
                          [&answers](const quill::EncodableValue& v) {
                            if (auto* t = std::get_if<std::string>(&v)) answers << QString::fromStdString(*t);
                          },
                          nullptr, nullptr));
    clock_->drain();
    return answers;
  }
  // The last match in child order, which is the newest dialog when several are open; null when
  // there is none.
  QWidget* topDialog(const char* name) {
    auto all = view_->findChildren<QWidget*>(name);
    return all.isEmpty() ? nullptr : all.last();
  }
  // Drains after the click, so the caller sees its effect at once.
  void tap(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    clock_->drain();
  }
  int countAtFake(const std::string& action) {
    int c = 0;
    for (const auto& a : fake_->actions()) c += a == action;
    return c;
  }

 private slots:
  void initTestCase() {
    // Both variables are set before the first call into the UI's code, which keeps its data and
    // temporary files inside this test's directory.
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data").toUtf8());
    qputenv("TMPDIR", dir_.path().toUtf8());  // no provisioned files
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    clock_ = std::make_unique<kit::testing::UiClock>();
    engine_ = std::make_unique<quill::Engine>();
    UrlLauncherPluginRegisterWithRegistrar(engine_->GetRegistrarForPlugin("UrlLauncherPlugin")->handle());
    setUiMessenger(engine_->ui_messenger());
    // Only https addresses come to the catcher; the handler holds for the whole process until
    // cleanupTestCase removes it.
    QDesktopServices::setUrlHandler("https", &catcher_, "open");
    QFile token(tokenPath());
    QVERIFY(token.open(QIODevice::WriteOnly | QIODevice::Truncate));
    token.write(QByteArray::fromStdString(kToken) + "\n");
    token.close();
  }
  void init() {
    // Finds a free UDP port: the socket is closed again at once, and only the number is used, by
    // the fake service and by the settings alike.
    int eventPort = 0;
    ::close(testpeers::BindUdpOnLoopback(&eventPort));
    fake_ = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, static_cast<uint16_t>(eventPort), kToken});
    // The fake service must exist by now, as its port is read from it, and the settings must be
    // complete before startReceiving.
    settings().commandPort = fake_->port();
    settings().eventPort = eventPort;
    settings().commandTokenFile = tokenPath();
    ueapp::testing::reset();
    ueapp::startReceiving();
    closes_.clear();
    kit::setCloseApplicationHandler([this](int status) { closes_ << status; });
    view_ = std::make_unique<QWidget>();
    // The consent test's expected size is derived from this one.
    view_->resize(420, 640);
    nav_ = kit::Navigator::install(view_.get());
    view_->show();
    catcher_.opened.clear();
  }
  void cleanup() {
    view_.reset();  // the navigator and its pages with it
    page_ = nullptr;
    // Runs what the destroyed page left posted, before the link and the fake service are taken
    // down.
    clock_->drain();
    ueapp::testing::reset();
    kit::setCloseApplicationHandler(nullptr);
    fake_.reset();
    // The flags are global to the process; switching them off here keeps one test's choice out of
    // the next.
    Feature::UEAPP_CLEANUP = false;
    Feature::CONSENT_SCREEN = false;
  }
  void cleanupTestCase() {
    QDesktopServices::unsetUrlHandler("https");
    // The messenger belongs to the engine, so the UI must let go of it before the engine is
    // destroyed.
    setUiMessenger(nullptr);
    engine_.reset();
    clock_.reset();
  }

  // The close while "Login in progress..." shows: each way out of the dialog.
  void closeAsksFirst_data() {
    QTest::addColumn<QString>("choice");
    // The statuses expected in closes_: none for the three ways that stay on the screen, a single
    // 0 for "Exit".
    QTest::addColumn<QList<int>>("closes");
    QTest::newRow("cancel") << "Cancel" << QList<int>{};
    QTest::newRow("tap outside") << "Outside" << QList<int>{};
    QTest::newRow("escape") << "Escape" << QList<int>{};
    QTest::newRow("exit") << "Exit" << QList<int>{0};
  }
  void closeAsksFirst() {
    QFETCH(QString, choice);
    QFETCH(QList<int>, closes);
    testing::LogLines log;
    open();
    // Puts the page into its silent sign-in by hand, so that the dialog opens over a screen that
    // is busy.
    page_->setState([&] { page_->state().loginProcess = LoginProcess::SILENT_AUTH; });
    QVERIFY(page_->findChild<QWidget*>("silentBox")->isVisible());

    // Another method gets the same answer and is logged, but opens no dialog.
    QCOMPARE(windowClosed("Minimized"), QStringList{"Event Received"});
    QCOMPARE(nav_->dialogCount(), 0);
    QVERIFY(log.has("[TRACE] --- LoginPage.handleLifecycleMethodCall: Minimized"));
    QCOMPARE(windowClosed(), QStringList{"Event Received"});
    QCOMPARE(nav_->dialogCount(), 1);
    QWidget* dialog = topDialog("LoginCloseDialog");
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->findChild<QLabel*>("LoginCloseDialogTitle")->text(), QString("Are you sure?"));
    QCOMPARE(dialog->findChild<QLabel*>("LoginCloseDialogText")->text(), QString("Do you want to exit the Talvo app"));
    QVERIFY(log.has("[DEBUG] methodName : WindowClosed"));

    // The click goes to the dialog's parent near its corner, which is off the card.
    if (choice == "Outside") {
      QTest::mouseClick(dialog->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
      clock_->drain();
    } else if (choice == "Escape") {
      // The key goes to the widget with the focus, as it would from a keyboard; onAppClose gave
      // the focus to Cancel.
      QTest::keyClick(view_->focusWidget(), Qt::Key_Escape);
      clock_->drain();
    } else {
      // The choice completes the button's object name: "Cancel" gives "LoginCloseDialogCancel".
      tap(dialog->findChild<QPushButton*>("LoginCloseDialog" + choice));
    }
    QCOMPARE(closes_, closes);
    // After "Exit" the dialog is still counted, because that button does not close it and the
    // process goes on here.
    QCOMPARE(nav_->dialogCount(), closes.isEmpty() ? 0 : 1);
    if (closes.isEmpty()) {
      // The screen runs on under the closed dialog, still in its sign-in.
      QVERIFY(page_->findChild<QWidget*>("silentBox")->isVisible());
      QCOMPARE(nav_->top(), page_);
    } else {
      QVERIFY(log.has("[DEBUG] login page cleanupAndExit"));
      QVERIFY(log.has("[INFO ] LoginPage.exit"));
    }
    // Nothing goes to the service on this build.
    QTest::qWait(50);
    // The wait before this is in real time, since a command would come over a real socket that the
    // manual clock does not drive.
    QVERIFY(fake_->received().empty());
  }

  // Each close event opens a dialog of its own, and Cancel closes only the one it belongs to,
  // without asking the application to close.
  void twoClosesTwoDialogs() {
    open();
    windowClosed();
    windowClosed();
    QCOMPARE(nav_->dialogCount(), 2);
    QCOMPARE(view_->findChildren<QWidget*>("LoginCloseDialog").size(), 2);
    tap(topDialog("LoginCloseDialog")->findChild<QPushButton*>("LoginCloseDialogCancel"));
    QCOMPARE(nav_->dialogCount(), 1);
    QVERIFY(closes_.isEmpty());
  }

  // Where leaving tells the service: Cleanup goes out, and the UI closes by
  // the request's 0-s time-out or by the answer, whichever comes first.
  void cleanupWhenSwitchedOn_data() {
    QTest::addColumn<bool>("answered");
    QTest::newRow("answered") << true;
    QTest::newRow("no answer") << false;
  }
  void cleanupWhenSwitchedOn() {
    QFETCH(bool, answered);
    // cleanupAndExit reads the flag at the click, so it has to be on before "Exit" is tapped.
    Feature::UEAPP_CLEANUP = true;
    if (!answered) fake_->script("Cleanup", uipeers::Reply{.eventID = std::nullopt});
    testing::LogLines log;
    open();
    windowClosed();
    tap(topDialog("LoginCloseDialog")->findChild<QPushButton*>("LoginCloseDialogExit"));
    // The request is awaited before the clock moves, so the command is known to have gone out
    // before the time-out can close the UI.
    QVERIFY(fake_->waitForCount(1));
    QCOMPARE(fake_->actions(), std::vector<std::string>{"Cleanup"});
    // The manual clock stands still until it is advanced; one millisecond is enough to pass a
    // time-out of 0 s.
    clock_->advance(base::Millisecond);
    // Keeps trying in real time, as an answer from the fake service comes in through the event
    // loop.
    QTRY_VERIFY(!closes_.isEmpty());
    QCOMPARE(closes_.first(), 0);
    // Either outcome is accepted in both rows: with a time-out of 0 s an answer may well come too
    // late.
    QVERIFY(log.has("LoginPage.onCleanupTimeout") || log.has("LoginPage.onCleanupSuccess"));
    // doExit logs this line, so its absence shows that the closing came from an outcome handler.
    QVERIFY(!log.has("[INFO ] LoginPage.exit"));
  }

  void consentAtEveryStart() {
    // Set before open, because the page shows the dialog as it starts.
    Feature::CONSENT_SCREEN = true;
    // The second round makes a new page after the first was accepted, and the dialog must come
    // again: the acceptance is not carried over.
    for (int start = 0; start < 2; ++start) {
      open();
      QWidget* dialog = topDialog("ConsentDialog");
      QVERIFY2(dialog && dialog->isVisible(), "the consent dialog at the start");
      // Nine tenths of the 420 x 640 view.
      QCOMPARE(dialog->size(), QSize(378, 576));
      QCOMPARE(dialog->findChild<QLabel*>("ConsentDialogTitle")->text(), QString("Your Privacy is important"));
      // Built from the consent elements, top to bottom.
      auto* intro = dialog->findChild<SimpleText*>("ConsentDialogIntro");
      auto* examples = dialog->findChild<SimpleText*>("ConsentDialogExamples");
      auto* bullets = dialog->findChild<BulletPointsList*>();
      auto* policy = dialog->findChild<HyperlinkText*>();
      auto* accept = dialog->findChild<QPushButton*>("acceptAndContinueButton");
      // The pointers are checked together before the texts are read through them.
      QVERIFY(intro && examples && bullets && policy && accept);
      QCOMPARE(intro->label()->text(), QString(login::kConsentIntro));
      QCOMPARE(examples->label()->text(), QString(login::kConsentExamples));
      QCOMPARE(bullets->items().size(), bulletPointsList().size());
      for (int i = 0; i < bulletPointsList().size(); ++i)
        QCOMPARE(bullets->items()[i]->label()->text(), bulletPointsList()[i]);
      QCOMPARE(policy->plainText(), QString(login::kConsentPolicyText) + login::kConsentPolicyLink);
      QCOMPARE(accept->text(), QString("   ACCEPT AND CONTINUE   "));
      // The elements may lie in widgets of their own, so their positions are compared in the
      // dialog's coordinates.
      auto top = [dialog](QWidget* w) { return w->mapTo(dialog, QPoint(0, 0)).y(); };
      QVERIFY(top(intro) < top(examples) && top(examples) < top(bullets) && top(bullets) < top(policy) &&
              top(policy) < top(accept));
      QVERIFY2(dialog->rect().contains(QRect(accept->mapTo(dialog, QPoint(0, 0)), accept->size())),
               "the accept button lies inside the dialog");
      // The list takes the height the others leave.
      QVERIFY(bullets->height() > dialog->height() / 3);
      // A tap outside does not close it; the link opens the privacy address.
      QTest::mouseClick(dialog->parentWidget(), Qt::LeftButton, {}, QPoint(2, 2));
      clock_->drain();
      QCOMPARE(nav_->dialogCount(), 1);
      // Where the link falls depends on the font and the wrapping, so the text is searched on a
      // grid of 2 pixels for a point with an anchor. A null point means that none was found.
      QPoint link;
      for (int y = 0; y < policy->height() && link.isNull(); y += 2)
        for (int x = 0; x < policy->width() && link.isNull(); x += 2)
          if (!policy->anchorAt({x, y}).isEmpty()) link = {x, y};
      QVERIFY(!link.isNull());
      QTest::mouseClick(policy, Qt::LeftButton, {}, link);
      // The address comes back through the channel and the plugin, so it may take some turns of
      // the event loop.
      QTRY_COMPARE(catcher_.opened, QStringList{settings().privacyPolicyUrl});
      QCOMPARE(nav_->dialogCount(), 1);
      // The second round compares the whole list again and must start with it empty.
      catcher_.opened.clear();
      // Neither the tap outside nor the link may count as acceptance; only the button sets it.
      QVERIFY(!page_->state().consentAccepted);
      tap(accept);
      QCOMPARE(nav_->dialogCount(), 0);
      QVERIFY(page_->state().consentAccepted);
    }
  }

  // The flag is off, as cleanup leaves it. The page's record of its calls shows that the dialog
  // was not even asked for, which the count of open dialogs alone would not prove.
  void noConsentWhenSwitchedOff() {
    open();
    QCOMPARE(nav_->dialogCount(), 0);
    QVERIFY(!page_->hookCalls().contains("consentDialog"));
  }
};

// These tests show widgets and send them mouse and key events, so they need the full application
// object and a Qt platform to run on.
QTEST_MAIN(LoginLeaveTest)
#include "login_leave_test.moc"
