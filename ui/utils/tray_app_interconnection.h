// The link to the tray application: small JSON operations to 127.0.0.1 on
// the tray's port (a setting), answers read on 127.0.0.1 on the answer port
// (a setting). It asks whether the service runs and has the tray start it
// (at most four start requests between two stops), relays the uninstall
// passcode (whose value reaches no log line) and asks for the endpoint
// agent's check. No token: the tray is outside the system.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "common/base/json.h"

class QUdpSocket;

namespace ui {

class TrayAppConnection {
 public:
  TrayAppConnection();
  ~TrayAppConnection();
  TrayAppConnection(const TrayAppConnection&) = delete;
  TrayAppConnection& operator=(const TrayAppConnection&) = delete;

  // Binds the answer port once (no address sharing); a port another process
  // holds is logged at the panic level and leaves the object not listening.
  void startReceiving();
  // Closes the listener; the retry count goes back to 0.
  void stopReceiving();
  // One datagram of the map's JSON (UTF-8) from a new socket; no answer awaited.
  void sendDataToTrayApp(const base::Json& map);
  void handleIncomingMessage(const QString& text);
  void updateUninstallCode(const QString& passcode);
  void installAndTriggerWazuh(const QString& devPosUrl);

  int retryCount() const { return retryCount_; }
  bool isListening() const;
  QString listenerError() const { return listenerError_; }

  static constexpr int kMaxRetries = 4;

 private:
  QObject owner_;
  QPointer<QUdpSocket> socket_;
  QString listenerError_;
  int retryCount_ = 0;
};

}  // namespace ui
