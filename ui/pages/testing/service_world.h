// Test helper: the fake service on free loopback ports behind the real
// service link, a 420 x 640 view with a navigator and a blank root page, and
// the manual process clock. Screens pushed onto the navigator talk to the
// fake as they would to the service.
#pragma once

#include "tools/uipeers/fake_service.h"  // before Qt's keyword macros

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QWidget>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/settings.h"
#include "ui/services/ueapp.h"

namespace ui::testing {

class ServiceWorld {
 public:
  static inline const std::string kToken = std::string(64, 'b');

  ServiceWorld() {
    QFile token(tokenPath());
    token.open(QIODevice::WriteOnly | QIODevice::Truncate);
    token.write(QByteArray::fromStdString(kToken) + "\n");
    token.close();
    int eventPort = 0;
    ::close(testpeers::BindUdpOnLoopback(&eventPort));
    fake = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, static_cast<uint16_t>(eventPort), kToken});
    ui::settings().commandPort = fake->port();
    ui::settings().eventPort = eventPort;
    ui::settings().commandTokenFile = tokenPath();
    ui::ueapp::testing::reset();
    ui::ueapp::startReceiving();
    view.resize(420, 640);
    nav = kit::Navigator::install(&view);
    nav->setRoot(new Blank);
  }
  ~ServiceWorld() {
    delete nav;
    ui::ueapp::testing::reset();
    QFile::remove(tokenPath());
  }

  static QString tokenPath() {
    return QDir::temp().filePath(QString("corvanta-split-test-token-%1").arg(QCoreApplication::applicationPid()));
  }

  // The requests of `action` the fake received, parsed, in order.
  std::vector<base::Json> requests(const std::string& action) {
    std::vector<base::Json> out;
    for (const auto& r : fake->received())
      if (r.action == action) out.push_back(r.request);
    return out;
  }
  int count(const std::string& action) { return static_cast<int>(requests(action).size()); }
  // Waits (real time) until the fake has received `n` datagrams in all.
  bool received(std::size_t n) { return fake->waitForCount(n); }
  // Lets datagrams in flight arrive and be handled.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      QTest::qWait(10);
      clock.drain();
    }
  }
  void advance(base::Duration d) {
    clock.advance(d);
    settle();
  }

  kit::testing::UiClock clock;
  std::unique_ptr<uipeers::FakeService> fake;
  QWidget view;
  kit::Navigator* nav = nullptr;

 private:
  class Blank : public kit::Page {
   protected:
    void onRebuild() override {}
  };
};

}  // namespace ui::testing
