// A small program for the log upload's tests: it starts the UI's folders,
// settings and log as the window's start does, runs one log upload and
// prints "done:true" or "done:false". Its log lines go to the debug console
// (standard error), at the trace level.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tallog_reporter.h"
#include "ui/utils/utils.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ui::setAssetsDir(UI_ASSETS_DIR);
  if (auto st = ui::makeAppDocsDir(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  // As the window does: settings that cannot be read leave the built-in ones.
  if (auto st = ui::LoadUiSettings(); !st) std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  if (auto st = ui::TalLog::init(); !st) std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  ui::TalLog::level = 6;
  QTimer::singleShot(0, [] {
    ui::tallog_reporter::sendLogsToTalClientServer(
        std::make_shared<ui::LogFileUploadHandler>(), "probe", [](std::optional<ui::HttpAnswer> a) {
          std::printf("done:%s\n", a ? "true" : "false");
          std::fflush(stdout);
          QCoreApplication::exit(0);
        });
  });
  return app.exec();
}
