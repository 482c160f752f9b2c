// The window's link to the service `talue`: requests as single UDP datagrams
// to the command port (127.0.0.1, a setting), at most one of them pending with
// its handler and one time-out timer, and the events the service sends back
// to the event port, matched to the pending request or handed to the
// session-event handler. Everything runs on the Qt event loop; every wait is
// a kit::UiTimer on the process clock. One instance per process, no class.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/json.h"
#include "ui/services/command_token.h"
#include "ui/vo/ueapp_event.h"

namespace ui::ueapp {

// ---- requests (each pending one replaces the one pending before, whose handler is dropped) ----

// Switches test mode off, starts the event listener, reads the command token and sends Init (20 s).
void init(UeappResponseHandler handler);
// Init again (after the service restarted), without the listener and without "EnableIKEEXT".
void reinit(UeappResponseHandler handler);
// Sends the stored "username", "supi" and "selected_server_ip" (10 s).
void config(UeappResponseHandler handler);
// Sends Connect (60 s); true when the request went out (always, on this build).
bool connect(bool isActiveInternetConnection, UeappResponseHandler handler);
// Disconnect (60 s).
void disconnect(UeappResponseHandler handler);
// Cleanup (0 s: ends at the next turn of the event loop unless its event came first).
void appclose(UeappResponseHandler handler);
// EnableTpm (20 s); pending before it is sent.
void enableHrt(UeappResponseHandler handler, bool enable);
// SplitTunnel (5 s).
void splitTunnelGet(UeappResponseHandler handler);
void splitTunnelAdd(UeappResponseHandler handler, const QString& entry);
void splitTunnelDelete(UeappResponseHandler handler, const QString& entry);
// GetUserCertificate (60 s).
void getUserCertificateVerification(UeappResponseHandler handler, const QString& transId, const QString& supi,
                                    const QString& deviceId);

// ---- requests that are never pending ----
void logout(bool cleanup = false);
void enableUserCerts();
// GetStatus, only while nothing is pending; the answer arrives as "GetStatusSuccess".
void getStatus();
// (Re)starts the link's one 5-s timer that calls getStatus.
void startSyncTimer();
// LogConfig with the UI log's path and level (installed as TalLog::onLogConfig);
// while Config is pending it waits and goes out once Config has ended.
void setLogConfig();
void resetService();
void notifyIPV6Change();
void acknowledgeLogUploadSuccess();
void autoUploadLog();
void getKvdmVersion();
void stopStrongswanVPN();
// The fixed reset text to the controller module (no id, no answer).
void sendMessageToTalvoController();

// Replaces the log upload that autoUploadLog starts where the feature is on (tests).
void setAutoUploadLogHook(std::function<void()> hook);

// ---- events ----

// The receiver of unsolicited events, held weakly (an object that is gone gets
// nothing); nullptr clears it.
void setUeappSessionEventHandler(std::shared_ptr<UeappSessionEventHandler> handler);
void setVersionCheckHandler(VersionCheckHandler handler);

// Binds the event listener once (127.0.0.1, the event port; no address sharing).
void startReceiving();
// One datagram's text, as from the listener.
void handleIncomingMessage(const QString& text);
// Hands the text to handleIncomingMessage 3 s later (test mode).
void sendDummyResponse(const QString& text);
void checkVersionCompatibility(const QString& version);

// ---- the pending request (shared by both halves) ----
void sendMessage(const base::Json& request, bool printLog = true, bool doRequestTimeout = true);
void startTimeoutTimer();
void doTimeout();
void onSuccessEvent(const UeappEvent& event);
void onFailedEvent(const UeappEvent& event);

// ---- state ----
const UeappEvent& mostRecentUeappEvent();
QString connectionState();
bool isListeningUdp();
// The action pending, none when idle.
std::optional<QString> pendingRequest();

struct EventListenerState {
  bool listening = false;
  int port = 0;
  QString error;  // why the bind failed
};
EventListenerState eventListenerState();
// State, path, reason and group of the command token, for the start-up screen.
CommandTokenState commandTokenState();

namespace testing {
// Closes the sockets, stops the timers and forgets all state.
void reset();
// Whether datagrams wait on the event listener's socket, not yet read.
bool eventsWaiting();
}  // namespace testing

}  // namespace ui::ueapp
