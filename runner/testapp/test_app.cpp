// A small UI code library for the window program's tests: two screens install
// their handlers on "quill.native/helper" one after the other, and the view
// shows the platform version that the hostlink plug-in answers. For the
// start-up benchmarks it is the smallest UI the window program can run: it
// writes the time of its first paint when asked (CORVANTA_UI_FIRST_PAINT) and,
// with CORVANTA_TEST_APP_CLOSE set, ends on "WindowClosed" as the real UI does.
#include <QLabel>
#include <QVBoxLayout>
#include <atomic>
#include <string>

#include "quill/engine.h"
#include "quill/method_channel.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/sidecar.h"

#define TEST_APP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_first = 0;
int g_second = 0;
std::string g_version;
}  // namespace

TEST_APP_EXPORT int QuillAppMain(QuillEngineRef ref) {
  quill::Engine* engine = quill::Engine::FromHandle(ref);
  quill::MethodChannel helper(engine->ui_messenger(), "quill.native/helper");
  helper.SetMethodCallHandler([](const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
    if (call.method == "WindowClosed") ++g_first;
    result->Success(quill::EncodableValue("Event Received"));
  });
  const bool closeOnRequest = !qEnvironmentVariableIsEmpty("CORVANTA_TEST_APP_CLOSE");
  helper.SetMethodCallHandler(
      [closeOnRequest](const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
        if (call.method == "WindowClosed") ++g_second;
        result->Success(quill::EncodableValue("Event Received"));
        // Ending closes the window, whose close request comes back here while the UI ends: once is enough.
        static bool ending = false;
        if (call.method == "WindowClosed" && closeOnRequest && !ending) {
          ending = true;
          kit::closeApplication(0);
        }
      });

  QWidget* view = engine->view();
  auto* layout = new QVBoxLayout(view);
  auto* title = new QLabel("Corvanta", view);
  title->setAlignment(Qt::AlignCenter);
  QFont f = title->font();
  f.setPointSize(24);
  title->setFont(f);
  auto* version = new QLabel("…", view);
  version->setObjectName("version");
  version->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  layout->addWidget(version);
  kit::installFirstPaintStampFromEnv(view);

  quill::MethodChannel hostlink(engine->ui_messenger(), "hostlink");
  hostlink.InvokeMethod("getPlatformVersion", {},
                        std::make_unique<quill::MethodResultFunctions>(
                            [version](const quill::EncodableValue& v) {
                              if (auto* s = std::get_if<std::string>(&v)) {
                                g_version = *s;
                                version->setText(QString::fromStdString(*s));
                              }
                            },
                            nullptr, nullptr));
  return 0;
}

TEST_APP_EXPORT void TestAppCounts(int* first, int* second) {
  *first = g_first;
  *second = g_second;
}

TEST_APP_EXPORT const char* TestAppPlatformVersion() { return g_version.c_str(); }
