// The entry point of the UI code library that the engine runs.
#include "quill/engine.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/utils/utils.h"

extern "C" __attribute__((visibility("default"))) int QuillAppMain(QuillEngineRef ref) {
  quill::Engine* engine = quill::Engine::FromHandle(ref);
  ui::setAssetsDir(QString::fromStdString(engine->project().assets_path));
  ui::setUiMessenger(engine->ui_messenger());
  // Deployment values (hosts, probe addresses, account domain) over the built-in defaults.
  (void)ui::LoadSettings(ui::getAppDocsDir() + "/conf/ui_settings.json");
  ui::Feature::init();
  if (!ui::MsgCodes::init()) return 1;
  return 0;
}
