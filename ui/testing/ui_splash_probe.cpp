// The start-up screen in a process of its own, so a test can run it as
// another user: it shows the splash offscreen on the manual clock, steps the
// clock SECONDS one second at a time (the service and the tray named by the
// settings and the environment), then prints the failure dialog's token line,
// or "(no dialog)", and the statuses the UI asked to end with.
//   ui_splash_probe SECONDS
// With "close" after SECONDS it presses the dialog's "Close" instead, so the
// UI ends the process itself (nothing printed); "(still running)" means it did not.
//   ui_splash_probe SECONDS close
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "quill/engine.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/config_service.h"
#include "ui/config/settings.h"
#include "ui/pages/splash_page.h"
#include "ui/services/tallog.h"
#include "ui/utils/utils.h"
#include "ui/testing/screen_probe.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir runtime;  // the offscreen platform wants a runtime folder of this user's
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
  const bool pressClose = argc > 2 && QString(argv[2]) == "close";
  if (!ui::testing::startProbe(UI_ASSETS_DIR, /*withLog=*/false)) return 2;
  // The start's configuration step stands in for the fetch.
  ui::config_service::setInitStepForTest([](QWidget*) { ui::config_service::isUpdateCheckDone = true; });
  quill::Engine engine;
  ui::setUiMessenger(engine.ui_messenger());
  QStringList closes;
  if (!pressClose) kit::setCloseApplicationHandler([&closes](int status) { closes << QString::number(status); });

  kit::testing::UiClock clock;
  QWidget top;
  top.resize(420, 640);
  auto* nav = kit::Navigator::install(&top);
  nav->setRoot(new ui::SplashPage());
  top.show();
  clock.drain();
  for (int i = 0; i < seconds; ++i) {
    clock.advance(base::Second);
    // Datagrams in flight arrive.
    QThread::msleep(2);
    clock.drain();
  }
  auto* dialog = top.findChild<QWidget*>("InitFailDialog");
  if (pressClose) {
    auto* close = dialog ? dialog->findChild<QPushButton*>("closeButton") : nullptr;
    if (!close) {
      std::printf("(no dialog)\n");
      return 3;
    }
    close->click();
    clock.drain();
    std::printf("(still running)\n");
    return 3;
  }
  auto* line = dialog ? dialog->findChild<QLabel*>("tokenLine") : nullptr;
  std::printf("%s\n%s\n", dialog ? qPrintable(line ? line->text() : QString()) : "(no dialog)",
              qPrintable(closes.join(' ')));
  ui::setUiMessenger(nullptr);
  kit::setCloseApplicationHandler(nullptr);
  return 0;
}
