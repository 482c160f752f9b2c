#include "ui/pages/home_link.h"

#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"
#include "ui/utils/tray_app_interconnection.h"

namespace ui::homelink {

void config(UeappResponseHandler handler) { ueapp::config(std::move(handler)); }

void reinit(UeappResponseHandler handler) { ueapp::reinit(std::move(handler)); }

bool connect(bool isReachable, UeappResponseHandler handler) {
  return ueapp::connect(isReachable, std::move(handler));
}

void disconnect(UeappResponseHandler handler) { ueapp::disconnect(std::move(handler)); }

void getStatus() { ueapp::getStatus(); }

void startSyncTimer() { ueapp::startSyncTimer(); }

namespace {
std::weak_ptr<UeappSessionEventHandler>& registered() {
  static std::weak_ptr<UeappSessionEventHandler> r;
  return r;
}
}  // namespace

void setUeappSessionEventHandler(std::shared_ptr<UeappSessionEventHandler> handler) {
  registered() = handler;
  ueapp::setUeappSessionEventHandler(std::move(handler));
}

void clearUeappSessionEventHandler(const UeappSessionEventHandler* handler) {
  auto current = registered().lock();
  if (current && current.get() != handler) return;
  setUeappSessionEventHandler(nullptr);
}

void updateUninstallCode(const QString& passcode, std::function<void()> done) {
  // A link of its own for each relay: it sends (when the passcode changed) and
  // goes; no answer is awaited. The value reaches no log line.
  TrayAppConnection tray;
  tray.updateUninstallCode(passcode);
  if (done) done();
}

}  // namespace ui::homelink
