// The home screen: the connection button, the state line, the duration and
// latency box, the map and server slots, the menu and logo, the loading
// overlays and the close confirmation. All its behaviour lives in the state
// object HomePageNewUIV2State; HomePageNewUIV2 is the page that shows it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/clock.h"
#include "quill/widgets/observable.h"
#include "quill/widgets/page.h"
#include "ui/pages/connection_btn.h"
#include "ui/vo/tal_server.h"
#include "ui/vo/ueapp_event.h"

class QLabel;
class QToolButton;

namespace kit {
class Page;
class UiTimer;
}
namespace uiwire {
struct StatusData;
}
namespace ui {

class Auth;
class LoadingViewWidget;
class StreamText;
class TextStream;
class HomePageNewUIV2;
class LogoLoader;
class SideMenu;
class SideMenuDrawer;

enum class InfoWidgetOption { timer, latency };

// The text of the line that names the connection state.
QString getConnectionStateText(ConnectionBtnState s);
// Hours and minutes ("24:59") up to 24 h 59 min, then days, hours and minutes ("01:01:00").
QString connectionDurationText(long long seconds);

class HomePageNewUIV2State : public UeappSessionEventHandler,
                             public LogFileUploadHandler,
                             public std::enable_shared_from_this<HomePageNewUIV2State> {
 public:
  explicit HomePageNewUIV2State(HomePageNewUIV2* widget);
  ~HomePageNewUIV2State() override;

  // ---- The state record, in its order.
  double screenWidth = 0.0;
  double screenHeight = 0.0;
  double buttonDiameter = 0;
  double logoBarHeight = 0;
  double menuIconSize = 0;
  std::optional<double> dropdownHeight;
  std::optional<double> serverPanelHeight;
  std::optional<double> mapHeight;
  kit::Observable<TalServer> selectedServer{TalServer{}};
  kit::Observable<TalServer> mapServer{TalServer{}};
  std::optional<TalServer> connectedServer;
  QString latencyText = "- -";
  InfoWidgetOption infoBoxOption = InfoWidgetOption::timer;
  kit::Observable<ConnectionBtnState> connectionBtnState{ConnectionBtnState::Disconnected};
  bool isUeAppReady = false;
  bool emailVerified = false;
  bool ueStatusReceived = false;
  bool reconnect = false;
  int awayFromTestUI = 7;
  QPointer<kit::UiTimer> logoTapTimer;
  bool logoTapTimerCreated = false;  // the field, once set, is never cleared
  int pollingSeconds = 10;
  QPointer<kit::UiTimer> pollingTimer;
  int idleCounter = 710;
  std::optional<QString> ueState;
  TextStream* durationStream = nullptr;  // owned by the page; closed (no listeners, no texts) by dispose
  QString durationText = "00:00";
  int connectRetryCount = 0;
  QPointer<kit::UiTimer> connectionBtnTimer;
  bool logoutInProgress = false;
  bool bgMusic = true;
  bool servicesReady = false;
  QPointer<kit::UiTimer> autoConnectTimer;
  int autoConnectSecondsLeft = 90;
  QVariantMap lastStatusData;

  // ---- Start and end.
  void initState();
  void dispose();
  bool mounted() const;
  bool isAppForeground() const { return true; }
  void handleLifecycleMethodCall(const QString& method);
  void startUeappSyncTimer();

  // ---- Connect and disconnect.
  void updateUEConfig();
  void onButtonToggle(bool start);
  void connect();
  void disconnect(bool userInitiated);
  void dialogForAlwaysConnected();
  void onConfigSuccess(const UeappEvent& e);
  void onConfigFailed(const UeappEvent& e);
  void onConfigTimeout();
  void onConfigBusy();
  void onConnectSuccess(const UeappEvent& e);
  void onConnectFailed(const UeappEvent& e);
  void onConnectTimeout();
  void onConnectBusy();
  void onDisconnectSuccess(const UeappEvent& e);
  void onDisconnectFailed(const UeappEvent& e);
  void onDisconnectTimeout();
  void onDisconnectBusy();

  // ---- Status.
  void onUeappStatus(const UeappEvent& event) override;
  void updateConnectedServer(const std::optional<QString>& server, const QString& smfAddress);
  void updateConnectionDuration(std::optional<long long> seconds);
  void updateUeStatusReceived();
  // The configuration polling and the automatic log upload live in home_polling.cpp.
  void initializePollingMechanism();
  void pollingMechanism();
  // Step 4 of a status: the log upload the service asks for, at most one at a
  // time and one per 900 s; the status goes on while it runs.
  void autoLogUpload(const uiwire::StatusData& st);

  // ---- Session events, the service's restart and the watchdogs.
  void onDataSessionReleased(const UeappEvent& event) override;
  void onReconnectSession(const UeappEvent& event) override;
  void onUeappUninitialised() override;
  void initAndConfig();
  void onReInitSuccess(const UeappEvent& e);
  void onReInitFailed(const UeappEvent& e);
  void onReInitTimeout();
  void onReInitBusy();
  void observeConnectionBtnTimeout();
  void resetReconnect() { reconnect = false; }
  void disableAutoConnectTimer();
  // The screen's own reconnect logic; RECONNECT_FROM_QUILL is off in this build,
  // so only its "disabled" branches ever run.
  void onInternetStateChange(bool isActive);
  void doReconnect();

  // ---- Layout and its actions.
  void build();  // brings the page's widgets in line with the record
  void onLogoClick();
  void onInfoBoxTap();
  void calculateLatency();
  void submit();
  void openDrawer();

  // ---- The server choice (home_server.cpp).
  QWidget* makeServerPanel(QWidget* parent);
  void buildDropdownServerSelectionWidget();
  void buildDropdownServerList();
  bool shouldEnableDropDownSelection();
  void _openServerPickerDialog();
  QWidget* _buildDialogItem(const TalServer& server);
  void onServerSelected(const TalServer& server);
  void selectFirstListedServer();  // the first entry of the server list into both fields
  void restoreSelectedServer();    // the saved choice, once the preference read completes

  // ---- The side menu, sign-out and exit; preferences, checks and timers (home_menu.cpp).
  SideMenu* drawerMenu();
  void dismissDrawer();
  void openSettingsPage();
  void onSettingsResult(const QVariant& result);
  void openReleasesPage();
  void signOut(bool cleanUp = false);
  void signOutFromUeAppWithoutNavPop();
  void doLogoutInSharedPrefs();
  void onAppClose();
  void cleanupAndExit();
  void doExit();
  void onCleanupSuccess();
  void onCleanupFailed();
  void onCleanupTimeout();
  void onCleanupBusy();
  void initSharedPrefs();
  void startIdleTimer();
  void resetIdleTimer();
  void startServicesCheckTimer();
  void showServicesInactiveAlert();
  void checkEmailVerification();
  void showVerifyEmailDialog();
  void resendVerifyEmail();
  void showVerifyEmailSentDialog();
  QPointer<SideMenuDrawer> drawer;
  QPointer<kit::UiTimer> idleTimer;
  // Makes the settings screen the menu opens (tests put a stand-in in place;
  // none: SettingsPage); it closes with {"logout": bool, "isServiceReset": bool}.
  static std::function<kit::Page*()>& settingsPageFactory();
  // What the sign-in client answers when asked whether the address is verified (tests).
  static std::function<bool()>& emailVerifiedHook();

  // ---- Upload progress of the automatic log upload.
  void onUploadStart() override;
  void onUploadProgressChange(double progress) override;
  void onUploadComplete(bool result) override;

  HomePageNewUIV2* widget() const { return widget_; }

  // Steps that only log so far, in the order they ran (tests read it).
  QStringList namedSteps;

  static constexpr base::Duration kStatusWatchdog = base::Second * 20;
  static constexpr base::Duration kLogoTapWindow = base::Second * 30;
  static constexpr base::Duration kSignOutDelay = base::Second * 5;
  static constexpr base::Duration kAutoConnectTick = base::Second * 5;
  static constexpr base::Duration kReinitDelay = base::Second * 3;
  static constexpr base::Duration kConnectionBtnWatchdog = base::Second * 90;

 private:
  // Runs `change` and rebuilds once, while the screen is shown; otherwise only runs it.
  void setState(const std::function<void()>& change);
  void showSnackBar(const QString& text);
  void namedStep(const QString& name);
  // Shows the re-initialisation failure and closes the application once it has been read.
  void reinitFailed();
  std::weak_ptr<HomePageNewUIV2State> weak() { return weak_from_this(); }
  UeappResponseHandler configHandler();
  // The logout, sign-out and timed onSignedOut that both sign-outs end in.
  void leaveSession(bool cleanUp, const char* logPrefix);

  friend class HomePageNewUIV2;
  HomePageNewUIV2* widget_;
  bool disposed_ = false;
  int watchdogListenId_ = -1;
  std::shared_ptr<int> latencySeq_ = std::make_shared<int>(0);
  bool signedOutCalled_ = false;  // onSignedOut runs once per screen
  bool exiting_ = false;          // the exit runs once
};

class HomePageNewUIV2 : public kit::Page {
  Q_OBJECT

 public:
  // Built by the root screen with the application settings map, the sign-in
  // client and the callback that returns to the sign-in screen.
  HomePageNewUIV2(QVariantMap appSettings, Auth* auth, std::function<void()> onSignedOut,
                  QWidget* parent = nullptr);
  ~HomePageNewUIV2() override;

  HomePageNewUIV2State& state() { return *state_; }
  std::shared_ptr<HomePageNewUIV2State> sharedState() { return state_; }
  const QVariantMap& appSettings() const { return appSettings_; }
  Auth* auth() const { return auth_; }
  const std::function<void()>& onSignedOut() const { return onSignedOut_; }

  // The elements the state brings in line at each rebuild.
  struct Elements {
    QWidget* logoBar = nullptr;
    QToolButton* menuButton = nullptr;
    QLabel* logo = nullptr;
    LogoLoader* logoLoader = nullptr;  // the logo link's picture, or the product logo
    QWidget* connectionArea = nullptr;
    QWidget* mapArea = nullptr;
    QWidget* infoBox = nullptr;
    QLabel* infoLabel = nullptr;
    StreamText* durationValue = nullptr;
    QLabel* latencyValue = nullptr;
    QWidget* ring = nullptr;
    QWidget* buttonSlot = nullptr;
    ConnectingButton* button = nullptr;
    QLabel* stateLine = nullptr;
    QWidget* serverPanel = nullptr;
    LoadingViewWidget* startupOverlay = nullptr;
    LoadingViewWidget* logoutOverlay = nullptr;
  };
  Elements& elements() { return el_; }

 protected:
  void onRebuild() override;
  void dispose() override;
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void makeElements();

  QVariantMap appSettings_;
  Auth* auth_;
  std::function<void()> onSignedOut_;
  std::shared_ptr<HomePageNewUIV2State> state_;
  Elements el_;
  QWidget* content_ = nullptr;
  int stateLineListen_ = -1;

  friend class HomePageNewUIV2State;
};

}  // namespace ui
