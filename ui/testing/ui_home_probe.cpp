// The home screen in a process of its own, offscreen on the manual clock, for
// the end-to-end tests: it runs beside the real service in the simulator's
// world, takes the service's real answers and steps only its own timers.
//
//   ui_home_probe held    the service already holds a session: the Config goes
//                         unanswered (its 10 s stepped), the first status shows
//                         the session, then a connect from another caller; the
//                         clock steps to 1 ms before the 60-s time-out and then
//                         past it
//   ui_home_probe early   the service has just started: the Config answered,
//                         then a press on START
//   ui_home_probe watch SECONDS
//                         once the service is ready, the start-up check's
//                         own connect (a press on START if it made none); then
//                         the clock runs at twice real time for up to SECONDS,
//                         and each change of what the screen shows (button
//                         label, state line, snack bar) is recorded ("trace":
//                         "label|line|snack"), with the steps still only named
//                         ("steps") and whether a sign-out ran ("signingOut");
//                         it ends early once a snack bar was followed by
//                         "Connected" again
//
// It prints one JSON object: what the screen showed at each point ("ready",
// "stateAfterStatus", "snackBefore", "ueStateBefore", "snack", "ueState",
// "button", "line", "connectedByItself"), or {"failed": step} and exits with 1.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/base/json.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "ui/pages/home_page.h"
#include "ui/services/ueapp.h"
#include "ui/testing/screen_probe.h"

using namespace std::chrono_literals;
using ui::ConnectionBtnState;
using ui::testing::fail;
using ui::testing::waitFor;

namespace {

base::Json g_out = base::Json::object();

// Every text the snack bar shows (its "OK" action left out).
std::string snackText(QWidget* page) {
  QWidget* notice = kit::currentSnackBar(page);
  if (!notice) return {};
  QStringList parts;
  for (QLabel* l : notice->findChildren<QLabel*>())
    if (!l->text().isEmpty() && l->text() != "OK") parts << l->text();
  return parts.join(" ").toStdString();
}

const char* stateName(ConnectionBtnState s) {
  switch (s) {
    case ConnectionBtnState::Connected: return "Connected";
    case ConnectionBtnState::Connecting: return "Connecting";
    case ConnectionBtnState::Connect: return "Connect";
    case ConnectionBtnState::SoftConnect: return "SoftConnect";
    case ConnectionBtnState::Disconnected: return "Disconnected";
    case ConnectionBtnState::Disconnecting: return "Disconnecting";
    case ConnectionBtnState::Disconnect: return "Disconnect";
    case ConnectionBtnState::SoftDisconnect: return "SoftDisconnect";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString mode = argc > 1 ? QString(argv[1]) : QString();
  if (mode != "held" && mode != "early" && mode != "watch") {
    std::fprintf(stderr, "usage: ui_home_probe held|early|watch SECONDS\n");
    return 2;
  }
  if (!ui::testing::startProbe(UI_ASSETS_DIR)) return 2;

  kit::testing::UiClock clock;
  ui::ueapp::startReceiving();
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  int signedOut = 0;  // the screen's hand-backs to the sign-in screen
  auto* page = new ui::HomePageNewUIV2({}, nullptr, [&signedOut] { ++signedOut; });
  nav->setRoot(page);
  view.show();
  clock.drain();
  ui::HomePageNewUIV2State& s = page->state();

  if (mode == "held") {
    // The service sends nothing for a Config while it holds a session: the
    // screen becomes usable at the Config's time-out.
    if (waitFor(clock, [&] { return s.isUeAppReady; }, 3000)) return fail("config answered");
    clock.advance(10s);
    if (!waitFor(clock, [&] { return s.isUeAppReady; }, 5000)) return fail("config time-out");
    g_out["ready"] = true;
    // The status beat asks the service; its answer shows the session.
    clock.advance(5s);
    if (!waitFor(clock, [&] { return s.ueState.value_or("") == "SessionConnected"; }, 15000))
      return fail("status");
    g_out["stateAfterStatus"] = stateName(s.connectionBtnState.value());
    // Off the 5-s beat of the status timer, so the time-out and a beat never
    // meet (a status answered right after the time-out would show the
    // session again at once).
    clock.advance(2500ms);
    (void)waitFor(clock, [] { return false; }, 300);
    // A connect from another caller (as a reconnect request makes it).
    s.connect();
    // Real time for the service to take the Connect and (not) answer.
    (void)waitFor(clock, [] { return false; }, 3000);
    clock.advance(60s - 1ms);
    (void)waitFor(clock, [] { return false; }, 500);
    g_out["snackBefore"] = snackText(page);
    g_out["ueStateBefore"] = s.ueState.value_or("").toStdString();
    clock.advance(1ms);
    clock.drain();
  } else if (mode == "watch") {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (!waitFor(clock, [&] { return s.isUeAppReady; }, 20000)) return fail("config");
    // The start-up check reads the service ready from a status (5-s ticks).
    QElapsedTimer t;
    t.start();
    while (!s.servicesReady) {
      if (t.elapsed() > 120000) return fail("services ready");
      clock.advance(1s);
      (void)waitFor(clock, [] { return false; }, 100);
    }
    g_out["ready"] = true;
    // The tick that found the service ready connects by itself while the
    // screen is disconnected; a press on START only when it did not.
    const bool byItself = waitFor(
        clock, [&] { return s.connectionBtnState.value() != ConnectionBtnState::Disconnected; }, 3000);
    g_out["connectedByItself"] = byItself;
    if (!byItself) {
      QWidget* b = page->elements().button;
      QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
      clock.drain();
    }
    base::Json trace = base::Json::array();
    std::string last;
    bool snackSeen = false;
    t.restart();
    while (t.elapsed() < seconds * 1000LL) {
      const std::string snack = snackText(page);
      const std::string now = page->elements().button->getState().toStdString() + "|" +
                              page->elements().stateLine->text().toStdString() + "|" + snack;
      if (now != last) {
        trace.push_back(now);
        last = now;
      }
      snackSeen = snackSeen || !snack.empty();
      if (snackSeen && snack.empty() && page->elements().stateLine->text() == "Connected") break;
      clock.advance(100ms);
      (void)waitFor(clock, [] { return false; }, 50);
    }
    g_out["trace"] = trace;
    base::Json steps = base::Json::array();
    for (const QString& n : s.namedSteps) steps.push_back(n.toStdString());
    g_out["steps"] = steps;
    g_out["signingOut"] = s.logoutInProgress || signedOut > 0;
  } else {
    if (!waitFor(clock, [&] { return s.isUeAppReady; }, 20000)) return fail("config");
    g_out["ready"] = true;
    if (s.connectionBtnState.value() != ConnectionBtnState::Disconnected) return fail("start");
    // A press on START: the button's own handler, 120 ms later the request.
    QWidget* b = page->elements().button;
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    clock.drain();
    clock.advance(120ms);
    if (!waitFor(clock, [&] { return !snackText(page).empty(); }, 20000)) return fail("connect answer");
  }
  g_out["snack"] = snackText(page);
  g_out["ueState"] = s.ueState.value_or("").toStdString();
  g_out["button"] = stateName(s.connectionBtnState.value());
  g_out["line"] = page->elements().stateLine->text().toStdString();
  std::printf("%s\n", g_out.dump().c_str());
  std::fflush(stdout);
  delete nav;
  ui::ueapp::testing::reset();
  return 0;
}
