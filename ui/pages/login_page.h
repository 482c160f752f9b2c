// The sign-in screen: a header (logo and instruction) above a card that holds
// a row of panels, one shown at a time: the sign-in form (or the sign-up
// form), the one-time code panel, the verification panel and the success
// panel. The state record holds every value of the dialogue; the screen runs
// the workspace, user name, one-time code, sign-up and activation-poll flows
// against the subscriber API. Every delay and countdown runs on UiTimers
// owned by the screen and every request's answer is guarded by it, so a late
// answer after the root replaced the screen does nothing.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/clock.h"
#include "quill/widgets/page.h"
#include "quill/widgets/ui_timer.h"

class QLineEdit;
class QPushButton;
class QVariantAnimation;

namespace quill {
class MethodChannel;
}

namespace kit {
class DialogHandle;
}

namespace ui {

class Auth;
struct AuthFailure;

// The kind of sign-in that is running.
enum class LoginProcess { AUTO_LOGIN, SILENT_AUTH, MANUAL_LOGIN };
// "LoginProcess.AUTO_LOGIN", "LoginProcess.SILENT_AUTH", "LoginProcess.MANUAL_LOGIN".
QString loginProcessName(LoginProcess p);

// The platform branch of the sign-in screen. This build takes the desktop
// branch; tests switch to the mobile one to reach its paths (the in-app
// sign-up form, "workspace (optional)", the built-in workspace of an empty field).
enum class LoginPlatform { kDesktop, kMobile };
LoginPlatform loginPlatform();
void setLoginPlatformForTesting(LoginPlatform p);

// The texts of the screen.
inline constexpr const char* kSignInText =
    "Sign in to your workspace to continue. (Please refer to welcome email for workspace details)";
inline constexpr const char* kInternetText = "Please check internet connection.";
inline constexpr const char* kUnableToConnectText =
    "Unable to connect server.                Please check internet connection.";
inline constexpr const char* kConfirmationLinkText = "Please click on the confirmation link sent to your email...";
inline constexpr const char* kAuthInProgressText = "Please wait authentication is in progress...";
inline constexpr const char* kCertificateWaitText = "Please wait while we verify your private certificate...";
inline constexpr const char* kTimedOutText = "Process timed out. Please try to login again.";

// The shared toast of the screens: `text` for 1.2 s at the bottom, in the
// theme's button colour at 95 % opacity, at most five lines.
void showToast(QWidget* page, const QString& text);

// A countdown of a progress view or of the resend of a code: the end is fixed
// at restart(), the whole seconds left (floor) show at once and every second,
// and when under 1 s is left the empty form shows and `onEnd` runs once.
class LoginCountdown : public QLabel {
  Q_OBJECT

 public:
  enum class Form {
    kProcess,  // "mm:ss" of the minutes within the hour; empty form "00:00"
    kResend,   // "Try Resend again in NN seconds"; empty form ""
  };
  LoginCountdown(Form form, QWidget* parent);
  static QString format(Form form, base::Duration left);
  void restart(base::Duration length, std::function<void()> onEnd);
  void stop();
  bool isRunning() const { return timer_ && timer_->isActive(); }
  base::TimePoint end() const { return end_; }

 private:
  void tick();
  Form form_;
  base::TimePoint end_{};
  std::function<void()> onEnd_;
  QPointer<kit::UiTimer> timer_;
};

// The state record of the sign-in screen (the fields' texts live in their
// line edits: the workspace, user name and code "controllers").
struct LoginPageState {
  bool loginSucceeded = false;
  int currentElementIndex = 0;
  double panelScrollOffset = 0;  // the row's scroll position, moved only by _goToElement
  QString workspace = "trial";
  QString transId;
  double layoutWidth = 0;
  double layoutHeight = 0;
  double logoAreaWidth = 0;
  double fieldHeight = 0;
  bool showUsername = false;
  double usernameAreaHeight = 0;
  bool privateCertEnabled = false;
  QString progressMessage = kConfirmationLinkText;
  std::optional<int> ssoType;
  bool resendEnabled = false;
  QString otpMessage;
  bool consentAccepted = false;
  bool signupMode = false;
  QString firstName, lastName, email, newUsername;
  QString loginDetailsFileName = "\\loginDetails.txt";
  QString rmmDetailsFileName = "\\rmmDetails.txt";
  QString userCredsFileName = "\\usercreds.txt";
  QString folderName = "\\Corvanta";
  LoginProcess loginProcess = LoginProcess::SILENT_AUTH;
  bool autoLoginDisabled = false;
};

class LoginPage : public kit::Page {
  Q_OBJECT

 public:
  enum class Panel { kAuth, kOtp, kVerification, kSuccess };

  LoginPage(QVariantMap appSettings, std::function<void()> onLoggedIn, std::function<void()> onSignedOut,
            QWidget* parent = nullptr);
  ~LoginPage() override;
  const QVariantMap& appSettings() const { return appSettings_; }
  const std::function<void()>& onLoggedIn() const { return onLoggedIn_; }
  const std::function<void()>& onSignedOut() const { return onSignedOut_; }

  // The state record; change it through setState() so the screen follows.
  LoginPageState& state() { return state_; }
  const LoginPageState& state() const { return state_; }

  // The panels present, in order (their numbers are their places).
  std::vector<Panel> getList() const;
  void _goToElement(int index);
  void showToastMessage(const QString& text);

  // The workspace and user name step.
  void onOrganizationNextButtonAction();
  void validateOrganisation();
  void onUserNameNextButtonAction();
  void checkIfUsernameIsValid();
  void onBackButtonAction();
  // The one-time code step.
  void verifyOtp();
  void resendOtp();
  // The sign-up.
  void onNewUserButtonAction();
  void onSignupNextButtonAction();
  void signupWorkspace();
  // The activation poll and its countdown.
  void startLoginStatusPolling();
  void onCancelButtonAction();

  // Steps that the start-up, completion and leaving of a sign-in fill in:
  // initSharePref reads the start-up preferences and, for now, starts the
  // manual sign-in; moveToUserCertificateVerification shows its panel (or
  // panel 1 and completes the sign-in when the private-certificate step is
  // off); successfulLogin marks the success and hands over to the root after
  // 2 s. Each call is recorded in hookCalls().
  void initSharePref();
  void moveToUserCertificateVerification(const QString& transId, const QString& deviceId = "",
                                         int elementIndex = 2);
  void successfulLogin();
  void failedLogin();
  // The start-up decision and the automatic and silent sign-ins; each runs
  // `done` when it has finished (not awaiting a certificate step it started).
  void getDataFromLoginDetailsFile(std::function<void()> done = {});
  void autoLogin(std::function<void()> done = {});
  void silentAuthenticate(const QString& credential, std::function<void()> done = {});
  void silentAuthenticateRMM(const QString& deviceId, const QString& rmmType, std::function<void()> done = {});
  // The outcomes of the certificate request.
  void onGetUserCertificateSuccess(const struct UeappEvent& event);
  void onGetUserCertificateFailed(const struct UeappEvent& event);
  void onGetUserCertificateTimeout();
  void onGetUserCertificateBusy();
  void handleLifecycleMethodCall(const QString& method);
  void onAppClose();
  void consentDialog();
  // The consent dialog's accept action: accepted (in memory only), dialog closed.
  void callback();
  const QStringList& hookCalls() const { return hookCalls_; }

  // The user identity of the user name step and the poll.
  QString userIdentity() const;

 protected:
  void onRebuild() override;
  void dispose() override;
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  class ProgressView;
  void buildWidgets();
  void layoutChildren();
  QWidget* panelWidget(int index) const;
  void focusOnShownPanel();
  void restartCountdowns();
  void onProcessCountdownEnd();
  void onResendCountdownEnd();
  void resetToFirstPanel();
  void afterWorkspaceAnswer(const QVariantMap& answer, bool afterSignup);
  void workspaceFailure(const AuthFailure& f);
  void after(base::Duration d, std::function<void()> fn);
  void clearFocus();
  QColor buttonColor() const;
  QColor cardColor() const;

  QVariantMap appSettings_;
  std::function<void()> onLoggedIn_;
  std::function<void()> onSignedOut_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<quill::MethodChannel> helper_;
  LoginPageState state_;
  QStringList hookCalls_;
  std::shared_ptr<kit::DialogHandle> consent_;
  double shownAreaHeight_ = 0;
  double usernameScale_ = 0;  // the user name field's scale-in, 0 to 1

  // Widgets (made once; rebuild brings them in line with the state).
  QLabel* logo_ = nullptr;
  QLabel* signInText_ = nullptr;
  QWidget* card_ = nullptr;
  QWidget* row_ = nullptr;
  QWidget* authPanel_ = nullptr;
  QWidget* loginForm_ = nullptr;
  QWidget* silentBox_ = nullptr;
  QLineEdit* workspaceField_ = nullptr;
  QWidget* usernameArea_ = nullptr;
  QLineEdit* usernameField_ = nullptr;
  QPushButton* nextButton_ = nullptr;
  QPushButton* signUpButton_ = nullptr;
  QWidget* signupForm_ = nullptr;
  QLineEdit* firstNameField_ = nullptr;
  QLineEdit* lastNameField_ = nullptr;
  QLineEdit* emailField_ = nullptr;
  QLineEdit* newUsernameField_ = nullptr;
  QPushButton* loginButton_ = nullptr;
  QPushButton* signupNextButton_ = nullptr;
  QWidget* otpPanel_ = nullptr;
  QLabel* otpMessage_ = nullptr;
  QLineEdit* otpField_ = nullptr;
  QPushButton* resendButton_ = nullptr;
  QPushButton* verifyButton_ = nullptr;
  LoginCountdown* resendCountdown_ = nullptr;
  QWidget* verificationPanel_ = nullptr;
  ProgressView* verificationProgress_ = nullptr;
  QWidget* successPanel_ = nullptr;
  ProgressView* successProgress_ = nullptr;
  QWidget* successDone_ = nullptr;
  QWidget* keyFocusNode_ = nullptr;
  QVariantAnimation* scrollAnim_ = nullptr;
  QVariantAnimation* areaAnim_ = nullptr;
  QVariantAnimation* usernameScaleAnim_ = nullptr;
  // The success panel switches between its progress view and "Login
  // Successful" with an 800-ms scale: the outgoing view shrinks to its centre
  // while the incoming one grows from it, drawn from snapshots over both.
  QWidget* successSwitch_ = nullptr;  // objectName "successSwitch"
  QVariantAnimation* successSwitchAnim_ = nullptr;
  bool successShowsDone_ = false;
};

// Installs a "quill.native/helper" handler that answers "Event Received" and
// ends the UI on "WindowClosed" (the stand-in screens' way out).
std::unique_ptr<quill::MethodChannel> installClosingHelper(const char* screen);

}  // namespace ui
