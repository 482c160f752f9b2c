// Test helper: the start of a screen test, and the fake service and the fake
// tray on free loopback ports with the settings of the UI's links naming them.
#pragma once

#include "tools/uipeers/fake_service.h"  // before Qt's keyword macros
#include "tools/uipeers/fake_peers.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>
#include <unistd.h>

#include "tools/testpeers/testpeers.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"

namespace ui::testing {

// The service's and the UI's data in `dir`, the Windows column of the flags
// and the message codes; false when the codes cannot be read.
inline bool startScreenTest(const QTemporaryDir& dir) {
  qputenv("TALVO_DATA", dir.path().toUtf8());
  qputenv("CORVANTA_UI_DATA", dir.path().toUtf8());
  ui::Feature::init();
  return ui::MsgCodes::init().has_value();
}

// Runs the event loop (real time, briefly) with the manual clock's due
// timers, so datagrams in flight arrive and are handled, until `done` holds
// or `ms` passed; whether it holds.
template <class F>
bool settleUntil(kit::testing::UiClock& clock, F done, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    clock.drain();
    if (done()) return true;
    QTest::qWait(5);
  }
  clock.drain();
  return done();
}

// The fake service taking `token` as the command token: "commandPort" and
// "eventPort" name it.
inline std::unique_ptr<uipeers::FakeService> startFakeService(const std::string& token) {
  int eventPort = 0;
  ::close(testpeers::BindUdpOnLoopback(&eventPort));
  auto fake = std::make_unique<uipeers::FakeService>(
      uipeers::FakeService::Options{0, static_cast<uint16_t>(eventPort), token});
  ui::settings().commandPort = fake->port();
  ui::settings().eventPort = eventPort;
  return fake;
}

// The fake tray: "trayPort" and "trayAnswerPort" name it.
inline std::unique_ptr<uipeers::FakeTray> startFakeTray() {
  int answerPort = 0;
  ::close(testpeers::BindUdpOnLoopback(&answerPort));
  auto tray = std::make_unique<uipeers::FakeTray>(0, static_cast<uint16_t>(answerPort));
  ui::settings().trayPort = tray->port();
  ui::settings().trayAnswerPort = answerPort;
  return tray;
}

}  // namespace ui::testing
