// The start-up screen: the logo and a progress indicator while it starts the
// UI log, asks the tray application to start the service, initialises the
// service with Init, stores the settings the service returns and opens the
// root screen. It tells the user when the service cannot be initialised, and
// answers the window program's window-closed call while it is in charge.
#pragma once

#include <QPointer>
#include <QString>
#include <memory>

#include "quill/widgets/page.h"
#include "quill/widgets/ui_timer.h"
#include "ui/services/command_token.h"
#include "ui/utils/tray_app_interconnection.h"
#include "ui/vo/ueapp_event.h"

class QLabel;

namespace quill {
class MethodChannel;
}

namespace ui {

class ThreeBounce;

inline constexpr const char* kInitFailedText =
    "App Initialisation Failed. Please close the app and try again or contact support";
inline constexpr const char* kCacheText = "Please wait, Preparing cache...";
inline constexpr const char* kLogoAsset = "assets/graphics/corvanta_logo.png";

// The line the init-fail dialog shows under its text when the command token
// is not usable: the path, the reason, the file's group and the remedy.
// Empty when the token is ok.
QString commandTokenFailLine(const CommandTokenState& token);

// The event data as a log line shows it, the uninstall code left out.
QString eventDataText(const QVariantMap& data);

class SplashPage : public kit::Page {
  Q_OBJECT

 public:
  explicit SplashPage(QWidget* parent = nullptr);
  ~SplashPage() override;

  // The state record (read by tests and pictures).
  bool isInitDone() const { return isInitDone_; }
  bool showCacheText() const { return showCacheText_; }
  int initRetryCount() const { return initRetryCount_; }
  const QString& versionText() const { return versionText_; }
  TrayAppConnection& trayConnection() { return trayConnection_; }

  // The back navigation of this screen: ends the UI.
  void onBackPressed();

 protected:
  void onRebuild() override;
  void dispose() override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void initState();
  void initLog();
  void checkLogInit();
  void checkIsInitDone();
  void carryTalvoServiceChecking();
  void checkIfTalvoServiceIsRunning();
  void initUeapp();
  void onInitSuccess(const UeappEvent& event);
  void onInitFailed(const UeappEvent& event);
  void onInitTimeout();
  void onBusy();
  void showInitFailDialog();
  void onAppClose();
  void handleLifecycleMethodCall(const QString& method);
  void getCompleteVersion();
  void initSharePref();
  void openRootPage();
  void layoutChildren();

  // State.
  bool isInitDone_ = false;
  bool showCacheText_ = false;
  QPointer<kit::UiTimer> initCheckTimer_;
  int initCheckTicks_ = 0;
  QPointer<kit::UiTimer> logInitTimer_;
  int initRetryCount_ = 0;
  QString versionText_ = "x.x.x+xxx";
  TrayAppConnection trayConnection_;
  bool firstFrameSeen_ = false;

  // Widgets.
  QLabel* logo_;
  ThreeBounce* dots_;
  QWidget* dotsBox_;
  QLabel* cacheText_;
  std::unique_ptr<quill::MethodChannel> helper_;
};

}  // namespace ui
