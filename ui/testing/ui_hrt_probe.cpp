// The "Enable HRT" row in a process of its own, offscreen on the manual
// clock, for the end-to-end tests: it runs beside the real service in the
// simulator's world and takes the service's real answers.
//
//   ui_hrt_probe on|off   stores "hrt" as the other value, opens the settings
//                         screen, moves the "Enable HRT" switch, presses Update,
//                         waits for the service's answer and then steps the
//                         2 s that follow
//
// The screen is the settings screen. It prints one JSON object: the toast,
// the switch and the stored "hrt" after the outcome, whether the screen
// closed and the result it closed with; or
// {"failed": step} and exits with 1.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdio>

#include "common/base/json.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_hrt.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/testing/screen_probe.h"

using namespace std::chrono_literals;
using ui::testing::fail;
using ui::testing::waitFor;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString mode = argc > 1 ? QString(argv[1]) : QString();
  if (mode != "on" && mode != "off") {
    std::fprintf(stderr, "usage: ui_hrt_probe on|off\n");
    return 2;
  }
  const bool value = mode == "on";
  if (!ui::testing::startProbe()) return 2;

  kit::testing::UiClock clock;
  ui::ueapp::startReceiving();
  ui::TPrefs::getInstance().setBool("hrt", !value);
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  nav->setRoot(new ui::testing::BlankPage);
  auto* screen = new ui::SettingsPage;
  base::Json out = base::Json::object();
  bool closed = false;
  nav->push(screen, "Settings", [&](QVariant r) {
    closed = true;
    QVariantMap m = r.toMap();
    out["result"] = {{"logout", m.value("logout").toBool()}, {"isServiceReset", m.value("isServiceReset").toBool()}};
  });
  view.show();
  clock.drain();

  QTest::mouseClick(screen->state().hrtSwitch()->toggle(), Qt::LeftButton);
  clock.drain();
  auto* update = view.findChild<QPushButton*>("HrtDialogUpdate");
  if (!update) return fail("no dialog");
  QTest::mouseClick(update, Qt::LeftButton);
  clock.drain();
  // The answer ends the request: the dialog closes at once on a success, 2 s
  // (on the clock) after a failure.
  if (!waitFor(clock, [] { return ui::ueapp::pendingRequest() != QString("EnableTpm"); }, 60000))
    return fail("answer");
  QString toast;
  if (QWidget* t = kit::currentToast(screen))
    if (auto* l = t->findChild<QLabel*>("ToastText")) toast = l->text().remove(QChar('\n'));
  clock.advance(2s);
  clock.drain();
  if (toast.isEmpty() && !closed)
    if (QWidget* t = kit::currentToast(screen))
      if (auto* l = t->findChild<QLabel*>("ToastText")) toast = l->text().remove(QChar('\n'));
  out["toast"] = toast.toStdString();
  out["closed"] = closed;
  if (!closed) out["switch"] = screen->state().hrtSwitch()->toggle()->isOn();
  auto stored = ui::TPrefs::getInstance().getBool("hrt");
  out["hrt"] = stored && stored->value_or(false);
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  delete nav;
  ui::ueapp::testing::reset();
  return 0;
}
