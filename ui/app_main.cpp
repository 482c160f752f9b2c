// The entry point of the UI code library that the engine runs.
#include <QtGlobal>

#include "quill/engine.h"
#include "quill/widgets/anim_clock.h"
#include "quill/widgets/sidecar.h"
#include "ui/app/my_app.h"
#include "ui/config/settings.h"
#include "ui/utils/utils.h"

extern "C" __attribute__((visibility("default"))) int QuillAppMain(QuillEngineRef ref) {
  quill::Engine* engine = quill::Engine::FromHandle(ref);
  ui::setAssetsDir(QString::fromStdString(engine->project().assets_path));
  ui::setUiMessenger(engine->ui_messenger());
  // Animations run on the process clock.
  kit::installClockAnimationDriver();
  // The UI's own folder first: the UI log and the preferences live there.
  if (auto st = ui::makeAppDocsDir(); !st) qWarning("%s", st.error().Text().c_str());
  // Deployment values of the service folder, then the user's own, over the built-in defaults.
  if (auto st = ui::LoadUiSettings(); !st) qWarning("%s", st.error().Text().c_str());
  // The shell starts the singletons and shows the start-up screen in the engine's view.
  if (!engine->view()) return 1;
  ui::main(engine->view());
  // A test hook: with CORVANTA_UI_SIDECAR set, the named elements of the view
  // are written there after each painted change.
  kit::installSidecarFromEnv(engine->view());
  // With CORVANTA_UI_FIRST_PAINT set, the time of the first painted frame is written there.
  kit::installFirstPaintStampFromEnv(engine->view());
  return 0;
}
