// What the screen probes share: a probe is one screen in a process of its
// own, offscreen on the manual clock, that the end-to-end tests run beside
// the real service and that prints one JSON object of what the screen showed.
#pragma once

#include <QElapsedTimer>
#include <QTest>
#include <cstdio>
#include <functional>

#include "common/base/json.h"
#include "quill/widgets/page.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/utils/utils.h"

namespace ui::testing {

// The start the window makes before its first screen: the user's folder, the
// settings (settings that cannot be read leave the built-in ones), the
// assets when `assetsDir` is given, the message codes, the flags and, with
// `withLog`, the UI log. False, with the reason on stderr, when the probe
// cannot run.
inline bool startProbe(const char* assetsDir = nullptr, bool withLog = true) {
  if (auto st = ui::makeAppDocsDir(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return false;
  }
  if (auto st = ui::LoadUiSettings(); !st) std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  if (assetsDir) ui::setAssetsDir(assetsDir);
  if (auto st = ui::MsgCodes::init(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return false;
  }
  ui::Feature::init();
  if (withLog)
    if (auto st = ui::TalLog::init(); !st) std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  return true;
}

// Runs the event loop (real time, the manual clock held) until `done` holds
// or `limitMs` passed; the answers of the real service arrive meanwhile.
inline bool waitFor(kit::testing::UiClock& clock, const std::function<bool()>& done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QTest::qWait(20);
    clock.drain();
  }
  return true;
}

// Prints {"failed": step}; the probe's exit status.
inline int fail(const char* step) {
  std::printf("%s\n", base::Json{{"failed", step}}.dump().c_str());
  return 1;
}

// A root under the screen a probe pushes.
class BlankPage : public kit::Page {
 protected:
  void onRebuild() override {}
};

}  // namespace ui::testing
