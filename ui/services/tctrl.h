// The link to the controller module: JSON requests to 127.0.0.1 on the
// controller's port (a setting), each with a fresh version-4 UUID, and the
// answers read on 127.0.0.1 on the answer port (a setting), routed to the
// caller's handler by their "rid". One per process. On this build the shell
// starts the listener and nothing is sent (UploadLogs is macOS's).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <map>

#include "common/base/json.h"
#include "ui/vo/ueapp_event.h"

class QUdpSocket;

namespace ui {

class TCtrl {
 public:
  static TCtrl& getInstance();

  // Starts the listener; a second call keeps the one listener.
  void init();
  void startReceiving();
  // Reads "username" and sends UploadLogs with the UI log's path.
  void uploadLogs(TCtrlResponseHandler handler);
  // Puts a new id in place of every "<id>" of the text, registers the handler
  // under it and sends the text; the id.
  QString sendMessage(TCtrlResponseHandler handler, const QString& text);
  void handleIncomingMessage(const QString& text);
  void handleResponse(const base::Json& answer);
  void removeTimer(const QString& id);
  void removeHandler(const QString& id);

  bool isListening() const;
  QString listenerError() const { return listenerError_; }
  std::size_t openRequests() const { return handlers_.size(); }
  // Closes the listener and forgets every request (tests).
  void reset();

 private:
  TCtrl() = default;
  QObject owner_;
  QPointer<QUdpSocket> socket_;
  QString listenerError_;
  std::map<QString, TCtrlResponseHandler> handlers_;
  std::map<QString, QPointer<QObject>> timers_;  // no operation adds one
};

}  // namespace ui
