// The screens' kit on the manual clock: observable values, timers, the
// rebuild model, the navigator and its dialogs, toasts, snack bars, closing
// the application and animation time.
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QFile>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <string>
#include <vector>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/observable.h"
#include "quill/widgets/page.h"
#include "quill/widgets/sidecar.h"
#include "quill/widgets/text.h"
#include "quill/widgets/text_fit.h"
#include "quill/widgets/toast.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/ui_timer.h"

using kit::testing::UiClock;

namespace {

// The value type for the Observable test. The defaulted comparison covers name, addr and x, so two
// separately built records with the same contents count as equal and setting one over the other is
// no change.
struct Server {
  QString name, addr;
  double x = 0;
  bool operator==(const Server&) const = default;
};

// A page whose state record is one text and one flag, shown by one label.
class CountingPage : public kit::Page {
 public:
  explicit CountingPage(const QString& name = "CountingPage") {
    setObjectName(name);
    label = new QLabel(this);
  }
  QString text;
  bool shown = true;
  QLabel* label;
  int disposed = 0;

 protected:
  // Writes the state into the existing label instead of making a new one; the setState test
  // compares the label's pointer before and after to prove that.
  void onRebuild() override {
    label->setText(text);
    label->setVisible(shown);
  }
  // Counts the calls, so that a test can tell one disposal from a repeated one.
  void dispose() override { ++disposed; }
};

// A dialog of two buttons that closes through its handle with its name.
struct TwoButtons {
  QWidget* w;
  QPushButton* yes;
  QPushButton* no;
  // Builds the content without a parent; the tests hand w to showDialog, and the struct itself
  // deletes nothing. The order matters to the keyboard test, which expects the focus on Yes first
  // and No after it.
  explicit TwoButtons(const QString& name) {
    w = new QWidget;
    w->setObjectName(name);
    w->setAutoFillBackground(true);
    auto* v = new QVBoxLayout(w);
    v->addWidget(new QLabel(name));
    yes = new QPushButton("Yes");
    yes->setObjectName("Yes");
    no = new QPushButton("No");
    no->setObjectName("No");
    v->addWidget(yes);
    v->addWidget(no);
  }
};

}  // namespace

// QtTest runs the private slots in the order of their declaration. A slot whose name ends in _data
// is not a test of its own: it fills the table of rows for the slot of the same name, which then
// runs once per row.
class WidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  void observableNotifiesOnChangeOnly();
  void periodicTimerTicksOnItsOwnDeadlines();
  void cancelledAndOrphanedTimersNeverFire();
  void onceTimerFiresOnceAndGoes();
  void setStateRebuildsOnceAndDisposedPagesIgnoreLateWork();
  void pushAndBackArrowDeliverTheResultOnce();
  void pushFullHasNoTopBarAndKeepsThePageBeneath();
  void setRootAndReplacementDisposeThePagesTheyRemove();
  void dialogHandleClosesItsOwnDialogOnly();
  void barrierTapAndEscapeCloseOnlyDismissibleDialogs_data();
  void barrierTapAndEscapeCloseOnlyDismissibleDialogs();
  void dialogKeyboardFocusAndSpace();
  void toastGoesAfterItsTime_data();
  void toastGoesAfterItsTime();
  void toastTextShrinksThenElides();
  void snackBarIsReplacedClosedByOkAndTimesOut();
  void closeApplicationGoesToTheInstalledHandler();
  void animationsFollowTheClock();
  void countdownFormat_data();
  void countdownFormat();
  void countdownTicksOncePerSecondToItsZeroText();
  void shrinkingLabelKeepsItsTextAndShrinksWhatItShows();
  void sidecarListsNamedElements();
  void sidecarFromEnvironmentFollowsPaints();
  void firstPaintStampWrittenOnce();
};

void WidgetsTest::observableNotifiesOnChangeOnly() {
  kit::Observable<Server> v(Server{"Smart Location", "edge1", 0.5});
  std::vector<std::string> calls;
  int a = v.listen([&](const Server& s) { calls.push_back("a:" + s.name.toStdString()); });
  v.listen([&](const Server& s) { calls.push_back("b:" + s.name.toStdString()); });
  int c = v.listen([&](const Server&) { calls.push_back("c"); });

  v.set(Server{"Smart Location", "edge1", 0.5});  // equal by value
  QVERIFY(calls.empty());

  // With c gone, the next change must reach a and b, in the order in which they registered.
  v.unlisten(c);
  v.set(Server{"Frankfurt", "edge2", 0.52});
  QCOMPARE(calls, (std::vector<std::string>{"a:Frankfurt", "b:Frankfurt"}));
  QCOMPARE(v.value().addr, QString("edge2"));

  // A listener removing a later one in the same round: the later one is skipped.
  calls.clear();
  // Captured by reference, because the id exists only after the second listen() below, while the
  // lambda that uses it is registered before that.
  int b2 = 0;
  v.unlisten(a);
  int first = v.listen([&](const Server&) {
    calls.push_back("first");
    v.unlisten(b2);
  });
  b2 = v.listen([&](const Server&) { calls.push_back("second"); });
  v.set(Server{"Paris", "edge3", 0.49});
  QCOMPARE(calls, (std::vector<std::string>{"b:Paris", "first"}));
  v.unlisten(first);
  // The one left is the "b:" listener, whose id was not kept; a, c, b2 and first have all been
  // removed.
  QCOMPARE(v.listenerCount(), 1);
}

void WidgetsTest::periodicTimerTicksOnItsOwnDeadlines() {
  UiClock ui;
  int live = kit::UiTimer::liveCount();
  auto start = ui.now();
  std::vector<base::Duration> seen;
  {
    // Lives in an inner scope so that its end deletes the timer, which the live count after the
    // scope then confirms.
    QObject owner;
    kit::UiTimer::periodic(&owner, base::Second * 600, [&] { seen.push_back(base::Now() - start); });
    QCOMPARE(kit::UiTimer::liveCount(), live + 1);
    // An hour holds six periods of 600 s. Each tick must be delivered at its own time: if the
    // clock already stood at 3600 s when the first one ran, fire() would drop the missed
    // deadlines, go on to 4200 s and leave a single entry in seen.
    ui.advance(base::Hour);
  }
  std::vector<base::Duration> want;
  for (int i = 1; i <= 6; ++i) want.push_back(base::Second * 600 * i);
  QCOMPARE(seen, want);
  ui.drain();
  QCOMPARE(kit::UiTimer::liveCount(), live);
}

void WidgetsTest::cancelledAndOrphanedTimersNeverFire() {
  UiClock ui;
  int live = kit::UiTimer::liveCount();
  int fired = 0;
  QObject keeper;
  // The keeper outlives the test body, so this timer can only be stopped by cancel(), whereas the
  // other two are stopped by deleting their owners.
  auto* cancelled = kit::UiTimer::periodic(&keeper, base::Second, [&] { ++fired; });
  auto* owner = new QObject;
  kit::UiTimer::once(owner, base::Second * 5, [&] { ++fired; });
  auto* owner2 = new QObject;
  kit::UiTimer::periodic(owner2, base::Second, [&] { ++fired; });

  cancelled->cancel();
  cancelled->cancel();  // idempotent
  QVERIFY(!cancelled->isActive());
  delete owner;
  // The clock has already queued owner2's first tick when the owner goes.
  ui.clock().Advance(base::Second);
  // The first tick is by now a posted call waiting in the event queue. Deleting the owner deletes
  // the timer, and Qt drops the events posted to a deleted object, so the minute below has nothing
  // to deliver.
  delete owner2;
  ui.advance(base::Minute);
  QCOMPARE(fired, 0);
  // cancel() stops a timer but leaves the object alive, and the live count falls only in the
  // destructor.
  delete cancelled;
  QCOMPARE(kit::UiTimer::liveCount(), live);
}

void WidgetsTest::onceTimerFiresOnceAndGoes() {
  UiClock ui;
  int live = kit::UiTimer::liveCount();
  QObject owner;
  std::vector<base::Duration> seen;
  auto start = ui.now();
  // Held in a QPointer because the timer deletes itself after firing; a plain pointer would dangle
  // by the time of the last checks.
  QPointer<kit::UiTimer> t = kit::UiTimer::once(&owner, base::Millisecond * 1200, [&] { seen.push_back(base::Now() - start); });
  ui.advance(base::Millisecond * 1199);
  QVERIFY(seen.empty());
  QVERIFY(t && t->isActive());
  // Runs far past the deadline, yet the callback reads 1200 ms, since it is called when the clock
  // stands at its deadline and not at the end of the advance.
  ui.advance(base::Hour);
  QCOMPARE(seen, std::vector<base::Duration>{base::Millisecond * 1200});
  QVERIFY2(t.isNull(), "a fired one-shot timer deletes itself");
  QCOMPARE(kit::UiTimer::liveCount(), live);
}

void WidgetsTest::setStateRebuildsOnceAndDisposedPagesIgnoreLateWork() {
  UiClock ui;
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  auto* root = new CountingPage("Root");
  nav->setRoot(root);
  auto* page = new CountingPage("Second");
  nav->push(page, "Second");

  page->setState([&] {
    page->text = "00:05";
    page->shown = false;
  });
  // The push alone does not count as a rebuild, so the first setState gives 1.
  QCOMPARE(page->rebuildCount(), 1);
  QCOMPARE(page->label->text(), QString("00:05"));
  // The view is never shown, so isVisible() would be false in either case; isHidden() tells what
  // setVisible(false) did to the label itself.
  QVERIFY(page->label->isHidden());
  QLabel* label = page->label;
  page->setState([&] { page->text = "00:06"; });
  QCOMPARE(page->label, label);  // widgets are kept, not made again

  int late = 0;
  // Wraps a callback for work that may finish late. It is called three times: while the page lives
  // (adds 1), after its disposal (10 is ignored) and after its deletion (100 is ignored), so late
  // must end at 1.
  auto cont = page->guarded([&](int n) { late += n; });
  cont(1);
  QPointer<CountingPage> gone = page;
  nav->pop();
  // pop() disposes the page at once but leaves the object in place until the event loop runs,
  // which is why page can still be read here and gone turns null only after the drain.
  QVERIFY(page->isDisposed());
  QCOMPARE(page->disposed, 1);
  cont(10);
  page->setState([&] { page->text = "late"; });
  // Two rebuilds came before the pop; the late setState adds none.
  QCOMPARE(page->rebuildCount(), 2);
  ui.drain();
  QVERIFY(gone.isNull());
  cont(100);
  QCOMPARE(late, 1);
}

void WidgetsTest::pushAndBackArrowDeliverTheResultOnce() {
  UiClock ui;
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  view.show();
  nav->setRoot(new CountingPage("Home"));

  QVariantList results;
  auto* settings = new CountingPage("Settings");
  nav->push(settings, "Settings", [&](QVariant r) { results.append(r); });
  QCOMPARE(nav->top(), settings);
  // Found from a label inside the page, so code deep in a page needs no pointer to its navigator.
  QCOMPARE(kit::Navigator::of(settings->label), nav);
  auto* title = nav->findChild<QLabel*>("AppBarTitle");
  QVERIFY(title);
  QCOMPARE(title->text(), QString("Settings"));

  // The page pops itself with its result.
  nav->pop(QVariantMap{{"logout", true}, {"isServiceReset", false}});
  // The settings page is already off the stack, so this pop meets only the root, and the callback
  // must not run a second time.
  nav->pop(QVariant("again"));  // the root stays; nothing more is delivered
  QCOMPARE(results.size(), 1);
  QCOMPARE(results[0].toMap().value("logout").toBool(), true);

  // The back arrow pops with an empty result, once.
  auto* releases = new CountingPage("Releases");
  nav->push(releases, "1.4.2", [&](QVariant r) { results.append(r); });
  // Looked up from the page's parent, because the arrow belongs to the frame around the page and
  // not to the page.
  auto* back = releases->parentWidget()->findChild<QWidget*>("BackButton");
  QVERIFY(back);
  QTest::mouseClick(back, Qt::LeftButton);
  ui.drain();
  QCOMPARE(results.size(), 2);
  // An invalid QVariant is how a caller tells the back arrow from a page that popped itself with a
  // result.
  QVERIFY(!results[1].isValid());
  QCOMPARE(nav->top()->objectName(), QString("Home"));
  QCOMPARE(nav->depth(), 1);
}

void WidgetsTest::pushFullHasNoTopBarAndKeepsThePageBeneath() {
  UiClock ui;
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  view.show();
  auto* start = new CountingPage("Start");
  nav->setRoot(start);
  auto* root = new CountingPage("Root");
  nav->pushFull(root);
  ui.drain();
  QCOMPARE(nav->top(), root);
  QCOMPARE(nav->depth(), 2);
  QVERIFY(!nav->findChild<QWidget*>("AppBar"));
  // A widget's geometry is relative to its parent, while rect() starts at 0, 0; the two being
  // equal means the page fills the navigator with no strip left for a bar.
  QCOMPARE(root->geometry(), nav->rect());
  // The page beneath is hidden but not disposed, so its state is still there when the pop brings
  // it back.
  QVERIFY(root->isVisible() && !start->isVisible() && !start->isDisposed());
  nav->pop();
  ui.drain();
  QCOMPARE(nav->top(), start);
  QVERIFY(start->isVisible());
}

void WidgetsTest::setRootAndReplacementDisposeThePagesTheyRemove() {
  UiClock ui;
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  auto* splash = new CountingPage("Splash");
  nav->setRoot(splash);
  auto* rootPage = new CountingPage("Root");
  // The new page takes the place of the old one, so the depth stays 1 instead of growing to 2.
  nav->pushReplacement(rootPage);
  QVERIFY(splash->isDisposed());
  QCOMPARE(nav->depth(), 1);
  auto* pushed = new CountingPage("Pushed");
  nav->push(pushed, "Pushed");
  auto h = nav->showDialog(new QLabel("dialog"), true);
  auto* signIn = new CountingPage("SignIn");
  // Has to clear the whole stack at once: the root, the page pushed over it and the open dialog.
  // No drain follows, because the checks read the removed pages, which are disposed by then but
  // not yet deleted.
  nav->setRoot(signIn);
  QVERIFY(rootPage->isDisposed());
  QVERIFY(pushed->isDisposed());
  QVERIFY(!h->isOpen());
  QCOMPARE(nav->top(), signIn);
  QCOMPARE(nav->depth(), 1);
}

void WidgetsTest::dialogHandleClosesItsOwnDialogOnly() {
  UiClock ui;
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  view.show();
  nav->setRoot(new CountingPage("Home"));

  TwoButtons first("First"), second("Second");
  auto h1 = nav->showDialog(first.w, false);
  auto h2 = nav->showDialog(second.w, false);
  QVariantList closed1, closed2;
  h1->onClosed([&](QVariant r) { closed1.append(r); });
  h2->onClosed([&](QVariant r) { closed2.append(r); });

  h1->close(QString("from code"));  // the lower one, while the second lies over it
  // A second close is ignored: closed1 must hold the first result alone.
  h1->close(QString("twice"));
  ui.drain();
  QVERIFY(!h1->isOpen());
  QVERIFY(h2->isOpen());
  QCOMPARE(closed1, QVariantList{QString("from code")});
  QVERIFY(closed2.isEmpty());
  QCOMPARE(nav->dialogCount(), 1);
  QVERIFY(second.w->isVisible());

  // Closed without a result, and onClosed still runs once; only the number of calls is checked
  // here.
  h2->close();
  ui.drain();
  QCOMPARE(closed2.size(), 1);
  QCOMPARE(nav->dialogCount(), 0);
}

// A dialog closes only where it is dismissible and the gesture is a tap outside or Escape. The tap
// inside guards against a barrier that also reacts to clicks on the dialog it carries.
void WidgetsTest::barrierTapAndEscapeCloseOnlyDismissibleDialogs_data() {
  QTest::addColumn<bool>("dismissible");
  QTest::addColumn<QString>("gesture");
  QTest::addColumn<bool>("closes");
  QTest::newRow("dismissible, tap outside") << true << "tap-outside" << true;
  QTest::newRow("dismissible, Escape") << true << "escape" << true;
  QTest::newRow("dismissible, tap inside") << true << "tap-inside" << false;
  QTest::newRow("modal, tap outside") << false << "tap-outside" << false;
  QTest::newRow("modal, Escape") << false << "escape" << false;
}

void WidgetsTest::barrierTapAndEscapeCloseOnlyDismissibleDialogs() {
  QFETCH(bool, dismissible);
  QFETCH(QString, gesture);
  QFETCH(bool, closes);
  UiClock ui;
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  view.show();
  auto* home = new CountingPage("Home");
  // Covers the top 100 pixels of the page, where the outside tap at (10, 10) lands. Its click
  // count must stay 0 in every row, which shows that the barrier keeps the tap from the page even
  // when the dialog does not close.
  auto* beneath = new QPushButton("beneath", home);
  beneath->setGeometry(0, 0, 420, 100);
  int beneathClicks = 0;
  connect(beneath, &QPushButton::clicked, [&] { ++beneathClicks; });
  nav->setRoot(home);
  QVERIFY(QTest::qWaitForWindowExposed(&view));

  TwoButtons d("Dialog");
  auto h = nav->showDialog(d.w, dismissible);
  int closedCalls = 0;
  h->onClosed([&](QVariant r) {
    // Counted before the check, because a failing QVERIFY returns from this lambda only and the
    // test body would run on.
    ++closedCalls;
    QVERIFY(!r.isValid());
  });
  QWidget* barrier = d.w->parentWidget();
  if (gesture == "tap-outside") {
    QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(10, 10));  // over the button beneath
  } else if (gesture == "tap-inside") {
    // The dialog's own corner, away from both buttons, so that no button click takes part.
    QTest::mouseClick(d.w, Qt::LeftButton, {}, QPoint(2, 2));
  } else {
    // Keys go to the widget that has the focus, as they would for a user; the barrier stands in
    // when nothing has it.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : barrier, Qt::Key_Escape);
  }
  ui.drain();
  QCOMPARE(!h->isOpen(), closes);
  QCOMPARE(closedCalls, closes ? 1 : 0);
  QCOMPARE(beneathClicks, 0);
}

void WidgetsTest::dialogKeyboardFocusAndSpace() {
  UiClock ui;
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  view.show();
  auto* home = new CountingPage("Home");
  auto* beneath = new QPushButton("beneath", home);
  nav->setRoot(home);
  // focusWidget() reports a widget only while its window is active, so the window has to be active
  // before the first focus check.
  QApplication::setActiveWindow(&view);
  QVERIFY(QTest::qWaitForWindowActive(&view));

  TwoButtons d("Confirm");
  auto h = nav->showDialog(d.w, false);
  int yes = 0, no = 0;
  // Closes the dialog and counts, while No below only counts. The dialog therefore stays open
  // after Space on No, and the test can go on to Yes.
  connect(d.yes, &QPushButton::clicked, [&] { h->close(QString("yes")), ++yes; });
  connect(d.no, &QPushButton::clicked, [&] { ++no; });
  QCOMPARE(QApplication::focusWidget(), d.yes);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), d.no);
  // Tab keeps to the dialog: after its last control comes its first again.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), d.yes);
  QVERIFY(QApplication::focusWidget() != beneath);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QCOMPARE(QApplication::focusWidget(), d.no);
  // Space presses the focused button. The focus has gone from Yes to No, round to Yes and back to
  // No; one more Tab then wraps to Yes, whose press closes the dialog.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  QCOMPARE(no, 1);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  ui.drain();
  QCOMPARE(yes, 1);
  QVERIFY(!h->isOpen());
}

void WidgetsTest::toastGoesAfterItsTime_data() {
  QTest::addColumn<int>("ms");
  QTest::newRow("side menu and home screen: 1.2 s") << 1200;
  QTest::newRow("settings screen: 2 s") << 2000;
}

void WidgetsTest::toastGoesAfterItsTime() {
  QFETCH(int, ms);
  UiClock ui;
  QWidget page;
  page.resize(420, 640);
  page.show();
  // This row leaves the duration out, so that it also checks the default of the short overload.
  if (ms == 1200) {
    kit::showToast(&page, "Log uploaded");
  } else {
    kit::showToast(&page, "Log uploaded", base::Millisecond * ms);
  }
  QWidget* t = kit::currentToast(&page);
  QVERIFY(t);
  QVERIFY(t->isVisible());
  // The box ends 50 above the page's lower edge: 640 - 50 = 590, so bottom() is 589.
  QVERIFY(t->geometry().bottom() < 640 && t->geometry().bottom() > 500);
  // Halving an odd rest rounds, so the centre may be one pixel off 210.
  QVERIFY(qAbs(t->geometry().center().x() - 210) <= 1);  // centred
  // One millisecond short of the end the toast must still be there; the next one takes it away.
  ui.advance(base::Millisecond * (ms - 1));
  QVERIFY(kit::currentToast(&page));
  ui.advance(base::Millisecond);
  QVERIFY(!kit::currentToast(&page));

  // A new toast replaces the one shown and keeps its own time.
  kit::showToast(&page, "one");
  ui.advance(base::Millisecond * 1000);
  kit::showToast(&page, "two");
  // Counted from the first toast, "two" appears at 1000 ms and lasts until 2200. At 2000 the end
  // of "one" at 1200 has passed, so a timer that outlived its toast would have shown by now.
  ui.advance(base::Millisecond * 1000);
  QWidget* two = kit::currentToast(&page);
  QVERIFY(two);
  QCOMPARE(two->findChild<QLabel*>("ToastText")->text(), QString("two"));
  QCOMPARE(page.findChildren<QWidget*>("Toast").size(), 1);
}

void WidgetsTest::toastTextShrinksThenElides() {
  QFont f("DejaVu Sans");
  f.setPixelSize(16);
  // The arguments after the font are the width, the largest number of lines and the smallest pixel
  // size.
  auto fit = kit::fitText("Short", f, 300, 5, 10);
  QCOMPARE(fit.font.pixelSize(), 16);
  QCOMPARE(fit.lines, 1);
  QVERIFY(!fit.elided);

  QString longer = QString("word ").repeated(40).trimmed();
  fit = kit::fitText(longer, f, 300, 5, 10);
  QVERIFY(fit.font.pixelSize() < 16);  // shrunk to fit in 5 lines
  QVERIFY(fit.font.pixelSize() >= 10);
  QVERIFY(fit.lines <= 5);
  // Shrinking alone was enough here, so no text may be lost.
  QVERIFY(!fit.elided);

  fit = kit::fitText(QString("word ").repeated(400).trimmed(), f, 300, 5, 10);
  // Even at 10 the 400 words need more than five lines, so the loop stops at the minimum and the
  // rest is cut.
  QCOMPARE(fit.font.pixelSize(), 10);
  QCOMPARE(fit.lines, 5);
  QVERIFY(fit.elided);
  QVERIFY(fit.text.endsWith(QChar(0x2026)));
  QFontMetrics fm(fit.font);
  // Covers the last line too: the ellipsis must fit within the width and not be added beyond it.
  for (const QString& line : fit.text.split('\n')) QVERIFY(fm.horizontalAdvance(line) <= 300);
}

void WidgetsTest::snackBarIsReplacedClosedByOkAndTimesOut() {
  UiClock ui;
  QWidget page;
  page.resize(420, 640);
  page.show();
  kit::showSnackBarWithKey(&page, "First notice");
  QWidget* first = kit::currentSnackBar(&page);
  QVERIFY(first);
  QCOMPARE(first->geometry().bottom(), 639);
  QCOMPARE(first->width(), 420);
  // With the first bar shown at 0 s and the second at 3 s, their ends fall at 4 s and 7 s. The
  // steps below look at 5 s, past the first end, then at 6.999 s and at 7 s.
  ui.advance(base::Second * 3);
  kit::showSnackBarWithKey(&page, "Second notice");
  QWidget* second = kit::currentSnackBar(&page);
  // The two addresses can be compared because the first bar is only scheduled for deletion: its
  // memory is not free for reuse until the event loop runs.
  QVERIFY(second && second != first);
  QCOMPARE(second->findChild<QLabel*>("SnackBarText")->text(), QString("Second notice"));
  ui.drain();
  QCOMPARE(page.findChildren<QWidget*>("SnackBar").size(), 1);
  // The first one's time ending does not touch the second.
  ui.advance(base::Second * 2);
  QCOMPARE(kit::currentSnackBar(&page), second);
  ui.advance(base::Millisecond * 1999);
  QCOMPARE(kit::currentSnackBar(&page), second);
  ui.advance(base::Millisecond);
  QVERIFY(!kit::currentSnackBar(&page));

  // "OK" only closes it.
  kit::showSnackBarWithKey(&page, "Third");
  auto* ok = kit::currentSnackBar(&page)->findChild<QPushButton*>("SnackBarAction");
  QCOMPARE(ok->text(), QString("OK"));
  QTest::mouseClick(ok, Qt::LeftButton);
  // The button's close hides the bar at once; the drain also runs its deferred deletion.
  ui.drain();
  QVERIFY(!kit::currentSnackBar(&page));
}

void WidgetsTest::closeApplicationGoesToTheInstalledHandler() {
  std::vector<int> statuses;
  kit::setCloseApplicationHandler([&](int s) { statuses.push_back(s); });
  kit::closeApplication(0);
  kit::closeApplication(3);
  // Taken out again because the lambda refers to statuses, a local that ends with this test.
  kit::setCloseApplicationHandler(nullptr);
  QCOMPARE(statuses, (std::vector<int>{0, 3}));
}

void WidgetsTest::animationsFollowTheClock() {
  UiClock ui;
  QVariantAnimation anim;
  anim.setStartValue(0.0);
  anim.setEndValue(1.0);
  anim.setDuration(1000);
  anim.start();
  // The default easing is linear, so 250 of 1000 ms gives 0.25, and 500 ms more gives 0.75. The
  // last advance goes beyond the end, where the value stays at 1.0 and the animation stops.
  ui.advance(base::Millisecond * 250);
  QVERIFY(qAbs(anim.currentValue().toDouble() - 0.25) < 0.02);
  ui.advance(base::Millisecond * 500);
  QVERIFY(qAbs(anim.currentValue().toDouble() - 0.75) < 0.02);
  ui.advance(base::Second);
  QCOMPARE(anim.state(), QAbstractAnimation::Stopped);
  QCOMPARE(anim.currentValue().toDouble(), 1.0);
}

void WidgetsTest::countdownFormat_data() {
  QTest::addColumn<int>("seconds");
  QTest::addColumn<QString>("text");
  QTest::newRow("ten minutes") << 600 << "10:00";
  QTest::newRow("one minute one second") << 61 << "01:01";
  QTest::newRow("last second") << 1 << "00:01";
  QTest::newRow("just under an hour") << 3599 << "59:59";
  QTest::newRow("an hour: minutes within the hour") << 3600 << "00:00";
  // Whole hours are dropped: 5400 s are 90 minutes, and 90 modulo 60 leaves 30. In the same way
  // 3600 s read as 00:00, just like a target that has passed.
  QTest::newRow("an hour and a half") << 5400 << "30:00";
  QTest::newRow("past the target") << -5 << "00:00";
}

void WidgetsTest::countdownFormat() {
  QFETCH(int, seconds);
  QFETCH(QString, text);
  QCOMPARE(kit::CountdownText::format(base::Second * seconds), text);
}

void WidgetsTest::countdownTicksOncePerSecondToItsZeroText() {
  UiClock ui;
  int live = kit::UiTimer::liveCount();
  QWidget owner;
  auto* c = new kit::CountdownText(ui.now() + base::Second * 600, "Reset done", &owner);
  // The text is there from construction, before the first tick, so the list starts with the full
  // time.
  QStringList seen{c->text()};
  int zero = 0;
  c->setOnZero([&] { ++zero; });
  // After the loop seen holds 601 texts, and the index is the number of seconds gone: seen[1] has
  // 599 s left, seen[599] has 1 s, and seen[600] is the zero text.
  for (int i = 0; i < 600; ++i) {
    ui.advance(base::Second);
    seen.append(c->text());
  }
  QCOMPARE(seen.first(), QString("10:00"));
  QCOMPARE(seen[1], QString("09:59"));
  QCOMPARE(seen[599], QString("00:01"));
  QCOMPARE(seen.last(), QString("Reset done"));
  // removeDuplicates() returns how many entries it removed and changes the list, so it comes after
  // the checks by index.
  QCOMPARE(seen.removeDuplicates(), 0);  // one new text every second
  QCOMPARE(zero, 1);
  QVERIFY(!c->isRunning());
  ui.advance(base::Minute);
  QCOMPARE(zero, 1);
  // The countdown itself still lives under owner; the count is back because its timer went when
  // zero was reached.
  QCOMPARE(kit::UiTimer::liveCount(), live);
}

void WidgetsTest::shrinkingLabelKeepsItsTextAndShrinksWhatItShows() {
  QFont f("DejaVu Sans");
  f.setPixelSize(18);
  const QString text = "Please check your credentials and try to login again";
  kit::ShrinkingLabel label(text, f, 10, 2);
  // At most two lines, and no size below 10. The label is never shown: shownText(), shownFont()
  // and isElided() compute the fit from the current width on each call, so a resize is enough and
  // no paint is needed.
  label.resize(400, 60);
  QCOMPARE(label.shownFont().pixelSize(), 18);
  QVERIFY(!label.isElided());
  label.resize(150, 60);
  QVERIFY(label.shownFont().pixelSize() < 18);
  // One line break at most, since two lines are allowed.
  QVERIFY(label.shownText().count('\n') <= 1);
  label.resize(40, 60);
  // At 40 wide the text does not fit in two lines even at the minimum, so the size stops there and
  // the text is cut.
  QCOMPARE(label.shownFont().pixelSize(), 10);
  QVERIFY(label.isElided());
  QCOMPARE(label.text(), text);  // the whole text stays the label's text
  label.setText("OK");
  QCOMPARE(label.shownText(), QString("OK"));
}

void WidgetsTest::sidecarListsNamedElements() {
  QWidget top;
  top.setObjectName("Top");
  top.resize(420, 640);
  auto* title = new QLabel("1.4.2", &top);
  title->setObjectName("Title");
  title->setGeometry(10, 20, 100, 30);
  auto* box = new QWidget(&top);
  // The box has no name but shifts its child: 50 + 5 = 55 and 100 + 6 = 106 are the button's place
  // in the window, which is what the list must give.
  box->setGeometry(50, 100, 200, 200);
  auto* ok = new QPushButton("OK", box);  // unnamed parent: position is still the window's
  ok->setObjectName("OkButton");
  ok->setGeometry(5, 6, 80, 36);
  auto* hidden = new QLabel("gone", &top);
  hidden->setObjectName("Hidden");
  hidden->hide();
  new QLabel("no name", &top);
  top.show();

  QJsonObject doc = QJsonDocument::fromJson(kit::sidecarJson(&top)).object();
  QCOMPARE(doc["width"].toInt(), 420);
  QMap<QString, QJsonObject> byName;
  // Keyed by name in a QMap, whose keys come out sorted, so the comparison below does not depend
  // on the order of the elements. The unnamed label and box must be missing, while the hidden
  // label is listed as not shown.
  for (const auto& v : doc["elements"].toArray()) byName[v.toObject()["objectName"].toString()] = v.toObject();
  QCOMPARE(byName.keys(), (QStringList{"Hidden", "OkButton", "Title", "Top"}));
  QCOMPARE(byName["Title"]["text"].toString(), QString("1.4.2"));
  QCOMPARE(byName["Title"]["class"].toString(), QString("QLabel"));
  QCOMPARE(byName["OkButton"]["x"].toInt(), 55);
  QCOMPARE(byName["OkButton"]["y"].toInt(), 106);
  QCOMPARE(byName["OkButton"]["width"].toInt(), 80);
  QCOMPARE(byName["OkButton"]["shown"].toBool(), true);
  QCOMPARE(byName["Hidden"]["shown"].toBool(), false);
  // The key is left out altogether, not written as false, for an element without the focus.
  QVERIFY(!byName["OkButton"].contains("focused"));
  // The element with the keyboard focus says so; no other does.
  top.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&top));
  ok->setFocus();
  doc = QJsonDocument::fromJson(kit::sidecarJson(&top)).object();
  QStringList focused;
  for (const auto& v : doc["elements"].toArray())
    if (v.toObject()["focused"].toBool()) focused << v.toObject()["objectName"].toString();
  QCOMPARE(focused, QStringList{"OkButton"});
}

void WidgetsTest::sidecarFromEnvironmentFollowsPaints() {
  QTemporaryDir dir;
  const QString path = dir.filePath("sidecar.json");
  UiClock ui;
  {
    // Unset: nothing is written.
    qunsetenv("CORVANTA_UI_SIDECAR");
    QWidget top;
    top.resize(420, 640);
    // Installed while the variable is unset, so showing and painting this window must leave no
    // file behind.
    kit::installSidecarFromEnv(&top);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    ui.drain();
    QVERIFY(!QFile::exists(path));
  }
  // Has to be set before the install call below, which takes the path from the environment.
  qputenv("CORVANTA_UI_SIDECAR", path.toUtf8());
  QWidget top;
  top.setObjectName("View");
  top.resize(420, 640);
  auto* label = new QLabel("Connect", &top);
  label->setObjectName("ConnectingButton");
  label->resize(200, 40);
  kit::installSidecarFromEnv(&top);
  top.show();
  QVERIFY(QTest::qWaitForWindowExposed(&top));
  // Paints at once, so that the file reflects the window as it is now and not an earlier state of
  // its layout.
  top.repaint();
  ui.drain();
  // Gives an empty array when the file cannot be opened, so a file that was never written fails
  // the comparison.
  auto read = [&] {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  QCOMPARE(read(), kit::sidecarJson(&top));  // the harness's writer, the same text
  label->setText("Connecting");
  // Only the label is painted again, not the window; the file must follow the paints of children
  // as well.
  label->repaint();
  ui.drain();
  QVERIFY(read().contains("\"Connecting\""));
  QCOMPARE(read(), kit::sidecarJson(&top));
  // The environment belongs to the whole process, so the variable would otherwise reach the tests
  // that follow.
  qunsetenv("CORVANTA_UI_SIDECAR");
}

// The start-up benchmark's finish line: the clock's time at the end of the
// first paint, written once; later paints leave it alone.
void WidgetsTest::firstPaintStampWrittenOnce() {
  QTemporaryDir dir;
  const QString path = dir.filePath("first-paint");
  UiClock ui;
  auto read = [&] {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
  };
  // The expected contents of the file: the time since the clock's epoch in nanoseconds, as decimal
  // digits.
  auto nanos = [](base::TimePoint t) {
    return QByteArray::number(static_cast<qlonglong>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
  };
  qputenv("CORVANTA_UI_FIRST_PAINT", path.toUtf8());
  QWidget top;
  top.resize(420, 640);
  new QLabel("Corvanta", &top);
  kit::installFirstPaintStampFromEnv(&top);
  ui.drain();
  QVERIFY(!QFile::exists(path));  // nothing painted yet
  // Moves the clock between the install and the first paint; a stamp taken at install time would
  // then differ from painted and fail.
  ui.advance(base::Millisecond * 250);
  const base::TimePoint painted = ui.now();
  top.show();
  QVERIFY(QTest::qWaitForWindowExposed(&top));
  top.repaint();
  ui.drain();
  QCOMPARE(read(), nanos(painted));
  // The clock has moved on before this repaint, so a second write would leave a later time in the
  // file.
  ui.advance(base::Second);
  top.repaint();
  ui.drain();
  QCOMPARE(read(), nanos(painted));
  qunsetenv("CORVANTA_UI_FIRST_PAINT");
}

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
