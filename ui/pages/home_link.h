// What the home screen asks of the service link and the tray link, in one
// place: each call forwards to the link's own operation.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "ui/vo/ueapp_event.h"

namespace ui::homelink {

void config(UeappResponseHandler handler);
// Init again, after the service restarted.
void reinit(UeappResponseHandler handler);
// True when the request went out.
bool connect(bool isReachable, UeappResponseHandler handler);
void disconnect(UeappResponseHandler handler);
void getStatus();
void startSyncTimer();
// The one receiver of unsolicited events; nullptr clears it.
void setUeappSessionEventHandler(std::shared_ptr<UeappSessionEventHandler> handler);
// Clears the receiver only while it is `handler` (a screen leaving after its successor registered).
void clearUeappSessionEventHandler(const UeappSessionEventHandler* handler);
// Hands the uninstall passcode (decimal text) to the tray link; `done` runs once it has been handled.
void updateUninstallCode(const QString& passcode, std::function<void()> done);

}  // namespace ui::homelink
