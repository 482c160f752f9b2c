// The peers a whole sign-in or an hour of home screen talks to, made once
// and kept for the process's life (as the application's singletons are): the
// local HTTPS cloud with the subscriber API, the fake service on loopback with
// the command token in a file, the link to it, the engine whose messenger the
// screens take, and the manual clock. Include it before any Qt header (the
// fake service's header comes before Qt's keyword macros).
#pragma once

#include "tools/uipeers/fake_service.h"  // before Qt's keyword macros

#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>

#include "quill/engine.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/fakecloud/subscriber_api.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/settings.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

namespace uibench {

struct FakeWorld {
  // `token`: the command token the fake service asks for. `setUp` runs before
  // the cloud starts: the benchmark's own routes and folders.
  explicit FakeWorld(const std::string& token, const std::function<void(FakeWorld&)>& setUp = {}) {
    pki = fakecloud::TestPki::Make(dir.path().toStdString() + "/pki");
    cloud = std::make_unique<fakecloud::FakeCloud>(pki);
    api = std::make_unique<fakecloud::SubscriberApi>(*cloud);
    if (setUp) setUp(*this);
    cloud->Start();
    ui::settings().extraCaFile = QString::fromStdString(pki.ca_file);
    ui::settings().subscriberApiHost = QString::fromStdString(cloud->Url(""));
    ui::settings().accountDomain = "corvanta.cloud";
    int eventPort = 0;
    ::close(testpeers::BindUdpOnLoopback(&eventPort));
    fake = std::make_unique<uipeers::FakeService>(
        uipeers::FakeService::Options{0, static_cast<uint16_t>(eventPort), token});
    ui::settings().commandPort = fake->port();
    ui::settings().eventPort = eventPort;
    const QString tokenFile = dir.path() + "/cmd.token";
    QFile f(tokenFile);
    (void)f.open(QIODevice::WriteOnly);
    f.write(QByteArray::fromStdString(token) + "\n");
    f.close();
    ui::settings().commandTokenFile = tokenFile;
    ui::ueapp::testing::reset();
    ui::ueapp::startReceiving();
    engine = std::make_unique<quill::Engine>();
    ui::setUiMessenger(engine->ui_messenger());
  }
  ~FakeWorld() {
    ui::setUiMessenger(nullptr);
    ui::ueapp::testing::reset();
  }
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  QTemporaryDir dir;
  fakecloud::TestPki pki;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  std::unique_ptr<fakecloud::SubscriberApi> api;
  std::unique_ptr<uipeers::FakeService> fake;
  std::unique_ptr<quill::Engine> engine;
  kit::testing::UiClock clock;
};

}  // namespace uibench
