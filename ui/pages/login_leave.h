// Leaving the sign-in screen: the window's close (the method "WindowClosed" on
// "quill.native/helper") and the back action ask "Are you sure?"; "Exit" ends
// the UI with status 0. Where leaving first tells the service
// (Feature::UEAPP_CLEANUP), "Cleanup" goes out and whichever of its outcomes
// comes first closes the UI. Also the consent dialog shown at start where
// Feature::CONSENT_SCREEN is on.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QWidget;

namespace kit {
class DialogHandle;
}

namespace ui::login {

inline constexpr const char* kExitTitle = "Are you sure?";
inline constexpr const char* kExitText = "Do you want to exit the Talvo app";
inline constexpr const char* kConsentTitle = "Your Privacy is important";
inline constexpr const char* kConsentIntro =
    "This App collects a limited amount of data to offer you a fast and reliable VPN Service.";
inline constexpr const char* kConsentExamples = "Examples of information we collect when you use this app.";
inline constexpr const char* kConsentPolicyText =
    "Full details about the data we collect and how we process it are available in our ";
inline constexpr const char* kConsentPolicyLink = "Privacy Policy.";

// Logs the call; "WindowClosed" opens the exit dialog over `page`.
void handleLifecycleMethodCall(QWidget* page, const QString& methodName);
// The exit dialog over `page` (a tap outside closes it); none when `page` is
// in no navigator. "Cancel" closes it with false; "Exit" runs cleanupAndExit
// and the dialog stays until the process ends.
std::shared_ptr<kit::DialogHandle> onAppClose(QWidget* page);
void cleanupAndExit();
void doExit();
void onCleanupSuccess();
void onCleanupFailed();
void onCleanupTimeout();
void onCleanupBusy();

// The consent dialog over `page`, 90 % of its width and height, built from the
// consent elements: the title, two paragraphs, the bullet list in the remaining
// height, the privacy-policy line and the accept button. A tap outside does
// not close it. The accept button runs `callback` (which sets the acceptance
// and closes the dialog through the handle).
std::shared_ptr<kit::DialogHandle> consentDialog(QWidget* page, std::function<void()> callback);

}  // namespace ui::login
