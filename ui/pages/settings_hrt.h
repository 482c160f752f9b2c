// The "Enable HRT" row of the settings screen: a switch showing whether the
// service keeps the client's secrets in the TPM, a confirmation before any
// change, the EnableTpm request and its four outcomes. A success signs the
// user out (the settings screen closes with "logout" true 2 s after the
// toast); a failure, a time-out and a busy answer put "hrt" and the switch
// back where they were, so both stay true to what the service took.
//
// Outcomes close their own dialog through its handle, never another screen,
// and still set or revert "hrt" once the settings screen has gone.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <memory>

#include "ui/pages/settings_rows.h"
#include "ui/vo/ueapp_event.h"

namespace kit {
class DialogHandle;
class Page;
}  // namespace kit

namespace ui {

// What the row needs of the screen that holds it.
class HrtHost {
 public:
  virtual ~HrtHost() = default;
  // The screen itself: dialogs, toasts and timers hang on it.
  virtual kit::Page* hrtPage() = 0;
  virtual bool hrtEnabled() const = 0;
  // Stores the shown value and redraws.
  virtual void setHrtEnabled(bool value) = 0;
  virtual void setToastMessage(const QString& text) = 0;
  // The screen's 2-s toast.
  virtual void showToastMessage(const QString& text) = 0;
  virtual void setLogout(bool value) = 0;
  // Closes the screen with its result map.
  virtual void closeWithResult() = 0;
};

// The toast of a failed EnableTpm by the service's event id.
QString hrtFailureText(const QString& eventId);

class HrtSwitch {
 public:
  explicit HrtSwitch(HrtHost& host);

  // Builds the row (title "Enable HRT" and the switch); made once.
  QWidget* enableHrtSwitch(QWidget* parent);
  // Brings the switch in line with the host's value (each redraw).
  void refresh();
  SwitchKnob* toggle() const { return toggle_; }

  // Opens the confirmation for `value`; does not wait for it.
  void toggleHrt(bool value);
  std::shared_ptr<kit::DialogHandle> showHRTDialog(bool value);

  // One EnableTpm request: the value asked for, the dialog that asked, and
  // the screen while it is there.
  struct Request {
    QPointer<kit::Page> page;
    HrtHost* host = nullptr;  // valid while `page` is shown
    std::shared_ptr<kit::DialogHandle> dialog;
    bool value = false;
    bool shown() const;
  };
  static void onEnableHrtSuccess(const std::shared_ptr<Request>& r, const UeappEvent& e);
  static void onEnableHrtFailed(const std::shared_ptr<Request>& r, const UeappEvent& e);
  static void onEnableHrtTimeout(const std::shared_ptr<Request>& r);
  static void onEnableHrtBusy(const std::shared_ptr<Request>& r);

 private:
  void update(const std::shared_ptr<kit::DialogHandle>& dialog, bool value, QAbstractButton* updateButton);

  HrtHost& host_;
  SwitchKnob* toggle_ = nullptr;
};

}  // namespace ui
