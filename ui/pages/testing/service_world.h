// Test helper: the fake service on free loopback ports behind the real
// service link (and, when asked, the fake tray behind the tray link), a
// 420 x 640 view with a navigator, and the manual process clock. Screens
// pushed onto the navigator talk to the fakes as they would to the service.
// A screen test's own world derives from it and sets its root screen.
#pragma once

#include "ui/pages/testing/service_peers.h"  // the fakes before Qt's keyword macros

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTest>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/config_service.h"
#include "ui/config/settings.h"
#include "ui/pages/home_polling.h"
#include "ui/services/ueapp.h"

namespace ui::testing {

// Every text a notice (snack bar, toast) shows, its "OK" action left out.
inline QString noticeText(QWidget* notice) {
  if (!notice) return {};
  QStringList parts;
  for (QLabel* l : notice->findChildren<QLabel*>())
    if (!l->text().isEmpty() && l->text() != "OK") parts << l->text();
  return parts.join(" ");
}

// The home screen's own look-ups held to this machine: the configuration
// polling's fetch answers at once with the interval in force (its own tests
// cover the fetch), and the latency is asked of 127.0.0.1.
inline void holdHomeLookups() {
  ui::home_polling::setFetchForTest([](QWidget*) { return ui::config_service::pollingIntervalSeconds; });
  ui::settings().latencyResolver = "127.0.0.1";
}

class ServiceWorld {
 public:
  static inline const std::string kToken = std::string(64, 'b');

  struct Options {
    bool blankRoot = true;     // a blank root screen; off: the derived world sets its own
    bool withTray = false;     // the fake tray on free ports as well
    bool catchCloses = false;  // the application's close requests land in `closes`
  };

  ServiceWorld() : ServiceWorld(Options{}) {}
  explicit ServiceWorld(Options o) : catchCloses_(o.catchCloses) {
    QFile token(tokenPath());
    token.open(QIODevice::WriteOnly | QIODevice::Truncate);
    token.write(QByteArray::fromStdString(kToken) + "\n");
    token.close();
    fake = startFakeService(kToken);
    ui::settings().commandTokenFile = tokenPath();
    if (o.withTray) tray = startFakeTray();
    ui::ueapp::testing::reset();
    ui::ueapp::startReceiving();
    if (catchCloses_) kit::setCloseApplicationHandler([this](int status) { closes << status; });
    view.resize(420, 640);
    nav = kit::Navigator::install(&view);
    if (o.blankRoot) nav->setRoot(new Blank);
  }
  ~ServiceWorld() {
    closeScreens();
    ui::ueapp::testing::reset();
    if (catchCloses_) kit::setCloseApplicationHandler(nullptr);
    QFile::remove(tokenPath());
  }
  ServiceWorld(const ServiceWorld&) = delete;
  ServiceWorld& operator=(const ServiceWorld&) = delete;

  // Deletes the navigator with its screens; a derived world whose screens
  // use its own members calls it first in its destructor.
  void closeScreens() {
    delete nav;
    nav = nullptr;
  }

  // One file per test process: runs side by side must not truncate each other's token mid-read.
  static QString tokenPath() {
    return QDir::temp().filePath(QString("corvanta-ui-test-token-%1").arg(QCoreApplication::applicationPid()));
  }

  // The requests of `action` the fake received, parsed, in order.
  std::vector<base::Json> requests(const std::string& action) {
    std::vector<base::Json> out;
    for (const auto& r : fake->received())
      if (r.action == action) out.push_back(r.request);
    return out;
  }
  // The authorised requests of `action` the fake has handled (their answers and events on their way).
  int count(const std::string& action) {
    int c = 0;
    for (const auto& a : fake->actions()) c += a == action;
    return c;
  }
  // Waits (real time, at most 10 s) until the fake has handled `action` n times in all.
  bool sawAction(const std::string& action, int n = 1) {
    for (int i = 0; i < 1000; ++i) {
      if (count(action) >= n) return true;
      QTest::qWait(10);
    }
    return false;
  }
  // Waits (real time) until the fake has received `n` datagrams in all.
  bool received(std::size_t n) { return fake->waitForCount(n); }
  // Lets datagrams in flight arrive and be handled: a tenth of a second of
  // the event loop, then (a loaded machine can keep the fake's thread from
  // running that long) until the fake has handled every request sent to it
  // and the screen has read every event waiting for it (checked again after
  // a turn of the loop when it had to wait), for at most 10 s more.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      QTest::qWait(10);
      clock.drain();
    }
    bool waited = false;
    for (int i = 0; i < 1000; ++i) {
      if ((!fake || fake->idle()) && !ui::ueapp::testing::eventsWaiting()) {
        if (!waited) break;
        waited = false;  // once more after a turn of the loop: a handled event may have sent a request
      } else {
        waited = true;
      }
      QTest::qWait(10);
      clock.drain();
    }
  }
  void advance(base::Duration d) {
    clock.advance(d);
    settle();
  }
  // A status event from the fake with `data`, handled.
  void status(const base::Json& data) {
    fake->sendToEvents(uipeers::FakeService::eventText("GetStatusSuccess", 200, data));
    settle();
  }
  void tap(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    clock.drain();
  }

  kit::testing::UiClock clock;
  std::unique_ptr<uipeers::FakeService> fake;
  std::unique_ptr<uipeers::FakeTray> tray;
  QWidget view;
  kit::Navigator* nav = nullptr;
  QList<int> closes;

 private:
  class Blank : public kit::Page {
   protected:
    void onRebuild() override {}
  };
  bool catchCloses_ = false;
};

}  // namespace ui::testing
