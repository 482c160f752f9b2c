// The settings screen: logging, the log upload, the service reset, the
// advanced features (the HRT switch), and, once the testers' options are
// switched on, the test options and the split-tunnel list. The home screen
// pushes it and reads its result map when it closes: {"logout",
// "isServiceReset"}.
#pragma once

#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "common/base/error.h"
#include "quill/widgets/page.h"
#include "ui/vo/ueapp_event.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace kit {
class DialogHandle;
}

namespace ui {

class HrtHost;
class HrtSwitch;
class SettingsDropdown;
class SettingsPage;
class SettingsSwitch;
class TitleTile;

// The ring shown in place of "Upload" while a log upload runs: an arc filled
// to the fraction, the percentage with one decimal in its centre ("40.0").
class UploadRing : public QWidget {
  Q_OBJECT

 public:
  explicit UploadRing(QWidget* parent = nullptr);
  void setFraction(double f);
  double fraction() const { return fraction_; }
  static QString centreText(double fraction);
  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double fraction_ = 0.0;
};

class SettingsPageState : public LogFileUploadHandler, public std::enable_shared_from_this<SettingsPageState> {
 public:
  explicit SettingsPageState(SettingsPage* widget);

  QString title;
  bool isUploading = false;
  double uploadFraction = 0.0;
  bool showTestServers = false;
  bool autoLogin = false;
  bool debugLogsEnabled = false;
  bool testOptionsShown = false;
  bool logout = false;
  bool isServiceReset = false;
  QString toastMessage;
  bool hrtEnabled = false;

  // Start: loading started, title set, toasts bound to the screen.
  void initState();
  // Loads the switch states, one step after the other, a rebuild after each;
  // a failed read ends the loading there (later fields stay false).
  void initSharedPrefs();
  // The screen's result when it closes.
  QVariantMap result() const;
  bool mounted() const;

  // ---- actions of the rows ----
  void resetServices();
  void onAvoidAutoLoginToggle(bool value);
  void openSplitTunnelPage();
  // Level 6 or 2, stored, applied and sent on; a failed store ends it unchanged.
  base::Status enableDebugLogs(bool enabled);
  base::Status enableHideFrequentLogsOption(bool enabled);
  base::Status enableTestServersInPreferences(bool enabled);

  // ---- log actions and notices ----
  void makeRevertBooleanFalse();
  void showUploadMessage(const QString& text);
  void showToastMessage(const QString& text);
  void clearLogFile();
  void uploadLogs();
  // The service-reset wait dialog; `done` gets its result when it closes.
  void freezeUi(std::function<void(QVariant)> done = nullptr);

  void onUploadStart() override;
  void onUploadProgressChange(double fraction) override;
  void onUploadComplete(bool success) override;

  // ---- the "Enable HRT" row (settings_hrt.cpp) ----
  QWidget* enableHrtSwitch(QWidget* parent);
  void toggleHrt(bool value);
  std::shared_ptr<kit::DialogHandle> showHRTDialog(bool value);
  HrtSwitch* hrtSwitch() const { return hrt_.get(); }

  SettingsPage* widget() const { return widget_; }

  static constexpr int kResetSecondsDefault = 60;

 private:
  void startUpload(const QString& tag);
  QPointer<SettingsPage> widget_;
  std::shared_ptr<HrtHost> hrtHost_;
  std::shared_ptr<HrtSwitch> hrt_;
};

class SettingsPage : public kit::Page {
  Q_OBJECT

 public:
  explicit SettingsPage(QWidget* parent = nullptr);
  ~SettingsPage() override;

  SettingsPageState& state() { return *state_; }
  std::shared_ptr<SettingsPageState> stateHandle() { return state_; }

  // The widgets of the screen, for the state's rebuilds and for tests.
  struct Elements {
    QLabel* title = nullptr;  // shown when the page stands without the top bar
    QScrollArea* scroll = nullptr;
    QWidget* body = nullptr;
    QVBoxLayout* rows = nullptr;
    TitleTile* logsTitle = nullptr;
    SettingsSwitch* debugLogs = nullptr;   // where RESTRICT_LOG_LEVELS is on
    SettingsDropdown* logLevel = nullptr;  // where it is off
    QWidget* uploadRow = nullptr;
    QStackedWidget* uploadAction = nullptr;
    QPushButton* uploadButton = nullptr;
    UploadRing* uploadRing = nullptr;
    TitleTile* serviceTitle = nullptr;
    QWidget* resetRow = nullptr;
    QPushButton* resetButton = nullptr;
    TitleTile* advancedTitle = nullptr;
    // The "Enable HRT" row goes here where TPM is on.
    QWidget* hrtSlot = nullptr;
    QWidget* hrtRow = nullptr;
    // Made when first shown.
    QWidget* testOptions = nullptr;
    QWidget* splitTunnel = nullptr;
    QPushButton* openButton = nullptr;
    // The test options' rows, once made.
    QPushButton* clearButton = nullptr;
    SettingsSwitch* periodicLogs = nullptr;
    SettingsSwitch* testOptionsSwitch = nullptr;
    SettingsSwitch* showTestServers = nullptr;
    SettingsSwitch* autoLogin = nullptr;
    SettingsSwitch* testUe = nullptr;
    SettingsDropdown* authApi = nullptr;
    QWidget* ipv6Entry = nullptr;
  };
  const Elements& elements() const { return e_; }

  // The titles of the rows shown, top to bottom (section titles and row titles).
  QStringList shownRowTitles() const;
  // The service-reset wait dialog while it is open.
  std::shared_ptr<kit::DialogHandle> resetDialog() const { return resetDialog_.lock(); }

  QVariant backResult() const override;

 protected:
  void onRebuild() override;
  void dispose() override;

 private:
  friend class SettingsPageState;
  void buildRows();
  void makeDebugRow();
  void makeTestOptions();
  void makeSplitTunnel();
  // The "Enable HRT" row into its slot (settings_advanced.cpp).
  void buildEnableHrtRow();
  void rebuildEnableHrtRow();
  std::shared_ptr<SettingsPageState> state_;
  Elements e_;
  std::weak_ptr<kit::DialogHandle> resetDialog_;
};

}  // namespace ui
