// The first configuration fetch in a process of its own, with the service out
// of reach and no cache: the error alert opens, the probe presses its
// "Exit App", and the process ends through the real application close. Exits
// 3 when the alert never shows, 4 when the press did not end the process.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "ui/config/config_service.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/utils/utils.h"

namespace {
class Blank : public kit::Page {
  void onRebuild() override {}
};
}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (auto st = ui::makeAppDocsDir(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  ui::setAssetsDir(UI_ASSETS_DIR);
  ui::TalLog::level = 6;
  ui::TalLog::logFilePath = ui::getAppDocsDir() + "/log/corvantauiql.log";
  if (auto st = ui::TalLog::initializeLogging(ui::TalLog::logFilePath); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  ui::settings().configApiBase = "https://127.0.0.1:1/";
  QWidget top;
  top.resize(420, 640);
  auto* nav = kit::Navigator::install(&top);
  auto* page = new Blank;
  nav->setRoot(page);
  top.show();
  ui::config_service::getGlobalConfig(page, true);
  int tries = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto alert = ui::config_service::errorAlert()) {
      poll.stop();
      alert->content()->findChild<QPushButton*>("ConfigErrorAlertExitApp")->click();
      QTimer::singleShot(2000, [] { std::_Exit(4); });
      return;
    }
    if (++tries > 500) std::_Exit(3);
  });
  poll.start(10);
  return app.exec() == 0 ? 5 : 6;
}
