// The "Enable HRT" row against the fake service on test ports, on the manual clock.
#include "ui/pages/testing/service_world.h"  // the fake service before Qt's keyword macros

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "quill/widgets/toast.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/pages/settings_hrt.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/split_tunnel_page.h"
#include "ui/pages/testing/hrt_screen.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/tprefs.h"

using namespace std::chrono_literals;
using ui::testing::HrtScreen;
using ui::testing::LogLines;
using ui::testing::ServiceWorld;
using uipeers::Reply;

namespace {

// The fixed middle of the revert line, without callback name or values. Alone it counts reverts
// from any callback; outcomes() adds both ends to match one exact line.
const char* kRevert = " reverting hrt status to previous status. It was ";

// Gives nullopt both for a failed read and for a key that is not set, which keeps "never stored"
// apart from a stored false.
std::optional<bool> storedHrt() {
  auto v = ui::TPrefs::getInstance().getBool("hrt");
  return v ? *v : std::nullopt;
}

// Line breaks are removed so that wrapped toasts compare with the plain text; without a toast the
// result is an empty string.
QString toastText(QWidget* page) {
  QWidget* t = kit::currentToast(page);
  auto* l = t ? t->findChild<QLabel*>("ToastText") : nullptr;
  return l ? l->text().remove(QChar('\n')) : QString();
}

}  // namespace

// The world with the HRT screen pushed over a root page, "hrt" stored as `hrt`.
struct HrtWorld : ServiceWorld {
  // The preference is written or removed before the screen is made, so the screen starts from it.
  // Nullopt stands for a client that has never stored "hrt".
  explicit HrtWorld(std::optional<bool> hrt, bool serviceReset = false) {
    if (hrt) ui::TPrefs::getInstance().setBool("hrt", *hrt);
    else ui::TPrefs::getInstance().remove("hrt");
    screen = new HrtScreen;
    screen->isServiceReset = serviceReset;
    // Keeps the result of the screen when it closes, so tests can check both that it closed and
    // what it returned.
    nav->push(screen, "Settings", [this](QVariant r) { results << r.toMap(); });
    view.show();
    settle();
  }
  // Looks the button up anew on each call and gives null when there is none, so a pointer from an
  // earlier dialog is not reused by accident.
  QPushButton* button(const char* name) { return view.findChild<QPushButton*>(name); }
  QPushButton* update() { return button("HrtDialogUpdate"); }
  QPushButton* cancel() { return button("HrtDialogCancel"); }
  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  void tapSwitch() { click(screen->hrt.toggle()); }
  // A tap on the row's title, away from the switch.
  void tapRow() {
    // The row's left margin is 16, so x 40 falls on the title, far from the switch at the right
    // edge.
    QTest::mouseClick(screen->row, Qt::LeftButton, {}, QPoint(40, screen->row->height() / 2));
    settle();
  }
  bool dialogOpen() { return nav->dialogCount() > 0; }
  // Depth 2 is the root page plus this screen; the second test makes sure that nothing else took
  // its place on top.
  bool screenOpen() { return nav->depth() == 2 && nav->top() == screen; }

  HrtScreen* screen = nullptr;
  QList<QVariantMap> results;
};

// Each test builds its own world and scripts the service's answer before pressing Update. Time
// then moves only as far as the step under test, so the 2-s and 20-s waits can be checked to the
// millisecond.
class HrtTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(ui::testing::startScreenTest(dir_));
  }

  void cancelStoresAndSendsNothing();
  void outcomes_data();
  void outcomes();
  void aTapOnTheRowAsksForTheOtherValue();
  void updateCannotBePressedTwice();
  void outcomesAfterCancelCloseNoOtherScreen();
  void outcomesAfterTheScreenWentOnlySetHrt();
  void failureTexts_data();
  void failureTexts();
  void onTheSettingsScreen_data();
  void onTheSettingsScreen();
  void settingsOpensTheSplitTunnelScreen();
};

void HrtTest::cancelStoresAndSendsNothing() {
  // Starts with no stored value, so the later check can tell "nothing written" from "false
  // written".
  HrtWorld w(std::nullopt);
  QVERIFY(!w.screen->hrt.toggle()->isOn());
  w.tapSwitch();
  QVERIFY(w.dialogOpen());
  QCOMPARE(w.view.findChild<QLabel*>("HrtDialogTitle")->text(), QString("Are you sure?"));
  QCOMPARE(w.view.findChild<QLabel*>("HrtDialogText")->text(),
           QString("In HRT mode, User will be logged out. Do you want to proceed with this action?"));
  // "Cancel" left of "Update".
  QVERIFY(w.cancel()->mapTo(&w.view, QPoint()).x() < w.update()->mapTo(&w.view, QPoint()).x());
  // A tap outside does not close it.
  QTest::mouseClick(w.view.windowHandle(), Qt::LeftButton, {}, QPoint(5, 600));
  w.settle();
  QVERIFY(w.dialogOpen());
  w.click(w.cancel());
  QVERIFY(!w.dialogOpen());
  QCOMPARE(storedHrt(), std::nullopt);
  QVERIFY(!w.screen->enabled);
  QVERIFY(!w.screen->hrt.toggle()->isOn());
  // Longer than the 2-s and 20-s waits, so a request sent late would be counted too.
  w.advance(30s);
  QCOMPARE(w.count("EnableTpm"), 0);
  QVERIFY(w.screenOpen());
}

// One Update from each side, against each answer of the service.
void HrtTest::outcomes_data() {
  QTest::addColumn<bool>("from");
  QTest::addColumn<QString>("answer");  // an event id, "busy", "busy-old" or "silent"
  QTest::addColumn<bool>("serviceReset");
  QTest::addColumn<QString>("toast");
  QTest::addColumn<QString>("revertedBy");  // empty: a success, nothing reverted
  QTest::newRow("switch on, success") << false << "Success" << false << "HRT is Enabled" << "";
  QTest::newRow("switch off, success") << true << "Success" << false << "HRT is Disabled" << "";
  QTest::newRow("success after a reset") << false << "Success" << true << "HRT is Enabled" << "";
  // The expected texts of these rows come from hrtFailureText itself, so they check that the right
  // id reaches the toast; the wording is pinned in failureTexts().
  const char* ids[] = {"TPMMemoryFull", "TPMNotSupported", "TPMAccessDenied", "Failed"};
  for (const char* id : ids)
    QTest::newRow(qPrintable(QString("switch on, ") + id))
        << false << id << false << ui::hrtFailureText(id) << "onEnableHrtFailed";
  // The other direction: the revert has to bring back true, not simply clear the value.
  QTest::newRow("switch off, Failed") << true << "Failed" << false << "Failed to update HRT." << "onEnableHrtFailed";
  QTest::newRow("no answer") << false << "silent" << false << "Failed to update HRT Timeout."
                             << "onEnableHrtTimeout";
  // An id the link does not know for EnableTpm is no answer to it.
  QTest::newRow("another id") << false << "TPMOther" << false << "Failed to update HRT Timeout."
                              << "onEnableHrtTimeout";
  QTest::newRow("busy") << false << "busy" << false << "Failed to update HRT Busy." << "onEnableHrtBusy";
  QTest::newRow("busy, old form") << true << "busy-old" << false << "Failed to update HRT Busy."
                                  << "onEnableHrtBusy";
}

void HrtTest::outcomes() {
  QFETCH(bool, from);
  QFETCH(QString, answer);
  QFETCH(bool, serviceReset);
  QFETCH(QString, toast);
  QFETCH(QString, revertedBy);
  HrtWorld w(from, serviceReset);
  Reply r;
  if (answer == "silent") {
    // With no event id the fake sends no answer, which leads to the time-out.
    r.eventID.reset();
  } else if (answer.startsWith("busy")) {
    r.eventID.reset();
    r.busy = answer == "busy" ? Reply::Busy::kCombined : Reply::Busy::kOld;
    r.delay = base::Second;  // so the waiting state shows first
  } else {
    r.eventID = answer.toStdString();
    r.code = answer == "Success" ? 200 : 400;
  }
  w.fake->script("EnableTpm", r);
  // Starts the regular status requests, whose pause and return are checked further down.
  ui::ueapp::startSyncTimer();
  LogLines log;

  QCOMPARE(w.screen->hrt.toggle()->isOn(), from);
  w.tapSwitch();
  w.click(w.update());
  // The value asked for is the opposite of the one the screen started with.
  const bool v = !from;
  // The request with the link's token; "hrt" and the switch already show v.
  auto sent = w.requests("EnableTpm");
  QCOMPARE(int(sent.size()), 1);
  base::Json want = {{"action", "EnableTpm"}, {"enable", v}, {"token", ServiceWorld::kToken}};
  // Compares the whole message as text, so an extra or missing field fails as well as a wrong
  // value.
  QCOMPARE(QString::fromStdString(sent[0].dump()), QString::fromStdString(want.dump()));
  // Holds for the refusals too: they revert only after 2 s, and the busy answers are delayed by 1
  // s.
  QCOMPARE(storedHrt(), std::optional<bool>(v));

  if (revertedBy.isEmpty()) {
    // On success the dialog closes and the toast shows at once; only the closing of the screen
    // waits.
    QVERIFY(!w.dialogOpen());
    QCOMPARE(toastText(w.screen), toast);
    QCOMPARE(w.screen->toastMessage, toast);
    QCOMPARE(w.screen->hrt.toggle()->isOn(), v);
    // One millisecond short of the 2-s wait, then the last one: the screen must still be there at
    // 1999 ms and gone at 2000 ms.
    w.advance(1999ms);
    QVERIFY(w.screenOpen());
    w.advance(1ms);
    QVERIFY(!w.screenOpen());
    QCOMPARE(w.results.size(), 1);
    // The reset flag must come through unchanged next to the sign-out.
    QCOMPARE(w.results[0], (QVariantMap{{"logout", true}, {"isServiceReset", serviceReset}}));
    QCOMPARE(storedHrt(), std::optional<bool>(v));
    QCOMPARE(log.count(kRevert), 0);
    return;
  }

  if (revertedBy == "onEnableHrtFailed") {
    w.advance(1999ms);  // the failure waits 2 s with the dialog open
    QVERIFY(w.dialogOpen());
    // No toast yet: the refusal is announced only when the dialog closes.
    QCOMPARE(toastText(w.screen), QString());
    w.advance(1ms);
  } else if (revertedBy == "onEnableHrtTimeout") {
    QVERIFY(w.dialogOpen());
    // Update stays disabled while the request is pending, so the open dialog cannot send another.
    QVERIFY(!w.update()->isEnabled());
    // Counted as the fake receives them: one still being handled when the
    // count is taken must not look like a new one.
    const auto statuses = w.requests("GetStatus").size();
    // Stops 1 ms before the 20-s time-out; the last millisecond further down triggers it.
    w.advance(19999ms);  // no status request while EnableTpm waits
    QVERIFY(w.dialogOpen());
    QCOMPARE(w.requests("GetStatus").size(), statuses);
    w.advance(1ms);
  } else {
    QVERIFY(w.dialogOpen());
    // The scripted delay of 1 s has not passed, so the switch still shows the asked value.
    QCOMPARE(w.screen->hrt.toggle()->isOn(), v);
    w.advance(1s);
  }
  // From here all the reverting outcomes must end alike: dialog closed, toast shown, and the
  // stored value, the screen's value and the switch back at `from`.
  QVERIFY(!w.dialogOpen());
  QCOMPARE(toastText(w.screen), toast);
  QCOMPARE(storedHrt(), std::optional<bool>(from));
  QCOMPARE(w.screen->enabled, from);
  QCOMPARE(w.screen->hrt.toggle()->isOn(), from);
  // For "switch on, Failed" this gives "onEnableHrtFailed reverting hrt status to previous status.
  // It was true reverted to false".
  const QString line = revertedBy + kRevert + (v ? "true" : "false") + " reverted to " + (from ? "true" : "false");
  QVERIFY2(log.count(line) == 1, qPrintable(log.all()));
  QVERIFY(w.screenOpen());
  QVERIFY(!w.screen->logout);
  QVERIFY(w.results.isEmpty());
  // The status requests go out again once nothing is pending.
  const auto statuses = w.requests("GetStatus").size();
  w.advance(5s);
  // The manual clock makes the request due, but the fake receives it in real time, hence the
  // polling for up to 5 real seconds.
  QTRY_VERIFY_WITH_TIMEOUT(w.requests("GetStatus").size() > statuses, 5000);
}

void HrtTest::aTapOnTheRowAsksForTheOtherValue() {
  for (bool from : {false, true}) {
    HrtWorld w(from);
    // A silent service keeps the request pending, so no outcome changes anything during the check.
    w.fake->script("EnableTpm", Reply{.eventID = std::nullopt});
    w.tapRow();
    QVERIFY(w.dialogOpen());
    w.click(w.update());
    auto sent = w.requests("EnableTpm");
    QCOMPARE(int(sent.size()), 1);
    // `from` is the fallback for a missing field, so a request without "enable" fails the check as
    // well.
    QCOMPARE(sent[0].value("enable", from), !from);
  }
}

void HrtTest::updateCannotBePressedTwice() {
  HrtWorld w(false);
  w.fake->script("EnableTpm", Reply{.eventID = std::nullopt});
  w.tapSwitch();
  // Belongs to the first dialog. After Cancel the button must be looked up again, as w.update()
  // does below.
  QPushButton* update = w.update();
  w.click(update);
  QVERIFY(!update->isEnabled());
  // A click on the disabled button must have no effect, so the count stays at one.
  w.click(update);
  QCOMPARE(w.count("EnableTpm"), 1);
  // Cancel while it waits, then the row again: the new dialog cannot send either.
  w.click(w.cancel());
  QVERIFY(!w.dialogOpen());
  w.tapRow();
  QVERIFY(w.dialogOpen());
  // The new dialog finds EnableTpm still pending: Cancel closed the first dialog but did not
  // withdraw its request.
  QVERIFY(!w.update()->isEnabled());
  QVERIFY(w.cancel()->isEnabled());
  w.click(w.update());
  QCOMPARE(w.count("EnableTpm"), 1);
  QCOMPARE(storedHrt(), std::optional<bool>(true));  // the one Update's value
  w.click(w.cancel());
}

// The outcome's dialog was closed with Cancel: its effect on "hrt" and the
// switch and its toast still come, and no other screen or dialog closes.
void HrtTest::outcomesAfterCancelCloseNoOtherScreen() {
  {
    // First case: a refusal arrives while a second dialog, opened after Cancel, is showing.
    HrtWorld w(false);
    Reply late{.eventID = "TPMNotSupported", .code = 400};
    late.delay = base::Second;
    w.fake->script("EnableTpm", late);
    w.tapSwitch();
    w.click(w.update());
    w.click(w.cancel());
    // Another dialog is open when the outcome comes.
    w.tapRow();
    QVERIFY(w.dialogOpen());
    // 1 s until the answer plus the 2 s a refusal waits before it acts.
    w.advance(3s);
    QVERIFY(w.dialogOpen());  // not the outcome's to close
    QVERIFY(w.screenOpen());
    // The revert happened although the dialog that asked was closed long before.
    QCOMPARE(storedHrt(), std::optional<bool>(false));
    QVERIFY(!w.screen->hrt.toggle()->isOn());
    QCOMPARE(toastText(w.screen), QString("Trusted Platform Module is not supported on this system"));
    w.click(w.cancel());
  }
  {
    // Second case: a success arrives while another screen covers the settings screen.
    HrtWorld w(false);
    Reply late{.eventID = "Success"};
    late.delay = base::Second;
    w.fake->script("EnableTpm", late);
    w.tapSwitch();
    w.click(w.update());
    w.click(w.cancel());
    // Another screen pushed over the settings screen stays when the success comes.
    auto* over = new HrtScreen;
    w.nav->push(over, "Over");
    w.advance(1s);
    // Goes past the 2-s wait after the success, the moment at which an uncovered screen would have
    // closed.
    w.advance(3s);
    QCOMPARE(w.nav->top(), static_cast<kit::Page*>(over));
    QCOMPARE(w.nav->depth(), 3);
    // Recorded on the covered screen even though it was not closed.
    QVERIFY(w.screen->logout);
    QCOMPARE(storedHrt(), std::optional<bool>(true));
    w.nav->pop();
    w.settle();
    // Back on the settings screen, its back arrow returns the sign-out.
    w.nav->pop(QVariantMap{{"logout", w.screen->logout}, {"isServiceReset", false}});
    QCOMPARE(w.results.size(), 1);
    QCOMPARE(w.results[0].value("logout"), QVariant(true));
  }
}

void HrtTest::outcomesAfterTheScreenWentOnlySetHrt() {
  struct Case {
    const char* id;
    // What "hrt" must hold in the end: false where the refusal was reverted, true where the
    // success kept the asked value.
    bool storedAfter;
    const char* line;
  };
  for (const Case& c : {Case{"TPMAccessDenied", false, "onEnableHrtFailed reverting hrt status"},
                        Case{"Success", true, "onEnableHrtSuccess: hrt is true; the settings screen has gone"}}) {
    HrtWorld w(false);
    Reply late{.eventID = c.id, .code = std::string(c.id) == "Success" ? 200 : 400};
    late.delay = base::Second;
    w.fake->script("EnableTpm", late);
    w.tapSwitch();
    w.click(w.update());
    w.click(w.cancel());
    // The screen is popped before the 1-s answer, so the callbacks meet a Request whose page has
    // gone.
    w.nav->pop();
    w.settle();
    LogLines log;
    w.advance(1s);
    // A refusal's timer hangs on the application, not on the page, so it still fires and puts
    // "hrt" back.
    w.advance(2s);
    QCOMPARE(w.nav->depth(), 1);
    QCOMPARE(storedHrt(), std::optional<bool>(c.storedAfter));
    // The log line is the visible trace of the outcome here, as there is no screen left for a
    // toast.
    QVERIFY2(log.count(c.line) == 1, qPrintable(log.all()));
  }
}

void HrtTest::failureTexts_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QString>("text");
  QTest::newRow("memory full") << "TPMMemoryFull"
                               << "Trusted Platform Module device's memory is full.Please check with system "
                                  "administrator or IT.";
  QTest::newRow("not supported") << "TPMNotSupported" << "Trusted Platform Module is not supported on this system";
  QTest::newRow("access denied") << "TPMAccessDenied"
                                 << "Access is denied to use system's Trusted Platform Module. Please check with "
                                    "system administrator or IT.";
  QTest::newRow("failed") << "Failed" << "Failed to update HRT.";
  // Ids other than the four known ones share one general text.
  QTest::newRow("another id") << "TPMBroken" << "HRT Update Failed.";
  QTest::newRow("empty id") << "" << "HRT Update Failed.";
}

// The failure's toast by id, through the failure callback itself.
void HrtTest::failureTexts() {
  QFETCH(QString, id);
  QFETCH(QString, text);
  // No Update is pressed in this test. The stored true plays the part of the asked value, so the
  // revert at the end must leave false.
  HrtWorld w(true);
  auto r = std::make_shared<ui::HrtSwitch::Request>();
  r->page = w.screen;
  r->host = w.screen;
  // Opens a real dialog without a tap, because the callback closes the one in its Request.
  r->dialog = w.screen->hrt.showHRTDialog(true);
  r->value = true;
  ui::UeappEvent e;
  // The event id is the only field the failure callback reads.
  e.eventID = id;
  ui::HrtSwitch::onEnableHrtFailed(r, e);
  // The callback shows its toast and closes the dialog only after its 2-s wait.
  w.advance(2s);
  QCOMPARE(toastText(w.screen), text);
  QVERIFY(!w.dialogOpen());
  QCOMPARE(storedHrt(), std::optional<bool>(false));
}

// The row in the settings screen's slot: the screen's own "hrtEnabled", toast,
// result map and back arrow.
void HrtTest::onTheSettingsScreen_data() {
  QTest::addColumn<QString>("answer");
  QTest::addColumn<bool>("serviceReset");
  QTest::addColumn<QString>("toast");
  QTest::newRow("success") << "Success" << false << "HRT is Enabled";
  QTest::newRow("success after a reset") << "Success" << true << "HRT is Enabled";
  QTest::newRow("not supported") << "TPMNotSupported" << false
                                 << "Trusted Platform Module is not supported on this system";
}

void HrtTest::onTheSettingsScreen() {
  QFETCH(QString, answer);
  QFETCH(bool, serviceReset);
  QFETCH(QString, toast);
  ServiceWorld w;
  ui::TPrefs::getInstance().setBool("hrt", false);
  // The real settings page is used here, so its own state and result map are tested through the
  // adapter, not those of the stand-alone HRT screen.
  auto* page = new ui::SettingsPage;
  std::optional<QVariantMap> result;
  w.nav->push(page, "", [&](QVariant r) { result = r.toMap(); });
  w.view.show();
  w.settle();
  ui::SettingsPageState& s = page->state();
  // Set on the live state after the push; the closing result is expected to carry it.
  s.isServiceReset = serviceReset;
  QVERIFY(page->shownRowTitles().contains("Enable HRT"));
  QVERIFY(page->elements().hrtRow);
  // The switch exists only after the page has built its rows, hence the settle() before.
  ui::SwitchKnob* knob = s.hrtSwitch()->toggle();
  QVERIFY(!knob->isOn());
  w.fake->script("EnableTpm", Reply{.eventID = answer.toStdString(), .code = answer == "Success" ? 200 : 400});
  QTest::mouseClick(knob, Qt::LeftButton);
  w.settle();
  auto* update = w.view.findChild<QPushButton*>("HrtDialogUpdate");
  QVERIFY(update);
  QTest::mouseClick(update, Qt::LeftButton);
  w.settle();
  QCOMPARE(w.count("EnableTpm"), 1);
  if (answer == "Success") {
    QCOMPARE(toastText(page), toast);
    QCOMPARE(s.toastMessage, toast);
    QVERIFY(s.hrtSwitch()->toggle()->isOn());
    w.advance(2s);  // the screen and its state are gone now
    // Only the result and the preferences may be read from here on, since `s`, `knob` and `page`
    // went with the screen.
    QVERIFY(result);
    QCOMPARE(*result, (QVariantMap{{"logout", true}, {"isServiceReset", serviceReset}}));
    QCOMPARE(storedHrt(), std::optional<bool>(true));
  } else {
    w.advance(2s);
    QCOMPARE(toastText(page), toast);
    QCOMPARE(s.toastMessage, toast);
    // A refusal must leave the screen open, so no result has come yet.
    QVERIFY(!result);
    QVERIFY(!s.hrtEnabled);
    QVERIFY(!knob->isOn());
    QCOMPARE(storedHrt(), std::optional<bool>(false));
    // The back arrow: no sign-out.
    w.nav->pop(page->backResult());
    QVERIFY(result);
    QCOMPARE(result->value("logout"), QVariant(false));
  }
}

void HrtTest::settingsOpensTheSplitTunnelScreen() {
  ServiceWorld w;
  // Set before the page is made. The preferences are shared by the tests in this program, so the
  // key is removed at the end.
  ui::TPrefs::getInstance().setBool("test_options", true);
  auto* page = new ui::SettingsPage;
  w.nav->push(page, "");
  w.view.show();
  w.settle();
  w.advance(300ms);
  QPushButton* open = page->elements().openButton;
  QVERIFY(open);
  QTest::mouseClick(open, Qt::LeftButton);
  w.settle();
  auto* split = qobject_cast<ui::SplitTunnelPage*>(w.nav->top());
  // The cast gives null when the page on top is of another type, so this also proves which screen
  // opened.
  QVERIFY(split);
  // The list name that openSplitTunnelPage() passes on.
  QCOMPARE(split->listField(), QString("include_ips"));
  // Covered screens may keep title labels of the same name, so only a visible one with the right
  // text counts.
  bool titled = false;
  for (QLabel* l : w.view.findChildren<QLabel*>("AppBarTitle"))
    titled = titled || (l->isVisible() && l->text() == "Include IPs");
  QVERIFY(titled);
  QCOMPARE(w.count("SplitTunnel"), 1);
  // Back on the settings screen, which kept its state underneath.
  w.nav->pop();
  w.settle();
  // The same page object must be back on top, not a new one.
  QCOMPARE(w.nav->top(), static_cast<kit::Page*>(page));
  ui::TPrefs::getInstance().remove("test_options");
}

QTEST_MAIN(HrtTest)
#include "settings_hrt_test.moc"
