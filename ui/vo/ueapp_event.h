// Records and callback holders of the UI's link to the service.
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>

#include "common/base/json.h"

namespace ui {

// One event from the service as the UI holds it.
struct UeappEvent {
  QString eventID;
  int code = 0;
  QString userMsg;  // replaced by the text of the code where the table has one
  QString devMsg;
  QVariantMap data;
  base::Json rawData;  // "Data" as it came on the wire; null for an event made in the window
};

// The callbacks of one request to the service; each optional.
struct UeappResponseHandler {
  std::function<void(const UeappEvent&)> onSuccess;
  std::function<void(const UeappEvent&)> onFailed;
  std::function<void()> onTimeout;
  std::function<void()> onBusy;

  void success(const UeappEvent& e) const {
    if (onSuccess) onSuccess(e);
  }
  void failed(const UeappEvent& e) const {
    if (onFailed) onFailed(e);
  }
  void timeout() const {
    if (onTimeout) onTimeout();
  }
  void busy() const {
    if (onBusy) onBusy();
  }
};

// The receiver of unsolicited service events.
class UeappSessionEventHandler {
 public:
  virtual ~UeappSessionEventHandler() = default;
  virtual void onDataSessionReleased(const UeappEvent& event) = 0;
  virtual void onReconnectSession(const UeappEvent& event) = 0;
  virtual void onUeappUninitialised() = 0;
  virtual void onUeappStatus(const UeappEvent& event) = 0;
};

struct VersionCheckHandler {
  std::function<void()> callback;
  void onVersionCheck() const {
    if (callback) callback();
  }
};

// How a log upload reports to the screen that started it. A plain instance does nothing.
class LogFileUploadHandler {
 public:
  virtual ~LogFileUploadHandler() = default;
  virtual void onUploadStart() {}
  virtual void onUploadProgressChange(double /*fraction*/) {}
  virtual void onUploadComplete(bool /*success*/) {}
};

// The callbacks of one request to the controller module; each gets the whole answer.
struct TCtrlResponseHandler {
  std::function<void(const QVariantMap&)> onProgress;
  std::function<void(const QVariantMap&)> onSuccess;
  std::function<void(const QVariantMap&)> onFailed;
  void progress(const QVariantMap& a) const {
    if (onProgress) onProgress(a);
  }
  void success(const QVariantMap& a) const {
    if (onSuccess) onSuccess(a);
  }
  void failed(const QVariantMap& a) const {
    if (onFailed) onFailed(a);
  }
};

}  // namespace ui
