// A small program for the folder tests: it starts the UI's folders, settings,
// log and preferences as the window's start does, then, with "write", stores
// the sign-in mark and writes a log line. It prints the stored sign-in mark
// ("true", "false" or "none") and the UI log's path, one per line.
#include <QCoreApplication>
#include <cstdio>

#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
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
  ui::TPrefs& prefs = ui::TPrefs::getInstance();
  if (argc > 1 && QString(argv[1]) == "write") {
    prefs.setBool("is_verified_20210908", true);
    ui::TalLog::error("probe line");
  }
  auto mark = prefs.getBool("is_verified_20210908");
  const char* text = !mark ? "error" : !*mark ? "none" : **mark ? "true" : "false";
  std::printf("%s\n%s\n", text, qPrintable(ui::TalLog::logFilePath));
  return 0;
}
