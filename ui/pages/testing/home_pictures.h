// Test helper for the pictures of the home screen and its dialogs: the fake
// service behind the real link, the status event, the screen in the book's
// window, and the sidecar's texts.
#pragma once

#include "ui/pages/testing/service_world.h"  // the fakes before Qt's keyword macros

#include <QFile>
#include <QTemporaryDir>
#include <QWidget>
#include <memory>
#include <string>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/pictures.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/utils/utils.h"
#include "ui/vo/ueapp_event.h"

namespace ui::testing {

// The start of a picture run of the home screen: the service's and the
// UI's data in `dir`, the assets, the flags and the message codes, the
// configuration polling answered at once with the interval in force, the
// latency asked of a closed port ("- -"), and the fake service (its token in
// `dir`) that leaves GetStatus and Connect unanswered: only the statuses and
// events a picture sends reach the screen. Null when the run cannot start.
inline std::unique_ptr<uipeers::FakeService> startHomePictures(const QTemporaryDir& dir) {
  ui::setAssetsDir(UI_ASSETS_DIR);
  if (!startScreenTest(dir)) return nullptr;
  holdHomeLookups();
  ui::settings().latencyPort = testpeers::FreePort();
  const QString tokenPath = dir.filePath("cmd.token");
  const std::string token(64, 'b');
  QFile f(tokenPath);
  if (!f.open(QIODevice::WriteOnly)) return nullptr;
  f.write(QByteArray::fromStdString(token) + "\n");
  f.close();
  auto fake = startFakeService(token);
  fake->script("GetStatus", uipeers::Reply{.eventID = std::nullopt});
  fake->script("Connect", uipeers::Reply{.eventID = std::nullopt});
  ui::settings().commandTokenFile = tokenPath;
  return fake;
}

// A "GetStatusSuccess" event carrying `data`.
inline ui::UeappEvent statusEvent(const QVariantMap& data) {
  ui::UeappEvent e;
  e.eventID = "GetStatusSuccess";
  e.code = 200;
  e.data = data;
  return e;
}

// Whether a shown element of the sidecar holds that text.
inline bool hasText(const kit::testing::Sidecar& side, const QString& text) {
  for (const kit::testing::SidecarElement& e : side.elements)
    if (e.shown && e.text.contains(text)) return true;
  return false;
}

// Whether the picture's sidecar shows `text`; true when no picture was taken
// (outside the picture harness).
inline bool pictureShows(const QString& png, const QString& text) {
  if (png.isEmpty()) return true;
  auto side = kit::testing::readSidecar(png);
  return side && hasText(*side, text);
}

// One home screen in the book's window; deleting `holder` ends it.
struct HomeScreen {
  QWidget* holder;
  kit::Navigator* nav;
  ui::HomePageNewUIV2* page;
};
inline HomeScreen showHomeScreen(kit::testing::PictureBook& book) {
  auto* holder = new QWidget;
  holder->resize(kit::testing::kViewWidth, kit::testing::kViewHeight);
  kit::Navigator* nav = kit::Navigator::install(holder);
  auto* page = new ui::HomePageNewUIV2({}, nullptr, [] {});
  nav->setRoot(page);
  book.show(holder);
  return {holder, nav, page};
}

}  // namespace ui::testing
